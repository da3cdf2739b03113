// ModuleLock: one holder per serial number across processes; a look from
// another process sees it, this process's own locks do not count as busy.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "ModuleLock.h"
#include "TempDir.h"

namespace {

constexpr uint32_t kSerial = 0x40F5849A;

// Runs `probe` in a child process; its answer comes back as the exit status.
bool inOtherProcess(const std::function<bool()>& probe)
{
    const pid_t child = fork();
    if (child == 0)
        _exit(probe() ? 0 : 1);
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ModuleLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        setenv("TESSALINE_LOCK_DIR", dir.path().c_str(), 1);
    }
    void TearDown() override { unsetenv("TESSALINE_LOCK_DIR"); }
    TempDir dir;
};

TEST_F(ModuleLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo)
{
    {
        ModuleLock held(kSerial);
        ASSERT_FALSE(held.busy());
        EXPECT_EQ(held.path(), dir.file("tessaline-updater-40F5849A.lock"));
        EXPECT_FALSE(ModuleLock::IsBusy(kSerial));  // our own
        EXPECT_TRUE(inOtherProcess([] { return ModuleLock(kSerial).busy(); }));
        EXPECT_TRUE(inOtherProcess([] { return ModuleLock::IsBusy(kSerial); }));
        // Another module is not affected.
        EXPECT_TRUE(inOtherProcess([] { return !ModuleLock(kSerial + 1).busy(); }));
    }
    EXPECT_TRUE(inOtherProcess([] { return !ModuleLock(kSerial).busy() && !ModuleLock::IsBusy(kSerial); }));
}

TEST_F(ModuleLockTest, LookingDoesNotCreateOrTakeTheLock)
{
    EXPECT_FALSE(ModuleLock::IsBusy(kSerial));
    EXPECT_NE(access(dir.file("tessaline-updater-40F5849A.lock").c_str(), F_OK), 0);
}

TEST(ModuleLockDirectory, RunLockUnlessOverridden)
{
    unsetenv("TESSALINE_LOCK_DIR");
    const std::string chosen = ModuleLock::Directory();
    if (access("/run/lock", W_OK | X_OK) == 0)
        EXPECT_EQ(chosen, "/run/lock");
    else
        EXPECT_NE(chosen, "/run/lock");
    setenv("TESSALINE_LOCK_DIR", "/somewhere/else", 1);
    EXPECT_EQ(ModuleLock::Directory(), "/somewhere/else");
    unsetenv("TESSALINE_LOCK_DIR");
}

}  // namespace
