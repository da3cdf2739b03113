#include "ModuleLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "Log.h"
#include "aTime.h"

namespace {

constexpr const char* kLockDirEnv = "TESSALINE_LOCK_DIR";
constexpr const char* kRunLock = "/run/lock";
// A discovery holds its look for microseconds; an update for minutes.
constexpr uint64_t kLockPatienceMs = 1000;
constexpr uint64_t kLockPollMs = 50;

std::mutex gHeldMutex;
// Serial numbers locked here, with the locking process (a forked child
// inherits the table, not the locks).
std::map<uint32_t, pid_t> gHeld;

bool sWritableDirectory(const char* path)
{
    return path != nullptr && *path != '\0' && ::access(path, W_OK | X_OK) == 0;
}

std::string sLockPath(uint32_t serialNumber)
{
    char name[64];
    std::snprintf(name, sizeof name, "/tessaline-updater-%08X.lock", serialNumber);
    return ModuleLock::Directory() + name;
}

}  // namespace

std::string ModuleLock::Directory()
{
    const char* chosen = std::getenv(kLockDirEnv);
    if (chosen != nullptr && *chosen != '\0')
        return chosen;
    if (sWritableDirectory(kRunLock))
        return kRunLock;
    const char* temporary = std::getenv("TMPDIR");
    return sWritableDirectory(temporary) ? temporary : "/tmp";
}

ModuleLock::ModuleLock(uint32_t serialNumber) : m_serialNumber(serialNumber), m_path(sLockPath(serialNumber))
{
    // Read access is enough for flock, and lets every user open the file.
    m_fd = ::open(m_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        // Not being able to lock must not stop an update; say what is lost.
        Log::log(DEBUG_Always,
                 "Warning: cannot open the lock file %s (%s); a second update of %08X would not be noticed\n",
                 m_path.c_str(), std::strerror(errno), serialNumber);
        return;
    }
    // Whatever the umask, other users must be able to open it to take it.
    if (::fchmod(m_fd, 0644) != 0)
        Log::log(DEBUG_Updater, "Lock file %s keeps its mode (%s)\n", m_path.c_str(), std::strerror(errno));
    const uint64_t start = aTime_GetMonotonicMSTicks();
    while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            Log::log(DEBUG_Always, "Warning: cannot lock %s (%s)\n", m_path.c_str(), std::strerror(errno));
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        if (aTime_GetMonotonicMSTicks() - start >= kLockPatienceMs) {
            m_busy = true;
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        aTime_MSSleep(kLockPollMs);
    }
    std::lock_guard<std::mutex> hold(gHeldMutex);
    gHeld[serialNumber] = ::getpid();
}

ModuleLock::~ModuleLock()
{
    if (m_fd < 0)
        return;
    {
        std::lock_guard<std::mutex> hold(gHeldMutex);
        gHeld.erase(m_serialNumber);
    }
    ::close(m_fd);  // releases the lock
}

bool ModuleLock::IsBusy(uint32_t serialNumber)
{
    {
        std::lock_guard<std::mutex> hold(gHeldMutex);
        const auto own = gHeld.find(serialNumber);
        if (own != gHeld.end() && own->second == ::getpid())
            return false;
    }
    const int fd = ::open(sLockPath(serialNumber).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;  // never locked
    const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}
