// i.MX serial download over a 115200-baud line: a 64 KiB loader image written
// and started through the simulated RT1050 boot ROM (throttled to the line
// rate) by our SDPLoader and by imx_uart (imx-usb-loader), next to the time
// the image alone needs on the line.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../tests/cpp/SimProcess.h"
#include "SDPLoader.h"

// Declared for posix_spawnp, which hands this environment to imx_uart.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kImageSize = 64 * 1024;
constexpr uint32_t kLoad = 0x20000000;
constexpr unsigned kBaud = 115200;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Stores word little-endian: 0x20000000 becomes 00 00 00 20 at at..at+3.
void putWord(std::vector<uint8_t>& image, size_t at, uint32_t word)
{
    for (int i = 0; i < 4; ++i)
        image[at + i] = static_cast<uint8_t>(word >> (8 * i));
}

// Random bytes with an image vector table at 0x400, which imx_uart needs to
// find the load address, length and entry.
std::vector<uint8_t> bootImage()
{
    // Fixed seed, so every run writes the same bytes.
    std::mt19937 random(42);
    std::vector<uint8_t> image(kImageSize);
    for (uint8_t& b : image)
        b = static_cast<uint8_t>(random());
    // Word 5 holds the table's own load address (load + 0x400) and word 4 points at the three
    // words written at 0x420: load address, image length and 0.
    const uint32_t ivt[] = {0x412000D1, kLoad + 0x2000, 0, 0, kLoad + 0x420, kLoad + 0x400, 0, 0};
    for (size_t i = 0; i < 8; ++i)
        putWord(image, 0x400 + 4 * i, ivt[i]);
    putWord(image, 0x420, kLoad);
    putWord(image, 0x424, kImageSize);
    putWord(image, 0x428, 0);
    return image;
}

// The sim with a banner after the jump: imx_uart waits for one more word then.
objects_test::SimProcess startRom()
{
    return objects_test::SimProcess({"--baud", std::to_string(kBaud), "--banner", "Boot"}, 15000, "imx_sdp_sim.py");
}

// Times SDPLoader from init through the jump; the steps run in order and stop at the first that
// does not return kOk. Returns 0 with ok false when the simulator never became ready.
double ours(const std::vector<uint8_t>& image, bool& ok)
{
    objects_test::SimProcess rom = startRom();
    ok = false;
    if (!rom.ready())
        return 0;
    const auto start = Clock::now();
    SDPLoader sdp;
    sdp.setLoader(SDPLoader::transportFor(rom.field("port")));
    uint8_t result = sdp.init();
    if (result == SDPLoader::kOk)
        result = sdp.writeLoader(image, kLoad);
    // The jump goes to load + 0x400, where bootImage placed the vector table.
    if (result == SDPLoader::kOk)
        result = sdp.startLoader(kLoad + 0x400);
    const double seconds = secondsSince(start);
    ok = result == SDPLoader::kOk;
    if (!ok)
        std::printf("  SDPLoader failed: %s\n", sdp.lastError().c_str());
    return seconds;
}

double imxUart(const std::string& dir, bool& ok)
{
    objects_test::SimProcess rom = startRom();
    ok = false;
    if (!rom.ready())
        return 0;
    const std::string port = rom.field("port");
    const std::string conf = dir + "/rt1050.conf";
    const std::string file = dir + "/loader.bin";
    // argv points into args, which must stay alive until posix_spawnp has run; the list ends with
    // a null pointer as exec requires.
    std::vector<std::string> args{"imx_uart", "-n", port, conf, file};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // imx_uart's output goes to /dev/null so it does not mix with the report.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The clock starts before the spawn, so process start-up counts in imx_uart's time.
    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "imx_uart", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return 0;
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = secondsSince(start);
    // Success needs a normal exit with status 0.
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return seconds;
}

// Tries each PATH entry for an executable imx_uart. npos from find is clamped to the string's end,
// and the loop runs to at == size so a trailing empty entry is tried too.
bool haveImxUart()
{
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        if (access((dirs.substr(at, end - at) + "/imx_uart").c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

int main()
{
    const std::vector<uint8_t> image = bootImage();
    // At 8N1 each byte takes 10 bits on the line: 65536 × 10 / 115200 ≈ 5.689 s.
    const double lineLimit = static_cast<double>(kImageSize) * 10.0 / kBaud;
    std::printf("64 KiB loader image at %u baud (8N1), simulated RT1050 boot ROM\n", kBaud);
    std::printf("  line limit (image bytes alone):  %7.3f s\n", lineLimit);

    bool ok = false;
    const double mine = ours(image, ok);
    std::printf("  SDPLoader (write + jump):        %7.3f s  %s  %.3f x line limit\n", mine, ok ? "ok    " : "FAILED",
                mine / lineLimit);

    if (!haveImxUart()) {
        std::printf("  imx_uart: not installed (Debian package imx-usb-loader), skipped\n");
        return ok ? 0 : 1;
    }
    // mkdtemp replaces the X's in place with a unique name.
    char dir[] = "/tmp/sdp-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    // Each temporary ofstream flushes and closes at the end of its statement, so both files are
    // complete before imx_uart reads them.
    std::ofstream(std::string(dir) + "/rt1050.conf")
        << "imx_rt1050\nhid,1024,0x20000000,0x20000000,0x20000,0x20200000,0x80000\n";
    std::ofstream(std::string(dir) + "/loader.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    bool theirsOk = false;
    const double theirs = imxUart(dir, theirsOk);
    std::printf("  imx_uart (process, write + jump): %6.3f s  %s  %.3f x line limit\n", theirs,
                theirsOk ? "ok    " : "FAILED", theirs / lineLimit);
    // Below 1 means SDPLoader was faster.
    if (theirs > 0)
        std::printf("  SDPLoader / imx_uart:            %7.3f\n", mine / theirs);
    unlink((std::string(dir) + "/rt1050.conf").c_str());
    unlink((std::string(dir) + "/loader.bin").c_str());
    rmdir(dir);
    // Exit 1 when either loader failed.
    return ok && theirsOk ? 0 : 1;
}
