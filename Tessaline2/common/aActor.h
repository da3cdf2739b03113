// Ending CZMQ actors that use records of ours.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

// After zactor_destroy: the actor's body has returned, and its last store to
// `ended` (release) is taken here (acquire), so freeing the record it used is
// ordered after that use also for the thread sanitizer, which cannot see
// CZMQ's own hand-over. Bounded: an actor that never ran leaves it false.
inline void aActor_AwaitEnded(const std::atomic<bool>& ended)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!ended.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
}
