// The sharing server's broker: it owns the clients' socket, routes every
// message and puts requests on the module's link itself. The module sees one
// request at a time: the next leaves when the last packet of the answer is in
// (the link's reader thread hands it over through the answer pipe) or its wait
// has run out, so answers are matched to clients by order and by the number
// each request carries while it is awaited. Requests that wait meanwhile are
// queued in arrival order; a gathered UEIBytes request is one request, so
// nothing comes between its packets.
#include <sys/eventfd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "aDefs.h"
#include "aLink.h"
#include "aServerRecord.h"

namespace {

constexpr int kPollMs = 1000;
constexpr uint64_t kAnswerWaitMs = 2000;
// Requests from all clients waiting for the module; beyond this a request is
// dropped (and counted) instead of queued.
constexpr size_t kMaxWaiting = 4096;
// The module is taken for gone after its link has not run for this long.
constexpr uint64_t kModuleGoneMs = 2000;

uint64_t sNow()
{
    return static_cast<uint64_t>(zclock_mono());
}

// One client's request: its packets, put on the link together.
struct Request {
    zframe_t* identity;  // null once flushed: its answer goes nowhere
    zlist_t* packets;    // aPacket*
    bool answered;
    uint32_t number;  // while awaited
};

void sDestroyPackets(zlist_t** packets);

void sDestroyRequest(Request** request)
{
    if (*request == nullptr)
        return;
    zframe_destroy(&(*request)->identity);
    sDestroyPackets(&(*request)->packets);
    delete *request;
    *request = nullptr;
}

struct Broker {
    aServer* server;
    zlist_t* streamingClients;  // zframe_t* identities
    zlist_t* waiting;           // Request*, oldest first
    Request* current;           // on the module, its answer awaited
    uint64_t deadline;          // of the current request's next answer packet
    uint32_t lastNumber;
    uint64_t notRunningSince;  // 0 while the module's link runs
    bool frontendClosed;
    char frontendEndpoint[64];
};

void sEmpty(zlist_t* list)
{
    for (void* item = zlist_pop(list); item != nullptr; item = zlist_pop(list)) {
        zframe_t* frame = static_cast<zframe_t*>(item);
        zframe_destroy(&frame);
    }
}

// Sends identity + frame to one client without waiting; a client that is gone
// or cannot keep up loses the message, and nobody else waits for it.
bool sSendToClient(aServer* server, zframe_t* identity, zframe_t* frame)
{
    // The router decides on the identity frame: when that one cannot go,
    // nothing of the message went.
    if (zframe_send(&identity, server->frontend, ZFRAME_MORE | ZFRAME_DONTWAIT) != 0) {
        zframe_destroy(&identity);
        zframe_destroy(&frame);
        ++server->dropped;
        return false;
    }
    if (zframe_send(&frame, server->frontend, ZFRAME_DONTWAIT) != 0) {
        zframe_destroy(&frame);
        ++server->dropped;
        return false;
    }
    return true;
}

void sDropped(aServer* server, const Request* request, const char* why)
{
    aDebug_Printf(aDEBUG_SERVER, "DROPPED PACKET!\n");
    const aPacket* last = static_cast<const aPacket*>(zlist_tail(request->packets));
    if (last != nullptr)
        aDebug_Printf(aDEBUG_SERVER, "Address: %d, Size: %d\n", last->address, last->dataSize);
    aDebug_Printf(aDEBUG_SERVER, "%s\n", why);
    ++server->dropped;
}

// Puts the request's packets on the link; false when the link took not all.
bool sPut(aServer* server, Request* request)
{
    for (void* p = zlist_first(request->packets); p != nullptr; p = zlist_next(request->packets)) {
        const aErr err = aLink_PutPacket(server->linkId, static_cast<aPacket*>(p));
        if (err != aErrNone) {
            aDebug_Printf(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", err);
            return false;
        }
    }
    return true;
}

// Sends waiting requests to the module until one awaits an answer.
void sDispatch(Broker& broker)
{
    aServer* server = broker.server;
    while (broker.current == nullptr && !broker.frontendClosed) {
        Request* request = static_cast<Request*>(zlist_pop(broker.waiting));
        if (request == nullptr)
            return;
        // Whatever waits in the inbound queue now answers nothing still asked
        // (a late answer to a request given up on); it must not answer this one.
        aLink_DrainPackets(server->linkId, nullptr, nullptr);
        if (request->answered) {
            if (++broker.lastNumber == 0)
                broker.lastNumber = 1;
            request->number = broker.lastNumber;
            // Before the put: the answer may come before this thread goes on.
            server->awaited.store(request->number, std::memory_order_release);
        }
        if (!sPut(server, request)) {
            uint32_t number = request->number;
            if (request->answered)
                server->awaited.compare_exchange_strong(number, 0, std::memory_order_acq_rel);
            sDropped(server, request, "Failed to PUT packet");
            sDestroyRequest(&request);
        } else if (!request->answered) {
            aDebug_Printf(aDEBUG_SERVER, "don't wait on this packet\n");
            sDestroyRequest(&request);
        } else {
            broker.current = request;
            broker.deadline = sNow() + kAnswerWaitMs;
        }
    }
}

void sDestroyPackets(zlist_t** packets)
{
    if (*packets == nullptr)
        return;
    for (void* p = zlist_pop(*packets); p != nullptr; p = zlist_pop(*packets)) {
        aPacket* packet = static_cast<aPacket*>(p);
        aPacket_Destroy(&packet);
    }
    zlist_destroy(packets);
}

void sQueue(Broker& broker, zframe_t* identity, zlist_t** packets, bool answered)
{
    Request* request = zlist_size(broker.waiting) < kMaxWaiting ? new (std::nothrow) Request{} : nullptr;
    if (request == nullptr) {
        aDebug_Printf(aDEBUG_SERVER, "Failed to send packet out!\n");
        ++broker.server->dropped;
        sDestroyPackets(packets);
        return;
    }
    request->identity = answered ? zframe_dup(identity) : nullptr;
    request->packets = *packets;
    request->answered = answered;
    *packets = nullptr;
    zlist_append(broker.waiting, request);
    sDispatch(broker);
}

void sFrontend(Broker& broker)
{
    aServer* server = broker.server;
    zmsg_t* msg = zmsg_recv(server->frontend);
    if (msg == nullptr)
        return;
    zframe_t* identity = zmsg_pop(msg);
    zframe_t* data = zmsg_pop(msg);
    zmsg_destroy(&msg);
    aPacket* packet = _zFrame_To_aPacket(data);
    zframe_destroy(&data);
    if (identity == nullptr || packet == nullptr) {
        zframe_destroy(&identity);
        aPacket_Destroy(&packet);
        return;
    }
    _handleStreamEnable(broker.streamingClients, packet, identity);
    aPacketPool* complete = nullptr;
    const PoolOffer offer = aServer_OfferToPools(server->pools, identity, packet, &complete);
    if (offer != PoolOffer::NotTaken) {
        aDebug_Printf(aDEBUG_SERVER, "UEIBytes\n");
        if (complete != nullptr) {
            const bool answered = _isResponseRequired(static_cast<aPacket*>(zlist_tail(complete->packets)), true);
            sQueue(broker, complete->identity, &complete->packets, answered);
        }
        _packetPool_Destroy(&complete);
        aPacket_Destroy(&packet);
    } else if (_isBlacklistedPacket(packet)) {
        aPacket_Destroy(&packet);
    } else {
        // A chunk that continues expects no answer of its own.
        const bool answered = _isResponseRequired(packet, true);
        zlist_t* packets = zlist_new();
        zlist_append(packets, packet);
        sQueue(broker, identity, &packets, answered);
    }
    zframe_destroy(&identity);
}

void sFinishCurrent(Broker& broker)
{
    sDestroyRequest(&broker.current);
    sDispatch(broker);
}

// An answer packet handed over by the link's reader thread.
void sAnswer(Broker& broker, const std::vector<uint8_t>& frame)
{
    aServer* server = broker.server;
    const uint8_t* bytes = frame.data();
    const size_t size = frame.size();
    uint32_t number = 0;
    for (size_t i = 1; i < kAnswerTagSize && i < size; ++i)
        number = number << 8 | bytes[i];
    aPacket* packet =
        size > kAnswerTagSize ? aServer_PacketFromBytes(bytes + kAnswerTagSize, size - kAnswerTagSize) : nullptr;
    if (packet == nullptr || broker.current == nullptr || broker.current->number != number) {
        aDebug_Printf(aDEBUG_SERVER, "no id to pop\n");
        aPacket_Destroy(&packet);
        return;
    }
    zframe_t* identity = nullptr;
    if (_doesPacketContinue(packet)) {
        broker.deadline = sNow() + kAnswerWaitMs;
        identity = zframe_dup(broker.current->identity);
    } else {
        // The module has the next request before this answer leaves.
        identity = broker.current->identity;
        broker.current->identity = nullptr;
        sFinishCurrent(broker);
    }
    if (identity != nullptr &&
        !sSendToClient(server, identity, zframe_new(bytes + kAnswerTagSize, size - kAnswerTagSize)))
        aDebug_Printf(aDEBUG_SERVER, "failed to send sync message\n");
    aPacket_Destroy(&packet);
}

// The current request's answer did not come in time: its client loses it,
// the next request goes.
void sCheckAnswerWait(Broker& broker)
{
    if (broker.current == nullptr || sNow() < broker.deadline)
        return;
    uint32_t number = broker.current->number;
    const bool mine = broker.server->awaited.compare_exchange_strong(number, 0, std::memory_order_acq_rel);
    // Otherwise the reader has just handed the answer over: it is in the pipe,
    // unless the pipe lost it, which a second wait settles.
    if (!mine && sNow() < broker.deadline + kAnswerWaitMs)
        return;
    sDropped(broker.server, broker.current, "Failed to AWAIT packet");
    sFinishCurrent(broker);
}

int sPollTimeout(const Broker& broker)
{
    if (broker.current == nullptr)
        return kPollMs;
    const uint64_t now = sNow();
    const uint64_t until = broker.deadline > now ? broker.deadline - now : 0;
    return static_cast<int>(until < static_cast<uint64_t>(kPollMs) ? until + 1 : kPollMs);
}

void sForgetRequests(Broker& broker, bool all)
{
    if (all) {
        if (broker.current != nullptr) {
            uint32_t number = broker.current->number;
            broker.server->awaited.compare_exchange_strong(number, 0, std::memory_order_acq_rel);
        }
        sDestroyRequest(&broker.current);
        for (void* r = zlist_pop(broker.waiting); r != nullptr; r = zlist_pop(broker.waiting)) {
            Request* request = static_cast<Request*>(r);
            sDestroyRequest(&request);
        }
        return;
    }
    // The requests still go to the module; their answers go nowhere.
    if (broker.current != nullptr)
        zframe_destroy(&broker.current->identity);
    for (void* r = zlist_first(broker.waiting); r != nullptr; r = zlist_next(broker.waiting))
        zframe_destroy(&static_cast<Request*>(r)->identity);
}

void sStreaming(Broker& broker, const std::vector<uint8_t>& batch)
{
    aServer* server = broker.server;
    if (broker.frontendClosed)
        return;
    zframe_t* frame = zframe_new(batch.data(), batch.size());
    for (void* item = zlist_first(broker.streamingClients); item != nullptr;) {
        zframe_t* identity = static_cast<zframe_t*>(item);
        item = zlist_next(broker.streamingClients);
        if (!sSendToClient(server, zframe_dup(identity), zframe_dup(frame))) {
            aDebug_Printf(aDEBUG_SERVER, "failed to send id\n");
            // A client that has left is forgotten; one that is only slow stays.
            if (zmq_errno() == EHOSTUNREACH) {
                zlist_remove(broker.streamingClients, identity);
                zframe_destroy(&identity);
            }
        }
    }
    zframe_destroy(&frame);
}

// Everything the other threads have handed over; false when told to stop.
bool sInbox(Broker& broker)
{
    aServerInbox& inbox = broker.server->inbox;
    eventfd_t count = 0;
    eventfd_read(inbox.event, &count);
    std::deque<std::vector<uint8_t>> frames;
    bool flush = false;
    bool stop = false;
    {
        std::lock_guard<std::mutex> guard(inbox.lock);
        frames.swap(inbox.frames);
        std::swap(flush, inbox.flush);
        stop = inbox.stop;
    }
    if (stop) {
        aDebug_Printf(aDEBUG_SERVER, "pre exit 1\n");
        return false;
    }
    if (flush) {
        aDebug_Printf(aDEBUG_SERVER, "Flushing FIFO\n");
        sForgetRequests(broker, false);
    }
    for (const std::vector<uint8_t>& frame : frames) {
        if (frame.empty())
            aDebug_Printf(aDEBUG_SERVER, "your content has no content!\n");
        else if (frame[0] == kAnswerMarker)
            sAnswer(broker, frame);
        else
            sStreaming(broker, frame);
    }
    return true;
}

// Discovery answers only while the model is set.
void sPublish(aServer* server, uint8_t model)
{
    linkSpec spec = _createNetworkSpec(server);
    spec.model = model;
    aServerDiscovery_SetSpec(server->discovery, &spec);
}

// A module that has left closes the clients' socket, so every client sees its
// server go; the socket opens again on the same port when the module is back.
void sWatchModule(Broker& broker)
{
    aServer* server = broker.server;
    const bool running = aLink_GetStatus(server->linkId) == kLinkStatusRunning;
    const uint64_t now = sNow();
    if (running) {
        broker.notRunningSince = 0;
        if (broker.frontendClosed) {
            zsock_t* frontend = zsock_new(ZMQ_ROUTER);
            if (frontend == nullptr)
                return;
            aServer_ConfigureFrontend(frontend);
            if (zsock_bind(frontend, "%s", broker.frontendEndpoint) < 0) {
                zsock_destroy(&frontend);
                return;
            }
            server->frontend = frontend;
            broker.frontendClosed = false;
            sPublish(server, server->model);
            aDebug_Printf(aDEBUG_SERVER, "module back, serving again\n");
        }
        return;
    }
    if (broker.notRunningSince == 0)
        broker.notRunningSince = now;
    if (broker.frontendClosed || now - broker.notRunningSince < kModuleGoneMs)
        return;
    aDebug_Printf(aDEBUG_SERVER, "module gone, closing the clients' socket\n");
    zsock_destroy(&server->frontend);
    // Nobody is told of a server that cannot serve.
    sPublish(server, 0);
    sForgetRequests(broker, true);
    sEmpty(broker.streamingClients);
    broker.frontendClosed = true;
}

}  // namespace

void* _serverWorker_broker(void* ref)
{
    aServer* server = static_cast<aServer*>(ref);
    aDebug_Printf(aDEBUG_SERVER, "broker create\n");
    Broker broker{};
    broker.server = server;
    broker.streamingClients = zlist_new();
    broker.waiting = zlist_new();
    std::snprintf(broker.frontendEndpoint, sizeof broker.frontendEndpoint, "%s", zsock_endpoint(server->frontend));
    bool running = broker.streamingClients != nullptr && broker.waiting != nullptr;
    while (running) {
        // The inbox's descriptor and the clients' socket: the fewer sockets a
        // wait looks at, the fewer system calls each wake-up costs.
        zmq_pollitem_t items[2] = {
            {nullptr, server->inbox.event, ZMQ_POLLIN, 0},
            {broker.frontendClosed ? nullptr : zsock_resolve(server->frontend), 0, ZMQ_POLLIN, 0}};
        const int ready = zmq_poll(items, broker.frontendClosed ? 1 : 2, sPollTimeout(broker));
        if (ready < 0 && zmq_errno() == ETERM) {
            aDebug_Printf(aDEBUG_SERVER, "pre exit 2\n");
            break;
        }
        if (ready > 0 && (items[0].revents & ZMQ_POLLIN) != 0)
            running = sInbox(broker);
        if (running && ready > 0 && !broker.frontendClosed && (items[1].revents & ZMQ_POLLIN) != 0)
            sFrontend(broker);
        sCheckAnswerWait(broker);
        sWatchModule(broker);
    }
    sForgetRequests(broker, true);
    if (broker.streamingClients != nullptr)
        sEmpty(broker.streamingClients);
    zlist_destroy(&broker.streamingClients);
    zlist_destroy(&broker.waiting);
    aDebug_Printf(aDEBUG_SERVER, "broker task exit\n");
    return nullptr;
}
