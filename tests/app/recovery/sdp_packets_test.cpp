// Serial Download Protocol packets and HID report framing, byte for byte.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "SDPPackets.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Zero padding for the expected packets below.
Bytes zeros(size_t n)
{
    return Bytes(n, 0);
}

// A reply of `length` bytes, the value word asked for, and what comes out.
struct WordCase {
    size_t length;
    unsigned index;
    // found is the expected return value; word is compared only when found is true.
    bool found;
    uint32_t word;
};

Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every command packet is report ID 1 followed by 16 bytes: the command type twice, then the
// address big-endian at bytes 3 to 6. In the read and write packets, byte 7 is 0x20 and bytes 8 to
// 11 hold a big-endian count; for example, 2500 becomes 00 00 09 C4.
TEST(SDPPackets, CommandPacketsAreReportOneAndSixteenBigEndianBytes)
{
    struct Case {
        const char* name;
        Bytes packet;
        Bytes expected;
    };
    const Case cases[] = {
        {"error status", sdp::statusPacket(), concat({0x01, 0x05, 0x05}, zeros(14))},
        {"read register", sdp::readRegisterPacket(0x401F4410),
         concat({0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0x00, 0x00, 0x00, 0x04}, zeros(5))},
        {"write file", sdp::writeFilePacket(0x20000000, 2500),
         concat({0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x09, 0xC4}, zeros(5))},
        {"jump", sdp::jumpPacket(0x20000400), concat({0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00}, zeros(10))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.packet, c.expected);
    }
}

TEST(SDPPackets, DataPacketCarriesAtMostOneKibibyteAfterReportTwo)
{
    // The 1500 bytes yield one full packet of 1024 bytes plus the report ID; the rest is left for
    // a later packet.
    const Bytes file(1500, 0xA5);
    const Bytes small = sdp::dataPacket(file.data(), 3);
    EXPECT_EQ(small, (Bytes{0x02, 0xA5, 0xA5, 0xA5}));
    const Bytes full = sdp::dataPacket(file.data(), file.size());
    ASSERT_EQ(full.size(), 1025u);
    EXPECT_EQ(full[0], 0x02);
}

// A data report shorter than 1025 bytes is zero-padded to 1025, while a command packet passes
// through unchanged.
TEST(SDPHidFraming, OutputReportPadsOnlyShortDataReports)
{
    const Bytes file{1, 2, 3};
    const Bytes data = sdp::hidOutputReport(sdp::dataPacket(file.data(), file.size()));
    ASSERT_EQ(data.size(), 1025u);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), (Bytes{0x02, 1, 2, 3}));
    EXPECT_EQ(Bytes(data.begin() + 4, data.end()), zeros(1021));

    const Bytes command = sdp::statusPacket();
    EXPECT_EQ(sdp::hidOutputReport(command), command);
}

TEST(SDPHidFraming, SecurityReportKeepsFiveBytesOthersKeepAll)
{
    Bytes securityReport = {0x03, 0x56, 0x78, 0x78, 0x56};
    securityReport.resize(65, 0xEE);  // hidraw hands out the longest report's size
    Bytes statusReport = concat({0x04, 0x88, 0x88, 0x88, 0x88}, zeros(60));

    // Report 3 is cut to its 5 bytes however long the buffer is, and report 4 is kept whole,
    // giving 5 + 65 = 70, the length at which hidReplyComplete turns true.
    Bytes reply;
    sdp::hidAppendInputReport(reply, securityReport.data(), securityReport.size());
    EXPECT_EQ(reply, (Bytes{0x03, 0x56, 0x78, 0x78, 0x56}));
    EXPECT_FALSE(sdp::hidReplyComplete(reply.data(), reply.size()));
    sdp::hidAppendInputReport(reply, statusReport.data(), statusReport.size());
    ASSERT_EQ(reply.size(), 70u);
    EXPECT_TRUE(sdp::hidReplyComplete(reply.data(), reply.size()));

    uint32_t word = 0;
    ASSERT_TRUE(sdp::hidReplyWord(reply, 0, word));
    EXPECT_EQ(word, 0x88888888u);
}

TEST(SDPHidFraming, ReplyWordOnlyFromAWholeSeventyByteReply)
{
    // Report 3 with the security word, report 4 with two little-endian words.
    Bytes reply =
        concat({0x03, 0x12, 0x34, 0x34, 0x12, 0x04, 0x4B, 0x3C, 0x2D, 0x1E, 0x87, 0x78, 0x69, 0x5A}, zeros(56));
    ASSERT_EQ(reply.size(), 70u);
    // Word i lies at bytes 6+4i to 9+4i, so index 15 (bytes 66 to 69) is the last word in 70
    // bytes; index 16, or any length other than 70, fails.
    const WordCase cases[] = {
        {70, 0, true, 0x1E2D3C4B}, {70, 1, true, 0x5A697887}, {70, 15, true, 0},
        {70, 16, false, 0},        {69, 0, false, 0},         {71, 0, false, 0},
    };
    for (const WordCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes, word " << c.index);
        Bytes r = reply;
        r.resize(c.length, 0);
        uint32_t word = 0xFFFFFFFF;
        EXPECT_EQ(sdp::hidReplyWord(r, c.index, word), c.found);
        if (c.found) {
            EXPECT_EQ(word, c.word);
        } else {
            EXPECT_EQ(word, 0xFFFFFFFFu) << "an unfound word leaves the output alone";
        }
    }
}

TEST(SDPSerialFraming, ReplyWordFollowsTheSecurityWord)
{
    // A serial reply has no report bytes; the four-byte security word comes first, so word i sits
    // little-endian at 4+4i. Word 0 therefore needs 8 bytes and word 1 needs 12.
    const Bytes reply{0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0, 0x01, 0x02, 0x03, 0x04};
    const WordCase cases[] = {
        {7, 0, false, 0},
        {8, 0, true, 0xF0F0F0F0},
        {11, 1, false, 0},
        {12, 1, true, 0x04030201},
    };
    for (const WordCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes, word " << c.index);
        uint32_t word = 0;
        EXPECT_EQ(sdp::serialReplyWord(Bytes(reply.begin(), reply.begin() + c.length), c.index, word), c.found);
        if (c.found) {
            EXPECT_EQ(word, c.word);
        }
    }
}

}  // namespace
