// A sharing server in front of a scripted module, with client links to it:
// answers reach the client that asked, UEIBytes requests arrive whole, stream
// samples reach only the clients that asked for them, route packets from
// clients never reach the module, and clients notice a server or module that
// is gone.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "ScriptedModule.h"
#include "aDiscovery.h"
#include "aLink.h"
#include "aLinkRecord.h"
#include "aServerRecord.h"

namespace {

// Servers answer discovery by multicast: the whole test runs in a namespace of
// its own, entered before any thread starts, so nothing it sends leaves it and
// no other test's server answers.
const bool isolated = NetNamespace::EnterFresh();

using scripted::Bytes;
using scripted::HostPacket;
using scripted::Pipe;

// Every request in these tests goes to this module address, and the script answers only packets
// sent to it.
constexpr uint8_t kAddress = 2;
constexpr uint8_t kEcho = 0x10;    // answered with the request's token
constexpr uint8_t kSilent = 0x11;  // never answered
// The script answers a kBytes packet only when its last byte has bit 0x80 clear, so only the final
// chunk of a set gets an answer.
constexpr uint8_t kBytes = 0x12;   // UEIBytes set, answered once at its end

// The module's side: what it saw, in order.
struct Seen {
    // The script records packets on the module's thread while tests read them on their own, so
    // both sides take this lock.
    std::mutex mutex;
    std::vector<HostPacket> packets;
    void Add(const HostPacket& p)
    {
        std::lock_guard<std::mutex> lock(mutex);
        packets.push_back(p);
    }
    // Returns a snapshot, so a test can walk the packets without holding the lock while the module
    // goes on adding to the list.
    std::vector<HostPacket> Copy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return packets;
    }
};

// Records every packet first, then answers by pattern. Anything that matches no branch, such as
// kSilent or a packet to 0xAF, is seen but never answered. A feed is address, length, then data.
// For example, echo {kEcho,0x48,0,0xAB,0xCD} is fed back as {2,5,kEcho,0x08,0,0xAB,0xCD}: the
// second byte turns 0x48 into 0x08 and the two token bytes come back unchanged.
scripted::Module::Script ModuleScript(Seen* seen)
{
    return [seen](const HostPacket& p, Pipe& pipe) {
        seen->Add(p);
        // A packet to 0xAD with no data is answered by an empty packet from kAddress.
        if (p.address == 0xAD && p.data.empty()) {
            pipe.Feed({kAddress, 0});
        } else if (p.address == kAddress && p.data.size() == 3 && p.data[0] == 3 && p.data[1] == 0x48) {
            pipe.Feed({kAddress, 4, 3, 0x08, 0, 13});  // model 13
        } else if (p.address == kAddress && p.data.size() == 5 && p.data[0] == kEcho) {
            pipe.Feed({kAddress, 5, kEcho, 0x08, 0, p.data[3], p.data[4]});
        } else if (p.address == kAddress && !p.data.empty() && p.data[0] == kBytes && (p.data.back() & 0x80) == 0) {
            pipe.Feed({kAddress, 3, kBytes, 0x8A, 0});
        } else if (p.address == kAddress && p.data.size() == 7 && p.data[0] == 0x5D) {
            pipe.Feed({kAddress, 3, 0x5D, 0x81, 0});
        }
    };
}

// A module served through a server, and the first client link to it.
struct Served {
    Seen seen;
    std::shared_ptr<Pipe> pipe = std::make_shared<Pipe>();
    // Members are built in declaration order, so seen and pipe already exist when the module takes
    // &seen and pipe. Reordering these fields would hand the module an unbuilt object.
    scripted::Module module{pipe, ModuleScript(&seen)};
    // The link talks to the scripted module through the pipe's stream. The server is built on top
    // of this link.
    uint32_t direct = aLink_Create(Pipe::CreateStream(pipe));
    uint16_t port = 0;
    uint32_t address = 0;
    uint32_t client = 0;
    // Every early exit leaves client at 0, which each test checks first.
    Served()
    {
        // Served links are module transports; this one stands for a serial link.
        {
            aLinkHold hold(direct);
            if (hold.entry() == nullptr)
                return;
            hold.entry()->type = 3;
            // This identifier is what the discovery lookups search for.
            hold.entry()->identifier = 0x40F5849A;
        }
        // The call fills port and address for later clients. The destructor only destroys client,
        // so when the server can't be made, the direct link is destroyed right here instead.
        client = aLink_CreateServer(direct, &port, &address, true);
        if (client == 0)
            aLink_Destroy(&direct);
    }
    ~Served()
    {
        if (client != 0)
            aLink_Destroy(&client);
    }
    // Each call opens another, independent client connection to the same server.
    uint32_t NewClient() { return aLink_CreateClient(address, port, 0); }
};

// Sends data to kAddress and waits up to ms for the next packet on that link. It gives nullptr on
// time-out, and the caller must destroy what it gets.
aPacket* Ask(uint32_t link, const Bytes& data, uint64_t ms = 5000)
{
    aPacket* request = aPacket_CreateWithData(kAddress, static_cast<uint8_t>(data.size()), data.data());
    EXPECT_EQ(aLink_PutPacket(link, request), aErrNone);
    aPacket_Destroy(&request);
    return aLink_AwaitPacket(link, ms);
}

TEST(Server, ServesOnLoopbackAndLearnsTheModule)
{
    Served s;
    ASSERT_NE(s.client, 0u);
    EXPECT_NE(s.port, 0);
    EXPECT_EQ(s.address, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(aLink_GetStatus(s.client), kLinkStatusRunning);
    // The trailing bytes 0xAB,0xCD are the token that the script copies into its answer.
    aPacket* answer = Ask(s.client, {kEcho, 0x48, 0, 0xAB, 0xCD});
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(Bytes(answer->data, answer->data + answer->dataSize), (Bytes{kEcho, 0x08, 0, 0xAB, 0xCD}));
    aPacket_Destroy(&answer);

    // The skip comes after the echo check, so that part runs even without a private namespace.
    if (!isolated)
        GTEST_SKIP() << "no private network namespace for the discovery check";
    linkSpec* found = aDiscovery_FindModule(NWEAVE, 0x40F5849A, htonl(INADDR_LOOPBACK));
    ASSERT_NE(found, nullptr) << "the server answers discovery on loopback";
    EXPECT_EQ(found->type, NWEAVE_SERIAL);
    EXPECT_EQ(found->ipPort, s.port);
    EXPECT_EQ(found->module, kAddress);
    EXPECT_EQ(found->model, 13u);
    aLinkSpec_Destroy(&found);
}

TEST(Server, SecondServerForOneLinkSharesTheFirst)
{
    Served s;
    ASSERT_NE(s.client, 0u);
    ASSERT_EQ(aLinkRegistry_ShareByID(s.direct), s.direct);  // the use the new client link takes over
    uint16_t port = 0;
    uint32_t address = 0;
    // A second server on the same direct link gives a new client link but the port of the first
    // server, so the two share one server.
    uint32_t again = aLink_CreateServer(s.direct, &port, &address, true);
    ASSERT_NE(again, 0u);
    EXPECT_NE(again, s.client);
    EXPECT_EQ(port, s.port);
    aPacket* answer = Ask(again, {kEcho, 0x48, 0, 0xC0, 1});
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->data[3], 0xC0);
    aPacket_Destroy(&answer);
    aLink_Destroy(&again);
    EXPECT_EQ(aLink_GetStatus(s.client), kLinkStatusRunning) << "the first client keeps its server";
}

TEST(Server, ResetClientLinkConnectsAgain)
{
    Served s;
    ASSERT_NE(s.client, 0u);
    uint32_t other = s.NewClient();
    ASSERT_NE(other, 0u);
    // After a reset, the link must open a new stream to the same port and be answered again.
    ASSERT_EQ(aLink_Reset(other), aErrNone);
    EXPECT_EQ(aLink_GetStatus(other), kLinkStatusRunning);
    aPacket* answer = Ask(other, {kEcho, 0x48, 0, 0xD0, 1});
    ASSERT_NE(answer, nullptr) << "a new stream to the same server";
    EXPECT_EQ(answer->data[3], 0xD0);
    aPacket_Destroy(&answer);
    aLink_Destroy(&other);
}

TEST(Server, ClientsGetTheirOwnAnswers)
{
    Served s;
    ASSERT_NE(s.client, 0u);
    uint32_t second = s.NewClient();
    ASSERT_NE(second, 0u);
    // crossed counts answers that carry the other thread's token (0xA0 or 0xB0) or a different
    // index i; lost counts time-outs.
    std::atomic<int> crossed{0}, lost{0};
    auto run = [&](uint32_t link, uint8_t who) {
        for (int i = 0; i < 100; ++i) {
            aPacket* answer = Ask(link, {kEcho, 0x48, 0, who, static_cast<uint8_t>(i)});
            if (answer == nullptr)
                ++lost;
            else if (answer->dataSize != 5 || answer->data[3] != who || answer->data[4] != i)
                ++crossed;
            aPacket_Destroy(&answer);
        }
    };
    std::thread a(run, s.client, 0xA0);
    std::thread b(run, second, 0xB0);
    a.join();
    b.join();
    EXPECT_EQ(crossed, 0);
    EXPECT_EQ(lost, 0);
    aLink_Destroy(&second);
}

TEST(Server, UnansweredRequestCostsOnlyItsOwnAnswer)
{
    Served s;
    ASSERT_NE(s.client, 0u);
    uint32_t second = s.NewClient();
    ASSERT_NE(second, 0u);
    // Nobody waits for an answer here, so s.client is left with a request the module never
    // answers.
    aPacket* request = aPacket_CreateWithData(kAddress, 3, Bytes{kSilent, 0x48, 0}.data());
    ASSERT_EQ(aLink_PutPacket(s.client, request), aErrNone);
    aPacket_Destroy(&request);
    aPacket* answer = Ask(second, {kEcho, 0x48, 0, 0xB0, 7});
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->data[3], 0xB0);
    aPacket_Destroy(&answer);
    // Index 8 proves this is the answer to this request, not a late one to the silent request.
    answer = Ask(s.client, {kEcho, 0x48, 0, 0xA0, 8});
    ASSERT_NE(answer, nullptr) << "the silent request's client is answered again";
    EXPECT_EQ(answer->data[3], 0xA0);
    EXPECT_EQ(answer->data[4], 8);
    aPacket_Destroy(&answer);
    aLink_Destroy(&second);
}

TEST(Server, UEIBytesSetReachesTheModuleWhole)
{
    Served s;
    ASSERT_NE(s.client, 0u);
    uint32_t second = s.NewClient();
    ASSERT_NE(second, 0u);
    // Builds one chunk: kBytes,0x8A,0, then 0x55 filler, then the sequence number as the last
    // byte, with 0x80 added while more chunks follow. For example, chunk(28,1,true) ends in 0x81
    // and gets no answer.
    auto chunk = [](size_t size, uint8_t sequence, bool more) {
        Bytes data(size, 0x55);
        data[0] = kBytes;
        data[1] = 0x8A;
        data[2] = 0;
        data.back() = static_cast<uint8_t>(sequence | (more ? 0x80 : 0));
        aPacket* p = aPacket_CreateWithData(kAddress, static_cast<uint8_t>(size), data.data());
        return p;
    };
    for (auto [size, sequence, more] : {std::tuple{28, 0, true}, std::tuple{28, 1, true}}) {
        aPacket* p = chunk(static_cast<size_t>(size), static_cast<uint8_t>(sequence), more);
        ASSERT_EQ(aLink_PutPacket(s.client, p), aErrNone);
        aPacket_Destroy(&p);
    }
    // Put between the chunks of the set to show that gathering it does not block other clients.
    aPacket* between = Ask(second, {kEcho, 0x48, 0, 0xB0, 1});
    ASSERT_NE(between, nullptr) << "another client is served while the set is gathered";
    aPacket_Destroy(&between);
    aPacket* last = chunk(16, 2, false);
    ASSERT_EQ(aLink_PutPacket(s.client, last), aErrNone);
    aPacket_Destroy(&last);
    aPacket* answer = aLink_AwaitPacket(s.client, 5000);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->data[0], kBytes);
    aPacket_Destroy(&answer);
    // A 300 ms wait with nothing arriving shows the set produced only one answer.
    EXPECT_EQ(aLink_AwaitPacket(s.client, 300), nullptr) << "exactly one answer";

    // The module must see the three kBytes chunks whole and in order, with sizes 28, 28 and 16.
    std::vector<size_t> bytesSizes;
    for (const HostPacket& p : s.seen.Copy())
        if (!p.data.empty() && p.data[0] == kBytes)
            bytesSizes.push_back(p.data.size());
    EXPECT_EQ(bytesSizes, (std::vector<size_t>{28, 28, 16}));
    aLink_Destroy(&second);
}

TEST(Server, StreamSamplesReachOnlyClientsThatAskedAndRoutePacketsAreBlocked)
{
    Served s;
    ASSERT_NE(s.client, 0u);
    uint32_t second = s.NewClient();
    ASSERT_NE(second, 0u);
    // Only s.client enables streaming, so second should receive no samples.
    aPacket* ack = Ask(s.client, {0x5D, 0x81, 0, kAddress, 0xFF, 0xFF, 0xFF});
    ASSERT_NE(ack, nullptr);
    aPacket_Destroy(&ack);
    // Three samples of 14 data bytes, then the module's heartbeat sends the batch.
    for (uint8_t i = 0; i < 3; ++i)
        s.pipe->Feed({kAddress, 14, 0x20, 0x01, 0x40, 1, 0, 0, 0, 0, 0, 0, 0, i, 7, 0});
    s.pipe->Feed({kAddress, 2, 0, 0});
    for (uint8_t i = 0; i < 3; ++i) {
        aPacket* sample = aLink_AwaitPacket(s.client, 5000);
        ASSERT_NE(sample, nullptr) << i;
        EXPECT_EQ(sample->dataSize, 14);
        // In each sample fed above, data byte 11 is the loop index i, so this checks that order is
        // kept.
        EXPECT_EQ(sample->data[11], i);
        aPacket_Destroy(&sample);
    }
    EXPECT_EQ(aLink_AwaitPacket(second, 500), nullptr) << "no samples for a client that did not ask";

    // Makes second send route packets. The echo that follows travels on the same connection, so
    // its answer arrives after the server has handled them.
    aLink_ForceRoute(second, 1);
    aPacket* answer = Ask(second, {kEcho, 0x48, 0, 0xB0, 2});
    ASSERT_NE(answer, nullptr);
    aPacket_Destroy(&answer);
    int routes = 0;
    for (const HostPacket& p : s.seen.Copy())
        routes += p.address == 0xAF ? 1 : 0;
    EXPECT_EQ(routes, 1) << "only the served link's own route-on";
    aLink_Destroy(&second);
}

// A client that enabled streaming but never reads loses its own samples;
// the module's link and the other clients go on.
TEST(Server, StalledClientCannotHoldUpOthers)
{
    Served s;
    ASSERT_NE(s.client, 0u);
    // A raw DEALER socket acts as a client that never reads. The receive high-water mark of 1 and
    // the 4096-byte buffer keep its intake tiny, so the server's queue for it fills. Linger 0
    // keeps the final destroy from blocking.
    zsock_t* stalled = zsock_new(ZMQ_DEALER);
    ASSERT_NE(stalled, nullptr);
    zsock_set_linger(stalled, 0);
    zsock_set_rcvhwm(stalled, 1);
    zsock_set_rcvbuf(stalled, 4096);
    ASSERT_EQ(zsock_connect(stalled, "tcp://127.0.0.1:%u", s.port), 0);
    // The enable request at 262, framed as address, length and data.
    const uint8_t enable[] = {kAddress, 7, 0x5D, 0x81, 0, kAddress, 0xFF, 0xFF, 0xFF};
    zframe_t* frame = zframe_new(enable, sizeof enable);
    ASSERT_EQ(zframe_send(&frame, stalled, 0), 0);

    aServer* server = static_cast<aServer*>(aLinkHold(s.direct).entry()->server.load());
    // Ten samples and the heartbeat that sends them as one broadcast.
    Bytes batch;
    for (int i = 0; i < 10; ++i)
        batch.insert(batch.end(), {kAddress, 14, 0x20, 0x01, 0x40, 1, 0, 0, 0, 0, 0, 0, 0, 1, 7, 0});
    batch.insert(batch.end(), {kAddress, 2, 0, 0});
    uint32_t dropped = 0;
    // Each round feeds 50 batches of 10 samples (500 samples) and waits until the pipe is drained.
    // It stops at the first drop, after at most 100 rounds.
    for (int round = 0; round < 100 && dropped == 0; ++round) {
        for (int i = 0; i < 50; ++i)
            s.pipe->Feed(batch);
        ASSERT_TRUE(s.pipe->WaitDrained());
        ASSERT_EQ(aServer_GetDroppedCount(server, &dropped), aErrNone);
    }
    EXPECT_GT(dropped, 0u) << "the stalled client's queue is bounded";
    aPacket* answer = Ask(s.client, {kEcho, 0x48, 0, 0xE0, 1});
    ASSERT_NE(answer, nullptr) << "another client is still served";
    EXPECT_EQ(answer->data[3], 0xE0);
    aPacket_Destroy(&answer);
    // The module's own link must still be running after the drops.
    EXPECT_EQ(aLink_GetStatus(s.direct), kLinkStatusRunning);
    zsock_destroy(&stalled);
}

// Polls pred every 20 ms until the bound. One last call after the deadline counts a condition that
// became true during the final sleep.
template <typename Pred> bool Within(std::chrono::milliseconds bound, Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

TEST(Server, ClientNoticesServerGone)
{
    // Held by pointer so the whole server can be torn down in the middle of the test.
    auto s = std::make_unique<Served>();
    ASSERT_NE(s->client, 0u);
    uint32_t other = s->NewClient();
    ASSERT_NE(other, 0u);
    aPacket* answer = Ask(other, {kEcho, 0x48, 0, 0xB0, 3});
    ASSERT_NE(answer, nullptr);
    aPacket_Destroy(&answer);
    s.reset();  // the server and the module's link end
    EXPECT_TRUE(Within(std::chrono::seconds(10), [&] { return aLink_GetStatus(other) != kLinkStatusRunning; }));
    // With the server gone, a request must go unanswered within 500 ms.
    EXPECT_EQ(Ask(other, {kEcho, 0x48, 0, 0xB0, 4}, 500), nullptr);
    aLink_Destroy(&other);
}

TEST(Server, ClientNoticesModuleGone)
{
    Served s;
    ASSERT_NE(s.client, 0u);
    // From now on the module side's reads fail with aErrIO, as if the module were unplugged.
    s.pipe->FailReads(aErrIO);
    EXPECT_TRUE(Within(std::chrono::seconds(15), [&] { return aLink_GetStatus(s.client) != kLinkStatusRunning; }));
    if (!isolated)
        GTEST_SKIP() << "no private network namespace for the discovery check";
    // Once the module is gone, the server must stop answering discovery for its identifier.
    linkSpec* found = aDiscovery_FindModule(NWEAVE, 0x40F5849A, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(found, nullptr) << "a server without its module is not offered";
    aLinkSpec_Destroy(&found);
}

}  // namespace
