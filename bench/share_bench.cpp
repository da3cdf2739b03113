// Network sharing figures: request/answer rate of one and of four clients
// through a sharing server against the rate of a direct link to the same
// module (an answering peer on loopback TCP), and the latency a request gains
// through the server (median, 99th percentile). For scale it also times the
// bare ZeroMQ round trip between a DEALER and an echoing ROUTER thread on
// loopback, which every request through a server makes on top of the
// module's own round trip. Runs in a network namespace of its own, as the
// server answers discovery on loopback.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <czmq.h>

#include "LoopbackPeer.h"
#include "aLink.h"

namespace {

using Clock = std::chrono::steady_clock;

// Even, so ModuleAnswer echoes requests sent to it.
constexpr uint8_t kAddress = 0x04;
constexpr int kRequests = 3000;
constexpr int kRuns = 3;

// A new network namespace starts with its loopback interface down, so lo is brought up by reading
// its flags and writing them back with IFF_UP. Fails without the privilege to unshare.
bool EnterFreshNamespace()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = sock >= 0 && ioctl(sock, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(sock, SIOCSIFFLAGS, &request) == 0;
    if (sock >= 0)
        close(sock);
    return up;
}

// The module: announces its address, tells its model, echoes the rest.
void ModuleAnswer(const uint8_t* p, std::vector<uint8_t>& out)
{
    // Byte 1 is the data length; data starts at byte 2.
    const uint8_t size = p[1];
    if (p[0] == 0xAD && size == 0) {
        out.insert(out.end(), {kAddress, 0});
    } else if (p[0] == kAddress && size == 3 && p[2] == 3 && p[3] == 0x48) {
        out.insert(out.end(), {kAddress, 4, 3, 0x08, 0, 13});
    } else if ((p[0] & 1) == 0) {
        // Any other packet to an even address comes back whole; odd addresses get nothing.
        out.insert(out.end(), p, p + 2 + size);
    }
}

// Sends `count` gets one after the other; the latency of each in microseconds,
// or an empty list when an answer did not come.
std::vector<double> Exchange(uint32_t link, int count)
{
    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Five data bytes, so ModuleAnswer echoes it; the last two carry i.
        const uint8_t data[5] = {0x10, 0x48, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        aPacket* request = aPacket_CreateWithData(kAddress, sizeof data, data);
        const auto start = Clock::now();
        aLink_PutPacket(link, request);
        aPacket_Destroy(&request);
        // Takes the next packet of any kind, which relies on one request at a time per link; 5 s
        // without an answer ends the run with an empty list.
        aPacket* answer = aLink_AwaitPacket(link, 5000);
        if (answer == nullptr)
            return {};
        // Latency covers putting the request as well as awaiting the answer.
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        aPacket_Destroy(&answer);
    }
    return latencies;
}

// Picks by truncation: for 3000 values p = 0.99 gives index 2969 (0.99 × 2999 = 2969.01); an empty
// list gives 0.
double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

struct Figures {
    double rate;  // requests per second
    double median;
    double p99;
};

// Round trips of one small frame through an echoing ROUTER thread.
Figures ZeroMQRoundTrip(int count)
{
    zsock_t* router = zsock_new(ZMQ_ROUTER);
    zsock_t* dealer = zsock_new(ZMQ_DEALER);
    // Binds to a kernel-chosen port on loopback; zsock_bind returns that port, or -1 on failure.
    const int port = router != nullptr ? zsock_bind(router, "tcp://127.0.0.1:*") : -1;
    if (dealer == nullptr || port < 0 || zsock_connect(dealer, "tcp://127.0.0.1:%d", port) != 0) {
        zsock_destroy(&dealer);
        zsock_destroy(&router);
        return {0, 0, 0};
    }
    // The router's 100 ms timeout lets the echo thread see stop soon; the dealer's 5 s bounds a
    // lost reply.
    zsock_set_rcvtimeo(router, 100);
    zsock_set_rcvtimeo(dealer, 5000);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        while (!stop) {
            // A ROUTER receives the sender's identity frame first, so sending the message back
            // unchanged routes it to the dealer.
            zmsg_t* msg = zmsg_recv(router);
            if (msg != nullptr)
                zmsg_send(&msg, router);
        }
    });
    std::vector<double> latencies;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const auto sent = Clock::now();
        // The same seven bytes an Exchange request takes on the wire: address, length 5 and five
        // data bytes.
        const uint8_t request[7] = {kAddress, 5, 0x10, 0x48, 0, 0, 0};
        zframe_t* frame = zframe_new(request, sizeof request);
        zframe_send(&frame, dealer, 0);
        frame = zframe_recv(dealer);
        if (frame == nullptr)
            break;
        zframe_destroy(&frame);
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    echo.join();
    zsock_destroy(&dealer);
    zsock_destroy(&router);
    // Any missing reply voids the whole measurement.
    if (latencies.size() != static_cast<size_t>(count))
        return {0, 0, 0};
    return {static_cast<double>(count) / seconds, Percentile(latencies, 0.5), Percentile(latencies, 0.99)};
}

// One thread per link, each writing only its own slot, so no lock is needed. Rate is all answers
// over wall time, e.g. four clients of 3000 requests in 1.5 s give 8000 per second; any empty list
// makes all three figures zero.
Figures Measure(const std::vector<uint32_t>& links, int requests)
{
    std::vector<std::vector<double>> latencies(links.size());
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < links.size(); ++i)
        threads.emplace_back([&, i] { latencies[i] = Exchange(links[i], requests); });
    for (std::thread& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& l : latencies) {
        if (l.empty())
            return {0, 0, 0};
        all.insert(all.end(), l.begin(), l.end());
    }
    return {static_cast<double>(all.size()) / seconds, Percentile(all, 0.5), Percentile(all, 0.99)};
}

// Each field takes its own median, so rate, median and p99 may come from different runs; runs is
// never empty, as main requires at least one.
Figures Median(std::vector<Figures> runs)
{
    auto middle = [&](double Figures::*field) {
        std::vector<double> values;
        for (const Figures& f : runs)
            values.push_back(f.*field);
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    return {middle(&Figures::rate), middle(&Figures::median), middle(&Figures::p99)};
}

}  // namespace

// share_bench [requests per client [runs]]
int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number, which the check below rejects.
    const int requests = argc > 1 ? std::atoi(argv[1]) : kRequests;
    const int runs = argc > 2 ? std::atoi(argv[2]) : kRuns;
    if (requests <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: share_bench [requests per client [runs]]\n");
        return 1;
    }
    if (!EnterFreshNamespace()) {
        std::fprintf(stderr, "share_bench: needs a network namespace of its own (run as root)\n");
        return 1;
    }
    LoopbackPeer module(ModuleAnswer);
    uint32_t direct = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), module.port());
    if (direct == 0) {
        std::fprintf(stderr, "share_bench: no direct link to the module\n");
        return 1;
    }
    uint16_t port = 0;
    uint32_t address = 0;
    std::vector<uint32_t> clients;
    std::vector<Figures> alone, one, four, zmq;
    // Direct and shared runs alternate, so a change of the machine's load
    // weighs on both alike.
    for (int run = 0; run < runs; ++run) {
        // The direct link is measured in every run, alternating with the shared runs.
        alone.push_back(Measure({direct}, requests));
        if (clients.empty()) {
            // Made once, on the first run, and reused; port and address are filled in for the
            // other clients, and the returned link serves as the first client.
            const uint32_t first = aLink_CreateServer(direct, &port, &address, true);
            if (first == 0) {
                std::fprintf(stderr, "share_bench: no sharing server\n");
                return 1;
            }
            clients.push_back(first);
            for (int i = 1; i < 4; ++i)
                clients.push_back(aLink_CreateClient(address, port, 0));
            if (std::find(clients.begin(), clients.end(), 0u) != clients.end()) {
                std::fprintf(stderr, "share_bench: a client link could not be made\n");
                return 1;
            }
        }
        one.push_back(Measure({clients[0]}, requests));
        zmq.push_back(ZeroMQRoundTrip(requests));
        four.push_back(Measure(clients, requests));
        // A zero rate means some request went unanswered, which ends the benchmark.
        if (alone.back().rate == 0 || one.back().rate == 0 || four.back().rate == 0) {
            std::fprintf(stderr, "share_bench: an answer did not come\n");
            return 1;
        }
    }
    const Figures a = Median(alone), o = Median(one), f = Median(four), z = Median(zmq);
    std::printf("medians of %d runs, %d requests per client\n", runs, requests);
    std::printf("%-28s %12s %12s %12s\n", "", "requests/s", "median us", "p99 us");
    std::printf("%-28s %12.0f %12.1f %12.1f\n", "direct link", a.rate, a.median, a.p99);
    std::printf("%-28s %12.0f %12.1f %12.1f\n", "one client through server", o.rate, o.median, o.p99);
    std::printf("%-28s %12.0f %12.1f %12.1f\n", "four clients together", f.rate, f.median, f.p99);
    std::printf("%-28s %12.0f %12.1f %12.1f\n", "bare ZeroMQ round trip", z.rate, z.median, z.p99);
    std::printf("one client / direct:   %.2f (target at least 0.60)\n", o.rate / a.rate);
    std::printf("four clients / direct: %.2f (target at least 0.80)\n", f.rate / a.rate);
    std::printf("added latency per request through the server: median %.1f us, p99 %.1f us\n", o.median - a.median,
                o.p99 - a.p99);
    // Direct median plus one bare ZeroMQ round trip: 50 us direct and 30 us ZeroMQ give 50 / 80 =
    // 0.62.
    if (z.median > 0)
        std::printf("one client / direct if only the bare ZeroMQ round trip were added: %.2f\n",
                    a.median / (a.median + z.median));
    for (uint32_t& id : clients)
        aLink_Destroy(&id);
    return 0;
}
