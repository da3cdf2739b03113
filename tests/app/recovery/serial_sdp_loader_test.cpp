// The SDP client over a serial line against the simulated i.MX RT1050 boot
// ROM (tests/sim/imx_sdp_sim.py) on a pseudo-terminal, throttled to 115200 baud.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../../cpp/SimProcess.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"
#include "TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes randomImage(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes image(size);
    for (uint8_t& b : image)
        b = static_cast<uint8_t>(random());
    return image;
}

// The simulated boot ROM; what it received by the jump lands in a temporary directory.
class SimulatedRom {
public:
    explicit SimulatedRom(std::vector<std::string> args) : sim(withRecord(std::move(args)), 15000, "imx_sdp_sim.py") {}

    bool ready() const { return sim.ready(); }
    std::string port() const { return sim.field("port"); }

    // Waits (bounded) for the jump record; empty when it never came.
    std::string jumpRecord() const { return waitForFile("jump.json"); }
    Bytes jumpedImage() const
    {
        const std::string text = waitForFile("image.bin");
        return Bytes(text.begin(), text.end());
    }

private:
    std::vector<std::string> withRecord(std::vector<std::string> args)
    {
        args.insert(args.end(), {"--record", dir.path()});
        return args;
    }

    std::string waitForFile(const std::string& name) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(dir.file(name), std::ios::binary);
            if (in)
                return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }

    TempDir dir;
    objects_test::SimProcess sim;
};

uint8_t connect(SDPLoader& sdp, const SimulatedRom& rom)
{
    EXPECT_TRUE(sdp.setLoader(SDPLoader::transportFor(rom.port())));
    return sdp.init();
}

TEST(SerialSDPLoader, ReadsStatusRegistersAndTheUniqueIdentifier)
{
    SimulatedRom rom({"--uid-low", "0x11223344", "--uid-high", "0x55667788"});
    ASSERT_TRUE(rom.ready());
    SDPLoader sdp;
    ASSERT_EQ(connect(sdp, rom), SDPLoader::kOk);

    uint32_t status = 0;
    EXPECT_EQ(sdp.readStatus(status), SDPLoader::kOk);
    EXPECT_EQ(status, 0xF0F0F0F0u);
    uint32_t word = 0;
    EXPECT_EQ(sdp.readRegister(0x401F4420, word), SDPLoader::kOk);
    EXPECT_EQ(word, 0x55667788u);
    uint64_t id = 0;
    EXPECT_EQ(sdp.getFingerprint(id), SDPLoader::kOk);
    EXPECT_EQ(id, 0x5566778811223344u);
}

// 3000 bytes are still on the line 100 ms after the last packet was handed to
// the port; 66 KiB also overrun the port's buffer, so writes have to wait. A
// started image that talks on the line at once is no refused jump.
TEST(SerialSDPLoader, WritesAndStartsImagesAtTheThrottledLineRate)
{
    struct Case {
        size_t size;
        const char* banner;  // what the started image says on the line, if anything
    };
    for (const Case& c : {Case{3000, "Loader ready"}, Case{66 * 1024 + 5, ""}}) {
        const size_t size = c.size;
        SCOPED_TRACE(size);
        SimulatedRom rom({"--baud", "115200", "--banner", c.banner});
        ASSERT_TRUE(rom.ready());
        SDPLoader sdp;
        ASSERT_EQ(connect(sdp, rom), SDPLoader::kOk);
        const Bytes image = randomImage(size, static_cast<unsigned>(size));
        ASSERT_EQ(sdp.writeLoader(image, 0x20000000), SDPLoader::kOk) << sdp.lastError();
        ASSERT_EQ(sdp.startLoader(0x20000400), SDPLoader::kOk) << sdp.lastError();
        EXPECT_NE(rom.jumpRecord().find("\"address\": 536871936,"), std::string::npos) << rom.jumpRecord();
        EXPECT_EQ(rom.jumpedImage(), image);
    }
}

TEST(SerialSDPLoader, EachBootRomFaultIsAClearFailure)
{
    struct Case {
        const char* fault;
        size_t imageSize;
        uint8_t result;
        const char* text;
    };
    const Case cases[] = {
        {"no_answer", 2048, SDPLoader::kNotAnswering, "i.MX boot ROM not answering"},
        {"wrong_status", 2048, SDPLoader::kNoCompletionStatus,
         "did not confirm the written image: status 0x0BAD0BAD instead of 0x88888888"},
        {"drop_byte", 2048, SDPLoader::kNoCompletionStatus,
         "did not confirm the written image: no status after 2048 bytes"},
        // Rejected after 1 KiB while most of the image still waits in the host.
        {"early_status", 64 * 1024, SDPLoader::kRomReportedError, "reported an error: status 0x33333333"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        SimulatedRom rom({"--fault", c.fault});
        ASSERT_TRUE(rom.ready());
        SDPLoader sdp;
        ASSERT_EQ(connect(sdp, rom), SDPLoader::kOk);
        EXPECT_EQ(sdp.writeLoader(randomImage(c.imageSize, 1), 0x20000000), c.result);
        EXPECT_NE(sdp.lastError().find(c.text), std::string::npos) << sdp.lastError();
    }
}

// An LPC probe's "?" (or a few of them) reaches the boot ROM before our first
// command and shifts its 16-byte framing.
TEST(SerialSDPLoader, ResynchronisesAfterStrayBytes)
{
    for (const std::string stray : {"?", "?\r\n?"}) {
        SCOPED_TRACE(stray.size());
        SimulatedRom rom({"--uid-low", "0x0A0B0C0D", "--uid-high", "0x01020304"});
        ASSERT_TRUE(rom.ready());
        {
            Serial_SDPLoader probe(rom.port());
            ASSERT_TRUE(probe.init());
            // The leading report byte is not carried by a line.
            Bytes packet(1 + stray.size(), 0);
            std::copy(stray.begin(), stray.end(), packet.begin() + 1);
            ASSERT_EQ(probe.writeData(packet), static_cast<long>(packet.size()));
        }
        SDPLoader sdp;
        ASSERT_EQ(connect(sdp, rom), SDPLoader::kOk);
        uint64_t id = 0;
        ASSERT_EQ(sdp.getFingerprint(id), SDPLoader::kOk) << sdp.lastError();
        EXPECT_EQ(id, 0x010203040A0B0C0Du);
        const Bytes image = randomImage(1500, 7);
        ASSERT_EQ(sdp.writeLoader(image, 0x20000000), SDPLoader::kOk) << sdp.lastError();
        ASSERT_EQ(sdp.startLoader(0x20000000), SDPLoader::kOk) << sdp.lastError();
        EXPECT_EQ(rom.jumpedImage(), image);
    }
}

// A file short by a byte leaves the boot ROM waiting for data: our next
// command completes it, and the framing has to be found again.
TEST(SerialSDPLoader, RecoversAfterAFileThatCameUpShort)
{
    SimulatedRom rom({"--fault", "drop_byte"});
    ASSERT_TRUE(rom.ready());
    SDPLoader sdp;
    ASSERT_EQ(connect(sdp, rom), SDPLoader::kOk);
    ASSERT_EQ(sdp.writeLoader(randomImage(2048, 3), 0x20000000), SDPLoader::kNoCompletionStatus);

    const Bytes image = randomImage(2048, 4);
    ASSERT_EQ(sdp.writeLoader(image, 0x20000000), SDPLoader::kOk) << sdp.lastError();
    ASSERT_EQ(sdp.startLoader(0x20000000), SDPLoader::kOk) << sdp.lastError();
    EXPECT_EQ(rom.jumpedImage(), image);
}

TEST(SerialSDPLoader, PortThatCannotBeOpenedIsNamed)
{
    TempDir dir;
    std::ofstream(dir.file("plain-file")) << "not a terminal";
    struct Case {
        std::string path;
        const char* cause;
    };
    const Case cases[] = {
        {dir.file("missing"), "cannot open serial port"},
        {dir.file("plain-file"), "not a serial port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SDPLoader sdp;
        ASSERT_TRUE(sdp.setLoader(SDPLoader::transportFor(c.path)));
        EXPECT_EQ(sdp.init(), SDPLoader::kInitFailed);
        EXPECT_NE(sdp.lastError().find(c.cause), std::string::npos) << sdp.lastError();
        EXPECT_NE(sdp.lastError().find(c.path), std::string::npos) << sdp.lastError();
    }
}

// A line nobody reads (a wedged adapter) fills up; the write gives up instead
// of retrying for ever.
TEST(SerialSDPLoader, WriteToAPortThatTakesNoDataIsBounded)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    char name[64];
    ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
    {
        Serial_SDPLoader line(name, 200);
        ASSERT_TRUE(line.init());
        const Bytes packet(1 + 1024 * 1024, 0x55);
        const long written = line.writeData(packet);
        EXPECT_GE(written, 0);
        EXPECT_LT(written, static_cast<long>(packet.size() - 1));
        EXPECT_NE(line.failureText().find("took no data for 200 ms"), std::string::npos) << line.failureText();
    }
    close(slave);
    close(master);
}

}  // namespace
