// Module enumeration over USB (libusb and the kernel driver's nodes) and TCP/IP
// (UDP multicast query answered by the modules); networked types go to the
// discovery of sharing servers.
#include "aDiscovery.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libusb.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "aError.h"
#include "tsusb.h"

namespace {

// The query is all zeros apart from its first byte, which is set to 1 before sending.
constexpr size_t kQuerySize = 16;
// Bytes a short reply does not fill stay zero, except byte 12, which the receive loop presets.
constexpr size_t kReplySize = 16;
// A reply needs at least address, port and serial number to name a module.
constexpr size_t kMinimumReplySize = 8;
// Bounds one search even when replies never stop coming.
constexpr int kMaximumReplies = 4096;
// A kernel node name is this prefix followed by exactly eight hexadecimal digits.
constexpr char kNodePrefix[] = "tessaline.";

// Threaded through every enumerator. accepted counts the modules the callback accepted, saturating
// at 255. stopped is set once the callback returns false, and every enumeration loop checks it.
struct EnumerationContext {
    aDiscoveryModuleFoundProc callback;
    void* ref;
    uint8_t accepted;
    bool stopped;
};

// Offers one specifier to the caller; false once the caller asked to stop.
bool sOffer(EnumerationContext& context, const linkSpec* spec)
{
    bool accepted = false;
    const bool goOn = context.callback(spec, &accepted, context.ref);
    // The count saturates, so 300 accepted modules report 255.
    if (accepted && context.accepted < UINT8_MAX)
        ++context.accepted;
    if (!goOn)
        context.stopped = true;
    return goOn;
}

// Exactly eight hexadecimal digits, as modules print their serial numbers.
bool sParseSerialText(const char* text, size_t length, uint32_t* serial)
{
    if (length != 8)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    // strtoul needs a terminated string, so the digits are copied out first. For example,
    // "0012abcd" or "0012ABCD" gives 0x0012ABCD.
    char digits[9];
    memcpy(digits, text, 8);
    digits[8] = '\0';
    *serial = static_cast<uint32_t>(std::strtoul(digits, nullptr, 16));
    return true;
}

bool sCopyToUSBLinkspec(linkSpec* spec, uint32_t serialNumber, uint8_t model)
{
    if (!spec)
        return false;
    spec->type = USB;
    spec->serialNumber = serialNumber;
    spec->module = 0;
    spec->router = 0;
    spec->routerSerialNumber = 0;
    spec->model = model;
    // The USB identifier is the serial number itself. Returns false only for a null specifier.
    spec->usbId = serialNumber;
    return true;
}

bool sOfferUSB(EnumerationContext& context, uint32_t serialNumber, uint8_t model)
{
    linkSpec* spec = aLinkSpec_Create(USB);
    // A failed allocation skips this module but lets the enumeration go on.
    if (!spec)
        return true;
    sCopyToUSBLinkspec(spec, serialNumber, model);
    const bool goOn = sOffer(context, spec);
    // Freed right after the callback, so a callback that keeps the module must copy the specifier.
    aLinkSpec_Destroy(&spec);
    return goOn;
}

// Walks the libusb device list; every serial number reported lands in `seen`.
void sEnumerateLibusb(EnumerationContext& context, std::set<uint32_t>& seen)
{
    libusb_context* usb = Tessaline_libusb_context();
    if (!usb)
        return;  // no USB access here (e.g. a container): nothing to list
    libusb_device** list = nullptr;
    // A negative count is an error, and the list is only freed after a successful call.
    const ssize_t count = libusb_get_device_list(usb, &list);
    if (count < 0)
        return;
    for (ssize_t i = 0; i < count && !context.stopped; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0)
            continue;
        if (!is_tessaline_device(descriptor.idVendor, descriptor.idProduct))
            continue;
        libusb_device_handle* handle = nullptr;
        if (libusb_open(list[i], &handle) != 0 || !handle)
            continue;
        // Zero-filled with room for 32 characters and a terminator. The parse still goes by the
        // returned length.
        unsigned char text[33] = {0};
        // A device without a serial string index gets -1 and is skipped.
        const int length = descriptor.iSerialNumber
                               ? libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, 32)
                               : -1;
        // Closed before the callback, which may want to open the module itself.
        libusb_close(handle);
        uint32_t serialNumber = 0;
        if (length < 0 ||
            !sParseSerialText(reinterpret_cast<const char*>(text), static_cast<size_t>(length), &serialNumber))
            continue;
        // Recorded before the offer, so the kernel-node pass leaves this module out even if the
        // callback declines it.
        seen.insert(serialNumber);
        // The model comes from the low byte of the product ID.
        sOfferUSB(context, serialNumber, static_cast<uint8_t>(descriptor.idProduct & 0xFF));
    }
    // Passing 1 also drops the list's reference on each device.
    libusb_free_device_list(list, 1);
}

std::string sDeviceDirectory()
{
    const char* dir = std::getenv(kTessalineDeviceDirEnv);
    // The environment variable overrides the default directory only when it is set and not empty.
    return (dir && *dir) ? dir : kTessalineDeviceDirDefault;
}

// Modules served by the kernel driver that libusb did not show (for example
// because the driver holds them). Only names the USB stream can open again.
void sEnumerateKernelNodes(EnumerationContext& context, const std::set<uint32_t>& seen)
{
    const std::string directory = sDeviceDirectory();
    DIR* dir = opendir(directory.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    // sizeof counts the array's terminator, hence the minus one.
    const size_t prefixLength = sizeof(kNodePrefix) - 1;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() == prefixLength + 8 && name.compare(0, prefixLength, kNodePrefix) == 0)
            names.push_back(name);
    }
    closedir(dir);
    // readdir returns entries in no fixed order, so the names are sorted to offer modules in a
    // stable order.
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        if (context.stopped)
            break;
        const std::string digits = name.substr(prefixLength);
        char canonical[9];
        uint32_t serialNumber = 0;
        // A node whose serial number is 0 is never offered.
        if (!sParseSerialText(digits.c_str(), digits.size(), &serialNumber) || serialNumber == 0)
            continue;
        // For example, "tessaline.0012abcd" parses to 0x0012ABCD, but its canonical text
        // "0012ABCD" differs, so that node is skipped.
        snprintf(canonical, sizeof(canonical), "%08X", serialNumber);
        if (digits != canonical)
            continue;  // the stream opens "tessaline.%08X" only
        struct stat info {};
        // stat follows links, so it fails for a dangling link.
        if (stat((directory + "/" + name).c_str(), &info) != 0 || S_ISDIR(info.st_mode))
            continue;  // gone since the listing, or a dangling link
        if (seen.count(serialNumber))
            continue;
        // Nodes have no product ID to read, so their model is 0.
        sOfferUSB(context, serialNumber, 0);
    }
}

void sEnumerateUSB(EnumerationContext& context)
{
    // Fed by the libusb pass and read by the node pass, so a module both passes see is offered
    // once, with its model.
    std::set<uint32_t> seen;
    sEnumerateLibusb(context, seen);
    if (!context.stopped)
        sEnumerateKernelNodes(context, seen);
}

void sTCPIPCleanup(int* sock)
{
    if (sock && *sock >= 0) {
        close(*sock);
        *sock = -1;
    }
}

// Reply socket: bound to the interface (network order) and the reply port.
int sTCPIPSetupListener(uint32_t interfaceAddress)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    const int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kTCPIPDiscoveryReplyPort);
    local.sin_addr.s_addr = interfaceAddress;
    timeval timeout{};
    // For example, 2000 ms splits into tv_sec 2 and tv_usec 0. This receive timeout is what ends
    // the reply loop once replies stop.
    timeout.tv_sec = kTCPIPDiscoveryTimeoutMs / 1000;
    timeout.tv_usec = (kTCPIPDiscoveryTimeoutMs % 1000) * 1000;
    // Any failing step closes the socket and returns -1.
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
        sTCPIPCleanup(&sock);
        return -1;
    }
    return sock;
}

// Sends one query through the interface (network order; 0 = the default one).
bool sTCPIPMultiCast(uint32_t interfaceAddress)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return false;
    const int on = 1;
    bool sent = setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
    // With 0 the outgoing interface is left to the kernel's routing.
    if (sent && interfaceAddress != 0) {
        in_addr outgoing{};
        outgoing.s_addr = interfaceAddress;
        sent = setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof(outgoing)) == 0;
    }
    if (sent) {
        uint8_t query[kQuerySize] = {0};
        query[0] = 1;
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(kTCPIPDiscoveryQueryPort);
        inet_pton(AF_INET, kTCPIPDiscoveryGroup, &group.sin_addr);
        // Counts as sent only when all 16 bytes left in one datagram.
        sent = sendto(sock, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group)) ==
               static_cast<ssize_t>(sizeof(query));
    }
    sTCPIPCleanup(&sock);
    return sent;
}

// One query per IPv4 interface except loopback and the wildcard; the default
// interface when the list cannot be read.
bool sTCPIPQueryAll()
{
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return sTCPIPMultiCast(0);
    std::set<uint32_t> addresses;
    for (const ifaddrs* i = interfaces; i; i = i->ifa_next) {
        // Entries without an IPv4 address come back as 0 and drop out. The loopback test is in
        // host order, and the set keeps network order and removes repeated addresses.
        const uint32_t address = SockAddrToUint32(i->ifa_addr);
        if (address != 0 && address != INADDR_LOOPBACK)
            addresses.insert(htonl(address));
    }
    freeifaddrs(interfaces);
    bool anySent = false;
    for (const uint32_t address : addresses)
        anySent = sTCPIPMultiCast(address) || anySent;
    return anySent;
}

void sCopyToTCPIPLinkspec(linkSpec* spec, const uint8_t* reply, uint32_t senderAddress)
{
    // Little-endian fields: bytes 4..7 of 78 56 34 12 give 0x12345678. Byte 1 is the module and
    // router, bytes 2..3 the port (2A 23 gives 9002), and byte 12 the model.
    const uint32_t serialNumber = static_cast<uint32_t>(reply[4]) | (static_cast<uint32_t>(reply[5]) << 8) |
                                  (static_cast<uint32_t>(reply[6]) << 16) | (static_cast<uint32_t>(reply[7]) << 24);
    spec->type = TCPIP;
    spec->serialNumber = serialNumber;
    spec->routerSerialNumber = serialNumber;
    spec->module = reply[1];
    spec->router = reply[1];
    spec->model = reply[12];
    // Kept in network byte order, as it comes from the sender's socket address.
    spec->ipAddress = senderAddress;
    spec->ipPort = static_cast<uint32_t>(reply[2]) | (static_cast<uint32_t>(reply[3]) << 8);
}

void sEnumerateTCPIP(EnumerationContext& context, uint32_t networkInterface)
{
    // The loopback value is the "any interface" sentinel. It binds the listener to INADDR_ANY and
    // queries every interface.
    const bool anyInterface = networkInterface == aDiscovery_AnyInterface();
    const uint32_t bindAddress = anyInterface ? htonl(INADDR_ANY) : networkInterface;
    // The listener is bound before any query goes out, so no early reply arrives at an unbound
    // port.
    int sock = sTCPIPSetupListener(bindAddress);
    if (sock < 0)
        return;
    const bool querySent = anyInterface ? sTCPIPQueryAll() : sTCPIPMultiCast(networkInterface);
    if (!querySent) {
        sTCPIPCleanup(&sock);
        return;
    }

    // A module reached through two interfaces answers each query.
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> answered;
    // Ends on the receive timeout or a receive error, once the callback stops the search, or after
    // kMaximumReplies datagrams.
    for (int replies = 0; replies < kMaximumReplies && !context.stopped; ++replies) {
        uint8_t reply[kReplySize] = {0};
        reply[12] = 0xFF;  // a short reply carries no model
        sockaddr_in sender{};
        socklen_t senderLength = sizeof(sender);
        const ssize_t length =
            recvfrom(sock, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (length < 0) {
            if (errno == EINTR)
                continue;
            break;  // the silence after the last reply
        }
        if (static_cast<size_t>(length) < kMinimumReplySize || sender.sin_family != AF_INET)
            continue;
        linkSpec* spec = aLinkSpec_Create(TCPIP);
        // A failed allocation ends the whole search, not just this reply.
        if (!spec)
            break;
        sCopyToTCPIPLinkspec(spec, reply, sender.sin_addr.s_addr);
        // Keyed by serial number, address and port, so one module answering through two interfaces
        // is offered once.
        if (answered.insert({spec->serialNumber, spec->ipAddress, spec->ipPort}).second)
            sOffer(context, spec);
        aLinkSpec_Destroy(&spec);
    }
    sTCPIPCleanup(&sock);
}

// Carries the caller's new specifier. It is preset with the wanted serial number and overwritten
// with the match.
struct FindContext {
    linkSpec* spec;
    bool first;  // take the first non-zero serial number instead of a given one
};

bool sFindCallback(const linkSpec* found, bool* accepted, void* ref)
{
    // A null specifier is passed over so the search goes on.
    FindContext* find = static_cast<FindContext*>(ref);
    if (!found)
        return true;
    // In first mode any non-zero serial number matches. Otherwise only an exact match does, so
    // FindModule with serial 0 finds a module reporting 0.
    if (find->first ? found->serialNumber == 0 : found->serialNumber != find->spec->serialNumber)
        return true;
    // The match is copied whole, replacing the preset fields. Accepting it makes the count 1, and
    // returning false ends the enumeration.
    memcpy(find->spec, found, sizeof(linkSpec));
    *accepted = true;
    return false;
}

linkSpec* sFind(linkType type, uint32_t serialNumber, bool first, uint32_t networkInterface)
{
    linkSpec* spec = aLinkSpec_Create(type);
    if (!spec)
        return nullptr;
    spec->serialNumber = serialNumber;
    spec->module = 0;
    spec->router = 0;
    FindContext find{spec, first};
    // The callback accepts only a match, so a zero count means nothing matched and the specifier
    // is released.
    if (aDiscovery_EnumerateModules(type, sFindCallback, &find, networkInterface) == 0)
        aLinkSpec_Destroy(&spec);
    return spec;
}

}  // namespace

uint32_t aDiscovery_AnyInterface()
{
    // Doubles as the "any interface" value of the enumerators, in network byte order.
    return htonl(INADDR_LOOPBACK);
}

uint32_t SockAddrToUint32(const struct sockaddr* address)
{
    if (!address || address->sa_family != AF_INET)
        return 0;
    // The address is copied into a sockaddr_in rather than read through a cast pointer; the result
    // is in host order.
    sockaddr_in ipv4;
    memcpy(&ipv4, address, sizeof(ipv4));
    return ntohl(ipv4.sin_addr.s_addr);
}

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* ref,
                                    uint32_t networkInterface)
{
    // Without a callback nothing is enumerated and 0 is returned.
    if (!callback)
        return 0;
    EnumerationContext context{callback, ref, 0, false};
    switch (type) {
    case USB: sEnumerateUSB(context); break;
    case TCPIP: sEnumerateTCPIP(context, networkInterface); break;
    case NWEAVE:
    case NWEAVE_USB:
    case NWEAVE_TCPIP:
    // The networked types return the network discovery's own count. Other unknown types fall
    // through and return 0 without calling back.
    case NWEAVE_SERIAL: return aDiscovery_Enumerate_nWeaveModules(callback, ref, networkInterface);
    default: break;
    }
    return context.accepted;
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface)
{
    // Matches the given serial number, which may be 0.
    return sFind(type, serialNumber, false, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface)
{
    // Takes the first module reporting a non-zero serial number.
    return sFind(type, 0, true, networkInterface);
}
