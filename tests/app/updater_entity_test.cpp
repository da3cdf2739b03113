// UpdaterEntity against a scripted module on a loopback link: wire format,
// piece and packet sizes, running sums, short and refused replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <numeric>
#include <string>
#include <thread>

#include "../cpp/ConnectedModule.h"
#include "RecordingDisplay.h"
#include "UpdaterEntity.h"

namespace {

using objects_test::Bytes;
using objects_test::ScriptedPeer;
using objects_test::WirePacket;

// First data byte of every upgrade packet in both directions; the script ignores any packet that
// does not start with it.
constexpr uint8_t kUp = UpdaterEntity::cmdUPGRADE;

// How the scripted loader answers; each field bends one reply.
struct Behaviour {
    // Piece size the script announces in its PREPARE reply, high byte first, so 256 goes out as
    // 0x01 then 0x00.
    uint16_t pieceSize = 256;
    int initReplyLength = 6;  // data bytes of the INIT reply
    // Every ...ReplyLength field resizes the full reply the script builds, so a smaller value cuts
    // off its tail and gives the host a short reply.
    int prepareReplyLength = 5;
    // Status byte of the PREPARE reply; any value but 0 makes the host report the refusal.
    uint8_t prepareStatus = 0;
    int writeReplyLength = 3;
    int sumReplyLength = 7;
    // The bad window is packets wrongCountFrom to wrongCountFrom + wrongCountTimes - 1; for
    // example From 3 and Times 2 mean packets 3 and 4.
    int wrongCountFrom = 0;  // DATA packets from this number on (1-based) get a wrong count
    // Zero turns the window off, whatever wrongCountFrom holds.
    int wrongCountTimes = 0;
    // Zero never matches, because the SUM count starts at 1.
    int badSumAt = 0;  // SUM number (1-based) answered with a wrong sum
};

// A minimal module side of the upgrade command, enough to watch the host.
class UpgradeScript {
public:
    explicit UpgradeScript(Behaviour b) : m_b(b) {}

    // Handles each packet the host sends, chooses the reply by the option byte data[1], and keeps
    // a record in the public members for the test to read after the call under test returns.
    void operator()(const WirePacket& p, ScriptedPeer& peer)
    {
        // Packets shorter than two bytes or with another command get no reply at all.
        if (p.data.size() < 2 || p.data[0] != kUp)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        const uint8_t option = p.data[1];
        switch (option) {
        case UpdaterEntity::val_UPGRADE_INIT: {
            // The full INIT reply; resizing to initReplyLength either keeps it or cuts it short.
            Bytes reply{kUp, 0, 0x10, 0x00, 0x00, 0x00};
            reply.resize(m_b.initReplyLength);
            peer.send(p.address, reply);
            break;
        }
        case UpdaterEntity::val_UPGRADE_PREPARE: {
            // PREPARE carries the block's address in bytes 3 to 6, high byte first; makeBlock's
            // default gives 0x1000. The running sum and the pending piece start over with each new
            // run.
            m_address =
                (uint32_t(p.data[3]) << 24) | (uint32_t(p.data[4]) << 16) | (uint32_t(p.data[5]) << 8) | p.data[6];
            m_sum = 0;
            m_piece.clear();
            // Reply layout: status in byte 2, then the piece size high byte first.
            Bytes reply{kUp, 7, m_b.prepareStatus, static_cast<uint8_t>(m_b.pieceSize >> 8),
                        static_cast<uint8_t>(m_b.pieceSize)};
            reply.resize(m_b.prepareReplyLength);
            peer.send(p.address, reply);
            break;
        }
        case UpdaterEntity::val_UPGRADE_DATA: {
            // Incremented before the test, so the first DATA packet is number 1, matching
            // Behaviour's 1-based fields.
            ++m_dataCount;
            // Recorded for every DATA packet, refused ones included, as the payload length after
            // the two header bytes.
            dataSizes.push_back(p.data.size() - 2);
            // The count fits one byte; the host's packets carry 26 payload bytes or fewer.
            const uint8_t n = static_cast<uint8_t>(p.data.size() - 2);
            if (m_b.wrongCountTimes != 0 && m_dataCount >= m_b.wrongCountFrom &&
                m_dataCount < m_b.wrongCountFrom + m_b.wrongCountTimes) {
                // Answering one byte fewer than sent refuses the packet. Its payload is kept out
                // of the piece and the sum, so a resent chunk is counted once.
                peer.send(p.address, {kUp, 1, static_cast<uint8_t>(n - 1)});
                break;
            }
            // Bytes are added as uint8_t values, so 0xFF and 0x01 sum to 0x100 and not to 0.
            m_piece.insert(m_piece.end(), p.data.begin() + 2, p.data.end());
            for (size_t i = 2; i < p.data.size(); ++i)
                m_sum += p.data[i];
            peer.send(p.address, {kUp, 1, n});
            break;
        }
        case UpdaterEntity::val_UPGRADE_SUM: {
            ++m_sumCount;
            // A badSumAt match puts a reply that is off by one on the wire, while sums records the
            // true value. The reset means each SUM covers only the bytes since the last SUM or
            // PREPARE.
            const uint32_t sum = m_sum + (m_sumCount == m_b.badSumAt ? 1 : 0);
            sums.push_back(m_sum);
            m_sum = 0;
            // Status 0, then the 32-bit sum high byte first; a sumReplyLength of 3 keeps only the
            // status.
            Bytes reply{kUp,
                        7,
                        0,
                        static_cast<uint8_t>(sum >> 24),
                        static_cast<uint8_t>(sum >> 16),
                        static_cast<uint8_t>(sum >> 8),
                        static_cast<uint8_t>(sum)};
            reply.resize(m_b.sumReplyLength);
            peer.send(p.address, reply);
            break;
        }
        case UpdaterEntity::val_UPGRADE_WRITE: {
            // The length in bytes 2 and 3 is only recorded. Flash is filled from the accepted
            // piece bytes, starting at m_address.
            const uint32_t length = (uint32_t(p.data[2]) << 8) | p.data[3];
            writes.push_back(length);
            for (size_t i = 0; i < m_piece.size(); ++i)
                flash[m_address + static_cast<uint32_t>(i)] = m_piece[i];
            // The next piece lands directly behind this one; a 256-byte piece at 0x1000 moves the
            // address to 0x1100.
            m_address += static_cast<uint32_t>(m_piece.size());
            m_piece.clear();
            Bytes reply{kUp, 7, 0};
            reply.resize(m_b.writeReplyLength);
            peer.send(p.address, reply);
            break;
        }
        // Other options go unanswered.
        default: break;
        }
    }

    // Payload length of each DATA packet, in the order sent.
    std::vector<size_t> dataSizes;
    // Length field of each WRITE.
    std::vector<uint32_t> writes;
    // True running sum at each SUM, without the badSumAt offset.
    std::vector<uint32_t> sums;
    // Flash address to byte; a std::map, so its size counts distinct addresses written.
    std::map<uint32_t, uint8_t> flash;

private:
    Behaviour m_b;
    std::mutex m_mutex;
    // Set by PREPARE, advanced by WRITE.
    uint32_t m_address = 0;
    uint32_t m_sum = 0;
    int m_dataCount = 0;
    int m_sumCount = 0;
    // Bytes accepted since the last PREPARE or WRITE.
    Bytes m_piece;
};

// Address 0x00001000 then `n` image bytes i*7+3.
Bytes makeBlock(uint32_t n, uint32_t address = 0x1000)
{
    // The address goes first, high byte first. The block is n + 4 bytes long, and the i*7+3
    // pattern wraps at 256.
    Bytes block{static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    for (uint32_t i = 0; i < n; ++i)
        block.push_back(static_cast<uint8_t>(i * 7 + 3));
    return block;
}

// script(), m_module and m_peer come from the ConnectedModule base and give the loopback module
// side.
class UpdaterEntityTest : public objects_test::ConnectedModule {
protected:
    // Installs a fresh script and binds the entity. The shared pointer it returns lets the test
    // read the script's records.
    std::shared_ptr<UpgradeScript> use(Behaviour b = {})
    {
        auto s = std::make_shared<UpgradeScript>(b);
        // The lambda holds its own shared_ptr, so the script stays alive while the link can still
        // call it.
        script([s](const WirePacket& p, ScriptedPeer& peer) { (*s)(p, peer); });
        // Third argument true; the test with false sees no SUM requested, and the reboot test
        // passes true as the fourth argument.
        m_entity.init(&m_module, 0, true, false);
        return s;
    }

    // The firmware phase for one block: PREPARE then the pieces.
    aErr sendFirmware(const Bytes& block)
    {
        uint16_t size = 0;
        // The piece size comes back through `size`; a PREPARE error returns before any data is
        // sent.
        aErr err = m_entity.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, size);
        if (err != aErrNone)
            return err;
        return m_entity.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), size, m_display);
    }

    UpdaterEntity m_entity;
    RecordingDisplay m_display;
};

TEST_F(UpdaterEntityTest, FirmwareGoesInPiecesOfTheModulesSizeAndPacketsOf26Bytes)
{
    auto s = use();
    const Bytes block = makeBlock(1000);
    ASSERT_EQ(sendFirmware(block), aErrNone);

    // Three full 256-byte pieces take 768 bytes, so the last piece gets 1000 - 768 = 232.
    EXPECT_EQ(s->writes, (std::vector<uint32_t>{256, 256, 256, 232}));
    EXPECT_EQ(m_entity.piecesWritten(), 4u);
    EXPECT_EQ(m_entity.bytesWritten(), 1000u);
    // 256 = 9 x 26 + 22 per piece; the last piece 232 = 8 x 26 + 24.
    std::vector<size_t> expected;
    for (int piece = 0; piece < 3; ++piece) {
        expected.insert(expected.end(), 9, 26);
        expected.push_back(22);
    }
    expected.insert(expected.end(), 8, 26);
    expected.push_back(24);
    EXPECT_EQ(s->dataSizes, expected);

    // Every image byte landed where the block's address says.
    ASSERT_EQ(s->flash.size(), 1000u);
    for (uint32_t i = 0; i < 1000; ++i)
        ASSERT_EQ(s->flash[0x1000 + i], block[4 + i]) << i;

    // Keeps only the numeric progress events and drops show and hide.
    std::vector<std::string> bars;
    for (const std::string& e : m_display.events)
        if (e.rfind("progress:0", 0) == 0 || e.rfind("progress:1", 0) == 0)
            bars.push_back(e);
    // The total counts the 4 address bytes (1004), and the first piece carries them: 256 + 4 =
    // 260, then 516, 772, and the final piece reports exactly 1.
    const std::vector<double> fractions{260.0 / 1004, 516.0 / 1004, 772.0 / 1004, 1.0};
    ASSERT_EQ(bars.size(), fractions.size());
    for (size_t i = 0; i < fractions.size(); ++i)
        EXPECT_EQ(bars[i], "progress:" + std::to_string(fractions[i]) + ":");
    EXPECT_EQ(m_display.events.front(), "progress:show");
    EXPECT_EQ(m_display.events.back(), "progress:hide");
}

TEST_F(UpdaterEntityTest, SumAddsBytesAsUnsignedValues)
{
    auto s = use();
    // Four address bytes, then 0xFF and 0x01; a signed sum of these would be 0.
    const Bytes block{0, 0, 0x20, 0, 0xFF, 0x01};
    ASSERT_EQ(sendFirmware(block), aErrNone);
    EXPECT_EQ(s->sums, (std::vector<uint32_t>{0x100}));
}

TEST_F(UpdaterEntityTest, LoaderBlockGoesInOneRunCheckedOnce)
{
    // The piece size is 64, yet the loader block goes in one run: 300 image bytes make 11 packets
    // of 26 (286) plus 14.
    auto s = use({.pieceSize = 64});
    const Bytes block = makeBlock(300);
    ASSERT_EQ(m_entity.LoaderTransfer(block.data(), static_cast<uint32_t>(block.size())), aErrNone);
    EXPECT_EQ(s->dataSizes.size(), 12u);  // 11 x 26 + 14
    ASSERT_EQ(s->sums.size(), 1u);
    // The 0u start keeps the accumulation unsigned, matching how the script adds.
    EXPECT_EQ(s->sums[0], std::accumulate(block.begin() + 4, block.end(), 0u));
    EXPECT_TRUE(s->writes.empty());
}

TEST_F(UpdaterEntityTest, WithoutSumValidationNoSumIsAsked)
{
    auto s = use();
    // Binds again over use()'s setup, with sum checking turned off.
    m_entity.init(&m_module, 0, false, false);
    const Bytes block = makeBlock(60);
    ASSERT_EQ(sendFirmware(block), aErrNone);
    EXPECT_TRUE(s->sums.empty());
    EXPECT_EQ(s->writes, (std::vector<uint32_t>{60}));
    // Checks on the wire that no option-4 packet was sent either.
    EXPECT_EQ(
        m_peer->count([](const WirePacket& p) { return p.data.size() >= 2 && p.data[0] == kUp && p.data[1] == 4; }),
        0u);
}

// Replies that are refused, too short, or carry a zero piece size.
struct ReplyCase {
    // Also used as the gtest parameter name, so it must be letters, digits and underscores only.
    const char* name;
    Behaviour behaviour;
    bool initCall;  // exercise INIT instead of a firmware block
    aErr expected;
    size_t writes;      // pieces committed before the failure
    const char* cause;  // what describe() says of the failure
};

// Runs the fixture once per ReplyCase.
class UpdaterEntityReplies : public UpdaterEntityTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(UpdaterEntityReplies, EndWithTheRightResult)
{
    const ReplyCase& c = GetParam();
    auto s = use(c.behaviour);
    aErr result;
    if (c.initCall) {
        result = m_entity.LoaderInit();
    } else {
        result = sendFirmware(makeBlock(600));
        // Pieces committed are only checked for firmware cases.
        EXPECT_EQ(s->writes.size(), c.writes);
    }
    EXPECT_EQ(result, c.expected);
    if (result != aErrNone) {
        // rfind at 0 tests that describe() starts with cause; it is only checked when the call
        // failed.
        EXPECT_EQ(m_entity.describe(result).rfind(c.cause, 0), 0u) << m_entity.describe(result);
    }
}

// 600 bytes make pieces of 256, 256 and 88. A short WRITE reply still shows one write, because the
// script records it before replying. A wrong second SUM fails after one committed piece. Wrong
// counts exactly kMaxDataResends times still finish all three pieces. Endless wrong counts fail
// inside the first piece.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterEntityReplies,
    ::testing::Values(
        ReplyCase{"init_6_bytes", {.initReplyLength = 6}, true, aErrNone, 0, ""},
        ReplyCase{
            "init_5_bytes", {.initReplyLength = 5}, true, aErrPacket, 0, "the module's answer to INIT was too short"},
        ReplyCase{"write_two_bytes",
                  {.writeReplyLength = 2},
                  false,
                  aErrInvalidOption,
                  1,
                  "the module's answer to WRITE was too short"},
        ReplyCase{"prepare_refused",
                  {.prepareStatus = 1},
                  false,
                  aErrInvalidOption,
                  0,
                  "the module refused PREPARE with error 1 (Memory allocation)"},
        ReplyCase{"prepare_short",
                  {.prepareReplyLength = 3},
                  false,
                  aErrInvalidOption,
                  0,
                  "the module's answer to PREPARE was too short"},
        ReplyCase{"piece_size_zero", {.pieceSize = 0}, false, aErrInvalidOption, 0, "PREPARE failed"},
        ReplyCase{"sum_short",
                  {.sumReplyLength = 3},
                  false,
                  aErrInvalidOption,
                  0,
                  "the module's answer to SUM was too short"},
        ReplyCase{"sum_wrong_second_piece", {.badSumAt = 2}, false, aErrInvalidOption, 1, "the module's sum "},
        ReplyCase{"wrong_counts_then_right",
                  {.wrongCountFrom = 3, .wrongCountTimes = UpdaterEntity::kMaxDataResends},
                  false,
                  aErrNone,
                  3,
                  ""},
        ReplyCase{"wrong_counts_forever",
                  {.wrongCountFrom = 3, .wrongCountTimes = 1000},
                  false,
                  aErrPacket,
                  0,
                  "the module kept accepting a wrong number"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(UpdaterEntityTest, ResentChunkIsCountedOnceInTheSum)
{
    // DATA packets 2 and 3 get a wrong count.
    auto s = use({.wrongCountFrom = 2, .wrongCountTimes = 2});
    const Bytes block = makeBlock(100);
    ASSERT_EQ(sendFirmware(block), aErrNone);
    // 4 chunks, the second sent three times.
    EXPECT_EQ(s->dataSizes.size(), 6u);
    ASSERT_EQ(s->sums.size(), 1u);
    EXPECT_EQ(s->sums[0], std::accumulate(block.begin() + 4, block.end(), 0u));
}

TEST_F(UpdaterEntityTest, MuteModuleFailsEachExchangeWithItsCode)
{
    // No script, so nothing answers.
    script(nullptr);
    m_entity.init(&m_module, 0, true, false);
    uint16_t size = 7;
    const Bytes block = makeBlock(10);
    EXPECT_EQ(m_entity.LoaderInit(), aErrTimeout);
    EXPECT_EQ(m_entity.describe(aErrTimeout), "the module did not answer INIT");
    EXPECT_EQ(m_entity.TransferPrepare(block.data(), 14, 0, size), aErrTimeout);
    // A timed-out PREPARE leaves the caller's size as it was.
    EXPECT_EQ(size, 7);
    EXPECT_EQ(m_entity.LoaderTransfer(block.data(), 14), aErrPacket);
    EXPECT_EQ(m_entity.FirmwareWrite(10), aErrInvalidOption);
}

TEST_F(UpdaterEntityTest, UnboundEntityReportsResource)
{
    // Never bound to a module, so each call fails with aErrResource.
    UpdaterEntity unbound;
    EXPECT_EQ(unbound.LoaderInit(), aErrResource);
    uint16_t size = 0;
    const Bytes block = makeBlock(4);
    EXPECT_EQ(unbound.TransferPrepare(block.data(), 8, 0, size), aErrResource);
}

TEST_F(UpdaterEntityTest, RebootWithSkippedDropWaitReturnsWhileTheLinkIsUp)
{
    use();
    // Binds again with the fourth argument true, so LoaderReboot returns without waiting for the
    // link to drop.
    m_entity.init(&m_module, 0, true, true);
    EXPECT_EQ(m_entity.LoaderReboot(m_display), aErrNone);
    EXPECT_TRUE(m_module.isConnected());
    EXPECT_EQ(m_display.events,
              (std::vector<std::string>{"spinner:on:Verifying Update", "spinner:off:Verifying Update"}));
    // Polls, because the REBOOT packet may reach the peer after LoaderReboot has returned; it must
    // arrive exactly once.
    EXPECT_TRUE(m_peer->waitFor([this] {
        return m_peer->count([](const WirePacket& p) { return p.data == Bytes{kUp, 6}; }) == 1;
    }));
}

// A link that only falls silent after REBOOT never reports a drop: the wait ends anyway.
TEST_F(UpdaterEntityTest, RebootWaitEndsWhenTheLinkNeverDrops)
{
    use();
    // The test expects this 1000 to be a one-second wait.
    m_entity.setRebootWait(1000);
    ASSERT_EQ(m_entity.LoaderReboot(m_display), aErrNone);
    EXPECT_TRUE(m_module.isConnected());
    // The spinner turns every 250 ms: at least twice in the 1 s wait, and never past it.
    const auto turns = std::count(m_display.events.begin(), m_display.events.end(), "spinner:on:Verifying Update");
    EXPECT_GE(turns, 2);
    // At 250 ms a turn, 1 s allows at most about four turns; 5 leaves room for timing.
    EXPECT_LE(turns, 5);
    EXPECT_EQ(m_display.events.back(), "spinner:off:Verifying Update");
}

TEST_F(UpdaterEntityTest, LoadWithoutReplyReconnectsAndTakesTheLateReply)
{
    use();
    std::atomic<bool> stop{false};
    // The module answers LOAD only on the link that the host opens again.
    std::thread answer([&] {
        // Stops early if LoaderStart has already returned; the 15000 bound keeps the thread from
        // hanging the test.
        if (!m_peer->waitFor([&] { return m_peer->connections() >= 2 || stop; }, 15000) || stop)
            return;
        m_peer->send(2, {kUp, 2});  // buffered until the host's new link reads it
    });
    const aErr result = m_entity.LoaderStart();
    // Set before join so the helper thread can finish if it is still waiting.
    stop = true;
    answer.join();
    EXPECT_EQ(result, aErrNone);
    // Exactly one reconnect.
    EXPECT_EQ(m_peer->connections(), 2);
    // LOAD went out once; the late reply on the new link was taken without sending it again.
    EXPECT_EQ(m_peer->count([](const WirePacket& p) { return p.data == Bytes{kUp, 2}; }), 1u);
}

TEST_F(UpdaterEntityTest, UEIDataPathSendsEachRunAsOneValue)
{
    // The module takes option 10 and acknowledges each complete value.
    std::vector<Bytes> values;
    Bytes held;
    uint32_t sum = 0;
    script([&](const WirePacket& p, ScriptedPeer& peer) {
        const Bytes& d = p.data;
        if (d.size() >= 2 && d[0] == 0x49 && d[1] == 1)
            peer.send(p.address, {d[0], d[1], d[2], d[3], d[4], 0});  // has UEI: yes
        else if (d.size() >= 4 && d[0] == kUp && d[1] == (10 | 0x80)) {
            // Byte 2 is skipped and the last byte is a flag, so the payload is d[3] to the last
            // byte minus one.
            held.insert(held.end(), d.begin() + 3, d.end() - 1);
            // A flag with its high bit clear ends the value; the held bytes are added to the sum
            // and acknowledged.
            if ((d.back() & 0x80) == 0) {
                for (uint8_t b : held)
                    sum += b;
                values.push_back(held);
                held.clear();
                peer.send(p.address, {kUp, 10 | 0xC0, 0});
            }
        } else if (d.size() >= 2 && d[0] == kUp && d[1] == 4) {
            // Same sum layout as UpgradeScript's SUM reply; the sum then starts over.
            peer.send(p.address, {kUp, 7, 0, uint8_t(sum >> 24), uint8_t(sum >> 16), uint8_t(sum >> 8), uint8_t(sum)});
            sum = 0;
        } else if (d.size() >= 2 && d[0] == kUp && d[1] == 5) {
            peer.send(p.address, {kUp, 7, 0});
        } else if (d.size() >= 2 && d[0] == kUp && d[1] == 3) {
            // Piece size 0x0100, that is 256.
            peer.send(p.address, {kUp, 7, 0, 0x01, 0x00});
        }
    });
    m_entity.init(&m_module, 0, true, false);
    // The data path is only used after this query finds support.
    ASSERT_EQ(m_entity.CheckUEIDataSupport(), aErrNone);
    ASSERT_TRUE(m_entity.usesUEIData());
    const Bytes block = makeBlock(600);
    ASSERT_EQ(sendFirmware(block), aErrNone);
    ASSERT_EQ(values.size(), 3u);
    // 600 image bytes arrive as three values of 256, 256 and 88; the first starts after the 4
    // address bytes.
    EXPECT_EQ(values[0], Bytes(block.begin() + 4, block.begin() + 260));
    EXPECT_EQ(values[2], Bytes(block.begin() + 516, block.end()));
    // Under the data path no option-1 DATA packets are sent.
    EXPECT_EQ(
        m_peer->count([](const WirePacket& p) { return p.data.size() >= 2 && p.data[0] == kUp && p.data[1] == 1; }),
        0u);
}

}  // namespace
