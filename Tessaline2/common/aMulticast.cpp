// IPv4 multicast sockets for the local-mode discovery of sharing servers.
#include "aMulticast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "aDefs.h"

// Socket record used by every function below; sender fixes which of Send and Receive works, and
// shared decides whether address reuse is set before bind.
struct aMulticast {
    sockaddr_in group;  // destination: group and port
    sockaddr_in local;  // bound address
    // Interface for outgoing datagrams (IP_MULTICAST_IF), for a receiver's group membership, and
    // the address a sender binds.
    in_addr interface;  // sending and membership interface
    int sock;
    bool sender;
    bool shared;
};

namespace {

// Applies one socket option; on failure it logs the label and errno and returns false, so the
// caller can stop configuring.
bool sSetOption(int sock, int level, int name, const void* value, socklen_t size, const char* what)
{
    if (setsockopt(sock, level, name, value, size) == 0)
        return true;
    aDebug_Printf(aDEBUG_MULTICAST, "%s: setsockopt() failed with error code %d\n", what, errno);
    return false;
}

// Sets reuse, binds and then sets the remaining options, returning false at the first failure and
// leaving the socket for the caller to close.
bool sConfigure(aMulticast* m)
{
    const int reuse = m->shared ? 1 : 0;
    const unsigned char ttl = 1;
    const unsigned char loop = 1;
    timeval timeout{};
    // Splits the millisecond timeout into timeval fields: 1000 ms gives 1 s and 0 µs, and 1500 ms
    // would give 1 s and 500000 µs.
    timeout.tv_sec = kMulticastReceiveTimeoutMs / 1000;
    timeout.tv_usec = (kMulticastReceiveTimeoutMs % 1000) * 1000;
    // No reuse unless shared: a second bind of a server's request port must fail.
    if (!sSetOption(m->sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse), "_setReuse"))
        return false;
    if (bind(m->sock, reinterpret_cast<const sockaddr*>(&m->local), sizeof(m->local)) != 0) {
        aDebug_Printf(aDEBUG_MULTICAST, "bind() failed with error code %d \n", errno);
        return false;
    }
    // Only receivers join the group, and they join it on the same interface the socket sends
    // through.
    if (!m->sender) {
        ip_mreq membership{};
        membership.imr_multiaddr = m->group.sin_addr;
        membership.imr_interface = m->interface;
        if (!sSetOption(m->sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership), "JoinMulticastGroup"))
            return false;
    }
    // TTL 1 keeps datagrams off other networks, and loopback on lets sockets on the same host
    // receive them; the && chain skips the later options once one fails.
    return sSetOption(m->sock, IPPROTO_IP, IP_MULTICAST_IF, &m->interface, sizeof(m->interface), "SetSendInterface") &&
           sSetOption(m->sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl), "SetMulticastTtl") &&
           sSetOption(m->sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout), "SetReceiveTimeout") &&
           sSetOption(m->sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop), "SetMulticastLoopBack");
}

aMulticast* sCreate(uint32_t interfaceAddress, uint32_t groupAddress, int port, bool sender, bool shared)
{
    if (port < 0 || port > 0xFFFF || !IN_MULTICAST(ntohl(groupAddress)))
        return nullptr;
    aMulticast* m = new (std::nothrow) aMulticast{};
    if (!m)
        return nullptr;
    if (interfaceAddress == 0)
        interfaceAddress = htonl(INADDR_LOOPBACK);
    m->sender = sender;
    m->shared = shared;
    m->interface.s_addr = interfaceAddress;
    m->group.sin_family = AF_INET;
    m->group.sin_addr.s_addr = groupAddress;
    m->group.sin_port = htons(static_cast<uint16_t>(port));
    // A receiver binds the group itself, not the wildcard, so that it hears the
    // group's datagrams and nothing sent to the host's other addresses.
    m->local = sender ? sockaddr_in{} : m->group;
    // A sender's local address keeps port 0, so bind gives it an ephemeral port on the interface.
    if (sender) {
        m->local.sin_family = AF_INET;
        m->local.sin_addr = m->interface;
    }
    // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
    m->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m->sock < 0) {
        aDebug_Printf(aDEBUG_MULTICAST, "socket() failed with with error code %d\n", errno);
        // No socket exists yet, so the record is freed directly; from here on, Destroy also closes
        // the descriptor.
        delete m;
        return nullptr;
    }
    if (!sConfigure(m)) {
        aMulticast_Destroy(&m);
        return nullptr;
    }
    return m;
}

}  // namespace

aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, int port, bool sender)
{
    return sCreate(interfaceAddress, groupAddress, port, sender, false);
}

aMulticast* aMulticast_CreateSharedReceiver(uint32_t interfaceAddress, uint32_t groupAddress, int port)
{
    return sCreate(interfaceAddress, groupAddress, port, false, true);
}

int aMulticast_Send(aMulticast* multicast, const void* data, size_t length)
{
    if (!multicast)
        return -2;
    if (!multicast->sender)
        return -3;
    // Each call sends one datagram to the group address and port, and returns the byte count that
    // sendto reports.
    const ssize_t sent = sendto(multicast->sock, data, length, 0, reinterpret_cast<const sockaddr*>(&multicast->group),
                                sizeof(multicast->group));
    if (sent < 0) {
        aDebug_Printf(aDEBUG_MULTICAST, "sendto() failed with error code %d\n", errno);
        return -1;
    }
    return static_cast<int>(sent);
}

int aMulticast_Receive(aMulticast* multicast, void* buffer, size_t size)
{
    if (!multicast)
        return -2;
    if (multicast->sender)
        return -3;
    ssize_t received;
    // MSG_TRUNC makes recv report the datagram's full length even when only size bytes fit; a
    // signal restarts the wait.
    do
        received = recv(multicast->sock, buffer, size, MSG_TRUNC);
    while (received < 0 && errno == EINTR);
    if (received < 0) {
        // EAGAIN or EWOULDBLOCK means the SO_RCVTIMEO timeout expired, an expected outcome, so
        // only other errors are logged.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            aDebug_Printf(aDEBUG_MULTICAST, "recvfrom() failed with error code %d\n", errno);
        return -1;
    }
    return static_cast<int>(received);
}

int aMulticast_Descriptor(const aMulticast* multicast)
{
    return multicast ? multicast->sock : -1;
}

int aMulticast_Destroy(aMulticast** multicast)
{
    if (!multicast || !*multicast)
        return -2;
    if ((*multicast)->sock >= 0)
        close((*multicast)->sock);
    delete *multicast;
    *multicast = nullptr;
    return 0;
}
