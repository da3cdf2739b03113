// Private network namespaces for tests that send multicast or beacons: nothing
// they send can leave the machine, and tests of other builds running at the same
// time cannot answer them. Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN) and `ip`.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace NetNamespace {

// Brings the calling thread's loopback interface up.
inline bool LoopbackUp()
{
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return false;
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(sock, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ioctl(sock, SIOCSIFFLAGS, &request) == 0;
    }
    close(sock);
    return up;
}

// Moves the calling thread (and the threads and processes it starts later)
// into a fresh network namespace that has only loopback, up.
inline bool EnterFresh()
{
    return unshare(CLONE_NEWNET) == 0 && LoopbackUp();
}

}  // namespace NetNamespace
