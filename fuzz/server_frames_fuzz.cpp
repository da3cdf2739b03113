// Feeds arbitrary bytes to what the sharing server and its clients take from
// the network: a client's frame as a packet (only well-formed single packets
// pass, and they convert back to the same bytes), a stream broadcast as the
// client's link assembles it (packets never exceed their size), and frames as
// a UEIBytes gathering from two clients (pools stay bounded and are freed).
#include <cstdlib>
#include <cstring>

#include "aServerRecord.h"

namespace {

void sCheckFrame(const uint8_t* data, size_t size)
{
    aPacket* packet = aServer_PacketFromBytes(data, size);
    if (packet == nullptr)
        return;
    if (size < 2 || size > aPACKET_MAXWIRE || packet->dataSize != data[1] || packet->dataSize + 2u > size)
        abort();
    uint8_t wire[aPACKET_MAXWIRE];
    size_t written = 0;
    if (aPacket_GetBytes(packet, wire, sizeof wire, &written) != aErrNone || written != packet->dataSize + 2u ||
        memcmp(wire, data, written) != 0)
        abort();
    aPacket_Destroy(&packet);
}

// As the client's link reader sees a broadcast: bytes one by one into packets.
void sCheckBroadcast(const uint8_t* data, size_t size)
{
    aPacket* packet = aPacket_Create();
    for (size_t i = 0; i < size; ++i) {
        if (aPacket_AddByte(packet, data[i]) != aErrNone) {
            aPacket_Reset(packet);
            continue;
        }
        if (packet->dataSize > aPACKET_MAXDATA)
            abort();
        if (aPacket_IsComplete(packet))
            aPacket_Reset(packet);
    }
    aPacket_Destroy(&packet);
}

// Frames cut by their own length bytes, from two clients in turn.
void sCheckPools(const uint8_t* data, size_t size)
{
    zlist_t* pools = zlist_new();
    zframe_t* clients[2] = {zframe_new("a", 1), zframe_new("b", 1)};
    size_t at = 0;
    for (int turn = 0; at + 2 <= size; turn ^= 1) {
        const size_t length = data[at + 1] % (aPACKET_MAXDATA + 1) + 2u;
        if (at + length > size)
            break;
        aPacket* packet = aServer_PacketFromBytes(data + at, length);
        at += length;
        aPacketPool* complete = nullptr;
        aServer_OfferToPools(pools, clients[turn], packet, &complete);
        if (complete != nullptr && (zlist_size(complete->packets) == 0 || zlist_size(pools) > 2))
            abort();
        _packetPool_Destroy(&complete);
        aPacket_Destroy(&packet);
    }
    if (zlist_size(pools) > 2)
        abort();
    for (void* p = zlist_pop(pools); p != nullptr; p = zlist_pop(pools)) {
        aPacketPool* pool = static_cast<aPacketPool*>(p);
        _packetPool_Destroy(&pool);
    }
    zlist_destroy(&pools);
    zframe_destroy(&clients[0]);
    zframe_destroy(&clients[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sCheckFrame(data, size);
    sCheckBroadcast(data, size);
    sCheckPools(data, size);
    return 0;
}
