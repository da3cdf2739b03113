// The server record and the pieces its threads share; for the server's own
// files and its tests only.
#pragma once

#include <czmq.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "aThread.h"

#include "aLinkSpec.h"
#include "aPacket.h"
#include "aServerDiscovery.h"
#include "aServer_ZeroMQ.h"

// Frames waiting for the broker beyond this are dropped (and counted).
constexpr size_t kInboxLimit = 4096;

constexpr uint32_t kPoolTtl = 2000;
constexpr size_t kStreamBufferSize = 4096;
// A stream batch leaves once it holds more than this (one more packet would not fit).
constexpr uint16_t kStreamFlushAt = 4065;

struct aPacketPool {
    zframe_t* identity;
    zlist_t* packets;  // aPacket*, in arrival order
    uint8_t lastSequence;
    uint32_t ttl;
};

// What other threads hand the broker: the link's reader thread its answers
// and stream batches, the owner a flush or the stop. One event descriptor
// wakes the broker for all of it, next to the clients' socket.
struct aServerInbox {
    std::mutex lock;
    std::deque<std::vector<uint8_t>> frames;
    bool flush = false;
    bool stop = false;
    int event = -1;
};

struct aServer {
    uint32_t linkId;
    uint32_t serialNumber;
    std::atomic<uint8_t> model;
    std::atomic<uint8_t> moduleAddress;
    uint32_t serverLinkType;
    bool localOnly;
    uint32_t interfaceAddress;
    aThread* broker;
    aServerDiscovery* discovery;
    bool usesBeacon;
    uint16_t frontendPort;
    zsock_t* frontend;
    aServerInbox inbox;
    uint8_t streamBuffer[kStreamBufferSize];
    uint16_t streamLength;
    uint32_t beaconAddress;
    zlist_t* pools;  // aPacketPool*
    std::atomic<uint32_t> dropped;
    // The request whose answer the filter hands to the broker; 0 while none
    // is awaited. The broker sets it, the filter clears it at the last
    // packet of the answer (or the broker when the wait runs out).
    std::atomic<uint32_t> awaited;
    bool filterInstalled;
};

// ---- Frames and packets.
// Wire form: address, length, data. Null (with a debug line) for anything
// that is not exactly one well-formed packet.
aPacket* aServer_PacketFromBytes(const uint8_t* data, size_t size);
aPacket* _zFrame_To_aPacket(zframe_t* frame);
zframe_t* _aPacket_To_zFrame(const aPacket* packet);

// ---- Predicates.
bool _isResponseRequired(const aPacket* packet, bool ueiBytesCheck);
bool _doesPacketContinue(const aPacket* packet);
bool _isBlacklistedPacket(const aPacket* packet);
bool _isDiscoveryConfigured(const aServer* server);
linkSpec _createNetworkSpec(const aServer* server);

// ---- Streaming clients: notes a client that asked for stream samples; true
// when the list grew.
bool _handleStreamEnable(zlist_t* streamingClients, const aPacket* packet, zframe_t* identity);
// Link filter on the served link's reader thread: batches stream samples and
// hands the awaited answer to the broker.
bool _streamingPacketFilter(const aPacket* packet, void* server);
// The filter hands the broker stream batches and answers. An answer starts with a marker that no batch starts with (packet
// addresses are even), the awaited request's number (4 bytes, big-endian),
// then the packet in wire form.
constexpr uint8_t kAnswerMarker = 0x01;
constexpr size_t kAnswerTagSize = 5;

// ---- Packet pools (multi-packet UEIBytes requests).
aPacketPool* _packetPool_Create(zlist_t* pools, zframe_t* identity, const aPacket* first);
void _packetPool_Destroy(aPacketPool** pool);

enum class PoolOffer { NotTaken, Taken, Complete };
// Offers a client's packet to the gathering. Complete hands the finished pool
// to the caller (*complete), already removed from the list.
PoolOffer aServer_OfferToPools(zlist_t* pools, zframe_t* identity, const aPacket* packet, aPacketPool** complete);

// Bounds and send rules of the clients' socket.
void aServer_ConfigureFrontend(zsock_t* frontend);

// Hands a frame to the broker; false (nothing kept) when it has too many waiting.
bool aServer_Post(aServer* server, const uint8_t* data, size_t size);

// ---- Threads.
void* _serverWorker_broker(void* server);
