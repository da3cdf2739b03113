// What the sharing server reads from its clients: frames as packets, the
// requests that expect answers, streaming requests and UEIBytes gathering.
#include <gtest/gtest.h>

#include <vector>

#include "aServerRecord.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Owns a packet and destroys it at scope end; copying is deleted so no packet is destroyed twice.
struct PacketPtr {
    aPacket* p;
    explicit PacketPtr(aPacket* packet) : p(packet) {}
    // An empty data list still passes a non-null pointer, the address byte, with a size of zero.
    PacketPtr(uint8_t address, const Bytes& data)
        : p(aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.empty() ? &address : data.data()))
    {}
    ~PacketPtr() { aPacket_Destroy(&p); }
    PacketPtr(const PacketPtr&) = delete;
    PacketPtr& operator=(const PacketPtr&) = delete;
};

// Owns a frame built from text; the tests use it as a client identity.
struct Frame {
    zframe_t* f;
    explicit Frame(const char* text) : f(zframe_from(text)) {}
    ~Frame() { zframe_destroy(&f); }
};

// 28 data bytes with the continue bit, but a command that is no UEI message.
Bytes NotUEI()
{
    // 28 bytes of 0x08 with the top bit of the last byte set.
    Bytes data(28, 0x08);
    data.back() = 0x80;
    return data;
}

// A UEIBytes chunk: command, option, index, payload, then the trailer byte.
Bytes Chunk(size_t dataSize, uint8_t sequence, bool more)
{
    // dataSize must be at least four. The trailer holds the sequence in its low seven bits and the
    // continue flag in the top bit: Chunk(28, 0, true) ends in 0x80, Chunk(16, 2, false) in 0x02.
    Bytes data(dataSize, 0x55);
    data[0] = 0x12;
    data[1] = 0x8A;
    data[2] = 0;
    data.back() = static_cast<uint8_t>(sequence | (more ? 0x80 : 0));
    return data;
}

// A frame becomes a packet only with an address, a length byte and that many data bytes; trailing
// bytes are accepted, but a 31-byte frame is refused even though its length byte fits.
TEST(ServerFrames, OnlyOneWellFormedPacketPerFrame)
{
    struct Case {
        Bytes wire;
        bool packet;
    } cases[] = {
        {{}, false},
        {{0x02}, false},
        {{0x02, 0x00}, true},
        {{0x02, 0x01, 0x07}, true},
        {{0x02, 0x02, 0x07}, false},  // length beyond the frame
        {{0x02, 0x01, 0x07, 0x09}, true},
        {Bytes(30, 0x1C), true},
        {Bytes(31, 0x1C), false},
    };
    for (const Case& c : cases) {
        zframe_t* frame = zframe_new(c.wire.data(), c.wire.size());
        PacketPtr packet(_zFrame_To_aPacket(frame));
        EXPECT_EQ(packet.p != nullptr, c.packet) << "frame of " << c.wire.size() << " bytes";
        if (packet.p != nullptr) {
            EXPECT_EQ(packet.p->address, c.wire[0]);
            EXPECT_EQ(packet.p->dataSize, c.wire[1]);
            zframe_t* back = _aPacket_To_zFrame(packet.p);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(Bytes(zframe_data(back), zframe_data(back) + zframe_size(back)),
                      Bytes(c.wire.begin(), c.wire.begin() + 2 + c.wire[1]));
            zframe_destroy(&back);
        }
        zframe_destroy(&frame);
    }
}

// A chunk continues only with the flag set and at least 27 data bytes, and only then does the sync
// check expect no answer; route requests are blocked only with a single data byte.
TEST(ServerPredicates, WhichRequestsExpectAnswers)
{
    struct Case {
        const char* what;
        uint8_t address;
        Bytes data;
        bool answered;      // without the chunk check
        bool answeredSync;  // with it: a chunk that continues waits for no answer
        bool continues;
        bool blocked;
    } cases[] = {
        {"get", 2, {0x03, 0x48, 0x20}, true, true, false, false},
        {"announcement", 0xAD, {}, true, true, false, false},
        {"route on", 0xAF, {1}, false, false, false, true},
        {"route with two bytes", 0xAF, {1, 0}, false, false, false, false},
        {"full chunk, more to come", 2, Chunk(28, 0, true), true, false, true, false},
        {"27-byte chunk, more to come", 2, Chunk(27, 3, true), true, false, true, false},
        {"last full chunk", 2, Chunk(28, 1, false), true, true, false, false},
        {"short chunk with the bit set", 2, Chunk(16, 2, true), true, true, false, false},
        {"full packet that is no UEI message", 2, NotUEI(), true, true, false, false},
    };
    for (const Case& c : cases) {
        PacketPtr packet(c.address, c.data);
        ASSERT_NE(packet.p, nullptr) << c.what;
        EXPECT_EQ(_isResponseRequired(packet.p, false), c.answered) << c.what;
        EXPECT_EQ(_isResponseRequired(packet.p, true), c.answeredSync) << c.what;
        EXPECT_EQ(_doesPacketContinue(packet.p), c.continues) << c.what;
        EXPECT_EQ(_isBlacklistedPacket(packet.p), c.blocked) << c.what;
    }
    // A null packet needs no answer.
    EXPECT_FALSE(_isResponseRequired(nullptr, false));
}

TEST(ServerStreaming, EnableRequestListsEachClientOnce)
{
    zlist_t* clients = zlist_new();
    Frame a("client-a"), b("client-b");
    PacketPtr enable(2, {0x5D, 0x81, 0, 0x02, 0xFF, 0xFF, 0xFF});
    PacketPtr other(2, {0x5D, 0x82, 0, 0x02, 0xFF, 0xFF, 0xFF});
    PacketPtr shortOne(2, {0x5D, 0x81, 0, 0x02});
    // The same client is listed once; a different option byte or a four-byte request lists no one.
    EXPECT_TRUE(_handleStreamEnable(clients, enable.p, a.f));
    EXPECT_FALSE(_handleStreamEnable(clients, enable.p, a.f));
    EXPECT_FALSE(_handleStreamEnable(clients, other.p, b.f));
    EXPECT_FALSE(_handleStreamEnable(clients, shortOne.p, b.f));
    EXPECT_EQ(zlist_size(clients), 1u);
    EXPECT_TRUE(_handleStreamEnable(clients, enable.p, b.f));
    EXPECT_EQ(zlist_size(clients), 2u);
    // Popped frames are destroyed here, separately from a and b.
    for (void* item = zlist_pop(clients); item != nullptr; item = zlist_pop(clients)) {
        zframe_t* frame = static_cast<zframe_t*>(item);
        zframe_destroy(&frame);
    }
    zlist_destroy(&clients);
}

// pools is shared by every Offer in a test; the destructor frees pools still open when it ends.
class Pools : public ::testing::Test {
protected:
    ~Pools() override
    {
        for (void* p = zlist_pop(pools); p != nullptr; p = zlist_pop(pools)) {
            aPacketPool* pool = static_cast<aPacketPool*>(p);
            _packetPool_Destroy(&pool);
        }
        zlist_destroy(&pools);
    }
    // Offers a packet at address 2; on completion the finished pool's packet count is recorded and
    // the pool destroyed.
    PoolOffer Offer(const Frame& who, const Bytes& data)
    {
        PacketPtr packet(2, data);
        aPacketPool* done = nullptr;
        const PoolOffer offer = aServer_OfferToPools(pools, who.f, packet.p, &done);
        if (done != nullptr) {
            completed.push_back(zlist_size(done->packets));
            _packetPool_Destroy(&done);
        }
        return offer;
    }
    zlist_t* pools = zlist_new();
    std::vector<size_t> completed;
    Frame a{"client-a"}, b{"client-b"};
};

// Chunks of 28, 28 and 16 data bytes complete one pool of three packets, while a plain request
// from another client is not taken.
TEST_F(Pools, SixtyByteSetIsGatheredWhileAnotherClientAsks)
{
    EXPECT_EQ(Offer(a, Chunk(28, 0, true)), PoolOffer::Taken);
    EXPECT_EQ(Offer(b, {0x03, 0x48, 0x20}), PoolOffer::NotTaken);
    EXPECT_EQ(Offer(a, Chunk(28, 1, true)), PoolOffer::Taken);
    EXPECT_EQ(Offer(a, Chunk(16, 2, false)), PoolOffer::Complete);
    EXPECT_EQ(completed, std::vector<size_t>{3});
    EXPECT_EQ(zlist_size(pools), 0u);
}

// The sequence is i & 0x7F, so i = 128 sends sequence 0 again and i = 199 sends 71; 200 chunks
// complete one pool.
TEST_F(Pools, SequenceWrapsAfter127)
{
    EXPECT_EQ(Offer(a, Chunk(28, 0, true)), PoolOffer::Taken);
    for (int i = 1; i < 199; ++i)
        ASSERT_EQ(Offer(a, Chunk(28, static_cast<uint8_t>(i & 0x7F), true)), PoolOffer::Taken) << i;
    EXPECT_EQ(Offer(a, Chunk(10, 199 & 0x7F, false)), PoolOffer::Complete);
    EXPECT_EQ(completed, std::vector<size_t>{200});
}

// A pool starts only from a first chunk with 28 data bytes, sequence 0, the continue flag and a
// UEI command.
TEST_F(Pools, OnlyAFullFirstChunkStartsAPool)
{
    EXPECT_EQ(Offer(a, Chunk(27, 0, true)), PoolOffer::NotTaken);
    EXPECT_EQ(Offer(a, Chunk(28, 1, true)), PoolOffer::NotTaken);
    EXPECT_EQ(Offer(a, Chunk(28, 0, false)), PoolOffer::NotTaken);
    EXPECT_EQ(Offer(a, NotUEI()), PoolOffer::NotTaken) << "no UEI message";
    EXPECT_EQ(zlist_size(pools), 0u);
}

// Chunks out of order are taken but not kept, so no pool completes; kPoolTtl packets from another
// client then age the pool out.
TEST_F(Pools, OutOfOrderChunkIsDroppedAndStalePoolGoes)
{
    EXPECT_EQ(Offer(a, Chunk(28, 0, true)), PoolOffer::Taken);
    EXPECT_EQ(Offer(a, Chunk(28, 2, true)), PoolOffer::Taken) << "taken, but not kept";
    EXPECT_EQ(Offer(a, Chunk(16, 2, false)), PoolOffer::Taken) << "still waits for sequence 1";
    EXPECT_TRUE(completed.empty());
    for (uint32_t i = 0; i < kPoolTtl; ++i)
        Offer(b, {0x03, 0x48, 0x20});
    EXPECT_EQ(zlist_size(pools), 0u) << "aged out by other clients' UEI packets";
    EXPECT_EQ(Offer(a, Chunk(28, 0, true)), PoolOffer::Taken) << "a new request starts afresh";
}

}  // namespace
