// Link: stream subscriptions. The reader thread's filter keeps the last value
// of every streamed option and queues callback calls; a worker thread of the
// Link runs them, so the reader never runs user code.
#include <chrono>

#include "Link.h"
#include "LinkImpl.h"
#include "aLink.h"

namespace Korvanta::Tessaline {

namespace {

// 0xFF in any key field means "any value"; registrations store it as the subindex, and callers may
// pass it to filterActiveStreamKeys.
constexpr uint8_t kWildcard = 0xFF;
// Option codes of the cmdSTREAM request that registerStreamCallback sends to start or stop a
// stream on the module.
constexpr uint8_t kStreamEnable = 0x81;
constexpr uint8_t kStreamDisable = 0x82;
constexpr uint8_t kStreamingOption = 1;
// One mask for each non-empty choice among the four fields index, option, command and subindex:
// 2^4 - 1 = 15.
constexpr int kGenericMasks = 15;
// Upper bound on one idle wait of the callback worker, so its stop flag is tested at least this
// often.
constexpr auto kWorkerIdle = std::chrono::milliseconds(1);

// Set on a callback worker thread: the Link whose callbacks it runs.
thread_local const Link::impl* tCallbackWorkerOf = nullptr;

// Rejects the wildcard and every odd address.
bool sValidStreamModule(uint8_t module)
{
    return module != kWildcard && (module & 1) == 0;
}

// Data length of a single sample of each type (0: never a sample).
size_t _checkStreamSampleLength(Link::STREAM_PACKET type)
{
    // Subindex kinds are one byte longer than their plain kinds because the subindex sits at
    // data[4], before the timestamp; BYTES and unknown kinds give 0.
    switch (type) {
    case Link::STREAM_PACKET_U8: return 14;
    case Link::STREAM_PACKET_U16: return 15;
    case Link::STREAM_PACKET_U32: return 17;
    case Link::STREAM_PACKET_SUBINDEX_U8: return 15;
    case Link::STREAM_PACKET_SUBINDEX_U16: return 16;
    case Link::STREAM_PACKET_SUBINDEX_U32: return 18;
    default: return 0;
    }
}

// Only called for sample kinds; U32 and its subindex kind take the default of 4 bytes.
size_t sValueSize(Link::STREAM_PACKET type)
{
    switch (type) {
    case Link::STREAM_PACKET_U8:
    case Link::STREAM_PACKET_SUBINDEX_U8: return 1;
    case Link::STREAM_PACKET_U16:
    case Link::STREAM_PACKET_SUBINDEX_U16: return 2;
    default: return 4;
    }
}

bool sElementMatches(uint8_t wanted, uint8_t element)
{
    return wanted == kWildcard || wanted == element;
}

}  // namespace

// ---- keys and packets ---------------------------------------------------------

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex)
{
    // Layout from the low byte: index, option, command, module, then subindex in bits 32 to 39.
    // Example: module 2, command 0x10, option 1, index 0, subindex 0xFF gives 0xFF02100100.
    return static_cast<uint64_t>(subindex) << 32 | static_cast<uint64_t>(module) << 24 |
           static_cast<uint64_t>(command) << 16 | static_cast<uint64_t>(option) << 8 | index;
}

uint8_t Link::getStreamKeyElement(uint64_t key, uint8_t selector)
{
    // Unknown selectors give 0.
    switch (selector) {
    case STREAM_KEY_MODULE_ADDRESS: return static_cast<uint8_t>(key >> 24);
    case STREAM_KEY_CMD: return static_cast<uint8_t>(key >> 16);
    case STREAM_KEY_OPTION: return static_cast<uint8_t>(key >> 8);
    case STREAM_KEY_INDEX: return static_cast<uint8_t>(key);
    case STREAM_KEY_SUBINDEX: return static_cast<uint8_t>(key >> 32);
    default: return 0;
    }
}

uint64_t Link::_getGenericStreamKeyMask(int i)
{
    // An out-of-range i gives 0, which leaves a key unchanged when OR-ed in.
    if (i < 0 || i >= kGenericMasks)
        return 0;
    // Bit 0 index, 1 option, 2 command, 3 subindex: every non-empty combination in order.
    const int combination = i + 1;
    // Example: i = 0 gives 0xFF (index only), i = 7 gives combination 8 (the subindex byte alone),
    // and i = 14 sets all four fields. The module byte is never masked, so a generic match stays
    // on one module.
    uint64_t mask = 0;
    if (combination & 1)
        mask |= 0xFFull;
    if (combination & 2)
        mask |= 0xFF00ull;
    if (combination & 4)
        mask |= 0xFF0000ull;
    if (combination & 8)
        mask |= 0xFF00000000ull;
    return mask;
}

bool Link::isStreamPacket(const aPacket* packet)
{
    return aUEI_isStreamPacket(packet);
}

bool Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* type)
{
    STREAM_PACKET found = STREAM_PACKET_INVALID;
    // A packet with a byte-sequence or continuation marker counts as BYTES whatever data[3] holds;
    // otherwise data[3] must lie in the sample range.
    if (aUEI_isStreamPacket(packet)) {
        if (aUEI_getBytesSequence(packet) != 0 || aUEI_getBytesContinue(packet) != 0)
            found = STREAM_PACKET_BYTES;
        else if (packet->data[3] >= STREAM_PACKET_U8 && packet->data[3] <= STREAM_PACKET_SUBINDEX_U32)
            found = static_cast<STREAM_PACKET>(packet->data[3]);
    }
    // type may be null; when it is not, it receives INVALID if nothing matched.
    if (type)
        *type = found;
    return found != STREAM_PACKET_INVALID;
}

bool Link::isStreamSample(const aPacket* packet)
{
    STREAM_PACKET type = STREAM_PACKET_INVALID;
    // BYTES packets and samples of the wrong size are both rejected.
    return getStreamPacketType(packet, &type) && type != STREAM_PACKET_BYTES &&
           packet->dataSize == _checkStreamSampleLength(type);
}

bool Link::isSubindexType(STREAM_PACKET type)
{
    return type >= STREAM_PACKET_SUBINDEX_U8 && type <= STREAM_PACKET_SUBINDEX_U32;
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex)
{
    STREAM_PACKET type = STREAM_PACKET_INVALID;
    if (!getStreamPacketType(packet, &type))
        return aErrPacket;
    if (type == STREAM_PACKET_BYTES)
        return aErrSize;
    if (packet->dataSize != _checkStreamSampleLength(type))
        return aErrPacket;
    // Sample layout after the four header bytes: the optional subindex, an 8-byte timestamp read
    // as high then low 32-bit word, then the value.
    size_t at = 4;
    const uint8_t sub = isSubindexType(type) ? packet->data[at++] : 0;
    const uint64_t stamp =
        static_cast<uint64_t>(aUEI_RetrieveInt(&packet->data[at])) << 32 | aUEI_RetrieveInt(&packet->data[at + 4]);
    at += 8;
    uint32_t sampled = 0;
    // The value is read most significant byte first: U16 bytes 0x12 0x34 give 0x1234.
    for (size_t i = 0; i < sValueSize(type); ++i)
        sampled = sampled << 8 | packet->data[at + i];
    // Outputs are written only on success, and each may be null.
    if (timestamp)
        *timestamp = stamp;
    if (value)
        *value = sampled;
    if (subindex)
        *subindex = sub;
    return aErrNone;
}

aErr Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low)
{
    if (high)
        *high = static_cast<uint32_t>(timestamp >> 32);
    if (low)
        *low = static_cast<uint32_t>(timestamp);
    return aErrNone;
}

// ---- reader side ----------------------------------------------------------------

bool Link::linkStreamFilter(const aPacket* packet, void* ref)
{
    // ref is the impl that installStreamFilter passed to aLink_InstallUserPacketFilter.
    impl* self = static_cast<impl*>(ref);
    STREAM_PACKET type = STREAM_PACKET_INVALID;
    // Non-stream packets and a missing impl return false; every stream packet, whether a sample or
    // not, returns true.
    if (!self || !getStreamPacketType(packet, &type))
        return false;
    // Plain sample kinds get subindex 0, not the wildcard. Their values are therefore kept under a
    // key with subindex 0, and a registration with subindex 0xFF is reached through the generic
    // masks.
    const uint8_t subindex = isSubindexType(type) ? packet->data[4] : 0;
    const uint64_t key = createStreamKey(packet->address, packet->data[0], packet->data[1] & ueiOPTION_MASK,
                                         packet->data[2] & ueiSPECIFIER_INDEX_MASK, subindex);
    uint32_t value = 0;
    // value stays 0 for BYTES and wrong-sized packets; only samples update stored values.
    const bool sample = getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

    // Held across lookup, queueing and insertion, so registerStreamCallback and forgetStreams
    // cannot change an entry in between.
    std::lock_guard<std::mutex> lock(self->m_streamMutex);
    auto& streams = self->m_streams;
    const auto exact = streams.find(key);
    // An exact entry has its callback queued for every stream packet but its value updated only
    // for samples; fresh marks a value that getStreamValue has not yet returned.
    if (exact != streams.end()) {
        self->queueAsyncCallback(exact->second, packet);
        if (sample) {
            exact->second.value = value;
            exact->second.fresh = true;
        }
    }
    bool matched = false;
    for (int i = 0; i < kGenericMasks; ++i) {
        // Example: a U16 sample with key 0x0002100100 and mask 0xFF00000000 looks up 0xFF02100100,
        // the registration made for module 2, command 0x10, option 1, index 0.
        const uint64_t generic = key | _getGenericStreamKeyMask(i);
        if (generic == key)
            continue;  // a sample that carries 0xFF itself: already the exact entry
        const auto registration = streams.find(generic);
        if (registration == streams.end())
            continue;
        matched = true;
        self->queueAsyncCallback(registration->second, packet);
    }
    // A sample that matched only registrations gets its own entry without a callback, so
    // getStreamValue can find its value by the concrete key; later samples then update it as the
    // exact entry.
    if (exact == streams.end() && matched && sample) {
        StreamEntry stored;
        stored.key = key;
        stored.fresh = true;
        stored.value = value;
        streams.emplace(key, std::move(stored));
    }
    return true;
}

void Link::impl::queueAsyncCallback(const StreamEntry& entry, const aPacket* packet)
{
    // Value-only entries, from enableStream or created by the filter, queue nothing.
    if (!entry.callback)
        return;
    // Tested first so that a slow subscriber costs the reader no copy.
    if (m_asyncQueue.full() ||
        !m_asyncQueue.push(asyncPacket{entry.callback, entry.ref, *packet, entry.registration})) {
        // Each lost call is counted; getStreamCallbackDrops reports the total.
        m_asyncDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The worker tests the queue after raising its idle flag, so either it
    // sees this call or this sees the flag.
    if (m_asyncIdle.load())
        m_asyncWake.notify_one();
}

// ---- worker -------------------------------------------------------------------------

void Link::impl::asyncWork(impl* self)
{
    // Lets retireRegistrations, registerStreamCallback and stopAsyncWorker tell when they are
    // running inside one of this Link's callbacks.
    tCallbackWorkerOf = self;
    while (!self->m_asyncStop.load()) {
        asyncPacket call;
        // The stop signal is tested between callbacks, so a stop waits for
        // one callback at most.
        while (!self->m_asyncStop.load() && self->m_asyncQueue.pop(&call)) {
            {
                // The callback lock makes retireRegistrations wait for a running callback. The
                // live-set check skips calls that were queued before their registration was
                // retired or replaced.
                std::lock_guard<std::mutex> lock(self->m_callbackMutex);
                if (self->m_liveRegistrations.count(call.registration))
                    (*call.callback)(&call.packet, call.ref);
            }
            // Releases this call's share of the callback once the lock is gone, so the worker
            // keeps no callback alive while it waits.
            call.callback.reset();
        }
        // Sleeping a fixed millisecond would let a fast stream overfill the
        // queue; the reader wakes the worker instead, and the bound keeps
        // the stop signal tested.
        std::unique_lock<std::mutex> lock(self->m_asyncWakeMutex);
        // Set under the wake mutex before the predicate tests the queue, which is the order the
        // comment in queueAsyncCallback relies on.
        self->m_asyncIdle.store(true);
        self->m_asyncWake.wait_for(lock, kWorkerIdle,
                                   [self] { return self->m_asyncStop.load() || !self->m_asyncQueue.empty(); });
        self->m_asyncIdle.store(false);
    }
    tCallbackWorkerOf = nullptr;
}

void Link::impl::stopAsyncWorker()
{
    // A callback cannot join its own thread; the worker then runs on, idle,
    // until the next start reuses it or the link object goes.
    if (!m_asyncThread.joinable() || tCallbackWorkerOf == this)
        return;
    // Cleared after the join so that a later installStreamFilter(true) can start a new worker that
    // does not stop at once.
    m_asyncStop.store(true);
    m_asyncWake.notify_one();
    m_asyncThread.join();
    m_asyncStop.store(false);
    // Calls still queued are never run: the filter that fed them is gone.
    asyncPacket call;
    // Drained on this thread, which is now the only one touching the queue.
    while (m_asyncQueue.pop(&call))
        call.callback.reset();
}

void Link::impl::retireRegistrations(const std::vector<uint64_t>& registrations)
{
    if (registrations.empty())
        return;
    // Taking the callback lock waits for a running callback; a callback that
    // unsubscribes already holds it.
    std::unique_lock<std::mutex> lock(m_callbackMutex, std::defer_lock);
    // The worker holds the callback lock while a callback runs, and locking a std::mutex the same
    // thread already holds would deadlock.
    if (tCallbackWorkerOf != this)
        lock.lock();
    // Once an id is erased, asyncWork skips any queued call that carries it.
    for (uint64_t registration : registrations)
        m_liveRegistrations.erase(registration);
}

void Link::impl::forgetStreams(const std::vector<uint64_t>& keys)
{
    // Registrations are retired only after the stream lock is released. A callback holding the
    // callback lock may take the stream lock, so waiting for the callback lock while holding the
    // stream lock could deadlock.
    std::vector<uint64_t> retired;
    {
        std::lock_guard<std::mutex> lock(m_streamMutex);
        for (uint64_t key : keys) {
            const auto entry = m_streams.find(key);
            // Keys no longer in the map are skipped; entries without a callback have registration
            // 0 and retire nothing.
            if (entry == m_streams.end())
                continue;
            if (entry->second.registration)
                retired.push_back(entry->second.registration);
            m_streams.erase(entry);
        }
    }
    retireRegistrations(retired);
}

aErr Link::impl::installStreamFilter(bool on)
{
    if (on) {
        // Without an open link (id 0) there is nothing to filter.
        if (m_linkId == 0)
            return aErrConnection;
        // Installed again on every call with on true; the worker thread is started only when none
        // is joinable.
        const aErr result = aLink_InstallUserPacketFilter(m_linkId, Link::linkStreamFilter, this);
        if (result != aErrNone)
            return result;
        if (!m_asyncThread.joinable())
            m_asyncThread = std::thread(asyncWork, this);
        return aErrNone;
    }
    // Removing the filter waits for a filter call in progress: nothing is
    // queued after this.
    aErr result = aErrNone;
    // Without a link id only the local state is cleared, and the result stays aErrNone.
    if (m_linkId != 0)
        result = aLink_InstallUserPacketFilter(m_linkId, nullptr, nullptr);
    std::vector<uint64_t> retired;
    {
        std::lock_guard<std::mutex> lock(m_streamMutex);
        for (const auto& [key, entry] : m_streams)
            if (entry.registration)
                retired.push_back(entry.registration);
        m_streams.clear();
    }
    retireRegistrations(retired);
    stopAsyncWorker();
    return result;
}

// ---- application side -------------------------------------------------------------

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                  StreamCallback callback, void* ref)
{
    if (!sValidStreamModule(module))
        return aErrParam;
    // Registrations always carry the wildcard subindex, so one registration covers every subindex
    // of the stream.
    const uint64_t key = createStreamKey(module, command, option, index, kWildcard);
    uint64_t replaced = 0;
    bool empty = false;
    if (enable) {
        uint64_t registration = 0;
        {
            std::lock_guard<std::mutex> lock(m_impl->m_streamMutex);
            // Each enable takes a fresh id from the counter, even without a callback, so a call
            // still queued for a replaced registration of the same key fails the live check.
            registration = ++m_impl->m_nextRegistration;
        }
        // Live before the reader can queue a call of it.
        if (callback) {
            // On the worker thread the running callback already holds the callback lock.
            std::unique_lock<std::mutex> lock(m_impl->m_callbackMutex, std::defer_lock);
            if (tCallbackWorkerOf != m_impl.get())
                lock.lock();
            m_impl->m_liveRegistrations.insert(registration);
        }
        std::lock_guard<std::mutex> lock(m_impl->m_streamMutex);
        // Creates the entry when it is missing; a second enable of the same key replaces callback
        // and ref and retires the old registration below.
        StreamEntry& entry = m_impl->m_streams[key];
        replaced = entry.registration;
        entry.key = key;
        // Held by a shared pointer, so calls already queued keep the callable alive after this
        // entry changes or goes.
        entry.callback = callback ? std::make_shared<const StreamCallback>(std::move(callback)) : nullptr;
        entry.ref = ref;
        entry.registration = entry.callback ? registration : 0;
    } else {
        // Disabling forgets every entry with that module, command, option and index and any
        // subindex, including value entries the filter created; wildcards in the arguments widen
        // the match further.
        m_impl->forgetStreams(filterActiveStreamKeys(module, command, option, index, kWildcard));
        std::lock_guard<std::mutex> lock(m_impl->m_streamMutex);
        empty = m_impl->m_streams.empty();
    }
    // Retired outside the stream lock, for the same reason as in forgetStreams.
    if (replaced)
        m_impl->retireRegistrations({replaced});

    // The filter and worker run only while the map holds an entry; removing the last entry stops
    // them.
    aErr result = m_impl->installStreamFilter(!empty);
    if (result == aErrNone) {
        uei request{};
        request.module = module;
        request.command = cmdSTREAM;
        request.option = enable ? kStreamEnable : kStreamDisable;
        request.specifier = ueiSPECIFIER_REQUEST;
        request.type = UEI_TYPE_INT;
        // Only the low 32 bits go to the module, so the wildcard subindex is not sent.
        request.value.intValue = static_cast<uint32_t>(key);
        result = sendUEI(request);
        if (result == aErrNone) {
            uei answer{};
            // The module answers with the same option plus the acknowledge bit; an answer flagged
            // as an error carries its code in byteValue.
            result = receiveUEI(module, cmdSTREAM, request.option | ueiOPTION_ACK, 0, &answer);
            if (result == aErrNone && (answer.specifier & ueiSPECIFIER_ERROR))
                result = static_cast<aErr>(answer.value.byteValue);
        }
    }
    // On any failure the local entries for this stream are dropped, whether the call was enabling
    // or disabling.
    if (result != aErrNone)
        m_impl->forgetStreams(filterActiveStreamKeys(module, command, option, index, kWildcard));
    return result;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable)
{
    // Same path as a subscription with no callback: values are stored and nothing is called.
    return registerStreamCallback(module, command, option, index, enable, nullptr, nullptr);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* enabled)
{
    if (!enabled)
        return aErrParam;
    uei request{};
    request.module = module;
    request.command = cmdSTREAM;
    request.option = kStreamingOption | ueiOPTION_GET;
    request.specifier = ueiSPECIFIER_REQUEST;
    request.type = UEI_TYPE_VOID;
    aErr result = sendUEI(request);
    if (result != aErrNone)
        return result;
    uei answer{};
    // Unlike the stream requests, this answer is matched on the plain option without the
    // acknowledge bit.
    result = receiveUEI(module, cmdSTREAM, kStreamingOption, 0, &answer);
    if (result != aErrNone)
        return result;
    if (answer.specifier & ueiSPECIFIER_ERROR)
        return static_cast<aErr>(answer.value.byteValue);
    *enabled = answer.value.byteValue;
    return aErrNone;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value)
{
    std::lock_guard<std::mutex> lock(m_impl->m_streamMutex);
    // The lookup is exact: for plain sample kinds, pass subindex 0, the value the filter stores
    // them under.
    const auto entry = m_impl->m_streams.find(createStreamKey(module, command, option, index, subindex));
    if (entry == m_impl->m_streams.end())
        return aErrNotFound;
    // The value is written even when it is stale. Example: after one sample, a first call returns
    // aErrNone and a second returns the same value with aErrStreamStale.
    if (value)
        *value = entry->second.value;
    if (!entry->second.fresh)
        return aErrStreamStale;
    entry->second.fresh = false;
    return aErrNone;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                   uint8_t subindex, bool lock)
{
    std::unique_lock<std::mutex> guard(m_impl->m_streamMutex, std::defer_lock);
    // With lock false, the map is read without taking the stream lock.
    if (lock)
        guard.lock();
    std::vector<uint64_t> keys;
    for (const auto& [key, entry] : m_impl->m_streams) {
        // A wildcard argument matches any value of its field and a concrete one only that value,
        // so a registration key with subindex 0xFF is found only when subindex is 0xFF.
        if (sElementMatches(module, getStreamKeyElement(key, STREAM_KEY_MODULE_ADDRESS)) &&
            sElementMatches(command, getStreamKeyElement(key, STREAM_KEY_CMD)) &&
            sElementMatches(option, getStreamKeyElement(key, STREAM_KEY_OPTION)) &&
            sElementMatches(index, getStreamKeyElement(key, STREAM_KEY_INDEX)) &&
            sElementMatches(subindex, getStreamKeyElement(key, STREAM_KEY_SUBINDEX)))
            keys.push_back(key);
    }
    return keys;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           StreamStatusEntry* entries, size_t capacity, size_t* count)
{
    if (!isConnected())
        return aErrConnection;
    if (!entries || !count || capacity == 0)
        return aErrParam;
    // The key list is taken under one lock and each key is looked up again under a second, so
    // entries removed in between are skipped.
    const std::vector<uint64_t> keys = filterActiveStreamKeys(module, command, option, index, subindex, true);
    std::lock_guard<std::mutex> lock(m_impl->m_streamMutex);
    *count = 0;
    for (uint64_t key : keys) {
        const auto entry = m_impl->m_streams.find(key);
        if (entry == m_impl->m_streams.end())
            continue;
        bool registration = false;
        // Keys with a wildcard in any field other than the module are registrations rather than
        // values, and are left out.
        for (uint8_t element : {STREAM_KEY_CMD, STREAM_KEY_OPTION, STREAM_KEY_INDEX, STREAM_KEY_SUBINDEX})
            registration = registration || getStreamKeyElement(key, element) == kWildcard;
        if (registration)
            continue;
        // Example: with capacity 2 and three reportable entries, two are filled and the call
        // returns aErrSize with *count 2.
        if (*count == capacity)
            return aErrSize;
        entries[(*count)++] = {key, entry->second.value};
    }
    return aErrNone;
}

uint64_t Link::getStreamCallbackDrops() const
{
    // Relaxed ordering: this is a plain counter that orders no other data.
    return m_impl->m_asyncDropped.load(std::memory_order_relaxed);
}

}  // namespace Korvanta::Tessaline
