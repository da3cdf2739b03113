// Registry of links: ids (never reused), use counts, keys per transport, and
// the creation and destruction of links over a caller's stream.
#include <new>

#include "aDefs.h"
#include "aLinkRecord.h"
#include "aTime.h"
#include "packetfifo.h"

namespace {

constexpr uint32_t kAnonymousIdentifier = 0xFFFFFFFF;

struct Registry {
    aMutex* mutex;
    aLinkEntry* head;  // newest first
    uint32_t nextId;
};

// Never destroyed: links may outlive the unwinding of statics at exit.
Registry& _links()
{
    static Registry* registry = new Registry{aMutex_Create("aLink_Managed"), nullptr, 1};
    return *registry;
}

class RegistryLock {
public:
    RegistryLock() : ok_(aMutex_Lock(_links().mutex) == aErrNone) {}
    ~RegistryLock()
    {
        if (ok_)
            aMutex_Unlock(_links().mutex);
    }
    bool ok() const { return ok_; }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    bool ok_;
};

// Caller holds the registry lock.
aLinkEntry* sFindLocked(uint32_t id)
{
    for (aLinkEntry* e = _links().head; e != nullptr; e = e->next)
        if (e->id == id)
            return e;
    return nullptr;
}

// Caller holds the registry lock.
aLinkEntry* sExtractEntry(uint32_t id)
{
    Registry& registry = _links();
    for (aLinkEntry** at = &registry.head; *at != nullptr; at = &(*at)->next) {
        if ((*at)->id != id)
            continue;
        aLinkEntry* entry = *at;
        *at = entry->next;
        entry->next = nullptr;
        int remaining = 0;
        for (const aLinkEntry* e = registry.head; e != nullptr; e = e->next)
            ++remaining;
        aDebug_Printf(aDEBUG_LINK, "  sExtractEntry(%u) -  %d remaining\n", id, remaining);
        if (registry.head == nullptr)
            aDebug_Printf(aDEBUG_LINK, "NO MORE LINKS\n");
        return entry;
    }
    return nullptr;
}

// Caller holds the registry lock.
int sChangeUseCount(aLinkEntry* entry, int delta)
{
    entry->useCount = static_cast<int16_t>(entry->useCount + delta);
    aDebug_Printf(aDEBUG_LINK, " sChangeUseCount(%u, %+d) ==> %d\n", entry->id, delta, entry->useCount);
    return entry->useCount;
}

// Calls still inside an extracted link get this long to leave it.
constexpr uint64_t kReleaseWaitMs = 10000;

}  // namespace

aLinkEntry* aLinkRegistry_Acquire(uint32_t id)
{
    if (id == 0)
        return nullptr;
    RegistryLock lock;
    if (!lock.ok())
        return nullptr;
    aLinkEntry* entry = sFindLocked(id);
    if (entry != nullptr)
        ++entry->holds;
    return entry;
}

void aLinkRegistry_Release(aLinkEntry* entry)
{
    --entry->holds;
}

uint32_t aLinkRegistry_ShareByID(uint32_t id)
{
    RegistryLock lock;
    if (!lock.ok())
        return 0;
    aLinkEntry* entry = sFindLocked(id);
    if (entry == nullptr || !entry->ready)
        return 0;
    sChangeUseCount(entry, +1);
    return id;
}

void aLinkRegistry_Publish(uint32_t id)
{
    RegistryLock lock;
    aLinkEntry* entry = lock.ok() ? sFindLocked(id) : nullptr;
    if (entry != nullptr)
        entry->ready = true;
}

uint32_t aLinkRegistry_ShareByIdentifier(uint32_t identifier, uint32_t type, bool refuseServed, bool* refused)
{
    *refused = false;
    RegistryLock lock;
    if (!lock.ok())
        return 0;
    for (aLinkEntry* e = _links().head; e != nullptr; e = e->next) {
        if (e->identifier != identifier || e->type != type || !e->ready)
            continue;
        if (refuseServed && e->server != nullptr) {
            *refused = true;
            return 0;
        }
        sChangeUseCount(e, +1);
        const aLinkRecord* link = e->link;
        aDebug_Printf(aDEBUG_LINK, "Using already created object:(0x%08X, running:%d, state=%d)\n", identifier,
                      link != nullptr && link->running ? 1 : 0,
                      link != nullptr ? static_cast<int>(link->status.load()) : -1);
        return e->id;
    }
    return 0;
}

bool aLinkRegistry_DropUse(uint32_t id, int* remaining, aLinkEntry** extracted)
{
    *extracted = nullptr;
    *remaining = 0;
    RegistryLock lock;
    if (!lock.ok())
        return false;
    aLinkEntry* entry = sFindLocked(id);
    if (entry == nullptr)
        return false;
    *remaining = sChangeUseCount(entry, -1);
    if (*remaining <= 0)
        *extracted = sExtractEntry(id);
    return true;
}

bool aLinkRegistry_AwaitReleased(aLinkEntry* entry)
{
    const uint64_t start = aTime_GetMonotonicMSTicks();
    while (entry->holds.load() > 0) {
        if (aTime_GetMonotonicMSTicks() - start >= kReleaseWaitMs)
            return false;
        aTime_MSSleep(1);
    }
    return true;
}

uint32_t aLinkRegistry_Create(uint32_t identifier, uint32_t secondary, uint32_t tertiary, uint32_t type)
{
    aLinkEntry* entry = new (std::nothrow) aLinkEntry{};
    aLinkRecord* link = new (std::nothrow) aLinkRecord{};
    if (entry == nullptr || link == nullptr) {
        delete entry;
        delete link;
        return 0;
    }
    entry->identifier = identifier;
    entry->secondary = secondary;
    entry->tertiary = tertiary;
    entry->type = type;
    entry->link = link;
    entry->useCount = 1;
    RegistryLock lock;
    if (!lock.ok()) {
        delete entry;
        delete link;
        return 0;
    }
    Registry& registry = _links();
    if (registry.nextId == 0)
        registry.nextId = 1;  // 0 means "no link"
    entry->id = registry.nextId++;
    entry->next = registry.head;
    registry.head = entry;
    aDebug_Printf(aDEBUG_LINK, " sCreate2: ident0: %u, ident1: %u, ident2: %u, type: %u, new id: %u\n", identifier,
                  secondary, tertiary, type, entry->id);
    return entry->id;
}

uint32_t aLink_Create(aStream* stream)
{
    if (stream == nullptr)
        return 0;
    uint32_t id = aLinkRegistry_Create(kAnonymousIdentifier, 0, 0, 0);
    aDebug_Printf(aDEBUG_LINK, "\n sCreate(%08X)==>%u\n", kAnonymousIdentifier, id);
    if (id == 0) {
        aStream_Destroy(&stream);
        return 0;
    }
    // From here the record owns the stream, so destroying the link frees it.
    const bool ready = aLink_Init(id, stream) == id;
    if (!ready || aLink_Start(id) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    aLinkRegistry_Publish(id);
    return id;
}

namespace {

// The lock may fail to be had (a record torn down elsewhere): then the filter
// is left as it is, which the analysis cannot follow.
void sClearUserFilter(aLinkRecord* link) aNO_THREAD_SAFETY_ANALYSIS
{
    if (link->userFilterSema == nullptr || aMutex_Lock(link->userFilterSema) != aErrNone)
        return;
    link->userFilter = nullptr;
    link->userFilterRef = nullptr;
    aMutex_Unlock(link->userFilterSema);
}

}  // namespace

aErr aLink_Destroy(uint32_t* id)
{
    if (id == nullptr)
        return aErrParam;
    const uint32_t linkId = *id;
    *id = 0;
    aDebug_Printf(aDEBUG_LINK, "aLink_Destroy(%u)\n", linkId);
    int uses = 0;
    aLinkEntry* entry = nullptr;
    if (!aLinkRegistry_DropUse(linkId, &uses, &entry))
        return aErrParam;
    if (entry == nullptr) {
        aDebug_Printf(aDEBUG_LINK, "aLink_Destroy use_count: %d\n", uses);
        return aErrNone;
    }
    // Out of the registry: no new call can reach it, and no use can be added.
    aDebug_Printf(aDEBUG_LINK, "aLink_Destroy(%u) destroy link item\n", linkId);
    aLinkRecord* link = entry->link;
    // The reader thread's filter may be the server's: it goes first, under
    // its lock, so the reader is done with the server before the server is.
    if (link != nullptr && link->check == aLINK_CHECK)
        sClearUserFilter(link);
    // The server's clients are gone (each held a use): its actors end before the link stops.
    aLinkNetwork_DestroyServer(entry);
    if (link == nullptr) {
        delete entry;
        return aErrUnknown;
    }
    if (link->check == aLINK_CHECK) {
        link->closing = true;
        if (link->inFifo != 0)
            aPacketFifo_Signal(link->inFifo);
        aLink_Stop(link);
    }
    if (entry->parentLinkId != 0) {
        uint32_t parent = entry->parentLinkId;
        aLink_Destroy(&parent);
    }
    if (!aLinkRegistry_AwaitReleased(entry)) {
        // A call still inside the link: keeping the memory beats freeing it under that call.
        aDebug_Printf(aDEBUG_LINK, "aLink_Destroy(%u) still in use, record kept\n", linkId);
        return aErrBusy;
    }
    const aErr result = aLink_FreeRecord(&entry->link);
    delete entry;
    return result;
}
