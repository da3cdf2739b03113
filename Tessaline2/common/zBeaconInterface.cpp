// Process-wide lock around CZMQ's beacon interface setting.
#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <mutex>

#include "aDefs.h"

namespace {

std::mutex _interfaceLock;
std::string _backupInterface;  // guarded by _interfaceLock

// Null is refused, an empty text or "*" passes as it is, and any other text must be a dotted IPv4
// address.
bool sAcceptable(const char* text)
{
    if (!text)
        return false;
    if (text[0] == '\0' || strcmp(text, "*") == 0)
        return true;
    in_addr address{};
    return inet_pton(AF_INET, text, &address) == 1;
}

void sLock(const char* function)
{
    aDebug_Printf(aDEBUG_BEACON, "%s PRE-LOCK\n", function);
    _interfaceLock.lock();
    aDebug_Printf(aDEBUG_BEACON, "%s LOCKED\n", function);
}

std::string sCurrent()
{
    const char* text = zsys_interface();
    return text ? text : "";
}

}  // namespace

bool zBeaconInterface_setAndLock(const char* interfaceText)
{
    // A rejected text returns false without taking the lock, so the caller unlocks only after a
    // true result.
    if (!sAcceptable(interfaceText))
        return false;
    sLock(__func__);
    zsys_set_interface(interfaceText);
    return true;
}

void zBeaconInterface_unlock()
{
    aDebug_Printf(aDEBUG_BEACON, "%s UNLOCKING\n", __func__);
    _interfaceLock.unlock();
}

bool zBeaconInterface_backupSetAndLock(const char* interfaceText)
{
    if (!sAcceptable(interfaceText))
        return false;
    sLock(__func__);
    // The setting in force is saved before the change, for restoreAndUnlock to put back.
    _backupInterface = sCurrent();
    zsys_set_interface(interfaceText);
    return true;
}

void zBeaconInterface_restoreAndUnlock()
{
    // Must be called on the thread that took the lock through one of the locking calls.
    zsys_set_interface(_backupInterface.c_str());
    aDebug_Printf(aDEBUG_BEACON, "%s: UNLOCKING\n", __func__);
    _interfaceLock.unlock();
}

// The mutex is not recursive, so this must not be called by a thread that already holds the lock
// from an AndLock call.
std::string zBeaconInterface_get()
{
    // CZMQ frees the old text when the setting changes: copy it under the lock.
    std::lock_guard<std::mutex> guard(_interfaceLock);
    return sCurrent();
}

std::string zBeaconInterface_getAndLock()
{
    // Returns with the lock held; the caller releases it with zBeaconInterface_unlock or
    // zBeaconInterface_restoreAndUnlock.
    sLock(__func__);
    return sCurrent();
}

std::string zBeaconInterface_getBackup()
{
    std::lock_guard<std::mutex> guard(_interfaceLock);
    return _backupInterface;
}

std::string zBeaconInterface_getBackupAndLock()
{
    sLock(__func__);
    return _backupInterface;
}
