// One packet link to a module: discovery, connection, messages and packet log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "aError.h"
#include "aLinkSpec.h"
#include "aPacket.h"
#include "nWeaveConfig.h"
#include "uei.h"

namespace Korvanta::Tessaline {

class Link {
public:
    explicit Link(const char* name);
    Link(linkSpec spec, const char* name);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const char* getName() const;

    aErr setConfig(nWeaveConfig config);
    aErr getConfig(nWeaveConfig* config) const;
    aErr setLinkSpecifier(linkSpec spec);
    aErr getLinkSpecifier(linkSpec* spec) const;

    // Finds the module (by serial number, or the first of `model` when the
    // serial number is 0; model 0 takes any) and connects, falling back once to
    // the other transport when the configuration allows it.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
    // Opens the stored specifier.
    aErr connect();
    // Shares the other object's open link (a router and the modules behind it).
    aErr connectThroughLinkModule(Link& other);
    bool isConnected() const;
    // Link engine status, kLinkStatusPacketError (8) without a link.
    uint32_t getStatus() const;
    aErr disconnect();
    aErr reset();

    // Asks the connected module for its address on the module network.
    aErr getModuleAddress(uint8_t* address);

    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();
    aErr enablePooledPackets(bool pooled);

    // UEI messages. The module address must be even and non-zero.
    aErr sendUEI(uei message);
    aErr sendUEI(uei message, uint8_t subindex);
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* message);
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* message,
                    aPacketFilterProc filter);
    aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

    // Raw command packets: `command` followed by up to 27 bytes.
    aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
    // Waits up to 1000 ms for a packet from `address` whose first *length data
    // bytes equal `pattern`; stores its length and data (room for 28 bytes).
    aErr receivePacket(uint8_t address, const uint8_t* pattern, uint8_t* length, uint8_t* buffer);

    // Store slots of the module at `module`. Capacity and size are 16-bit
    // values; a whole slot is read or written between an open and a close,
    // write pieces checked by the module's sum of their bytes.
    aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity);
    aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size);
    aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length);
    // aErrOverrun when the slot holds more than `capacity`: the buffer then
    // holds its first `capacity` bytes and *length says so.
    aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity, size_t* length);
    // Factory data set `id` (0 to 15). Reading needs a buffer at least one
    // byte larger than the data set.
    aErr getFactoryData(uint8_t module, uint8_t id, uint8_t* buffer, size_t capacity, size_t* length);
    aErr setFactoryData(uint8_t module, uint8_t id, const uint8_t* data, size_t length);

    // ---- Stream samples: values a module pushes without being asked.

    // Elements of a stream key (createStreamKey), for getStreamKeyElement.
    enum STREAM_KEY : uint8_t {
        STREAM_KEY_MODULE_ADDRESS = 0,
        STREAM_KEY_CMD = 1,
        STREAM_KEY_OPTION = 2,
        STREAM_KEY_INDEX = 3,
        STREAM_KEY_SUBINDEX = 4,
    };
    // Packet type, data byte 3 of a stream packet.
    enum STREAM_PACKET : uint8_t {
        STREAM_PACKET_INVALID = 0,
        STREAM_PACKET_U8 = 1,
        STREAM_PACKET_U16 = 2,
        STREAM_PACKET_U32 = 3,
        STREAM_PACKET_BYTES = 4,
        STREAM_PACKET_SUBINDEX_U8 = 5,
        STREAM_PACKET_SUBINDEX_U16 = 6,
        STREAM_PACKET_SUBINDEX_U32 = 7,
    };
    // Called on the link's callback worker thread with a copy of the stream
    // packet; the result is ignored. The packet is valid for the call only.
    using StreamCallback = std::function<uint8_t(const aPacket* packet, void* ref)>;
    struct StreamStatusEntry {
        uint64_t key;
        uint32_t value;
    };

    // Bits 39..32 subindex, 31..24 module, 23..16 command, 15..8 option,
    // 7..0 index; 0xFF in any element but the module is a wildcard.
    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex);
    static uint8_t getStreamKeyElement(uint64_t key, uint8_t selector);
    // Mask i (0 to 14) wildcards one of the 15 combinations of index, option,
    // command and subindex; 0 for any other i.
    static uint64_t _getGenericStreamKeyMask(int i);
    static bool isStreamPacket(const aPacket* packet);
    static bool getStreamPacketType(const aPacket* packet, STREAM_PACKET* type);
    static bool isStreamSample(const aPacket* packet);
    static bool isSubindexType(STREAM_PACKET type);
    // aErrPacket for anything but a well-formed sample, aErrSize for a bytes stream.
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex);
    static aErr getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

    // Subscribes to (or, enable false, unsubscribes from) the values matching
    // the key, 0xFF wildcarding command, option or index, and tells the
    // module. After an unsubscribe returns, no callback of it runs any more.
    // A module's refusal is the result and leaves no registration behind.
    aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                StreamCallback callback, void* ref);
    aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    // Asks the module whether it streams anything.
    aErr isLinkStreaming(uint8_t module, uint8_t* enabled);
    // Stored stream value of exactly that key: aErrNotFound when none, aErrNone
    // when fresh (then marked read), aErrStreamStale when read before.
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                        uint32_t* value);
    // Keys held (registrations and stored values) whose elements equal the
    // arguments, 0xFF matching anything.
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                 uint8_t subindex, bool lock = true);
    // Stored values (not registrations) under the key; aErrSize when more
    // than `capacity` exist (the first `capacity` are written).
    aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                         StreamStatusEntry* entries, size_t capacity, size_t* count);
    // Callback calls dropped because the worker's queue (499 calls) was full.
    uint64_t getStreamCallbackDrops() const;
    // The reader thread's tap: takes every stream packet while installed.
    static bool linkStreamFilter(const aPacket* packet, void* impl);

    // Answer filter of UEI exchanges (reference: the expected uei, filled on acceptance).
    static uint8_t sUEIFilter(const aPacket* packet, const void* ref);

    class impl;

private:
    std::unique_ptr<impl> m_impl;
};

// Waits for a new link to come up, by the status that `status` reports: polls
// every 10 ms at most `polls` times while the link is stopped, starting or
// syncing. Exposed so that the outcome of every status can be checked.
aErr Link_waitForStatus(uint32_t (*status)(void* ref), void* ref, int polls);

}  // namespace Korvanta::Tessaline
