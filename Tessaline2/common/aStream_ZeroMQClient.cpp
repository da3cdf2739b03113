// The client stream: the link engine's reader and writer use two in-process
// pipes, and one broker thread moves frames between them and the server's
// socket, so no ZeroMQ socket is touched by two threads.
#include "aStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>

#include "aActor.h"
#include "aDefs.h"
#include "aZmqPipe.h"
#include "aCzmq.h"

namespace {

constexpr int kPollMs = 1000;
// Get waits a short while so the link engine's reader neither spins nor
// delays its other duties.
constexpr int kGetWaitMs = 100;
constexpr int kSendTries = 100;
constexpr int kHighWaterMark = 10000;

std::atomic<unsigned> sMonitorCount{0};

struct ClientRecord {
    zsock_t* server;
    zsock_t* outgoingIn;
    zsock_t* outgoingOut;
    zsock_t* incomingIn;
    zsock_t* incomingOut;
    zsock_t* monitor;  // connection events of `server`
    zactor_t* broker;
    zpoller_t* poller;
    zframe_t* frame;
    size_t cursor;
    size_t frameSize;
    std::atomic<bool> serverLost;  // was connected, is not now
    std::atomic<bool> brokerEnded;
};

bool sValid(const ClientRecord* record)
{
    return record != nullptr && record->server != nullptr;
}

zsock_t* sDealer()
{
    zsock_t* socket = zsock_new(ZMQ_DEALER);
    if (socket != nullptr) {
        zsock_set_linger(socket, 0);
        zsock_set_sndhwm(socket, kHighWaterMark);
        zsock_set_rcvhwm(socket, kHighWaterMark);
    }
    return socket;
}

aErr sPipe(zsock_t** in, zsock_t** out, const char* name)
{
    *in = sDealer();
    *out = sDealer();
    if (*in == nullptr || *out == nullptr)
        return aErrMemory;
    return aZmqPipe_Join(*in, *out, name) ? aErrNone : aErrConnection;
}

// Sends without waiting, a few times over a short while; false when lost.
bool sSendRetrying(zframe_t** frame, zsock_t* to, const char* failure)
{
    for (int attempt = 0; attempt < kSendTries; ++attempt) {
        if (zframe_send(frame, to, ZFRAME_DONTWAIT) == 0)
            return true;
        aDebug_Printf(aDEBUG_CLIENT, failure, attempt);
        zclock_sleep(1);
    }
    zframe_destroy(frame);
    return false;
}

// CZMQ takes SIGINT for itself; give it back to the program's own handling.
void sPassOnInterrupt()
{
    if (!zsys_interrupted)
        return;
    zsys_handler_set(nullptr);
    const int sent = kill(getpid(), SIGINT);
    aDebug_Printf(aDEBUG_CLIENT, "Ctrl+C signal for pid: %d Success: %d\n", static_cast<int>(getpid()), sent == 0);
    zsys_handler_reset();
    zsys_interrupted = 0;
}

void sMonitorEvent(ClientRecord* record)
{
    zmsg_t* msg = zmsg_recv(record->monitor);
    if (msg == nullptr)
        return;
    zframe_t* head = zmsg_first(msg);
    if (head != nullptr && zframe_size(head) >= 2) {
        uint16_t event = 0;
        memcpy(&event, zframe_data(head), sizeof event);
        if (event == ZMQ_EVENT_CONNECTED)
            record->serverLost = false;
        else if (event == ZMQ_EVENT_DISCONNECTED)
            record->serverLost = true;
    }
    zmsg_destroy(&msg);
}

void sBrokerTask(zsock_t* pipe, void* ref)
{
    ClientRecord* record = static_cast<ClientRecord*>(ref);
    zsock_signal(pipe, 0);
    zpoller_t* poller = zpoller_new(pipe, record->server, record->outgoingOut, record->monitor, nullptr);
    if (poller == nullptr) {
        record->brokerEnded.store(true, std::memory_order_release);
        zsock_signal(pipe, 1);
        return;
    }
    zsock_signal(pipe, 0);
    while (true) {
        void* ready = zpoller_wait(poller, kPollMs);
        sPassOnInterrupt();
        if (ready == pipe || (ready == nullptr && zpoller_terminated(poller)))
            break;
        if (ready == record->server) {
            zframe_t* frame = zframe_recv(record->server);
            if (frame != nullptr)
                sSendRetrying(&frame, record->incomingOut, "Client send error Frontend->incomming: %d\n");
        } else if (ready == record->outgoingOut) {
            zframe_t* frame = zframe_recv(record->outgoingOut);
            if (frame != nullptr && zframe_send(&frame, record->server, ZFRAME_DONTWAIT) != 0) {
                aDebug_Printf(aDEBUG_CLIENT, "Client send error Frontend->client: %d\n", zmq_errno());
                zframe_destroy(&frame);
            }
        } else if (ready == record->monitor) {
            sMonitorEvent(record);
        }
    }
    zpoller_destroy(&poller);
    aDebug_Printf(aDEBUG_CLIENT, "Client task exit\n");
    // The actor's own exit signal follows; the flag orders this thread's last
    // use of the record before its release for the thread sanitizer too.
    record->brokerEnded.store(true, std::memory_order_release);
}

void sDropFrame(ClientRecord* record)
{
    zframe_destroy(&record->frame);
    record->cursor = 0;
    record->frameSize = 0;
}

aErr sGet(uint8_t* byte, void* ref)
{
    ClientRecord* record = static_cast<ClientRecord*>(ref);
    if (!sValid(record) || byte == nullptr)
        return aErrParam;
    // An empty frame carries nothing and must not hold up the reader.
    while (record->frame == nullptr) {
        void* ready = zpoller_wait(record->poller, kGetWaitMs);
        if (ready == nullptr) {
            if (zpoller_terminated(record->poller))
                return aErrIO;
            return record->serverLost ? aErrIO : aErrNotReady;
        }
        if (ready != record->incomingIn)
            return aErrUnknown;
        record->frame = zframe_recv(record->incomingIn);
        if (record->frame == nullptr)
            return aErrIO;
        record->cursor = 0;
        record->frameSize = zframe_size(record->frame);
        if (record->frameSize == 0)
            sDropFrame(record);
    }
    if (record->cursor >= record->frameSize)
        return aErrIndexRange;
    *byte = zframe_data(record->frame)[record->cursor++];
    if (record->cursor == record->frameSize)
        sDropFrame(record);
    return aErrNone;
}

aErr sPut(const uint8_t*, void*)
{
    return aErrUnimplemented;
}

// The server takes each frame as exactly one packet, so a pooled write of
// several packets leaves as several frames.
aErr sWrite(const uint8_t* data, size_t length, void* ref)
{
    ClientRecord* record = static_cast<ClientRecord*>(ref);
    if (!sValid(record) || (data == nullptr && length > 0))
        return aErrParam;
    size_t at = 0;
    while (at < length) {
        size_t size = length - at;
        if (size >= 2 && static_cast<size_t>(data[at + 1]) + 2 <= size)
            size = static_cast<size_t>(data[at + 1]) + 2;
        zframe_t* frame = zframe_new(data + at, size);
        if (frame == nullptr)
            return aErrMemory;
        sSendRetrying(&frame, record->outgoingIn, "--Client send error outgoing->frontend: %d\n");
        at += size;
    }
    return aErrNone;
}

aErr sDelete(void* ref)
{
    ClientRecord* record = static_cast<ClientRecord*>(ref);
    if (record == nullptr)
        return aErrIO;
    aDebug_Printf(aDEBUG_CLIENT, "Client delete: start\n");
    if (record->broker != nullptr) {
        zactor_destroy(&record->broker);  // signals the broker and waits for its exit
        aActor_AwaitEnded(record->brokerEnded);
    }
    zpoller_destroy(&record->poller);
    if (record->server != nullptr)
        zmq_socket_monitor(zsock_resolve(record->server), nullptr, 0);
    zsock_destroy(&record->monitor);
    zsock_destroy(&record->server);
    zsock_destroy(&record->incomingIn);
    zsock_destroy(&record->outgoingIn);
    zsock_destroy(&record->incomingOut);
    zsock_destroy(&record->outgoingOut);
    zframe_destroy(&record->frame);
    delete record;
    aDebug_Printf(aDEBUG_CLIENT, "Client delete: end\n");
    return aErrNone;
}

aErr sConnectServer(ClientRecord* record, uint32_t address, uint16_t port)
{
    record->server = sDealer();
    if (record->server == nullptr)
        return aErrMemory;
    char endpoint[64];
    std::snprintf(endpoint, sizeof endpoint, "inproc://tessaline-client-monitor-%u", sMonitorCount++);
    if (zmq_socket_monitor(zsock_resolve(record->server), endpoint, ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED) != 0)
        return aErrResource;
    record->monitor = zsock_new(ZMQ_PAIR);
    if (record->monitor == nullptr)
        return aErrMemory;
    if (zsock_connect(record->monitor, "%s", endpoint) != 0)
        return aErrConnection;
    char text[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    aDebug_Printf(aDEBUG_CLIENT, "aStream_CreateClient address: %s\n", text);
    const int rc = zsock_connect(record->server, "tcp://%s:%d", text, port);
    aDebug_Printf(aDEBUG_CLIENT, "Client connected to port: %d - rc: %d\n", port, rc);
    if (rc != 0) {
        aDebug_Printf(aDEBUG_CLIENT, "Error connecting to socket: %d(rc)\n", rc);
        return aErrConnection;
    }
    return aErrNone;
}

aErr sBuild(ClientRecord* record, uint32_t address, uint16_t port)
{
    aErr err = sPipe(&record->outgoingIn, &record->outgoingOut, "client-outgoing");
    if (err == aErrNone)
        err = sPipe(&record->incomingIn, &record->incomingOut, "client-incoming");
    if (err == aErrNone)
        err = sConnectServer(record, address, port);
    if (err != aErrNone)
        return err;
    record->poller = zpoller_new(record->incomingIn, nullptr);
    if (record->poller == nullptr)
        return aErrMemory;
    record->broker = zactor_new(sBrokerTask, record);
    if (record->broker == nullptr)
        return aErrMemory;
    // zactor_new waited for the first signal; the second says the poller exists.
    if (zsock_wait(record->broker) != 0)
        return aErrResource;
    return aErrNone;
}

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream)
{
    if (stream == nullptr)
        return aErrParam;
    *stream = nullptr;
    aCzmq_Init();
    ClientRecord* record = new (std::nothrow) ClientRecord{};
    if (record == nullptr)
        return aErrMemory;
    aErr err = sBuild(record, address, port);
    if (err == aErrNone) {
        *stream = aStream_Create(sGet, sPut, sWrite, sDelete, record);
        if (*stream == nullptr)
            err = aErrResource;
    }
    if (err != aErrNone)
        sDelete(record);
    return err;
}
