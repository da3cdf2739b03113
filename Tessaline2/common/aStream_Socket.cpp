#include "aStream_Socket.h"

#include "aDescriptor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kSocketCheck = 0xDEAD;
constexpr int kIdlePollMs = 10;
constexpr int kCloseSettleMs = 10;
constexpr size_t kReceiveBlock = 4096;
// A connect waits this long at most (a peer dropping SYNs would otherwise
// hold it for the system's two minutes), in slices so an interrupt is seen.
constexpr auto kConnectTimeout = std::chrono::milliseconds(3000);
constexpr int kConnectSliceMs = 20;
// Pause between the end of a failed connect and the next attempt, so a
// reader polling a dead connection does not hammer the module.
constexpr auto kReconnectPause = std::chrono::milliseconds(200);

struct SocketRecord {
    // Guards sock, connected, connecting and the pacing: the reader and the
    // writer may both reconnect. The connect itself runs without it.
    std::mutex lock;
    int sock = 0;
    struct sockaddr_in address {};
    bool connected = false;
    bool connecting = false;
    bool lastAttemptFailed = false;
    Clock::time_point lastAttemptEnd{};
    std::atomic<bool> interrupted{false};
    uint16_t check = 0;
    // Counts closes, so the reader can tell that its buffered bytes belong to
    // a connection the writer has since dropped.
    std::atomic<uint32_t> connection{0};
    // Receive block: touched only by the single reader thread.
    uint32_t rxConnection = 0;
    size_t rxHead = 0;
    size_t rxTail = 0;
    uint8_t rx[kReceiveBlock];
};

SocketRecord* sValid(void* ref)
{
    auto* r = static_cast<SocketRecord*>(ref);
    return (r && r->check == kSocketCheck) ? r : nullptr;
}

bool sIsBreak(int error)
{
    return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT || error == EPIPE;
}

aErr sConnectError(int error)
{
    return (error == EAGAIN || error == ECONNRESET || error == ETIMEDOUT || error == ECONNREFUSED) ? aErrConnection
                                                                                                   : aErrIO;
}

// Caller holds the lock.
void sSocketStreamClose(SocketRecord* r)
{
    r->connected = false;
    r->connection.fetch_add(1, std::memory_order_relaxed);
    if (r->sock > 0) {
        close(r->sock);
        r->sock = 0;
        poll(nullptr, 0, kCloseSettleMs);
    }
}

aErr sSocketStreamSetOptions(int sock)
{
    const int one = 1;
    const struct timeval noTimeout = {0, 0};
    const struct linger resetOnClose = {1, 0};
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose) != 0)
        return aErrIO;
    const int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0)
        return aErrIO;
    return aErrNone;
}

// A non-blocking connect, bounded, that gives up as soon as `interrupted` is
// set. The connected socket (options applied) in *out.
aErr sConnect(const struct sockaddr_in& address, const std::atomic<bool>& interrupted, int* out)
{
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0)
        return aErrIO;
    sock = aDescriptor_AvoidZero(sock);
    if (sock < 0)
        return aErrIO;
    int error = 0;
    if (connect(sock, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        const auto deadline = Clock::now() + kConnectTimeout;
        while (error == EINPROGRESS || error == EINTR) {
            if (interrupted) {
                error = ECANCELED;
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                error = ETIMEDOUT;
                break;
            }
            struct pollfd p = {sock, POLLOUT, 0};
            const int ready = poll(&p, 1, static_cast<int>(std::min<long>(left.count(), kConnectSliceMs)));
            if (ready > 0) {
                socklen_t size = sizeof error;
                if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                    error = errno;
            } else if (ready < 0 && errno != EINTR) {
                error = errno;
            }
        }
    }
    if (error == 0 && sSocketStreamSetOptions(sock) != aErrNone)
        error = EIO;
    if (error != 0) {
        close(sock);
        return error == ECANCELED ? aErrCancel : sConnectError(error);
    }
    *out = sock;
    return aErrNone;
}

// (Re)connects, without holding the lock while the connect waits. Only one
// thread connects at a time; attempts are paced after a failure. aErrNone
// when a fresh connection is in place.
aErr sSocketStreamReset(SocketRecord* r)
{
    if (r->check != kSocketCheck)
        return aErrInitialization;
    {
        std::lock_guard<std::mutex> guard(r->lock);
        if (r->connecting || r->interrupted)
            return aErrConnection;
        if (r->lastAttemptFailed && Clock::now() - r->lastAttemptEnd < kReconnectPause)
            return aErrConnection;
        sSocketStreamClose(r);
        r->connecting = true;
    }
    int sock = 0;
    const aErr result = sConnect(r->address, r->interrupted, &sock);
    std::lock_guard<std::mutex> guard(r->lock);
    r->connecting = false;
    r->lastAttemptEnd = Clock::now();
    r->lastAttemptFailed = result != aErrNone;
    if (result != aErrNone)
        return result;
    r->sock = sock;
    r->connected = true;
    return aErrNone;
}

// Caller holds the lock. Fills the receive block from the socket: aErrNone
// when at least one byte came, aErrEOF when the peer has closed its side.
// A broken connection is closed and reported as aErrConnection with *broken.
aErr sSocketStreamFill(SocketRecord* r, bool* broken)
{
    const ssize_t n = recv(r->sock, r->rx, sizeof r->rx, MSG_DONTWAIT);
    if (n < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
            return aErrNotReady;
        if (sIsBreak(error)) {
            sSocketStreamClose(r);
            *broken = true;
        }
        return aErrConnection;
    }
    if (n == 0)
        return aErrEOF;
    r->rxConnection = r->connection.load(std::memory_order_relaxed);
    r->rxHead = 0;
    r->rxTail = static_cast<size_t>(n);
    return aErrNone;
}

// Hands out up to size buffered bytes, filling the receive block first when
// it is empty (waiting up to kIdlePollMs for data).
aErr sSocketStreamRead(uint8_t* data, size_t size, size_t* got, void* ref)
{
    SocketRecord* r = sValid(ref);
    if (!r || !data || !got || size == 0)
        return aErrParam;
    *got = 0;

    if (r->rxHead < r->rxTail && r->connection.load(std::memory_order_relaxed) != r->rxConnection)
        r->rxHead = r->rxTail = 0;
    if (r->rxHead == r->rxTail) {
        int sock = 0;
        {
            std::lock_guard<std::mutex> guard(r->lock);
            sock = r->connected ? r->sock : 0;
        }
        if (sock == 0) {
            // Gone since an earlier break: try again (paced), so a module that
            // comes back is reached.
            const aErr reconnect = sSocketStreamReset(r);
            return reconnect == aErrNone ? aErrNotReady : reconnect;
        }
        // Wait for data without the lock so the writer is never held up; a
        // descriptor swapped meanwhile only shortens or lengthens this wait.
        struct pollfd p = {sock, POLLIN, 0};
        poll(&p, 1, kIdlePollMs);

        aErr filled;
        bool broken = false;
        {
            std::lock_guard<std::mutex> guard(r->lock);
            filled = r->connected ? sSocketStreamFill(r, &broken) : aErrConnection;
        }
        if (broken) {
            const aErr reconnect = sSocketStreamReset(r);
            return reconnect == aErrNone ? aErrNotReady : reconnect;
        }
        if (filled == aErrEOF) {
            // The peer closed its side: stay connected but silent. The socket
            // now polls readable for ever, so pause here instead of spinning.
            poll(nullptr, 0, kIdlePollMs);
            return aErrNotReady;
        }
        if (filled != aErrNone)
            return filled;
    }
    *got = std::min(size, r->rxTail - r->rxHead);
    std::memcpy(data, r->rx + r->rxHead, *got);
    r->rxHead += *got;
    return aErrNone;
}

aErr sSocketStreamGet(uint8_t* byte, void* ref)
{
    size_t got = 0;
    return byte ? sSocketStreamRead(byte, 1, &got, ref) : aErrParam;
}

enum class SendOutcome { Sent, GaveUp, Broken };

// Sends the bytes on the current connection; a broken connection is closed.
SendOutcome sSendAll(SocketRecord* r, const uint8_t* data, uint32_t total, uint32_t* sent)
{
    unsigned attempts = 0;
    while (*sent < total && attempts < kSocketWriteAttempts) {
        {
            std::lock_guard<std::mutex> guard(r->lock);
            if (!r->connected)
                return SendOutcome::Broken;
            const ssize_t n = send(r->sock, data + *sent, total - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            const int error = errno;
            if (n > 0) {
                *sent += static_cast<uint32_t>(n);
                if (*sent == total)
                    break;
                attempts = 1;
            } else if (n < 0 && (error == EPIPE || error == ECONNRESET || error == ENOTCONN)) {
                sSocketStreamClose(r);
                return SendOutcome::Broken;
            } else {
                ++attempts;
            }
        }
        poll(nullptr, 0, kSocketWriteRetryMs);
    }
    return *sent == total ? SendOutcome::Sent : SendOutcome::GaveUp;
}

aErr sSocketStreamWrite(const uint8_t* data, size_t length, void* ref)
{
    SocketRecord* r = sValid(ref);
    if (!r || (!data && length))
        return aErrParam;
    bool connected;
    {
        std::lock_guard<std::mutex> guard(r->lock);
        connected = r->connected;
    }
    if (!connected && sSocketStreamReset(r) != aErrNone)
        return aErrConnection;
    const uint32_t total = static_cast<uint32_t>(length);
    uint32_t sent = 0;
    SendOutcome outcome = sSendAll(r, data, total, &sent);
    if (outcome == SendOutcome::Broken) {
        // Reconnect for the writes to come. Only a write that has not begun
        // may go out whole on the new connection: the tail of a packet would
        // be read there as a header.
        const aErr reconnect = sSocketStreamReset(r);
        if (reconnect != aErrNone || sent != 0)
            return aErrConnection;
        outcome = sSendAll(r, data, total, &sent);
    }
    switch (outcome) {
    case SendOutcome::Sent: return aErrNone;
    case SendOutcome::GaveUp: return aErrWrite;
    default: return aErrConnection;
    }
}

aErr sSocketStreamPut(const uint8_t* byte, void* ref)
{
    return sSocketStreamWrite(byte, 1, ref);
}

void sSocketStreamInterrupt(bool on, void* ref)
{
    SocketRecord* r = sValid(ref);
    if (r)
        r->interrupted = on;
}

aErr sSocketStreamDelete(void* ref)
{
    SocketRecord* r = sValid(ref);
    if (!r)
        return aErrIO;
    {
        std::lock_guard<std::mutex> guard(r->lock);
        sSocketStreamClose(r);
        r->check = 0;
    }
    delete r;
    return aErrNone;
}

}  // namespace

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream)
{
    if (!stream)
        return aErrResource;
    *stream = nullptr;
    auto* r = new (std::nothrow) SocketRecord;
    if (!r)
        return aErrResource;
    r->address.sin_family = AF_INET;
    r->address.sin_port = htons(port);
    r->address.sin_addr.s_addr = address;
    r->check = kSocketCheck;
    const aErr result = sSocketStreamReset(r);
    if (result == aErrNone) {
        *stream = aStream_Create(sSocketStreamGet, sSocketStreamPut, sSocketStreamWrite, sSocketStreamDelete, r);
        aStream_SetInterruptProc(*stream, sSocketStreamInterrupt);
        aStream_SetReadProc(*stream, sSocketStreamRead);
    }
    if (!*stream) {
        std::lock_guard<std::mutex> guard(r->lock);
        sSocketStreamClose(r);
        r->check = 0;
    }
    if (!*stream) {
        delete r;
        return aErrResource;
    }
    return aErrNone;
}
