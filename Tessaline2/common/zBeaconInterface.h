// Process-wide lock around CZMQ's beacon interface setting: CZMQ keeps one
// interface for every beacon of the process, read when a beacon is configured,
// so whoever sets it holds the lock until its beacon is configured.
#ifndef TESSALINE_ZBEACONINTERFACE_H
#define TESSALINE_ZBEACONINTERFACE_H

#include <string>

// Refuses (false, no lock) unless the text is a dotted IPv4 address, empty or
// "*"; otherwise takes the lock, sets the interface and returns true locked.
bool zBeaconInterface_setAndLock(const char* interfaceText);
void zBeaconInterface_unlock();

// The same, saving the current interface first; restoreAndUnlock puts it back.
bool zBeaconInterface_backupSetAndLock(const char* interfaceText);
void zBeaconInterface_restoreAndUnlock();

// Copies of the current interface text and of the saved one. get and getBackup
// take the lock for the copy (never call them holding it); the AndLock forms
// return with the lock held (release it with zBeaconInterface_unlock).
std::string zBeaconInterface_get();
std::string zBeaconInterface_getAndLock();
std::string zBeaconInterface_getBackup();
std::string zBeaconInterface_getBackupAndLock();

#endif
