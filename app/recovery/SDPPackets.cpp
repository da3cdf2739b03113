/*
 * Builds the Serial Download Protocol packets as the host buffer holds them, with a leading HID
 * report byte that the serial transport strips, and decodes the boot ROM's replies for both
 * transports. Every command goes through the shared command() builder. HID replies are assembled
 * report by report, and value words are read as little-endian at fixed offsets.
 */
#include "SDPPackets.h"

namespace sdp {

namespace {

void putBigEndian(std::vector<uint8_t>& packet, uint32_t value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        packet.push_back(static_cast<uint8_t>(value >> shift));
}

// Fills bytes 1-2 with the type, 3-6 with the address, 7 with the format and 8-11 with the count,
// all big-endian; for jumpPacket(0x20000400) the address bytes are 20 00 04 00.
std::vector<uint8_t> command(uint16_t type, uint32_t address, uint8_t format, uint32_t count)
{
    std::vector<uint8_t> packet;
    packet.reserve(kCommandPacketSize);
    packet.push_back(kReportCommand);
    putBigEndian(packet, type, 2);
    putBigEndian(packet, address, 4);
    packet.push_back(format);
    putBigEndian(packet, count, 4);
    // The data field and the reserved byte stay zero.
    packet.resize(kCommandPacketSize, 0);
    return packet;
}

uint32_t littleEndianAt(const std::vector<uint8_t>& bytes, size_t at)
{
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

std::vector<uint8_t> statusPacket()
{
    return command(kErrorStatus, 0, 0, 0);
}

std::vector<uint8_t> readRegisterPacket(uint32_t address)
{
    return command(kReadRegister, address, kFormat32Bit, 4);
}

std::vector<uint8_t> writeFilePacket(uint32_t address, uint32_t count)
{
    return command(kWriteFile, address, kFormat32Bit, count);
}

std::vector<uint8_t> jumpPacket(uint32_t address)
{
    return command(kJumpAddress, address, 0, 0);
}

// A count above kDataChunk is cut, so a caller with a larger image must send it in chunks; the
// bytes taken are the packet's size minus one.
std::vector<uint8_t> dataPacket(const uint8_t* bytes, size_t count)
{
    if (count > kDataChunk)
        count = kDataChunk;
    std::vector<uint8_t> packet;
    packet.reserve(1 + count);
    packet.push_back(kReportData);
    packet.insert(packet.end(), bytes, bytes + count);
    return packet;
}

std::vector<uint8_t> hidOutputReport(const std::vector<uint8_t>& packet)
{
    std::vector<uint8_t> report = packet;
    if (!report.empty() && report[0] == kReportData && report.size() < 1 + kDataChunk)
        report.resize(1 + kDataChunk, 0);
    return report;
}

void hidAppendInputReport(std::vector<uint8_t>& reply, const uint8_t* report, size_t length)
{
    if (length == 0)
        return;
    // Keeping only five bytes of report 3 puts report 4's report byte at offset 5 and its first
    // value word at offset 6, which are the offsets hidReplyComplete and hidReplyWord read.
    if (report[0] == kReportSecurity && length > 5)
        length = 5;
    reply.insert(reply.end(), report, report + length);
}

bool hidReplyComplete(const uint8_t* reply, size_t length)
{
    return length >= kHidReplySize && reply[0] == kReportSecurity && reply[5] == kReportStatus;
}

bool hidReplyWord(const std::vector<uint8_t>& reply, unsigned index, uint32_t& value)
{
    if (reply.size() != kHidReplySize || index >= kMaxReplyWords)
        return false;
    value = littleEndianAt(reply, 6 + 4 * static_cast<size_t>(index));
    return true;
}

bool serialReplyWord(const std::vector<uint8_t>& reply, unsigned index, uint32_t& value)
{
    if (index >= kMaxReplyWords || reply.size() < serialReplySize(index + 1))
        return false;
    // Word `index` sits after the 4-byte security word, so index 1 needs a reply of at least 12
    // bytes and is read from offset 8.
    value = littleEndianAt(reply, serialReplySize(index));
    return true;
}

}  // namespace sdp
