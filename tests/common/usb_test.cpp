/*
 * Tests the tsusb USB record and the USB stream built on it, in two halves. The libusb half
 * replaces the record's bulkTransfer and clearHalt hooks with fakes that play a scripted list of
 * answers from the global FakeBus and log what was sent. It checks how writes are chunked and
 * resumed, how reads buffer one transfer, how stalls and errors feed one failure count, and how
 * the record's state gates all traffic. The kernel-node half points kTessalineDeviceDirEnv at a
 * temporary directory and publishes a pty there under the module's node name. The tests then drive
 * aStream_CreateUSB against that pty, against a dangling link and against a socket.
 */
#include "aStream_USB.h"
#include "tsusb.h"

#include <gtest/gtest.h>

#include "StreamReading.h"

#include <libusb-1.0/libusb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A link hides four I/O failures in a row; the fifth is final.
constexpr int kTolerated = 4;

using stream_reading::readBytes;
using stream_reading::StreamPtr;

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// ---- libusb back end through the transfer seam ----

// One scripted answer of the fake transfer function.
struct Step {
    // The return code handed back to the record, even when bytes were moved, so a timeout can
    // still carry data.
    int rc;
    int transferred;  // -1: the whole request
    Bytes in;         // bytes delivered by an IN transfer
};

// State shared by the test body and the fake hooks. A scripted step is used once, and `otherwise`
// answers every call after the script runs out.
struct FakeBus {
    std::deque<Step> script;
    Step otherwise{0, -1, {}};
    // One entry per OUT call holding the requested length, not the count transferred. A retry
    // after a partial write therefore shows up as a smaller second entry.
    std::vector<int> outSizes;
    // Only the bytes that counted as transferred, so a resent byte would appear twice.
    Bytes outBytes;
    int inCalls = 0;
    std::vector<unsigned char> halted;
    int clearResult = 0;
};
// Global because the hook signature carries no user pointer. SetUp sets it before any transfer and
// TearDown clears it.
FakeBus* gBus = nullptr;

// The timeout argument is ignored; the script decides whether a call times out.
int fakeTransfer(libusb_device_handle*, unsigned char endpoint, unsigned char* data, int length, int* transferred,
                 unsigned int)
{
    Step step = gBus->otherwise;
    if (!gBus->script.empty()) {
        step = gBus->script.front();
        gBus->script.pop_front();
    }
    // Bit 7 of a USB endpoint address marks the IN direction, so 0x81 reads and 0x02 writes.
    if (endpoint & 0x80) {
        ++gBus->inCalls;
        // For IN calls `transferred` is ignored. The step's bytes are copied, cut to the caller's
        // length.
        const int n = static_cast<int>(std::min<size_t>(step.in.size(), static_cast<size_t>(length)));
        std::copy(step.in.begin(), step.in.begin() + n, data);
        *transferred = n;
    } else {
        // Example: a step {TIMEOUT, 20} on a 60-byte request logs 60 in outSizes, appends 20 bytes
        // and returns the timeout.
        const int n = step.transferred < 0 ? length : std::min(step.transferred, length);
        gBus->outSizes.push_back(length);
        gBus->outBytes.insert(gBus->outBytes.end(), data, data + n);
        *transferred = n;
    }
    return step.rc;
}

int fakeClearHalt(libusb_device_handle*, unsigned char endpoint)
{
    gBus->halted.push_back(endpoint);
    return gBus->clearResult;
}

// Builds a libusb-back-end record and puts it straight into Ready with the fake hooks in place,
// without opening a device.
class LibusbRecord : public ::testing::Test {
protected:
    FakeBus bus;
    tsusb_record* record = nullptr;

    void SetUp() override
    {
        gBus = &bus;
        record = tsusb_create_usb(kTsusbBackendLibusb);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->state.load(), kTsusbStateCreated);
        // The hooks are swapped before the state is set to Ready, so no traffic can reach a real
        // transfer function.
        record->bulkTransfer = fakeTransfer;
        record->clearHalt = fakeClearHalt;
        record->inEndpoint = 0x81;
        record->outEndpoint = 0x02;
        // 64-byte packets by default; the chunking test overrides outMaxPacket per case.
        record->inMaxPacket = 64;
        record->outMaxPacket = 64;
        record->state.store(kTsusbStateReady);
    }
    void TearDown() override
    {
        record->handle = nullptr;  // nothing real to close
        EXPECT_EQ(tsusb_destroy(&record), aErrNone);
        EXPECT_EQ(record, nullptr);
        gBus = nullptr;
    }
    // Bytes 1, 8, 15, … wrapping at 256, so a dropped, repeated or misplaced chunk changes the
    // comparison.
    Bytes pattern(size_t n) const
    {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = static_cast<uint8_t>(i * 7 + 1);
        return b;
    }
};

// The cases accept products 0x0000 to 0x7FFF under the maker's vendor id and refuse 0x8001, 0xFFFF
// and any other vendor.
TEST(UsbIdentity, OnlyTheMakersModuleProductsCount)
{
    const struct {
        uint16_t vendor, product;
        bool module;
    } cases[] = {
        {kTessalineUSBVendorId, 0x0011, true},
        {kTessalineUSBVendorId, 0x0000, true},
        {kTessalineUSBVendorId, 0x7FFF, true},
        {kTessalineUSBVendorId, 0x8001, false},
        {kTessalineUSBVendorId, 0xFFFF, false},
        {0x1FC9, 0x0011, false},
        {0x0000, 0x0011, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_tessaline_device(c.vendor, c.product), c.module) << std::hex << c.vendor << ":" << c.product;
}

// Each chunk is the smaller of maxPacket and what remains, except that a 512-byte chunk goes out
// as 511. Example: maxPacket 1024 and 1536 bytes give 1024, leaving 512, which is sent as 511 then
// 1.
TEST_F(LibusbRecord, WritesAreChunkedByPacketSizeAndNeverAs512)
{
    const struct {
        uint16_t maxPacket;
        size_t length;
        std::vector<int> chunks;
    } cases[] = {
        {512, 1000, {511, 489}}, {64, 64, {64}},        {64, 130, {64, 64, 2}},
        {512, 512, {511, 1}},    {1024, 512, {511, 1}}, {1024, 1536, {1024, 511, 1}},
        {512, 30, {30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("max packet " + std::to_string(c.maxPacket) + ", length " + std::to_string(c.length));
        bus.outSizes.clear();
        bus.outBytes.clear();
        record->outMaxPacket = c.maxPacket;
        const Bytes data = pattern(c.length);
        EXPECT_EQ(tsusb_write_to_device(record, data.data(), data.size()), aErrNone);
        EXPECT_EQ(bus.outSizes, c.chunks);
        EXPECT_EQ(bus.outBytes, data);
        // tsusb_out_chunk_size reports only the first chunk for a given packet size and length.
        EXPECT_EQ(tsusb_out_chunk_size(c.maxPacket, c.length), static_cast<size_t>(c.chunks.front()));
    }
}

TEST_F(LibusbRecord, BytesSentBeforeATimeoutAreNotSentAgain)
{
    // The first OUT call moves 20 of 60 bytes and times out. The retry must ask for the other 40,
    // not resend all 60.
    bus.script = {{LIBUSB_ERROR_TIMEOUT, 20, {}}, {0, -1, {}}};
    const Bytes data = pattern(60);
    EXPECT_EQ(tsusb_write_to_device(record, data.data(), data.size()), aErrNone);
    EXPECT_EQ(bus.outBytes, data);
    EXPECT_EQ(bus.outSizes, (std::vector<int>{60, 40}));
}

TEST_F(LibusbRecord, StalledWriteClearsTheHaltAndGoesOn)
{
    // A stall on the OUT endpoint must clear the halt on 0x02 once. The retry then takes
    // `otherwise`, a full success.
    bus.script = {{LIBUSB_ERROR_PIPE, 0, {}}};
    const Bytes data = pattern(10);
    EXPECT_EQ(tsusb_write_to_device(record, data.data(), data.size()), aErrNone);
    EXPECT_EQ(bus.halted, std::vector<unsigned char>{0x02});
    EXPECT_EQ(bus.outBytes, data);
}

// Every call times out with nothing moved. After ten calls the write returns aErrWrite, yet the
// state stays Ready, so these timeouts do not trip the failure tolerance.
TEST_F(LibusbRecord, WriteGivesUpAfterTenFailedTransfers)
{
    bus.otherwise = {LIBUSB_ERROR_TIMEOUT, 0, {}};
    const Bytes data = pattern(10);
    EXPECT_EQ(tsusb_write_to_device(record, data.data(), data.size()), aErrWrite);
    EXPECT_EQ(bus.outSizes.size(), 10u);
    EXPECT_EQ(record->state.load(), kTsusbStateReady);
}

TEST_F(LibusbRecord, ReadHandsOutOneTransferByteByByte)
{
    // A full read buffer's worth arrives in one IN transfer and is then served entirely from the
    // record's buffer.
    const Bytes in = pattern(kTsusbReadBufferSize);
    bus.script = {{0, 0, in}};
    Bytes got;
    for (size_t i = 0; i < in.size(); ++i) {
        uint8_t byte = 0;
        ASSERT_EQ(tsusb_get_from_device(record, &byte), aErrNone);
        got.push_back(byte);
    }
    EXPECT_EQ(got, in);
    // A single IN call shows that no byte read went back to the bus until the buffer was empty.
    EXPECT_EQ(bus.inCalls, 1);
}

// Block reads hand out one transfer in pieces of the caller's size, and
// byte reads in between keep the order.
TEST_F(LibusbRecord, BlockReadsHandOutOneTransferInPieces)
{
    const Bytes in = pattern(100);
    // The second step is consumed only by the last read, once the 100 buffered bytes are gone.
    bus.script = {{0, 0, in}, {LIBUSB_ERROR_TIMEOUT, 0, {}}};
    Bytes got(64);
    size_t n = 0;
    ASSERT_EQ(tsusb_read_from_device(record, got.data(), 64, &n), aErrNone);
    ASSERT_EQ(n, 64u);
    uint8_t byte = 0;
    ASSERT_EQ(tsusb_get_from_device(record, &byte), aErrNone);
    got.push_back(byte);
    Bytes rest(64);
    ASSERT_EQ(tsusb_read_from_device(record, rest.data(), rest.size(), &n), aErrNone);
    // 100 bytes minus 64 for the block read and 1 for the byte read leaves 35.
    ASSERT_EQ(n, 35u);
    got.insert(got.end(), rest.begin(), rest.begin() + 35);
    EXPECT_EQ(got, in);
    EXPECT_EQ(bus.inCalls, 1);
    // An IN transfer that times out empty: nothing, and no error.
    EXPECT_EQ(tsusb_read_from_device(record, rest.data(), rest.size(), &n), aErrNotReady);
    EXPECT_EQ(n, 0u);
}

// IO and NO_DEVICE errors each add one to errorCount. A stall clears the halt on the IN endpoint
// 0x81 without counting, and every empty outcome reads as aErrNotReady.
TEST_F(LibusbRecord, ReadResultsForEachTransferOutcome)
{
    const struct {
        const char* name;
        Step step;
        aErr result;
        bool byte;
        uint8_t errorsAfter;
        size_t halts;
    } cases[] = {
        {"timeout with nothing", {LIBUSB_ERROR_TIMEOUT, 0, {}}, aErrNotReady, false, 0, 0},
        {"timeout with bytes", {LIBUSB_ERROR_TIMEOUT, 0, {0x42}}, aErrNone, true, 0, 0},
        {"stall", {LIBUSB_ERROR_PIPE, 0, {}}, aErrNotReady, false, 0, 1},
        {"empty success", {0, 0, {}}, aErrNotReady, false, 0, 0},
        {"device error", {LIBUSB_ERROR_IO, 0, {}}, aErrNotReady, false, 1, 0},
        {"device gone", {LIBUSB_ERROR_NO_DEVICE, 0, {}}, aErrNotReady, false, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bus.script = {c.step};
        bus.halted.clear();
        // Reset per case so that failures from earlier rows do not accumulate toward the
        // tolerance.
        record->errorCount.store(0);
        uint8_t byte = 0;
        EXPECT_EQ(tsusb_get_from_device(record, &byte), c.result);
        if (c.byte) {
            EXPECT_EQ(byte, 0x42);
        }
        EXPECT_EQ(record->errorCount.load(), c.errorsAfter);
        EXPECT_EQ(bus.halted.size(), c.halts);
        if (c.halts) {
            EXPECT_EQ(bus.halted[0], 0x81);
        }
    }
}

TEST_F(LibusbRecord, FourFailuresAreToleratedTheFifthFailsForGood)
{
    bus.otherwise = {LIBUSB_ERROR_IO, 0, {}};
    // 0x77 is a marker: it must survive every failing call, proving that no stale byte is written
    // out.
    uint8_t byte = 0x77;
    for (int i = 0; i < kTolerated; ++i) {
        // Hidden, and no stale byte handed out as if it were new.
        EXPECT_EQ(tsusb_get_from_device(record, &byte), aErrNotReady) << "failure " << i + 1;
    }
    EXPECT_EQ(tsusb_get_from_device(record, &byte), aErrIO);
    EXPECT_EQ(record->state.load(), kTsusbStateFailed);

    // From now on nothing moves, whatever the device would do.
    bus.otherwise = {0, -1, {0x01}};
    // Snapshot taken so that any IN transfer made after the record failed would show up as a
    // difference.
    const int inCalls = bus.inCalls;
    EXPECT_EQ(tsusb_get_from_device(record, &byte), aErrIO);
    const uint8_t out[2] = {4, 0};
    EXPECT_EQ(tsusb_write_to_device(record, out, sizeof out), aErrIO);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(tsusb_get_from_device(record, &byte), aErrIO) << "call " << i;
    EXPECT_EQ(bus.inCalls, inCalls);
    EXPECT_TRUE(bus.outSizes.empty());
    EXPECT_EQ(byte, 0x77);
}

// Each round is four IO errors followed by a one-byte success. The success resets the count, so 15
// calls give 12 aErrNotReady and never aErrIO.
TEST_F(LibusbRecord, ASuccessInBetweenRestartsTheCount)
{
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kTolerated; ++i)
            bus.script.push_back({LIBUSB_ERROR_IO, 0, {}});
        bus.script.push_back({0, 0, {0x10}});
    }
    int failures = 0;
    for (int i = 0; i < 3 * (kTolerated + 1); ++i) {
        uint8_t byte = 0;
        const aErr e = tsusb_get_from_device(record, &byte);
        EXPECT_NE(e, aErrIO) << "call " << i;
        failures += e == aErrNotReady;
    }
    EXPECT_EQ(failures, 3 * kTolerated);
    EXPECT_EQ(record->state.load(), kTsusbStateReady);
}

TEST_F(LibusbRecord, WriteErrorsCountTowardsTheSameTolerance)
{
    // A stall whose halt cannot be cleared is an I/O failure even when the bytes go out later.
    bus.clearResult = LIBUSB_ERROR_NO_DEVICE;
    // The halt cannot be cleared, which counts as a failure, but the retry still sends the bytes.
    // The first four writes therefore report aErrNone while the count rises, and the fifth turns
    // final.
    const Bytes data = pattern(8);
    for (int i = 0; i < kTolerated; ++i) {
        bus.script = {{LIBUSB_ERROR_PIPE, 0, {}}};
        EXPECT_EQ(tsusb_write_to_device(record, data.data(), data.size()), aErrNone) << "failure " << i + 1;
    }
    bus.script = {{LIBUSB_ERROR_PIPE, 0, {}}};
    EXPECT_EQ(tsusb_write_to_device(record, data.data(), data.size()), aErrIO);
    EXPECT_EQ(record->state.load(), kTsusbStateFailed);
}

// Only Ready moves data. Created and Opened answer aErrNotReady, Closed answers aErrConnection and
// Failed answers aErrIO, and no case reaches the fake bus.
TEST_F(LibusbRecord, StateDecidesWhetherDataMoves)
{
    const struct {
        uint32_t state;
        aErr read;
        aErr write;
    } cases[] = {
        {kTsusbStateCreated, aErrNotReady, aErrNotReady},
        {kTsusbStateOpened, aErrNotReady, aErrNotReady},
        {kTsusbStateClosed, aErrConnection, aErrConnection},
        {kTsusbStateFailed, aErrIO, aErrIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state));
        record->state.store(c.state);
        record->errorCount.store(kTolerated);  // the next I/O failure is not hidden
        uint8_t byte = 0;
        EXPECT_EQ(tsusb_get_from_device(record, &byte), c.read);
        // Set again before the write, so the write sees the same count whatever the read did to
        // it.
        record->errorCount.store(kTolerated);
        const uint8_t out[2] = {4, 0};
        EXPECT_EQ(tsusb_write_to_device(record, out, sizeof out), c.write);
    }
    EXPECT_EQ(bus.inCalls, 0);
    EXPECT_TRUE(bus.outSizes.empty());
}

// Each back-end-specific entry point returns aErrMode for a record of the other back end. Creating
// a record for an unknown back-end number returns null.
TEST_F(LibusbRecord, BackEndVariantsRefuseTheOtherBackEnd)
{
    tsusb_record* kernel = tsusb_create_usb(kTsusbBackendKernel);
    ASSERT_NE(kernel, nullptr);
    uint8_t byte = 0;
    EXPECT_EQ(tsusb_get_from_USBlib_device(kernel, &byte), aErrMode);
    EXPECT_EQ(tsusb_write_to_USBlib_device(kernel, &byte, 1), aErrMode);
    EXPECT_EQ(tsusb_open_tessaline_USBlib_device(kernel, "0000ABCD"), aErrMode);
    EXPECT_EQ(tsusb_close_tessaline_USBlib_device(kernel), aErrMode);
    EXPECT_EQ(tsusb_get_from_kernel_device(record, &byte), aErrMode);
    EXPECT_EQ(tsusb_write_to_kernel_device(record, &byte, 1), aErrMode);
    EXPECT_EQ(tsusb_open_tessaline_kernel_device(record, "0000ABCD"), aErrMode);
    EXPECT_EQ(tsusb_close_tessaline_kernel_device(record), aErrMode);
    // A kernel record that was never opened moves nothing.
    EXPECT_EQ(tsusb_get_from_kernel_device(kernel, &byte), aErrMode);
    EXPECT_EQ(tsusb_destroy(&kernel), aErrNone);
    EXPECT_EQ(tsusb_create_usb(7), nullptr);
}

// ---- stream creation and the kernel node back end ----

TEST(UsbStream, CreationRefusesBadArgumentsAndAbsentModules)
{
    // A non-null sentinel, so the test can see that a failed creation writes nullptr into the out
    // parameter.
    aStream* s = reinterpret_cast<aStream*>(0x1);
    EXPECT_EQ(aStream_CreateUSB(0, &s), aErrParam);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(aStream_CreateUSB(0x1234, nullptr), aErrParam);
    // No module carries this serial number (and without USB there is none at all).
    s = reinterpret_cast<aStream*>(0x1);
    EXPECT_EQ(aStream_CreateUSB(0xFFFFFFF1, &s), aErrNotFound);
    EXPECT_EQ(s, nullptr);
}

TEST(UsbStream, SharedContextCanBeRefreshed)
{
    // The library's shared libusb context; it can be absent where the environment has no USB.
    const aErr first = Tessaline_libusb_init();
    if (first != aErrNone) {
        EXPECT_EQ(Tessaline_libusb_context(), nullptr);
        return;  // no USB in this environment: the context stays absent, nothing crashes
    }
    EXPECT_NE(Tessaline_libusb_context(), nullptr);
    EXPECT_EQ(Tessaline_libusb_context(), Tessaline_libusb_context());
    // Exited twice, yet the getter still returns a context afterwards, so later callers are not
    // left with null.
    Tessaline_libusb_exit();
    Tessaline_libusb_exit();
    EXPECT_NE(Tessaline_libusb_context(), nullptr);
}

// A module published as a pty under a private device directory.
class KernelNode : public ::testing::Test {
protected:
    // Temporary directory that the library searches for device nodes while a test runs.
    std::filesystem::path dir;
    int master = -1;
    int slave = -1;
    // The caller's earlier value of the directory variable, put back in TearDown so tests do not
    // leak it into each other.
    std::string oldDir;
    bool hadOldDir = false;
    static constexpr uint32_t kSerial = 0x0000ABCD;

    void SetUp() override
    {
        // mkdtemp fills in the XXXXXX in place, so `pattern` then holds the created directory's
        // name.
        char pattern[] = "/tmp/tessaline-node-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        if (const char* old = std::getenv(kTessalineDeviceDirEnv)) {
            hadOldDir = true;
            oldDir = old;
        }
        setenv(kTessalineDeviceDirEnv, dir.c_str(), 1);
        char name[256] = {};
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        // Non-blocking so that receive's read cannot hang; poll still decides when to read.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        close(slave);  // the stream must make the terminal raw by itself
        slave = -1;
        // The published node is a symlink to the pty's slave side; the stream opens it as a
        // terminal.
        std::filesystem::create_symlink(name, node());
    }
    void TearDown() override
    {
        if (master >= 0)
            close(master);
        std::filesystem::remove_all(dir);
        if (hadOldDir)
            setenv(kTessalineDeviceDirEnv, oldDir.c_str(), 1);
        else
            unsetenv(kTessalineDeviceDirEnv);
    }
    // The node name carries the serial as eight upper-case hex digits and must match kSerial.
    std::filesystem::path node() const { return dir / "tessaline.0000ABCD"; }

    // Collects up to `count` bytes within five seconds and returns what it has when time runs out.
    // A short answer then fails the comparison instead of hanging. Each read is capped at the
    // bytes still wanted, so later bytes stay in the pty.
    Bytes receive(size_t count) const
    {
        Bytes out;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (out.size() < count && Clock::now() < deadline) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            uint8_t buffer[64];
            const ssize_t n = read(master, buffer, std::min(sizeof buffer, count - out.size()));
            if (n > 0)
                out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }
};

// Only the node for the asked serial counts. A directory with a well-formed name is not taken for
// a device.
TEST_F(KernelNode, NodeIsFoundUnderTheConfiguredDirectory)
{
    EXPECT_TRUE(tsusb_is_kernel_driver_installed(kSerial));
    EXPECT_FALSE(tsusb_is_kernel_driver_installed(0xABCD0000));
    std::filesystem::create_directory(dir / "tessaline.00001234");
    EXPECT_FALSE(tsusb_is_kernel_driver_installed(0x1234));
}

TEST_F(KernelNode, BytesTravelBothWaysUntranslated)
{
    aStream* raw = nullptr;
    ASSERT_EQ(aStream_CreateUSB(kSerial, &raw), aErrNone);
    StreamPtr s(raw);

    uint8_t byte = 0;
    // With nothing sent yet, a read returns aErrNotReady at once instead of blocking.
    EXPECT_EQ(aStream_Read(s.get(), &byte, 1), aErrNotReady);

    // Bytes that a cooked terminal would translate, swallow or act upon.
    const Bytes packet{0x04, 0x07, 0x0D, 0x0A, 0x03, 0x1A, 0x7F, 0x00, 0x11};
    ASSERT_EQ(aStream_Write(s.get(), packet.data(), packet.size()), aErrNone);
    EXPECT_EQ(receive(packet.size()), packet);
    // A lone carriage return must also arrive as itself, not as part of a longer write.
    ASSERT_EQ(aStream_Write(s.get(), &packet[2], 1), aErrNone);
    EXPECT_EQ(receive(1), Bytes{packet[2]});

    // The module-to-host direction, through the pty master.
    ASSERT_EQ(write(master, packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
    Bytes in;
    EXPECT_EQ(readBytes(s.get(), packet.size(), in), aErrNone);
    EXPECT_EQ(in, packet);
}

TEST_F(KernelNode, ModuleGoingAwayFailsTheReader)
{
    aStream* raw = nullptr;
    ASSERT_EQ(aStream_CreateUSB(kSerial, &raw), aErrNone);
    StreamPtr s(raw);
    const Bytes last{0x06, 0x00};
    ASSERT_EQ(write(master, last.data(), last.size()), 2);
    Bytes in;
    EXPECT_EQ(readBytes(s.get(), last.size(), in), aErrNone);
    EXPECT_EQ(in, last);

    // Closing the master hangs up the terminal. The stream's reader must report aErrIO, and keep
    // reporting it on later reads.
    close(master);
    master = -1;
    in.clear();
    EXPECT_EQ(readBytes(s.get(), 1, in), aErrIO);
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(s.get(), &byte, 1), aErrIO);
}

TEST_F(KernelNode, VanishedNodeFailsCreationCleanly)
{
    // The symlink now dangles, so the node counts as absent.
    close(master);  // the pty is gone; its published name now points nowhere
    master = -1;
    EXPECT_FALSE(tsusb_is_kernel_driver_installed(kSerial));
    aStream* s = reinterpret_cast<aStream*>(0x1);
    EXPECT_NE(aStream_CreateUSB(kSerial, &s), aErrNone);
    EXPECT_EQ(s, nullptr);
}

TEST_F(KernelNode, NodeThatCannotBeOpenedIsAnIOError)
{
    // Something that exists under the node's name but is no device (a socket) cannot be opened.
    std::filesystem::remove(node());
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The node path must fit sun_path including its terminating NUL, or the strcpy below would
    // overrun it.
    ASSERT_LT(node().string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, node().c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The name exists, so the node counts as installed. Only the open fails, and that is reported
    // as aErrIO.
    EXPECT_TRUE(tsusb_is_kernel_driver_installed(kSerial));
    aStream* s = reinterpret_cast<aStream*>(0x1);
    EXPECT_EQ(aStream_CreateUSB(kSerial, &s), aErrIO);
    EXPECT_EQ(s, nullptr);
    close(sock);
}

}  // namespace
