// The server record and the pieces its threads share; for the server's own
// files and its tests only.
#pragma once

#include <czmq.h>

#include <atomic>
#include <cstdint>

#include "aLinkSpec.h"
#include "aPacket.h"
#include "aServerDiscovery.h"
#include "aServer_ZeroMQ.h"

// Broker pipe signal that empties the reply queue.
constexpr uint8_t kServerSignalFlush = 5;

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

struct aServer {
    uint32_t linkId;
    uint32_t serialNumber;
    std::atomic<uint8_t> model;
    std::atomic<uint8_t> moduleAddress;
    uint32_t serverLinkType;
    bool localOnly;
    uint32_t interfaceAddress;
    zactor_t* broker;
    aServerDiscovery* discovery;
    bool usesBeacon;
    uint16_t frontendPort;
    zsock_t* frontend;
    zsock_t* streamFilterSide;
    zsock_t* streamBrokerSide;
    uint8_t streamBuffer[kStreamBufferSize];
    uint16_t streamLength;
    uint32_t beaconAddress;
    zlist_t* pools;  // aPacketPool*
    uint16_t expectedReplies;
    std::atomic<uint32_t> dropped;
    // The request whose answer the filter hands to the broker; 0 while none
    // is awaited. The broker sets it, the filter clears it at the last
    // packet of the answer (or the broker when the wait runs out).
    std::atomic<uint32_t> awaited;
    bool filterInstalled;
    // Set by each thread as its last use of the record (the actor's exit
    // signal follows).
    std::atomic<bool> brokerEnded;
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
// The filter's pipe to the broker carries stream batches and answers. An
// answer frame starts with a marker that no batch starts with (packet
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

// ---- Threads.
void _serverWorker_broker(zsock_t* pipe, void* server);
