/*
 * Exercises the plain and the framed serial stream against a pseudo-terminal pair, with the stream
 * opening the terminal side and the test reading and writing the other end through poll loops
 * bounded by kWait. makePacket builds packets as address, length byte and data, and frameOf builds
 * their expected wire form: the packet plus its CRC-8, COBS-encoded, then a zero delimiter.
 * Plain-stream tests check the termios settings applied at creation and restored at destroy, raw
 * byte passing, idle reads and a vanished port. Framed tests check framing both ways, splitting of
 * pooled writes, cut frames, counting of bad frames and a reader and writer running at once.
 */
#include "aStream_Serial.h"

#include <gtest/gtest.h>

#include "StreamReading.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

using stream_reading::readBytes;
using stream_reading::StreamPtr;

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
// Bounds each receive loop so that a byte that never comes fails the test instead of hanging it.
constexpr auto kWait = std::chrono::seconds(5);

// A pty pair: the stream opens the terminal side, the test plays the other end.
struct PtyPair {
    // The test's end, made non-blocking so the reads after poll here and in the echo thread never
    // stall.
    int master = -1;
    // Stays open until destruction, so closing only the master makes the stream's side see the
    // port vanish.
    int slave = -1;
    // Name of the terminal device the stream opens; left empty when openpty fails, which tests
    // check before use.
    std::string path;

    PtyPair()
    {
        char name[256] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            path = name;
            fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
            struct termios raw;
            tcgetattr(slave, &raw);
            // Raw mode on the terminal side keeps the line discipline from translating bytes
            // before the stream applies its own settings.
            cfmakeraw(&raw);
            tcsetattr(slave, TCSANOW, &raw);
        }
    }
    ~PtyPair()
    {
        closeMaster();
        if (slave >= 0)
            close(slave);
    }
    // Setting master to -1 lets the destructor call this again without closing twice; tests call
    // it early to make the stream's reads fail with aErrIO.
    void closeMaster()
    {
        if (master >= 0)
            close(master);
        master = -1;
    }
    void send(const Bytes& bytes) const
    {
        // An ASSERT inside a void helper ends only this call, but still marks the test failed on a
        // short write.
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Bytes from the stream's side, up to and including `until`, or `count` bytes.
    Bytes receive(size_t count, int until = -1) const
    {
        // Reads one byte per poll so it can stop right after the delimiter `until` without taking
        // bytes of the next frame; with until at -1 no byte matches, and the result may be shorter
        // than count if the deadline passes.
        Bytes out;
        const auto deadline = Clock::now() + kWait;
        while (out.size() < count && Clock::now() < deadline) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            uint8_t byte;
            if (read(master, &byte, 1) == 1) {
                out.push_back(byte);
                if (until >= 0 && byte == until)
                    break;
            }
        }
        return out;
    }
};

// Data byte i is seed + 37·i modulo 256; for seed 7 and five bytes that gives 7, 44, 81, 118, 155.
Bytes makePacket(uint8_t address, size_t dataSize, uint8_t seed)
{
    Bytes p{address, static_cast<uint8_t>(dataSize)};
    for (size_t i = 0; i < dataSize; ++i)
        p.push_back(static_cast<uint8_t>(seed + i * 37));  // includes zeros
    return p;
}

// The buffer is sized for the worst case, then shrunk to the length cobs_encode returns before the
// zero delimiter is appended.
Bytes frameOf(const Bytes& packet)
{
    Bytes body = packet;
    body.push_back(crc8_create(packet.data(), packet.size()));
    Bytes out(cobs_max_encoded_length(body.size()));
    out.resize(cobs_encode(body.data(), body.size(), out.data()));
    out.push_back(0);
    return out;
}

// Index 6 is the one the case tables pair with B115200. EXPECT rather than ASSERT because the
// helper returns a value; callers check the pointer instead.
StreamPtr openPlain(const PtyPair& pty, uint32_t baudIndex = 6)
{
    aStream* s = nullptr;
    EXPECT_EQ(aStream_CreateSerial(pty.path.c_str(), baudIndex, false, 0, 0, &s), aErrNone);
    return StreamPtr(s);
}

// Eight data bits, no parity and one stop bit, the options that 0, false and 0 select in the
// line-setting tests.
StreamPtr openFramed(const PtyPair& pty)
{
    aStream* s = nullptr;
    EXPECT_EQ(aStream_CreateSerial_Packetized(pty.path.c_str(), 6, false, 0, 0, &s), aErrNone);
    return StreamPtr(s);
}

// One creation call and its expected speed: dataBits 1 selects CS7 and 0 CS8, stopBits 1 sets
// CSTOPB, and speed is what cfgetospeed must report.
struct LineCase {
    uint32_t baudIndex;
    bool parity;
    uint32_t dataBits;
    uint32_t stopBits;
    speed_t speed;
};

// Each case starts from a fresh pty put into cooked mode at B38400, so both the raw settings and
// their restoration can be told apart from the defaults.
TEST(SerialStream, AppliesLineSettingsAndRestoresThemAtClose)
{
    const LineCase cases[] = {
        {0, false, 0, 0, B2400}, {2, false, 0, 0, B9600},  {6, false, 0, 0, B115200}, {7, true, 1, 1, B230400},
        {5, true, 0, 1, B57600}, {3, false, 1, 0, B19200}, {9, false, 0, 0, B0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("baud index " + std::to_string(c.baudIndex));
        PtyPair pty;
        ASSERT_FALSE(pty.path.empty());
        // A cooked terminal, as a port left behind by another program looks.
        struct termios before;
        tcgetattr(pty.slave, &before);
        before.c_iflag = ICRNL | IXON;
        before.c_oflag = OPOST | ONLCR;
        before.c_lflag = ICANON | ECHO | ISIG;
        before.c_cflag = (before.c_cflag & ~CSIZE) | CS8 | CREAD;
        cfsetispeed(&before, B38400);
        cfsetospeed(&before, B38400);
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);
        // Reads the settings back, because the driver may store something other than what was
        // written, and restoration is compared against what is actually stored.
        tcgetattr(pty.slave, &before);

        aStream* s = nullptr;
        ASSERT_EQ(aStream_CreateSerial(pty.path.c_str(), c.baudIndex, c.parity, c.dataBits, c.stopBits, &s), aErrNone);
        struct termios t;
        ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
        // Every cooked input translation is gone; only IGNBRK remains, plus IGNPAR when parity is
        // on.
        EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK | (c.parity ? IGNPAR : 0)));
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u);
        // A pty keeps 8 bits and no parity whatever it is told; those two are checked below.
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopBits == 1);
        EXPECT_NE(t.c_cflag & CREAD, 0u);
        EXPECT_NE(t.c_cflag & CLOCAL, 0u);
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        // VMIN and VTIME at zero make a read return at once, which is why an idle stream reports
        // aErrNotReady.
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);

        EXPECT_EQ(aStream_Destroy(&s), aErrNone);
        // Destroy also clears the caller's pointer.
        EXPECT_EQ(s, nullptr);
        struct termios after;
        ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        // The port goes back to B38400 even though the stream ran it at the case's speed.
        EXPECT_EQ(cfgetospeed(&after), B38400);
    }
}

// Builds the settings into a struct, without a port, so that CS7 and parity, which a pty would not
// keep, can be checked; base carries flags that must all be cleared.
TEST(SerialStream, LineSettingsCarryCharacterSizeParityAndStopBits)
{
    const LineCase cases[] = {
        {7, true, 1, 1, B230400},
        {4, false, 0, 0, B38400},
        {1, true, 0, 0, B4800},
        {8, false, 1, 1, B0},
    };
    struct termios base;
    std::memset(&base, 0, sizeof base);
    base.c_cflag = CRTSCTS | HUPCL | PARODD | CS5;
    base.c_iflag = IXON | ICRNL | INPCK;
    base.c_lflag = ICANON | ECHO;
    base.c_oflag = OPOST;
    base.c_cc[VMIN] = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE("baud index " + std::to_string(c.baudIndex));
        struct termios t;
        ASSERT_EQ(aSerial_BuildLineSettings(&base, c.baudIndex, c.parity, c.dataBits, c.stopBits, &t), aErrNone);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(c.dataBits ? CS7 : CS8));
        EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parity);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopBits == 1);
        // With PARODD cleared, parity when enabled is even.
        EXPECT_EQ(t.c_cflag & (PARODD | CRTSCTS | HUPCL), 0u);
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
        // Only the documented input flags: the C library keeps a private mark there for speed 0.
        const tcflag_t iflag = t.c_iflag & (IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                                            IXON | IXANY | IXOFF | IMAXBEL | IUTF8);
        EXPECT_EQ(iflag, static_cast<tcflag_t>(IGNBRK | (c.parity ? IGNPAR : 0)));
        EXPECT_EQ(t.c_lflag, 0u);
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
    }
    struct termios t;
    // A value of 2 for the data or stop option is refused here with aErrParam, while creation
    // reports the same values as aErrResource.
    EXPECT_EQ(aSerial_BuildLineSettings(&base, 6, false, 2, 0, &t), aErrParam);
    EXPECT_EQ(aSerial_BuildLineSettings(&base, 6, false, 0, 2, &t), aErrParam);
}

// Each case is tried with both creation functions, and the output pointer must stay null on every
// failure.
TEST(SerialStream, CreationFailuresAreReportedAndLeaveNothingBehind)
{
    PtyPair pty;
    struct Case {
        const char* name;
        const char* path;
        uint32_t dataBits;
        uint32_t stopBits;
        bool nullOut;
        aErr expected;
    } const cases[] = {
        {"missing path", "/nonexistent/tty-for-test", 0, 0, false, aErrNotFound},
        {"null path", nullptr, 0, 0, false, aErrResource},
        {"seven-bit option out of range", pty.path.c_str(), 2, 0, false, aErrResource},
        {"stop-bit option out of range", pty.path.c_str(), 0, 2, false, aErrResource},
        {"null output", pty.path.c_str(), 0, 0, true, aErrResource},
        {"not a terminal", "/dev/null", 0, 0, false, aErrIO},
    };
    // /dev/null opens but is no terminal, so reading its line settings fails and creation reports
    // aErrIO.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        aStream* s = nullptr;
        EXPECT_EQ(aStream_CreateSerial(c.path, 6, false, c.dataBits, c.stopBits, c.nullOut ? nullptr : &s), c.expected);
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(aStream_CreateSerial_Packetized(c.path, 6, false, c.dataBits, c.stopBits, c.nullOut ? nullptr : &s),
                  c.expected);
        EXPECT_EQ(s, nullptr);
    }
}

TEST(SerialStream, PlainStreamMovesRawBytesBothWaysAndIdlesAsNotReady)
{
    PtyPair pty;
    StreamPtr s = openPlain(pty);
    ASSERT_TRUE(s);

    uint8_t byte = 0;
    // An idle stream answers aErrNotReady at once instead of blocking.
    EXPECT_EQ(aStream_Read(s.get(), &byte, 1), aErrNotReady);

    // Bytes a cooked line would translate or act upon.
    const Bytes out{0x0D, 0x0A, 0x03, 0x11, 0x13, 0x7F, 0x00, 0xFF, 0x04};
    ASSERT_EQ(aStream_Write(s.get(), out.data(), out.size()), aErrNone);
    EXPECT_EQ(pty.receive(out.size()), out);
    // The XON byte is sent on its own too, showing that software flow control does not swallow it.
    ASSERT_EQ(aStream_Write(s.get(), &out[3], 1), aErrNone);
    EXPECT_EQ(pty.receive(1), Bytes{out[3]});

    pty.send(out);
    Bytes in;
    EXPECT_EQ(readBytes(s.get(), out.size(), in), aErrNone);
    EXPECT_EQ(in, out);
    EXPECT_EQ(aStream_Read(s.get(), &byte, 1), aErrNotReady);
}

// Closing the test's end makes the stream's next read fail with aErrIO rather than report no data.
TEST(SerialStream, PlainStreamReportsAPortThatHasGone)
{
    PtyPair pty;
    StreamPtr s = openPlain(pty);
    ASSERT_TRUE(s);
    pty.closeMaster();
    Bytes in;
    EXPECT_EQ(readBytes(s.get(), 1, in), aErrIO);
}

// Sizes run from zero data bytes to the largest; receive stops at the delimiter, so each write
// must produce exactly one frame.
TEST(FramedSerialStream, SendsEveryPacketSizeAsOneFrame)
{
    PtyPair pty;
    StreamPtr s = openFramed(pty);
    ASSERT_TRUE(s);
    for (size_t size = 0; size <= aPACKET_MAXDATA; ++size) {
        SCOPED_TRACE("data bytes " + std::to_string(size));
        const Bytes packet = makePacket(4, size, static_cast<uint8_t>(size));
        ASSERT_EQ(aStream_Write(s.get(), packet.data(), packet.size()), aErrNone);
        const Bytes wire = pty.receive(kCobsFrameMaxWire, 0);
        ASSERT_FALSE(wire.empty());
        ASSERT_EQ(wire.back(), 0);
        Bytes decoded(wire.size());
        // The trailing delimiter is left out of decoding; what remains is the packet followed by
        // its CRC-8.
        decoded.resize(cobs_decode(wire.data(), wire.size() - 1, decoded.data()));
        ASSERT_EQ(decoded.size(), packet.size() + 1);
        EXPECT_EQ(Bytes(decoded.begin(), decoded.end() - 1), packet);
        EXPECT_EQ(decoded.back(), crc8_create(packet.data(), packet.size()));
    }
}

// Three packets of 0, 28 and 3 data bytes written in one call must be split by their length bytes
// and leave as three frames in order.
TEST(FramedSerialStream, SeveralPacketsInOneWriteLeaveAsSeparateFrames)
{
    PtyPair pty;
    StreamPtr s = openFramed(pty);
    ASSERT_TRUE(s);
    const Bytes a = makePacket(2, 0, 0), b = makePacket(6, 28, 9), c = makePacket(8, 3, 1);
    Bytes pooled = a;
    pooled.insert(pooled.end(), b.begin(), b.end());
    pooled.insert(pooled.end(), c.begin(), c.end());
    ASSERT_EQ(aStream_Write(s.get(), pooled.data(), pooled.size()), aErrNone);
    Bytes expected = frameOf(a);
    for (const Bytes& p : {b, c}) {
        const Bytes f = frameOf(p);
        expected.insert(expected.end(), f.begin(), f.end());
    }
    EXPECT_EQ(pty.receive(expected.size()), expected);
}

// After every size has been read back whole, a further read must find no leftover bytes.
TEST(FramedSerialStream, ReceivesEveryPacketSizeUpToTheLargest)
{
    PtyPair pty;
    StreamPtr s = openFramed(pty);
    ASSERT_TRUE(s);
    for (size_t size = 0; size <= aPACKET_MAXDATA; ++size) {
        SCOPED_TRACE("data bytes " + std::to_string(size));
        const Bytes packet = makePacket(6, size, static_cast<uint8_t>(3 * size));
        pty.send(frameOf(packet));
        Bytes in;
        ASSERT_EQ(readBytes(s.get(), packet.size(), in), aErrNone);
        EXPECT_EQ(in, packet);
    }
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(s.get(), &byte, 1), aErrNotReady);
}

// Block reads: several frames that arrive together, and a frame cut in two,
// come out as the packets' bytes in order, one packet per read at most.
TEST(FramedSerialStream, BlockReadsTakeFramesThatArriveTogetherOrCut)
{
    PtyPair pty;
    StreamPtr s = openFramed(pty);
    ASSERT_TRUE(s);
    const std::vector<Bytes> packets = {makePacket(4, 0, 1), makePacket(6, 3, 2), makePacket(8, 27, 3),
                                        makePacket(4, 1, 4), makePacket(6, 10, 5)};
    Bytes wire, expected;
    for (const Bytes& packet : packets) {
        const Bytes frame = frameOf(packet);
        wire.insert(wire.end(), frame.begin(), frame.end());
        expected.insert(expected.end(), packet.begin(), packet.end());
    }
    // The third packet has 27 data bytes, so its frame runs well past the cut.
    const size_t cut = frameOf(packets[0]).size() + frameOf(packets[1]).size() + 7;  // inside the third frame
    pty.send(Bytes(wire.begin(), wire.begin() + static_cast<long>(cut)));
    Bytes in;
    uint8_t block[256];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool sentRest = false;
    while (in.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        size_t got = 0;
        const aErr err = aStream_ReadSome(s.get(), block, sizeof block, &got);
        // The first aErrNotReady shows the first part has been consumed, with the partial third
        // frame held back; the rest is then sent once.
        if (err == aErrNotReady && !sentRest) {
            pty.send(Bytes(wire.begin() + static_cast<long>(cut), wire.end()));
            sentRest = true;
            continue;
        }
        ASSERT_TRUE(err == aErrNone || err == aErrNotReady) << err;
        // A single read never returns more than one packet's worth of bytes.
        ASSERT_LE(got, aPACKET_MAXWIRE);
        in.insert(in.end(), block, block + got);
    }
    EXPECT_EQ(in, expected);
    // The frame cut in two was joined, not counted as bad.
    EXPECT_EQ(aStream_CobsBadFrames(s.get()), 0u);
}

// A bad frame loses its own packet and nothing else; only a line that keeps
// delivering bad frames is reported to the reader.
TEST(FramedSerialStream, BadFramesAreDroppedAndCounted)
{
    const Bytes good = makePacket(4, 5, 7);
    Bytes badCrc = good;
    // Flipping one bit of the CRC keeps the frame well formed in every other respect.
    badCrc.push_back(static_cast<uint8_t>(crc8_create(good.data(), good.size()) ^ 0x40));
    Bytes badCrcWire(cobs_max_encoded_length(badCrc.size()));
    badCrcWire.resize(cobs_encode(badCrc.data(), badCrc.size(), badCrcWire.data()));
    badCrcWire.push_back(0);

    Bytes wrongLength = good;
    wrongLength[1] = 1;  // five data bytes follow, the length says one
    // 45 non-zero bytes and a delimiter: a frame too long for any packet.
    Bytes overLong(45, 0x55);
    overLong.push_back(0);

    struct Case {
        const char* name;
        Bytes wire;
    } const cases[] = {
        {"wrong CRC", badCrcWire},
        {"length byte disagrees", frameOf(wrongLength)},
        {"frame longer than any packet", overLong},
        {"code byte past the end", Bytes{0x09, 0x04, 0x00}},
        {"too short to hold a packet", Bytes{0x02, 0x04, 0x00}},
    };
    // A fresh port per case, so each count starts at zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair pty;
        StreamPtr s = openFramed(pty);
        ASSERT_TRUE(s);
        Bytes wire = c.wire;
        const Bytes next = frameOf(good);
        wire.insert(wire.end(), next.begin(), next.end());
        pty.send(wire);
        Bytes in;
        EXPECT_EQ(readBytes(s.get(), good.size(), in), aErrNone);
        EXPECT_EQ(in, good);
        EXPECT_EQ(aStream_CobsBadFrames(s.get()), 1u);

        // Three bad frames in a row are reported once; the line then carries packets again.
        pty.send(c.wire);
        pty.send(c.wire);
        pty.send(c.wire);
        in.clear();
        // The burst surfaces as one aErrPacket carrying no bytes.
        EXPECT_EQ(readBytes(s.get(), 1, in), aErrPacket);
        EXPECT_TRUE(in.empty());
        pty.send(frameOf(good));
        in.clear();
        EXPECT_EQ(readBytes(s.get(), good.size(), in), aErrNone);
        EXPECT_EQ(in, good);
        // Four bad frames counted: the one from the first send plus the three in the burst.
        EXPECT_EQ(aStream_CobsBadFrames(s.get()), 4u);
    }
    // A null stream reports zero bad frames.
    EXPECT_EQ(aStream_CobsBadFrames(nullptr), 0u);
}

TEST(FramedSerialStream, EmptyFramesAreIgnored)
{
    PtyPair pty;
    StreamPtr s = openFramed(pty);
    ASSERT_TRUE(s);
    const Bytes good = makePacket(2, 0, 0);
    // Three delimiters in a row form empty frames, which yield no packet and do not hold back the
    // good frame after them.
    Bytes wire{0, 0, 0};
    const Bytes f = frameOf(good);
    wire.insert(wire.end(), f.begin(), f.end());
    pty.send(wire);
    Bytes in;
    EXPECT_EQ(readBytes(s.get(), good.size(), in), aErrNone);
    EXPECT_EQ(in, good);
}

TEST(FramedSerialStream, BytesThatFormNoPacketAreDropped)
{
    PtyPair pty;
    StreamPtr s = openFramed(pty);
    ASSERT_TRUE(s);
    // A zero address and an over-long length are refused; the next packet still goes out whole.
    const Bytes junk{0x00, 0x04, 0x1D, 0x06, 0x01, 0x42};
    ASSERT_EQ(aStream_Write(s.get(), junk.data(), junk.size()), aErrNone);
    const Bytes expected = frameOf(Bytes{0x06, 0x01, 0x42});
    EXPECT_EQ(pty.receive(expected.size()), expected);
}

TEST(FramedSerialStream, AFailingPortReachesTheReader)
{
    PtyPair pty;
    StreamPtr s = openFramed(pty);
    ASSERT_TRUE(s);
    // The failure travels through the framing layer to the reader as aErrIO.
    pty.closeMaster();
    Bytes in;
    EXPECT_EQ(readBytes(s.get(), 1, in), aErrIO);
}

TEST(FramedSerialStream, CobsLayerNeedsAnOutput)
{
    // With every argument null, the COBS layer refuses creation with aErrParam.
    EXPECT_EQ(aStream_CreateCobsEncoding(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), aErrParam);
}

}  // namespace

namespace {

// The reader and the writer run at once, as the link engine runs them: a peer
// echoing every frame back must return every packet, whole and in order.
TEST(FramedSerialStream, ReaderAndWriterRunConcurrently)
{
    // An echo thread returns every byte the stream writes, so reads and writes overlap as the link
    // engine runs them.
    PtyPair pty;
    StreamPtr s = openFramed(pty);
    ASSERT_TRUE(s);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        uint8_t buffer[256];
        while (!stop) {
            struct pollfd p = {pty.master, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = read(pty.master, buffer, sizeof buffer);
            // A non-blocking write can take part of the buffer or fail when the pty is full; the
            // loop retries, pausing a millisecond through poll with no descriptors.
            for (ssize_t done = 0; n > 0 && done < n && !stop;) {
                const ssize_t w = write(pty.master, buffer + done, static_cast<size_t>(n - done));
                if (w > 0)
                    done += w;
                else
                    poll(nullptr, 0, 1);
            }
        }
    });

    Bytes expected;
    std::vector<Bytes> packets;
    // 120 packets with even addresses from 2 to 100, data sizes cycling from 0 to 28 and seeds
    // equal to their index.
    for (int i = 0; i < 120; ++i) {
        packets.push_back(
            makePacket(static_cast<uint8_t>(2 + 2 * (i % 50)), static_cast<size_t>(i % 29), static_cast<uint8_t>(i)));
        expected.insert(expected.end(), packets.back().begin(), packets.back().end());
    }
    Bytes received;
    aErr readResult = aErrNone;
    // The reader starts before any write, so it is already waiting while packets go out.
    std::thread reader([&] { readResult = readBytes(s.get(), expected.size(), received, std::chrono::seconds(20)); });
    for (const Bytes& p : packets)
        ASSERT_EQ(aStream_Write(s.get(), p.data(), p.size()), aErrNone);
    reader.join();
    // Stop is set only after the reader has everything, so the echo thread runs until every frame
    // has come back.
    stop = true;
    echo.join();
    EXPECT_EQ(readResult, aErrNone);
    EXPECT_EQ(received, expected);
}

}  // namespace
