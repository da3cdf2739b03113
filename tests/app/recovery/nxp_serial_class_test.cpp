/*
 * Tests the serial in-system-programming client in two ways: its static helpers are called
 * directly, and its commands run against a boot-ROM simulator script that talks on a
 * pseudo-terminal. LpcSim owns the simulator process and a temporary directory that holds the
 * simulator's flash image and byte-count files. Session adds a client that connects and
 * synchronises in its constructor, so each simulator test starts from a synchronised line.
 * Simulator flags inject return codes, missed handshakes, resend requests, silence and a late line
 * feed. Tests check return values, LastReturnCode, elapsed time, and the output files, which are
 * read only after stop() has ended the process.
 */
#include "NXPSerialClass.h"

#include <gtest/gtest.h>

#include "../../cpp/SimProcess.h"
#include "../FileText.h"
#include "Log.h"
#include "StreamReading.h"
#include "TempDir.h"
#include "aStream_Serial.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

using objects_test::SimProcess;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// Produces a repeatable byte run. (i * 31 + seed) alone would repeat every 256 bytes because 31 is
// odd; XOR with i >> 7 changes each 128-byte block, so a block copied to the wrong place does not
// compare equal. Each caller varies the seed so that neighbouring pieces differ.
Bytes pattern(size_t n, unsigned seed)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>((i * 31 + seed) ^ (i >> 7));
    return out;
}

// Reads the whole file in binary mode; a missing file gives an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The simulated LPC1768 boot ROM on its own pty.
struct LpcSim {
    // dir must stay the first member because flashPath and statsPath are initialised from its
    // path, and members are initialised in declaration order.
    TempDir dir;
    std::string flashPath = dir.path() + "/flash.bin";
    std::string statsPath = dir.path() + "/stats.json";
    std::unique_ptr<SimProcess> sim;

    explicit LpcSim(std::vector<std::string> args = {})
    {
        // The output-file flags are appended after the caller's own flags, so every simulator
        // writes its flash image and byte counts into this test's directory.
        args.insert(args.end(), {"--flash-out", flashPath, "--stats", statsPath});
        sim = std::make_unique<SimProcess>(args, 15000, "lpc_isp_sim.py", "PTY ");
    }
    const std::string& port() const { return sim->info(); }
    // Ends the simulator; its byte counts are then on file.
    std::string stop()
    {
        // Destroying the SimProcess ends the simulator before the stats file is read; reading it
        // earlier could miss counts that are written only at exit.
        sim.reset();
        return readFile(statsPath);
    }
};

// A client synchronised with a fresh simulator.
struct Session {
    // rom is declared before isp, so the simulator exists before Connect runs, and the client is
    // destroyed before the simulator on the way out.
    LpcSim rom;
    NXPSerialClass isp;

    // Uses EXPECT rather than ASSERT because gtest's fatal assertions cannot be used in a
    // constructor; a failed handshake is recorded and the test goes on to fail at its first
    // command.
    explicit Session(std::vector<std::string> args = {}, unsigned baud = 115200) : rom(std::move(args))
    {
        EXPECT_TRUE(rom.sim->ready());
        EXPECT_EQ(isp.Connect(rom.port().c_str(), baud), aErrNone);
        EXPECT_EQ(isp.Sync(), aErrNone);
    }
};

TEST(NXPSerialHelpers, Uuencode)
{
    char line[64];
    const Bytes full = pattern(45, 1);
    // A full 45-byte line is one length character plus fifteen 4-character groups, 1 + 60 = 61
    // characters; 'M' is the length character 32 + 45 under the usual uuencode rule.
    EXPECT_EQ(NXPSerialClass::uuencode(line, full.data(), 45), 45u);
    EXPECT_EQ(line[0], 'M');
    EXPECT_EQ(std::string(line).size(), 61u);
    // An empty input still produces a line, and it holds only the zero-length character.
    NXPSerialClass::uuencode(line, nullptr, 0);
    EXPECT_STREQ(line, "`");
    const unsigned char abc[] = {'C', 'a', 't'};
    NXPSerialClass::uuencode(line, abc, 3);
    EXPECT_STREQ(line, "#0V%T");
    const unsigned char zeros[] = {0, 0, 0};
    NXPSerialClass::uuencode(line, zeros, 3);
    EXPECT_STREQ(line, "#````");

    // For every count from 1 to 45 the line must decode back to the same bytes. uudecode must
    // return the count and must leave the 0xEE filler after it untouched.
    for (unsigned n = 1; n <= 45; ++n) {
        const Bytes data = pattern(n, n);
        NXPSerialClass::uuencode(line, data.data(), n);
        Bytes back(45, 0xEE);
        ASSERT_EQ(NXPSerialClass::uudecode(back.data(), 45, line), n);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + n), data) << n;
        // At n == 45 the buffer is full, so the last byte is checked against the data instead of
        // the filler.
        EXPECT_EQ(back[n < 45 ? n : 44], n < 45 ? 0xEE : data[44]) << "wrote past the count";
    }
    // A line declaring more than there is room for decodes nothing.
    Bytes small(4, 0xEE);
    EXPECT_EQ(NXPSerialClass::uudecode(small.data(), 4, "%0V%T86$"), 0u);
    // Besides returning 0, the rejected line must not have written even part of its data.
    EXPECT_EQ(small, Bytes(4, 0xEE));
    // A short line stops at its end.
    EXPECT_EQ(NXPSerialClass::uudecode(small.data(), 4, "$0V%"), 4u);
}

TEST(NXPSerialHelpers, CopyLengthSectorsWaitsAndTexts)
{
    // CopyLength rounds a length up to the next of 256, 512, 1024 or 4096, and returns lengths
    // above 4096 unchanged: 300 gives 512, 1025 gives 4096, 5000 stays 5000.
    const struct {
        unsigned n, copy;
    } copies[] = {{1, 256}, {256, 256}, {257, 512}, {300, 512}, {1000, 1024}, {1025, 4096}, {4096, 4096}, {5000, 5000}};
    for (const auto& c : copies)
        EXPECT_EQ(NXPSerialClass::CopyLength(c.n), c.copy) << c.n;

    // Addresses below 0x10000 fall in 4 KB sectors 0–15; above that come 32 KB sectors from 16.
    // For example, 0x7FFFF is 16 + 0x6FFFF / 0x8000 = 29. Every address from 0x80000 up, up to
    // 0xFFFFFFFF, maps to 30.
    const struct {
        unsigned address;
        int sector;
    } sectors[] = {{0, 0},        {0xFFF, 0},    {0x1000, 1},   {0xFFFF, 15},  {0x10000, 16},
                   {0x17FFF, 16}, {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
    for (const auto& s : sectors)
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(s.address), s.sector) << std::hex << s.address;

    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(14, 115200), 2);
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(100, 9600), 96);
    // A rate of 0 does not divide by zero; it yields a 1 ms wait.
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(100, 0), 1);

    const unsigned char bytes[] = {0xFF, 0xFF, 0x01};
    // The checksum is a plain sum with no 8-bit wrap: 255 + 255 + 1 = 511.
    EXPECT_EQ(NXPSerialClass::sum(bytes, 3), 511);

    EXPECT_STREQ(NXPSerialClass::ReturnCodeText(0), "CMD_SUCCESS");
    EXPECT_STREQ(NXPSerialClass::ReturnCodeText(9), "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
    EXPECT_STREQ(NXPSerialClass::ReturnCodeText(19), "CODE_READ_PROTECTION_ENABLED");
    // Codes outside 0–19, negative ones included, fall back to "Unknown error".
    EXPECT_STREQ(NXPSerialClass::ReturnCodeText(21), "Unknown error");
    EXPECT_STREQ(NXPSerialClass::ReturnCodeText(-1), "Unknown error");
    // GetErrorText parses the reply line as a number in decimal or with a 0x prefix, so "0x0F" is
    // 15.
    EXPECT_STREQ(NXPSerialClass::GetErrorText("10\r\n"), "COMPARE_ERROR");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("0x0F\r\n"), "CMD_LOCKED");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("-3\r\n"), "Unknown error");
}

// Connect replaces an unsupported rate with one it can set: 100000 becomes 115200, 0 becomes 2400
// and 460800 becomes 9600. The slave end's termios settings confirm the line itself was set, not
// just the stored value.
TEST(NXPSerialConnect, ChoosesTheLineRate)
{
    int master = -1, slave = -1;
    char name[256] = {};
    // openpty yields a connected pair; the client opens the slave by its name, while this test
    // reads the slave's settings through its own descriptor.
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    const struct {
        unsigned asked, rate;
        speed_t speed;
    } cases[] = {{100000, 115200, B115200}, {115200, 115200, B115200}, {0, 2400, B2400}, {460800, 9600, B9600}};
    for (const auto& c : cases) {
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(name, c.asked), aErrNone);
        EXPECT_EQ(isp.BaudRate(), c.rate);
        struct termios t;
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.asked;
    }
    NXPSerialClass isp;
    EXPECT_EQ(isp.Connect("/dev/no-such-port", 115200), aErrNotFound);
    // After a failed Connect there is no line, so Sync reports aErrConnection rather than a
    // timeout.
    EXPECT_EQ(isp.Sync(), aErrConnection);
    close(master);
    close(slave);
}

// For a reply of n characters the index is n − 3, and never below 0: 10 gives 7, while 3 and 2
// both give 0.
TEST(NXPSerialConnect, ErrorIndexFollowsTheEcho)
{
    NXPSerialClass isp;
    EXPECT_EQ(isp.GetErrorIndex(3), 0);
    EXPECT_EQ(isp.GetErrorIndex(10), 7);
    EXPECT_EQ(isp.GetErrorIndex(2), 0);
}

TEST(NXPSerialSim, HandshakeAndIdentity)
{
    // --uid sets the four identification words the simulator reports, including the extreme values
    // 1 and 0xFFFFFFFF.
    Session s({"--uid", "0x40F5849A,1,0xFFFFFFFF,305419896"});
    EXPECT_TRUE(s.isp.Echo());
    ASSERT_EQ(s.isp.GetDeviceID(), aErrNone);
    EXPECT_EQ(s.isp.DeviceID(0), 0x40F5849Au);
    EXPECT_EQ(s.isp.DeviceID(1), 1u);
    EXPECT_EQ(s.isp.DeviceID(2), 0xFFFFFFFFu);
    EXPECT_EQ(s.isp.DeviceID(3), 305419896u);
    long part = 0;
    ASSERT_EQ(s.isp.GetPartNumber(&part), aErrNone);
    EXPECT_EQ(part, 0x26013F37);
    unsigned char major = 0, minor = 0;
    ASSERT_EQ(s.isp.GetBootLoaderVersion(&major, &minor), aErrNone);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 1);

    // The boot ROM stays synchronised across connections: a new one needs no handshake.
    ASSERT_EQ(s.isp.Connect(s.rom.port().c_str(), 115200), aErrNone);
    ASSERT_EQ(s.isp.GetDeviceID(), aErrNone);
    EXPECT_EQ(s.isp.DeviceID(0), 0x40F5849Au);
}

TEST(NXPSerialSim, ChipThatNeedsTwoQuestionMarks)
{
    // The simulator ignores the first probe, so the Session constructor only passes if Sync probes
    // again; Unlock then confirms the line is usable.
    Session s({"--sync-misses", "1"});
    EXPECT_EQ(s.isp.Unlock(), aErrNone);
}

TEST(NXPSerialSim, ProbeWithoutAnswerFillsOneForeignFrame)
{
    // With 100 ignored probes Sync must give up with aErrTimeout and not keep probing; the time
    // bound checks that it stops.
    LpcSim rom({"--sync-misses", "100"});
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(rom.port().c_str(), 115200), aErrNone);
    const auto start = Clock::now();
    EXPECT_EQ(isp.Sync(), aErrTimeout);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    isp.Disconnect();
    // Three "?" and thirteen zero bytes: an i.MX boot ROM on this line sees one whole 16-byte frame.
    EXPECT_NE(rom.stop().find("\"received\": 16,"), std::string::npos);
}

TEST(NXPSerialSim, ProbeLeavesAnIMXBootRomInStep)
{
    // Recovery probes for an LPC chip first and then for an i.MX on the same port.
    if (access(TESSALINE_SOURCE_DIR "/tests/sim/imx_sdp_sim.py", R_OK) != 0)
        GTEST_SKIP() << "no simulated i.MX boot ROM";
    SimProcess imx({"--baud", "115200"}, 15000, "imx_sdp_sim.py", "READY ");
    ASSERT_TRUE(imx.ready());
    const std::string port = imx.field("port");
    {
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(port.c_str(), 115200), aErrNone);
        // Sync is expected to fail because the other boot ROM never answers this client's
        // handshake.
        EXPECT_NE(isp.Sync(), aErrNone);
    }
    // The next 16 bytes are taken as one command: the error-status request is answered.
    aStream* raw = nullptr;
    ASSERT_EQ(aStream_CreateSerial(port.c_str(), 6, false, 0, 0, &raw), aErrNone);
    stream_reading::StreamPtr stream(raw);
    uint8_t errorStatus[16] = {0x05, 0x05};
    // Sends one 16-byte command directly; it is answered only if the failed probe left the other
    // ROM at a frame boundary.
    ASSERT_EQ(aStream_Write(raw, errorStatus, sizeof errorStatus), aErrNone);
    std::vector<uint8_t> reply;
    EXPECT_EQ(stream_reading::readBytes(raw, 8, reply), aErrNone);
    EXPECT_EQ(reply, (std::vector<uint8_t>{0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0}));
}

TEST(NXPSerialSim, ReturnCodesNameTheFailure)
{
    std::string codes;
    // Builds the list "1,2,...,19", so the simulator fails the next nineteen Prepare commands with
    // those codes in turn.
    for (int code = 1; code <= 19; ++code)
        codes += (code > 1 ? "," : "") + std::to_string(code);
    Session s({"--fail", "P=" + codes, "--fail", "E=9", "--fail", "U=16", "--fail", "W=14", "--fail", "A=12", "--fail",
               "N=1", "--fail", "C=15"});
    // With the echo on, a two-digit code ends in the digit the echo rule looks at: 10 must not pass for 0.
    for (int code = 1; code <= 19; ++code) {
        // Every failing code maps to aErrParam, and LastReturnCode keeps the exact code the chip
        // sent.
        EXPECT_EQ(s.isp.Prepare(0, 1), aErrParam) << code;
        EXPECT_EQ(s.isp.LastReturnCode(), code);
    }
    EXPECT_EQ(s.isp.Prepare(0, 1), aErrNone);
    EXPECT_EQ(s.isp.LastReturnCode(), 0);
    // A start sector above the end sector is refused.
    EXPECT_EQ(s.isp.Prepare(2, 1), aErrParam);

    // Each --fail entry covers one reply. Here Unlock fails with 16, SetEcho with 12 (leaving echo
    // on), and GetDeviceID with 1 (leaving the IDs at 0); the retries below then succeed.
    EXPECT_EQ(s.isp.Unlock(), aErrParam);
    EXPECT_STREQ(NXPSerialClass::ReturnCodeText(s.isp.LastReturnCode()), "INVALID_CODE");
    EXPECT_EQ(s.isp.SetEcho(false), aErrParam);
    EXPECT_TRUE(s.isp.Echo());
    EXPECT_EQ(s.isp.GetDeviceID(), aErrParam);
    EXPECT_EQ(s.isp.DeviceID(0), 0u);

    ASSERT_EQ(s.isp.Unlock(), aErrNone);
    ASSERT_EQ(s.isp.SetEcho(false), aErrNone);
    EXPECT_FALSE(s.isp.Echo());
    // Erase fails with 9, Write with 14 and CopyToFlash with 15, each from its own --fail entry.
    EXPECT_EQ(s.isp.Erase(0, 29), aErrParam);
    EXPECT_EQ(s.isp.LastReturnCode(), 9);
    const Bytes data = pattern(256, 3);
    EXPECT_EQ(s.isp.Write(NXPSerialClass::WRITE_ADDRESS, 256, data.data()), aErrParam);
    EXPECT_STREQ(NXPSerialClass::ReturnCodeText(s.isp.LastReturnCode()), "ADDR_NOT_MAPPED");
    ASSERT_EQ(s.isp.Prepare(0, 0), aErrNone);
    EXPECT_EQ(s.isp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    EXPECT_EQ(s.isp.LastReturnCode(), 15);

    // Refused before anything is sent.
    EXPECT_EQ(s.isp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 300), aErrParam);
    EXPECT_EQ(s.isp.CopyToFlash(0x1080, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    EXPECT_EQ(s.isp.Write(NXPSerialClass::WRITE_ADDRESS, 6, data.data()), aErrParam);
    EXPECT_EQ(s.isp.LastReturnCode(), 15);
}

// Write, copy and compare pieces of every size class, with echo on and off, and
// with a chip that answers before it echoes the line feed.
struct FlashCase {
    // name becomes the suffix of the instantiated test name; args are passed on to the simulator.
    const char* name;
    std::vector<std::string> args;
    bool echo;
};

class NXPSerialFlash : public ::testing::TestWithParam<FlashCase> {};

TEST_P(NXPSerialFlash, PiecesOfEverySize)
{
    // All 30 sectors are unlocked, prepared and erased first, so every piece lands on erased
    // flash. Echo is turned off only after setup, so the setup commands always run with echo on.
    Session s(GetParam().args);
    ASSERT_EQ(s.isp.Unlock(), aErrNone);
    ASSERT_EQ(s.isp.Prepare(0, 29), aErrNone);
    ASSERT_EQ(s.isp.Erase(0, 29), aErrNone);
    if (!GetParam().echo) {
        ASSERT_EQ(s.isp.SetEcho(false), aErrNone);
    }

    // Each piece at its own place; 0 puts the first 64 bytes behind the boot ROM's vectors.
    const struct {
        unsigned address, size;
    } pieces[] = {{0x0, 1000},    {0x2004, 1},    {0x3000, 255},  {0x4000, 256},
                  {0x5100, 4095}, {0x7000, 4096}, {0x10000, 4097}};
    std::vector<Bytes> written;
    unsigned seed = 0;
    for (const auto& p : pieces) {
        written.push_back(pattern(p.size, ++seed));
        unsigned calls = 0, last = 0;
        // WriteFlash reports progress as (done, total). total is always the piece size, and the
        // final done must equal it.
        ASSERT_EQ(s.isp.WriteFlash(p.address, written.back().data(), p.size,
                                   [&](unsigned done, unsigned total) {
                                       ++calls;
                                       last = done;
                                       EXPECT_EQ(total, p.size);
                                   }),
                  aErrNone)
            << p.size << " bytes at " << p.address << ": " << NXPSerialClass::ReturnCodeText(s.isp.LastReturnCode());
        EXPECT_EQ(last, p.size);
        // One callback per 4096-byte chunk, so 4097 bytes takes two calls.
        EXPECT_EQ(calls, p.size > 4096 ? 2u : 1u);
    }
    // Reading back through the chip: RAM staging round trip.
    Bytes back(4096);
    // Reads back the 4096-byte piece at 0x7000 through the chip before the flash file is examined.
    ASSERT_EQ(s.isp.Read(0x7000, 4096, back.data()), aErrNone);
    EXPECT_EQ(back, written[5]);

    // The client disconnects and the simulator is stopped before the image is read, so the file
    // holds the final flash contents.
    ASSERT_EQ(s.isp.ExecuteFrom(0), aErrNone);
    s.isp.Disconnect();
    s.rom.stop();
    const std::string flash = readFile(s.rom.flashPath);
    // The image covers the whole 0x80000-byte flash.
    ASSERT_EQ(flash.size(), 0x80000u);
    for (size_t i = 0; i < std::size(pieces); ++i) {
        const auto& p = pieces[i];
        EXPECT_EQ(Bytes(flash.begin() + p.address, flash.begin() + p.address + p.size), written[i]) << p.size;
        // The widened copy left the erased flash on either side alone.
        if (p.address % 256) {
            EXPECT_EQ(static_cast<unsigned char>(flash[p.address - 1]), 0xFF);
        }
        EXPECT_EQ(static_cast<unsigned char>(flash[p.address + p.size]), 0xFF) << p.size;
    }
}

// Four line conditions cross echo on/off with a chip that sends its line feed late.
INSTANTIATE_TEST_SUITE_P(Line, NXPSerialFlash,
                         ::testing::Values(FlashCase{"echo_off", {}, false}, FlashCase{"echo_on", {}, true},
                                           FlashCase{"late_line_feed", {"--late-lf"}, true},
                                           FlashCase{"late_line_feed_echo_off", {"--late-lf"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NXPSerialSim, ChecksumResendIsRetriedTwice)
{
    const Bytes data = pattern(1000, 9);
    {
        // The simulator asks for the data to be resent twice; the write still succeeds and the
        // data read back through RAM is intact.
        Session s({"--resend", "2"});
        ASSERT_EQ(s.isp.Write(NXPSerialClass::WRITE_ADDRESS, 1000, data.data()), aErrNone);
        Bytes back(1000);
        ASSERT_EQ(s.isp.Read(NXPSerialClass::WRITE_ADDRESS, 1000, back.data()), aErrNone);
        EXPECT_EQ(back, data);
    }
    // A third resend request exceeds the retries and the write ends with aErrTimeout.
    Session s({"--resend", "3"});
    EXPECT_EQ(s.isp.Write(NXPSerialClass::WRITE_ADDRESS, 1000, data.data()), aErrTimeout);
}

TEST(NXPSerialSim, CompareCatchesFlashThatWasNotErased)
{
    Session s;
    ASSERT_EQ(s.isp.Unlock(), aErrNone);
    const Bytes data = pattern(256, 5);
    // WriteFlash does not erase, so writing the complement over the same 256 bytes leaves flash
    // that differs from the data, and the compare step reports it.
    ASSERT_EQ(s.isp.WriteFlash(0x1000, data.data(), 256), aErrNone);
    Bytes other = data;
    for (auto& b : other)
        b = static_cast<unsigned char>(~b);
    EXPECT_EQ(s.isp.WriteFlash(0x1000, other.data(), 256), aErrParam);
    EXPECT_STREQ(NXPSerialClass::ReturnCodeText(s.isp.LastReturnCode()), "COMPARE_ERROR");
}

TEST(NXPSerialSim, EraseWaitFitsTheSectorCount)
{
    // 30 sectors at 40 ms each outlast the wait of an ordinary command.
    Session s({"--erase-ms-per-sector", "40"});
    ASSERT_EQ(s.isp.Unlock(), aErrNone);
    ASSERT_EQ(s.isp.Prepare(0, 29), aErrNone);
    EXPECT_EQ(s.isp.Erase(0, 29), aErrNone);
    EXPECT_EQ(s.isp.Prepare(0, 0), aErrNone);
}

TEST(NXPSerialSim, ChipGoingSilentMidWriteFailsInBoundedTime)
{
    // The handshake and "A 0" are 27 bytes, the write command 18: the chip dies in the third data line.
    for (bool echo : {false, true}) {
        // Each pass gets a fresh simulator, because a silent chip cannot be reused.
        Session s({"--silent-after", "200"});
        if (!echo) {
            ASSERT_EQ(s.isp.SetEcho(false), aErrNone);
        }
        const Bytes data = pattern(4096, 2);
        const auto start = Clock::now();
        EXPECT_EQ(s.isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), aErrTimeout) << echo;
        // Unlock also times out, showing the client does not hang once the chip has gone silent.
        // The time bound covers both calls.
        EXPECT_EQ(s.isp.Unlock(), aErrTimeout);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    }
}

TEST(NXPSerialSim, PortThatNeverTakesDataFailsInBoundedTime)
{
    LpcSim rom;
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(rom.port().c_str(), 115200), aErrNone);
    // Output suspended as by a flow-control stop that never ends.
    const int fd = open(rom.port().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tcflow(fd, TCOOFF), 0);
    const auto start = Clock::now();
    EXPECT_NE(isp.Sync(), aErrNone);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
    // Output is resumed before the descriptor is closed, so the simulator is not left stopped.
    tcflow(fd, TCOON);
    close(fd);
}

TEST(NXPSerialSim, SwitchesBothEndsToAnotherRate)
{
    // B=17 fails only the first rate switch, and the client's rate must stay 115200 after the
    // failure.
    Session s({"--baud", "115200", "--fail", "B=17"});
    EXPECT_EQ(s.isp.SwitchBaudRate(230400), aErrParam);
    EXPECT_STREQ(NXPSerialClass::ReturnCodeText(s.isp.LastReturnCode()), "INVALID_BAUD_RATE");
    EXPECT_EQ(s.isp.BaudRate(), 115200u);
    ASSERT_EQ(s.isp.SwitchBaudRate(230400), aErrNone);
    EXPECT_EQ(s.isp.BaudRate(), 230400u);
    // A command at the new rate succeeds, showing both ends switched.
    EXPECT_EQ(s.isp.GetDeviceID(), aErrNone);
}

// Only the topic asked for is written: results and errors, echo detail, bytes on the line.
TEST(NXPSerialSim, DiagnosticsGoToTheirTopics)
{
    // Each case names one log topic, the lines it must write and the lines of other topics it must
    // not write.
    const struct {
        unsigned topic;
        std::vector<std::string> present, absent;
    } cases[] = {
        {DEBUG_NXPSerial,
         {"Creating serial connection: [", "] stream baud:6(115200)\n",
          "Error response ==>[SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION]\n"},
         {"Sending:[", "recv Echo:["}},
        {DEBUG_NXPSerial_E,
         {"GetEcho([P 0 0\\r] 6, ...)\n", "recv Echo:[ 50 20 30 20 30 0D]\n"},
         {"Creating serial", "Sending:[", "bad echo"}},
        {DEBUG_NXPSerial_SR,
         {"Sending:[50 20 30 20 30 0D 0A] [P 0 0\\r\\n]\n", "GetLine() Received: [39 0D 0A] [9\\r\\n] 3 term"},
         {"Creating serial", "recv Echo:["}},
    };
    for (const auto& c : cases) {
        // Each topic gets a fresh temp file with only that topic active.
        FILE* file = tmpfile();
        ASSERT_NE(file, nullptr);
        Log::DeactivatePackage(0xFFFFFFFF);
        Log::ActivatePackage(c.topic);
        Log::SetOutput(file);
        {
            // The Session lives in an inner scope, so its connect, sync and failing Prepare are
            // all logged before output is detached.
            Session s({"--fail", "P=9"});
            EXPECT_EQ(s.isp.Prepare(0, 0), aErrParam);
        }
        Log::SetOutput(nullptr);
        Log::DeactivatePackage(0xFFFFFFFF);
        const std::string text = readFileText(file);
        fclose(file);
        for (const auto& line : c.present)
            EXPECT_NE(text.find(line), std::string::npos) << std::hex << c.topic << " lacks " << line << "\n" << text;
        for (const auto& line : c.absent)
            EXPECT_EQ(text.find(line), std::string::npos) << std::hex << c.topic << " has " << line;
    }
}

}  // namespace
