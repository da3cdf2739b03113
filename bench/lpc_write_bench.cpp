// Writes a binary image to the flash of an LPC17xx boot ROM at a serial port
// with NXPSerialClass, the way recovery does (handshake, unlock, erase, echo
// off, staged writes with copy and compare), and prints the time it took.
// bench/lpc_isp_bench.py runs it against the simulated boot ROM beside
// lpc21isp.
//
//     lpc_write_bench PORT IMAGE [BAUD]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "NXPSerialClass.h"

namespace {

int fail(const char* step, aErr result, const NXPSerialClass& isp)
{
    std::fprintf(stderr, "%s failed: %s (%s)\n", step, aError_GetErrorText(result),
                 NXPSerialClass::ReturnCodeText(isp.LastReturnCode()));
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT IMAGE [BAUD]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<unsigned char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.empty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    const unsigned baud = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 115200;
    const unsigned size = static_cast<unsigned>(image.size());
    const unsigned last = static_cast<unsigned>(NXPSerialClass::SectorFromAddress(size - 1));

    const auto start = std::chrono::steady_clock::now();
    NXPSerialClass isp;
    aErr e = isp.Connect(argv[1], baud);
    if (e != aErrNone)
        return fail("Connect", e, isp);
    if ((e = isp.Sync()) != aErrNone)
        return fail("Sync", e, isp);
    if ((e = isp.Unlock()) != aErrNone)
        return fail("Unlock", e, isp);
    if ((e = isp.Prepare(0, last)) != aErrNone)
        return fail("Prepare", e, isp);
    if ((e = isp.Erase(0, last)) != aErrNone)
        return fail("Erase", e, isp);
    if ((e = isp.SetEcho(false)) != aErrNone)
        return fail("SetEcho", e, isp);
    if ((e = isp.WriteFlash(0, image.data(), size)) != aErrNone)
        return fail("WriteFlash", e, isp);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("seconds=%.3f bytes=%u\n", seconds, size);
    return 0;
}
