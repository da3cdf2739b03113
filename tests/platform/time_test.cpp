/*
 * Tests aTime. osMSSleep splits a sleep into microsecond slices, each handed to a procedure. The
 * millisecond tick follows the wall clock. The monotonic tick never goes back, and aTime_MSSleep
 * never returns early.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <sys/time.h>
#include <vector>

#include "aTime.h"

namespace {

// Records each slice instead of sleeping, so the slicing can be checked without waiting.
void record(uint32_t microseconds, void* ref)
{
    static_cast<std::vector<uint32_t>*>(ref)->push_back(microseconds);
}

TEST(TimeSleep, CutsLongSleepsIntoSlicesBelowOneSecond)
{
    // Slices are capped at 999999 µs: 2500 ms is 2500000 µs, two full slices take 1999998, which
    // leaves 500002.
    const struct {
        uint64_t ms;
        std::vector<uint32_t> slices;
    } cases[] = {
        {0, {}},
        {1, {1000}},
        {999, {999000}},
        {1000, {999999, 1}},
        {2500, {999999, 999999, 500002}},
        {3000, {999999, 999999, 999999, 3}},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> slices;
        osMSSleep(c.ms, record, &slices);
        EXPECT_EQ(slices, c.slices) << c.ms;
    }
}

TEST(TimeSleep, SlicesAlwaysAddUpAndStayBelowTheLimit)
{
    const uint64_t durations[] = {1, 999, 1001, 12345, 999999, 1000000, 4000001};
    for (uint64_t ms : durations) {
        std::vector<uint32_t> slices;
        osMSSleep(ms, record, &slices);
        // The sum is kept in uint64_t because 4000001 ms is 4000001000 µs, which is more than
        // uint32_t holds.
        const uint64_t total = std::accumulate(slices.begin(), slices.end(), uint64_t{0});
        EXPECT_EQ(total, ms * 1000) << ms;
        for (uint32_t slice : slices) {
            ASSERT_GT(slice, 0u);
            ASSERT_LE(slice, aTIME_MAX_SLICE_US);
        }
    }
    osMSSleep(5, nullptr, nullptr);  // no procedure: nothing happens
}

TEST(TimeClock, FollowsTheWallClockInMilliseconds)
{
    struct timeval before;
    ASSERT_EQ(gettimeofday(&before, nullptr), 0);
    const uint64_t ticks = aTime_GetMSTicks();
    struct timeval after;
    ASSERT_EQ(gettimeofday(&after, nullptr), 0);
    // Both bounds truncate microseconds to milliseconds, as a tick can, so a reading taken between
    // the two calls lies within them.
    const uint64_t low = uint64_t(before.tv_sec) * 1000 + uint64_t(before.tv_usec) / 1000;
    const uint64_t high = uint64_t(after.tv_sec) * 1000 + uint64_t(after.tv_usec) / 1000;
    EXPECT_GE(ticks, low);
    EXPECT_LE(ticks, high);
}

TEST(TimeClock, MonotonicClockNeverGoesBack)
{
    uint64_t last = aTime_GetMonotonicMSTicks();
    // The first reading must be nonzero.
    EXPECT_GT(last, 0u);
    for (int i = 0; i < 1000; ++i) {
        const uint64_t now = aTime_GetMonotonicMSTicks();
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(TimeSleep, SleepsAtLeastTheRequestedTime)
{
    // A lower bound only: a sleep may overrun on a busy machine but never return early.
    const uint64_t start = aTime_GetMonotonicMSTicks();
    aTime_MSSleep(20);
    EXPECT_GE(aTime_GetMonotonicMSTicks() - start, 20u);
    aTime_MSSleep(0);
}

}  // namespace
