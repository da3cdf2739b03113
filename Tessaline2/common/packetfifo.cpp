/*
 * Keeps packet queues in a process-wide dictionary, keyed by the ids that Create hands out. Each
 * call looks its queue up by id and holds a shared pointer to it, so a queue removed by Destroy
 * stays valid until calls already inside it return; those calls then find it marked inactive. Put
 * either hands a packet straight to the oldest waiting reader whose filter accepts it, or queues a
 * copy, and the Get-style calls take the first accepted queued packet. A per-queue signal counter
 * and the inactive flag end waits early. The dictionary lock and a queue's lock are never held
 * together.
 */
#include "packetfifo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A caller blocked in a filtered wait. Put offers each new packet to the
// waiters' filters itself and hands an accepted one over, so a waiter sleeps
// through the packets it does not want.
struct Waiter {
    // The wait's filter and its context; Put calls the filter while holding the queue lock.
    aPacketFilterProc proc = nullptr;
    const void* ref = nullptr;
    std::condition_variable wake;
    // Set only by Put under the queue lock. Later Puts pass over a waiter that already holds a
    // handed packet until it wakes.
    aPacket* handed = nullptr;  // the packet given to this waiter, caller-owned
};

struct packetFifo {
    std::deque<aPacket> packets;                   // oldest first; held by value, never shared between threads
    std::vector<std::shared_ptr<Waiter>> waiters;  // oldest wait first
    std::condition_variable changed;               // for watchers of emptiness (aPacketFifo_AwaitNotEmptySince)
    std::mutex mutex;                              // guards everything here
    // Cleared by Destroy; an inactive queue refuses packets and ends every wait.
    bool active = true;
    // Raised by Signal; a wait ends when this count differs from the one it started with.
    uint64_t signals = 0;
    // The number of threads in AwaitNotEmptySince; Put notifies changed only when this is above
    // zero.
    int watchers = 0;

    // Each waiter rechecks its own condition after waking, so a waiter whose condition has not
    // changed simply sleeps again.
    void wakeAll()
    {
        for (const auto& waiter : waiters)
            waiter->wake.notify_one();
        changed.notify_all();
    }
};

struct FifoDictionary {
    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<packetFifo>> fifos;
};

// Never destroyed: link threads may still touch FIFOs while statics unwind.
FifoDictionary& gpPacketFifoDictionary()
{
    // Allocated on first use; the static's initialisation runs once even when threads race to it.
    static FifoDictionary* dictionary = new FifoDictionary;
    return *dictionary;
}

// Starts at 1 because 0 means no queue.
std::atomic<uint64_t> gpSequentialId{1};

std::shared_ptr<packetFifo> sLookup(uint64_t id) noexcept
{
    // Id 0 is never registered, so it is refused without taking the lock.
    if (id == 0)
        return nullptr;
    try {
        FifoDictionary& dictionary = gpPacketFifoDictionary();
        std::lock_guard<std::mutex> lock(dictionary.mutex);
        auto it = dictionary.fifos.find(id);
        return it == dictionary.fifos.end() ? nullptr : it->second;
    } catch (...) {
        return nullptr;
    }
}

bool sAccepts(aPacketFilterProc proc, const void* ref, const aPacket* packet)
{
    // A filter accepts a packet by returning nonzero.
    return proc == nullptr || proc(packet, ref) != 0;
}

// The caller's copy is made before the stored one is erased, so a failed
// copy loses nothing.
aPacket* sStealPacketFromFifo(packetFifo& fifo, std::deque<aPacket>::iterator it)
{
    // If the copy fails, the packet stays queued and null is returned, the same result as finding
    // nothing.
    aPacket* copy = aPacket_Copy(&*it);
    if (copy != nullptr)
        fifo.packets.erase(it);
    return copy;
}

Clock::time_point sDeadline(uint64_t msTimeout)
{
    // Keeps the nanosecond clock arithmetic from overflowing (about 100 years).
    constexpr uint64_t kLongest = 100ULL * 365 * 24 * 3600 * 1000;
    return Clock::now() + std::chrono::milliseconds(std::min(msTimeout, kLongest));
}

aPacket* sAwaitFirst(uint64_t id, aPacketFilterProc proc, const void* ref, uint64_t msTimeout,
                     const uint64_t* signalCount) noexcept
{
    // Taken before the lookup and the lock, so time spent waiting for the lock counts against the
    // timeout.
    const Clock::time_point deadline = sDeadline(msTimeout);
    std::shared_ptr<packetFifo> fifo = sLookup(id);
    if (fifo == nullptr)
        return nullptr;
    try {
        std::unique_lock<std::mutex> lock(fifo->mutex);
        // Without a given count the current one is used, so only signals from here on end this
        // wait. A given count that is already stale returns null at once: if the count was read as
        // 3 and a Signal made it 4 before this line, the call returns null immediately.
        const uint64_t signals = signalCount != nullptr ? *signalCount : fifo->signals;
        if (fifo->signals != signals || !fifo->active)
            return nullptr;
        // What is queued now is offered once here; later packets are offered
        // by Put as they come.
        for (auto it = fifo->packets.begin(); it != fifo->packets.end(); ++it)
            if (sAccepts(proc, ref, &*it))
                return sStealPacketFromFifo(*fifo, it);
        // A timeout of 0 is a plain poll of what is already queued.
        if (msTimeout == 0)
            return nullptr;
        // Shared with a Put that wakes it after letting go of the lock.
        auto waiter = std::make_shared<Waiter>();
        waiter->proc = proc;
        waiter->ref = ref;
        fifo->waiters.push_back(waiter);
        // The wait ends on a handed packet, a signal, Destroy or the deadline. At the deadline the
        // predicate is checked once more, so a packet handed at the last moment is still returned.
        waiter->wake.wait_until(
            lock, deadline, [&]() { return waiter->handed != nullptr || fifo->signals != signals || !fifo->active; });
        // Only this thread removes its own entry, so find always locates it.
        fifo->waiters.erase(std::find(fifo->waiters.begin(), fifo->waiters.end(), waiter));
        // A packet handed over is returned even when a signal came after it.
        return waiter->handed;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

uint64_t aPacketFifo_Create()
{
    uint64_t id = 0;
    do {
        // Skips 0 if the counter wraps.
        id = gpSequentialId.fetch_add(1);
    } while (id == 0);
    try {
        auto fifo = std::make_shared<packetFifo>();
        FifoDictionary& dictionary = gpPacketFifoDictionary();
        std::lock_guard<std::mutex> lock(dictionary.mutex);
        dictionary.fifos.emplace(id, std::move(fifo));
        return id;
    } catch (...) {
        // Returns 0, the no-queue id, when memory runs out.
        return 0;
    }
}

aErr aPacketFifo_Destroy(uint64_t* id)
{
    if (id == nullptr)
        return aErrParam;
    try {
        std::shared_ptr<packetFifo> fifo;
        {
            FifoDictionary& dictionary = gpPacketFifoDictionary();
            std::lock_guard<std::mutex> lock(dictionary.mutex);
            // The queue is removed from the dictionary first, so new lookups fail, while calls
            // that already hold the shared pointer finish against the inactive queue.
            auto it = dictionary.fifos.find(*id);
            if (it == dictionary.fifos.end())
                return aErrNotFound;
            fifo = std::move(it->second);
            dictionary.fifos.erase(it);
        }
        {
            std::lock_guard<std::mutex> lock(fifo->mutex);
            // Queued packets are dropped, and every waiter and watcher is woken to return null; a
            // waiter that was already handed a packet still returns it.
            fifo->packets.clear();
            fifo->active = false;
            fifo->wakeAll();
        }
        *id = 0;
        return aErrNone;
    } catch (...) {
        return aErrUnknown;
    }
}

size_t aPacketFifo_GetLength(uint64_t id)
{
    std::shared_ptr<packetFifo> fifo = sLookup(id);
    if (fifo == nullptr)
        return 0;
    try {
        std::lock_guard<std::mutex> lock(fifo->mutex);
        return fifo->packets.size();
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Put(uint64_t id, const aPacket* packet)
{
    // Packets that fail aVALIDPACKET or exceed aPACKET_MAXDATA are refused before any lookup.
    if (!aVALIDPACKET(packet) || packet->dataSize > aPACKET_MAXDATA)
        return aErrParam;
    std::shared_ptr<packetFifo> fifo = sLookup(id);
    if (fifo == nullptr)
        return aErrParam;
    try {
        std::shared_ptr<Waiter> woken;
        {
            std::lock_guard<std::mutex> lock(fifo->mutex);
            if (!fifo->active)
                return aErrParam;
            aPacket stored = *packet;
            // Only the stored copy gets the new curSize; dataSize 8 gives curSize 10, and the
            // caller's packet is left unchanged.
            stored.curSize = static_cast<uint8_t>(packet->dataSize + 2);
            // Only the oldest waiter that wants the packet is woken, and it
            // gets the packet itself.
            for (const auto& waiter : fifo->waiters) {
                // Waiters are tried oldest first; one that already holds a handed packet has not
                // woken yet and is passed over.
                if (waiter->handed != nullptr || !sAccepts(waiter->proc, waiter->ref, &stored))
                    continue;
                waiter->handed = aPacket_Copy(&stored);
                if (waiter->handed != nullptr)
                    woken = waiter;
                break;  // without memory for the copy the packet is queued
            }
            if (woken == nullptr) {
                fifo->packets.push_back(stored);
                // The put that makes 1001 packets clears the queue, this packet included, and
                // still returns aErrNone. Watchers are not notified in that case, since the queue
                // is then empty.
                if (fifo->packets.size() > aPACKETFIFO_MAX)
                    fifo->packets.clear();
                else if (fifo->watchers > 0)
                    fifo->changed.notify_all();
            }
        }
        // Woken outside the lock, so that it does not wake only to wait for it.
        if (woken != nullptr)
            woken->wake.notify_one();
        return aErrNone;
    } catch (const std::bad_alloc&) {
        // Memory ran out while queueing or copying.
        return aErrResource;
    } catch (...) {
        return aErrUnknown;
    }
}

aPacket* aPacketFifo_Get(uint64_t id)
{
    return aPacketFifo_GetFirst(id, nullptr, nullptr);
}

aPacket* aPacketFifo_GetFirst(uint64_t id, aPacketFilterProc proc, const void* ref)
{
    std::shared_ptr<packetFifo> fifo = sLookup(id);
    if (fifo == nullptr)
        return nullptr;
    try {
        std::lock_guard<std::mutex> lock(fifo->mutex);
        // Oldest first; the first packet the filter accepts is taken, and the packets after it are
        // not offered.
        for (auto it = fifo->packets.begin(); it != fifo->packets.end(); ++it)
            if (sAccepts(proc, ref, &*it))
                return sStealPacketFromFifo(*fifo, it);
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

aPacket* aPacketFifo_Await(uint64_t id, uint64_t msTimeout)
{
    return sAwaitFirst(id, nullptr, nullptr, msTimeout, nullptr);
}

aPacket* aPacketFifo_AwaitFirst(uint64_t id, aPacketFilterProc proc, const void* ref, uint64_t msTimeout)
{
    return sAwaitFirst(id, proc, ref, msTimeout, nullptr);
}

aPacket* aPacketFifo_AwaitSince(uint64_t id, uint64_t msTimeout, uint64_t signalCount)
{
    return sAwaitFirst(id, nullptr, nullptr, msTimeout, &signalCount);
}

aPacket* aPacketFifo_AwaitFirstSince(uint64_t id, aPacketFilterProc proc, const void* ref, uint64_t msTimeout,
                                     uint64_t signalCount)
{
    return sAwaitFirst(id, proc, ref, msTimeout, &signalCount);
}

size_t aPacketFifo_DrainPackets(uint64_t id, aPacketFilterProc proc, const void* ref)
{
    std::shared_ptr<packetFifo> fifo = sLookup(id);
    if (fifo == nullptr)
        return 0;
    try {
        std::lock_guard<std::mutex> lock(fifo->mutex);
        const size_t before = fifo->packets.size();
        // With a null filter every packet is removed; remove_if keeps the remaining packets in
        // order.
        auto survivors = std::remove_if(fifo->packets.begin(), fifo->packets.end(),
                                        [&](const aPacket& p) { return sAccepts(proc, ref, &p); });
        fifo->packets.erase(survivors, fifo->packets.end());
        // The number of packets removed.
        return before - fifo->packets.size();
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Signal(uint64_t id)
{
    std::shared_ptr<packetFifo> fifo = sLookup(id);
    if (fifo == nullptr)
        return aErrNotFound;
    try {
        std::lock_guard<std::mutex> lock(fifo->mutex);
        // Waits that started before this line, or that were given an older count, return null.
        ++fifo->signals;
        fifo->wakeAll();
        return aErrNone;
    } catch (...) {
        return aErrUnknown;
    }
}

uint64_t aPacketFifo_SignalCount(uint64_t id)
{
    std::shared_ptr<packetFifo> fifo = sLookup(id);
    if (fifo == nullptr)
        return 0;
    try {
        std::lock_guard<std::mutex> lock(fifo->mutex);
        // An unknown id reads as 0.
        return fifo->signals;
    } catch (...) {
        return 0;
    }
}

bool aPacketFifo_AwaitNotEmptySince(uint64_t id, uint64_t msTimeout, uint64_t signalCount)
{
    const Clock::time_point deadline = sDeadline(msTimeout);
    std::shared_ptr<packetFifo> fifo = sLookup(id);
    if (fifo == nullptr)
        return false;
    try {
        std::unique_lock<std::mutex> lock(fifo->mutex);
        // Counted so that Put notifies this watcher. A packet handed straight to a filtered waiter
        // is never queued, so it does not wake the watcher.
        ++fifo->watchers;
        fifo->changed.wait_until(
            lock, deadline, [&]() { return !fifo->packets.empty() || fifo->signals != signalCount || !fifo->active; });
        --fifo->watchers;
        // False on timeout or signal, and after Destroy, which clears the queue as well as marking
        // it inactive.
        return !fifo->packets.empty() && fifo->active;
    } catch (...) {
        return false;
    }
}
