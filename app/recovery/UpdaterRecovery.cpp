// Recovery of a module whose firmware does not start, through its chip's boot
// ROM, and the chip's fingerprint. The chip family is found by probing: LPC
// first (serial ISP), then i.MX (serial download, then its RAM loader on USB).
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "BirdFile.h"
#include "Log.h"
#include "Module.h"
#include "RecoverySteps.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "aTime.h"
#include "tsusb.h"

namespace {

using Display = UpdaterDisplayInterface;
using Korvanta::Tessaline::Module;

constexpr uint64_t kStartConfirmDefaultMs = 10000;
constexpr uint64_t kStartConfirmPauseMs = 500;
constexpr int kContextRefreshPeriod = 3;

// The value must be a plain decimal count of milliseconds up to 600000; unset, empty, trailing
// text such as "2500ms" or a larger value all fall back to 10000.
uint64_t sStartConfirmMs()
{
    const char* text = std::getenv("UPDATER_RECOVERY_START_TIMEOUT_MS");
    if (text == nullptr || *text == '\0')
        return kStartConfirmDefaultMs;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0' || value > 600000)
        return kStartConfirmDefaultMs;
    return value;
}

}  // namespace

bool RecoverySteps::confirmStart(UpdaterDisplayInterface& display, uint32_t serialNumber)
{
    // Without a serial number there is no module to look for on USB, so the check is skipped with
    // a warning.
    if (serialNumber == 0) {
        display.message(Display::MSG_ERROR, "Warning: the module's serial number is unknown; could not confirm that "
                                            "it started");
        return false;
    }
    const uint64_t deadline = aTime_GetMonotonicMSTicks() + sStartConfirmMs();
    Module module(0, static_cast<uint8_t>(0));
    // If _disableEther does not return aErrNone, no discovery is tried and the warning below is
    // shown.
    if (Updater::_disableEther(module, display) == aErrNone) {
        for (int attempt = 1;; ++attempt) {
            // A re-enumerated device may need a fresh USB context to be seen.
            if (attempt % kContextRefreshPeriod == 0)
                Tessaline_libusb_exit();
            if (module.discoverAndConnect(USB, serialNumber) == aErrNone && module.isConnected()) {
                module.disconnect();
                display.message(Display::MSG_INFO, "Module %08X started and is on USB", serialNumber);
                return true;
            }
            // The loop stops when another 500 ms pause would pass the deadline: with the default
            // 10000 ms and instant discovery that is up to 21 attempts, the last at 10000 ms.
            if (aTime_GetMonotonicMSTicks() + kStartConfirmPauseMs > deadline)
                break;
            aTime_MSSleep(kStartConfirmPauseMs);
        }
    }
    display.message(Display::MSG_ERROR, "Warning: could not confirm that module %08X started: it did not appear on USB",
                    serialNumber);
    return false;
}

bool Updater::Get_Fingerprint(Fingerprint& fp, std::string port, uint32_t serialNumber, std::string birdFile,
                              uint32_t baud, bool resetAfter)
{
    // LPC is probed first, and recoveryChip is set to kRecoveryChipIMX before the i.MX probe runs.
    // Only the LPC probe gets baud, and only the i.MX probe gets resetAfter.
    if (_get_fingerprint_lpc(port, baud, fp)) {
        recoveryChip = kRecoveryChipLPC;
        return true;
    }
    recoveryChip = kRecoveryChipIMX;
    return _get_fingerprint_imx(display, *this, port, serialNumber, birdFile, fp, resetAfter);
}

uint32_t Updater::Download_Firmware(Fingerprint fp, std::string build, bool skipValidation)
{
    uint32_t serialNumber = 0;
    uint32_t serverBuild = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fp.word, &serialNumber, &serverBuild, serverUrl.c_str())) {
        display.message(Display::MSG_ERROR, "Failed to retrieve recovery information from Korvanta update server");
        return 0;
    }
    // A build of "", "0" or text that does not start with digits, such as "latest", parses to 0
    // and is replaced by the server's build.
    if (build.empty() || std::strtoul(build.c_str(), nullptr, 10) == 0)
        build = std::to_string(serverBuild);
    return Download_Firmware(serialNumber, build, skipValidation, false);
}

bool Updater::Recover_Firmware(std::string serialPort, uint32_t build, uint32_t baudRate, uint32_t serialNumber,
                               std::string birdFile, bool)
{
    if (serialPort.empty()) {
        display.message(Display::MSG_ERROR, "Must specify the serial port used for connecting");
        return false;
    }
    const uint64_t start = aTime_GetMonotonicMSTicks();
    Fingerprint fp{};
    // The fingerprint is read at kFingerprintBaud without a reset; the caller's baudRate is used
    // only by the LPC recovery below.
    if (!Get_Fingerprint(fp, serialPort, serialNumber, birdFile, kFingerprintBaud, false)) {
        display.message(Display::MSG_ERROR, "Could not get Device Identifier");
        return false;
    }
    display.message(Display::MSG_INFO, "Device Identifier: [ %08X %08X %08X %08X ]", fp.word[0], fp.word[1], fp.word[2],
                    fp.word[3]);

    // The server is asked only when there is no bird file, and its answer overwrites serialNumber;
    // with a file, the caller's serialNumber is kept, even when it is 0.
    if (birdFile.empty()) {
        uint32_t serverBuild = 0;
        if (!UpdateServerRequest::GetRecoveryInfo(fp.word, &serialNumber, &serverBuild, serverUrl.c_str())) {
            display.message(Display::MSG_ERROR, "Failed to retrieve recovery information from Korvanta server");
            return false;
        }
        if (build == 0)
            build = serverBuild;
        display.message(Display::MSG_INFO, "Recovering module %08X with build %u", serialNumber, build);
    }

    BirdFile file;
    try {
        // The reason for a load failure goes only to the debug log; the user sees the same generic
        // message as for a file without blocks.
        file = load_bird("Recovering", birdFile, serialNumber, build, true);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "Recovery: %s\n", e.what());
        display.message(Display::MSG_ERROR, "Failed to load bird file");
        return false;
    }
    if (file.blocks.empty()) {
        display.message(Display::MSG_ERROR, "Failed to load bird file");
        return false;
    }
    if (file.hasSerialNumberBlock) {
        display.message(Display::MSG_ERROR, "Updater does not support offline recovery");
        return false;
    }

    bool recovered = false;
    switch (recoveryChip) {
    case kRecoveryChipIMX: recovered = _recover_firmware_imx(display, file, serialNumber, useUEIBytes); break;
    case kRecoveryChipLPC:
        // Only the LPC path decodes the firmware blocks with the fingerprint words before handing
        // the file over; the i.MX path takes the file as loaded.
        file.DecodeFirmwareBlocks(fp.word);
        recovered = _recover_firmware_lpc(display, file, serialPort, baudRate, fp);
        break;
    default: display.message(Display::MSG_ERROR, "Unknown device"); break;
    }
    // The time counts from before the fingerprint probe, so it includes probing and loading.
    display.message(Display::MSG_INFO, "Update time: %.4f sec",
                    static_cast<double>(aTime_GetMonotonicMSTicks() - start) / 1000.0);
    // A serial number of 0 falls back to the one in the bird file; the start check only adds a
    // warning and does not change the returned result.
    if (recovered)
        RecoverySteps::confirmStart(display, serialNumber != 0 ? serialNumber : file.GetSerialNumber());
    return recovered;
}
