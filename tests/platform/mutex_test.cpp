/*
 * Tests the aMutex C API: names of up to 255 characters are accepted and a null name becomes an
 * empty one, misuse returns error codes instead of blocking, only the owning thread can unlock,
 * and concurrent increments are serialised. Each test makes its own mutex and frees it through a
 * pointer to its handle, which Destroy sets to null on success.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "aMutex.h"

namespace {

TEST(Mutex, NamesUpTo255Characters)
{
    const struct {
        size_t length;
        bool made;
    } cases[] = {{0, true}, {1, true}, {255, true}, {256, false}, {1000, false}};
    for (const auto& c : cases) {
        const std::string name(c.length, 'n');
        aMutex* mutex = aMutex_Create(name.c_str());
        EXPECT_EQ(mutex != nullptr, c.made) << c.length;
        if (mutex != nullptr) {
            EXPECT_EQ(aMutex_Identifier(mutex), name);
            EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
            EXPECT_EQ(mutex, nullptr);
        }
    }
    // A null name is allowed and yields the empty identifier checked below.
    aMutex* unnamed = aMutex_Create(nullptr);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(aMutex_Identifier(unnamed), "");
    aMutex_Destroy(&unnamed);
}

TEST(Mutex, OwnerMisuseIsReportedNotDeadlocked)
{
    aMutex* mutex = aMutex_Create("misuse");
    ASSERT_NE(mutex, nullptr);
    // A thread that does not hold the mutex gets aErrPermission, and a relock by the owner gets
    // aErrDuplicate instead of deadlocking.
    EXPECT_EQ(aMutex_Unlock(mutex), aErrPermission) << "not locked by this thread";
    ASSERT_EQ(aMutex_Lock(mutex), aErrNone);
    EXPECT_EQ(aMutex_Lock(mutex), aErrDuplicate) << "relock by the owner";
    EXPECT_EQ(aMutex_TryLock(mutex), aErrBusy);
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrBusy) << "a held mutex is not freed";
    // A refused Destroy leaves the handle set, so the mutex can still be unlocked and freed below.
    EXPECT_NE(mutex, nullptr);
    EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
    EXPECT_EQ(aMutex_TryLock(mutex), aErrNone);
    EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
}

TEST(Mutex, OtherThreadsSeeItHeld)
{
    aMutex* mutex = aMutex_Create("shared");
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(aMutex_Lock(mutex), aErrNone);
    aErr tried = aErrNone;
    aErr unlocked = aErrNone;
    // The results are captured by reference and read only after join, so the two threads never
    // touch them at once.
    std::thread other([&] {
        tried = aMutex_TryLock(mutex);
        unlocked = aMutex_Unlock(mutex);
    });
    other.join();
    EXPECT_EQ(tried, aErrBusy);
    EXPECT_EQ(unlocked, aErrPermission) << "only the owner unlocks";
    EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
    aMutex_Destroy(&mutex);
}

TEST(Mutex, SerialisesUpdatesFromSeveralThreads)
{
    aMutex* mutex = aMutex_Create("counter");
    ASSERT_NE(mutex, nullptr);
    long counter = 0;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::thread threads[kThreads];
    for (std::thread& t : threads) {
        t = std::thread([&] {
            for (int i = 0; i < kRounds; ++i) {
                // On a failed lock the thread stops early, so the count below comes up short and
                // the test fails instead of hanging.
                if (aMutex_Lock(mutex) != aErrNone)
                    return;
                ++counter;
                aMutex_Unlock(mutex);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    // Four threads of 20000 rounds give 80000; long{kThreads} keeps the product in long.
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
}

TEST(Mutex, InvalidHandlesAreRefused)
{
    aMutex* none = nullptr;
    EXPECT_EQ(aMutex_Lock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_TryLock(nullptr), aErrParam);
    EXPECT_EQ(aMutex_Unlock(nullptr), aErrParam);
    // Both a pointer to a null handle and a null pointer are refused.
    EXPECT_EQ(aMutex_Destroy(&none), aErrParam);
    EXPECT_EQ(aMutex_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aMutex_Identifier(nullptr), nullptr);
}

}  // namespace
