// Links of network sharing: client links to a sharing server, and the server
// put in front of a direct link.
#include "aDefs.h"
#include "aLinkRecord.h"
#include "aLinkSpec.h"
#include "aServer_ZeroMQ.h"
#include "aStream_ZeroMQClient.h"
#include "aTime.h"

namespace {

// Each query made by sAsk waits up to 1 s for its answer.
constexpr uint64_t kQueryWaitMs = 1000;
// The server details are tried up to 5 times, 10 ms apart. At worst this is 5 × (1 s + 1 s) of
// waiting plus 4 × 10 ms of pauses, about 10 s.
constexpr int kDetailsTries = 5;
constexpr uint64_t kDetailsPauseMs = 10;
constexpr uint8_t kModelQuery[] = {3, 0x48, 0x20};

// Numbers client links, so each new connection gets an entry of its own.
uint32_t _clientCount = 0;

// Queues one packet and returns the next inbound packet, whatever it is, or null after 1 s. The
// caller owns the result. With size 0 the packet has no bytes, and &address only supplies a
// non-null pointer. The local packet is destroyed at once because the link queues its own copy.
aPacket* sAsk(uint32_t linkId, uint8_t address, uint8_t size, const uint8_t* data)
{
    aPacket* packet = aPacket_CreateWithData(address, size, size > 0 ? data : &address);
    const aErr err = packet != nullptr ? aLink_PutPacket(linkId, packet) : aErrMemory;
    aPacket_Destroy(&packet);
    return err == aErrNone ? aLink_AwaitPacket(linkId, kQueryWaitMs) : nullptr;
}

// A good answer is an empty packet with a nonzero address, and that address becomes the module's.
// No answer gives aErrTimeout and any other packet gives aErrIO. The answer is destroyed in both
// cases.
aErr _aLink_GetModuleAddress(uint32_t linkId, uint8_t* address)
{
    aPacket* answer = sAsk(linkId, kSyncAddress, 0, nullptr);
    if (answer == nullptr)
        return aErrTimeout;
    const bool ok = answer->dataSize == 0 && answer->address != 0;
    if (ok)
        *address = answer->address;
    aPacket_Destroy(&answer);
    return ok ? aErrNone : aErrIO;
}

// The answer must come from the queried address, carry 4 bytes and echo the query's first byte.
// The model is the fourth byte, so data {3, a, b, 7} gives model 7.
aErr _aLink_GetModel(uint32_t linkId, uint8_t address, uint8_t* model)
{
    aPacket* answer = sAsk(linkId, address, sizeof kModelQuery, kModelQuery);
    if (answer == nullptr)
        return aErrTimeout;
    const bool ok = answer->dataSize == 4 && answer->address == address && answer->data[0] == kModelQuery[0];
    if (ok)
        *model = answer->data[3];
    aPacket_Destroy(&answer);
    return ok ? aErrNone : aErrIO;
}

// The module address is given to the server even when the query fails, in which case it is 0. The
// model is set only when both answers are good. Otherwise the server's FIFO is flushed before the
// caller tries again.
aErr _aLink_ConfigureServerDetails(uint32_t linkId, aServer* server)
{
    uint8_t address = 0;
    aErr err = _aLink_GetModuleAddress(linkId, &address);
    aServer_SetModuleAddress(server, address);
    uint8_t model = 0;
    if (err == aErrNone)
        err = _aLink_GetModel(linkId, address, &model);
    if (err == aErrNone)
        aServer_SetModel(server, model);
    else
        aServer_FlushFIFO(server);
    return err;
}

// A client link made for a server keeps a use of the served link, given up with it.
void sSetParent(uint32_t clientId, uint32_t parentId)
{
    // With a parent set, destroying the client link also gives up one use of the parent. An
    // unknown client id is ignored.
    aLinkHold hold(clientId);
    if (hold.entry() != nullptr)
        hold.entry()->parentLinkId = parentId;
}

}  // namespace

void aLinkNetwork_DestroyServer(aLinkEntry* entry)
{
    if (entry == nullptr || entry->server == nullptr)
        return;
    // The exchange hands the server to one caller only, so two callers cannot both destroy it.
    aServer* server = static_cast<aServer*>(entry->server.exchange(nullptr));
    if (server != nullptr)
        aServer_Destroy(&server);
}

uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t ref)
{
    aDebug_Printf(aDEBUG_LINK, "aLink_CreateClient - Address: %u, Port: %u, ref: %u)\n", address, port, ref);
    // Sharing by ref returns ref itself, and only when that link is listed and published.
    if (ref != 0) {
        if (aLinkRegistry_ShareByID(ref) == 0) {
            aDebug_Printf(aDEBUG_LINK, "The provided ref is invalid.\n");
            return 0;
        }
        aDebug_Printf(aDEBUG_LINK, "Using existing link - ConnectThroughLinkModule\n");
        return ref;
    }
    const uint32_t id = aLinkRegistry_Create(address, port, _clientCount, NWEAVE);
    aDebug_Printf(aDEBUG_LINK, "Client sCreate2 - Address: %u, port: %u, id: %u, _clientCount: %u\n", address, port, id,
                  _clientCount);
    // The counter advances even when the entry could not be made.
    ++_clientCount;
    if (id == 0)
        return 0;
    aStream* stream = nullptr;
    if (aStream_CreateClient(address, port, &stream) != aErrNone) {
        uint32_t dropped = id;
        aLink_Destroy(&dropped);
        return 0;
    }
    // Published only after a successful start, so nobody can share a link that is half made. No
    // handshake is run for client links.
    const bool ready = aLink_Init(id, stream) == id;
    if (!ready || aLink_Start(id) != aErrNone) {
        uint32_t dropped = id;
        aLink_Destroy(&dropped);
        return 0;
    }
    aLinkRegistry_Publish(id);
    return id;
}

uint32_t aLink_CreateServer(uint32_t linkId, uint16_t* port, uint32_t* address, bool localOnly)
{
    if (port == nullptr || address == nullptr || linkId == 0)
        return 0;
    // The hold keeps the direct link's entry from being freed while the server is set up or
    // reused.
    aLinkHold hold(linkId);
    aLinkEntry* entry = hold.entry();
    if (entry == nullptr) {
        aDebug_Printf(aDEBUG_LINK, "FAIL: sLookupEntryByID:\n");
        return 0;
    }
    if (aServer* served = static_cast<aServer*>(entry->server.load()); served != nullptr) {
        // Already served (a second connection shared the direct link): one more
        // client of that server, holding the use the caller was given.
        uint32_t interfaceAddress = 0;
        aServer_GetPort(served, port);
        aServer_GetInterface(served, &interfaceAddress);
        const uint32_t clientId = aLink_CreateClient(interfaceAddress, *port, 0);
        if (clientId == 0)
            return 0;
        sSetParent(clientId, linkId);
        *address = interfaceAddress;
        return clientId;
    }
    aServer* server = aServer_Create(linkId, *address, localOnly);
    if (server == nullptr) {
        aDebug_Printf(aDEBUG_LINK, "FAIL: aServer_Create:\n");
        return 0;
    }
    // Stored before starting. From now on, creators of a non-serial link to this module are
    // refused, and destroying the direct link also stops this server.
    entry->server = server;
    uint32_t interfaceAddress = 0;
    uint32_t clientId = 0;
    bool ok = false;
    if (aServer_Start(server) != aErrNone) {
        aDebug_Printf(aDEBUG_LINK, "FAIL: aServer_Start:\n");
    } else if (aServer_GetPort(server, port) != aErrNone) {
        aDebug_Printf(aDEBUG_LINK, "FAIL: aServer_GetPort:\n");
    } else if (aServer_GetInterface(server, &interfaceAddress) != aErrNone) {
        aDebug_Printf(aDEBUG_LINK, "FAIL: aServer_GetInterface:\n");
    } else if ((clientId = aLink_CreateClient(interfaceAddress, *port, 0)) == 0) {
        aDebug_Printf(aDEBUG_LINK, "FAIL: aLink_CreateClient:\n");
    } else {
        sSetParent(clientId, linkId);
        // Each try asks the module, through the new client link, for its address and model.
        for (int attempt = 0; attempt < kDetailsTries && !ok; ++attempt) {
            if (attempt > 0) {
                aDebug_Printf(aDEBUG_LINK, "FAIL: for _getDeviceInfo will try again. :\n");
                aTime_MSSleep(kDetailsPauseMs);
            }
            ok = _aLink_ConfigureServerDetails(clientId, server) == aErrNone;
        }
        if (!ok)
            aDebug_Printf(aDEBUG_LINK, "FAIL: NULL != _getDeviceInfo:\n");
    }
    // *address receives the interface actually served, which may differ from the one passed in (0
    // = loopback).
    if (ok) {
        *address = interfaceAddress;
        return clientId;
    }
    aDebug_Printf(aDEBUG_LINK, "Failed to create server\n");
    if (clientId != 0) {
        // The client link holds the caller's use of the direct link: keep it.
        sSetParent(clientId, 0);
        aLink_Destroy(&clientId);
    }
    // Clearing the slot lets a later call start a fresh server for this link.
    aLinkNetwork_DestroyServer(entry);
    return 0;
}
