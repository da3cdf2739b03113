// Client of the i.MX RT1050 boot ROM's Serial Download Protocol: the few
// commands recovery needs (status, read register, write file, jump), over a
// transport that carries them as HID reports or on a serial line.
//
//     SDPLoader sdp;
//     sdp.setLoader(SDPLoader::transportFor(port));   // "USB" = HID, else a serial port
//     uint8_t r = sdp.init();
//     if (r == SDPLoader::kOk) r = sdp.writeLoader(image, address);
//     if (r == SDPLoader::kOk) r = sdp.startLoader(0x20000400);
//     if (r != SDPLoader::kOk) report(sdp.lastError());
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SDPLoader_Interface.h"

class SDPLoader {
public:
    // Result codes of the operations; resultText() names each.
    enum Result : uint8_t {
        kOk = 0,
        kNoTransport = 1,
        kNotAnswering = 2,        // the boot ROM answers no status request
        kRomReportedError = 3,    // it sent something during a transfer, or refused a jump
        kNoCompletionStatus = 4,  // a written file was not confirmed
        kWriteFailed = 5,         // the port stopped taking data
        kInitFailed = 6,          // the transport could not be opened
        kNoReplyWord = 7,         // a register read got no answer
    };

    // Wait for a reply once the request has left the host.
    static constexpr unsigned kReplyTimeoutMs = 100;
    // Status requests before the boot ROM counts as not answering: over HID,
    // and over a serial line, where each round also shifts the command framing
    // by some zero bytes until every one of the 16 positions has been tried.
    static constexpr unsigned kHidAttempts = 5;
    static constexpr unsigned kSerialRounds = 16;
    // Longest wait for a reply behind bytes still on the line.
    static constexpr unsigned kMaxInFlightWaitMs = 60000;

    SDPLoader() = default;
    ~SDPLoader() = default;
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // The transport for a port argument: HID (the boot ROM's USB identifiers)
    // when it is exactly "USB", otherwise that serial port.
    static std::unique_ptr<SDPLoader_Interface> transportFor(const std::string& port);
    static const char* resultText(uint8_t result);

    // Takes the transport when it is not null and none is set yet.
    bool setLoader(std::unique_ptr<SDPLoader_Interface> transport);
    bool setLoader(SDPLoader_Interface* transport);

    // kOk, kNoTransport, or kInitFailed.
    uint8_t init();
    // The boot ROM's status word (kOk, kNotAnswering).
    uint8_t readStatus(uint32_t& status);
    // One 32-bit register or memory word (kOk, kNotAnswering, kNoReplyWord).
    uint8_t readRegister(uint32_t address, uint32_t& value);
    // The chip's 64-bit unique identifier from its fuses (as readRegister).
    uint8_t getFingerprint(uint64_t& id);
    // Writes the image to the address (kOk, kNotAnswering, kRomReportedError,
    // kNoCompletionStatus, kWriteFailed).
    uint8_t writeLoader(const std::vector<uint8_t>& image, uint32_t address);
    // Jumps to the address; the boot ROM hands over and answers no more
    // (kOk, kNotAnswering, kWriteFailed, and over HID kRomReportedError when
    // it refused).
    uint8_t startLoader(uint32_t address);

    // The last failure: its result text and, where known, the cause.
    const std::string& lastError() const { return error; }

private:
    bool _isConnectionAlive(uint32_t* status = nullptr);
    bool _probe(unsigned padding, uint32_t* status);
    bool _send(const std::vector<uint8_t>& packet, const char* label);
    bool _readWord(uint32_t& value, unsigned timeoutMs);
    bool _readRegister(uint32_t address, uint32_t& value);
    unsigned _replyWaitMs() const;
    uint8_t _fail(uint8_t result, const std::string& cause = {});
    static void _printBuffer(const std::vector<uint8_t>& bytes);

    std::unique_ptr<SDPLoader_Interface> loader;
    std::vector<uint8_t> reply;
    std::string error;
};
