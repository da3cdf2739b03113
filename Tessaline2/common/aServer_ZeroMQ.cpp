// The sharing server's life: creation for a direct link, its sockets and
// pipes, the choice of interface, start and teardown.
#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "aDefs.h"
#include "aDiscovery.h"
#include "aLink.h"
#include "aLinkRecord.h"
#include "aServerDiscovery.h"
#include "aServerRecord.h"
#include "aCzmq.h"

namespace {

// Bound on queued messages per socket direction, used by sSocket and aServer_ConfigureFrontend
// alike.
constexpr int kHighWaterMark = 1000;
// Per client: room for a few stream batches in the kernel.
constexpr int kFrontendSendBuffer = 64 * 1024;

// Network byte order, the same order as interfaceAddress and the discovered addresses, so they
// compare directly.
uint32_t sLoopback()
{
    return htonl(INADDR_LOOPBACK);
}

zsock_t* sSocket(int type)
{
    // Each socket made here drops unsent messages at close and caps its queues at kHighWaterMark;
    // null when it cannot be made.
    zsock_t* socket = zsock_new(type);
    if (socket != nullptr) {
        zsock_set_linger(socket, 0);
        zsock_set_sndhwm(socket, kHighWaterMark);
        zsock_set_rcvhwm(socket, kHighWaterMark);
    }
    return socket;
}

constexpr uint32_t kMaxInterfaces = 50;

// The first IPv4 interface listed that is not loopback; 0 when none.
uint32_t sFirstInterface()
{
    uint32_t addresses[kMaxInterfaces];
    const uint32_t count = aDiscovery_GetIPv4Interfaces(addresses, kMaxInterfaces);
    aDebug_Printf(aDEBUG_DISCOVERY, "_configureInterface found count: %u\n", count);
    // Only the first count entries were filled, so only those are checked.
    for (uint32_t i = 0; i < count; ++i)
        if (addresses[i] != sLoopback())
            return addresses[i];
    return 0;
}

void sConfigureInterface(aServer* server)
{
    // Only a shared server with no address or loopback looks for a real interface. Example: given
    // 0, which aServer_Create turned into loopback, on a host with loopback and one Ethernet
    // address, the Ethernet address is chosen; with loopback alone the server becomes local only.
    if (!server->localOnly && (server->interfaceAddress == 0 || server->interfaceAddress == sLoopback())) {
        const uint32_t first = sFirstInterface();
        if (first != 0)
            server->interfaceAddress = first;
        else
            server->localOnly = true;  // nothing but loopback to serve on
    }
    // localOnly overrides any address given.
    if (server->localOnly)
        server->interfaceAddress = sLoopback();
    // sStartDiscovery later replaces beaconAddress with the address discovery reports; the beacon
    // is used only for a server shared beyond loopback.
    server->beaconAddress = server->interfaceAddress;
    server->usesBeacon = !server->localOnly;
}

// Discovery publishes the server once the module's model is known.
bool sStartDiscovery(aServer* server, const char* interfaceText)
{
    // The spec is built from the server's fields as they are now; sPublish sends a new one when
    // the model or module address changes.
    const linkSpec spec = _createNetworkSpec(server);
    server->discovery = aServerDiscovery_Start(&spec, server->localOnly, interfaceText);
    if (server->discovery == nullptr)
        return false;
    server->beaconAddress = aServerDiscovery_GetAddress(server->discovery);
    return true;
}

void sPublish(aServer* server)
{
    // Before start there is no discovery, so the setters only store their value.
    if (server->discovery == nullptr)
        return;
    const linkSpec spec = _createNetworkSpec(server);
    aServerDiscovery_SetSpec(server->discovery, &spec);
}

// flag selects which inbox field to raise; it is set under the lock and the eventfd is written
// after releasing it to wake the broker.
void sTell(aServer* server, bool aServerInbox::*flag)
{
    {
        std::lock_guard<std::mutex> guard(server->inbox.lock);
        server->inbox.*flag = true;
    }
    eventfd_write(server->inbox.event, 1);
}

// Order matters: sockets and eventfd, interface choice, bind, discovery, broker thread, and the
// packet filter last, so link packets reach the server only once the broker runs. Each failure
// returns false at once, leaving what was made for sDeinitServer.
bool sInitServer(aServer* server)
{
    server->frontend = sSocket(ZMQ_ROUTER);
    server->pools = zlist_new();
    server->inbox.event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (server->frontend == nullptr || server->pools == nullptr || server->inbox.event < 0)
        return false;
    aServer_ConfigureFrontend(server->frontend);
    sConfigureInterface(server);
    char text[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = server->interfaceAddress;
    inet_ntop(AF_INET, &a, text, sizeof text);
    // The port "*" asks for any free port; zsock_bind returns the port bound or -1, so
    // frontendPort 0 marks failure.
    const int port = zsock_bind(server->frontend, "tcp://%s:*", text);
    aDebug_Printf(aDEBUG_SERVER, "_findPortAndBindSocket: %d - %s\n", port, text);
    server->frontendPort = port > 0 ? static_cast<uint16_t>(port) : 0;
    aDebug_Printf(aDEBUG_SERVER, "_initServer: server->frontendPort: %u\n", server->frontendPort);
    if (server->frontendPort == 0)
        return false;
    // Discovery gets the same interface text the socket was bound to.
    if (!sStartDiscovery(server, text))
        return false;
    server->broker = aThread_Create(_serverWorker_broker, server);
    if (server->broker == nullptr)
        return false;
    if (aLink_InstallUserPacketFilter(server->linkId, _streamingPacketFilter, server) != aErrNone)
        return false;
    server->filterInstalled = true;
    aLink_DrainPackets(server->linkId, nullptr, nullptr);
    return true;
}

void sDeinitServer(aServer* server)
{
    aDebug_Printf(aDEBUG_SERVER, "PIPE! - Task\n");
    // The filter is removed first, so no link packet calls into a server being torn down.
    if (server->filterInstalled)
        aLink_InstallUserPacketFilter(server->linkId, nullptr, nullptr);
    server->filterInstalled = false;
    if (server->broker != nullptr) {
        // The broker is told to stop through its inbox and woken before aThread_Destroy, so it is
        // not left waiting on the eventfd.
        sTell(server, &aServerInbox::stop);
        aThread_Destroy(&server->broker);
    }
    aServerDiscovery_Stop(&server->discovery);
    zsock_destroy(&server->frontend);
    if (server->pools != nullptr) {
        // Each pool still listed is destroyed before the list itself.
        for (void* p = zlist_pop(server->pools); p != nullptr; p = zlist_pop(server->pools)) {
            aPacketPool* pool = static_cast<aPacketPool*>(p);
            _packetPool_Destroy(&pool);
        }
        zlist_destroy(&server->pools);
    }
    if (server->inbox.event >= 0)
        close(server->inbox.event);
    server->inbox.event = -1;
    aDebug_Printf(aDEBUG_SERVER, "server task exit\n");
}

}  // namespace

bool aServer_Post(aServer* server, const uint8_t* data, size_t size)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(server->inbox.lock);
        // A full inbox refuses the frame and returns false.
        if (server->inbox.frames.size() >= kInboxLimit)
            return false;
        // The broker takes everything waiting at each wake-up: only the
        // first frame of a batch needs to wake it.
        wake = server->inbox.frames.empty();
        server->inbox.frames.emplace_back(data, data + size);
    }
    if (wake)
        eventfd_write(server->inbox.event, 1);
    return true;
}

void aServer_ConfigureFrontend(zsock_t* frontend)
{
    zsock_set_linger(frontend, 0);
    zsock_set_sndhwm(frontend, kHighWaterMark);
    zsock_set_rcvhwm(frontend, kHighWaterMark);
    // On top of the socket limits, the kernel send buffer is limited to kFrontendSendBuffer bytes.
    zsock_set_sndbuf(frontend, kFrontendSendBuffer);
    // A client that is gone or cannot keep up makes a send fail at once, so
    // what waits for one client stays bounded and nobody else waits for it.
    zsock_set_router_mandatory(frontend, 1);
}

aServer* aServer_Create(uint32_t linkId, uint32_t interfaceAddress, bool localOnly)
{
    aLinkHold hold(linkId);
    const aLinkEntry* entry = hold.entry();
    if (entry == nullptr) {
        aDebug_Printf(aDEBUG_SERVER, "Could not find device Item\n");
        return nullptr;
    }
    // Only these three link types have a networked counterpart at the offset used below.
    if (entry->type != USB && entry->type != TCPIP && entry->type != SERIAL) {
        aDebug_Printf(aDEBUG_SERVER, "Unhandled linkType: %u\n", entry->type);
        return nullptr;
    }
    aCzmq_Init();
    aServer* server = new (std::nothrow) aServer{};
    if (server == nullptr)
        return nullptr;
    server->linkId = linkId;
    server->serialNumber = entry->identifier;
    // A fixed offset maps the direct type to its networked type: USB gives NWEAVE_USB, and TCPIP
    // and SERIAL shift by the same NWEAVE_USB - USB.
    server->serverLinkType = entry->type + (NWEAVE_USB - USB);
    server->localOnly = localOnly;
    // 0 becomes loopback here; at start sConfigureInterface swaps loopback for a real interface
    // unless localOnly.
    server->interfaceAddress = interfaceAddress == 0 ? sLoopback() : interfaceAddress;
    return server;
}

aErr aServer_Start(aServer* server)
{
    if (server == nullptr)
        return aErrParam;
    // Any failure in sInitServer is reported as aErrResource; the partly made server remains for
    // aServer_Destroy.
    if (!sInitServer(server)) {
        aDebug_Printf(aDEBUG_SERVER, "Could not find open port\n");
        return aErrResource;
    }
    return aErrNone;
}

aErr aServer_Destroy(aServer** server)
{
    if (server == nullptr || *server == nullptr)
        return aErrParam;
    sDeinitServer(*server);
    delete *server;
    *server = nullptr;
    return aErrNone;
}

aErr aServer_GetPort(aServer* server, uint16_t* port)
{
    if (server == nullptr || port == nullptr)
        return aErrParam;
    *port = server->frontendPort;
    return aErrNone;
}

aErr aServer_GetInterface(aServer* server, uint32_t* address)
{
    if (server == nullptr || address == nullptr)
        return aErrParam;
    *address = server->interfaceAddress;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address)
{
    if (server == nullptr)
        return aErrParam;
    // The value is stored first, then republished when discovery is running.
    server->moduleAddress = address;
    sPublish(server);
    return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model)
{
    if (server == nullptr)
        return aErrParam;
    server->model = model;
    sPublish(server);
    return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server)
{
    // Without a broker thread nothing would read the flush flag, so a server not started is
    // refused.
    if (server == nullptr || server->broker == nullptr)
        return aErrParam;
    aDebug_Printf(aDEBUG_SERVER, "aServer_FlushFIFO\n");
    sTell(server, &aServerInbox::flush);
    return aErrNone;
}

aErr aServer_GetDroppedCount(aServer* server, uint32_t* dropped)
{
    if (server == nullptr || dropped == nullptr)
        return aErrParam;
    *dropped = server->dropped;
    return aErrNone;
}
