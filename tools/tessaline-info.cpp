// tessaline-info: lists the modules of one transport, or connects to one module
// by serial number and prints what its system entity reports, or reads and
// writes its store slots and factory data, or watches a streamed value, or
// shares it with other processes over the network.
#include <arpa/inet.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "InfoDataCommands.h"
#include "Module.h"
#include "SystemClass.h"
#include "aDefs.h"
#include "aDiscovery.h"
#include "aError.h"
#include "aVersion.h"

using namespace Korvanta::Tessaline;

namespace {

// Help goes to stdout for -h, which exits with 0, and to stderr through usage.
void printUsage(FILE* out, const char* program)
{
    fprintf(out,
            "usage: %s [-t USB|TCP|NET] [-i INTERFACE_ADDRESS]         list the modules\n"
            "       %s [-t USB|TCP|NET] [-i INTERFACE_ADDRESS] -d SERIAL [COMMAND]\n"
            "       %s [-t USB|TCP] -d SERIAL --share [--interface INTERFACE_ADDRESS]\n"
            "\n"
            "Without a command, prints what the module's system entity reports. Commands:\n"
            "  --slot STORE:SLOT              print the slot's capacity, size and contents (hex)\n"
            "  --write-slot STORE:SLOT FILE   write FILE into the slot and read it back to check\n"
            "  --factory ID                   print factory data set ID (0-15) as hex\n"
            "  --write-factory ID FILE        write FILE as factory data set ID and check it\n"
            "  --watch CMD:OPTION:INDEX       print \"time-ms value\" per streamed sample of that\n"
            "                                 value (255 matches any) until Ctrl-C\n"
            "  --seconds N                    with --watch: stop after N seconds\n"
            "  --share                        serve the module to other processes until Ctrl-C\n"
            "                                 (loopback only unless an interface is given)\n"
            "  -h, --help                     print this help\n"
            "-t NET finds modules shared by other processes: by multicast on loopback, or by\n"
            "beacons on INTERFACE_ADDRESS. Numbers are decimal or 0x-prefixed hexadecimal;\n"
            "SERIAL is hexadecimal.\n",
            program, program, program);
}

// Prints the cause above the help when one is given. Returns 1 so that main can return it as the
// exit status.
int usage(const char* program, const char* cause = nullptr)
{
    if (cause)
        fprintf(stderr, "%s: %s\n", program, cause);
    printUsage(stderr, program);
    return 1;
}

// Copies each specifier into the vector passed as `list` and accepts every module. Nothing
// connects here; printSpec runs only after the enumeration has finished.
bool collectSpec(const linkSpec* spec, bool* accepted, void* list)
{
    static_cast<std::vector<linkSpec>*>(list)->push_back(*spec);
    *accepted = true;
    return true;
}

// A direct link of this process, not shared with others on the network.
void configureDirect(Module& module, uint32_t networkInterface)
{
    // Turns sharing over the network off and sets no fallback, so the link belongs to this process
    // alone.
    nWeaveConfig config;
    config.enabled = false;
    config.fallback = false;
    config.networkInterface = networkInterface;
    module.setConfig(config);
}

// Modules found through the driver's device nodes carry no model number in
// their specifier; ask the module itself. Connecting happens after the
// enumeration, never inside its callback.
aErr askModel(const linkSpec& spec, uint32_t networkInterface, uint8_t* model)
{
    // Each module with model 0 gets its own temporary Module. It is disconnected only after a
    // successful connect; getModel's result is returned after the disconnect.
    Module module(2);
    configureDirect(module, networkInterface);
    aErr err = module.connectFromSpec(spec);
    if (err != aErrNone)
        return err;
    SystemClass system;
    system.init(&module, 0);
    err = system.getModel(model);
    module.disconnect();
    return err;
}

void printSpec(const linkSpec& spec, uint32_t networkInterface)
{
    char address[INET_ADDRSTRLEN] = "";
    // Addresses and ports are shown for TCP/IP and networked specifiers; all others print as
    // "USB".
    const bool ip = spec.type == TCPIP || aLinkSpec_IsNetworked(spec.type);
    if (ip) {
        in_addr a{};
        a.s_addr = spec.ipAddress;
        inet_ntop(AF_INET, &a, address, sizeof(address));
    }
    std::string model = std::to_string(spec.model);
    std::string modelName = aDefs_GetModelName(static_cast<int>(spec.model));
    // With no model in the specifier, the module is asked. On failure the line shows "?" and the
    // error text in parentheses instead of a model name.
    if (spec.model == 0) {
        uint8_t reported = 0;
        const aErr err = askModel(spec, networkInterface, &reported);
        model = err == aErrNone ? std::to_string(reported) : "?";
        modelName = err == aErrNone ? aDefs_GetModelName(reported) : std::string("(") + aError_GetErrorText(err) + ")";
    }
    printf("%08X  model %-3s %-10s module 0x%02X  %s%s%s\n", spec.serialNumber, model.c_str(), modelName.c_str(),
           spec.module, ip ? address : "USB", ip ? ":" : "", ip ? std::to_string(spec.ipPort).c_str() : "");
}

// Millionths as a decimal with three places: 12345678 gives "12.345".
std::string fromMicro(int64_t micro)
{
    char text[32];
    const char* sign = micro < 0 ? "-" : "";
    // The sign is printed separately and the magnitude is split using unsigned arithmetic. The
    // fraction is truncated: 1999999 gives "1.999", and -1500000 gives "-1.500".
    const uint64_t magnitude = micro < 0 ? static_cast<uint64_t>(-micro) : static_cast<uint64_t>(micro);
    snprintf(text, sizeof text, "%s%llu.%03llu", sign, static_cast<unsigned long long>(magnitude / 1000000),
             static_cast<unsigned long long>(magnitude % 1000000 / 1000));
    return text;
}

// Prints one value, or the reason it could not be read.
template <typename T> void show(const char* label, aErr result, T value, const char* format)
{
    // The label is padded to 22 columns so that the values line up.
    printf("  %-22s ", label);
    // The value is printed only when the read succeeded, so `format` must match T: for example
    // "%s" with a const char*, "%u" with an unsigned value.
    if (result == aErrNone)
        printf(format, value);
    else
        printf("(%s)", aError_GetErrorText(result));
    printf("\n");
}

bool connectModule(Module& module, linkType type, uint32_t serialNumber, uint32_t networkInterface)
{
    nWeaveConfig config;
    config.enabled = aLinkSpec_IsNetworked(type);  // otherwise a direct link of this process
    config.fallback = false;
    config.networkInterface = networkInterface;
    module.setConfig(config);
    // For a networked type the connection goes through the network sharing, because of the
    // configuration above.
    const aErr connected = module.connect(type, serialNumber);
    if (connected != aErrNone) {
        fprintf(stderr, "cannot connect to %08X: %s\n", serialNumber, aError_GetErrorDescription(connected));
        return false;
    }
    return true;
}

int describe(Module& module, uint32_t serialNumber)
{
    SystemClass system;
    system.init(&module, 0);
    uint32_t u32 = 0;
    uint8_t u8 = 0;
    int32_t i32 = 0;
    // Each line below shows either the value or the reason it could not be read. describe itself
    // always returns 0.
    printf("Module %08X at address 0x%02X\n", serialNumber, module.getModuleAddress());
    aErr r = system.getSerialNumber(&u32);
    show("serial number", r, u32, "%08X");
    r = system.getModel(&u8);
    // The temporary string lives until the end of the full expression, so its c_str() stays valid
    // during the show call.
    show("model", r, (std::to_string(u8) + " " + aDefs_GetModelName(u8)).c_str(), "%s");
    r = system.getVersion(&u32);
    char version[32] = "";
    if (r == aErrNone)
        aVersion_ParseString(u32, version, sizeof(version));
    show("firmware version", r, version, "%s");
    r = module.getBuild(&u32);
    show("build", r, u32, "%u");
    r = system.getHardwareVersion(&u32);
    show("hardware version", r, u32, "0x%08X");
    uint8_t name[256] = {0};
    size_t length = 0;
    // Passes one byte less than the buffer so that a terminator always fits. The next line also
    // clamps the reported length before terminating.
    r = system.getName(name, sizeof(name) - 1, &length);
    name[length < sizeof(name) ? length : sizeof(name) - 1] = 0;
    show("name", r, reinterpret_cast<const char*>(name), "%s");
    // The module reports minutes, microvolts and millionths of a degree.
    r = system.getUptime(&u32);
    show("uptime", r, u32, "%u min");
    r = system.getInputVoltage(&u32);
    // The 32-bit microvolt reading widens to int64_t for fromMicro; for example, 12000000 prints
    // "12.000 V".
    show("input voltage", r, (fromMicro(u32) + " V").c_str(), "%s");
    r = system.getTemperature(&i32);
    show("temperature", r, (fromMicro(i32) + " \u00B0C").c_str(), "%s");
    r = system.getBootSlot(&u8);
    show("boot slot", r, static_cast<unsigned>(u8), "%u");
    r = system.getProtocolFeatures(&u32);
    show("protocol features", r, u32, "0x%08X");
    return 0;
}

// One command on a connected module's data, as the command line chose it.
struct DataCommand {
    // None means no data command was given, so runOnModule describes the module.
    enum Kind { None, Slot, WriteSlot, Factory, WriteFactory, Watch } kind = None;
    // Filled by parseNumbers: store and slot, a factory ID, or command, option and index,
    // depending on kind.
    uint8_t numbers[3] = {};
    std::string file;
    unsigned seconds = 0;
    // Records that --seconds appeared in any position, so that main can reject it when there is no
    // --watch.
    bool secondsGiven = false;
};

int runOnModule(const DataCommand& command, linkType type, uint32_t serialNumber, uint32_t networkInterface)
{
    Module module(2);
    // connectModule has already printed the reason for a failed connection.
    if (!connectModule(module, type, serialNumber, networkInterface))
        return 1;
    const uint8_t* n = command.numbers;
    int status = 0;
    switch (command.kind) {
    case DataCommand::None: status = describe(module, serialNumber); break;
    case DataCommand::Slot: status = info::printSlot(module, n[0], n[1]); break;
    case DataCommand::WriteSlot: status = info::writeSlot(module, n[0], n[1], command.file); break;
    case DataCommand::Factory: status = info::printFactory(module, n[0]); break;
    case DataCommand::WriteFactory: status = info::writeFactory(module, n[0], command.file); break;
    case DataCommand::Watch: status = info::watch(module, n[0], n[1], n[2], command.seconds); break;
    }
    // The module is disconnected after every command, whatever its status.
    module.disconnect();
    return status;
}

// Takes one data command's arguments; false (with the cause) for bad ones.
bool parseDataCommand(int option, int argc, char** argv, DataCommand* command, const char** cause)
{
    // --seconds only modifies --watch, so it is taken before the one-command check and may come
    // before or after --watch.
    if (option == 's') {
        char* end = nullptr;
        const unsigned long seconds = strtoul(optarg, &end, 10);
        command->seconds = static_cast<unsigned>(seconds);
        command->secondsGiven = true;
        *cause = "--seconds needs a whole number of seconds, 1 or more";
        // The cause is set before the test so it is ready if the test fails. Rejected inputs:
        // empty text, a leading '-' (which strtoul would wrap around), trailing text, 0, and
        // anything above 86400.
        return *optarg && *optarg != '-' && !*end && seconds > 0 && seconds <= 86400;
    }
    // A second command is refused whatever its kind.
    if (command->kind != DataCommand::None) {
        *cause = "give one command at a time";
        return false;
    }
    switch (option) {
    case 'S':
    case 'W':
        // The kind is set before its numbers are parsed; on a parse failure main exits through
        // usage anyway.
        command->kind = option == 'S' ? DataCommand::Slot : DataCommand::WriteSlot;
        *cause = "STORE:SLOT must be two numbers 0-255, as in 1:2";
        if (!info::parseNumbers(optarg, command->numbers, 2))
            return false;
        break;
    case 'F':
    case 'G':
        command->kind = option == 'F' ? DataCommand::Factory : DataCommand::WriteFactory;
        *cause = "ID must be a factory data set number 0-15";
        if (!info::parseNumbers(optarg, command->numbers, 1, 15))
            return false;
        break;
    case 'w':
        command->kind = DataCommand::Watch;
        *cause = "CMD:OPTION:INDEX must be three numbers 0-255, as in 3:22:0";
        if (!info::parseNumbers(optarg, command->numbers, 3))
            return false;
        break;
    default: return false;
    }
    if (command->kind == DataCommand::WriteSlot || command->kind == DataCommand::WriteFactory) {
        // The file follows the option's own argument.
        *cause = "the write commands need a FILE after their argument";
        // The FILE must be the next argument and must not start with '-'.
        if (optind >= argc || argv[optind][0] == '-')
            return false;
        // Advancing optind makes getopt_long continue after the FILE, so the check that follows
        // the loop does not count it as an extra argument.
        command->file = argv[optind++];
    }
    return true;
}

// Set by the SIGINT and SIGTERM handler and polled by share's loop.
volatile sig_atomic_t stopSharing = 0;

void onStopSignal(int)
{
    stopSharing = 1;
}

// Reads the configuration back after connecting, to print the interface address and port the
// sharing uses.
void printSharing(Module& module, uint32_t serialNumber)
{
    nWeaveConfig config;
    module.getConfig(&config);
    char address[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = config.networkInterface;
    inet_ntop(AF_INET, &a, address, sizeof(address));
    printf("sharing %08X on %s:%u\n", serialNumber, address, config.port);
    fflush(stdout);
}

int share(linkType type, uint32_t serialNumber, uint32_t networkInterface, bool localOnly)
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // The handlers are installed before connecting and are not restored; the process ends when
    // share returns.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    Module module(2);
    nWeaveConfig config;
    config.enabled = true;
    config.fallback = false;
    config.localOnly = localOnly;
    config.networkInterface = networkInterface;
    module.setConfig(config);
    const aErr connected = module.connect(type, serialNumber);
    if (connected != aErrNone) {
        fprintf(stderr, "cannot share %08X: %s\n", serialNumber, aError_GetErrorDescription(connected));
        return 1;
    }
    printSharing(module, serialNumber);
    bool gone = false;
    // Checks the stop flag and the connection every 100 ms.
    while (!stopSharing) {
        usleep(100 * 1000);
        if (module.isConnected())
            continue;
        // The module left (or its link broke): serve it again once it is back.
        if (!gone)
            fprintf(stderr, "module %08X is gone; sharing it again when it is back\n", serialNumber);
        // `gone` limits the message to once per absence, while reconnection is retried on every
        // pass.
        gone = true;
        // Disconnects before each reconnect attempt, so each attempt starts from a closed link.
        module.disconnect();
        if (module.connect(type, serialNumber) == aErrNone) {
            gone = false;
            printSharing(module, serialNumber);
        } else {
            // After a failed reconnect, waits about a second in 100 ms steps, so that a stop
            // signal still ends the wait quickly.
            for (int i = 0; i < 10 && !stopSharing; ++i)
                usleep(100 * 1000);
        }
    }
    module.disconnect();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    linkType type = USB;
    uint32_t serialNumber = 0;
    // The default interface lets discovery and sharing use any interface until -i chooses one
    // address.
    uint32_t networkInterface = aDiscovery_AnyInterface();
    DataCommand command;
    static const option longOptions[] = {
        {"slot", required_argument, nullptr, 'S'},    {"write-slot", required_argument, nullptr, 'W'},
        {"factory", required_argument, nullptr, 'F'}, {"write-factory", required_argument, nullptr, 'G'},
        {"watch", required_argument, nullptr, 'w'},   {"seconds", required_argument, nullptr, 's'},
        {"share", no_argument, nullptr, 'P'},         {"interface", required_argument, nullptr, 'i'},
        {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0},
    };
    bool sharing = false;
    // Sharing stays on loopback unless -i names an address other than the any-interface value.
    bool localOnly = true;
    int option;
    // Only -t, -d, -i and -h have short forms; the data commands and --share are long options
    // only, and --interface maps to the same case as -i.
    while ((option = getopt_long(argc, argv, "t:d:i:h", longOptions, nullptr)) != -1) {
        const char* cause = nullptr;
        switch (option) {
        case 'h': printUsage(stdout, argv[0]); return 0;
        case 'P': sharing = true; break;
        case 'S':
        case 'W':
        case 'F':
        case 'G':
        case 'w':
        case 's':
            // Every data option goes through one parser, which supplies the cause used in the
            // usage message.
            if (!parseDataCommand(option, argc, argv, &command, &cause))
                return usage(argv[0], cause);
            break;
        case 't':
            if (strcasecmp(optarg, "USB") == 0)
                type = USB;
            else if (strcasecmp(optarg, "TCP") == 0 || strcasecmp(optarg, "TCPIP") == 0)
                type = TCPIP;
            else if (strcasecmp(optarg, "NET") == 0)
                type = NWEAVE;
            else
                return usage(argv[0]);
            break;
        case 'd': {
            char* end = nullptr;
            // Parsed as hexadecimal. 0 is rejected because serialNumber 0 means "no module
            // chosen". The upper bound matters where unsigned long is wider than 32 bits.
            const unsigned long value = strtoul(optarg, &end, 16);
            if (!*optarg || *end || value == 0 || value > 0xFFFFFFFFul)
                return usage(argv[0]);
            serialNumber = static_cast<uint32_t>(value);
            break;
        }
        case 'i': {
            in_addr a{};
            if (inet_pton(AF_INET, optarg, &a) != 1)
                return usage(argv[0]);
            networkInterface = a.s_addr;
            // Giving the any-interface address explicitly keeps sharing on loopback.
            localOnly = a.s_addr == aDiscovery_AnyInterface();
            break;
        }
        default: return usage(argv[0]);
        }
    }
    // Any argument getopt_long left unconsumed is refused, such as a second FILE.
    if (optind != argc)
        return usage(argv[0], "unexpected argument");
    if (command.secondsGiven && command.kind != DataCommand::Watch)
        return usage(argv[0], "--seconds goes with --watch");
    // The order of these checks decides which cause is shown when several problems are present at
    // once.
    if (command.kind != DataCommand::None && !serialNumber)
        return usage(argv[0], "the commands need a module: -d SERIAL");
    // Sharing needs a module given by serial number, a USB or TCP/IP link type, and no data
    // command.
    if (sharing && (serialNumber == 0 || aLinkSpec_IsNetworked(type) || command.kind != DataCommand::None))
        return usage(argv[0], "--share needs -d SERIAL of a USB or TCP/IP module, and no command");
    if (sharing)
        return share(type, serialNumber, networkInterface, localOnly);
    // With a serial number the tool connects to that module; without one it lists all modules.
    if (serialNumber)
        return runOnModule(command, type, serialNumber, networkInterface);
    std::vector<linkSpec> specs;
    // The count is the enumeration's return value. The listing happens only after the enumeration
    // returns, so printSpec may connect to each module to ask its model.
    const uint8_t count = aDiscovery_EnumerateModules(type, collectSpec, &specs, networkInterface);
    for (const linkSpec& spec : specs)
        printSpec(spec, networkInterface);
    printf("%u module%s\n", count, count == 1 ? "" : "s");
    return 0;
}
