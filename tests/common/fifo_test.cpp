/*
 * Exercises the packet FIFO named by 64-bit ids: create and destroy, ordered put and get, copying
 * on put, filtered take and drain, the reset at aPACKETFIFO_MAX, answers for unknown ids, timed
 * and filtered waits, signal counts that end waits, and concurrent traffic. The helpers put
 * one-byte packets whose data byte is a tag and take packets back as int tags, destroying them, so
 * most checks compare plain vectors. Every wait on another thread is bounded by kHangGuard, so a
 * hang fails the test instead of blocking it. kLongWaitMs is longer than that bound, so no wait
 * under test ends by its own timeout first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "aPacket.h"
#include "packetfifo.h"

namespace {

using namespace std::chrono_literals;

// Bound on every wait for another thread: reached only when something hangs.
constexpr auto kHangGuard = 20s;
// 60 s against the 20 s guard: a waiter that returns within the guard was ended by the FIFO, not
// by this timeout.
constexpr uint64_t kLongWaitMs = 60000;

// Owns one FIFO for a scope; destroy zeroes the id (see UnknownIdsAnswerHarmlessly), and the
// destructor skips an id that is already zero.
struct Fifo {
    uint64_t id = aPacketFifo_Create();
    ~Fifo()
    {
        if (id != 0)
            aPacketFifo_Destroy(&id);
    }
};

// A packet to address 2 whose first data byte tags it.
aErr PutTagged(uint64_t fifo, uint8_t tag, uint8_t address = 2)
{
    // The FIFO stores a copy (see PutStoresACopy), so the local packet is freed whatever Put
    // returned.
    aPacket* packet = aPacket_CreateWithData(address, 1, &tag);
    const aErr err = aPacketFifo_Put(fifo, packet);
    aPacket_Destroy(&packet);
    return err;
}

// Tag of a received packet, or -1 for none; frees the packet.
int TakeTag(aPacket* packet)
{
    // -1 stands for no packet; it cannot clash with a tag 0..255 or with -2, used for a packet
    // without data.
    if (packet == nullptr)
        return -1;
    const int tag = packet->dataSize > 0 ? packet->data[0] : -2;
    aPacket_Destroy(&packet);
    return tag;
}

// Filter procedures accept with nonzero; ref points at the wanted tag byte.
uint8_t TagIs(const aPacket* packet, const void* ref)
{
    return packet->data[0] == *static_cast<const uint8_t*>(ref);
}

uint8_t TagIsEven(const aPacket* packet, const void*)
{
    return packet->data[0] % 2 == 0;
}

uint8_t AddressIs(const aPacket* packet, const void* ref)
{
    return packet->address == *static_cast<const uint8_t*>(ref);
}

std::vector<int> TakeAll(uint64_t fifo)
{
    std::vector<int> tags;
    // Stops at the first null Get; each packet taken is freed by TakeTag.
    for (int tag; (tag = TakeTag(aPacketFifo_Get(fifo))) != -1;)
        tags.push_back(tag);
    return tags;
}

TEST(PacketFifo, IdsAreUniqueAndNonZero)
{
    Fifo a, b;
    EXPECT_NE(a.id, 0u);
    EXPECT_NE(b.id, 0u);
    EXPECT_NE(a.id, b.id);
}

TEST(PacketFifo, GetReturnsPacketsInArrivalOrder)
{
    Fifo fifo;
    // A Get on an empty FIFO returns null at once instead of blocking.
    EXPECT_EQ(aPacketFifo_Get(fifo.id), nullptr);
    for (uint8_t tag = 1; tag <= 5; ++tag)
        ASSERT_EQ(PutTagged(fifo.id, tag), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 5u);
    EXPECT_EQ(TakeAll(fifo.id), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 0u);
}

TEST(PacketFifo, PutStoresACopy)
{
    Fifo fifo;
    const uint8_t data[] = {7, 8};
    aPacket* packet = aPacket_CreateWithData(4, 2, data);
    ASSERT_EQ(aPacketFifo_Put(fifo.id, packet), aErrNone);
    // Altering the caller's packet after the put must not reach the queued copy, which still holds
    // 7.
    packet->data[0] = 99;
    aPacket* out = aPacketFifo_Get(fifo.id);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, packet);
    EXPECT_EQ(out->data[0], 7);
    EXPECT_EQ(out->address, 4);
    EXPECT_TRUE(aPacket_IsComplete(out));
    aPacket_Destroy(&out);
    aPacket_Destroy(&packet);
}

TEST(PacketFifo, PutRefusesInvalidPackets)
{
    Fifo fifo;
    // A zeroed struct not made by an aPacket_Create call is refused like null, and neither is
    // queued.
    aPacket forged{};
    EXPECT_EQ(aPacketFifo_Put(fifo.id, &forged), aErrParam);
    EXPECT_EQ(aPacketFifo_Put(fifo.id, nullptr), aErrParam);
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 0u);
}

// Filtered take and drain against one queue 1..6.
struct FilterCase {
    // Also used as the test-name suffix by the instantiation's name generator.
    const char* name;
    // True runs DrainPackets, which removes every accepted packet; false runs GetFirst, which
    // removes at most one.
    bool drain;
    aPacketFilterProc proc;
    uint8_t ref;
    // Tags expected to be removed, in order.
    std::vector<int> taken;
    // Tags expected to remain, in their original order.
    std::vector<int> left;
};

class FifoFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(FifoFilter, TakesAcceptedKeepsRestInOrder)
{
    const FilterCase& c = GetParam();
    Fifo fifo;
    for (uint8_t tag = 1; tag <= 6; ++tag)
        ASSERT_EQ(PutTagged(fifo.id, tag), aErrNone);
    std::vector<int> taken;
    if (c.drain) {
        // DrainPackets frees what it removes and returns only a count, so just the count is
        // checked here.
        const size_t removed = aPacketFifo_DrainPackets(fifo.id, c.proc, &c.ref);
        EXPECT_EQ(removed, c.taken.size());
    } else {
        const int tag = TakeTag(aPacketFifo_GetFirst(fifo.id, c.proc, &c.ref));
        if (tag != -1)
            taken.push_back(tag);
        EXPECT_EQ(taken, c.taken);
    }
    EXPECT_EQ(TakeAll(fifo.id), c.left);
}

// Every case runs on the queue 1..6; for example, DrainEven removes 2, 4 and 6 and leaves 1, 3, 5.
// A null filter accepts every packet, so GetFirst takes the head and a drain empties the queue.
INSTANTIATE_TEST_SUITE_P(Cases, FifoFilter,
                         testing::Values(FilterCase{"GetFirstMatch", false, TagIs, 4, {4}, {1, 2, 3, 5, 6}},
                                         FilterCase{"GetFirstOfMany", false, TagIsEven, 0, {2}, {1, 3, 4, 5, 6}},
                                         FilterCase{"GetFirstNoMatch", false, TagIs, 9, {}, {1, 2, 3, 4, 5, 6}},
                                         FilterCase{"GetFirstNullFilter", false, nullptr, 0, {1}, {2, 3, 4, 5, 6}},
                                         FilterCase{"DrainEven", true, TagIsEven, 0, {2, 4, 6}, {1, 3, 5}},
                                         FilterCase{"DrainNone", true, TagIs, 9, {}, {1, 2, 3, 4, 5, 6}},
                                         FilterCase{"DrainAll", true, nullptr, 0, {1, 2, 3, 4, 5, 6}, {}}),
                         [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST(PacketFifo, OverflowEmptiesTheQueueAndCarriesOn)
{
    Fifo fifo;
    // Exactly aPACKETFIFO_MAX puts, which the next check puts at 1000, all still accepted.
    for (int i = 0; i < aPACKETFIFO_MAX; ++i)
        ASSERT_EQ(PutTagged(fifo.id, static_cast<uint8_t>(i)), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 1000u);
    // The put past the limit still reports aErrNone, but the queue is emptied, the new packet
    // included, as the next two checks show.
    EXPECT_EQ(PutTagged(fifo.id, 0xFF), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 0u);
    EXPECT_EQ(aPacketFifo_Get(fifo.id), nullptr);
    // The sequence window follows the reset: a filtered wait sees new packets.
    ASSERT_EQ(PutTagged(fifo.id, 42), aErrNone);
    const uint8_t want = 42;
    // With a 1 s timeout, the filtered wait must find the packet put after the reset.
    EXPECT_EQ(TakeTag(aPacketFifo_AwaitFirst(fifo.id, TagIs, &want, 1000)), 42);
}

TEST(PacketFifo, OverflowWhileAWaiterWatches)
{
    Fifo fifo;
    const uint8_t want = 7;
    auto waiter = std::async(std::launch::async,
                             [&] { return TakeTag(aPacketFifo_AwaitFirst(fifo.id, AddressIs, &want, kLongWaitMs)); });
    // aPACKETFIFO_MAX + 1 puts to address 2 set off the reset while the waiter is watching for
    // address 7, which none of them match.
    for (int i = 0; i <= aPACKETFIFO_MAX; ++i)
        ASSERT_EQ(PutTagged(fifo.id, 1, 2), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 0u);
    // The first address-7 packet after the reset must still wake the waiter and reach it.
    ASSERT_EQ(PutTagged(fifo.id, 5, 7), aErrNone);
    ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 5);
}

// Every call on an id that names no FIFO answers harmlessly.
TEST(PacketFifo, UnknownIdsAnswerHarmlessly)
{
    // Destroy also writes 0 back through the pointer.
    uint64_t destroyed = aPacketFifo_Create();
    ASSERT_EQ(aPacketFifo_Destroy(&destroyed), aErrNone);
    EXPECT_EQ(destroyed, 0u);
    uint64_t stale = destroyed;
    {
        Fifo f;
        // Keeps the id of a FIFO that is destroyed when f leaves its scope.
        stale = f.id;
    }
    // Checks zero, the destroyed id, and the all-ones id, which no Create here returned.
    for (uint64_t id : {uint64_t{0}, stale, ~uint64_t{0}}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(PutTagged(id, 1), aErrParam);
        EXPECT_EQ(aPacketFifo_Get(id), nullptr);
        EXPECT_EQ(aPacketFifo_GetFirst(id, nullptr, nullptr), nullptr);
        // A null result within the 10 ms timeout; whether it returns at once or only after the
        // timeout is not checked.
        EXPECT_EQ(aPacketFifo_Await(id, 10), nullptr);
        EXPECT_EQ(aPacketFifo_AwaitFirst(id, nullptr, nullptr, 10), nullptr);
        EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
        EXPECT_EQ(aPacketFifo_DrainPackets(id, nullptr, nullptr), 0u);
        uint64_t copy = id;
        // Destroy reports aErrNotFound for an unknown id, while Put reports aErrParam.
        EXPECT_EQ(aPacketFifo_Destroy(&copy), aErrNotFound);
    }
    EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
}

TEST(PacketFifo, AwaitTimesOutEmpty)
{
    Fifo fifo;
    EXPECT_EQ(aPacketFifo_Await(fifo.id, 20), nullptr);
    const uint8_t want = 3;
    ASSERT_EQ(PutTagged(fifo.id, 1), aErrNone);
    // Only tag 1 is queued and the filter wants 3, so the 20 ms wait ends empty-handed.
    EXPECT_EQ(aPacketFifo_AwaitFirst(fifo.id, TagIs, &want, 20), nullptr);
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 1u) << "refused packets stay queued";
}

TEST(PacketFifo, AwaitWakesOnPut)
{
    Fifo fifo;
    // The put may come before or after the waiter starts waiting; either way it must return 9.
    auto waiter = std::async(std::launch::async, [&] { return TakeTag(aPacketFifo_Await(fifo.id, kLongWaitMs)); });
    ASSERT_EQ(PutTagged(fifo.id, 9), aErrNone);
    ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 9);
}

TEST(PacketFifo, WaitersWithDifferentFiltersGetTheirOwnPackets)
{
    Fifo fifo;
    std::vector<std::future<int>> waiters;
    const uint8_t addresses[] = {4, 6, 8};
    // Each waiter holds a reference into addresses, which outlives the futures because they finish
    // inside this test.
    for (const uint8_t& address : addresses)
        waiters.push_back(std::async(std::launch::async, [&fifo, &address] {
            return TakeTag(aPacketFifo_AwaitFirst(fifo.id, AddressIs, &address, kLongWaitMs));
        }));
    // Puts in reverse, with a packet nobody wants in between.
    ASSERT_EQ(PutTagged(fifo.id, 80, 8), aErrNone);
    ASSERT_EQ(PutTagged(fifo.id, 20, 2), aErrNone);
    ASSERT_EQ(PutTagged(fifo.id, 60, 6), aErrNone);
    ASSERT_EQ(PutTagged(fifo.id, 40, 4), aErrNone);
    std::vector<int> got;
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(kHangGuard), std::future_status::ready);
        got.push_back(w.get());
    }
    EXPECT_EQ(got, (std::vector<int>{40, 60, 80}));
    EXPECT_EQ(TakeAll(fifo.id), (std::vector<int>{20}));
}

// Records how often each tagged packet was offered.
struct OfferCounter {
    // Guards offers, since the filter runs on whichever thread offers the packet.
    std::mutex mutex;
    std::map<int, int> offers;
    // Atomic so that WaitFor can poll it without taking the mutex.
    std::atomic<int> total{0};
    uint8_t wanted = 0;
};

// Counts each offer by tag and accepts only the wanted tag; const is cast away because the filter
// receives ref as const void*.
uint8_t CountOffers(const aPacket* packet, const void* ref)
{
    auto* counter = static_cast<OfferCounter*>(const_cast<void*>(ref));
    std::lock_guard<std::mutex> lock(counter->mutex);
    counter->offers[packet->data[0]]++;
    counter->total++;
    return packet->data[0] == counter->wanted;
}

// Polls every 1 ms until the condition holds; returns false after kHangGuard so that callers can
// ASSERT on the result.
bool WaitFor(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(PacketFifo, FilterSeesEachPacketOncePerCall)
{
    Fifo fifo;
    OfferCounter counter;
    counter.wanted = 100;
    // Already queued before the call: offered once too.
    for (uint8_t tag = 1; tag <= 3; ++tag)
        ASSERT_EQ(PutTagged(fifo.id, tag), aErrNone);
    auto waiter = std::async(std::launch::async, [&] {
        return TakeTag(aPacketFifo_AwaitFirst(fifo.id, CountOffers, &counter, kLongWaitMs));
    });
    // The three packets queued before the call must each be offered once before any new ones are
    // put.
    ASSERT_TRUE(WaitFor([&] { return counter.total >= 3; }));
    // Each unrelated packet wakes the waiter, which must offer only the new one.
    for (uint8_t tag = 10; tag < 40; ++tag) {
        ASSERT_EQ(PutTagged(fifo.id, tag), aErrNone);
        // The expected offer total after each put: tag 10 gives 4 (three earlier offers plus this
        // one), and tag 39 gives 33.
        const int expected = tag - 10 + 4;
        ASSERT_TRUE(WaitFor([&] { return counter.total >= expected; }));
    }
    ASSERT_EQ(PutTagged(fifo.id, 100), aErrNone);
    ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 100);
    // 33 = 3 queued first + 30 refused (tags 10..39); tag 100 was taken.
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 33u);
    std::lock_guard<std::mutex> lock(counter.mutex);
    // 34 distinct tags (3 + 30 + 1), each offered exactly once: no wakeup offers an old packet
    // again.
    EXPECT_EQ(counter.offers.size(), 34u);
    for (const auto& [tag, count] : counter.offers)
        EXPECT_EQ(count, 1) << "tag " << tag;
}

// Offers seen by a filter, by the thread that made them.
struct ThreadTap {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    uint8_t wanted = 0;
};

// Notes which thread made each offer, and accepts only the wanted tag.
uint8_t RecordThread(const aPacket* packet, const void* ref)
{
    auto* tap = static_cast<ThreadTap*>(const_cast<void*>(ref));
    std::lock_guard<std::mutex> lock(tap->mutex);
    tap->threads.push_back(std::this_thread::get_id());
    return packet->data[0] == tap->wanted;
}

// A blocked waiter sleeps through packets its filter refuses: the putting
// thread offers them, and only the wanted one wakes the waiter.
TEST(PacketFifo, RefusedPacketsDoNotWakeAFilteredWaiter)
{
    Fifo fifo;
    ThreadTap tap;
    tap.wanted = 200;
    auto waiter = std::async(std::launch::async,
                             [&] { return TakeTag(aPacketFifo_AwaitFirst(fifo.id, RecordThread, &tap, kLongWaitMs)); });
    // Offers made on the test thread show that the putting thread ran the filter for the waiter.
    const std::thread::id me = std::this_thread::get_id();
    auto offeredHere = [&] {
        std::lock_guard<std::mutex> lock(tap.mutex);
        return std::count(tap.threads.begin(), tap.threads.end(), me);
    };
    // Until an offer is made on this thread, the waiter may not be waiting yet.
    uint8_t tag = 0;
    // Puts tags 0, 1, 2... until one is offered on this thread, which means the waiter is
    // registered; at most 100 tries.
    while (offeredHere() == 0) {
        ASSERT_LT(tag, 100) << "the waiter never began to wait";
        ASSERT_EQ(PutTagged(fifo.id, tag++), aErrNone);
        std::this_thread::sleep_for(1ms);
    }
    size_t before = 0;
    {
        std::lock_guard<std::mutex> lock(tap.mutex);
        before = tap.threads.size();
    }
    // Each of these 100 refused packets must be offered exactly once, all on the test thread, so
    // the waiter is never woken to filter them.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(PutTagged(fifo.id, 150), aErrNone);
    {
        std::lock_guard<std::mutex> lock(tap.mutex);
        ASSERT_EQ(tap.threads.size(), before + 100);
        EXPECT_EQ(std::count(tap.threads.begin() + static_cast<long>(before), tap.threads.end(), me), 100);
    }
    ASSERT_EQ(PutTagged(fifo.id, 200), aErrNone);
    ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 200);
    // All warm-up packets and the 100 refused ones remain queued; only tag 200 was taken.
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id), tag + 100u);
}

// The writer's wait: woken by a queued packet, which it leaves in place.
TEST(PacketFifo, AwaitNotEmptyLeavesThePacket)
{
    Fifo fifo;
    // A 10 ms wait on an empty FIFO with a current count ends false.
    EXPECT_FALSE(aPacketFifo_AwaitNotEmptySince(fifo.id, 10, aPacketFifo_SignalCount(fifo.id)));
    auto watcher = std::async(std::launch::async, [&] {
        // The count is read inside the thread; if the put lands first, the queue is already
        // non-empty and the wait still returns true.
        return aPacketFifo_AwaitNotEmptySince(fifo.id, kLongWaitMs, aPacketFifo_SignalCount(fifo.id));
    });
    ASSERT_EQ(PutTagged(fifo.id, 9), aErrNone);
    ASSERT_EQ(watcher.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(watcher.get());
    // The wait did not take the packet: tag 9 is still queued.
    EXPECT_EQ(TakeAll(fifo.id), (std::vector<int>{9}));
    // A signal ends the wait with nothing queued.
    const uint64_t before = aPacketFifo_SignalCount(fifo.id);
    ASSERT_EQ(aPacketFifo_Signal(fifo.id), aErrNone);
    EXPECT_FALSE(aPacketFifo_AwaitNotEmptySince(fifo.id, kLongWaitMs, before));
    // Id 0 names no FIFO, so the wait returns false.
    EXPECT_FALSE(aPacketFifo_AwaitNotEmptySince(0, 10, 0));
}

TEST(PacketFifo, DestroyWakesWaiters)
{
    // Two FIFOs, one for the plain waiter and one for the filtered waiter.
    uint64_t plainId = aPacketFifo_Create(), filteredId = aPacketFifo_Create();
    const uint8_t want = 1;
    auto plain = std::async(std::launch::async, [plainId] { return aPacketFifo_Await(plainId, kLongWaitMs); });
    auto filtered = std::async(std::launch::async, [filteredId, &want] {
        return aPacketFifo_AwaitFirst(filteredId, TagIs, &want, kLongWaitMs);
    });
    ASSERT_EQ(PutTagged(filteredId, 2), aErrNone);  // refused: the waiter goes on waiting
    std::this_thread::sleep_for(20ms);              // lets both reach their wait (the test holds either way)
    // Each Destroy zeroes the id, so a second Destroy through the same pointer finds nothing.
    for (uint64_t* id : {&plainId, &filteredId}) {
        ASSERT_EQ(aPacketFifo_Destroy(id), aErrNone);
        EXPECT_EQ(*id, 0u);
        EXPECT_EQ(aPacketFifo_Destroy(id), aErrNotFound);
    }
    ASSERT_EQ(plain.wait_for(kHangGuard), std::future_status::ready);
    ASSERT_EQ(filtered.wait_for(kHangGuard), std::future_status::ready);
    // Both waiters return null after the destroy instead of running out their 60 s.
    EXPECT_EQ(plain.get(), nullptr);
    EXPECT_EQ(filtered.get(), nullptr);
}

TEST(PacketFifo, SignalEndsWaitsThatBeganBefore)
{
    Fifo fifo;
    // Taken before the signal, so waits given this count treat the signal as newer.
    const uint64_t before = aPacketFifo_SignalCount(fifo.id);
    auto waiter = std::async(std::launch::async, [&] { return aPacketFifo_AwaitSince(fifo.id, kLongWaitMs, before); });
    ASSERT_EQ(aPacketFifo_Signal(fifo.id), aErrNone);
    ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(waiter.get(), nullptr);
    // A signal that came before the wait began is not missed either.
    ASSERT_EQ(PutTagged(fifo.id, 1), aErrNone);
    // With the old count the wait ends null even though a packet is queued; the packet stays and
    // is taken below.
    EXPECT_EQ(aPacketFifo_AwaitFirstSince(fifo.id, nullptr, nullptr, kLongWaitMs, before), nullptr);
    // A current count waits normally.
    EXPECT_EQ(TakeTag(aPacketFifo_AwaitSince(fifo.id, 1000, aPacketFifo_SignalCount(fifo.id))), 1);
    // Id 0 names no FIFO, so Signal reports aErrNotFound.
    EXPECT_EQ(aPacketFifo_Signal(0), aErrNotFound);
}

// Producers and filtered consumers at once: every packet arrives exactly once.
TEST(PacketFifo, ConcurrentProducersAndConsumers)
{
    Fifo fifo;
    constexpr int kProducers = 4, kPerProducer = 200;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                const uint8_t data[2] = {static_cast<uint8_t>(p), static_cast<uint8_t>(i)};
                // Even producers address their packets to 2 and odd producers to 4; the two data
                // bytes are the producer index and a sequence number.
                aPacket* packet = aPacket_CreateWithData(static_cast<uint8_t>(2 + 2 * (p % 2)), 2, data);
                EXPECT_EQ(aPacketFifo_Put(fifo.id, packet), aErrNone);
                aPacket_Destroy(&packet);
            }
        });
    auto consume = [&](uint8_t address) {
        std::vector<int> seen(kProducers * kPerProducer, 0);
        // Each consumer expects half the traffic, 2 × 200 = 400 packets; a null from the 10 s wait
        // ends its loop early.
        for (int received = 0; received < kProducers / 2 * kPerProducer;) {
            aPacket* packet = aPacketFifo_AwaitFirst(fifo.id, AddressIs, &address, 10000);
            if (packet == nullptr)
                break;
            // The slot is producer × 200 + sequence, so a duplicate shows up as 2 and a loss as 0.
            seen[packet->data[0] * kPerProducer + packet->data[1]]++;
            aPacket_Destroy(&packet);
            ++received;
        }
        return seen;
    };
    auto even = std::async(std::launch::async, consume, uint8_t{2});
    auto odd = std::async(std::launch::async, consume, uint8_t{4});
    for (auto& t : producers)
        t.join();
    ASSERT_EQ(even.wait_for(kHangGuard), std::future_status::ready);
    ASSERT_EQ(odd.wait_for(kHangGuard), std::future_status::ready);
    const std::vector<int> a = even.get(), b = odd.get();
    // Each packet must reach the consumer of its address exactly once and never reach the other
    // consumer.
    for (int k = 0; k < kProducers * kPerProducer; ++k) {
        const bool evenProducer = (k / kPerProducer) % 2 == 0;
        EXPECT_EQ(a[k], evenProducer ? 1 : 0) << k;
        EXPECT_EQ(b[k], evenProducer ? 0 : 1) << k;
    }
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id), 0u);
}

// Destroying while other threads store and take must neither crash nor hang.
TEST(PacketFifo, DestroyDuringTraffic)
{
    uint64_t id = aPacketFifo_Create();
    std::atomic<bool> stop{false};
    // The id is copied into the lambdas, so after Destroy zeroes the local id the threads go on
    // calling with the stale one.
    auto producer = std::async(std::launch::async, [&, id] {
        while (!stop)
            PutTagged(id, 1);
    });
    auto consumer = std::async(std::launch::async, [&, id] {
        while (!stop)
            TakeTag(aPacketFifo_Await(id, 5));
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(aPacketFifo_Destroy(&id), aErrNone);
    // Lets both threads call on the destroyed id for a while before they are stopped.
    std::this_thread::sleep_for(5ms);
    stop = true;
    ASSERT_EQ(producer.wait_for(kHangGuard), std::future_status::ready);
    ASSERT_EQ(consumer.wait_for(kHangGuard), std::future_status::ready);
}

}  // namespace
