// What the sharing server reads from and writes to its clients: packets in
// frames, the requests that expect answers, streaming requests, and the
// gathering of multi-packet UEIBytes requests.
#include <cstring>
#include <new>

#include "aDefs.h"
#include "aServerRecord.h"

namespace {

// Turns client frames (address, length, data) into packets and back, decides which client packets
// expect an answer or are blocked, builds the specifier that discovery publishes, records stream
// subscribers and gathers multi-packet UEIBytes requests into per-client pools. The stream filter
// runs on the link's reader thread and works with the broker only through the server record: it
// batches stream samples in streamBuffer, forwards the awaited answer while awaited is nonzero,
// and passes both on with aServer_Post, counting failures in dropped.
constexpr uint8_t kCmdForceRoute = 175;
constexpr uint8_t kCmdStream = 0x5D;
constexpr uint8_t kStreamEnableOption = 0x81;
constexpr uint8_t kStreamRequestSize = 7;

bool sIsUEIBytesPacket(const aPacket* packet)
{
    return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet);
}

bool sIsRoute(const aPacket* packet)
{
    return packet->address == kCmdForceRoute;
}

// The awaited answer goes straight to the broker; anything else (nothing
// awaited: a late or unasked packet) stays in the link's inbound queue, which
// the broker empties before each request.
bool sHandOverAnswer(aServer* server, const aPacket* packet)
{
    // Zero means no request waits, so the packet is left for the inbound queue.
    uint32_t awaited = server->awaited.load(std::memory_order_acquire);
    if (awaited == 0)
        return false;
    uint8_t bytes[kAnswerTagSize + aPACKET_MAXWIRE];
    bytes[0] = kAnswerMarker;
    // The tag is the marker, then awaited in big-endian order: 0x01020304 gives bytes 01 01 02 03
    // 04 (i=1 shifts by 24, i=4 by 0).
    for (size_t i = 1; i < kAnswerTagSize; ++i)
        bytes[i] = static_cast<uint8_t>(awaited >> (8 * (kAnswerTagSize - 1 - i)));
    size_t size = 0;
    if (aPacket_GetBytes(packet, bytes + kAnswerTagSize, aPACKET_MAXWIRE, &size) != aErrNone)
        return false;
    if (!aServer_Post(server, bytes, kAnswerTagSize + size))
        ++server->dropped;
    // The last packet of an answer clears awaited, but only if it still holds this number, so a
    // newer number already stored by the broker is kept.
    if (!_doesPacketContinue(packet))
        server->awaited.compare_exchange_strong(awaited, 0, std::memory_order_acq_rel);
    return true;
}

}  // namespace

aPacket* aServer_PacketFromBytes(const uint8_t* data, size_t size)
{
    // Requires at least the two header bytes, no more than a wire packet, and a declared length
    // that fits: {address, 3, a, b, c} with size 5 passes, while size 4 fails.
    if (data == nullptr || size < 2 || size > aPACKET_MAXWIRE || static_cast<size_t>(data[1]) + 2 > size) {
        aDebug_Printf(aDEBUG_SERVER, "Bad content packet: dSize: %d\n", static_cast<int>(size));
        return nullptr;
    }
    return aPacket_CreateWithData(data[0], data[1], data + 2);
}

aPacket* _zFrame_To_aPacket(zframe_t* frame)
{
    if (frame == nullptr)
        return nullptr;
    return aServer_PacketFromBytes(zframe_data(frame), zframe_size(frame));
}

zframe_t* _aPacket_To_zFrame(const aPacket* packet)
{
    uint8_t wire[aPACKET_MAXWIRE];
    size_t size = 0;
    if (aPacket_GetBytes(packet, wire, sizeof wire, &size) != aErrNone)
        return nullptr;
    return zframe_new(wire, size);
}

bool _doesPacketContinue(const aPacket* packet)
{
    return sIsUEIBytesPacket(packet) && aUEI_getBytesContinue(packet) != 0;
}

bool _isResponseRequired(const aPacket* packet, bool ueiBytesCheck)
{
    if (!aVALIDPACKET(packet) || sIsRoute(packet))
        return false;
    // When asked, a UEIBytes chunk that continues expects no answer of its own; force-route
    // packets never expect one.
    return !(ueiBytesCheck && _doesPacketContinue(packet));
}

bool _isBlacklistedPacket(const aPacket* packet)
{
    // Only a force-route packet carrying exactly one data byte is blocked.
    if (!aVALIDPACKET(packet) || !sIsRoute(packet) || packet->dataSize != 1)
        return false;
    aDebug_Printf(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
    return true;
}

bool _isDiscoveryConfigured(const aServer* server)
{
    return server != nullptr && server->model != 0;
}

linkSpec _createNetworkSpec(const aServer* server)
{
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    spec.type = static_cast<linkType>(server->serverLinkType);
    spec.serialNumber = server->serialNumber;
    spec.module = server->moduleAddress;
    spec.model = server->model;
    spec.ipAddress = server->beaconAddress;
    spec.ipPort = server->frontendPort;
    aDebug_Printf(aDEBUG_BEACON, "Creating Network Spec: Address: %u, Port: %u\n", spec.ipAddress, spec.ipPort);
    return spec;
}

bool _handleStreamEnable(zlist_t* streamingClients, const aPacket* packet, zframe_t* identity)
{
    // A stream enable is a 7-byte request with the stream command at data[0]; only option 0x81
    // adds a client.
    if (!aVALIDPACKET(packet) || packet->dataSize != kStreamRequestSize || packet->data[0] != kCmdStream)
        return false;
    if (packet->data[1] != kStreamEnableOption) {
        aDebug_Printf(aDEBUG_SERVER, "unknown stream enable: %d\n", packet->data[1]);
        return false;
    }
    // An identity already listed is not added twice, so each client receives each batch once.
    for (void* item = zlist_first(streamingClients); item != nullptr; item = zlist_next(streamingClients))
        if (zframe_eq(static_cast<zframe_t*>(item), identity))
            return false;
    // The list keeps its own copy of the identity.
    zlist_append(streamingClients, zframe_dup(identity));
    aDebug_Printf(aDEBUG_SERVER, "ZeroMQ - Streaming Enable - Size: %zu\n", zlist_size(streamingClients));
    aDebug_Printf(aDEBUG_SERVER, "Added stream entry\n");
    return true;
}

bool _streamingPacketFilter(const aPacket* packet, void* ref)
{
    aServer* server = static_cast<aServer*>(ref);
    bool consumed = false;
    if (aUEI_isStreamPacket(packet)) {
        const size_t size = static_cast<size_t>(packet->dataSize) + 2;
        // A sample is stored in wire form; one that does not fit is counted as dropped but still
        // consumed, so it never reaches the inbound queue.
        if (server->streamLength + size <= kStreamBufferSize) {
            uint8_t* at = server->streamBuffer + server->streamLength;
            at[0] = packet->address;
            at[1] = packet->dataSize;
            memcpy(at + 2, packet->data, packet->dataSize);
            server->streamLength = static_cast<uint16_t>(server->streamLength + size);
        } else {
            ++server->dropped;
        }
        consumed = true;
    }
    // A 2-byte packet whose first data byte is 0 counts as a heartbeat and flushes any partial
    // batch. A batch over 4065 bytes also leaves, for example once it reaches 4066.
    const bool heartbeat = packet->dataSize == 2 && packet->data[0] == 0;
    if ((heartbeat || server->streamLength > kStreamFlushAt) && server->streamLength > 0) {
        if (!aServer_Post(server, server->streamBuffer, server->streamLength))
            ++server->dropped;
        server->streamLength = 0;
    }
    // A heartbeat that is not a stream sample returns false and stays in the inbound queue; it is
    // never handed over as an answer.
    if (consumed || heartbeat)
        return consumed;
    return sHandOverAnswer(server, packet);
}

aPacketPool* _packetPool_Create(zlist_t* pools, zframe_t* identity, const aPacket* first)
{
    aPacketPool* pool = new (std::nothrow) aPacketPool{};
    if (pool == nullptr)
        return nullptr;
    pool->identity = zframe_dup(identity);
    pool->packets = zlist_new();
    pool->ttl = kPoolTtl;
    pool->lastSequence = 0;
    aPacket* copy = aPacket_Copy(first);
    if (pool->identity == nullptr || pool->packets == nullptr || copy == nullptr ||
        zlist_append(pool->packets, copy) != 0 || zlist_append(pools, pool) != 0) {
        // The copy is freed here only while it is not yet in the pool's list; once appended,
        // _packetPool_Destroy frees it with the pool.
        if (pool->packets != nullptr && zlist_size(pool->packets) == 0)
            aPacket_Destroy(&copy);
        _packetPool_Destroy(&pool);
        return nullptr;
    }
    return pool;
}

void _packetPool_Destroy(aPacketPool** pool)
{
    if (pool == nullptr || *pool == nullptr)
        return;
    if ((*pool)->packets != nullptr) {
        for (void* p = zlist_pop((*pool)->packets); p != nullptr; p = zlist_pop((*pool)->packets)) {
            aPacket* packet = static_cast<aPacket*>(p);
            aPacket_Destroy(&packet);
        }
        zlist_destroy(&(*pool)->packets);
    }
    zframe_destroy(&(*pool)->identity);
    delete *pool;
    *pool = nullptr;
}

PoolOffer aServer_OfferToPools(zlist_t* pools, zframe_t* identity, const aPacket* packet, aPacketPool** complete)
{
    *complete = nullptr;
    if (!aVALIDPACKET(packet) || !aUEI_isUEIPayload(packet))
        return PoolOffer::NotTaken;
    // Every UEI packet ages the pools; one that has waited too long is stale.
    aPacketPool* mine = nullptr;
    // The iterator moves on before a stale pool is removed, so the removal does not break the
    // walk. Every UEI packet from any client lowers each pool's ttl by one, so a pool lasts 2000
    // such packets before its removal.
    for (void* item = zlist_first(pools); item != nullptr;) {
        aPacketPool* pool = static_cast<aPacketPool*>(item);
        item = zlist_next(pools);
        if (pool->ttl == 0) {
            aDebug_Printf(aDEBUG_SERVER, "setUEIBytes is stale, destroying\n");
            zlist_remove(pools, pool);
            _packetPool_Destroy(&pool);
            continue;
        }
        --pool->ttl;
        if (mine == nullptr && zframe_eq(pool->identity, identity))
            mine = pool;
    }
    const uint8_t sequence = aUEI_getBytesSequence(packet);
    if (mine == nullptr) {
        // A gathering starts only with a full-size, continuing packet whose sequence is 0;
        // anything else from a client without a pool goes on as an ordinary packet.
        if (packet->dataSize != aPACKET_MAXDATA || !_doesPacketContinue(packet) || sequence != 0)
            return PoolOffer::NotTaken;
        return _packetPool_Create(pools, identity, packet) != nullptr ? PoolOffer::Taken : PoolOffer::NotTaken;
    }
    // Sequences wrap at 7 bits, so 0 follows 127. An out-of-order packet is swallowed and its pool
    // is left to expire.
    if (sequence != ((mine->lastSequence + 1) & 0x7F)) {
        aDebug_Printf(aDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. \n");
        return PoolOffer::Taken;
    }
    aPacket* copy = aPacket_Copy(packet);
    // When copying or appending fails, the packet is still reported as taken, and the pool keeps
    // its last sequence.
    if (copy == nullptr || zlist_append(mine->packets, copy) != 0) {
        aPacket_Destroy(&copy);
        return PoolOffer::Taken;
    }
    if (_doesPacketContinue(packet)) {
        mine->lastSequence = sequence;
        return PoolOffer::Taken;
    }
    // The final chunk completes the pool, which leaves the list so that the caller owns it and
    // must destroy it.
    zlist_remove(pools, mine);
    *complete = mine;
    return PoolOffer::Complete;
}
