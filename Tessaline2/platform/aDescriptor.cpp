#include "aDescriptor.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

bool sTransient(int error)
{
    // EFAULT is what some drivers answer for "nothing yet".
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == EFAULT;
}

}  // namespace

int aDescriptor_AvoidZero(int fd)
{
    if (fd != 0)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved;
}

aErr aDescriptor_ReadByte(int fd, uint8_t* byte, int idleMs)
{
    size_t got = 0;
    return aDescriptor_Read(fd, byte, 1, &got, idleMs);
}

aErr aDescriptor_Read(int fd, uint8_t* data, size_t size, size_t* got, int idleMs)
{
    if (fd < 0 || !data || !got || size == 0)
        return aErrParam;
    *got = 0;
    // Poll first: a reader waiting for an answer finds nothing there yet far
    // more often than it finds bytes, and a read that fails costs a call.
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, idleMs) <= 0)
        return aErrNotReady;
    const ssize_t n = read(fd, data, size);
    if (n > 0) {
        *got = static_cast<size_t>(n);
        return aErrNone;
    }
    // Gone for good once it polls as hung up and nothing more can be read.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
        return aErrIO;
    if (n < 0 && !sTransient(errno))
        return aErrIO;
    // Readable yet empty: a device that cannot wait for data must not make the reader spin.
    poll(nullptr, 0, idleMs);
    return aErrNotReady;
}
