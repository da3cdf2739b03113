// NXP Serial Download Protocol (i.MX RT1050 boot ROM): command and data
// packets as the host buffer holds them, HID report framing and reply words.
// Pure functions, so the byte layout is testable without a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sdp {

// HID report numbers; over a serial line the report byte is not sent.
constexpr uint8_t kReportCommand = 1;
constexpr uint8_t kReportData = 2;
constexpr uint8_t kReportSecurity = 3;
constexpr uint8_t kReportStatus = 4;

constexpr uint16_t kReadRegister = 0x0101;
constexpr uint16_t kWriteFile = 0x0404;
constexpr uint16_t kErrorStatus = 0x0505;
constexpr uint16_t kJumpAddress = 0x0B0B;
constexpr uint8_t kFormat32Bit = 0x20;

// Report byte and the 16-byte command.
constexpr size_t kCommandPacketSize = 17;
constexpr size_t kCommandSize = kCommandPacketSize - 1;
// File bytes carried by one data report.
constexpr size_t kDataChunk = 1024;
// Largest input report: report byte and 64 bytes.
constexpr size_t kInputReportSize = 65;
// A whole HID reply: report 3 (report byte and the security word) and report 4.
constexpr size_t kHidReplySize = 5 + kInputReportSize;
// Value words a reply can carry after the security word (report 4 holds 64 bytes).
constexpr unsigned kMaxReplyWords = 16;

constexpr uint32_t kStatusFileComplete = 0x88888888;
constexpr uint32_t kStatusAck = 0xF0F0F0F0;

// Unique-identifier fuse words (lower and upper 32 bits of the chip's id).
constexpr uint32_t kUniqueIdLow = 0x401F4410;
constexpr uint32_t kUniqueIdHigh = 0x401F4420;

// Command packets: the report byte 1, then type, address, format, count, data
// (big-endian) and one reserved byte, 17 bytes in all.
std::vector<uint8_t> statusPacket();
std::vector<uint8_t> readRegisterPacket(uint32_t address);
std::vector<uint8_t> writeFilePacket(uint32_t address, uint32_t count);
std::vector<uint8_t> jumpPacket(uint32_t address);
// The report byte 2 and up to kDataChunk file bytes.
std::vector<uint8_t> dataPacket(const uint8_t* bytes, size_t count);

// What a HID output report carries for a packet: the packet as it is, except a
// data report, which is padded with zeros to its full size (the boot ROM
// declares report 2 with kDataChunk bytes; it ignores bytes past the file).
std::vector<uint8_t> hidOutputReport(const std::vector<uint8_t>& packet);
// Adds one input report to a HID reply: of report 3 only the report byte and
// the security word, of any other report every byte read.
void hidAppendInputReport(std::vector<uint8_t>& reply, const uint8_t* report, size_t length);
// True once the reply holds the status report (report 4) after the security report.
bool hidReplyComplete(const uint8_t* reply, size_t length);
// Value word `index` (0 = the status or first data word) of a complete HID
// reply, which is exactly kHidReplySize bytes; false for any other length.
bool hidReplyWord(const std::vector<uint8_t>& reply, unsigned index, uint32_t& value);

// Bytes of a serial reply carrying `words` value words after the security word.
constexpr size_t serialReplySize(unsigned words)
{
    return 4 + 4 * static_cast<size_t>(words);
}
// Value word `index` of a serial reply (security word, then little-endian
// value words); false when the reply is too short.
bool serialReplyWord(const std::vector<uint8_t>& reply, unsigned index, uint32_t& value);

}  // namespace sdp
