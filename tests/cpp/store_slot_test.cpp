// Store slots and factory data: round trips and every refusal against the
// Python simulator on its USB node, and the exact packets against a scripted
// peer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "ConnectedModule.h"
#include "Link.h"
#include "Module.h"
#include "SimProcess.h"
#include "TempDir.h"

using namespace Korvanta::Tessaline;
using objects_test::Bytes;
using objects_test::SimProcess;

namespace {

constexpr uint8_t kAddress = 2;

Bytes pattern(size_t length, uint8_t seed)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// One simulator process holding a plain module and one module per fault.
class SimStores : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_temp = new TempDir;
        setenv("TESSALINE_DEVICE_DIR", s_temp->path().c_str(), 1);
        const std::string node = ",transport=usbnode,device-dir=" + s_temp->path();
        s_sim = new SimProcess({
            "--module", "serial=5000,slot-capacity=256" + node,
            "--module", "serial=5001,data-fault=store_error@1:26" + node,
            "--module", "serial=5002,data-fault=store_error@2:26" + node,
            "--module", "serial=5003,data-fault=store_error@3:12" + node,
            "--module", "serial=5004,data-fault=store_error@4:12" + node,
            "--module", "serial=5006,data-fault=store_error@6:9" + node,
            "--module", "serial=5007,data-fault=store_error@7:8" + node,
            "--module", "serial=5008,data-fault=store_error@8:17" + node,
            "--module", "serial=5009,data-fault=bad_sum@2" + node,
            "--module", "serial=500A,data-fault=slow_open:1.5" + node,
            "--module", "serial=500B,data-fault=factory_error@2:12" + node,
        });
    }
    static void TearDownTestSuite()
    {
        delete s_sim;
        delete s_temp;
        unsetenv("TESSALINE_DEVICE_DIR");
    }

    void connect(Module& module, uint32_t serial)
    {
        ASSERT_TRUE(s_sim->ready());
        nWeaveConfig config;
        config.enabled = false;
        config.fallback = false;
        ASSERT_EQ(module.setConfig(config), aErrNone);
        ASSERT_EQ(module.connect(USB, serial), aErrNone);
    }

    static TempDir* s_temp;
    static SimProcess* s_sim;
};

TempDir* SimStores::s_temp = nullptr;
SimProcess* SimStores::s_sim = nullptr;

TEST_F(SimStores, SlotRoundTripsUpToCapacity)
{
    Module module(kAddress, false, 0);
    connect(module, 0x5000);
    Link& link = *module.getLink();
    size_t capacity = 0;
    // Serial 5000 was started with slot-capacity=256, and the capacity query must report exactly
    // that.
    ASSERT_EQ(link.storeSlotCapacity(kAddress, 1, 2, &capacity), aErrNone);
    EXPECT_EQ(capacity, 256u);
    // Lengths cover an empty slot, one byte, one 25-byte piece and one byte over it (the piece
    // size ScriptedStore checks on the wire), and exactly the capacity; every pass writes the same
    // slot 1/2.
    for (size_t length : {0, 1, 25, 26, 256}) {
        SCOPED_TRACE(length);
        const Bytes written = pattern(length, static_cast<uint8_t>(length));
        ASSERT_EQ(link.loadStoreSlot(kAddress, 1, 2, written.data(), written.size()), aErrNone);
        // 999 can never be a correct size here, so a call that left its output untouched fails the
        // comparison.
        size_t size = 999;
        ASSERT_EQ(link.storeSlotSize(kAddress, 1, 2, &size), aErrNone);
        EXPECT_EQ(size, length);
        // The buffer is larger than the capacity and pre-filled with 0xEE; got, not the buffer
        // size, says how much was written, and the resize trims the rest before comparing.
        Bytes read(300, 0xEE);
        size_t got = 999;
        ASSERT_EQ(link.unloadStoreSlot(kAddress, 1, 2, read.data(), read.size(), &got), aErrNone);
        ASSERT_EQ(got, length);
        read.resize(got);
        EXPECT_EQ(read, written);
    }

    // One byte too many is refused by the module, and the slot keeps what it held.
    const Bytes tooLong = pattern(257, 1);
    // The slot still holds the 256 bytes from the last loop pass, which the size read below
    // confirms.
    EXPECT_EQ(link.loadStoreSlot(kAddress, 1, 2, tooLong.data(), tooLong.size()), aErrOverrun);
    size_t size = 0;
    ASSERT_EQ(link.storeSlotSize(kAddress, 1, 2, &size), aErrNone);
    EXPECT_EQ(size, 256u);

    // Other slots are untouched; a slot that does not exist is refused.
    ASSERT_EQ(link.storeSlotSize(kAddress, 0, 0, &size), aErrNone);
    EXPECT_EQ(size, 0u);
    // Slot 7/0 is out of range for this module and reports aErrIndexRange, unlike slot 0/0, which
    // exists but is empty.
    EXPECT_EQ(link.storeSlotSize(kAddress, 7, 0, &size), aErrIndexRange);
}

// A 100-byte slot read into 40 bytes fills the buffer with the first 40 bytes and reports 40 in
// got, while the result is aErrOverrun, so a caller has to look at both.
TEST_F(SimStores, SmallBufferGetsTheStartOfTheSlotAndOverrun)
{
    Module module(kAddress, false, 0);
    connect(module, 0x5000);
    Link& link = *module.getLink();
    const Bytes written = pattern(100, 3);
    ASSERT_EQ(link.loadStoreSlot(kAddress, 0, 3, written.data(), written.size()), aErrNone);
    Bytes read(40);
    size_t got = 0;
    EXPECT_EQ(link.unloadStoreSlot(kAddress, 0, 3, read.data(), read.size(), &got), aErrOverrun);
    EXPECT_EQ(got, 40u);
    EXPECT_EQ(read, Bytes(written.begin(), written.begin() + 40));
}

TEST_F(SimStores, EveryRefusalIsTheResult)
{
    const Bytes data = pattern(60, 9);
    Bytes buffer(300);
    size_t value = 0;
    // Each case names a fault serial and the result expected from capacity, size, write and read
    // on slot 0. A refusal shows up only in the result of its own step, except for serial 5002,
    // where the refused size also makes the read return aErrIndexRange.
    struct Case {
        uint32_t serial;
        const char* what;
        aErr capacity, size, write, read;
    } cases[] = {
        {0x5001, "capacity refused", aErrIndexRange, aErrNone, aErrNone, aErrNone},
        {0x5002, "size refused", aErrNone, aErrIndexRange, aErrNone, aErrIndexRange},
        {0x5003, "open for reading refused", aErrNone, aErrNone, aErrNone, aErrMedia},
        {0x5004, "open for writing refused", aErrNone, aErrNone, aErrMedia, aErrNone},
        {0x5006, "read refused", aErrNone, aErrNone, aErrNone, aErrRead},
        {0x5007, "write refused", aErrNone, aErrNone, aErrWrite, aErrNone},
        {0x5008, "close refused", aErrNone, aErrNone, aErrConfiguration, aErrNone},
        {0x5009, "second piece summed wrongly", aErrNone, aErrNone, aErrIO, aErrNone},
    };
    // A fresh Module per case connects to that case's serial; value is only an output sink and its
    // contents are never checked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Module module(kAddress, false, 0);
        connect(module, c.serial);
        Link& link = *module.getLink();
        EXPECT_EQ(link.storeSlotCapacity(kAddress, 0, 0, &value), c.capacity);
        EXPECT_EQ(link.storeSlotSize(kAddress, 0, 0, &value), c.size);
        EXPECT_EQ(link.loadStoreSlot(kAddress, 0, 1, data.data(), data.size()), c.write);
        // A slot with content, so that reading needs the read subcommand.
        if (c.write != aErrNone)
            continue;
        size_t got = 0;
        EXPECT_EQ(link.unloadStoreSlot(kAddress, 0, 1, buffer.data(), buffer.size(), &got), c.read);
    }
}

// Serial 500A opens slowly, and the load is still expected to succeed, so the wait for the open
// answer has to cover that delay.
TEST_F(SimStores, SlowOpenIsWaitedFor)
{
    Module module(kAddress, false, 0);
    connect(module, 0x500A);
    const Bytes data = pattern(30, 1);
    EXPECT_EQ(module.getLink()->loadStoreSlot(kAddress, 0, 0, data.data(), data.size()), aErrNone);
}

TEST_F(SimStores, FactoryDataRoundTrips)
{
    Module module(kAddress, false, 0);
    connect(module, 0x5000);
    Link& link = *module.getLink();
    // Lengths bracket one 26-byte piece (1, 26, 27), a three-piece value (60 = 26 + 26 + 8) and
    // 128, the largest accepted; the read buffer is length + 1 because a buffer of exactly the
    // data size is refused.
    for (size_t length : {1, 26, 27, 60, 128}) {
        SCOPED_TRACE(length);
        const Bytes written = pattern(length, 0x40);
        ASSERT_EQ(link.setFactoryData(kAddress, 3, written.data(), written.size()), aErrNone);
        Bytes read(length + 1);
        size_t got = 0;
        ASSERT_EQ(link.getFactoryData(kAddress, 3, read.data(), read.size(), &got), aErrNone);
        ASSERT_EQ(got, length);
        read.resize(got);
        EXPECT_EQ(read, written);
    }
    // A buffer must be one byte larger than the data set.
    Bytes exact(128);
    size_t got = 0;
    EXPECT_EQ(link.getFactoryData(kAddress, 3, exact.data(), exact.size(), &got), aErrOverrun);

    const Bytes tooLong = pattern(129, 1);
    // 129 bytes are refused with aErrSize, so 128 is the largest length a set accepts.
    EXPECT_EQ(link.setFactoryData(kAddress, 3, tooLong.data(), tooLong.size()), aErrSize);
    // Zero bytes with a non-null pointer are accepted and read back as an empty value; index 16
    // below is refused with aErrParam, while 3 and 9 are accepted.
    EXPECT_EQ(link.setFactoryData(kAddress, 9, tooLong.data(), 0), aErrNone);
    Bytes empty(8);
    ASSERT_EQ(link.getFactoryData(kAddress, 9, empty.data(), empty.size(), &got), aErrNone);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(link.setFactoryData(kAddress, 16, tooLong.data(), 1), aErrParam);
}

// Serial 500B refuses factory writes, and the module's refusal must surface as aErrPermission.
TEST_F(SimStores, FactoryRefusalIsTheModulesCode)
{
    Module module(kAddress, false, 0);
    connect(module, 0x500B);
    const Bytes data = pattern(60, 2);
    EXPECT_EQ(module.getLink()->setFactoryData(kAddress, 1, data.data(), data.size()), aErrPermission);
}

// ---- exact packets, against a scripted peer ---------------------------------

class ScriptedStore : public objects_test::ConnectedModule {};

TEST_F(ScriptedStore, SlotWriteGoesInPiecesOf25WithTheirSums)
{
    // The peer answers only command 4. An open (subcommand 4) echoes the slot bytes and hands out
    // handle 0x11, each write (7) is answered with the low byte of the sum of its data bytes, and
    // a close (8) returns 0. Serial 5009's bad_sum fault shows that a wrong sum fails the load.
    script([](const objects_test::WirePacket& p, objects_test::ScriptedPeer& peer) {
        if (p.data.size() < 3 || p.data[0] != 4)
            return;
        if (p.data[1] == 4)
            peer.send(p.address, {4, 4, p.data[2], p.data[3], 0x11});
        else if (p.data[1] == 7)
            peer.send(p.address,
                      {4, 7, 0x11, static_cast<uint8_t>(std::accumulate(p.data.begin() + 3, p.data.end(), 0))});
        else if (p.data[1] == 8)
            peer.send(p.address, {4, 8, 0x11, 0});
    });
    const Bytes data = pattern(60, 5);
    ASSERT_EQ(m_module.getLink()->loadStoreSlot(2, 1, 3, data.data(), data.size()), aErrNone);
    const std::vector<Bytes> sent = requests();
    // 60 bytes go as one open, three writes of 25, 25 and 10 data bytes, and one close: five
    // requests. A write has 3 header bytes, so a full piece is 28 bytes, and the last write and
    // the close carry the handle 0x11 from the open answer.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0], (Bytes{4, 4, 1, 3}));
    EXPECT_EQ(sent[1].size(), 28u);
    EXPECT_EQ(sent[2].size(), 28u);
    // The last piece holds bytes 50 to 59 of the value, after the header and handle.
    EXPECT_EQ(sent[3], (Bytes{4, 7, 0x11, data[50], data[51], data[52], data[53], data[54], data[55], data[56],
                              data[57], data[58], data[59]}));
    EXPECT_EQ(sent[4], (Bytes{4, 8, 0x11}));
}

TEST_F(ScriptedStore, FactoryWriteGoesInPiecesOf26ThenTheCount)
{
    // The peer acknowledges 0x5E requests: the final one, with 0x20 set in byte 1, gets 0, and
    // each piece gets back the low nibble of its byte 1, which here is the index 7.
    script([](const objects_test::WirePacket& p, objects_test::ScriptedPeer& peer) {
        if (p.data.size() >= 2 && p.data[0] == 0x5E)
            peer.send(p.address, {0x5E, static_cast<uint8_t>(p.data[1] & 0x20 ? 0 : p.data[1] & 0x0F)});
    });
    const Bytes data = pattern(60, 5);
    ASSERT_EQ(m_module.getLink()->setFactoryData(2, 7, data.data(), data.size()), aErrNone);
    const std::vector<Bytes> sent = requests();
    // 60 bytes go as pieces of 26, 26 and 8 data bytes after 2 header bytes (28, 28 and 10 in
    // all), then one packet with 0x20 and the total of 60 in two bytes, high byte first.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].size(), 28u);
    // Byte 1 carries the index 7 in its low nibble, and only the first piece also has 0x40 set
    // (0x57 against 0x17).
    EXPECT_EQ(sent[0][1], 0x57);
    EXPECT_EQ(sent[1].size(), 28u);
    EXPECT_EQ(sent[1][1], 0x17);
    EXPECT_EQ(sent[2].size(), 10u);
    EXPECT_EQ(sent[2][1], 0x17);
    EXPECT_EQ(sent[3], (Bytes{0x5E, 0x20, 0, 60}));
}

// No script is installed, so the peer never answers; the call ends with aErrTimeout and leaves the
// output at its preset 77.
TEST_F(ScriptedStore, SilentModuleIsATimeoutNotAnAnswer)
{
    size_t size = 77;
    EXPECT_EQ(m_module.getLink()->storeSlotSize(2, 0, 0, &size), aErrTimeout);
    EXPECT_EQ(size, 77u);
}

// Every call here fails its own checks, so requests() stays empty: null outputs or data give
// aErrParam, and address 3 gives aErrPacket. A Link that was never connected gives aErrConnection
// for slot and factory calls alike.
TEST_F(ScriptedStore, RefusedBeforeSending)
{
    Link& link = *m_module.getLink();
    size_t value = 0;
    uint8_t byte = 0;
    EXPECT_EQ(link.storeSlotCapacity(2, 0, 0, nullptr), aErrParam);
    EXPECT_EQ(link.storeSlotSize(3, 0, 0, &value), aErrPacket);
    EXPECT_EQ(link.loadStoreSlot(2, 0, 0, nullptr, 1), aErrParam);
    EXPECT_EQ(link.unloadStoreSlot(2, 0, 0, &byte, 1, nullptr), aErrParam);
    EXPECT_TRUE(requests().empty());
    Link unconnected("idle");
    EXPECT_EQ(unconnected.storeSlotCapacity(2, 0, 0, &value), aErrConnection);
    EXPECT_EQ(unconnected.getFactoryData(2, 0, &byte, 1, &value), aErrConnection);
}

}  // namespace
