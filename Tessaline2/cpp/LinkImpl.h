// Private state of a Link (not part of the public headers).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Link.h"
#include "LocklessQueue.h"
#include "aLogger.h"

namespace Korvanta::Tessaline {

using SharedStreamCallback = std::shared_ptr<const Link::StreamCallback>;

// One registration (a key with 0xFF wildcards) or the last streamed value of
// one exact key (module, command, option, index, subindex).
struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false;             // arrived and not yet read by a get
    SharedStreamCallback callback;  // null: values only
    void* ref = nullptr;
    uint32_t value = 0;
    uint64_t registration = 0;  // queued calls run only while it is live
};

// One callback call queued for the worker, with its own copy of the packet
// (held by value: the reader thread allocates nothing per sample).
struct asyncPacket {
    SharedStreamCallback callback;
    void* ref = nullptr;
    aPacket packet{};
    uint64_t registration = 0;
};

class Link::impl {
public:
    impl(Link* owner, const char* name);
    ~impl();

    aErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);
    // `shared`: a link id whose use the created link may share (0 for none).
    aErr connectHelper(uint32_t shared = 0);
    aErr linkCreateHelper(const linkSpec& spec, uint32_t shared);
    aErr waitForLink(int polls);
    void setSpecifier(const linkSpec& spec);

    // Streams (LinkStreams.cpp). Installing starts the callback worker;
    // removing clears every registration and joins it.
    aErr installStreamFilter(bool on);
    void queueAsyncCallback(const StreamEntry& entry, const aPacket* packet);
    static void asyncWork(impl* self);
    // Erases the entries of these keys and waits out a callback of theirs
    // that is running, so that their references may be freed afterwards.
    void forgetStreams(const std::vector<uint64_t>& keys);
    void retireRegistrations(const std::vector<uint64_t>& registrations);
    void stopAsyncWorker();

    Link* m_owner;
    uint32_t m_linkId = 0;
    aLogger* m_logger = nullptr;
    nWeaveConfig m_config;
    std::map<uint64_t, StreamEntry> m_streams;  // guarded by m_streamMutex
    std::mutex m_streamMutex;
    std::thread m_asyncThread;
    LocklessQueue_SPSC<asyncPacket> m_asyncQueue{500};
    std::atomic<bool> m_asyncStop{false};
    // The worker waits here (1 ms at most) while the queue is empty.
    std::mutex m_asyncWakeMutex;
    std::condition_variable m_asyncWake;
    std::atomic<bool> m_asyncIdle{false};
    std::atomic<uint64_t> m_asyncDropped{0};
    // Held by the worker while a callback runs; guards m_liveRegistrations.
    std::mutex m_callbackMutex;
    std::set<uint64_t> m_liveRegistrations;
    uint64_t m_nextRegistration = 0;  // guarded by m_streamMutex
    std::string m_name;
    std::unique_ptr<linkSpec> m_spec;
};

enum class UEIMatch { No, Error, Value };
// Tests a received packet against the expected uei (module, command, all 8
// option bits, low 5 index bits). An error answer's index byte and code are
// taken into the record.
UEIMatch ueiMatch(const aPacket* packet, const void* ref);

}  // namespace Korvanta::Tessaline
