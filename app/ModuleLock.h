// One update per module at a time: an exclusive flock on a file named after
// the module's serial number, released by the kernel when the process ends.
#pragma once

#include <cstdint>
#include <string>

class ModuleLock {
public:
    // Takes the lock (waiting briefly for a discovery that is looking at it).
    explicit ModuleLock(uint32_t serialNumber);
    ~ModuleLock();
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;

    // Another process holds the lock: an update of this module is running.
    bool busy() const { return m_busy; }
    const std::string& path() const { return m_path; }

    // True when another process updates the module; a look that leaves it
    // alone. Locks of this process do not count.
    static bool IsBusy(uint32_t serialNumber);

    // The lock directory: $TESSALINE_LOCK_DIR, /run/lock when writable, else
    // the temporary directory.
    static std::string Directory();

private:
    uint32_t m_serialNumber;
    std::string m_path;
    int m_fd = -1;
    bool m_busy = false;
};
