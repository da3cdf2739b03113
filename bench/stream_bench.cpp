// Stream delivery figures: how many stream samples per second the library
// takes from one link, with no subscription, with values cached only, and with
// a subscriber callback; the CPU each costs per sample; and the latency from a
// sample's sending to its callback. The module is a child process streaming a
// counter as fast as the link takes it, through a pseudo-terminal published
// as a USB kernel node and, in a private network namespace of this process
// (needs root), over TCP on its loopback; the child's CPU is not counted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "Link.h"
#include "Module.h"

using namespace Korvanta::Tessaline;

namespace {

// Used as the serial in both connections, and its eight hex digits name the USB node that
// benchUsbNode publishes.
constexpr uint32_t kSerial = 0x0BE4C400;
constexpr uint8_t kAddress = 2;
// With option 1 and index 0, this command names the one stream that putSample produces and that
// Bench::run subscribes to.
constexpr uint8_t kCommand = 0x13;
// Samples per burst; the USB node's reader is slower (one system call per byte).
constexpr uint32_t kBurst = 1000000;
constexpr uint32_t kNodeBurst = 20000;
// The paced run sleeps kPaceMicroseconds after each of these samples, so it lasts at least 4000 ×
// 500 us = 2 s.
constexpr uint32_t kPaced = 4000;
constexpr uint32_t kPaceMicroseconds = 500;  // 2000 samples per second
// Unpaced bursts pack up to 200 samples into one write, which is 200 × 19 = 3800 bytes.
constexpr int kPacketsPerWrite = 200;

// CLOCK_MONOTONIC is shared by all processes on the machine, so the parent can subtract a stamp
// taken in the child from its own reading.
int64_t monotonicNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// RUSAGE_SELF counts user and system time of every thread in this process, including the library's
// own threads, but not the child's time.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Loops over partial writes and retries on EINTR; it returns false on any error or on a write of
// zero bytes.
bool writeAll(int fd, const uint8_t* data, size_t length)
{
    while (length) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// A U32 stream sample of the counter (command 0x13, option 1, index 0)
// stamped with the sending time in nanoseconds.
void putSample(std::vector<uint8_t>& out, uint32_t value)
{
    const uint64_t stamp = static_cast<uint64_t>(monotonicNs());
    // The length byte 17 covers 4 header bytes, the 8-byte stamp, the 4-byte value and a trailing
    // zero, so each sample is 19 bytes on the wire.
    const uint8_t head[] = {kAddress, 17, kCommand, 1, 0x40, 3};
    out.insert(out.end(), head, head + sizeof(head));
    // Stamp and value are written most significant byte first.
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(stamp >> (8 * i)));
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    out.push_back(0);
}

// ---- the module (child process) ------------------------------------------------

// Answers the address query and stream subscriptions from the host.
void answerHost(int master, std::vector<uint8_t>& pending)
{
    uint8_t buffer[512];
    const ssize_t n = read(master, buffer, sizeof(buffer));
    if (n <= 0)
        return;
    // Bytes stay in pending across calls until a whole frame of address, length and data has
    // arrived.
    pending.insert(pending.end(), buffer, buffer + n);
    // For example, pending[1] = 3 needs 5 bytes before the frame is taken; a shorter buffer waits
    // for the next read.
    while (pending.size() >= 2 && pending.size() >= 2u + pending[1]) {
        const uint8_t address = pending[0];
        const std::vector<uint8_t> data(pending.begin() + 2, pending.begin() + 2 + pending[1]);
        pending.erase(pending.begin(), pending.begin() + 2 + pending[1]);
        // An empty frame to 0xAD is answered with a zero-length packet from kAddress.
        if (address == 0xAD && data.empty()) {
            const uint8_t answer[] = {kAddress, 0};
            writeAll(master, answer, sizeof(answer));
        } else if (data.size() >= 2 && data[0] == 0x5D && (data[1] == 0x81 || data[1] == 0x82)) {
            // Echoes the second data byte with its top two bits set; every other frame is dropped
            // without an answer.
            const uint8_t answer[] = {kAddress, 3, 0x5D, static_cast<uint8_t>(data[1] | 0xC0), 0};
            writeAll(master, answer, sizeof(answer));
        }
    }
}

// Commands from the parent: 'B', count, pace in microseconds (0: as fast as
// the link takes them) -> streams then sends the end marker and answers 'D';
// 'Q' ends.
[[noreturn]] void runModule(int master, int commands, int replies)
{
    std::vector<uint8_t> pending;
    // Counting carries on across bursts, so values keep rising from one run to the next.
    uint32_t counter = 0;
    for (;;) {
        pollfd fds[2] = {{master, POLLIN, 0}, {commands, POLLIN, 0}};
        // Host frames are read only here, between bursts, so any that arrive during a burst wait
        // in the channel.
        if (poll(fds, 2, 1000) <= 0)
            continue;
        if (fds[0].revents & POLLIN)
            answerHost(master, pending);
        // POLLHUP is included so that a closed command pipe still leads to the read below, which
        // returns 0 and ends the process.
        if (!(fds[1].revents & (POLLIN | POLLHUP)))
            continue;
        uint8_t command[9];
        // A short read, end of file or any first byte other than 'B' (such as 'Q') ends the child.
        if (read(commands, command, sizeof(command)) != sizeof(command) || command[0] != 'B')
            _exit(0);
        uint32_t count, pace;
        // Both fields are copied in native byte order, which matches the parent because both run
        // on the same machine.
        memcpy(&count, command + 1, 4);
        memcpy(&pace, command + 5, 4);
        std::vector<uint8_t> out;
        for (uint32_t sent = 0; sent < count;) {
            out.clear();
            // With pace 0 and count 1000 this makes five writes of 200 samples; with pace 500 each
            // sample gets its own write followed by a 500 us sleep.
            const uint32_t batch = pace ? 1 : std::min<uint32_t>(kPacketsPerWrite, count - sent);
            for (uint32_t i = 0; i < batch; ++i)
                putSample(out, ++counter);
            if (!writeAll(master, out.data(), out.size()))
                _exit(1);
            sent += batch;
            if (pace)
                usleep(pace);
        }
        // A two-data-byte packet whose first byte 0x17 matches the pattern Bench::run waits for;
        // it follows every sample on the same channel.
        const uint8_t marker[] = {kAddress, 2, 0x17, 0xEE};
        writeAll(master, marker, sizeof(marker));
        // 'D' only says that all bytes were written into the channel, not that the host has read
        // them.
        writeAll(replies, reinterpret_cast<const uint8_t*>("D"), 1);
    }
}

// ---- the host --------------------------------------------------------------------

struct Delivery {
    // Sized to the burst before the run so the callback only stores into it and never allocates.
    std::vector<int64_t> latencyNs;
    // Written only by the callback and read by the waiting thread, with release on the store and
    // acquire on the load.
    std::atomic<uint32_t> delivered{0};
};

// Counts only samples whose stamp decodes; latency is the parent's clock now minus the child's
// send stamp.
uint8_t onSample(const aPacket* packet, void* ref)
{
    Delivery* delivery = static_cast<Delivery*>(ref);
    uint64_t stamp = 0;
    if (Link::getStreamSample(packet, &stamp, nullptr, nullptr) != aErrNone)
        return 0;
    const uint32_t n = delivery->delivered.load(std::memory_order_relaxed);
    // Samples past the burst size are counted but their latency is not kept.
    if (n < delivery->latencyNs.size())
        delivery->latencyNs[n] = monotonicNs() - static_cast<int64_t>(stamp);
    delivery->delivered.store(n + 1, std::memory_order_release);
    return 0;
}

// Results of one run; dropped counts the library's callback drops during that run only.
struct Figures {
    double seconds = 0;
    double cpu = 0;
    uint32_t delivered = 0;
    uint64_t dropped = 0;
    std::vector<int64_t> latencyNs;
};

class Bench {
public:
    Bench(Module& module, int commands, int replies) : m_module(module), m_commands(commands), m_replies(replies) {}

    enum class Mode { Raw, Cached, Subscriber };

    // Subscribes according to mode, has the module send count samples, times until the end marker
    // is read, and unsubscribes again; it returns false if the marker never arrives or the pipes
    // fail.
    bool run(Mode mode, uint32_t count, uint32_t pace, Figures* figures)
    {
        Link& link = *m_module.getLink();
        Delivery delivery;
        delivery.latencyNs.assign(count, 0);
        aErr result = aErrNone;
        if (mode == Mode::Cached)
            result = link.enableStream(kAddress, kCommand, 1, 0, true);
        else if (mode == Mode::Subscriber)
            result = link.registerStreamCallback(kAddress, kCommand, 1, 0, true, onSample, &delivery);
        if (result != aErrNone) {
            fprintf(stderr, "stream_bench: subscription failed: %s\n", aError_GetErrorText(result));
            return false;
        }
        // Drops are cumulative for the link, so the count before the run is subtracted afterwards.
        const uint64_t dropsBefore = link.getStreamCallbackDrops();
        const double cpuStart = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        // Same 9-byte layout that runModule reads: 'B', count, then pace.
        uint8_t command[9] = {'B'};
        memcpy(command + 1, &count, 4);
        memcpy(command + 5, &pace, 4);
        char done = 0;
        // Blocks until the child has written the whole burst and the marker.
        if (write(m_commands, command, sizeof(command)) != sizeof(command) || read(m_replies, &done, 1) != 1)
            return false;
        // Everything before the marker has been read once the marker is.
        const uint8_t pattern[] = {0x17};
        bool marked = false;
        // receivePacket is tried up to 30 times; length 1 is the size of the pattern, so any
        // packet from kAddress that starts with 0x17 matches.
        for (int attempt = 0; attempt < 30 && !marked; ++attempt) {
            uint8_t length = 1;
            uint8_t data[28];
            marked = link.receivePacket(kAddress, pattern, &length, data) == aErrNone;
        }
        // The time stops at the marker; the callback wait below is left out of seconds but counted
        // in cpu.
        figures->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (mode == Mode::Subscriber) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // Waits until every sample has been either delivered or dropped, giving up after 30 s.
            while (delivery.delivered.load(std::memory_order_acquire) + link.getStreamCallbackDrops() - dropsBefore <
                       count &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        figures->cpu = cpuSeconds() - cpuStart;
        figures->dropped = link.getStreamCallbackDrops() - dropsBefore;
        // Also ends the cached stream; stopping callbacks before reading delivered keeps the copy
        // below from racing the callback.
        if (mode != Mode::Raw)
            link.registerStreamCallback(kAddress, kCommand, 1, 0, false, nullptr, nullptr);  // joins the worker
        figures->delivered = delivery.delivered.load(std::memory_order_acquire);
        // Keeps only filled latency slots; for example, 19990 delivered out of 20000 gives 19990
        // values.
        figures->latencyNs.assign(delivery.latencyNs.begin(),
                                  delivery.latencyNs.begin() + std::min<uint32_t>(figures->delivered, count));
        if (!marked)
            fprintf(stderr, "stream_bench: the end marker never arrived\n");
        return marked;
    }

private:
    Module& m_module;
    int m_commands;
    int m_replies;
};

// Sorts a copy and takes index floor(fraction × size), capped at the last element; for 4000
// values, 0.99 picks index 3960. The result is in microseconds, and 0 if there are no values.
double percentileUs(std::vector<int64_t> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()))] / 1000.0;
}

// First line of /proc/loadavg without its newline, or an empty string if it cannot be read.
std::string load()
{
    char text[128] = "";
    FILE* file = fopen("/proc/loadavg", "r");
    if (file) {
        if (!fgets(text, sizeof(text), file))
            text[0] = 0;
        fclose(file);
    }
    text[strcspn(text, "\n")] = 0;
    return text;
}

// The module process: a pseudo-terminal's master, or a socket it accepts.
struct ModuleProcess {
    pid_t pid = -1;
    int commands = -1;
    int replies = -1;

    // channel runs in the child after fork, so for TCP the accept happens there; the parent keeps
    // the write end of the command pipe and the read end of the reply pipe.
    template <typename Channel> bool start(Channel channel)
    {
        int c[2], r[2];
        if (pipe(c) != 0 || pipe(r) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            close(c[1]);
            close(r[0]);
            const int fd = channel();
            if (fd < 0)
                _exit(1);
            runModule(fd, c[0], r[1]);
        }
        // The parent closes the child's pipe ends so that end of file reaches each side once the
        // other closes.
        close(c[0]);
        close(r[1]);
        commands = c[1];
        replies = r[0];
        return pid > 0;
    }

    // Closing commands before waitpid lets the child's read return 0 and exit; with the other
    // order the wait would not end.
    ~ModuleProcess()
    {
        if (commands >= 0)
            close(commands);  // the module ends at end of file
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        if (replies >= 0)
            close(replies);
    }
};

bool measure(const char* transport, uint32_t burst, Module& module, ModuleProcess& process)
{
    Bench bench(module, process.commands, process.replies);
    // Best of two runs per mode: the machine is shared.
    Figures raw[2], cached[2], subscribed[2], paced;
    // Each round runs cached, subscriber and raw in turn; both runs of each mode are kept for
    // best().
    for (int round = 0; round < 2; ++round) {
        if (!bench.run(Bench::Mode::Cached, burst, 0, &cached[round]) ||
            !bench.run(Bench::Mode::Subscriber, burst, 0, &subscribed[round]) ||
            !bench.run(Bench::Mode::Raw, burst, 0, &raw[round]))
            return false;
    }
    if (!bench.run(Bench::Mode::Subscriber, kPaced, kPaceMicroseconds, &paced))
        return false;
    // The faster of the two runs by wall time is kept; its CPU and latency figures come with it.
    const auto best = [](const Figures* f) -> const Figures& { return f[0].seconds <= f[1].seconds ? f[0] : f[1]; };
    const Figures& r = best(raw);
    const Figures& c = best(cached);
    const Figures& s = best(subscribed);
    printf("\n%s: %u samples of 17 data bytes, best of 2; load %s\n", transport, burst, load().c_str());
    printf("  %-34s %12s %16s\n", "reader", "samples/s", "CPU us/sample");
    const struct {
        const char* name;
        const Figures& f;
    } rows[] = {{"no subscription (received queue)", r}, {"values cached, no callback", c}, {"subscriber callback", s}};
    for (const auto& row : rows)
        printf("  %-34s %12.0f %16.2f\n", row.name, burst / row.f.seconds, row.f.cpu * 1e6 / burst);
    printf("  subscriber: %u delivered, %llu dropped (queue full)\n", s.delivered,
           static_cast<unsigned long long>(s.dropped));
    // The extra CPU of the callback over caching alone; for example, burst 20000 with cpu 0.5 s
    // against 0.3 s gives 10 us.
    printf("  callback path CPU per sample (subscriber - cached): %.2f us (target < 10)\n",
           (s.cpu - c.cpu) * 1e6 / burst);
    // Ratios of wall time, so 100% means the subscriber did not slow the reader.
    printf("  reader rate with subscriber: %.0f%% of cached only, %.0f%% of no subscription (target >= 80%%)\n",
           100.0 * c.seconds / s.seconds, 100.0 * r.seconds / s.seconds);
    printf("  latency send to callback at full rate: median %.0f us, p99 %.0f us\n", percentileUs(s.latencyNs, 0.5),
           percentileUs(s.latencyNs, 0.99));
    // 1000000 / 500 gives 2000 samples per second.
    printf("  latency send to callback at %u samples/s: median %.0f us, p99 %.0f us (%u delivered)\n",
           1000000 / kPaceMicroseconds, percentileUs(paced.latencyNs, 0.5), percentileUs(paced.latencyNs, 0.99),
           paced.delivered);
    return true;
}

bool connectModule(Module& module, const linkSpec* spec)
{
    nWeaveConfig config;
    config.enabled = false;
    config.fallback = false;
    module.setConfig(config);
    // With no spec it connects by USB to kSerial; otherwise from the given spec.
    const aErr connected = spec ? module.connectFromSpec(*spec) : module.connect(USB, kSerial);
    if (connected != aErrNone)
        fprintf(stderr, "stream_bench: cannot connect: %s\n", aError_GetErrorText(connected));
    return connected == aErrNone;
}

bool benchUsbNode()
{
    char directory[] = "/tmp/stream-bench-XXXXXX";
    if (!mkdtemp(directory))
        return false;
    // The node published below sits in this temporary directory, which this variable names.
    setenv("TESSALINE_DEVICE_DIR", directory, 1);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return false;
    const std::string slavePath = ptsname(master);
    // Held open so that the master never reads end of file between host opens.
    const int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    termios raw{};
    tcgetattr(slave, &raw);
    // Raw mode passes every byte unchanged, with no echo or line handling, since samples carry
    // arbitrary binary values.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    char node[256];
    snprintf(node, sizeof(node), "%s/tessaline.%08X", directory, kSerial);
    bool ok = symlink(slavePath.c_str(), node) == 0;
    {
        ModuleProcess process;
        // The child inherits the already open master across fork, so the lambda just returns it.
        ok = ok && process.start([master] { return master; });
        // This block ends the module before the child (reverse order of declaration), and both
        // before the node and descriptors are removed.
        Module module(kAddress, false, 0);
        ok = ok && connectModule(module, nullptr) && measure("USB node (pty)", kNodeBurst, module, process);
        module.disconnect();
    }
    unlink(node);
    close(slave);
    close(master);
    rmdir(directory);
    return ok;
}

// In a network namespace of this process alone, with only its loopback up.
bool benchTcp()
{
    // After unshare the process stays in the new namespace, which is why this runs after the USB
    // node test. A skipped run returns true and so does not fail the benchmark.
    if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) {
        printf("\nTCP: skipped (no private network namespace: needs root and ip)\n");
        return true;
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address is zeroed apart from family and host, so bind takes port 0, the kernel picks a
    // free port, and getsockname reads it back.
    socklen_t length = sizeof(local);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return false;
    ModuleProcess process;
    if (!process.start([listener] { return accept(listener, nullptr, nullptr); }))
        return false;
    // Only the child still needs the listener; the host connects into its backlog.
    close(listener);
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = kSerial;
    spec.ipAddress = htonl(INADDR_LOOPBACK);
    // The chosen port, converted to host order.
    spec.ipPort = ntohs(local.sin_port);
    Module module(kAddress, false, 0);
    const bool ok =
        connectModule(module, &spec) && measure("TCP (private namespace, loopback)", kBurst, module, process);
    module.disconnect();
    return ok;
}

}  // namespace

int main()
{
    printf("stream_bench: stream samples from one link to a subscriber\n");
    const bool node = benchUsbNode();
    const bool tcp = benchTcp();
    // Succeeds only if both transports succeed, where a skipped TCP run counts as success.
    return node && tcp ? 0 : 1;
}
