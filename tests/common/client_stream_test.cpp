// The client stream of network sharing against a bare ROUTER socket standing
// for the server: one frame per packet written, frames handed out byte by
// byte, empty frames skipped, answers not missed while the writer sends, a
// server that goes away seen as an error. Loopback only, in a namespace of
// its own like the other sharing tests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "aStream_ZeroMQClient.h"

namespace {

const bool isolated = NetNamespace::EnterFresh();

using Bytes = std::vector<uint8_t>;

struct Server {
    zsock_t* router = zsock_new(ZMQ_ROUTER);
    int port = 0;
    zframe_t* client = nullptr;  // identity of the last sender
    Server()
    {
        zsock_set_linger(router, 0);
        port = zsock_bind(router, "tcp://127.0.0.1:*");
    }
    ~Server()
    {
        zframe_destroy(&client);
        zsock_destroy(&router);
    }
    // The next frame a client sent; empty when none came within the bound.
    Bytes Receive()
    {
        zsock_set_rcvtimeo(router, 5000);
        zmsg_t* msg = zmsg_recv(router);
        if (msg == nullptr)
            return {};
        zframe_destroy(&client);
        client = zmsg_pop(msg);
        zframe_t* data = zmsg_pop(msg);
        Bytes bytes(zframe_data(data), zframe_data(data) + zframe_size(data));
        zframe_destroy(&data);
        zmsg_destroy(&msg);
        return bytes;
    }
    void Send(const Bytes& bytes)
    {
        zframe_t* identity = zframe_dup(client);
        zframe_send(&identity, router, ZFRAME_MORE);
        zframe_t* data = zframe_new(bytes.data(), bytes.size());
        zframe_send(&data, router, 0);
    }
};

// Reads `size` bytes, giving "not ready" a few seconds in all.
aErr ReadBytes(aStream* stream, Bytes& out, size_t size)
{
    out.assign(size, 0);
    aErr err = aErrNotReady;
    for (int i = 0; i < 50 && err == aErrNotReady; ++i)
        err = aStream_Read(stream, out.data(), size);
    return err;
}

struct Client {
    aStream* stream = nullptr;
    aErr created;
    explicit Client(uint16_t port) : created(aStream_CreateClient(htonl(INADDR_LOOPBACK), port, &stream)) {}
    ~Client() { aStream_Destroy(&stream); }
};

TEST(ClientStream, FramesPacketsAndHandsOutBytesInOrder)
{
    ASSERT_TRUE(isolated);
    Server server;
    ASSERT_GT(server.port, 0);
    Client client(static_cast<uint16_t>(server.port));
    ASSERT_EQ(client.created, aErrNone);
    ASSERT_NE(client.stream, nullptr);

    // A pooled write of two packets leaves as two frames, one packet each.
    const Bytes pooled = {2, 3, 0x10, 0x48, 0, 2, 1, 0x11};
    ASSERT_EQ(aStream_Write(client.stream, pooled.data(), pooled.size()), aErrNone);
    EXPECT_EQ(server.Receive(), (Bytes{2, 3, 0x10, 0x48, 0}));
    EXPECT_EQ(server.Receive(), (Bytes{2, 1, 0x11}));

    Bytes seventeen(17);
    for (size_t i = 0; i < seventeen.size(); ++i)
        seventeen[i] = static_cast<uint8_t>(0xA0 + i);
    server.Send(seventeen);
    server.Send({});  // carries nothing and holds nothing up
    server.Send({2, 1, 0x42});
    Bytes got;
    ASSERT_EQ(ReadBytes(client.stream, got, 17), aErrNone);
    EXPECT_EQ(got, seventeen);
    ASSERT_EQ(ReadBytes(client.stream, got, 3), aErrNone);
    EXPECT_EQ(got, (Bytes{2, 1, 0x42}));

    uint8_t byte = 0;
    EXPECT_EQ(client.stream->putProc(&byte, client.stream->procRef), aErrUnimplemented);
}

TEST(ClientStream, NoServerIsNotAnErrorAndReadsWaitBoundedly)
{
    ASSERT_TRUE(isolated);
    // Outside the ephemeral range, where a connection to a port nothing
    // listens on can meet itself.
    Client client(1);
    ASSERT_EQ(client.created, aErrNone);
    uint8_t byte = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aStream_Read(client.stream, &byte, 1), aErrNotReady);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A stopping owner is not kept waiting.
    aStream_Interrupt(client.stream, true);
    EXPECT_EQ(aStream_Read(client.stream, &byte, 1), aErrNotReady);
    aStream_Interrupt(client.stream, false);
}

// The reader waits while the writer sends, and the writer's sends may take
// the socket's notice of an arrived answer: every answer is still read, in
// order.
TEST(ClientStream, AnswersArriveWhileTheWriterSends)
{
    ASSERT_TRUE(isolated);
    Server server;
    Client client(static_cast<uint16_t>(server.port));
    ASSERT_EQ(client.created, aErrNone);
    constexpr int kRounds = 300;
    std::atomic<int> read{0};
    std::atomic<bool> failed{false};
    std::thread reader([&] {
        for (int i = 0; i < kRounds && !failed; ++i) {
            Bytes got;
            if (ReadBytes(client.stream, got, 3) != aErrNone || got[2] != static_cast<uint8_t>(i)) {
                failed = true;
                break;
            }
            ++read;
        }
    });
    for (int i = 0; i < kRounds && !failed; ++i) {
        const Bytes request = {2, 1, static_cast<uint8_t>(i)};
        const Bytes extra = {2, 0};
        bool ok = aStream_Write(client.stream, request.data(), request.size()) == aErrNone;
        const Bytes heard = server.Receive();
        ok = ok && heard == request;
        if (ok)
            server.Send(heard);
        // A write right behind the answer.
        ok = ok && aStream_Write(client.stream, extra.data(), extra.size()) == aErrNone && server.Receive() == extra;
        if (!ok) {
            ADD_FAILURE() << "round " << i;
            failed = true;
        }
    }
    reader.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(read, kRounds);
}

TEST(ClientStream, ServerGoneIsAnError)
{
    ASSERT_TRUE(isolated);
    auto server = std::make_unique<Server>();
    Client client(static_cast<uint16_t>(server->port));
    ASSERT_EQ(client.created, aErrNone);
    const Bytes hello = {2, 0};
    ASSERT_EQ(aStream_Write(client.stream, hello.data(), hello.size()), aErrNone);
    ASSERT_EQ(server->Receive(), hello);
    server->Send({2, 0});
    Bytes got;
    ASSERT_EQ(ReadBytes(client.stream, got, 2), aErrNone);
    server.reset();
    aErr err = aErrNotReady;
    for (int i = 0; i < 100 && err == aErrNotReady; ++i) {
        uint8_t byte = 0;
        err = aStream_Read(client.stream, &byte, 1);
    }
    EXPECT_EQ(err, aErrIO);
}

}  // namespace
