// A bounded queue between exactly one producer thread and one consumer
// thread, without locks: the reader thread hands stream callbacks to a Link's
// callback worker through it and never waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace Korvanta {

template <typename T> class LocklessQueue_SPSC {
public:
    // Holds at most capacity - 1 elements (2 to 65535).
    explicit LocklessQueue_SPSC(uint32_t capacity) : buffer(capacity), capacity(capacity) {}
    LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
    LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

    // Producer only. False when full (the element is not taken).
    bool push(T element)
    {
        const uint16_t next = _increment(tail.load());
        if (next == head.load())
            return false;
        buffer[next] = std::move(element);
        tail.store(next);
        return true;
    }

    // Consumer only. False when empty. The slot at `head` is never written
    // by the producer, so it is read after head moved onto it.
    bool pop(T* element)
    {
        if (head.load() == tail.load())
            return false;
        const uint16_t h = _increment(head.load());
        head.store(h);
        *element = std::move(buffer[h]);
        return true;
    }

    // Producer only: the next push would fail.
    bool full() const { return _increment(tail.load()) == head.load(); }

    // Consumer only.
    bool empty() const { return head.load() == tail.load(); }

    uint16_t _increment(uint16_t i) const { return i + 1u < capacity ? static_cast<uint16_t>(i + 1) : 0; }

private:
    std::vector<T> buffer;
    uint32_t capacity;
    std::atomic<uint16_t> tail{0};  // last written element
    std::atomic<uint16_t> head{0};  // last read element
};

}  // namespace Korvanta
