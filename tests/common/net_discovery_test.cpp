// Discovery of sharing servers: multicast on loopback, the beacon-interface lock,
// the server's discovery thread, and beacons between two network namespaces.
// The whole test process runs in a private network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "aDiscovery.h"
#include "aMulticast.h"
#include "aServerDiscovery.h"
#include "zBeaconInterface.h"

namespace {

// Before main, while the process has one thread: every socket of these tests,
// and of the threads they start, lives in this private namespace.
const bool gIsolated = NetNamespace::EnterFresh();

// Every test that opens sockets or starts servers begins with this check. Without a private
// namespace, which needs root, those tests are skipped instead of reaching the host network.
#define REQUIRE_ISOLATION()                                                                                            \
    if (!gIsolated)                                                                                                    \
    GTEST_SKIP() << "needs a private network namespace (root)"

// Returns the address in network byte order, as it is kept in s_addr, so it can be compared
// directly with socket fields and linkSpec::ipAddress.
uint32_t Address(const char* text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// Builds the spec a sharing server publishes: a NWEAVE_USB link with module 2 and the given
// serial, model and port. ipAddress stays zero unless the caller sets it.
linkSpec ServerSpec(uint32_t serial, uint32_t model, uint32_t port)
{
    linkSpec spec{};
    spec.type = NWEAVE_USB;
    spec.serialNumber = serial;
    spec.module = 2;
    spec.model = model;
    spec.ipPort = port;
    return spec;
}

struct Found {
    std::vector<linkSpec> specs;
};

// Enumeration callback. It keeps a copy of each reported spec and marks it accepted, which the
// returned count reflects. It returns true so the search goes on to further servers, as the
// two-server count below needs.
bool Collect(const linkSpec* spec, bool* accepted, void* ref)
{
    static_cast<Found*>(ref)->specs.push_back(*spec);
    *accepted = true;
    return true;
}

// Searches for NWEAVE servers through the loopback interface only. The result is how many specs
// the callback accepted.
uint8_t SearchLoopback(Found& found)
{
    return aDiscovery_EnumerateModules(NWEAVE, Collect, &found, Address("127.0.0.1"));
}

// A server that is not ours: answers each request on port 9850+k with a fixed reply.
class RawServer {
public:
    // Requests are heard on 9850+k and replies are sent on 9950+k, both in group 224.0.0.7.
    // thread_ is declared last, so it starts only after both sockets and the atomics exist.
    RawServer(int k, std::vector<uint8_t> reply)
        : reply_(std::move(reply)),
          requests_(aMulticast_Create(0, Address("224.0.0.7"), 9850 + k, false)),
          replies_(aMulticast_Create(0, Address("224.0.0.7"), 9950 + k, true)),
          thread_([this] { Serve(); })
    {}
    // Stop is flagged before the join, and the join happens before the sockets close, so Serve
    // never uses a destroyed socket.
    ~RawServer()
    {
        stop_ = true;
        thread_.join();
        aMulticast_Destroy(&requests_);
        aMulticast_Destroy(&replies_);
    }
    // True only if both the request and the reply socket were created.
    bool ok() const { return requests_ && replies_; }
    int requestsHeard() const { return heard_; }

private:
    void Serve()
    {
        while (!stop_ && requests_) {
            // Short waits, so that the server ends soon after it is told to.
            pollfd ready{aMulticast_Descriptor(requests_), POLLIN, 0};
            // The 50 ms poll timeout lets the loop re-check stop_. A timeout or an error both
            // simply loop again.
            if (poll(&ready, 1, 50) != 1)
                continue;
            uint8_t request[16];
            // Only a 4-byte datagram counts as a discovery request. Other sizes are read and
            // dropped without a reply.
            if (aMulticast_Receive(requests_, request, sizeof(request)) == 4) {
                ++heard_;
                aMulticast_Send(replies_, reply_.data(), reply_.size());
            }
        }
    }
    std::vector<uint8_t> reply_;
    aMulticast* requests_;
    aMulticast* replies_;
    // Atomic because the destructor sets it on the test thread while Serve reads it.
    std::atomic<bool> stop_{false};
    // Written by the server thread and read by the test through requestsHeard().
    std::atomic<int> heard_{0};
    std::thread thread_;
};

// A byte-for-byte copy of the whole 128-byte spec, the form a reply carries on the wire.
std::vector<uint8_t> Bytes(const linkSpec& spec)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&spec);
    return std::vector<uint8_t>(p, p + sizeof(spec));
}

// Return codes used here: -2 for a null handle, -3 for calling the wrong role, -1 for a receive
// timeout.
TEST(Multicast, ArgumentsAndRolesAreChecked)
{
    REQUIRE_ISOLATION();
    uint8_t buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(aMulticast_Send(nullptr, buffer, 4), -2);
    EXPECT_EQ(aMulticast_Receive(nullptr, buffer, 4), -2);
    EXPECT_EQ(aMulticast_Destroy(nullptr), -2);
    EXPECT_EQ(aMulticast_Create(0, Address("10.0.0.1"), 9850, false), nullptr) << "not a group";

    aMulticast* receiver = aMulticast_Create(0, Address("224.0.0.7"), 9850, false);
    aMulticast* sender = aMulticast_Create(0, Address("224.0.0.7"), 9850, true);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);
    // A receiver may not send and a sender may not receive; both report -3.
    EXPECT_EQ(aMulticast_Send(receiver, buffer, 4), -3);
    EXPECT_EQ(aMulticast_Receive(sender, buffer, 4), -3);
    // While the first receiver holds group and port, a second receiver cannot bind them.
    EXPECT_EQ(aMulticast_Create(0, Address("224.0.0.7"), 9850, false), nullptr) << "port held, no reuse";

    ASSERT_EQ(aMulticast_Send(sender, "abcdef", 6), 6);
    uint8_t small[4];
    // Only 4 of the 6 bytes fit, but the call still reports 6, so a caller can tell the datagram
    // was cut. The datagram is consumed, so the next receive times out with -1.
    EXPECT_EQ(aMulticast_Receive(receiver, small, sizeof(small)), 6) << "a cut datagram keeps its length";
    EXPECT_EQ(aMulticast_Receive(receiver, small, sizeof(small)), -1) << "timeout";

    EXPECT_EQ(aMulticast_Destroy(&receiver), 0);
    EXPECT_EQ(receiver, nullptr);
    aMulticast_Destroy(&sender);
}

TEST(Multicast, StaysOnLoopback)
{
    REQUIRE_ISOLATION();
    for (const bool isSender : {false, true}) {
        aMulticast* m = aMulticast_Create(Address("127.0.0.1"), Address("224.0.0.7"), 9860, isSender);
        ASSERT_NE(m, nullptr);
        const int fd = aMulticast_Descriptor(m);
        in_addr outgoing{};
        socklen_t size = sizeof(outgoing);
        ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, &size), 0);
        EXPECT_EQ(outgoing.s_addr, Address("127.0.0.1"));
        unsigned char ttl = 0;
        size = sizeof(ttl);
        ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &size), 0);
        EXPECT_EQ(ttl, 1);
        sockaddr_in bound{};
        size = sizeof(bound);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size), 0);
        // A receiver binds the group address and a sender binds the interface address.
        EXPECT_EQ(bound.sin_addr.s_addr, isSender ? Address("127.0.0.1") : Address("224.0.0.7"))
            << "never the wildcard";
        aMulticast_Destroy(&m);
    }
}

TEST(Interfaces, ConversionNeedsRoomForAnyAddress)
{
    char text[32];
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(Address("255.255.255.255"), text, 15), 0u);
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(Address("255.255.255.255"), text, 16), 15u);
    EXPECT_STREQ(text, "255.255.255.255");
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(Address("10.0.0.5"), text, sizeof(text)), 8u);
    EXPECT_STREQ(text, "10.0.0.5");
    // A null buffer, whether for text or for the interface list, yields 0.
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(Address("10.0.0.5"), nullptr, 16), 0u);
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 50), 0u);
}

TEST(BeaconInterface, OnlyAddressesEmptyOrStarAreTaken)
{
    struct Case {
        const char* text;
        bool taken;
    } const cases[] = {
        {"eth0", false}, {"10.0.0", false}, {"256.1.1.1", false}, {nullptr, false},
        {"*", true},     {"", true},        {"10.0.0.5", true},   {"192.168.1.9", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // Captured so that a refused set can be shown to leave the stored text unchanged.
        const std::string before = zBeaconInterface_get();
        ASSERT_EQ(zBeaconInterface_setAndLock(c.text), c.taken);
        // The lock is held exactly when the text was taken: another thread waits for it.
        auto other = std::async(std::launch::async, [] { return zBeaconInterface_get(); });
        // If the reader has not answered within 200 ms, it is taken to be blocked on the lock.
        const bool waited = other.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
        EXPECT_EQ(waited, c.taken);
        // Unlocking releases the waiting reader, which must then see the new text.
        if (c.taken)
            zBeaconInterface_unlock();
        EXPECT_EQ(other.get(), c.taken ? std::string(c.text) : before);
    }
}

TEST(BeaconInterface, BackupIsRestored)
{
    // Sets a known value first, so the backup taken next is known to be "*".
    ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
    zBeaconInterface_unlock();
    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.1.2.3"));
    // Restoring puts back the text saved by the backup set, and the backup itself stays "*".
    zBeaconInterface_restoreAndUnlock();
    EXPECT_EQ(zBeaconInterface_get(), "*");
    EXPECT_EQ(zBeaconInterface_getBackup(), "*");
    // "lo" is a name, not an address, so the backup set refuses it.
    EXPECT_FALSE(zBeaconInterface_backupSetAndLock("lo"));
}

TEST(MulticastDiscovery, NothingListeningFindsNothing)
{
    REQUIRE_ISOLATION();
    Found found;
    const auto start = std::chrono::steady_clock::now();
    // No server answers, so nothing is accepted and the callback never runs.
    EXPECT_EQ(SearchLoopback(found), 0);
    EXPECT_TRUE(found.specs.empty());
    // No port has a server: nothing is waited for (a receive would cost a second per port).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(MulticastDiscovery, FindsServerBehindThirdPortAndSkipsUnsetModel)
{
    REQUIRE_ISOLATION();
    // Two servers whose model is not known yet hold ports 9850 and 9851; they stay silent.
    const linkSpec silent = ServerSpec(0x11111111, 0, 4000);
    aServerDiscovery* first = aServerDiscovery_Start(&silent, true, nullptr);
    aServerDiscovery* second = aServerDiscovery_Start(&silent, true, nullptr);
    const linkSpec spec = ServerSpec(0x40F5849A, 13, 45678);
    aServerDiscovery* third = aServerDiscovery_Start(&spec, true, nullptr);
    ASSERT_TRUE(first && second && third);
    // Each server starts on the next free request port: offsets 0, 1 and 2 mean 9850, 9851 and
    // 9852.
    EXPECT_EQ(aServerDiscovery_GetPortOffset(first), 0);
    EXPECT_EQ(aServerDiscovery_GetPortOffset(second), 1);
    EXPECT_EQ(aServerDiscovery_GetPortOffset(third), 2);
    EXPECT_EQ(aServerDiscovery_GetAddress(third), Address("127.0.0.1"));

    Found found;
    // The two servers with model 0 do not answer, so only the third is counted.
    EXPECT_EQ(SearchLoopback(found), 1);
    ASSERT_EQ(found.specs.size(), 1u);
    EXPECT_EQ(found.specs[0].type, NWEAVE_USB);
    EXPECT_EQ(found.specs[0].serialNumber, 0x40F5849Au);
    EXPECT_EQ(found.specs[0].module, 2u);
    EXPECT_EQ(found.specs[0].model, 13u);
    // The address is filled in as loopback, although ServerSpec left ipAddress zero.
    EXPECT_EQ(found.specs[0].ipAddress, Address("127.0.0.1"));
    EXPECT_EQ(found.specs[0].ipPort, 45678u);

    // Once its model is known, the first server answers too.
    const linkSpec known = ServerSpec(0x11111111, 4, 4000);
    EXPECT_EQ(aServerDiscovery_SetSpec(first, &known), aErrNone);
    Found again;
    // The first and third servers now answer; the second still has model 0.
    EXPECT_EQ(SearchLoopback(again), 2);

    for (aServerDiscovery** d : {&first, &second, &third}) {
        EXPECT_EQ(aServerDiscovery_Stop(d), aErrNone);
        EXPECT_EQ(*d, nullptr);
    }
    // Stop cleared first to null, so a second Stop is refused.
    EXPECT_EQ(aServerDiscovery_Stop(&first), aErrParam);
    // Stopped servers closed their ports.
    aMulticast* port = aMulticast_Create(0, Address("224.0.0.7"), 9850, false);
    EXPECT_NE(port, nullptr);
    aMulticast_Destroy(&port);
}

TEST(MulticastDiscovery, SameServerTwiceIsListedOnce)
{
    REQUIRE_ISOLATION();
    const linkSpec spec = ServerSpec(0x0BADCAFE, 5, 5000);
    aServerDiscovery* a = aServerDiscovery_Start(&spec, true, nullptr);
    aServerDiscovery* b = aServerDiscovery_Start(&spec, true, nullptr);
    // Two discovery instances with the same spec answer on separate ports, yet the search lists
    // the spec once.
    ASSERT_TRUE(a && b);
    Found found;
    EXPECT_EQ(SearchLoopback(found), 1);
    EXPECT_EQ(found.specs.size(), 1u);
    aServerDiscovery_Stop(&a);
    aServerDiscovery_Stop(&b);
}

// Searches that start at the same instant share the reply port; each finds
// the server.
TEST(MulticastDiscovery, SimultaneousSearchesBothFindTheServer)
{
    REQUIRE_ISOLATION();
    const linkSpec spec = ServerSpec(0x40F5849A, 13, 45678);
    aServerDiscovery* server = aServerDiscovery_Start(&spec, true, nullptr);
    ASSERT_NE(server, nullptr);
    for (int round = 0; round < 3; ++round) {
        // The shared future acts as a starting gate: both threads block on it and then search at
        // nearly the same moment. Three rounds make a lucky interleaving less likely to hide a
        // clash.
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        auto search = [start] {
            Found found;
            start.wait();
            SearchLoopback(found);
            // Each search must see exactly the one server, with the right serial.
            return found.specs.size() == 1 && found.specs[0].serialNumber == 0x40F5849Au;
        };
        std::future<bool> a = std::async(std::launch::async, search);
        std::future<bool> b = std::async(std::launch::async, search);
        go.set_value();
        EXPECT_TRUE(a.get()) << "round " << round;
        EXPECT_TRUE(b.get()) << "round " << round;
    }
    aServerDiscovery_Stop(&server);
}

TEST(MulticastDiscovery, IgnoresShortRepliesAndForeignAddresses)
{
    REQUIRE_ISOLATION();
    linkSpec foreign = ServerSpec(0x22222222, 5, 5000);
    foreign.ipAddress = Address("10.0.0.5");
    linkSpec local = ServerSpec(0x33333333, 5, 5001);
    local.ipAddress = Address("127.0.0.1");
    std::vector<uint8_t> shortReply = Bytes(local);
    shortReply.resize(64);
    std::vector<uint8_t> longReply = Bytes(local);
    longReply.resize(200);

    RawServer shortServer(0, shortReply), foreignServer(1, Bytes(foreign)), longServer(2, longReply),
        localServer(3, Bytes(local));
    ASSERT_TRUE(shortServer.ok() && foreignServer.ok() && longServer.ok() && localServer.ok());
    Found found;
    // Of the four replies, only the full-length one naming loopback is listed.
    EXPECT_EQ(SearchLoopback(found), 1);
    ASSERT_EQ(found.specs.size(), 1u);
    EXPECT_EQ(found.specs[0].serialNumber, 0x33333333u);
    // Each raw server heard exactly one request, so the search asked every port once even though
    // their replies were dropped.
    EXPECT_EQ(shortServer.requestsHeard(), 1) << "asked, and its answer ignored";
    EXPECT_EQ(foreignServer.requestsHeard(), 1);
    EXPECT_EQ(longServer.requestsHeard(), 1);
}

TEST(MulticastDiscovery, CallbackStopsTheSearch)
{
    REQUIRE_ISOLATION();
    const linkSpec one = ServerSpec(0x1, 5, 1), two = ServerSpec(0x2, 5, 2);
    aServerDiscovery* a = aServerDiscovery_Start(&one, true, nullptr);
    aServerDiscovery* b = aServerDiscovery_Start(&two, true, nullptr);
    ASSERT_TRUE(a && b);
    // The server started first holds the lower port, and its spec is the one reported first.
    linkSpec* firstFound = aDiscovery_FindFirstModule(NWEAVE, Address("127.0.0.1"));
    ASSERT_NE(firstFound, nullptr);
    EXPECT_EQ(firstFound->serialNumber, 0x1u);
    aLinkSpec_Destroy(&firstFound);
    // Looking up serial 0x2 finds the second server; its ipPort is 2, as it was published.
    linkSpec* byNumber = aDiscovery_FindModule(NWEAVE_TCPIP, 0x2, 0);
    ASSERT_NE(byNumber, nullptr);
    EXPECT_EQ(byNumber->ipPort, 2u);
    aLinkSpec_Destroy(&byNumber);
    aServerDiscovery_Stop(&a);
    aServerDiscovery_Stop(&b);
}

// Two namespaces joined by a veth pair: this thread's (10.231.7.1) and a peer
// thread's (10.231.7.2), where a server publishes by beacon.
class BeaconPeer {
public:
    // thread_ is declared last, so the mutex, condition variable and state exist before Run
    // starts.
    BeaconPeer() : thread_([this] { Run(); }) {}
    ~BeaconPeer()
    {
        // Deleting the one end left in this namespace removes the whole veth pair.
        Stop();
        Shell("ip link del tnd0 2>/dev/null");
    }
    // Stops the server and joins the peer thread: the server's stop result.
    aErr Stop()
    {
        // Posting Stopping wakes Run whether it waits for Linked or for Stopping.
        Post(State::Stopping);
        // The destructor calls Stop again after a test's own Stop, and the joinable check keeps
        // that from joining twice.
        if (thread_.joinable())
            thread_.join();
        return stopResult_;
    }
    // Sets up the pair and starts the server; false when something failed.
    bool Start(const linkSpec& spec)
    {
        spec_ = spec;
        // Waits until the peer thread has entered its own namespace and recorded its thread id.
        if (!Await(State::Unshared))
            return false;
        // The peer's thread id names its namespace for ip netns and nsenter.
        const std::string peer = std::to_string(tid_);
        const bool linked =
            Shell("ip link add tnd0 type veth peer name tnd1") && Shell("ip link set tnd1 netns " + peer) &&
            Shell("ip addr add 10.231.7.1/24 dev tnd0 && ip link set tnd0 up") &&
            Shell("nsenter -t " + peer + " -n sh -c 'ip addr add 10.231.7.2/24 dev tnd1 && ip link set tnd1 up'");
        // On failure, Stopping releases the peer thread so that Start can return false.
        Post(linked ? State::Linked : State::Stopping);
        return linked && Await(State::Serving);
    }

private:
    enum class State { Starting, Unshared, Linked, Serving, Stopping, Failed };
    static bool Shell(const std::string& command) { return system(command.c_str()) == 0; }
    // Failed is sticky: no later state replaces it, so every waiter sees the failure.
    void Post(State state)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (state_ != State::Failed)
            state_ = state;
        changed_.notify_all();
    }
    // Wakes on the wanted state, Failed or Stopping, or after 30 seconds. It returns true only if
    // the wanted state was reached.
    bool Await(State wanted)
    {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, std::chrono::seconds(30),
                          [&] { return state_ == wanted || state_ == State::Failed || state_ == State::Stopping; });
        return state_ == wanted;
    }
    void Run()
    {
        if (!NetNamespace::EnterFresh()) {
            Post(State::Failed);
            return;
        }
        // The id of this thread, not the process id, names the new namespace, since the process
        // itself stays in the test's namespace.
        tid_ = static_cast<pid_t>(syscall(SYS_gettid));
        Post(State::Unshared);
        // If the link never came up, Run returns here and stopResult_ stays aErrUnknown.
        if (!Await(State::Linked))
            return;
        aServerDiscovery* server = aServerDiscovery_Start(&spec_, false, "10.231.7.2");
        Post(server ? State::Serving : State::Failed);
        if (server)
            Await(State::Stopping);
        // When the server failed to start, this stops a null server. Either way the result is what
        // Stop() returns to the test.
        stopResult_ = aServerDiscovery_Stop(&server);
    }
    linkSpec spec_{};
    // Written by the peer thread before it posts Unshared, and read by Start after Await returns
    // under the same mutex.
    pid_t tid_ = 0;
    aErr stopResult_ = aErrUnknown;
    std::mutex lock_;
    std::condition_variable changed_;
    State state_ = State::Starting;
    std::thread thread_;
};

TEST(BeaconDiscovery, ServerInPeerNamespaceIsListedOnce)
{
    REQUIRE_ISOLATION();
    // Both the server and the search change the beacon interface; the last check requires it back
    // as it was.
    const std::string interfaceBefore = zBeaconInterface_get();
    BeaconPeer peer;
    ASSERT_TRUE(peer.Start(ServerSpec(0x40F5849A, 13, 41234)));

    uint32_t interfaces[50];
    const uint32_t count = aDiscovery_GetIPv4Interfaces(interfaces, 50);
    // Only one beacon interface is found because loopback is not listed and the veth end is the
    // only other interface in this namespace.
    ASSERT_EQ(count, 1u) << "only the veth end; loopback is not a beacon interface";
    EXPECT_EQ(interfaces[0], Address("10.231.7.1"));

    // The link may still be coming up for the first search.
    Found found;
    uint8_t accepted = 0;
    // Up to three searches, stopping at the first that accepts anything.
    for (int attempt = 0; attempt < 3 && accepted == 0; ++attempt)
        accepted = aDiscovery_EnumerateModules(NWEAVE, Collect, &found, Address("10.231.7.1"));
    EXPECT_EQ(accepted, 1) << "the server publishes for 2 seconds, heard many times";
    ASSERT_EQ(found.specs.size(), 1u);
    EXPECT_EQ(found.specs[0].serialNumber, 0x40F5849Au);
    EXPECT_EQ(found.specs[0].type, NWEAVE_USB);
    EXPECT_EQ(found.specs[0].model, 13u);
    EXPECT_EQ(found.specs[0].ipAddress, Address("10.231.7.2"));
    EXPECT_EQ(found.specs[0].ipPort, 41234u);
    EXPECT_EQ(peer.Stop(), aErrNone);
    EXPECT_EQ(zBeaconInterface_get(), interfaceBefore) << "server and search put the interface back";
}

}  // namespace
