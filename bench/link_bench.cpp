// Link engine figures: CPU cost of idle links, the request/response rate
// through a link against an echoing peer on loopback TCP, next to plain
// blocking socket calls doing the same exchanges, and recovery: how soon a
// TCP/IP link is back in step after its module returns, and how long
// aLink_Destroy takes while the module drops SYNs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "LoopbackPeer.h"
#include "aLink.h"
#include "aStream.h"

namespace {

using Clock = std::chrono::steady_clock;

// Kept below 65536 so the 16-bit tag built from i in LinkRate is different for every exchange of a
// run; with 20000 the high byte reaches at most 78.
constexpr int kExchanges = 20000;
// Length of the measured idle window; IdleCost averages CPU use over this many wall-clock seconds.
constexpr int kIdleSeconds = 5;
// Even, so Echo sends every request to this address straight back; MatchesTag also requires
// answers to come from it.
constexpr uint8_t kModuleAddress = 0x04;

// Sums user and system time of the whole process, so every thread counts, including the engine's
// threads and any peer threads in the same process.
double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds are added separately, e.g. 1 s 600000 us user plus 0 s 500000 us
    // system gives 2.1 s.
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A module's answer to one packet: packets to an even address come back as
// they are; with answerSync an announcement is answered with an empty packet
// from the module's address.
AnswerProc Echo(bool answerSync)
{
    return [answerSync](const uint8_t* packet, std::vector<uint8_t>& out) {
        // Byte 1 is the data length, so a packet is two header bytes plus that many: {4, 4, 3, 1,
        // 0, 7} gives 6, and since 4 is even all six bytes are appended to out; odd addresses get
        // no answer.
        const size_t size = 2u + packet[1];
        if (answerSync && packet[0] == 0xAD && size == 2)
            out.insert(out.end(), {kModuleAddress, 0});
        else if ((packet[0] & 1) == 0)
            out.insert(out.end(), packet, packet + size);
    };
}

// A plain socket stream that reads in blocks, to tell the engine's own cost
// from a transport's per-byte cost.
struct BufferedSocket {
    int fd;
    // buffer[head, tail) holds bytes received but not yet handed out; head == tail means empty and
    // triggers the next recv.
    uint8_t buffer[4096];
    size_t head = 0, tail = 0;
};

// Hands out one byte per call and refills the buffer with one recv of up to 4096 bytes only when
// it has run dry, so a six-byte answer costs one system call instead of six.
aErr BufferedGet(uint8_t* out, void* ref)
{
    auto* s = static_cast<BufferedSocket*>(ref);
    if (s->head == s->tail) {
        pollfd p{s->fd, POLLIN, 0};
        // Waits at most 10 ms for data; a timeout or poll error returns not-ready so the caller
        // can try again instead of blocking here.
        if (poll(&p, 1, 10) <= 0)
            return aErrNotReady;
        // MSG_DONTWAIT keeps this from blocking even if the readiness poll reported has gone by
        // the time of the call.
        const ssize_t n = recv(s->fd, s->buffer, sizeof s->buffer, MSG_DONTWAIT);
        // Zero bytes means the peer closed the connection.
        if (n == 0)
            return aErrEOF;
        if (n < 0)
            return errno == EAGAIN || errno == EINTR ? aErrNotReady : aErrIO;
        s->head = 0;
        s->tail = static_cast<size_t>(n);
    }
    *out = s->buffer[s->head++];
    return aErrNone;
}
// Succeeds only when send takes the whole block in one call; a partial send counts as a write
// error. MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
aErr BufferedWrite(const uint8_t* data, size_t length, void* ref)
{
    auto* s = static_cast<BufferedSocket*>(ref);
    return send(s->fd, data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length) ? aErrNone : aErrWrite;
}
aErr BufferedPut(const uint8_t* byte, void* ref)
{
    return BufferedWrite(byte, 1, ref);
}
// Frees both the descriptor and the BufferedSocket allocated in BufferedSocketStream; the
// reference must not be used after this.
aErr BufferedDelete(void* ref)
{
    auto* s = static_cast<BufferedSocket*>(ref);
    close(s->fd);
    delete s;
    return aErrNone;
}

int Connect(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    NoDelay(fd);
    return fd;
}

// The heap BufferedSocket becomes the stream's reference and is freed by BufferedDelete when the
// stream is deleted; returns null when the connection cannot be made.
aStream* BufferedSocketStream(uint16_t port)
{
    const int fd = Connect(port);
    if (fd < 0)
        return nullptr;
    aStream* stream =
        aStream_Create(BufferedGet, BufferedPut, BufferedWrite, BufferedDelete, new BufferedSocket{fd, {}});
    return stream;
}

// A stream whose reads answer "not ready" at once: the reader must pace itself.
aErr NeverReady(uint8_t*, void*)
{
    return aErrNotReady;
}
// Writes are accepted and dropped, so the only work a link can do on this stream is asking for
// input.
aErr Discard(const uint8_t*, size_t, void*)
{
    return aErrNone;
}
aErr DiscardByte(const uint8_t*, void*)
{
    return aErrNone;
}

// Takes its argument by value so sorting leaves the caller's list alone; with main's three rounds
// the entry at index 1 is reported, and an empty list gives -1.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// Returns the percentage of one core the whole process used while the link sat idle, or -1 for a
// link that could not be made. Example: 0.05 CPU seconds over 5 wall seconds gives 1 %.
double IdleCost(uint32_t link)
{
    if (link == 0)
        return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past start-up
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    // Wall time is measured rather than assumed, as sleep_for may overrun.
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return (CpuSeconds() - cpu0) / wall * 100.0;
}

// Sequence number carried in the last two data bytes of a request and expected back in the answer.
struct Tag {
    uint8_t hi, lo;
};

// Filter for aLink_AwaitFirst: accepts only a four-byte answer from the module whose tag bytes
// equal the ones sent, so a late answer to an earlier exchange is not taken for the current one.
uint8_t MatchesTag(const aPacket* packet, const void* ref)
{
    const Tag* tag = static_cast<const Tag*>(ref);
    return packet->address == kModuleAddress && packet->dataSize == 4 && packet->data[2] == tag->hi &&
           packet->data[3] == tag->lo;
}

// Exchanges per second through a link; -1 when an answer went missing.
double LinkRate(uint32_t link)
{
    if (link == 0)
        return -1;
    // Bytes 2 and 3 are overwritten with the tag on each exchange.
    uint8_t data[4] = {3, 1, 0, 0};
    const auto t0 = Clock::now();
    for (int i = 0; i < kExchanges; ++i) {
        Tag tag{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        data[2] = tag.hi;
        data[3] = tag.lo;
        aPacket* request = aPacket_CreateWithData(kModuleAddress, sizeof data, data);
        aLink_PutPacket(link, request);
        aPacket_Destroy(&request);
        // Waits up to 1000 ms for the answer with this tag; a null result ends the whole
        // measurement with -1.
        aPacket* answer = aLink_AwaitFirst(link, MatchesTag, &tag, 1000);
        if (answer == nullptr) {
            std::printf("  answer %d missing (link status %u)\n", i, aLink_GetStatus(link));
            return -1;
        }
        aPacket_Destroy(&answer);
    }
    // Rate over the whole loop, e.g. 20000 exchanges in 2.5 s gives 8000 per second.
    return kExchanges / std::chrono::duration<double>(Clock::now() - t0).count();
}

// The same exchanges with blocking send and recv on a connected socket.
double PlainRate(uint16_t port)
{
    const int fd = Connect(port);
    if (fd < 0)
        return -1;
    // A one-second receive timeout makes a missing answer fail recv instead of blocking forever,
    // which returns -1.
    timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The same six bytes a link puts on the wire for LinkRate's request: address, length 4, then
    // the four data bytes.
    uint8_t wire[6] = {kModuleAddress, 4, 3, 1, 0, 0};
    uint8_t answer[6];
    const auto t0 = Clock::now();
    for (int i = 0; i < kExchanges; ++i) {
        wire[4] = static_cast<uint8_t>(i >> 8);
        wire[5] = static_cast<uint8_t>(i);
        if (send(fd, wire, sizeof wire, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof wire))
            break;
        size_t got = 0;
        // TCP may deliver the six-byte echo in pieces, so recv is repeated until all six have
        // arrived.
        while (got < sizeof answer) {
            const ssize_t n = recv(fd, answer + got, sizeof answer - got, 0);
            if (n <= 0) {
                close(fd);
                return -1;
            }
            got += static_cast<size_t>(n);
        }
    }
    const double rate = kExchanges / std::chrono::duration<double>(Clock::now() - t0).count();
    close(fd);
    return rate;
}

int Listen(uint16_t port, int backlog)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t PortOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Linger on with a zero timeout makes close reset the connection instead of shutting it down
// normally, so the other side sees it torn down at once.
void HardClose(int fd)
{
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

// A module on loopback that answers announcements and echoes packets, and
// can leave (connection reset, port closed) and come back on the same port.
class ReturningModule {
public:
    // port_ is read from listener_, which works because listener_ is declared first; the thread
    // starts in the body, after every member has been initialised.
    ReturningModule() : listener_(Listen(0, 4)), port_(PortOf(listener_))
    {
        thread_ = std::thread([this] { Run(); });
    }
    // Run checks stop_ every few milliseconds, as each of its waits lasts at most 5 ms, so join
    // returns soon; the listener Run leaves open is closed here.
    ~ReturningModule()
    {
        stop_ = true;
        thread_.join();
        if (listener_ >= 0)
            close(listener_);
    }
    uint16_t port() const { return port_; }
    // Leaves for `away`, then listens again; returns the moment of return.
    Clock::time_point LeaveAndReturn(std::chrono::milliseconds away)
    {
        // Handshake with Run: Run clears the flag only after it has reset the connection and
        // closed the listener, so the away time starts with the port already closed.
        leave_ = true;
        while (leave_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(away);
        // Reopens the same port; Run picks up the new descriptor on its next pass.
        const int fd = Listen(port_, 4);
        const auto back = Clock::now();
        listener_ = fd;
        return back;
    }

private:
    // Serves one connection at a time on its own thread: accepts when none is open, otherwise
    // reads what arrived and sends back what AnswerPackets produces with the syncing Echo.
    void Run()
    {
        const AnswerProc sync = Echo(true);
        int conn = -1;
        std::vector<uint8_t> pending;
        while (!stop_) {
            // Leaving resets any open connection, and exchange swaps in -1 so the loop stops using
            // the old descriptor as it is closed.
            if (leave_) {
                if (conn >= 0)
                    HardClose(conn);
                conn = -1;
                close(listener_.exchange(-1));
                leave_ = false;
            }
            // Read once per pass, so a descriptor stored by LeaveAndReturn is used from the next
            // pass on.
            const int listener = listener_;
            if (conn < 0) {
                if (listener < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                pollfd p{listener, POLLIN, 0};
                if (poll(&p, 1, 5) > 0) {
                    conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                    NoDelay(conn);
                    // Bytes from an earlier connection must not join those of the new one.
                    pending.clear();
                }
                continue;
            }
            pollfd q{conn, POLLIN, 0};
            if (poll(&q, 1, 5) <= 0)
                continue;
            uint8_t buf[4096];
            const ssize_t n = recv(conn, buf, sizeof buf, 0);
            // Peer closed or error: drop the connection and go back to accepting.
            if (n <= 0) {
                close(conn);
                conn = -1;
                continue;
            }
            // pending lives as long as the connection and the whole of it is passed to
            // AnswerPackets after each read.
            pending.insert(pending.end(), buf, buf + n);
            const std::vector<uint8_t> out = AnswerPackets(pending, sync);
            if (!out.empty())
                send(conn, out.data(), out.size(), MSG_NOSIGNAL);
        }
        if (conn >= 0)
            close(conn);
    }

    // Written by LeaveAndReturn on the caller's thread and read by Run, hence atomic; -1 while the
    // module is away.
    std::atomic<int> listener_;
    uint16_t port_;
    std::atomic<bool> leave_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One exchange answered within the wait.
bool Exchange(uint32_t link, int i, uint64_t waitMs)
{
    // The tag is the exchange number's low 16 bits, so MatchesTag passes over answers left from
    // earlier exchanges.
    Tag tag{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    uint8_t data[4] = {3, 1, tag.hi, tag.lo};
    aPacket* request = aPacket_CreateWithData(kModuleAddress, sizeof data, data);
    aLink_PutPacket(link, request);
    aPacket_Destroy(&request);
    aPacket* answer = aLink_AwaitFirst(link, MatchesTag, &tag, waitMs);
    const bool ok = answer != nullptr;
    aPacket_Destroy(&answer);
    return ok;
}

// Milliseconds from the module's return to the first exchange answered;
// -1 when the link never came back.
double BackInStepMs(std::chrono::milliseconds away)
{
    ReturningModule module;
    uint32_t link = aLink_CreateTCPIP(0x0B000003, htonl(INADDR_LOOPBACK), module.port());
    // The link must answer once before the module leaves, so the figure shows recovery and not the
    // first connection.
    if (link == 0 || !Exchange(link, 0, 1000))
        return -1;
    const Clock::time_point back = module.LeaveAndReturn(away);
    double ms = -1;
    // Tries for up to 30 s after the return, each try with a new tag and a 100 ms wait; the time
    // counts from the moment the port reopened, not from when the module left.
    for (int i = 1; Clock::now() - back < std::chrono::seconds(30); ++i) {
        // Status is checked first, so no request is sent while the link is not running.
        if (aLink_GetStatus(link) == kLinkStatusRunning && Exchange(link, i, 100)) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - back).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    aLink_Destroy(&link);
    return ms;
}

// Milliseconds aLink_Destroy takes while the link's reconnect waits on a
// port that drops SYNs (listen backlog 0, queue kept full).
double DestroyWhileSynsDroppedMs()
{
    const int first = Listen(0, 4);
    const uint16_t port = PortOf(first);
    uint32_t link = aLink_CreateTCPIP(0x0B000004, htonl(INADDR_LOOPBACK), port);
    pollfd p{first, POLLIN, 0};
    // Waits up to 2 s for the link's first connection to be pending on the listener.
    if (link == 0 || poll(&p, 1, 2000) <= 0) {
        close(first);
        aLink_Destroy(&link);
        return -1;
    }
    const int conn = accept4(first, nullptr, nullptr, SOCK_CLOEXEC);
    close(first);
    // Reopened with backlog 0; the two non-blocking connects below occupy the queue so the link's
    // reconnect attempts go unanswered.
    const int full = Listen(port, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // Non-blocking, so this returns at once; the sockets stay open to keep their place in the
        // queue.
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    // Resetting the link's connection makes its reader see the break and start reconnecting to the
    // full port.
    HardClose(conn);
    // Long enough for the reader to notice the reset and start reconnecting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = Clock::now();
    // Only the destroy call is timed, while the link is trying to reconnect.
    aLink_Destroy(&link);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    for (int fd : fillers)
        close(fd);
    close(full);
    return ms;
}

}  // namespace

int main()
{
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    double load[3] = {-1, -1, -1};
    // If getloadavg fails the entries stay -1 and are printed as such.
    getloadavg(load, 3);
    std::printf("link_bench: idle cost over %d s, then %d request/response exchanges; load average %.2f %.2f %.2f\n",
                kIdleSeconds, kExchanges, load[0], load[1], load[2]);

    {
        // This peer gets no answer procedure, unlike the echoing peers below.
        LoopbackPeer silent(nullptr);
        uint32_t link = aLink_CreateTCPIP(0x0B000001, loopback, silent.port());
        const double percent = IdleCost(link);
        std::printf("idle link, TCP socket stream to a silent peer: %.2f %% of one core (target < 2 %%)\n", percent);
        aLink_Destroy(&link);
    }
    {
        // No socket at all: reads always answer not-ready and writes are dropped, so any CPU used
        // comes from how the link paces its reading. The stream has no delete procedure and no
        // reference.
        uint32_t link = aLink_Create(aStream_Create(NeverReady, DiscardByte, Discard, nullptr, nullptr));
        const double percent = IdleCost(link);
        std::printf("idle link, stream answering not-ready at once:  %.2f %% of one core (target < 2 %%)\n", percent);
        aLink_Destroy(&link);
    }

    // Rounds alternate the three ways so that load from elsewhere on the
    // machine falls on all of them; the median round is reported.
    constexpr int kRounds = 3;
    std::vector<double> socketRates, bufferedRates, plainRates;
    for (int round = 0; round < kRounds; ++round) {
        {
            // A new echoing peer for each way, so no connection or queued data carries over
            // between measurements.
            LoopbackPeer echo(Echo(false));
            uint32_t link = aLink_CreateTCPIP(0x0B000002, loopback, echo.port());
            socketRates.push_back(LinkRate(link));
            aLink_Destroy(&link);
        }
        {
            LoopbackPeer echo(Echo(false));
            aStream* stream = BufferedSocketStream(echo.port());
            // Without a stream the link id stays 0 and LinkRate reports -1 for the round.
            uint32_t link = stream != nullptr ? aLink_Create(stream) : 0;
            bufferedRates.push_back(LinkRate(link));
            aLink_Destroy(&link);
        }
        {
            LoopbackPeer echo(Echo(false));
            plainRates.push_back(PlainRate(echo.port()));
        }
        std::printf("round %d: link over socket stream %.0f/s, link over block-reading stream %.0f/s, plain %.0f/s\n",
                    round + 1, socketRates.back(), bufferedRates.back(), plainRates.back());
    }
    // Median of the three rounds of each way, e.g. 7100, 6900 and 9200 per second report 7100.
    const double socketRate = Median(socketRates), bufferedRate = Median(bufferedRates), plainRate = Median(plainRates);
    std::printf("request/response via aLink_PutPacket + aLink_AwaitFirst, transport socket stream: %.0f exchanges/s\n",
                socketRate);
    std::printf("request/response via aLink_PutPacket + aLink_AwaitFirst, block-reading stream:   %.0f exchanges/s\n",
                bufferedRate);
    std::printf("request/response via blocking send + recv:                                       %.0f exchanges/s\n",
                plainRate);
    // Ratios are printed only when the plain rate is positive, so a failed plain run (-1) or zero
    // never becomes the divisor.
    if (plainRate > 0) {
        std::printf("ratio link/plain, transport socket stream: %.2f (target >= 0.7)\n", socketRate / plainRate);
        std::printf("ratio link/plain, block-reading stream:    %.2f (target >= 0.7)\n", bufferedRate / plainRate);
    }

    const double backMs = BackInStepMs(std::chrono::milliseconds(1500));
    std::printf("TCP/IP module away 1.5 s: link answering again %.0f ms after its return (target < 1000 ms)\n", backMs);
    const double destroyMs = DestroyWhileSynsDroppedMs();
    std::printf("aLink_Destroy while the module drops SYNs: %.0f ms (target < 2000 ms)\n", destroyMs);

    // The exit code is 0 only when every measurement produced a figure; the printed targets do not
    // affect it. Taking the smaller link rate makes both link rates count.
    const double linkRate = std::min(socketRate, bufferedRate);
    return linkRate > 0 && plainRate > 0 && backMs >= 0 && destroyMs >= 0 ? 0 : 1;
}
