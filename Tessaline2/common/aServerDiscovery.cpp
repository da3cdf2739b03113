// The discovery thread of a sharing server: a multicast responder on loopback,
// or a beacon that publishes the server's specifier while clients search.
#include "aServerDiscovery.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "aCzmq.h"
#include "aDefs.h"
#include "aDiscovery.h"
#include "aMulticast.h"
#include "zBeaconInterface.h"

namespace {

// A beacon publishes for this long after the last client beacon it answered.
constexpr int kPublishMs = 2000;
// Poll period of the beacon loop and also its receive timeout; it bounds how late a publication is
// silenced.
constexpr int kBeaconPollMs = 100;

uint64_t sNowMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// State shared by the starting thread and the discovery thread; only spec changes after the thread
// starts, so only spec is locked. Local mode fills requests and replies, and other modes use
// beacon.
struct aServerDiscovery {
    std::mutex specLock;
    linkSpec spec;  // guarded by specLock
    uint32_t address = 0;
    // Offset k of the port pair in use in local mode; -1 in beacon mode.
    int portOffset = -1;
    aMulticast* requests = nullptr;  // local mode
    aMulticast* replies = nullptr;
    zactor_t* beacon = nullptr;  // otherwise
    int stopEvent = -1;
    std::thread thread;
};

namespace {

// The specifier to publish, or false while the model is not known.
bool sPublishable(aServerDiscovery* d, linkSpec* spec)
{
    std::lock_guard<std::mutex> guard(d->specLock);
    *spec = d->spec;
    // The lock is held only while the specifier is copied, not while it is sent.
    return spec->model != 0;
}

void sAnswerRequest(aServerDiscovery* d)
{
    uint8_t request[4];
    const int length = aMulticast_Receive(d->requests, request, sizeof(request));
    if (length < 0)
        return;
    // The magic is assembled little-endian from the four received bytes, matching how it is sent.
    const uint32_t value = static_cast<uint32_t>(request[0]) | (static_cast<uint32_t>(request[1]) << 8) |
                           (static_cast<uint32_t>(request[2]) << 16) | (static_cast<uint32_t>(request[3]) << 24);
    // Receive reports a longer datagram's full length, so only an exact four-byte datagram
    // carrying the magic is answered.
    if (length != static_cast<int>(sizeof(request)) || value != kMulticastRequestMagic) {
        aDebug_Printf(aDEBUG_SERVER, "We something else on multicast\n");
        return;
    }
    aDebug_Printf(aDEBUG_SERVER, "We got the multicast magic value\n");
    linkSpec spec;
    if (!sPublishable(d, &spec)) {
        aDebug_Printf(aDEBUG_SERVER, "Discovery not allowed (Multicast), model not set.\n");
        return;
    }
    // The reply is the raw linkSpec bytes, whose ipAddress SetSpec has set to the bound address,
    // sent to the group's reply port at the same offset.
    const int sent = aMulticast_Send(d->replies, &spec, sizeof(spec));
    aDebug_Printf(aDEBUG_SERVER, "Sent: %d to the reply port\n", sent);
}

void sMulticastLoop(aServerDiscovery* d)
{
    aDebug_Printf(aDEBUG_SERVER, "multicast task start\n");
    for (;;) {
        // Waits without a timeout on the stop eventfd and the request socket; a stop signal wins
        // even when a request is pending.
        pollfd fds[2] = {{d->stopEvent, POLLIN, 0}, {aMulticast_Descriptor(d->requests), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;  // EINTR
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN)
            sAnswerRequest(d);
    }
    aDebug_Printf(aDEBUG_SERVER, "multicast task exit\n");
}

// One message from the beacon: a client searching starts a publication, unless one runs.
void sHearBeacon(aServerDiscovery* d, bool* publishing, uint64_t* publishTime)
{
    // Beacon messages arrive as the sender's address string followed by the content frame; both
    // are freed before any publication starts.
    char* sender = zstr_recv(d->beacon);
    if (!sender)
        return;
    zframe_t* content = zframe_recv(d->beacon);
    const size_t discoveryLength = strlen(kBeaconDiscovery);
    const bool search = content && zframe_size(content) >= discoveryLength &&
                        memcmp(zframe_data(content), kBeaconDiscovery, discoveryLength) == 0;
    zframe_destroy(&content);
    zstr_free(&sender);
    // While a publication runs, further searches are ignored, because publishTime is set only when
    // a publication starts.
    if (!search || *publishing)
        return;
    linkSpec spec;
    if (!sPublishable(d, &spec)) {
        aDebug_Printf(aDEBUG_SERVER, "Discovery not allowed (beacon), model not set.\n");
        return;
    }
    zsock_send(d->beacon, "sbi", "PUBLISH", &spec, sizeof(spec), kBeaconIntervalMs);
    *publishing = true;
    *publishTime = sNowMs();
}

void sBeaconLoop(aServerDiscovery* d)
{
    aDebug_Printf(aDEBUG_SERVER, "beacon task start\n");
    bool publishing = false;
    uint64_t publishTime = 0;
    for (;;) {
        zmq_pollitem_t items[2] = {{nullptr, d->stopEvent, ZMQ_POLLIN, 0},
                                   {zsock_resolve(d->beacon), 0, ZMQ_POLLIN, 0}};
        // The 100 ms timeout lets the silence check below run even when no beacon arrives.
        if (zmq_poll(items, 2, kBeaconPollMs) < 0 && zmq_errno() != EINTR)
            break;  // the context is ending
        if (items[0].revents)
            break;
        if (items[1].revents & ZMQ_POLLIN)
            sHearBeacon(d, &publishing, &publishTime);
        // Silence comes kPublishMs after the publication started; a later client search then
        // starts a new one.
        if (publishing && sNowMs() - publishTime > kPublishMs) {
            zstr_sendx(d->beacon, "SILENCE", nullptr);
            publishing = false;
            aDebug_Printf(aDEBUG_SERVER, "Beacon silenced\n");
        }
    }
    aDebug_Printf(aDEBUG_SERVER, "beacon task exit\n");
}

bool sOpenMulticast(aServerDiscovery* d)
{
    in_addr group{};
    inet_pton(AF_INET, kMulticastGroup, &group);
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    // Tries offsets 0 to 49: a request port held by another server fails to bind because reuse is
    // off, and the next pair is tried.
    for (int k = 0; k < kMulticastPortCount; ++k) {
        d->requests = aMulticast_Create(loopback, group.s_addr, kMulticastRequestPort + k, false);
        if (!d->requests)
            continue;  // another server's port
        // The reply side is a sender bound to loopback; it sends to the group's reply port at the
        // same offset.
        d->replies = aMulticast_Create(loopback, group.s_addr, kMulticastReplyPort + k, true);
        if (d->replies) {
            d->portOffset = k;
            d->address = loopback;
            aDebug_Printf(aDEBUG_SERVER, "Discovery port offset: %d\n", k);
            return true;
        }
        // A failed reply socket frees this request port before the next offset is tried.
        aMulticast_Destroy(&d->requests);
    }
    return false;
}

bool sOpenBeacon(aServerDiscovery* d, const char* interfaceText)
{
    aCzmq_Init();
    // CZMQ reads the interface setting when the beacon is configured: hold the
    // lock until then, so that no other beacon changes it in between, and leave
    // the setting as it was for the process's other beacons.
    if (!zBeaconInterface_backupSetAndLock(interfaceText))
        return false;
    d->beacon = zactor_new(zbeacon, nullptr);
    char* hostname = nullptr;
    if (d->beacon) {
        // CONFIGURE answers with the host address the beacon chose; it must parse as dotted IPv4
        // to become d->address.
        zsock_send(d->beacon, "si", "CONFIGURE", kBeaconPort);
        hostname = zstr_recv(d->beacon);
    }
    zBeaconInterface_restoreAndUnlock();
    in_addr host{};
    const bool configured = hostname && inet_pton(AF_INET, hostname, &host) == 1;
    aDebug_Printf(aDEBUG_SERVER, "Beacon hostname(Server): %s - Port: %d\n", hostname ? hostname : "", kBeaconPort);
    zstr_free(&hostname);
    if (!configured)
        return false;
    d->address = host.s_addr;
    // Only beacons whose content starts with the discovery prefix reach this socket.
    zsock_send(d->beacon, "sb", "SUBSCRIBE", kBeaconDiscovery, strlen(kBeaconDiscovery));
    zsock_set_rcvtimeo(d->beacon, kBeaconPollMs);
    return true;
}

// Releases whatever was opened, so it serves both a failed start and Stop.
void sClose(aServerDiscovery* d)
{
    if (d->requests)
        aMulticast_Destroy(&d->requests);
    if (d->replies)
        aMulticast_Destroy(&d->replies);
    if (d->beacon)
        zactor_destroy(&d->beacon);
    if (d->stopEvent >= 0)
        close(d->stopEvent);
    d->stopEvent = -1;
}

}  // namespace

aServerDiscovery* aServerDiscovery_Start(const linkSpec* spec, bool localOnly, const char* interfaceText)
{
    if (!spec || (!localOnly && !interfaceText))
        return nullptr;
    aServerDiscovery* d = new (std::nothrow) aServerDiscovery;
    if (!d)
        return nullptr;
    d->stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The stop event is made first because both loops poll it; a failure anywhere skips to
    // cleanup.
    const bool opened = d->stopEvent >= 0 && (localOnly ? sOpenMulticast(d) : sOpenBeacon(d, interfaceText));
    if (opened) {
        // SetSpec runs after opening because it stamps the address found there into the published
        // specifier.
        aServerDiscovery_SetSpec(d, spec);
        try {
            d->thread = localOnly ? std::thread(sMulticastLoop, d) : std::thread(sBeaconLoop, d);
            return d;
        } catch (const std::system_error&) {
            aDebug_Printf(aDEBUG_SERVER, "discovery thread could not start\n");
        }
    }
    sClose(d);
    delete d;
    return nullptr;
}

aErr aServerDiscovery_SetSpec(aServerDiscovery* discovery, const linkSpec* spec)
{
    if (!discovery || !spec)
        return aErrParam;
    std::lock_guard<std::mutex> guard(discovery->specLock);
    discovery->spec = *spec;
    discovery->spec.ipAddress = discovery->address;
    return aErrNone;
}

uint32_t aServerDiscovery_GetAddress(const aServerDiscovery* discovery)
{
    return discovery ? discovery->address : 0;
}

int aServerDiscovery_GetPortOffset(const aServerDiscovery* discovery)
{
    return discovery ? discovery->portOffset : -1;
}

aErr aServerDiscovery_Stop(aServerDiscovery** discovery)
{
    if (!discovery || !*discovery)
        return aErrParam;
    aServerDiscovery* d = *discovery;
    const uint64_t one = 1;
    // Writing 1 makes the eventfd readable, which ends the loop's poll; the thread is joined
    // before its sockets are closed.
    if (write(d->stopEvent, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one)))
        aDebug_Printf(aDEBUG_SERVER, "discovery stop signal failed\n");
    if (d->thread.joinable())
        d->thread.join();
    sClose(d);
    delete d;
    *discovery = nullptr;
    return aErrNone;
}
