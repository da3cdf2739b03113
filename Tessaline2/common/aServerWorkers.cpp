// The sharing server's threads. The broker owns the clients' socket and
// routes every message; the command worker alone talks to the module, one
// request at a time, so answers are matched to clients by order.
//
// Between them a request travels as one message of one or more packet frames
// (a gathered UEIBytes request is one message, so nothing can come between
// its packets), and the outcome of every request that expects an answer comes
// back as one message: a 3-byte server command, then the answer frames. An
// answer is thus never taken for a command, whatever its size.
#include <cstdio>
#include <cstring>

#include "aDefs.h"
#include "aLink.h"
#include "aServerRecord.h"

namespace {

constexpr int kPollMs = 1000;
constexpr uint64_t kAnswerWaitMs = 2000;
// A module that answers with endless continued packets still ends a request.
constexpr int kMaxAnswerPackets = 4096;
// The module is taken for gone after its link has not run for this long.
constexpr uint64_t kModuleGoneMs = 2000;

zframe_t* sCommandFrame(uint8_t command, uint16_t count)
{
    const uint8_t bytes[3] = {command, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    return zframe_new(bytes, sizeof bytes);
}

// ---- Broker.

struct Broker {
    aServer* server;
    zpoller_t* poller;
    zlist_t* streamingClients;  // zframe_t* identities
    zlist_t* replyQueue;        // zframe_t* identities, oldest first
    uint64_t notRunningSince;   // 0 while the module's link runs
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

// Sends a whole message without waiting; false (message freed) when the pipe
// is full. The pipe takes or refuses a message at its first frame.
bool sSendNow(zmsg_t** msg, zsock_t* socket)
{
    for (zframe_t* frame = zmsg_pop(*msg); frame != nullptr;) {
        zframe_t* next = zmsg_pop(*msg);
        if (zframe_send(&frame, socket, ZFRAME_DONTWAIT | (next != nullptr ? ZFRAME_MORE : 0)) != 0) {
            zframe_destroy(&frame);
            zframe_destroy(&next);
            zmsg_destroy(msg);
            return false;
        }
        frame = next;
    }
    zmsg_destroy(msg);
    return true;
}

void sForward(Broker& broker, zframe_t* identity, zmsg_t** request, bool answered)
{
    aServer* server = broker.server;
    if (answered)
        zlist_append(broker.replyQueue, zframe_dup(identity));
    if (sSendNow(request, server->syncBrokerSide))
        return;
    aDebug_Printf(aDEBUG_SERVER, "Failed to send packet out!\n");
    zmsg_destroy(request);
    ++server->dropped;
    if (answered) {
        // Its answer will never come; later answers must not go to this client.
        zframe_t* last = static_cast<zframe_t*>(zlist_tail(broker.replyQueue));
        zlist_remove(broker.replyQueue, last);
        zframe_destroy(&last);
    }
}

void sSendPool(Broker& broker, aPacketPool* pool)
{
    zmsg_t* request = zmsg_new();
    int index = 0;
    for (void* p = zlist_first(pool->packets); p != nullptr; p = zlist_next(pool->packets)) {
        aDebug_Printf(aDEBUG_SERVER, "Pool Packet: %d\n", index++);
        zframe_t* frame = _aPacket_To_zFrame(static_cast<aPacket*>(p));
        if (frame != nullptr)
            zmsg_append(request, &frame);
    }
    sForward(broker, pool->identity, &request, true);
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
    if (identity == nullptr || data == nullptr || packet == nullptr) {
        zframe_destroy(&identity);
        zframe_destroy(&data);
        aPacket_Destroy(&packet);
        return;
    }
    _handleStreamEnable(broker.streamingClients, packet, identity);
    aPacketPool* complete = nullptr;
    const PoolOffer offer = aServer_OfferToPools(server->pools, identity, packet, &complete);
    if (offer != PoolOffer::NotTaken) {
        aDebug_Printf(aDEBUG_SERVER, "UEIBytes\n");
        if (complete != nullptr)
            sSendPool(broker, complete);
        _packetPool_Destroy(&complete);
        zframe_destroy(&data);
    } else if (_isBlacklistedPacket(packet)) {
        zframe_destroy(&data);
    } else {
        zmsg_t* request = zmsg_new();
        zmsg_append(request, &data);
        sForward(broker, identity, &request, _isResponseRequired(packet, false));
    }
    aPacket_Destroy(&packet);
    zframe_destroy(&identity);
}

void sSync(Broker& broker)
{
    aServer* server = broker.server;
    zmsg_t* msg = zmsg_recv(server->syncBrokerSide);
    if (msg == nullptr) {
        aDebug_Printf(aDEBUG_SERVER, "no content to pop\n");
        return;
    }
    zframe_t* identity = static_cast<zframe_t*>(zlist_pop(broker.replyQueue));
    zframe_t* command = zmsg_pop(msg);
    if (identity == nullptr) {
        aDebug_Printf(aDEBUG_SERVER, "no id to pop\n");
    } else if (command == nullptr || zframe_size(command) != 3) {
        aDebug_Printf(aDEBUG_SERVER, "Unknown Server cmd: %d\n", -1);
    } else if (zframe_data(command)[0] == SERVER_CMD_DROPPED_PACKET) {
        aDebug_Printf(aDEBUG_SERVER, "dropping id: fifo size: %d\n", static_cast<int>(zlist_size(broker.replyQueue)));
    } else if (zframe_data(command)[0] == SERVER_CMD_INCOMING_PACKETS) {
        const uint8_t* bytes = zframe_data(command);
        server->expectedReplies = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
        for (zframe_t* answer = zmsg_pop(msg); answer != nullptr; answer = zmsg_pop(msg)) {
            if (!sSendToClient(server, zframe_dup(identity), answer))
                aDebug_Printf(aDEBUG_SERVER, "failed to send sync message\n");
            if (server->expectedReplies > 0)
                --server->expectedReplies;
            else
                aDebug_Printf(aDEBUG_SERVER, "Error, sending more packets then expected\n");
        }
    } else {
        aDebug_Printf(aDEBUG_SERVER, "Unknown Server cmd: %d\n", zframe_data(command)[0]);
    }
    zframe_destroy(&command);
    zframe_destroy(&identity);
    zmsg_destroy(&msg);
}

void sStreaming(Broker& broker)
{
    aServer* server = broker.server;
    zframe_t* frame = zframe_recv(server->streamBrokerSide);
    if (frame == nullptr) {
        aDebug_Printf(aDEBUG_SERVER, "your content has no content!\n");
        return;
    }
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

// A module that has left closes the clients' socket, so every client sees its
// server go; the socket opens again on the same port when the module is back.
void sWatchModule(Broker& broker)
{
    aServer* server = broker.server;
    const bool running = aLink_GetStatus(server->linkId) == kLinkStatusRunning;
    const uint64_t now = zclock_mono();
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
            zpoller_add(broker.poller, frontend);
            broker.frontendClosed = false;
            aDebug_Printf(aDEBUG_SERVER, "module back, serving again\n");
        }
        return;
    }
    if (broker.notRunningSince == 0)
        broker.notRunningSince = now;
    if (broker.frontendClosed || now - broker.notRunningSince < kModuleGoneMs)
        return;
    aDebug_Printf(aDEBUG_SERVER, "module gone, closing the clients' socket\n");
    zpoller_remove(broker.poller, server->frontend);
    zsock_destroy(&server->frontend);
    sEmpty(broker.replyQueue);
    sEmpty(broker.streamingClients);
    broker.frontendClosed = true;
}

// True to go on.
bool sPipe(Broker& broker, zsock_t* pipe)
{
    zframe_t* frame = zframe_recv(pipe);
    const bool flush = frame != nullptr && zframe_size(frame) == 8 && zframe_data(frame)[0] == kServerSignalFlush;
    zframe_destroy(&frame);
    if (!flush) {
        aDebug_Printf(aDEBUG_SERVER, "pre exit 1\n");
        return false;
    }
    aDebug_Printf(aDEBUG_SERVER, "Flushing FIFO\n");
    sEmpty(broker.replyQueue);
    return true;
}

// ---- Command worker.

void sSendOutcome(aServer* server, zmsg_t** outcome)
{
    if (zmsg_send(outcome, server->syncWorkerSide) != 0) {
        aDebug_Printf(aDEBUG_SERVER, "Failed to SENDY-SEND!\n");
        zmsg_destroy(outcome);
        ++server->dropped;
    }
}

void sDropped(aServer* server, const aPacket* request, const char* why)
{
    aDebug_Printf(aDEBUG_SERVER, "DROPPED PACKET!\n");
    if (request != nullptr)
        aDebug_Printf(aDEBUG_SERVER, "Address: %d, Size: %d\n", request->address, request->dataSize);
    aDebug_Printf(aDEBUG_SERVER, "%s\n", why);
    zmsg_t* outcome = zmsg_new();
    zframe_t* command = sCommandFrame(SERVER_CMD_DROPPED_PACKET, 0);
    zmsg_append(outcome, &command);
    sSendOutcome(server, &outcome);
}

void sSyncBackend(aServer* server)
{
    zmsg_t* request = zmsg_recv(server->syncWorkerSide);
    if (request == nullptr)
        return;
    // Whatever waits in the inbound queue now answers nothing still asked
    // (a late answer to a request given up on); it must not answer this one.
    aLink_DrainPackets(server->linkId, nullptr, nullptr);
    aPacket* last = nullptr;
    bool put = true;
    for (zframe_t* frame = zmsg_pop(request); frame != nullptr; frame = zmsg_pop(request)) {
        aPacket_Destroy(&last);
        last = _zFrame_To_aPacket(frame);
        zframe_destroy(&frame);
        if (last == nullptr) {
            aDebug_Printf(aDEBUG_SERVER, "bad-packet\n");
            put = false;
        } else if (put) {
            const aErr err = aLink_PutPacket(server->linkId, last);
            if (err != aErrNone) {
                aDebug_Printf(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", err);
                put = false;
            }
        }
    }
    zmsg_destroy(&request);
    const bool answered = _isResponseRequired(last, true);
    if (!put) {
        if (answered || last == nullptr)
            sDropped(server, last, "Failed to PUT packet");
        aPacket_Destroy(&last);
        return;
    }
    if (!answered) {
        aDebug_Printf(aDEBUG_SERVER, "don't wait on this packet\n");
        aPacket_Destroy(&last);
        return;
    }
    zmsg_t* outcome = zmsg_new();
    uint16_t count = 0;
    for (aPacket* answer = nullptr; count < kMaxAnswerPackets;) {
        answer = aLink_AwaitFirst(server->linkId, nullptr, nullptr, kAnswerWaitMs);
        if (answer == nullptr)
            break;
        const bool more = _doesPacketContinue(answer);
        zframe_t* frame = _aPacket_To_zFrame(answer);
        aPacket_Destroy(&answer);
        if (frame != nullptr) {
            zmsg_append(outcome, &frame);
            ++count;
        }
        if (!more)
            break;
    }
    if (count == 0) {
        zmsg_destroy(&outcome);
        sDropped(server, last, "Failed to AWAIT packet");
    } else {
        zframe_t* command = sCommandFrame(SERVER_CMD_INCOMING_PACKETS, count);
        zmsg_prepend(outcome, &command);
        sSendOutcome(server, &outcome);
    }
    aPacket_Destroy(&last);
}

}  // namespace

void _serverWorker_broker(zsock_t* pipe, void* ref)
{
    aServer* server = static_cast<aServer*>(ref);
    aDebug_Printf(aDEBUG_SERVER, "broker create\n");
    zsock_signal(pipe, 0);
    Broker broker{};
    broker.server = server;
    broker.poller = zpoller_new(pipe, server->syncBrokerSide, server->frontend, server->streamBrokerSide, nullptr);
    if (broker.poller == nullptr) {
        server->brokerEnded.store(true, std::memory_order_release);
        zsock_signal(pipe, 1);
        return;
    }
    std::snprintf(broker.frontendEndpoint, sizeof broker.frontendEndpoint, "%s", zsock_endpoint(server->frontend));
    broker.streamingClients = zlist_new();
    broker.replyQueue = zlist_new();
    zsock_signal(pipe, 0);
    while (true) {
        void* ready = zpoller_wait(broker.poller, kPollMs);
        if (ready == pipe) {
            if (!sPipe(broker, pipe))
                break;
        } else if (ready == server->streamBrokerSide) {
            sStreaming(broker);
        } else if (ready == server->syncBrokerSide) {
            sSync(broker);
        } else if (ready != nullptr && ready == server->frontend) {
            sFrontend(broker);
        } else if (ready == nullptr && zpoller_terminated(broker.poller)) {
            aDebug_Printf(aDEBUG_SERVER, "pre exit 2\n");
            break;
        }
        sWatchModule(broker);
    }
    sEmpty(broker.streamingClients);
    zlist_destroy(&broker.streamingClients);
    sEmpty(broker.replyQueue);
    zlist_destroy(&broker.replyQueue);
    zpoller_destroy(&broker.poller);
    aDebug_Printf(aDEBUG_SERVER, "broker task exit\n");
    server->brokerEnded.store(true, std::memory_order_release);
}

void _serverWorker_syncCommands(zsock_t* pipe, void* ref)
{
    aServer* server = static_cast<aServer*>(ref);
    aDebug_Printf(aDEBUG_SERVER, "sync task start\n");
    zsock_signal(pipe, 0);
    zpoller_t* poller = zpoller_new(pipe, server->syncWorkerSide, nullptr);
    if (poller == nullptr) {
        server->syncWorkerEnded.store(true, std::memory_order_release);
        zsock_signal(pipe, 1);
        return;
    }
    zsock_signal(pipe, 0);
    while (true) {
        void* ready = zpoller_wait(poller, kPollMs);
        if (ready == pipe)
            break;
        if (ready == server->syncWorkerSide)
            sSyncBackend(server);
        else if (ready == nullptr && zpoller_terminated(poller))
            break;
    }
    zpoller_destroy(&poller);
    aDebug_Printf(aDEBUG_SERVER, "sync task exit\n");
    server->syncWorkerEnded.store(true, std::memory_order_release);
}
