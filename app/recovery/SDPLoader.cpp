#include "SDPLoader.h"

#include "HID_SDPLoader.h"
#include "Log.h"
#include "SDPPackets.h"
#include "Serial_SDPLoader.h"

#include <algorithm>
#include <cstdio>

namespace {

// Cumulative framing shift of serial resynchronisation round r: 0, 15, 1, 14,
// 2, ... so that one stray byte (an LPC probe's "?") and one missing byte (a
// file short by one) are both mended in the second round.
unsigned framingShift(unsigned round)
{
    const unsigned step = (round + 1) / 2;
    return round % 2 == 1 ? (16 - step) % 16 : step;
}

std::string hexWord(uint32_t word)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", word);
    return text;
}

}  // namespace

std::unique_ptr<SDPLoader_Interface> SDPLoader::transportFor(const std::string& port)
{
    if (port == "USB")
        return std::make_unique<HID_SDPLoader>();
    return std::make_unique<Serial_SDPLoader>(port);
}

const char* SDPLoader::resultText(uint8_t result)
{
    switch (result) {
    case kOk: return "success";
    case kNoTransport: return "no i.MX boot ROM transport";
    case kNotAnswering: return "i.MX boot ROM not answering";
    case kRomReportedError: return "i.MX boot ROM reported an error";
    case kNoCompletionStatus: return "i.MX boot ROM did not confirm the written image";
    case kWriteFailed: return "i.MX boot ROM port took no data";
    case kInitFailed: return "cannot reach the i.MX boot ROM";
    case kNoReplyWord: return "i.MX boot ROM gave no register value";
    default: return "unknown i.MX boot ROM result";
    }
}

bool SDPLoader::setLoader(std::unique_ptr<SDPLoader_Interface> transport)
{
    if (!transport || loader)
        return false;
    loader = std::move(transport);
    return true;
}

bool SDPLoader::setLoader(SDPLoader_Interface* transport)
{
    // Ownership passes only on success; the caller keeps a refused one.
    if (transport == nullptr || loader)
        return false;
    loader.reset(transport);
    return true;
}

uint8_t SDPLoader::init()
{
    if (!loader)
        return _fail(kNoTransport);
    if (!loader->init())
        return _fail(kInitFailed, loader->failureText());
    error.clear();
    return kOk;
}

uint8_t SDPLoader::readStatus(uint32_t& status)
{
    if (!loader)
        return _fail(kNoTransport);
    if (!_isConnectionAlive(&status))
        return _fail(kNotAnswering, loader->failureText());
    return kOk;
}

uint8_t SDPLoader::readRegister(uint32_t address, uint32_t& value)
{
    if (!loader)
        return _fail(kNoTransport);
    if (!_isConnectionAlive())
        return _fail(kNotAnswering, loader->failureText());
    if (!_readRegister(address, value))
        return _fail(kNoReplyWord, "register " + hexWord(address));
    return kOk;
}

uint8_t SDPLoader::getFingerprint(uint64_t& id)
{
    if (!loader)
        return _fail(kNoTransport);
    if (!_isConnectionAlive())
        return _fail(kNotAnswering, loader->failureText());
    uint32_t low = 0;
    uint32_t high = 0;
    if (!_readRegister(sdp::kUniqueIdLow, low))
        return _fail(kNoReplyWord, "register " + hexWord(sdp::kUniqueIdLow));
    if (!_readRegister(sdp::kUniqueIdHigh, high))
        return _fail(kNoReplyWord, "register " + hexWord(sdp::kUniqueIdHigh));
    id = static_cast<uint64_t>(high) << 32 | low;
    return kOk;
}

uint8_t SDPLoader::writeLoader(const std::vector<uint8_t>& image, uint32_t address)
{
    if (!loader)
        return _fail(kNoTransport);
    if (!_isConnectionAlive())
        return _fail(kNotAnswering, loader->failureText());
    if (!_send(sdp::writeFilePacket(address, static_cast<uint32_t>(image.size())), "Write Res"))
        return _fail(kWriteFailed, loader->failureText());

    long total = 0;
    int loop = 0;
    for (size_t offset = 0; offset < image.size(); ++loop) {
        // A boot ROM that speaks before the file is complete has rejected it.
        reply.clear();
        const long heard = loader->readData(reply, 0, 0);
        if (heard != 0) {
            Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(heard));
            _printBuffer(reply);
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            uint32_t word = 0;
            return _fail(kRomReportedError, heard < 0 ? loader->failureText()
                                            : loader->getDataFromBuffer(reply, 0, word)
                                                ? "status " + hexWord(word) + " during the transfer"
                                                : std::to_string(heard) + " bytes during the transfer");
        }
        const size_t size = std::min(sdp::kDataChunk, image.size() - offset);
        const std::vector<uint8_t> packet = sdp::dataPacket(image.data() + offset, size);
        const long written = loader->writeData(packet);
        if (written > 0)
            total += written;
        offset += size;
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 static_cast<ssize_t>(written), static_cast<int>(total), loop, static_cast<long>(offset),
                 static_cast<ssize_t>(size));
        if (written != static_cast<long>(packet.size()))
            return _fail(kWriteFailed, loader->failureText());
    }

    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", static_cast<int>(total));
    uint32_t status = 0;
    const bool answered = _readWord(status, _replyWaitMs());
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(reply);
    if (answered && status == sdp::kStatusFileComplete) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        error.clear();
        return kOk;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return _fail(kNoCompletionStatus, answered ? "status " + hexWord(status) + " instead of 0x88888888"
                                               : "no status after " + std::to_string(image.size()) + " bytes");
}

uint8_t SDPLoader::startLoader(uint32_t address)
{
    if (!loader)
        return _fail(kNoTransport);
    // A failed write may have left the command framing out of step.
    if (!_isConnectionAlive())
        return _fail(kNotAnswering, loader->failureText());
    if (!_send(sdp::jumpPacket(address), "Write Res"))
        return _fail(kWriteFailed, loader->failureText());
    // The boot ROM answers a jump it takes with the security word alone. Over
    // HID a status report after it means the jump was refused; on a serial
    // line the started image may already be talking, so the bytes prove nothing.
    uint32_t status = 0;
    const bool answered = _readWord(status, _replyWaitMs());
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(reply.size()));
    _printBuffer(reply);
    if (answered && loader->framed())
        return _fail(kRomReportedError, "jump to " + hexWord(address) + " refused with status " + hexWord(status));
    error.clear();
    return kOk;
}

bool SDPLoader::_isConnectionAlive(uint32_t* status)
{
    if (loader->framed()) {
        for (unsigned attempt = 0; attempt < kHidAttempts; ++attempt)
            if (_probe(0, status))
                return true;
    } else {
        // Stray bytes ahead of a command (another boot ROM's probe, the tail
        // of a file that came up short) shift the 16-byte framing. Only an
        // aligned status request is answered, so shift until one is, and take
        // it when a second request right after it is answered too.
        unsigned shift = 0;
        for (unsigned round = 0; round < kSerialRounds; ++round) {
            const unsigned padding = (framingShift(round) + 16 - shift) % 16;
            shift = framingShift(round);
            if (_probe(padding, status) && _probe(0, status))
                return true;
        }
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

bool SDPLoader::_probe(unsigned padding, uint32_t* status)
{
    std::vector<uint8_t> packet = sdp::statusPacket();
    // Zero bytes go out before the command (the report byte is not sent on a line).
    packet.insert(packet.begin() + 1, padding, 0);
    loader->discardInput();
    const long written = loader->writeData(packet);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", written > 0 ? static_cast<size_t>(written) : size_t{0});
    _printBuffer(packet);
    if (written != static_cast<long>(packet.size()))
        return false;
    uint32_t word = 0;
    const bool answered = _readWord(word, _replyWaitMs());
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(reply.size()));
    _printBuffer(reply);
    if (answered && status != nullptr)
        *status = word;
    return answered;
}

bool SDPLoader::_send(const std::vector<uint8_t>& packet, const char* label)
{
    loader->discardInput();
    const long written = loader->writeData(packet);
    Log::log(DEBUG_iMXSerial, "%s: %zd\n", label, static_cast<ssize_t>(written));
    _printBuffer(packet);
    return written == static_cast<long>(packet.size());
}

bool SDPLoader::_readWord(uint32_t& value, unsigned timeoutMs)
{
    reply.clear();
    if (loader->readData(reply, timeoutMs, 1) <= 0)
        return false;
    return loader->getDataFromBuffer(reply, 0, value);
}

bool SDPLoader::_readRegister(uint32_t address, uint32_t& value)
{
    if (!_send(sdp::readRegisterPacket(address), "bytesWritten"))
        return false;
    const bool answered = _readWord(value, _replyWaitMs());
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(reply.size()));
    _printBuffer(reply);
    return answered;
}

unsigned SDPLoader::_replyWaitMs() const
{
    // A reply cannot start before the request is through the line; a quarter
    // more covers a line a little slower than its nominal rate.
    const unsigned inFlight = std::min(loader->inFlightMs(), kMaxInFlightWaitMs);
    return kReplyTimeoutMs + inFlight + inFlight / 4;
}

uint8_t SDPLoader::_fail(uint8_t result, const std::string& cause)
{
    error = resultText(result);
    if (!cause.empty())
        error += ": " + cause;
    return result;
}

void SDPLoader::_printBuffer(const std::vector<uint8_t>& bytes)
{
    if (!Log::IsActive(DEBUG_iMXSerial))
        return;
    // In pieces, so that a data packet is not cut at the log's line limit.
    std::string text;
    for (uint8_t b : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%X ", b);
        text += hex;
        if (text.size() > 1500) {
            Log::log(DEBUG_iMXSerial, "%s", text.c_str());
            text.clear();
        }
    }
    Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}
