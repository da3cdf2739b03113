// The link record and registry entry, shared by the engine and the registry
// only; everyone else addresses links by id through aLink.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "aLink.h"
#include "aMutex.h"
#include "aPacketLog.h"
#include "aThread.h"

#define aLINK_CHECK 0xCEED

struct aLinkRecord {
    uint32_t check;  // aLINK_CHECK while alive
    uint32_t linkId;
    std::atomic<bool> running;
    std::atomic<uint32_t> status;
    uint64_t inFifo;
    aPacket* rxPacket;  // reader thread only
    uint64_t outFifo;
    aThread* inThread;
    aThread* outThread;
    std::atomic<bool> inStarted;
    std::atomic<bool> outStarted;
    aStream* stream;                     // owned
    std::atomic<uint32_t> syncState;     // written by the reader thread
    uint8_t syncAddress;                 // reader thread only
    uint32_t syncResume;                 // reader thread only: state after a heartbeat in a handshake
    uint64_t lastSyncProgressMs;         // reader thread only: last announcement or answer
    uint32_t syncPending;                // reader thread only: announcements not yet answered
    std::atomic<aPacketLog*> packetLog;  // null until enabled; guarded by logSema
    uint32_t logSize;                    // capacity of a log not made yet; 0 = default
    aMutex* logSema;
    // Held by whoever writes to the stream: the writer thread while it takes
    // packets from the outbound queue and writes them, or a caller writing its
    // packet directly. One writer at a time keeps the packets in order.
    aMutex* writeSema;
    std::atomic<uint64_t> received;               // complete packets the reader has had
    std::atomic<uint64_t> receivedAtDirectWrite;  // `received` at the last direct write
    aLinkUserFilterProc userFilter;               // guarded by userFilterSema
    void* userFilterRef;
    aMutex* userFilterSema;
    std::atomic<bool> pooled;
    std::atomic<bool> closing;  // destroy under way: waits end at once
};

struct aLinkEntry {
    uint32_t id;
    uint32_t parentLinkId;
    std::atomic<void*> server;  // sharing server in front of the link, or null
    uint32_t identifier;
    uint32_t secondary;
    uint32_t tertiary;
    uint32_t type;
    int16_t useCount;
    aLinkRecord* link;
    aLinkEntry* next;
    std::atomic<int> holds;  // calls in progress on this entry (aLinkHold)
    bool ready;              // started: others may share it (registry lock)
};

// An entry held for the length of one call. A destroyed link's entry and
// record are freed only once no hold on them remains, so a call racing the
// last aLink_Destroy works on a stopped link instead of freed memory.
// Null (no hold) for an unknown id.
aLinkEntry* aLinkRegistry_Acquire(uint32_t id);
void aLinkRegistry_Release(aLinkEntry* entry);

class aLinkHold {
public:
    explicit aLinkHold(uint32_t id) : entry_(aLinkRegistry_Acquire(id)) {}
    ~aLinkHold()
    {
        if (entry_ != nullptr)
            aLinkRegistry_Release(entry_);
    }
    aLinkHold(const aLinkHold&) = delete;
    aLinkHold& operator=(const aLinkHold&) = delete;
    aLinkEntry* entry() const { return entry_; }
    // The entry's record when it is initialised, else null.
    aLinkRecord* link() const
    {
        return entry_ != nullptr && entry_->link != nullptr && entry_->link->check == aLINK_CHECK ? entry_->link
                                                                                                  : nullptr;
    }

private:
    aLinkEntry* entry_;
};

// New entry with a zeroed record and one use, its creator's; its id, or 0.
// Nobody else can share it before aLinkRegistry_Publish.
uint32_t aLinkRegistry_Create(uint32_t identifier, uint32_t secondary, uint32_t tertiary, uint32_t type);
// The creator has started the link: from now on it may be shared.
void aLinkRegistry_Publish(uint32_t id);
// Adds one use to a listed, published link, in one step with the look-up so
// that it cannot race the destroy of its last use. The id, or 0.
uint32_t aLinkRegistry_ShareByID(uint32_t id);
// The same by key. With refuseServed, a link that has a network server is
// not shared (*refused).
uint32_t aLinkRegistry_ShareByIdentifier(uint32_t identifier, uint32_t type, bool refuseServed, bool* refused);
// Gives up one use; false for an unknown id. When no use remains the entry
// leaves the registry in the same step and is handed to *extracted (null
// otherwise); *remaining is the count left.
bool aLinkRegistry_DropUse(uint32_t id, int* remaining, aLinkEntry** extracted);
// Waits (bounded) until no call holds an extracted entry; false when some
// call still does after the bound.
bool aLinkRegistry_AwaitReleased(aLinkEntry* entry);

// Stops and frees the entry's sharing server, if it has one.
void aLinkNetwork_DestroyServer(aLinkEntry* entry);

// Engine parts the registry drives.
aErr aLink_Stop(aLinkRecord* link);
// Releases the queues and the stream (kept: log, locks). The result of
// destroying the outbound queue.
aErr aLink_ReleaseStreamAndQueues(aLinkRecord* link);
// Releases everything and frees the record.
aErr aLink_FreeRecord(aLinkRecord** link);
