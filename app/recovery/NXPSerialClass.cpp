/*
 * Talks to a microcontroller's serial in-system-programming boot loader through a text protocol:
 * each command is an ASCII line ending in CR LF, answered by a numeric return-code line and
 * sometimes further number lines. Connect opens the port at a rate from kRates, and Sync runs the
 * '?' handshake and turns on echo handling. The command helpers send a line, read back its echo
 * when echo is set, then parse the code into lastReturnCode. Write and Read move data as uuencoded
 * lines in checksummed blocks, and WriteFlash chains Write, Prepare and CopyToFlash through a RAM
 * buffer at WRITE_ADDRESS. The stream, baudRate and echo flag are shared by every call and decide
 * how many bytes each step reads.
 */
#include "NXPSerialClass.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <string>

#include "Log.h"
#include "aStream_Serial.h"
#include "aTime.h"

namespace {

using Clock = std::chrono::steady_clock;

// These are the rates the port can use, and the stream is created by index into this table. A
// requested rate is rounded up to the first entry at or above it; a rate above every entry falls
// back to kRates[kFallbackRateIndex], which is 9600.
const unsigned kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr unsigned kRateCount = sizeof kRates / sizeof kRates[0];
constexpr unsigned kFallbackRateIndex = 2;

// What the chip may take beyond the line time to answer a command.
constexpr unsigned kReplyMs = 1000;
// Erasing one sector takes about 100 ms on an LPC1768.
constexpr unsigned kEraseMsPerSector = 250;
// An answer to the auto-baud "?" comes at once or not at all.
constexpr unsigned kSyncReplyMs = 250;
// Sync sends at most this many '?' before giving up.
constexpr int kSyncAttempts = 3;
// An i.MX serial-download command frame.
constexpr size_t kForeignFrameBytes = 16;
// After a failed sync, input is discarded until no byte arrives for kDrainQuietMs, or for at most
// kDrainMaxMs in all.
constexpr unsigned kDrainQuietMs = 50;
constexpr unsigned kDrainMaxMs = 500;

// One flash sector, given as start address, size in bytes and sector number.
struct Row {
    unsigned start;
    unsigned size;
    int sector;
};

// There are sixteen 4 KB sectors from 0, then fourteen 32 KB sectors up to 0x7FFFF. The final row,
// with start 0xFFFFFFFF, ends every search and maps all higher addresses to sector 30.
const Row NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},  {0x01000, 0x1000, 1},  {0x02000, 0x1000, 2},  {0x03000, 0x1000, 3},  {0x04000, 0x1000, 4},
    {0x05000, 0x1000, 5},  {0x06000, 0x1000, 6},  {0x07000, 0x1000, 7},  {0x08000, 0x1000, 8},  {0x09000, 0x1000, 9},
    {0x0A000, 0x1000, 10}, {0x0B000, 0x1000, 11}, {0x0C000, 0x1000, 12}, {0x0D000, 0x1000, 13}, {0x0E000, 0x1000, 14},
    {0x0F000, 0x1000, 15}, {0x10000, 0x8000, 16}, {0x18000, 0x8000, 17}, {0x20000, 0x8000, 18}, {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20}, {0x38000, 0x8000, 21}, {0x40000, 0x8000, 22}, {0x48000, 0x8000, 23}, {0x50000, 0x8000, 24},
    {0x58000, 0x8000, 25}, {0x60000, 0x8000, 26}, {0x68000, 0x8000, 27}, {0x70000, 0x8000, 28}, {0x78000, 0x8000, 29},
    {0xFFFFFFFF, 0, 30},
};

// Produces a hex dump with one space between bytes: bytes 4F 4B 0D give "4F 4B 0D".
std::string sHex(const char* data, size_t n)
{
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(data[i]));
        if (i)
            out += ' ';
        out += b;
    }
    return out;
}

// Shows CR and LF as backslash escapes and any other byte outside 0x20..0x7E as '.'.
std::string sPrintable(const char* data, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else
            out += '.';
    }
    return out;
}

// Both renderings are built only when the send/receive log channel is active, because each one
// allocates a string.
void sLogBytes(const char* prefix, const char* data, size_t n, const char* tail)
{
    if (Log::IsActive(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "%s%s] [%s%s", prefix, sHex(data, n).c_str(), sPrintable(data, n).c_str(), tail);
}

Clock::time_point sDeadline(unsigned ms)
{
    return Clock::now() + std::chrono::milliseconds(ms);
}

// One byte, waiting until the deadline; every empty read is shown as ".".
aErr sReadByte(aStream* stream, uint8_t* byte, Clock::time_point deadline)
{
    // Polls until a byte arrives. Only aErrNotReady is retried, so any other error comes back at
    // once. The deadline is checked only after an empty read.
    for (;;) {
        const aErr result = aStream_Read(stream, byte, 1);
        if (result != aErrNotReady)
            return result;
        if (Clock::now() >= deadline)
            return aErrTimeout;
        Log::log(DEBUG_NXPSerial_E, ".");
    }
}

}  // namespace

// Indexed by the chip's numeric return code; the final entry serves every code outside the table.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

NXPSerialClass::NXPSerialClass() = default;

// The stream is closed here, so no caller has to call Disconnect before destruction.
NXPSerialClass::~NXPSerialClass()
{
    Disconnect();
}

/* ---- static helpers ---- */

int NXPSerialClass::WAIT_TIME_MS(size_t bytes, unsigned baud)
{
    // A zero rate yields 1 ms instead of dividing by zero.
    if (baud == 0)
        return 1;
    // The estimate is nine bit-times per byte plus eighteen more, plus 1: 14 bytes at 9600 give
    // (126000 + 18000) / 9600 + 1 = 16 ms.
    return static_cast<int>((bytes * 9000 + 18000) / baud + 1);
}

// A plain byte sum that wraps at 32 bits, used as the block checksum by both Write and Read: bytes
// 01 02 03 sum to 6.
int NXPSerialClass::sum(const unsigned char* data, unsigned length)
{
    uint32_t total = 0;
    for (unsigned i = 0; i < length; ++i)
        total += data[i];
    return static_cast<int>(total);
}

// Gives one six-bit uuencoding digit: 0 maps to '`' instead of space, 1 to '!', and 63 to '_'.
char NXPSerialClass::uuchar(unsigned value)
{
    value &= 0x3F;
    return value == 0 ? '`' : static_cast<char>(value + 32);
}

// Writes a length character, then four characters for every three input bytes with a short final
// group zero-filled, then a NUL. For example, 5 bytes give '%' followed by 8 characters. Returns
// n.
unsigned NXPSerialClass::uuencode(char* out, const unsigned char* data, unsigned n)
{
    char* p = out;
    *p++ = uuchar(n);
    for (unsigned i = 0; i < n; i += 3) {
        const uint32_t v = (static_cast<uint32_t>(data[i]) << 16) |
                           (static_cast<uint32_t>(i + 1 < n ? data[i + 1] : 0) << 8) | (i + 2 < n ? data[i + 2] : 0u);
        *p++ = uuchar(v >> 18);
        *p++ = uuchar(v >> 12);
        *p++ = uuchar(v >> 6);
        *p++ = uuchar(v);
    }
    *p = '\0';
    return n;
}

// Reads the byte count from the first character and returns 0 for a line that claims more than
// room bytes. Each group of four characters gives 24 bits, and only the bytes still below count
// are stored, so a count of 5 stores 3 bytes, then 2.
unsigned NXPSerialClass::uudecode(unsigned char* out, unsigned room, const char* line)
{
    const unsigned count = (static_cast<unsigned char>(line[0]) - 32u) & 0x3F;
    if (count > room)
        return 0;
    const char* p = line + 1;
    for (unsigned done = 0; done < count; done += 3) {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (p[k] == '\0') {
                Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
                return count;
            }
            v = (v << 6) | ((static_cast<unsigned char>(p[k]) - 32u) & 0x3F);
        }
        p += 4;
        for (unsigned k = 0; k < 3 && done + k < count; ++k)
            out[done + k] = static_cast<unsigned char>(v >> (16 - 8 * k));
    }
    return count;
}

// Rounds a byte count up to the smallest copy size CopyToFlash accepts: 300 gives 512 and 4096
// stays 4096. A larger count is logged and returned unchanged.
unsigned NXPSerialClass::CopyLength(unsigned n)
{
    for (unsigned size : {256u, 512u, 1024u, 4096u})
        if (n <= size)
            return size;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", n);
    return n;
}

// Matches by offset (address - start < size), so start + size is never computed. For example,
// 0x0F800 gives 15, 0x12345 gives 16, and any address from 0x80000 on reaches the sentinel row and
// gives 30.
int NXPSerialClass::SectorFromAddress(unsigned address)
{
    for (const Row& row : NXP_LPC17XX_sectors) {
        if (row.start == 0xFFFFFFFF)
            return row.sector;
        if (address >= row.start && address - row.start < row.size)
            return row.sector;
    }
    return SECTOR_COUNT;
}

// Negative codes, such as the -1 that command stores when no reply was parsed, and codes above
// MAX_ERROR get the final "Unknown error" text.
const char* NXPSerialClass::ReturnCodeText(int code)
{
    return code < 0 || code > static_cast<int>(MAX_ERROR) ? ERROR_TEXT[MAX_ERROR] : ERROR_TEXT[code];
}

// strtol with base 0 accepts decimal, 0x hex or leading-zero octal. A null line counts as unknown.
const char* NXPSerialClass::GetErrorText(const char* line)
{
    return ReturnCodeText(line ? static_cast<int>(std::strtol(line, nullptr, 0)) : -1);
}

/* ---- connection ---- */

aErr NXPSerialClass::Connect(const char* port, unsigned baud)
{
    // Any earlier stream is closed first, so Connect also reopens a port, which is how
    // SwitchBaudRate uses it.
    Disconnect();
    if (!port)
        return aErrParam;
    // The requested rate is rounded up through kRates: 100000 selects index 6 (115200), and
    // anything above 230400 falls back to index 2.
    unsigned index = kFallbackRateIndex;
    for (unsigned i = 0; i < kRateCount; ++i) {
        if (kRates[i] >= baud) {
            index = i;
            break;
        }
    }
    baudRate = kRates[index];
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port, index, baudRate);
    const aErr result = aStream_CreateSerial(port, index, false, 0, 0, &stream);
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s\n", port, aError_GetErrorText(result));
        stream = nullptr;
        return result;
    }
    // The port name is kept so SwitchBaudRate can reopen the same port.
    std::snprintf(portName, sizeof portName, "%s", port);
    return aErrNone;
}

aErr NXPSerialClass::Disconnect()
{
    if (stream)
        aStream_Destroy(&stream);
    return aErrNone;
}

aErr NXPSerialClass::SwitchBaudRate(unsigned baud)
{
    if (!stream)
        return aErrConnection;
    // The new rate is chosen from kRates the same way Connect chooses it. If it equals the current
    // rate, nothing is sent.
    unsigned rate = kRates[kFallbackRateIndex];
    for (unsigned r : kRates) {
        if (r >= baud) {
            rate = r;
            break;
        }
    }
    if (rate == baudRate)
        return aErrNone;
    // The chip is told first, at the old rate, and the host reopens at the new rate only after the
    // chip accepts. In the other order, the B command would go out at a rate the chip is not
    // using.
    const aErr result = SetBaudRate(rate);
    if (result != aErrNone)
        return result;
    const std::string port = portName;
    return Connect(port.c_str(), rate);
}

/* ---- line handling ---- */

unsigned NXPSerialClass::lineMs(size_t bytes) const
{
    // Ten bit-times per byte on an 8N1 line.
    return baudRate ? static_cast<unsigned>(bytes * 10000 / baudRate + 1) : 1;
}

// Writes the whole line in one call. With getEcho, the echo of all but the final byte is read back
// and judged by checkEcho.
aErr NXPSerialClass::sendLine(const char* text, size_t length, bool getEcho)
{
    if (!stream)
        return aErrConnection;
    sLogBytes("Sending:[", text, length, "]\n");
    const aErr result = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(result));
        return result;
    }
    // The line feed's echo may trail the chip's answer, so it is never waited for.
    if (getEcho && length > 1) {
        size_t matched = 0;
        const aErr echoed = GetEcho(text, length - 1, &matched);
        return checkEcho(echoed, matched, length);
    }
    return aErrNone;
}

// length is the full line, of which length - 1 bytes were expected back.
aErr NXPSerialClass::checkEcho(aErr result, size_t matched, size_t length) const
{
    if (matched < length - 1)
        Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%zu!=%zu]\n", matched, length);
    // A wrong echo is only noted, but a chip that echoes nothing at all is gone:
    // waiting for each later echo and answer in turn would only stretch the failure.
    if (matched == 0 && result == aErrTimeout) {
        Log::log(DEBUG_NXPSerial, "Error no echo from the chip\n");
        return aErrTimeout;
    }
    return aErrNone;
}

aErr NXPSerialClass::Send(const char* text, bool getEcho)
{
    return sendLine(text, std::strlen(text), getEcho);
}

// Unlike Send, the echo is read after the optional sleep, and only when the echo flag is set. A
// waitMs of zero or less skips the sleep.
aErr NXPSerialClass::SendCommand(const char* command, int waitMs)
{
    const size_t length = std::strlen(command);
    const aErr result = sendLine(command, length, false);
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(result));
        return result;
    }
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        aTime_MSSleep(static_cast<uint64_t>(waitMs));
    }
    if (echo && length > 1) {
        size_t matched = 0;
        const aErr echoed = GetEcho(command, length - 1, &matched);
        return checkEcho(echoed, matched, length);
    }
    return aErrNone;
}

// Waits lineMs(count) + kSyncReplyMs in all. A byte that differs from the next expected one is
// logged and skipped, not treated as failure, so got counts only bytes matched in order. On a
// timeout, the partial count still reaches *matched.
aErr NXPSerialClass::GetEcho(const char* expected, size_t count, size_t* matched)
{
    size_t got = 0;
    aErr result = aErrNone;
    if (!stream) {
        result = aErrConnection;
    } else {
        if (Log::IsActive(DEBUG_NXPSerial_E))
            Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %zu, ...)\nrecv Echo:[", sPrintable(expected, count).c_str(),
                     count);
        const auto deadline = sDeadline(lineMs(count) + kSyncReplyMs);
        while (got < count) {
            uint8_t byte = 0;
            result = sReadByte(stream, &byte, deadline);
            if (result != aErrNone)
                break;
            if (byte == static_cast<unsigned char>(expected[got])) {
                Log::log(DEBUG_NXPSerial_E, " %02X", byte);
                ++got;
            } else if (byte == '\n') {
                // The trailing line feed of the previous echo.
                Log::log(DEBUG_NXPSerial_E, ",");
            } else {
                Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", byte, static_cast<unsigned char>(expected[got]));
            }
        }
        Log::log(DEBUG_NXPSerial_E, "]\n");
    }
    if (matched)
        *matched = got;
    return result;
}

// Reads one reply line until CR LF, until size - 1 bytes, or until budgetMs runs out. The buffer
// is always NUL-terminated, and on a timeout the partial line comes back together with the error.
aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t* count, unsigned budgetMs)
{
    size_t n = 0;
    aErr result = aErrNone;
    bool term = false;
    if (!stream) {
        result = aErrConnection;
    } else if (!buffer || size == 0) {
        result = aErrParam;
    } else {
        const auto deadline = sDeadline(budgetMs);
        while (n + 1 < size && !term) {
            uint8_t byte = 0;
            result = sReadByte(stream, &byte, deadline);
            if (result != aErrNone)
                break;
            // A line feed before any other byte is the trailing LF of an earlier echo and is
            // dropped. Read relies on this after it reads only three bytes of an OK echo.
            if (n == 0 && byte == '\n') {
                Log::log(DEBUG_NXPSerial_E, ",");
                continue;
            }
            buffer[n++] = static_cast<char>(byte);
            term = n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n';
        }
        buffer[n] = '\0';
        if (Log::IsActive(DEBUG_NXPSerial_SR))
            Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %zu %s [%s]\n", sHex(buffer, n).c_str(),
                     sPrintable(buffer, n).c_str(), n, term ? "term" : "non-term", aError_GetErrorText(result));
    }
    if (count)
        *count = n;
    return result;
}

// Collects bytes until CR LF or until limit. With expected set, limit is expectedLength capped at
// size, so the buffer can fill with no room left for a NUL; that is why the terminator is written
// only when n < size.
aErr NXPSerialClass::Response(char* buffer, size_t size, size_t* count, const char* expected, size_t expectedLength)
{
    if (!stream)
        return aErrConnection;
    if (!buffer || size == 0)
        return aErrParam;
    const size_t limit = expected ? (expectedLength < size ? expectedLength : size) : size - 1;
    // The deadline is WAIT_TIME_MS(expectedLength) + 20 + kSyncReplyMs: 14 bytes at 9600 give 16 +
    // 20 + 250 = 286 ms.
    const unsigned waitMs = static_cast<unsigned>(WAIT_TIME_MS(expectedLength, baudRate)) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%zu bytes, %u, %u ms]\n", expectedLength, baudRate,
             waitMs);
    const auto deadline = sDeadline(waitMs + kSyncReplyMs);
    size_t n = 0;
    aErr result = aErrNone;
    while (n < limit && !(n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n')) {
        uint8_t byte = 0;
        result = sReadByte(stream, &byte, deadline);
        if (result != aErrNone)
            break;
        if (n == 0 && (byte == '\n' || byte == '\r')) {
            Log::log(DEBUG_NXPSerial_E,
                     byte == '\n' ? "Response ignoring leading \\n\n" : "Response ignoring leading \\r\n");
            continue;
        }
        // Zero bytes are dropped only while fewer than three bytes have been stored.
        if (n < 3 && byte == 0) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        // A byte that differs from expected is only logged; it is still stored and reading goes
        // on.
        if (expected && byte != static_cast<unsigned char>(expected[n]))
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %zu does not match [[%02X] %c != %c [%02X]]\n", n,
                     byte, byte >= 0x20 && byte < 0x7F ? byte : '.',
                     expected[n] >= 0x20 && expected[n] < 0x7F ? expected[n] : '.',
                     static_cast<unsigned char>(expected[n]));
        buffer[n++] = static_cast<char>(byte);
    }
    if (n < size)
        buffer[n] = '\0';
    sLogBytes("Response: [", buffer, n, "]\n");
    if (count)
        *count = n;
    return result;
}

// With echo on, the last digit of the code sits three bytes from the end, just before CR LF. With
// echo off, index 0 is used and strtol reads from the start.
uint8_t NXPSerialClass::GetErrorIndex(size_t count) const
{
    return echo && count > 2 ? static_cast<uint8_t>(count - 3) : 0;
}

int NXPSerialClass::replyCode(const char* line, size_t count) const
{
    // Codes have up to two digits: reading only the one digit the index
    // points at would take 10 (COMPARE_ERROR) for 0 when an echo is on.
    size_t index = GetErrorIndex(count);
    // Example with echo on: "10\r\n" has count 4, index 1 points at '0', the walk back reaches
    // '1', and strtol gives 10. A non-digit at the index gives -1.
    if (index >= count || line[index] < '0' || line[index] > '9')
        return -1;
    if (index > 0) {
        while (index > 0 && line[index - 1] >= '0' && line[index - 1] <= '9')
            --index;
    }
    return static_cast<int>(std::strtol(line + index, nullptr, 10));
}

// Each byte restarts a quietMs window, but the whole drain never runs past maxMs. Only the first
// 64 bytes are kept for the log.
void NXPSerialClass::drain(unsigned quietMs, unsigned maxMs)
{
    const auto end = sDeadline(maxMs);
    char dropped[64];
    size_t n = 0;
    uint8_t byte = 0;
    while (stream && Clock::now() < end) {
        const auto quiet = sDeadline(quietMs);
        if (sReadByte(stream, &byte, quiet < end ? quiet : end) != aErrNone)
            break;
        if (n < sizeof dropped)
            dropped[n++] = static_cast<char>(byte);
    }
    if (n)
        sLogBytes("Drained: [", dropped, n, "]\n");
}

/* ---- commands ---- */

aErr NXPSerialClass::command(const char* line, unsigned workMs, size_t replyBytes)
{
    // Reset first so callers can tell a reply that was never parsed (-1) from a code the chip
    // returned.
    lastReturnCode = -1;
    aErr result = SendCommand(line, 0);
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", line, aError_GetErrorText(result));
        return result;
    }
    char reply[64];
    size_t n = 0;
    // The command may still be on its way: with echo off nothing waited for it.
    result = GetLine(reply, sizeof reply, &n, lineMs(std::strlen(line) + replyBytes) + workMs + kReplyMs);
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error no response to [%s] [%s]\n", line, aError_GetErrorText(result));
        return result;
    }
    lastReturnCode = replyCode(reply, n);
    // Any non-zero or unparsable code becomes aErrParam, while lastReturnCode keeps the detail for
    // callers.
    if (lastReturnCode != 0) {
        Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", ReturnCodeText(lastReturnCode));
        return aErrParam;
    }
    return aErrNone;
}

// Accepts only a line whose number, in any strtoll base-0 form, is followed directly by CR or LF.
// An empty line, trailing text, or a line cut off before its end gives aErrParse.
aErr NXPSerialClass::readNumber(long long* value, unsigned budgetMs)
{
    char line[32];
    size_t n = 0;
    const aErr result = GetLine(line, sizeof line, &n, budgetMs);
    if (result != aErrNone)
        return result;
    char* end = nullptr;
    const long long v = std::strtoll(line, &end, 0);
    if (end == line || (*end != '\r' && *end != '\n')) {
        Log::log(DEBUG_NXPSerial, "Error expected a number, got [%s]\n", line);
        return aErrParse;
    }
    *value = v;
    return aErrNone;
}

aErr NXPSerialClass::Sync()
{
    if (!stream)
        return aErrConnection;
    char buffer[64] = {};
    size_t n = 0;
    aErr result = aErrNotReady;
    int sent = 0;
    bool synchronized = false;
    // Up to kSyncAttempts tries are made; a send failure ends the loop at once with that error.
    while (!synchronized && sent < kSyncAttempts) {
        result = Send("?", false);
        if (result != aErrNone)
            break;
        ++sent;
        std::memset(buffer, 0, sizeof buffer);
        result = Response(buffer, sizeof buffer, &n, "Synchronized\r\n", 14);
        synchronized = result == aErrNone && std::strncmp(buffer, "Synchronized\r\n", 14) == 0;
        if (result == aErrNone && !synchronized)
            Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", buffer);
    }
    if (!synchronized) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 "?", buffer);
        // The zero padding brings the bytes sent up to kForeignFrameBytes, one whole
        // serial-download command frame. A device that took the '?' bytes as the start of such a
        // frame then has a complete one, and whatever it answers is drained before returning.
        if (sent > 0) {
            const char padding[kForeignFrameBytes] = {};
            if (aStream_Write(stream, reinterpret_cast<const uint8_t*>(padding), kForeignFrameBytes - sent) == aErrNone)
                drain(kDrainQuietMs, kDrainMaxMs);
        }
        // A failed handshake with no transport error is reported as aErrIO.
        return result == aErrNone ? aErrIO : result;
    }

    aErr handshake = aErrNone;
    result = Send("Synchronized\r\n", false);
    if (result != aErrNone)
        return result;
    // The echo of Synchronized is read only up to its CR, and its result is ignored. The LF left
    // behind is skipped as a leading byte by the next Response, and only the OK line decides.
    Response(buffer, sizeof buffer, &n, "Synchronized\r", 13);
    std::memset(buffer, 0, sizeof buffer);
    result = Response(buffer, sizeof buffer, &n, "OK\r\n", 4);
    if (std::strncmp(buffer, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer, "OK");
        handshake = aErrIO;
    }

    char crystal[16];
    // Sends CRYSTAL_DEFAULT times 1000, rounded to an integer, as a decimal line.
    std::snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(std::lround(CRYSTAL_DEFAULT * 1000)));
    result = Send(crystal, false);
    if (result != aErrNone)
        return result;
    // Its echo is read without the final LF, which the following OK Response skips.
    Response(buffer, sizeof buffer, &n, crystal, std::strlen(crystal) - 1);
    std::memset(buffer, 0, sizeof buffer);
    result = Response(buffer, sizeof buffer, &n, "OK\r\n", 4);
    if (result == aErrNone && std::strncmp(buffer, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer, "OK");
        result = aErrIO;
    }
    // A bad first OK outranks the crystal step's result. Echo is marked on only when both OKs
    // arrived, so from then on every command reads back its echo.
    if (handshake != aErrNone)
        return handshake;
    if (result == aErrNone)
        echo = true;
    return result;
}

aErr NXPSerialClass::SetEcho(bool on)
{
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    // The A command's own echo is read with the old flag, because echo changes only after the chip
    // accepts the command.
    const aErr result = command(on ? "A 1\r\n" : "A 0\r\n", 0, 3);
    if (result == aErrNone)
        echo = on;
    return result;
}

aErr NXPSerialClass::SetBaudRate(unsigned baud)
{
    char line[48];
    // Only the chip is told here; the host side stays at the old rate until SwitchBaudRate
    // reconnects.
    std::snprintf(line, sizeof line, "B %u %d\r\n", baud, 1);
    return command(line, 0, 3);
}

aErr NXPSerialClass::Unlock()
{
    char line[24];
    std::snprintf(line, sizeof line, "U %u\r\n", UNLOCK_CODE);
    return command(line, 0, 3);
}

aErr NXPSerialClass::Prepare(unsigned first, unsigned last)
{
    // Sector numbers are inclusive, and a reversed range is refused before anything is sent.
    if (last < first)
        return aErrParam;
    char line[48];
    std::snprintf(line, sizeof line, "P %u %u\r\n", first, last);
    return command(line, 0, 3);
}

aErr NXPSerialClass::Erase(unsigned first, unsigned last)
{
    if (last < first)
        return aErrParam;
    char line[48];
    std::snprintf(line, sizeof line, "E %u %u\r\n", first, last);
    // The reply wait grows with the sector count: sectors 16..29 are 14 sectors, giving 3500 ms of
    // work time.
    return command(line, (last - first + 1) * kEraseMsPerSector, 3);
}

aErr NXPSerialClass::Compare(unsigned first, unsigned second, unsigned length)
{
    char line[64];
    std::snprintf(line, sizeof line, "M %u %u %u\r\n", first, second, length);
    const aErr result = command(line, 0, 3);
    // Code 10 is COMPARE_ERROR in ERROR_TEXT. After it, one more number line arrives, which is
    // logged as the mismatch offset.
    if (result != aErrNone && lastReturnCode == 10) {
        long long offset = 0;
        if (readNumber(&offset, lineMs(12) + kReplyMs) == aErrNone)
            Log::log(DEBUG_NXPSerial, "Compare mismatch at offset %lld from %08X\n", offset, first);
    }
    return result;
}

aErr NXPSerialClass::CopyToFlash(unsigned flash, unsigned ram, unsigned length)
{
    // The flash address must be 256-aligned, and the length must be one of the four sizes
    // CopyLength produces.
    if (flash % 256 != 0 || (length != 256 && length != 512 && length != 1024 && length != 4096))
        return aErrParam;
    char line[64];
    std::snprintf(line, sizeof line, "C %u %u %u\r\n", flash, ram, length);
    const aErr result = command(line, 0, 3);
    if (result != aErrNone)
        return result;
    // When the copy begins below REMAPPED_BYTES, the verify starts at REMAPPED_BYTES in both flash
    // and RAM, so bytes below it are not compared. For example, flash 0 with length 4096 compares
    // 4096 - REMAPPED_BYTES bytes from REMAPPED_BYTES.
    const unsigned skip = flash < REMAPPED_BYTES ? REMAPPED_BYTES - flash : 0;
    return Compare(flash + skip, ram + skip, length - skip);
}

aErr NXPSerialClass::ExecuteFrom(unsigned address)
{
    char line[32];
    std::snprintf(line, sizeof line, "G %u T\r\n", address);
    // Only the G line is sent and its echo read when echo is on; no return-code line is read.
    const aErr result = SendCommand(line, 0);
    if (result != aErrNone)
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", line, aError_GetErrorText(result));
    return result;
}

aErr NXPSerialClass::GetDeviceID()
{
    // The reply budget allows the code line plus four number lines of up to twelve bytes each.
    aErr result = command("N\r\n", 0, 3 + 4 * 12);
    if (result != aErrNone)
        return result;
    uint32_t words[4];
    for (uint32_t& word : words) {
        long long value = 0;
        result = readNumber(&value, lineMs(12) + kReplyMs);
        if (result != aErrNone) {
            Log::log(DEBUG_NXPSerial, "Error reading the device ID [%s]\n", aError_GetErrorText(result));
            return result;
        }
        word = static_cast<uint32_t>(value);
    }
    // uid is changed only after all four words have parsed, so a failure part-way leaves the
    // previous ID intact.
    std::memcpy(uid, words, sizeof uid);
    Log::log(DEBUG_NXPSerial, "Device ID: %08X %08X %08X %08X\n", uid[0], uid[1], uid[2], uid[3]);
    return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(unsigned char* major, unsigned char* minor)
{
    // Two number lines follow the code and are read as major, then minor. Each value is truncated
    // to a byte.
    aErr result = command("K\r\n", 0, 9);
    long long values[2] = {0, 0};
    for (int i = 0; i < 2 && result == aErrNone; ++i)
        result = readNumber(&values[i], lineMs(6) + kReplyMs);
    if (result != aErrNone)
        return result;
    if (major)
        *major = static_cast<unsigned char>(values[0]);
    if (minor)
        *minor = static_cast<unsigned char>(values[1]);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", static_cast<int>(values[0]),
             static_cast<int>(values[1]));
    return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(long* part)
{
    // A single number line follows the code; it is read only if the command succeeded.
    aErr result = command("J\r\n", 0, 15);
    long long value = 0;
    if (result == aErrNone)
        result = readNumber(&value, lineMs(12) + kReplyMs);
    if (result != aErrNone)
        return result;
    if (part)
        *part = static_cast<long>(value);
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", value);
    return aErrNone;
}

aErr NXPSerialClass::Write(unsigned address, unsigned length, const unsigned char* data)
{
    // Data goes into RAM at address, and length must be a non-zero multiple of 4.
    if (length == 0 || length % 4 != 0 || !data)
        return aErrParam;
    char line[64];
    std::snprintf(line, sizeof line, "W %u %u\r\n", address, length);
    aErr result = command(line, 0, 3);
    if (result != aErrNone) {
        // A lastReturnCode still at -1 means the failure came before any code was parsed.
        if (lastReturnCode < 0)
            Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", line, aError_GetErrorText(result));
        else
            Log::log(DEBUG_NXPSerial, "Write() Error response ==>[%s]\n", ReturnCodeText(lastReturnCode));
        return result;
    }

    unsigned confirmed = 0;
    unsigned sent = 0;
    unsigned budget = MAX_READ_RETRY;
    // sent runs ahead of confirmed while a block is in flight. Only an OK moves confirmed up to
    // sent, and RESEND rewinds sent so the same block is encoded again.
    while (confirmed < length) {
        // One block: up to 20 lines, each sent with its line end in one write.
        size_t blockBytes = 0;
        for (unsigned lines = 0; lines < LINES_PER_CHECKSUM && sent < length; ++lines) {
            // Holds the length character, four characters per three bytes, and CR LF. CR LF
            // overwrite the NUL and the byte after it, so the line is sent by explicit length.
            char text[MAX_BYTES_PER_LINE / 3 * 4 + 4];
            const unsigned n = length - sent < MAX_BYTES_PER_LINE ? length - sent : MAX_BYTES_PER_LINE;
            uuencode(text, data + sent, n);
            const size_t textLength = std::strlen(text);
            text[textLength] = '\r';
            text[textLength + 1] = '\n';
            result = sendLine(text, textLength + 2, echo);
            if (result != aErrNone)
                return result;
            sent += n;
            blockBytes += textLength + 2;
        }
        // The checksum covers only the raw bytes of this block, from confirmed to sent, and is
        // sent as a decimal line.
        const int checksum = sum(data + confirmed, sent - confirmed);
        Log::log(DEBUG_NXPSerial_E, "Write() Checksum: %08X (%d)\n", static_cast<unsigned>(checksum), checksum);
        char text[24];
        const int textLength = std::snprintf(text, sizeof text, "%d\r\n", checksum);
        result = sendLine(text, static_cast<size_t>(textLength), echo);
        if (result != aErrNone)
            return result;
        blockBytes += static_cast<size_t>(textLength);

        char reply[32];
        size_t n = 0;
        const auto start = Clock::now();
        // With echo off the whole block may still be queued for the line.
        result = GetLine(reply, sizeof reply, &n, lineMs(blockBytes + 8) + kReplyMs);
        Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
        if (result != aErrNone) {
            Log::log(DEBUG_NXPSerial, "Write() no checksum answer [%s]\n", aError_GetErrorText(result));
            return result;
        }
        if (std::strcmp(reply, "OK\r\n") == 0) {
            confirmed = sent;
            Log::log(DEBUG_NXPSerial_E, "Write() valid transfer of %u of %u (%.0f%%) bytes\n", confirmed, length,
                     100.0 * confirmed / length);
        } else if (std::strcmp(reply, "RESEND\r\n") == 0) {
            // budget is shared by all blocks of this call and is not reset after an OK, so the
            // MAX_READ_RETRY-th RESEND in total ends the transfer.
            if (--budget == 0) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return aErrTimeout;
            }
            sent = confirmed;
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", reply);
            return aErrIO;
        }
    }
    return aErrNone;
}

aErr NXPSerialClass::Read(unsigned address, unsigned length, unsigned char* data)
{
    // Mirrors Write: the chip sends uuencoded lines and one checksum per block. This side answers
    // OK to accept the block, or RESEND to rewind received to confirmed, and shares one retry
    // budget across all blocks.
    if (length == 0 || length % 4 != 0 || !data)
        return aErrParam;
    char line[64];
    std::snprintf(line, sizeof line, "R %u %u\r\n", address, length);
    aErr result = command(line, 0, 3);
    if (result != aErrNone)
        return result;

    unsigned confirmed = 0;
    unsigned received = 0;
    unsigned budget = MAX_READ_RETRY;
    while (confirmed < length) {
        for (unsigned lines = 0; lines < LINES_PER_CHECKSUM && received < length; ++lines) {
            char text[96];
            size_t n = 0;
            result = GetLine(text, sizeof text, &n, lineMs(sizeof text) + kReplyMs);
            if (result != aErrNone)
                return result;
            // CR LF is cut off so uudecode sees only the encoded characters.
            if (n >= 2)
                text[n - 2] = '\0';
            // uudecode adds 0 for a line that claims more bytes than are still expected.
            received += uudecode(data + received, length - received, text);
        }
        long long checksum = 0;
        result = readNumber(&checksum, lineMs(16) + kReplyMs);
        if (result != aErrNone)
            return result;
        const bool last = received >= length;
        if (checksum == sum(data + confirmed, received - confirmed)) {
            confirmed = received;
            Log::log(DEBUG_NXPSerial_E, "valid receipt of %u of %u (%.0f%%) bytes\n", confirmed, length,
                     100.0 * confirmed / length);
            // OK is sent without waiting for its echo. The echo is then read as 4 bytes after the
            // last block but only 3 otherwise, leaving the LF for the next GetLine to skip as a
            // leading LF.
            result = sendLine("OK\r\n", 4, false);
            if (result == aErrNone && echo) {
                char echoed[8];
                Response(echoed, sizeof echoed, nullptr, "OK\r\n", last ? 4 : 3);
            }
        } else {
            if (--budget == 0) {
                Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
                return aErrTimeout;
            }
            received = confirmed;
            // When echo is on, sendLine reads RESEND's echo before the block is received again.
            result = sendLine("RESEND\r\n", 8, echo);
        }
        if (result != aErrNone)
            return result;
    }
    return aErrNone;
}

aErr NXPSerialClass::WriteFlash(unsigned address, const unsigned char* data, unsigned length,
                                const std::function<void(unsigned done, unsigned total)>& progress)
{
    // A null data pointer is accepted only when length is 0, in which case nothing is written.
    if (!data && length)
        return aErrParam;
    unsigned char staged[4096];
    unsigned done = 0;
    while (done < length) {
        const unsigned target = address + done;
        // Copies start on a 256-byte boundary: bytes before the data stay 0xFF.
        const unsigned lead = target % 256;
        // lead + n never exceeds 4096, so CopyLength always returns one of the four sizes
        // CopyToFlash accepts.
        const unsigned n = length - done < sizeof staged - lead ? length - done : sizeof staged - lead;
        const unsigned copy = CopyLength(lead + n);
        // Example: address 0x1010 with length 300 gives lead 16, n 300 and copy CopyLength(316) =
        // 512. Bytes 0..15 and 316..511 stay 0xFF, and the copy goes to flash 0x1000, which is
        // sector 1 through 0x11FF.
        std::memset(staged, 0xFF, copy);
        std::memcpy(staged + lead, data + done, n);
        const unsigned flash = target - lead;
        Log::log(DEBUG_NXPSerial, "\t Write %u bytes to address 0x%08X\n", n, target);
        aErr result = Write(WRITE_ADDRESS, copy, staged);
        // Each step runs only if the one before it succeeded. Prepare spans from the sector of
        // flash to the sector of the copy's last byte, flash + copy - 1.
        if (result == aErrNone)
            result = Prepare(static_cast<unsigned>(SectorFromAddress(flash)),
                             static_cast<unsigned>(SectorFromAddress(flash + copy - 1)));
        if (result == aErrNone)
            result = CopyToFlash(flash, WRITE_ADDRESS, copy);
        if (result != aErrNone) {
            Log::log(DEBUG_NXPSerial, "Error writing flash at 0x%08X [%s, %s]\n", target, aError_GetErrorText(result),
                     lastReturnCode < 0 ? "no return code" : ReturnCodeText(lastReturnCode));
            return result;
        }
        done += n;
        // progress receives the running and total byte counts after each chunk has been copied and
        // verified.
        if (progress)
            progress(done, length);
    }
    return aErrNone;
}
