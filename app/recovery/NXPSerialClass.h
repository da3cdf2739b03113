// Client of the ISP handler in an NXP LPC17xx boot ROM over a serial port:
// ASCII commands answered by a return-code line, data in uuencoded lines with
// a decimal checksum after every 20 lines.
//
// Every command waits for its answer with a bound that fits what it does (the
// time its bytes need on the line plus the chip's work; an erase is given time
// per sector) and then fails with aErrTimeout. A non-zero return code makes the
// command fail with aErrParam; LastReturnCode() and ReturnCodeText() then name
// the boot ROM's answer ("SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION", ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "aError.h"
#include "aStream.h"

class NXPSerialClass {
public:
    static constexpr unsigned MAX_ERROR = 20;
    static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz
    static constexpr unsigned MAX_BYTES_PER_LINE = 45;
    static constexpr unsigned LINES_PER_CHECKSUM = 20;
    static constexpr unsigned MAX_READ_RETRY = 3;
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000;
    static constexpr unsigned UNLOCK_CODE = 23130;
    // Sectors 0-15 of 4 KiB, 16-29 of 32 KiB.
    static constexpr int SECTOR_COUNT = 30;
    // Read and compare see the boot ROM's vectors here, not the flash.
    static constexpr unsigned REMAPPED_BYTES = 64;

    static const char* const ERROR_TEXT[MAX_ERROR + 1];

    NXPSerialClass();
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    // Opens the port at the first supported rate at or above `baud` (9600
    // above 230400). The boot ROM keeps its state across connections.
    aErr Connect(const char* port, unsigned baud);
    aErr Disconnect();
    // Moves both ends to another rate: the boot ROM by its B command, then the
    // host port by reopening it. Once synchronised, the boot ROM's auto-baud
    // stays locked to the rate of that handshake ("?" is then just text), so
    // a later connection must first use that rate: recovery fingerprints at
    // 115200, reconnects at 115200 and calls this for another flash rate.
    aErr SwitchBaudRate(unsigned baud);

    aErr Send(const char* text, bool getEcho);
    aErr SendCommand(const char* command, int waitMs);
    aErr GetEcho(const char* expected, size_t count, size_t* matched);
    // One reply line into `buffer` (zero-terminated, at most size - 1 bytes),
    // waiting at most `budgetMs` milliseconds.
    aErr GetLine(char* buffer, size_t size, size_t* count, unsigned budgetMs);
    aErr Response(char* buffer, size_t size, size_t* count, const char* expected, size_t expectedLength);
    uint8_t GetErrorIndex(size_t count) const;
    static const char* GetErrorText(const char* line);

    // Auto-baud handshake. A chip that misses the first "?" gets up to two
    // more. When nothing answers, the probe is padded with zero bytes to one
    // 16-byte frame and the line drained: an i.MX boot ROM on the same port
    // reads back-to-back 16-byte commands and drops one it does not know, so
    // the i.MX probe that follows finds it in step.
    aErr Sync();
    aErr SetEcho(bool on);
    aErr SetBaudRate(unsigned baud);
    aErr Unlock();
    aErr Prepare(unsigned first, unsigned last);
    aErr Erase(unsigned first, unsigned last);
    // Copies RAM to flash, then has the chip compare the two (leaving out the
    // remapped first 64 bytes of flash); a difference fails with
    // COMPARE_ERROR.
    aErr CopyToFlash(unsigned flash, unsigned ram, unsigned length);
    aErr Compare(unsigned first, unsigned second, unsigned length);
    aErr ExecuteFrom(unsigned address);
    // Reads the four serial-number words; they are kept only when all four came.
    aErr GetDeviceID();
    aErr GetBootLoaderVersion(unsigned char* major, unsigned char* minor);
    aErr GetPartNumber(long* part);
    aErr Write(unsigned address, unsigned length, const unsigned char* data);
    aErr Read(unsigned address, unsigned length, unsigned char* data);
    // Writes `length` bytes to flash at any address: stages them at
    // WRITE_ADDRESS in pieces of up to 4096 bytes, prepares the sectors each
    // copy reaches, copies and compares. The copy is widened to the chip's
    // copy sizes with 0xFF, which leaves erased flash around the data as it
    // was. `progress`, when given, hears the bytes done after every piece.
    aErr WriteFlash(unsigned address, const unsigned char* data, unsigned length,
                    const std::function<void(unsigned done, unsigned total)>& progress = nullptr);

    bool Echo() const { return echo; }
    unsigned BaudRate() const { return baudRate; }
    uint32_t DeviceID(unsigned word) const { return word < 4 ? uid[word] : 0; }
    // The return code of the last command answered, -1 when none was.
    int LastReturnCode() const { return lastReturnCode; }
    // The boot ROM's name of a return code; "Unknown error" outside 0 to 19.
    static const char* ReturnCodeText(int code);

    static int sum(const unsigned char* data, unsigned length);
    static char uuchar(unsigned value);
    static unsigned uuencode(char* out, const unsigned char* data, unsigned n);
    static unsigned uudecode(unsigned char* out, unsigned room, const char* line);
    static unsigned CopyLength(unsigned n);
    static int SectorFromAddress(unsigned address);
    static int WAIT_TIME_MS(size_t bytes, unsigned baud);

private:
    aErr sendLine(const char* text, size_t length, bool getEcho);
    aErr checkEcho(aErr result, size_t matched, size_t length) const;
    aErr command(const char* line, unsigned workMs, size_t replyBytes);
    aErr readNumber(long long* value, unsigned budgetMs);
    unsigned lineMs(size_t bytes) const;
    int replyCode(const char* line, size_t count) const;
    void drain(unsigned quietMs, unsigned maxMs);

    aStream* stream = nullptr;
    bool echo = true;
    unsigned baudRate = 0;
    char portName[2048] = {};
    uint32_t uid[4] = {0, 0, 0, 0};
    int lastReturnCode = -1;
};
