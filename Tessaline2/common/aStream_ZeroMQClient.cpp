// The client stream: the link engine's reader and writer threads use the one
// DEALER socket to the server themselves, each operation under the record's
// lock (a ZeroMQ socket may change threads across a full barrier), so a packet
// goes from the writer straight to the socket and an answer from the socket
// straight to the reader, with no thread in between.
//
// The reader waits on the socket's notification descriptor, which tells only
// that the socket has work to look at: a send on the writer's side may take
// the notification of an arrived message with it, so the writer then wakes
// the reader through an event descriptor of our own.
#include "aStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "aCzmq.h"
#include "aDefs.h"

namespace {

// Get waits a short while so the link engine's reader neither spins nor
// delays its other duties.
constexpr int kGetWaitMs = 100;
constexpr int kSendTries = 100;
constexpr int kHighWaterMark = 10000;

std::atomic<unsigned> sMonitorCount{0};

struct ClientRecord {
    std::mutex lock;   // every use of `server`
    zsock_t* server;   // DEALER to the server's front end
    int serverFd;      // its notification descriptor
    int wakeFd;        // the writer wakes the reader
    zsock_t* monitor;  // connection events of `server`; reader only
    zmq_msg_t frame;   // reader only: the frame being handed out
    bool haveFrame;
    size_t cursor;
    bool serverLost;                // was connected, is not now; reader only
    std::atomic<bool> interrupted;  // the owner stops the link: reads do not wait
};

bool sValid(const ClientRecord* record)
{
    return record != nullptr && record->server != nullptr;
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

// Takes the connection events that have come; the last one tells.
void sReadMonitor(ClientRecord* record)
{
    while (zsock_events(record->monitor) & ZMQ_POLLIN) {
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
}

// 1 with a frame in record->frame, 0 for none yet, -1 when the socket failed.
int sTryReceive(ClientRecord* record)
{
    std::lock_guard<std::mutex> guard(record->lock);
    if (zmq_msg_recv(&record->frame, zsock_resolve(record->server), ZMQ_DONTWAIT) >= 0)
        return 1;
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

void sDropFrame(ClientRecord* record)
{
    zmq_msg_close(&record->frame);
    zmq_msg_init(&record->frame);
    record->haveFrame = false;
    record->cursor = 0;
}

// Waits for the next non-empty frame; aErrNotReady when none came in time.
aErr sAwaitFrame(ClientRecord* record)
{
    for (bool waited = false;;) {
        const int got = sTryReceive(record);
        if (got < 0)
            return aErrIO;
        if (got > 0) {
            record->haveFrame = true;
            record->cursor = 0;
            // An empty frame carries nothing and must not hold up the reader.
            if (zmq_msg_size(&record->frame) > 0)
                return aErrNone;
            sDropFrame(record);
            continue;
        }
        if (waited || record->interrupted.load(std::memory_order_acquire)) {
            sReadMonitor(record);
            return record->serverLost ? aErrIO : aErrNotReady;
        }
        pollfd fds[2] = {{record->serverFd, POLLIN, 0}, {record->wakeFd, POLLIN, 0}};
        const int ready = poll(fds, 2, kGetWaitMs);
        sPassOnInterrupt();
        if (ready < 0 && errno != EINTR)
            return aErrIO;
        if (fds[1].revents & POLLIN) {
            eventfd_t count = 0;
            eventfd_read(record->wakeFd, &count);
        }
        waited = ready == 0;
    }
}

aErr sGet(uint8_t* byte, void* ref)
{
    ClientRecord* record = static_cast<ClientRecord*>(ref);
    if (!sValid(record) || byte == nullptr)
        return aErrParam;
    if (!record->haveFrame) {
        const aErr err = sAwaitFrame(record);
        if (err != aErrNone)
            return err;
    }
    const size_t size = zmq_msg_size(&record->frame);
    if (record->cursor >= size)
        return aErrIndexRange;
    *byte = static_cast<const uint8_t*>(zmq_msg_data(&record->frame))[record->cursor++];
    if (record->cursor == size)
        sDropFrame(record);
    return aErrNone;
}

aErr sPut(const uint8_t*, void*)
{
    return aErrUnimplemented;
}

// Sends one frame without waiting, a few times over a short while; a frame
// still refused is lost. Wakes the reader when the send took the socket's
// notification of a message that has arrived.
void sSendFrame(ClientRecord* record, const uint8_t* data, size_t size)
{
    for (int attempt = 0; attempt < kSendTries; ++attempt) {
        {
            std::lock_guard<std::mutex> guard(record->lock);
            void* socket = zsock_resolve(record->server);
            if (zmq_send(socket, data, size, ZMQ_DONTWAIT) >= 0) {
                int events = 0;
                size_t length = sizeof events;
                if (zmq_getsockopt(socket, ZMQ_EVENTS, &events, &length) == 0 && (events & ZMQ_POLLIN))
                    eventfd_write(record->wakeFd, 1);
                return;
            }
        }
        aDebug_Printf(aDEBUG_CLIENT, "--Client send error outgoing->frontend: %d\n", attempt);
        zclock_sleep(1);
    }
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
        sSendFrame(record, data + at, size);
        at += size;
    }
    return aErrNone;
}

void sInterrupt(bool on, void* ref)
{
    ClientRecord* record = static_cast<ClientRecord*>(ref);
    record->interrupted.store(on, std::memory_order_release);
    if (on)
        eventfd_write(record->wakeFd, 1);
}

aErr sDelete(void* ref)
{
    ClientRecord* record = static_cast<ClientRecord*>(ref);
    if (record == nullptr)
        return aErrIO;
    aDebug_Printf(aDEBUG_CLIENT, "Client delete: start\n");
    if (record->server != nullptr)
        zmq_socket_monitor(zsock_resolve(record->server), nullptr, 0);
    zsock_destroy(&record->monitor);
    zsock_destroy(&record->server);
    if (record->wakeFd >= 0)
        close(record->wakeFd);
    zmq_msg_close(&record->frame);
    delete record;
    aDebug_Printf(aDEBUG_CLIENT, "Client delete: end\n");
    return aErrNone;
}

aErr sConnectServer(ClientRecord* record, uint32_t address, uint16_t port)
{
    record->server = zsock_new(ZMQ_DEALER);
    if (record->server == nullptr)
        return aErrMemory;
    zsock_set_linger(record->server, 0);
    zsock_set_sndhwm(record->server, kHighWaterMark);
    zsock_set_rcvhwm(record->server, kHighWaterMark);
    record->serverFd = zsock_fd(record->server);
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
    zmq_msg_init(&record->frame);
    record->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    aErr err = record->wakeFd >= 0 ? sConnectServer(record, address, port) : aErrResource;
    if (err == aErrNone) {
        *stream = aStream_Create(sGet, sPut, sWrite, sDelete, record);
        if (*stream == nullptr)
            err = aErrResource;
        else
            aStream_SetInterruptProc(*stream, sInterrupt);
    }
    if (err != aErrNone)
        sDelete(record);
    return err;
}
