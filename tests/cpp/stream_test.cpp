// Stream subscriptions: keys, masks and sample decoding; the reader-side cache
// answering gets without traffic; callbacks on the Link's worker thread, a
// slow subscriber, unsubscribing and disconnecting while callbacks run
// (against a scripted peer); and a simulated module streaming a counter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ConnectedModule.h"
#include "Link.h"
#include "LocklessQueue.h"
#include "Module.h"
#include "SimProcess.h"
#include "SystemClass.h"
#include "TempDir.h"

using namespace Korvanta::Tessaline;
using objects_test::Bytes;
using objects_test::waitUntil;

namespace {

// A stream packet: command, option, index | 0x40, type, [subindex],
// 8-byte time stamp, big-endian value, trailer.
Bytes sample(uint8_t command, uint8_t option, uint8_t index, uint32_t value, uint8_t type = 3, uint8_t subindex = 0)
{
    // Byte 2 carries the index with 0x40 set, without which the packet is no stream (see the "get
    // answer" case). For example, sample(3, 4, 0, 0xAB, 1) is {3, 4, 0x40, 1, 0, 0, 0, 1, 0, 0,
    // 0x10, 0x20, 0xAB, 0}, 14 bytes; types 5 to 7 add a subindex byte after the type.
    Bytes data{command, option, static_cast<uint8_t>(index | 0x40), type};
    if (type >= 5)
        data.push_back(subindex);
    // The fixed stamp splits into a high part of 1 and a low part of 0x1020, the values
    // PacketsAndSamples checks.
    for (uint8_t b : {0, 0, 0, 1, 0, 0, 0x10, 0x20})
        data.push_back(b);
    // Types 1 and 5 carry one value byte, types 2 and 6 two, all others four, written high byte
    // first.
    const int size = (type == 1 || type == 5) ? 1 : (type == 2 || type == 6) ? 2 : 4;
    for (int i = size - 1; i >= 0; --i)
        data.push_back(static_cast<uint8_t>(value >> (8 * i)));
    data.push_back(0);
    return data;
}

// The length is cast to uint8_t, so data must stay under 256 bytes; the returned packet belongs to
// the caller, who frees it with aPacket_Destroy.
aPacket* packetOf(const Bytes& data, uint8_t address = 2)
{
    return aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data());
}

TEST(StreamKeys, ElementsAndMasks)
{
    // The key holds one element per byte, from the lowest: index, option, command, module address,
    // subindex, so (2, 3, 7, 1, 5) becomes 0x0502030701. An element number it does not know yields
    // 0.
    const uint64_t key = Link::createStreamKey(2, 3, 7, 1, 5);
    EXPECT_EQ(key, 0x0502030701u);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE_ADDRESS), 2);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_CMD), 3);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION), 7);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX), 1);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX), 5);
    EXPECT_EQ(Link::getStreamKeyElement(key, 9), 0);
    // Mask i takes the index byte for bit 0, the option for bit 1, the command for bit 2 and the
    // subindex for bit 3, and never the address byte. For example, i = 5 (binary 101) gives
    // 0xFF00FF, and values outside 0 to 14 give 0.
    const uint64_t masks[] = {0xFF,         0xFF00,       0xFFFF,       0xFF0000,     0xFF00FF,
                              0xFFFF00,     0xFFFFFF,     0xFF00000000, 0xFF000000FF, 0xFF0000FF00,
                              0xFF0000FFFF, 0xFF00FF0000, 0xFF00FF00FF, 0xFF00FFFF00, 0xFF00FFFFFF};
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(Link::_getGenericStreamKeyMask(i), masks[i]) << i;
    EXPECT_EQ(Link::_getGenericStreamKeyMask(15), 0u);
    EXPECT_EQ(Link::_getGenericStreamKeyMask(-1), 0u);
}

TEST(StreamKeys, PacketsAndSamples)
{
    // Each case gives the type getStreamPacketType must report and the result of getStreamSample.
    // A trailer with 0x80 set, or type 4, makes a bytes stream, which is recognised but gives
    // aErrSize. Type 8, an index without 0x40, a four-byte packet and command 4 are no stream at
    // all.
    struct Case {
        const char* what;
        Bytes data;
        bool stream;
        Link::STREAM_PACKET type;
        aErr decoded;
        uint32_t value;
        uint8_t subindex;
    } cases[] = {
        {"u8", sample(3, 4, 0, 0xAB, 1), true, Link::STREAM_PACKET_U8, aErrNone, 0xAB, 0},
        {"u16", sample(3, 4, 0, 0xABCD, 2), true, Link::STREAM_PACKET_U16, aErrNone, 0xABCD, 0},
        {"u32", sample(3, 4, 0, 0xDEADBEEF, 3), true, Link::STREAM_PACKET_U32, aErrNone, 0xDEADBEEF, 0},
        {"subindex u8", sample(3, 4, 0, 0x12, 5, 9), true, Link::STREAM_PACKET_SUBINDEX_U8, aErrNone, 0x12, 9},
        {"subindex u16", sample(3, 4, 0, 0x1234, 6, 9), true, Link::STREAM_PACKET_SUBINDEX_U16, aErrNone, 0x1234, 9},
        {"subindex u32", sample(3, 4, 0, 0x12345678, 7, 9), true, Link::STREAM_PACKET_SUBINDEX_U32, aErrNone,
         0x12345678, 9},
        {"u8 one byte long",
         [] {
             Bytes b = sample(3, 4, 0, 1, 1);
             // An extra zero inside the stamp makes the packet one byte too long for a U8 sample:
             // it is still typed U8, but decoding fails with aErrPacket.
             b.insert(b.begin() + 5, 0);
             return b;
         }(),
         true, Link::STREAM_PACKET_U8, aErrPacket, 0, 0},
        {"bytes stream", {3, 4, 0x40, 4, 1, 2, 0x81}, true, Link::STREAM_PACKET_BYTES, aErrSize, 0, 0},
        {"continued chunk", {3, 4, 0x40, 1, 1, 2, 0x80}, true, Link::STREAM_PACKET_BYTES, aErrSize, 0, 0},
        {"type 8", {3, 4, 0x40, 8, 1, 2, 0}, false, Link::STREAM_PACKET_INVALID, aErrPacket, 0, 0},
        {"get answer", {3, 4, 0x00, 1, 1, 2, 0}, false, Link::STREAM_PACKET_INVALID, aErrPacket, 0, 0},
        {"four bytes", {3, 4, 0x40, 1}, false, Link::STREAM_PACKET_INVALID, aErrPacket, 0, 0},
        {"not a UEI", {4, 4, 0x40, 1, 1, 2, 0}, false, Link::STREAM_PACKET_INVALID, aErrPacket, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        aPacket* packet = packetOf(c.data);
        // Preset to U8 so the invalid cases prove that the call wrote STREAM_PACKET_INVALID.
        Link::STREAM_PACKET type = Link::STREAM_PACKET_U8;
        EXPECT_EQ(Link::getStreamPacketType(packet, &type), c.stream);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(Link::isStreamSample(packet), c.decoded == aErrNone);
        uint64_t stamp = 0;
        uint32_t value = 0;
        // 0xEE is never expected, so types without a subindex must still write 0 here.
        uint8_t subindex = 0xEE;
        EXPECT_EQ(Link::getStreamSample(packet, &stamp, &value, &subindex), c.decoded);
        if (c.decoded == aErrNone) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(subindex, c.subindex);
            uint32_t high = 0, low = 0;
            // Every sample carries the stamp built in sample(), split into 1 and 0x1020.
            Link::getTimestampParts(stamp, &high, &low);
            EXPECT_EQ(high, 1u);
            EXPECT_EQ(low, 0x1020u);
        }
        aPacket_Destroy(&packet);
    }
}

TEST(StreamQueue, HoldsOneLessThanItsCapacity)
{
    // A queue built for 500 takes 499 elements, one pop frees exactly one place, and elements come
    // out in push order.
    Korvanta::LocklessQueue_SPSC<int> queue(500);
    int pushed = 0;
    while (queue.push(pushed))
        ++pushed;
    EXPECT_EQ(pushed, 499);
    int value = -1;
    ASSERT_TRUE(queue.pop(&value));
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(queue.push(499));
    EXPECT_FALSE(queue.push(500));
    for (int expected = 1; expected <= 499; ++expected) {
        ASSERT_TRUE(queue.pop(&value));
        ASSERT_EQ(value, expected);
    }
    EXPECT_FALSE(queue.pop(&value));
}

// ---- against a scripted module ------------------------------------------------

class Streams : public objects_test::ConnectedModule {
protected:
    void SetUp() override
    {
        ConnectedModule::SetUp();
        // Subscriptions are acknowledged unless a test refuses them.
        script([this](const objects_test::WirePacket& p, objects_test::ScriptedPeer& peer) {
            // Subscribe requests (0x5D with 0x81 or 0x82) are answered with byte 1 | 0xC0. A
            // nonzero m_refusal is sent after 0x80 as the refusal code, otherwise 0 marks
            // acceptance; m_refusal is atomic because the script reads it while a test changes it.
            if (p.data.size() >= 2 && p.data[0] == 0x5D && (p.data[1] == 0x81 || p.data[1] == 0x82)) {
                const uint8_t refusal = m_refusal;
                if (refusal)
                    peer.send(p.address, {0x5D, static_cast<uint8_t>(p.data[1] | 0xC0), 0x80, refusal});
                else
                    peer.send(p.address, {0x5D, static_cast<uint8_t>(p.data[1] | 0xC0), 0});
            }
        });
    }

    Link& link() { return *m_module.getLink(); }

    size_t requestCount() { return requests().size(); }

    // Waits until the reader stored a value under the exact key.
    bool stored(uint8_t command, uint8_t option, uint8_t index)
    {
        // Only a key with exact address 2 and subindex 0 counts, so a value stored under any other
        // key does not end the wait.
        return waitUntil([&] { return !link().filterActiveStreamKeys(2, command, option, index, 0).empty(); });
    }

    std::atomic<uint8_t> m_refusal{0};
};

TEST_F(Streams, GetsAreAnsweredFromTheCacheWithoutTraffic)
{
    // The subscription on command 3, option 22 lets the reader store the peer's 4242. getUptime
    // then answers from that stored value: the first read gives aErrNone, the second gives the
    // same value with aErrStreamStale, since no new sample came, and neither sends a request.
    ASSERT_EQ(link().enableStream(2, 3, 22, 0, true), aErrNone);
    m_peer->send(2, sample(3, 22, 0, 4242));
    ASSERT_TRUE(stored(3, 22, 0));
    SystemClass system;
    system.init(&m_module, 0);
    const size_t before = requestCount();
    uint32_t uptime = 0;
    EXPECT_EQ(system.getUptime(&uptime), aErrNone);
    EXPECT_EQ(uptime, 4242u);
    uptime = 0;
    EXPECT_EQ(system.getUptime(&uptime), aErrStreamStale);
    EXPECT_EQ(uptime, 4242u);
    EXPECT_EQ(requestCount(), before);
}

TEST_F(Streams, WildcardRegistrationStoresEachValueItMatches)
{
    std::atomic<int> calls{0};
    // Option 0xFF registers every option of command 3, index 0 at once; the callback counts its
    // calls through ref.
    ASSERT_EQ(link().registerStreamCallback(
                  2, 3, 0xFF, 0, true,
                  [](const aPacket*, void* ref) -> uint8_t {
                      ++*static_cast<std::atomic<int>*>(ref);
                      return 0;
                  },
                  &calls),
              aErrNone);
    m_peer->send(2, sample(3, 7, 0, 77));
    m_peer->send(2, sample(3, 8, 1, 88));  // index 1: no registration covers it
    m_peer->send(2, sample(5, 7, 0, 99));  // another command
    // Only the 3/7/0 sample matches, so there is exactly one call and one stored value. After one
    // read that value reports aErrStreamStale, and keys that never matched give aErrNotFound.
    ASSERT_TRUE(stored(3, 7, 0));
    EXPECT_TRUE(waitUntil([&] { return calls == 1; }));
    uint32_t value = 0;
    EXPECT_EQ(link().getStreamValue(2, 3, 7, 0, 0, &value), aErrNone);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(link().getStreamValue(2, 3, 7, 0, 0, &value), aErrStreamStale);
    EXPECT_EQ(link().getStreamValue(2, 3, 8, 1, 0, &value), aErrNotFound);
    EXPECT_EQ(link().getStreamValue(2, 5, 7, 0, 0, &value), aErrNotFound);
    // Stream packets never reach the received queue while subscribed.
    uint8_t pattern[] = {3};
    uint8_t length = 1;
    uint8_t buffer[28];
    // Because the reader takes these stream packets, a receivePacket waiting for command 3 times
    // out.
    EXPECT_EQ(link().receivePacket(2, pattern, &length, buffer), aErrTimeout);

    Link::StreamStatusEntry entries[2];
    size_t count = 0;
    m_peer->send(2, sample(3, 9, 0, 90));
    ASSERT_TRUE(stored(3, 9, 0));
    // Two values are now stored, 3/7 and 3/9. Room for one entry gives aErrSize with count 1; room
    // for two returns both in key order, the second carrying 90.
    EXPECT_EQ(link().getStreamStatus(2, 3, 0xFF, 0, 0xFF, entries, 1, &count), aErrSize);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(link().getStreamStatus(2, 3, 0xFF, 0, 0xFF, entries, 2, &count), aErrNone);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(entries[0].key, Link::createStreamKey(2, 3, 7, 0, 0));
    EXPECT_EQ(entries[1].value, 90u);

    // Unregistering the wildcard with enable false removes every stored key.
    ASSERT_EQ(link().registerStreamCallback(2, 3, 0xFF, 0, false, nullptr, nullptr), aErrNone);
    EXPECT_TRUE(link().filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
}

TEST_F(Streams, CallbacksRunInOrderOnOneWorkerThread)
{
    // One record per option, each with its own mutex, because callbacks write on the worker while
    // the test reads.
    struct Seen {
        std::mutex mutex;
        std::vector<std::thread::id> threads;
        std::vector<uint32_t> values;
    };
    constexpr int kOptions = 16;
    constexpr uint32_t kSamples = 20;
    Seen seen[kOptions];
    for (int option = 0; option < kOptions; ++option)
        ASSERT_EQ(link().registerStreamCallback(
                      2, 0x13, static_cast<uint8_t>(option + 1), 0, true,
                      [](const aPacket* packet, void* ref) -> uint8_t {
                          Seen* s = static_cast<Seen*>(ref);
                          uint32_t value = 0;
                          Link::getStreamSample(packet, nullptr, &value, nullptr);
                          std::lock_guard<std::mutex> lock(s->mutex);
                          s->threads.push_back(std::this_thread::get_id());
                          s->values.push_back(value);
                          return 0;
                      },
                      &seen[option]),
                  aErrNone);
    // Samples go out interleaved across the 16 options with value n*100 + option; for example, the
    // third sample for option 5 carries 305.
    for (uint32_t n = 1; n <= kSamples; ++n)
        for (int option = 0; option < kOptions; ++option)
            m_peer->send(2, sample(0x13, static_cast<uint8_t>(option + 1), 0, n * 100 + option));
    const auto done = [&] {
        for (Seen& s : seen) {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.values.size() < kSamples)
                return false;
        }
        return true;
    };
    // The longer 10 s wait covers all 320 callbacks.
    ASSERT_TRUE(waitUntil(done, 10000));
    // The first callback's thread is taken as the worker: it must differ from the test thread, and
    // every call for every option must have run on it, in send order, with no drops.
    const std::thread::id worker = seen[0].threads.front();
    EXPECT_NE(worker, std::this_thread::get_id());
    for (int option = 0; option < kOptions; ++option) {
        std::lock_guard<std::mutex> lock(seen[option].mutex);
        ASSERT_EQ(seen[option].values.size(), kSamples);
        for (uint32_t n = 0; n < kSamples; ++n) {
            EXPECT_EQ(seen[option].values[n], (n + 1) * 100 + option);
            EXPECT_EQ(seen[option].threads[n], worker);
        }
    }
    EXPECT_EQ(link().getStreamCallbackDrops(), 0u);
}

TEST_F(Streams, SlowSubscriberDropsCallsButNotValues)
{
    // The callback blocks until open is set, for up to 30 s, so the worker stays stuck on the
    // first sample it delivers.
    struct Gate {
        std::atomic<bool> open{false};
        std::atomic<uint32_t> calls{0};
    } gate;
    ASSERT_EQ(link().registerStreamCallback(
                  2, 0x13, 1, 0, true,
                  [](const aPacket*, void* ref) -> uint8_t {
                      Gate* g = static_cast<Gate*>(ref);
                      waitUntil([g] { return g->open.load(); }, 30000);
                      ++g->calls;
                      return 0;
                  },
                  &gate),
              aErrNone);
    constexpr uint32_t kSamples = 700;
    // All 700 samples reach the reader while the callback is blocked.
    for (uint32_t n = 1; n <= kSamples; ++n)
        m_peer->send(2, sample(0x13, 1, 0, n));
    // The reader keeps storing while the callback is stuck.
    uint32_t last = 0;
    // getStreamValue keeps reporting the newest stored value, so it reaches 700 even with the
    // callback stuck.
    EXPECT_TRUE(waitUntil([&] {
        link().getStreamValue(2, 0x13, 1, 0, 0, &last);
        return last == kSamples;
    }));
    // At least 700 - 500 = 200 calls were dropped while the worker was blocked, but stored values
    // were not.
    EXPECT_GE(link().getStreamCallbackDrops(), kSamples - 500);
    gate.open = true;
    // Once the gate opens, each sample has either been delivered or counted as a drop, so the two
    // add up to 700.
    EXPECT_TRUE(waitUntil([&] { return gate.calls + link().getStreamCallbackDrops() == kSamples; }, 10000));
}

// Callbacks that write into memory the test frees as soon as the
// unsubscribe or disconnect returns; any later call counts as late (and is a
// use after free under ASan).
struct Target {
    std::atomic<int> calls{0};
};
// gFreed holds the address the test has just released, and gLate counts the callbacks that still
// received it; both are atomic because the test writes them while the worker reads them.
std::atomic<void*> gFreed{nullptr};
std::atomic<int> gLate{0};

// The 2 ms sleep keeps callbacks in flight when the test unsubscribes or disconnects. ref is
// compared with gFreed before calls is touched, so a late call is counted even as it writes freed
// memory.
uint8_t slowCount(const aPacket*, void* ref)
{
    if (ref == gFreed.load())
        ++gLate;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++static_cast<Target*>(ref)->calls;
    return 0;
}

TEST_F(Streams, NoCallbackRunsAfterUnsubscribeOrDisconnect)
{
    // The first pass unsubscribes; the second disconnects the module, using the connection left by
    // the first pass.
    for (bool disconnect : {false, true}) {
        SCOPED_TRACE(disconnect ? "disconnect" : "unsubscribe");
        gFreed = nullptr;
        gLate = 0;
        auto target = std::make_unique<Target>();
        auto keeper = std::make_unique<Target>();  // another subscription that stays
        // Option 1 is the subscription that gets released, option 2 the keeper.
        ASSERT_EQ(link().registerStreamCallback(2, 0x13, 1, 0, true, slowCount, target.get()), aErrNone);
        ASSERT_EQ(link().registerStreamCallback(2, 0x13, 2, 0, true, slowCount, keeper.get()), aErrNone);
        for (uint32_t n = 1; n <= 300; ++n) {
            m_peer->send(2, sample(0x13, 1, 0, n));
            m_peer->send(2, sample(0x13, 2, 0, n));
        }
        // Callbacks for option 1 must already be running before it is released.
        ASSERT_TRUE(waitUntil([&] { return target->calls >= 5; }));
        const auto start = std::chrono::steady_clock::now();
        if (disconnect)
            ASSERT_EQ(m_module.disconnect(), aErrNone);
        else
            ASSERT_EQ(link().registerStreamCallback(2, 0x13, 1, 0, false, nullptr, nullptr), aErrNone);
        // Unsubscribe or disconnect must return within 3 s, even with hundreds of 2 ms callbacks
        // queued.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        // gFreed is set before the memory goes, so any later call with this ref is counted.
        gFreed = target.get();
        target.reset();
        if (!disconnect) {
            // The other subscription goes on; the freed one never runs again.
            const int kept = keeper->calls;
            EXPECT_TRUE(waitUntil([&] { return keeper->calls > kept + 5; }));
            ASSERT_EQ(link().registerStreamCallback(2, 0x13, 2, 0, false, nullptr, nullptr), aErrNone);
        }
        EXPECT_EQ(gLate, 0);
        gFreed = keeper.get();
        keeper.reset();
        // The 50 ms pause gives any callback still queued for either target time to run and be
        // counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(gLate, 0);
    }
}

TEST_F(Streams, ACallbackMayUnsubscribeItselfAndSubscribeAgain)
{
    // unsubscribed starts at aErrUnknown, which means the callback has not yet tried.
    struct Self {
        Link* link;
        std::atomic<int> calls{0};
        std::atomic<aErr> unsubscribed{aErrUnknown};
    } self{&link()};
    const auto callback = [](const aPacket*, void* ref) -> uint8_t {
        Self* s = static_cast<Self*>(ref);
        // Only on its first call does the callback unsubscribe its own key, from the worker
        // thread, keeping the result for the test to check.
        if (++s->calls == 1)
            s->unsubscribed = s->link->registerStreamCallback(2, 0x13, 1, 0, false, nullptr, nullptr);
        return 0;
    };
    ASSERT_EQ(link().registerStreamCallback(2, 0x13, 1, 0, true, callback, &self), aErrNone);
    for (uint32_t n = 1; n <= 50; ++n)
        m_peer->send(2, sample(0x13, 1, 0, n));
    ASSERT_TRUE(waitUntil([&] { return self.unsubscribed != aErrUnknown; }));
    EXPECT_EQ(self.unsubscribed, aErrNone);
    // After the self-unsubscribe no key remains on the link.
    EXPECT_TRUE(link().filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
    // The worker left running by its own callback serves the next subscription.
    ASSERT_EQ(link().registerStreamCallback(2, 0x13, 1, 0, true, callback, &self), aErrNone);
    const int before = self.calls;
    m_peer->send(2, sample(0x13, 1, 0, 51));
    // One sample after registering again gives exactly one more call.
    EXPECT_TRUE(waitUntil([&] { return self.calls == before + 1; }));
}

TEST_F(Streams, RefusalsAndBadAddresses)
{
    // With refusal code 7 set, the subscribe answer carries 0x80 and 7, which is returned as
    // aErrMode, and no key is kept.
    m_refusal = 7;
    EXPECT_EQ(link().enableStream(2, 3, 22, 0, true), aErrMode);
    EXPECT_TRUE(link().filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());

    m_refusal = 0;
    ASSERT_EQ(link().enableStream(2, 3, 22, 0, true), aErrNone);
    m_refusal = 7;
    // A refused unsubscribe also returns aErrMode, yet the key is gone afterwards.
    EXPECT_EQ(link().enableStream(2, 3, 22, 0, false), aErrMode);
    EXPECT_TRUE(link().filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());

    const size_t before = requestCount();
    // Address 0xFF and address 3 are refused with aErrParam before any request goes out.
    EXPECT_EQ(link().enableStream(0xFF, 3, 22, 0, true), aErrParam);
    EXPECT_EQ(link().enableStream(3, 3, 22, 0, true), aErrParam);
    EXPECT_EQ(requestCount(), before);

    Link unconnected("idle");
    // An unconnected Link refuses with aErrConnection and holds no keys.
    EXPECT_EQ(unconnected.enableStream(2, 3, 22, 0, true), aErrConnection);
    EXPECT_TRUE(unconnected.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
}

// ---- against the simulated module ---------------------------------------------

TEST(SimStreams, CounterSamplesArriveAndStop)
{
    // This test makes its own directory and simulator rather than using a shared one, with serial
    // 5100 started with stream-interval 0.02.
    TempDir temp;
    ASSERT_TRUE(temp.ok());
    setenv("TESSALINE_DEVICE_DIR", temp.path().c_str(), 1);
    objects_test::SimProcess sim(
        {"--serial", "5100", "--transport", "usbnode", "--stream-interval", "0.02", "--device-dir", temp.path()});
    ASSERT_TRUE(sim.ready());
    Module module(2, false, 0);
    nWeaveConfig config;
    config.enabled = false;
    config.fallback = false;
    ASSERT_EQ(module.setConfig(config), aErrNone);
    ASSERT_EQ(module.connect(USB, 0x5100), aErrNone);
    Link& link = *module.getLink();

    struct Seen {
        std::mutex mutex;
        std::vector<uint32_t> values;
        std::vector<uint64_t> stamps;
    } seen;
    EntityClass measure;
    // The entity is command 0x13, index 0; registerOptionCallback on option 1 subscribes and
    // installs the callback in one call.
    measure.init(&module, 0x13, 0);
    ASSERT_EQ(measure.registerOptionCallback(
                  1, true,
                  [](const aPacket* packet, void* ref) -> uint8_t {
                      Seen* s = static_cast<Seen*>(ref);
                      uint32_t value = 0;
                      uint64_t stamp = 0;
                      // Only samples that decode are recorded, with value and stamp appended under
                      // one lock.
                      if (Link::getStreamSample(packet, &stamp, &value, nullptr) == aErrNone) {
                          std::lock_guard<std::mutex> lock(s->mutex);
                          s->values.push_back(value);
                          s->stamps.push_back(stamp);
                      }
                      return 0;
                  },
                  &seen),
              aErrNone);
    uint8_t streaming = 0;
    // The link reports streaming while a subscription is active and 0 once the last one is
    // removed.
    EXPECT_EQ(link.isLinkStreaming(2, &streaming), aErrNone);
    EXPECT_EQ(streaming, 1);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(seen.mutex);
        return seen.values.size() >= 5;
    }));
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        // Both values and stamps must strictly increase from one sample to the next.
        for (size_t i = 1; i < seen.values.size(); ++i) {
            EXPECT_GT(seen.values[i], seen.values[i - 1]);
            EXPECT_GT(seen.stamps[i], seen.stamps[i - 1]);
        }
    }
    Link::StreamStatusEntry entries[4];
    size_t count = 0;
    // Status through the entity lists exactly the one key it subscribed.
    ASSERT_EQ(measure.getStreamStatus(entries, 4, &count), aErrNone);
    EXPECT_EQ(count, 1u);

    ASSERT_EQ(measure.registerOptionCallback(1, false, nullptr, nullptr), aErrNone);
    EXPECT_EQ(link.isLinkStreaming(2, &streaming), aErrNone);
    EXPECT_EQ(streaming, 0);
    module.disconnect();
    unsetenv("TESSALINE_DEVICE_DIR");
}

}  // namespace
