// Discovery of sharing servers: multicast probes on loopback (local mode) or
// CZMQ beacons on one interface.
#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "aCzmq.h"
#include "aDefs.h"
#include "aDiscovery.h"
#include "aMulticast.h"
#include "zBeaconInterface.h"

namespace {

constexpr int kMaximumInterfaces = 50;
// Binds of a request port before it counts as held by a server.
constexpr int kProbeAttempts = 3;
// The search hears beacons for 22 receive timeouts of 100 ms; bounded by time so
// that many servers answering at once cannot cut it short.
constexpr int kBeaconSearchMs = 2200;
constexpr int kBeaconReceiveMs = 100;

struct Search {
    aDiscoveryModuleFoundProc callback;
    void* ref;
    bool localMode;
    uint32_t hostAddress;  // the beacon's own address (network order), 0 for none
    std::vector<linkSpec> seen;
    uint8_t accepted = 0;
    bool stopped = false;
};

bool _isNewSpec(const std::vector<linkSpec>& list, const linkSpec& spec)
{
    for (const linkSpec& earlier : list)
        if (earlier.serialNumber == spec.serialNumber && earlier.ipAddress == spec.ipAddress &&
            earlier.ipPort == spec.ipPort && earlier.type == spec.type)
            return false;
    return true;
}

bool sAcceptable(const Search& search, const linkSpec& spec)
{
    if (!search.localMode)
        return true;
    return spec.ipAddress == htonl(INADDR_LOOPBACK) ||
           (search.hostAddress != 0 && spec.ipAddress == search.hostAddress);
}

// One 128-byte answer: offered once per search, when acceptable.
void sOfferAnswer(Search& search, const void* data, const char* how)
{
    linkSpec spec;
    memcpy(&spec, data, sizeof(spec));
    if (!_isNewSpec(search.seen, spec))
        return;
    if (!sAcceptable(search, spec)) {
        aDebug_Printf(aDEBUG_DISCOVERY, "We are in local mode, ignoring(%d)\n", search.hostAddress ? 2 : 1);
        return;
    }
    search.seen.push_back(spec);
    aDebug_Printf(aDEBUG_DISCOVERY,
                  "Got NEW linkSpec(%s): SN: 0x%08X - Port: %d - Address: %d - Type: %d - Model: %d\n", how,
                  spec.serialNumber, static_cast<int>(spec.ipPort), static_cast<int>(spec.ipAddress),
                  static_cast<int>(spec.type), static_cast<int>(spec.model));
    bool accepted = false;
    const bool goOn = search.callback(&spec, &accepted, search.ref);
    if (accepted && search.accepted < UINT8_MAX)
        ++search.accepted;
    if (!goOn)
        search.stopped = true;
}

uint32_t sGroup()
{
    in_addr group{};
    inet_pton(AF_INET, kMulticastGroup, &group);
    return group.s_addr;
}

// Asks the server that owns request port 9850+k for its specifier.
void sProbeServer(Search& search, int k)
{
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    // Another search of this host may be asking the same server right now.
    aMulticast* replies = aMulticast_CreateSharedReceiver(loopback, sGroup(), kMulticastReplyPort + k);
    aMulticast* requests = aMulticast_Create(loopback, sGroup(), kMulticastRequestPort + k, true);
    if (replies && requests) {
        const uint8_t magic[4] = {
            static_cast<uint8_t>(kMulticastRequestMagic), static_cast<uint8_t>(kMulticastRequestMagic >> 8),
            static_cast<uint8_t>(kMulticastRequestMagic >> 16), static_cast<uint8_t>(kMulticastRequestMagic >> 24)};
        if (aMulticast_Send(requests, magic, sizeof(magic)) == static_cast<int>(sizeof(magic))) {
            uint8_t answer[sizeof(linkSpec)];
            const int length = aMulticast_Receive(replies, answer, sizeof(answer));
            if (length == static_cast<int>(sizeof(linkSpec)))
                sOfferAnswer(search, answer, "multicast");
            else if (length != -1)
                aDebug_Printf(aDEBUG_DISCOVERY, "Unknown Error sending request message: %d\n", length);
        }
    }
    if (replies)
        aMulticast_Destroy(&replies);
    if (requests)
        aMulticast_Destroy(&requests);
}

// A request port that binds has no server behind it. Another search of this
// host holds a free port for an instant only (a server for good), so a port
// that does not bind is tried again a little later before it counts.
bool sHasServer(int k)
{
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(attempt));
        aMulticast* probe = aMulticast_Create(htonl(INADDR_LOOPBACK), sGroup(), kMulticastRequestPort + k, false);
        if (probe) {
            aMulticast_Destroy(&probe);
            return false;
        }
    }
    return true;
}

uint8_t _findLinkSpecs_multicast(bool localMode, aDiscoveryModuleFoundProc callback, void* ref)
{
    Search search{callback, ref, localMode, 0, {}};
    for (int k = 0; k < kMulticastPortCount && !search.stopped; ++k) {
        if (sHasServer(k))
            sProbeServer(search, k);
    }
    aDebug_Printf(aDEBUG_DISCOVERY, "Done with discovery\n");
    return search.accepted;
}

// The caller holds the beacon interface lock with the interface set.
uint8_t _findLinkSpecs_beacon(bool localMode, aDiscoveryModuleFoundProc callback, void* ref)
{
    aCzmq_Init();
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (!beacon)
        return 0;
    Search search{callback, ref, localMode, 0, {}};
    zsock_send(beacon, "si", "CONFIGURE", kBeaconPort);
    char* hostname = zstr_recv(beacon);
    aDebug_Printf(aDEBUG_DISCOVERY, "Beacon hostname(_findLinkSpecs_beacon): %s - Port: %d\n", hostname ? hostname : "",
                  kBeaconPort);
    in_addr host{};
    if (hostname && *hostname && inet_pton(AF_INET, hostname, &host) == 1) {
        search.hostAddress = host.s_addr;
        zsock_send(beacon, "sbi", "PUBLISH", kBeaconDiscovery, strlen(kBeaconDiscovery), kBeaconIntervalMs);
        zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
        zsock_set_rcvtimeo(beacon, kBeaconReceiveMs);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBeaconSearchMs);
        while (!search.stopped && std::chrono::steady_clock::now() < end) {
            char* sender = zstr_recv(beacon);
            if (!sender)
                continue;  // receive timeout
            zframe_t* content = zframe_recv(beacon);
            if (content && zframe_size(content) == sizeof(linkSpec))
                sOfferAnswer(search, zframe_data(content), "beacon");
            zframe_destroy(&content);
            zstr_free(&sender);
        }
        zstr_sendx(beacon, "SILENCE", nullptr);
        zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    }
    zstr_free(&hostname);
    zactor_destroy(&beacon);
    aDebug_Printf(aDEBUG_DISCOVERY, "Done with discovery\n");
    return search.accepted;
}

uint8_t _findLinkSpecs_beaconHelper(const char* interfaceText, bool localMode, aDiscoveryModuleFoundProc callback,
                                    void* ref)
{
    // Held for the whole search, so that no server beacon picks up our interface meanwhile.
    if (!zBeaconInterface_backupSetAndLock(interfaceText))
        return 0;
    const uint8_t count = _findLinkSpecs_beacon(localMode, callback, ref);
    zBeaconInterface_restoreAndUnlock();
    return count;
}

}  // namespace

uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t maximum)
{
    if (!addresses)
        return 0;
    ziflist_t* list = ziflist_new();
    if (!list)
        return 0;
    uint32_t count = 0;
    for (const char* name = ziflist_first(list); name && count < maximum; name = ziflist_next(list)) {
        in_addr address{};
        if (inet_pton(AF_INET, ziflist_address(list), &address) != 1)
            continue;
        aDebug_Printf(aDEBUG_DISCOVERY, "New Interface: %s\n", ziflist_address(list));
        addresses[count++] = address.s_addr;
    }
    ziflist_destroy(&list);
    aDebug_Printf(aDEBUG_DISCOVERY, "aDiscovery_GetIPv4Interfaces count: %u\n", count);
    return count;
}

uint32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, uint32_t size)
{
    if (!text || size < INET_ADDRSTRLEN)
        return 0;
    in_addr value{};
    value.s_addr = address;
    if (!inet_ntop(AF_INET, &value, text, size))
        return 0;
    return static_cast<uint32_t>(strlen(text));
}

uint8_t aDiscovery_Enumerate_nWeaveModules(aDiscoveryModuleFoundProc callback, void* ref, uint32_t networkInterface)
{
    if (!callback)
        return 0;
    const bool localMode = networkInterface == 0 || networkInterface == htonl(INADDR_LOOPBACK);
    uint32_t interfaces[kMaximumInterfaces];
    const uint32_t found = aDiscovery_GetIPv4Interfaces(interfaces, kMaximumInterfaces);
    aDebug_Printf(aDEBUG_DISCOVERY, "Interface Found: %u\n", found);
    uint8_t count = 0;
    char text[INET_ADDRSTRLEN];
    if (localMode || found == 0)
        count = _findLinkSpecs_multicast(true, callback, ref);
    else if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof(text)) != 0)
        count = _findLinkSpecs_beaconHelper(text, false, callback, ref);
    aDebug_Printf(aDEBUG_DISCOVERY, "aDiscovery_Enumerate_nWeaveModules found count: %d\n", count);
    return count;
}
