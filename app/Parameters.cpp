/*
 * Turns argv into a Parameters record. An OptionScanner walks the words against a fixed table of
 * spellings. Each recognised id sets a command bit or flag, stores a string, or runs a converter
 * on its value. Each rejection is shown through the display and marks the run failed, but scanning
 * goes on, so all bad words are reported in one run; help and --version return 0 at once instead.
 * A -X mask that parses is applied to Log at once, so later logging and the final argument dump
 * already follow it.
 */
#include "Parameters.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "OptionScanner.h"
#include "UpdaterDisplayInterface.h"

namespace {

enum OptionId {
    OPT_LIST_BUILDS = 1,
    OPT_LIST_LOCAL,
    OPT_DISCOVER,
    OPT_GET_BUILD,
    OPT_VIEW_INFO,
    OPT_UPDATE,
    OPT_OVERRIDE,
    OPT_FINGERPRINT,
    OPT_UNHANDLED_Y,
    OPT_CHECK_BIRD,
    OPT_HELP,
    OPT_FLAG_N,
    OPT_LOG_MASK,
    OPT_Z,
    OPT_UEI_BYTES,
    OPT_STORAGE,
    OPT_BUILD,
    OPT_SERIAL,
    OPT_TRANSPORT,
    OPT_BIRD_FILE,
    OPT_ROUTER,
    OPT_SERIAL_PORT,
    OPT_BAUD,
    OPT_ECHO,
    OPT_HISTORY,
    OPT_LOG_FILE,
    OPT_SERVER_URL,
    OPT_VERSION,
    OPT_JSON,
};

// Spellings are case-sensitive and carry their hyphens; -h, -H and --help share one id. Only
// "-OVERRIDE" and the "--" words can be reached by prefix: "-O" selects "-OVERRIDE", since no
// entry is exactly "-O".
constexpr std::array<OptionSpec, 31> kOptions{{
    {"-B", OPT_LIST_BUILDS, false},
    {"-L", OPT_LIST_LOCAL, false},
    {"-D", OPT_DISCOVER, false},
    {"-G", OPT_GET_BUILD, false},
    {"-I", OPT_VIEW_INFO, false},
    {"-U", OPT_UPDATE, false},
    {"-OVERRIDE", OPT_OVERRIDE, false},
    {"-N", OPT_FINGERPRINT, false},
    {"-Y", OPT_UNHANDLED_Y, false},
    {"-C", OPT_CHECK_BIRD, false},
    {"-h", OPT_HELP, false},
    {"-H", OPT_HELP, false},
    {"-n", OPT_FLAG_N, false},
    {"-X", OPT_LOG_MASK, true},
    {"-Z", OPT_Z, true},
    {"-m", OPT_UEI_BYTES, true},
    {"-i", OPT_STORAGE, true},
    {"-b", OPT_BUILD, true},
    {"-d", OPT_SERIAL, true},
    {"-t", OPT_TRANSPORT, true},
    {"-f", OPT_BIRD_FILE, true},
    {"-r", OPT_ROUTER, true},
    {"-s", OPT_SERIAL_PORT, true},
    {"-o", OPT_BAUD, true},
    {"-e", OPT_ECHO, false},
    {"-l", OPT_HISTORY, true},
    {"-k", OPT_LOG_FILE, true},
    {"-u", OPT_SERVER_URL, true},
    {"--help", OPT_HELP, false},
    {"--version", OPT_VERSION, false},
    {"--json", OPT_JSON, false},
}};

// The whole text is checked against `accepted` first, so "12g" gives 0 with *end untouched. Empty
// text passes the check and gives 0 with *end at the text.
uint32_t convertDigits(const char* text, char** end, const char* accepted, unsigned base)
{
    if (end == nullptr || text == nullptr)
        return 0;
    if (text[strspn(text, accepted)] != '\0')
        return 0;
    // Digit by digit so that any length keeps the low 32 bits without overflow.
    uint32_t value = 0;
    const char* p = text;
    for (; *p != '\0'; ++p) {
        char c = *p;
        // (c | 0x20) lowers A-F to a-f, so both cases map to 10-15; only characters that passed
        // the check reach this line.
        unsigned digit = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
        // uint32_t arithmetic wraps modulo 2^32, so hex "100000001" gives 1.
        value = value * base + digit;
    }
    *end = const_cast<char*>(p);
    return value;
}

// Logs `logLine` and skips a leading 0x or 0X; "0x" alone becomes an empty string, which the later
// conversion turns into 0.
const char* stripHexPrefix(const char* value, const char* logLine)
{
    if (value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
        Log::log(DEBUG_Updater, "%s", logLine);
        return value + 2;
    }
    return value;
}

// A serial number is one 32-bit word; text with more significant digits
// would silently name another module once cut to 32 bits.
bool parseSerial(const char* text, uint32_t& serial)
{
    char* end = nullptr;
    // The conversion gives 0 for empty text or any non-hex character, and 0 is refused as a
    // serial. "00000000ABCDEF01" has 8 significant digits and passes, while "1ABCDEF01" has 9 and
    // fails.
    serial = _get_hex_arg(text, &end);
    size_t significant = strlen(text + strspn(text, "0"));
    return serial != 0 && significant <= 8;
}

linkType parseTransport(const char* value)
{
    // Only the leading letters are compared, so "TCPIP", as the error text spells it, selects
    // TCPIP; the match is case-sensitive, so "usb" is INVALID.
    if (strncmp(value, "USB", 3) == 0)
        return USB;
    if (strncmp(value, "TCP", 3) == 0)
        return TCPIP;
    if (strncmp(value, "RECOVER", 7) == 0)
        return kTransportRecover;
    return INVALID;
}

// Parses a -X value: "0x"/"0X" then hex digits, or decimal digits. Returns
// null when the whole text was taken, else the first unprocessed character.
const char* parseLogMask(const char* value, uint32_t& mask)
{
    // "0x1F" gives 31 and null; "12ab" gives 12 and returns "ab"; "0xg" has no hex digit, so the
    // empty number gives mask 0 and "xg" is returned.
    bool hex = value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    const char* digits = hex ? value + 2 : value;
    const char* accepted = hex ? "0123456789ABCDEFabcdef" : "0123456789";
    size_t count = strspn(digits, accepted);
    if (hex && count == 0)
        digits = value + 1;  // "0x" alone: the 0 is the number, "x..." is left over
    // Copying just the digit run lets the converters, which refuse any trailing character, convert
    // the leading digits alone.
    std::string number(digits, count);
    char* end = nullptr;
    mask = hex ? _get_hex_arg(number.c_str(), &end) : _get_int_arg(number.c_str(), &end);
    const char* rest = digits + count;
    return *rest == '\0' ? nullptr : rest;
}

// A plain decimal number from `minimum` to 2^32 - 1: digits only, no sign,
// no blanks, nothing after it. Leading zeros are dropped from the text.
bool parseDecimal(const char* text, uint32_t minimum, std::string& digits, uint32_t* number)
{
    size_t length = strlen(text);
    if (length == 0 || strspn(text, "0123456789") != length)
        return false;
    const char* significant = text + strspn(text, "0");
    // Refusing more than 10 significant digits keeps strtoull from overflowing. A 10-digit value
    // such as "4294967296" can still exceed 2^32 - 1; the range check below catches it.
    if (strlen(significant) > 10)
        return false;
    unsigned long long value = strtoull(text, nullptr, 10);
    if (value > UINT32_MAX || value < minimum)
        return false;
    // to_string rewrites the value, so "007" is stored as "7".
    digits = std::to_string(value);
    if (number != nullptr)
        *number = static_cast<uint32_t>(value);
    return true;
}

std::string rejection(const OptionScanner::Result& option)
{
    const std::string argument = option.argument != nullptr ? option.argument : "";
    switch (option.fault) {
    case OptionScanner::Fault::Ambiguous: return "Ambiguous option [" + argument + "]";
    case OptionScanner::Fault::MissingValue: return "Missing value for option [" + argument + "]";
    case OptionScanner::Fault::UnexpectedValue: return "Option [" + argument + "] takes no value";
    case OptionScanner::Fault::Unknown: return "Unknown option [" + argument + "]";
    // A NonOption result carries Fault::None, so it falls through to the unexpected-argument text.
    case OptionScanner::Fault::None: break;
    }
    return "Unexpected argument [" + argument + "]";
}

std::string programNameOf(const char* path)
{
    if (path == nullptr)
        return std::string();
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\')
            name = p + 1;
    }
    return name;
}

}  // namespace

uint32_t _get_hex_arg(const char* text, char** end)
{
    return convertDigits(text, end, "0123456789ABCDEFabcdef", 16);
}

uint32_t _get_int_arg(const char* text, char** end)
{
    return convertDigits(text, end, "0123456789", 10);
}

int _validate_params(Parameters*)
{
    // Accepts any record; _get_params returns this result only when no option was rejected.
    return 0;
}

void _release_params(Parameters* params)
{
    // Assigning a fresh record empties every string and restores every field default.
    if (params != nullptr)
        *params = Parameters();
}

int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters* params)
{
    *params = Parameters();
    params->programName = programNameOf(argc > 0 ? argv[0] : nullptr);
    bool failed = false;
    std::string ignoredText;

    OptionScanner scanner(argc, argv, kOptions);
    for (;;) {
        OptionScanner::Result option = scanner.next();
        if (option.status == OptionScanner::Status::End)
            break;
        if (option.status != OptionScanner::Status::Option) {
            // A word the program does not know may be a typo for one it does:
            // running anything on a guess could install the wrong build.
            display.message(UpdaterDisplayInterface::MSG_ERROR, "%s", rejection(option).c_str());
            failed = true;
            continue;
        }
        const char* value = option.value;
        switch (option.id) {
        case OPT_HELP:
            params->commands.Set(CMD_HELP);
            params->helpRequested = true;
            // Returns 0 even when earlier words were rejected, skipping the argument dump and
            // _validate_params; words after -h are never scanned.
            return 0;
        case OPT_LIST_BUILDS: params->commands.Set(CMD_LIST_BUILDS); break;
        case OPT_LIST_LOCAL: params->commands.Set(CMD_LIST_LOCAL_BUILDS); break;
        case OPT_DISCOVER: params->commands.Set(CMD_DISCOVER); break;
        case OPT_GET_BUILD: params->commands.Set(CMD_GET_BUILD); break;
        case OPT_VIEW_INFO: params->commands.Set(CMD_VIEW_INFO); break;
        case OPT_UPDATE: params->commands.Set(CMD_UPDATE); break;
        case OPT_FINGERPRINT: params->commands.Set(CMD_FINGERPRINT); break;
        case OPT_CHECK_BIRD: params->commands.Set(CMD_CHECK_BIRD); break;
        case OPT_OVERRIDE: params->overrideChecks = true; break;
        case OPT_UNHANDLED_Y:
            display.message(UpdaterDisplayInterface::MSG_ERROR, "Unhandled command: [%s]", "-Y");
            failed = true;
            break;
        case OPT_SERIAL: {
            // `value` is set here, since the scanner reports Status::Option for a value option
            // only together with its value.
            const char* text = stripHexPrefix(value, "Discarding '0x' serial number prefix\n");
            if (!parseSerial(text, params->serialNumber)) {
                // parseSerial has already stored what the conversion gave, so a refused serial is
                // reset to 0, the not-given value.
                params->serialNumber = 0;
                display.message(UpdaterDisplayInterface::MSG_ERROR, "Invalid serial number obtained from argument [%s]",
                                text);
                failed = true;
            }
            break;
        }
        case OPT_ROUTER: {
            const char* text = stripHexPrefix(value, "Discarding '0x' router serial number prefix\n");
            if (!parseSerial(text, params->routerSerialNumber)) {
                params->routerSerialNumber = 0;
                display.message(UpdaterDisplayInterface::MSG_ERROR,
                                "Invalid router serial number obtained from argument [%s]", text);
                failed = true;
            }
            break;
        }
        case OPT_BUILD:
            // The build number stays as normalised decimal text; left empty, it means the latest
            // build.
            if (!parseDecimal(value, 0, params->buildNumber, nullptr)) {
                display.message(UpdaterDisplayInterface::MSG_ERROR,
                                "Invalid build number [%s]: expected a decimal number from 0 to 4294967295", value);
                failed = true;
            }
            break;
        case OPT_BAUD:
            // A minimum of 1 refuses a zero rate; the normalised text goes to a scratch string and
            // only the number is kept.
            if (!parseDecimal(value, 1, ignoredText, &params->baudRate)) {
                display.message(UpdaterDisplayInterface::MSG_ERROR,
                                "Invalid baud rate [%s]: expected a decimal number from 1 to 4294967295", value);
                failed = true;
            }
            break;
        case OPT_TRANSPORT:
            // Marked as given even when the value is refused.
            params->transportGiven = true;
            params->transport = parseTransport(value);
            if (params->transport == INVALID) {
                display.message(UpdaterDisplayInterface::MSG_ERROR,
                                "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER",
                                value);
                failed = true;
            }
            break;
        case OPT_LOG_MASK: {
            params->extendedUsage = true;
            const char* rest = parseLogMask(value, params->logMask);
            // With characters left over, the partial mask stays in params->logMask but is never
            // passed to Log.
            if (rest != nullptr)
                display.message(UpdaterDisplayInterface::MSG_ERROR,
                                "Invalid format for \"%s\" parameter, unprocessed characters [%s]", "-X", rest);
            else
                Log::ActivatePackage(params->logMask);
            break;
        }
        // A value starting with '1' or "true" turns the bytes on; anything else, "0" included,
        // turns them off.
        case OPT_UEI_BYTES: params->useUEIBytes = value[0] == '1' || strncmp(value, "true", 4) == 0; break;
        case OPT_Z: params->commands.Set(CMD_Z); break;
        case OPT_FLAG_N: params->flagN = true; break;
        case OPT_ECHO: params->echo = true; break;
        case OPT_BIRD_FILE: params->birdFile = value; break;
        case OPT_STORAGE: params->storageDirectory = value; break;
        case OPT_LOG_FILE: params->logFileName = value; break;
        case OPT_HISTORY: params->historyMessage = value; break;
        case OPT_SERIAL_PORT: params->serialPort = value; break;
        case OPT_SERVER_URL:
            params->serverUrl = value;
            // Both "-u=" and "-u ''" arrive here as an empty string.
            if (params->serverUrl.empty()) {
                display.message(UpdaterDisplayInterface::MSG_ERROR, "Empty update server URL given with [%s]",
                                option.argument);
                failed = true;
            } else {
                // serverUrlGiven is what makes resolveServerUrl pass this value on as the -u
                // choice.
                params->serverUrlGiven = true;
            }
            break;
        case OPT_VERSION:  // like help: the rest of the line is not looked at
            params->versionRequested = true;
            return 0;
        case OPT_JSON: params->json = true; break;
        default: break;
        }
    }

    // The dump walks argv after the scanner's reordering, so options appear first and non-options
    // last.
    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params->programName.c_str());
    for (int i = 0; i < argc; ++i)
        Log::log(DEBUG_APP, "\t[%s]\n", argv[i] != nullptr ? argv[i] : "");

    return failed ? 1 : _validate_params(params);
}
