// SDPLoader's command sequences and result codes, over a scripted transport.
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../FileText.h"
#include "HID_SDPLoader.h"
#include "Log.h"
#include "SDPLoader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Records every packet and answers each read from a queue of HID-shaped
// replies (an empty entry: nothing within the time-out).
class ScriptedTransport : public SDPLoader_Interface {
public:
    // The test keeps a pointer to Shared after SDPLoader takes ownership of the ScriptedTransport,
    // so it can queue replies and inspect sent packets through it.
    struct Shared {
        std::vector<Bytes> sent;
        std::deque<Bytes> replies;
        // init() returns this flag, so a test can build a transport that fails to open.
        bool initOk = true;
        // Counts every readData call, including polls that get nothing back.
        int reads = 0;
    };
    explicit ScriptedTransport(std::shared_ptr<Shared> s) : shared(std::move(s)) {}

    bool init() override { return shared->initOk; }
    long writeData(const Bytes& packet) override
    {
        shared->sent.push_back(packet);
        return static_cast<long>(packet.size());
    }
    // Returns 0 when the queue is empty, or when a poll with words 0 meets a reply not tagged
    // 0xAA; that reply stays queued for the next read that waits. Otherwise the front entry is
    // popped, its tag is stripped and the rest is appended, so an empty entry is used up as one
    // time-out.
    long readData(Bytes& reply, unsigned, unsigned words) override
    {
        ++shared->reads;
        // A poll without waiting (words 0) only sees a reply queued for it.
        if (shared->replies.empty() ||
            (words == 0 && !shared->replies.front().empty() && shared->replies.front()[0] != 0xAA))
            return 0;
        Bytes next = shared->replies.front();
        shared->replies.pop_front();
        if (!next.empty() && next[0] == 0xAA)
            next.erase(next.begin());
        reply.insert(reply.end(), next.begin(), next.end());
        return static_cast<long>(next.size());
    }
    // Words exist only in a full 70-byte reply. Word index i is read little-endian from bytes 6+4i
    // to 9+4i; for example, index 0 uses bytes 6 to 9. The uint32_t cast keeps the top byte's
    // shift clear of int's sign bit.
    bool getDataFromBuffer(const Bytes& reply, unsigned index, uint32_t& value) override
    {
        if (reply.size() != 70)
            return false;
        value = reply[6 + 4 * index] | reply[7 + 4 * index] << 8 | reply[8 + 4 * index] << 16 |
                static_cast<uint32_t>(reply[9 + 4 * index]) << 24;
        return true;
    }
    bool framed() const override { return true; }
    std::string failureText() const override { return "scripted"; }

private:
    std::shared_ptr<Shared> shared;
};

// Builds the 70-byte shape getDataFromBuffer accepts: a 5-byte report 3, then report 4's ID at
// byte 5 and the word little-endian at bytes 6 to 9, with zeros after.
Bytes hidReply(uint32_t word)
{
    Bytes r{0x03,
            0x56,
            0x78,
            0x78,
            0x56,
            0x04,
            static_cast<uint8_t>(word),
            static_cast<uint8_t>(word >> 8),
            static_cast<uint8_t>(word >> 16),
            static_cast<uint8_t>(word >> 24)};
    r.resize(70, 0);
    return r;
}

// A reply that arrives while a file is still going out (seen by a poll).
Bytes unasked(Bytes reply)
{
    // The 0xAA tag lets readData give this reply to a poll with words 0; the tag is removed before
    // the bytes are delivered.
    reply.insert(reply.begin(), 0xAA);
    return reply;
}

// Each test gets a loader that already holds a ScriptedTransport and has passed init; replies are
// queued through shared after construction.
struct Fixture {
    std::shared_ptr<ScriptedTransport::Shared> shared = std::make_shared<ScriptedTransport::Shared>();
    SDPLoader sdp;
    Fixture()
    {
        EXPECT_TRUE(sdp.setLoader(std::make_unique<ScriptedTransport>(shared)));
        EXPECT_EQ(sdp.init(), SDPLoader::kOk);
    }
};

// An empty unique_ptr is refused and init without a transport gives kNoTransport; once a transport
// is set, a second setLoader returns false, and the later kOk from init can only come from the
// first transport, since the second one's init() returns false.
TEST(SDPLoader, SetLoaderKeepsTheFirstTransport)
{
    SDPLoader sdp;
    EXPECT_EQ(sdp.init(), SDPLoader::kNoTransport);
    EXPECT_FALSE(sdp.setLoader(std::unique_ptr<SDPLoader_Interface>()));
    auto first = std::make_shared<ScriptedTransport::Shared>();
    auto second = std::make_shared<ScriptedTransport::Shared>();
    second->initOk = false;
    EXPECT_TRUE(sdp.setLoader(std::make_unique<ScriptedTransport>(first)));
    EXPECT_FALSE(sdp.setLoader(std::make_unique<ScriptedTransport>(second)));
    EXPECT_EQ(sdp.init(), SDPLoader::kOk) << "the second transport, which fails to open, was not taken";
}

TEST(SDPLoader, WriteLoaderSendsTheFileInKibibytePacketsAfterAStatusCheck)
{
    Fixture f;
    // The first reply answers the status packet sent before the write command, and the second
    // answers the completion check after the data.
    f.shared->replies = {hidReply(0xF0F0F0F0), hidReply(0x88888888)};
    const Bytes image(2500, 0x5A);
    ASSERT_EQ(f.sdp.writeLoader(image, 0x20000000), SDPLoader::kOk) << f.sdp.lastError();

    // Five packets are sent: status, the write command, and 2500 bytes split into 1024 + 1024 +
    // 452 data packets, each one byte longer because of the leading report ID 2.
    ASSERT_EQ(f.shared->sent.size(), 5u);
    EXPECT_EQ(Bytes(f.shared->sent[0].begin(), f.shared->sent[0].begin() + 3), (Bytes{0x01, 0x05, 0x05}));
    EXPECT_EQ(Bytes(f.shared->sent[1].begin(), f.shared->sent[1].begin() + 3), (Bytes{0x01, 0x04, 0x04}));
    const size_t sizes[] = {1024, 1024, 452};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(f.shared->sent[2 + i].size(), 1 + sizes[i]);
        EXPECT_EQ(f.shared->sent[2 + i][0], 0x02);
    }
}

TEST(SDPLoader, WriteLoaderResults)
{
    struct Case {
        const char* name;
        std::deque<Bytes> replies;
        uint8_t result;
    };
    // With no replies, nothing answers the repeated status requests. An empty entry is used up as
    // a time-out where the completion status should come. A tagged reply is seen by a poll while
    // the data packets are still going out.
    const Case cases[] = {
        {"no answer to five status requests", {}, SDPLoader::kNotAnswering},
        {"reply during the transfer",
         {hidReply(0xF0F0F0F0), unasked(hidReply(0x12345678))},
         SDPLoader::kRomReportedError},
        {"wrong completion status", {hidReply(0xF0F0F0F0), hidReply(0x12345678)}, SDPLoader::kNoCompletionStatus},
        {"no completion status", {hidReply(0xF0F0F0F0), Bytes{}}, SDPLoader::kNoCompletionStatus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.shared->replies = c.replies;
        EXPECT_EQ(f.sdp.writeLoader(Bytes(3000, 1), 0x20000000), c.result);
        // An rfind at position 0 that returns 0 means lastError begins with that result's text.
        EXPECT_EQ(f.sdp.lastError().rfind(SDPLoader::resultText(c.result), 0), 0u) << f.sdp.lastError();
    }
}

TEST(SDPLoader, FingerprintJoinsTheTwoFuseWords)
{
    Fixture f;
    // After the status reply, the low word is read first and the high word second, and id joins
    // them as high << 32 | low: 0x01234567 and 0x89ABCDEF give 0x0123456789ABCDEF.
    f.shared->replies = {hidReply(0xF0F0F0F0), hidReply(0x89ABCDEF), hidReply(0x01234567)};
    uint64_t id = 0;
    ASSERT_EQ(f.sdp.getFingerprint(id), SDPLoader::kOk);
    EXPECT_EQ(id, 0x0123456789ABCDEFu);
    ASSERT_EQ(f.shared->sent.size(), 3u);
    // The two read-register packets carry 0x401F4410 and then 0x401F4420, big-endian from byte 3.
    EXPECT_EQ(Bytes(f.shared->sent[1].begin() + 3, f.shared->sent[1].begin() + 7), (Bytes{0x40, 0x1F, 0x44, 0x10}));
    EXPECT_EQ(Bytes(f.shared->sent[2].begin() + 3, f.shared->sent[2].begin() + 7), (Bytes{0x40, 0x1F, 0x44, 0x20}));

    Fixture silent;
    // The second register read finds nothing queued, so the call fails with kNoReplyWord and
    // leaves id at 0.
    silent.shared->replies = {hidReply(0xF0F0F0F0), hidReply(1)};
    id = 0;
    EXPECT_EQ(silent.sdp.getFingerprint(id), SDPLoader::kNoReplyWord);
    EXPECT_EQ(id, 0u) << "no partial identifier on failure";
}

TEST(SDPLoader, JumpAnsweredWithAStatusReportWasRefused)
{
    Fixture taken;
    taken.shared->replies = {hidReply(0xF0F0F0F0)};
    // Only the status reply is queued, so a jump that gets no answer counts as kOk.
    EXPECT_EQ(taken.sdp.startLoader(0x20000400), SDPLoader::kOk);
    ASSERT_EQ(taken.shared->sent.size(), 2u);
    EXPECT_EQ(Bytes(taken.shared->sent[1].begin(), taken.shared->sent[1].begin() + 7),
              (Bytes{0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00}));

    Fixture refused;
    // A reply that follows the jump is treated as a refusal, and its word appears in lastError as
    // hex.
    refused.shared->replies = {hidReply(0xF0F0F0F0), hidReply(0x33333333)};
    EXPECT_EQ(refused.sdp.startLoader(0x20000400), SDPLoader::kRomReportedError);
    EXPECT_NE(refused.sdp.lastError().find("0x33333333"), std::string::npos) << refused.sdp.lastError();
}

TEST(SDPLoader, EveryResultHasItsOwnText)
{
    std::set<std::string> texts;
    // Eight distinct strings for the results 0 to 7.
    for (uint8_t r = 0; r <= 7; ++r)
        texts.insert(SDPLoader::resultText(r));
    EXPECT_EQ(texts.size(), 8u);
}

// Under the i.MX topic every packet and reply is one line of "%X " bytes.
TEST(SDPLoader, DebugLogShowsPacketsAndRepliesAsHexBytes)
{
    // The log goes to a temporary file, and the package is active only around the fixture's scope;
    // the output is reset before the file is read back.
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    Log::SetOutput(file);
    Log::ActivatePackage(0x10000000);
    {
        Fixture f;
        f.shared->replies = {hidReply(0xF0F0F0F0)};
        uint32_t status = 0;
        EXPECT_EQ(f.sdp.readStatus(status), SDPLoader::kOk);
    }
    Log::DeactivatePackage(0x10000000);
    Log::SetOutput(nullptr);
    const std::string text = readFileText(file);
    fclose(file);
    // The 17-byte status packet is logged as hex bytes without leading zeros, each followed by a
    // space.
    EXPECT_NE(text.find("bytesWritten: 17\n1 5 5 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"), std::string::npos) << text;
    EXPECT_NE(text.find("Read Data: 70\n3 56 78 78 56 4 F0 F0 F0 F0 0 "), std::string::npos) << text;
}

// No USB bus here: the HID route must say plainly that no boot ROM was found.
TEST(SDPLoader, UsbWithoutABootRomIsAClearError)
{
    SDPLoader sdp;
    // transportFor("USB") selects the HID route; setLoader accepts it, and only init reports the
    // missing device.
    ASSERT_TRUE(sdp.setLoader(SDPLoader::transportFor("USB")));
    EXPECT_EQ(sdp.init(), SDPLoader::kInitFailed);
    EXPECT_NE(sdp.lastError().find("no i.MX boot ROM on USB (1FC9:0130)"), std::string::npos) << sdp.lastError();
}

}  // namespace
