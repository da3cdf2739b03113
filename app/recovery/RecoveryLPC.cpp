// The LPC route of recovery: the boot ROM's serial ISP handler gives the
// fingerprint (its serial-number words) and takes the deciphered firmware.
#include <cstring>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "Log.h"
#include "NXPSerialClass.h"
#include "Updater.h"

namespace {

using Display = UpdaterDisplayInterface;

// Wait for each reply line in sAlreadySynchronised. Up to three lines make at most about 900 ms.
constexpr unsigned kResumeReplyMs = 300;

// The boot ROM's answer to the last command, for the user.
std::string sRomAnswer(const NXPSerialClass& isp, aErr err)
{
    const int code = isp.LastReturnCode();
    // The boot ROM's code is named only for a failed command with a positive return code. For
    // example, code 9 gives "boot ROM answered 9 " followed by ReturnCodeText(9). Every other case
    // falls back to the aErr text.
    if (err == aErrParam && code > 0)
        return "boot ROM answered " + std::to_string(code) + " " + NXPSerialClass::ReturnCodeText(code);
    return std::string(aError_GetErrorText(err));
}

// Whether a boot ROM that did not answer the handshake is already in command
// mode, synchronised by an earlier run (a fingerprint read, a recovery that
// stopped): it then answers a bare line with a return code.
bool sAlreadySynchronised(NXPSerialClass& isp)
{
    // A bare line is sent without waiting for an echo. Only a return-code reply can show the boot
    // ROM is in command mode.
    if (isp.Send("\r\n", false) != aErrNone)
        return false;
    char line[64];
    // Up to three lines are read so that lines that are not a bare number, such as an empty one,
    // are passed over. A GetLine failure ends the check at once.
    for (int i = 0; i < 3; ++i) {
        size_t n = 0;
        if (isp.GetLine(line, sizeof line, &n, kResumeReplyMs) != aErrNone)
            return false;
        // Trailing CR and LF are stripped before the digit test: "0\r\n" becomes "0", whose strspn
        // length of 1 equals n, so it counts. A line that is empty after stripping never counts.
        while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n'))
            line[--n] = '\0';
        if (n > 0 && std::strspn(line, "0123456789") == n)
            return true;
    }
    return false;
}

}  // namespace

bool Updater::_get_fingerprint_lpc(std::string port, uint32_t baud, Fingerprint& fp)
{
    NXPSerialClass isp;
    aErr err = isp.Connect(port.c_str(), baud);
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    err = isp.Sync();
    // The resume check runs only after a failed Sync. It turns the failure into success when the
    // boot ROM answers with a return code.
    if (err != aErrNone && sAlreadySynchronised(isp)) {
        Log::log(DEBUG_APP, "\tBoot ROM already synchronised\n");
        err = aErrNone;
    }
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", err);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (isp.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    // The four words are copied in order, word i to fp.word[i].
    for (unsigned i = 0; i < 4; ++i)
        fp.word[i] = isp.DeviceID(i);
    return true;
}

bool Updater::_recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& file, std::string& port, uint32_t baud,
                                    Fingerprint&)
{
    NXPSerialClass isp;
    // The boot ROM stays at the rate of its handshake: talk to it there and
    // move both ends to the flash rate with its baud command.
    aErr err = isp.Connect(port.c_str(), kFingerprintBaud);
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        display.message(Display::MSG_ERROR, "Recovery failed: could not open %s (%s)", port.c_str(),
                        aError_GetErrorText(err));
        return false;
    }
    // The baud command is sent only when the flash rate differs from the handshake rate.
    if (baud != kFingerprintBaud) {
        err = isp.SwitchBaudRate(baud);
        if (err != aErrNone) {
            display.message(Display::MSG_ERROR, "Recovery failed: the LPC boot ROM did not move to %u baud (%s)", baud,
                            sRomAnswer(isp, err).c_str());
            return false;
        }
    }
    struct Step {
        const char* log;
        const char* failureLog;
        const char* what;
    };
    // The table gives only the log and message texts. The operation for each index is chosen
    // inline below.
    const Step steps[] = {
        {"\n\tUnlock Memory:\n", "Could not unlock\n", "unlock"},
        {"\n\tPrepare ALL memory for update:\n", "Could not prepare\n", "prepare the flash sectors of"},
        {"\n\tErase all memory before update:\n", "Could not erase\n", "erase the flash of"},
    };
    // The last sector number, 29, so prepare and erase cover sectors 0 to 29.
    const int lastSector = NXPSerialClass::SECTOR_COUNT - 1;
    for (unsigned i = 0; i < 3; ++i) {
        Log::log(DEBUG_Updater, "%s", steps[i].log);
        // Unlock, then prepare, then erase, in this order; the boot ROM erases only prepared
        // sectors. The first failure ends the recovery.
        err = i == 0 ? isp.Unlock() : i == 1 ? isp.Prepare(0, lastSector) : isp.Erase(0, lastSector);
        if (err != aErrNone) {
            Log::log(DEBUG_Network, "%s", steps[i].failureLog);
            display.message(Display::MSG_ERROR, "Recovery failed: could not %s the LPC chip on %s (%s)", steps[i].what,
                            port.c_str(), sRomAnswer(isp, err).c_str());
            return false;
        }
    }
    // Echo is off for the transfer. The result is not checked here, but turning echo back on after
    // the transfer is checked.
    isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.path.c_str());

    // A block holding only its address word ends the firmware.
    std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    // The list is cut at the first block of four bytes or fewer. Any blocks after it are dropped,
    // even long ones: lengths 1028, 4 and 2052 keep only the first.
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].length <= 4) {
            blocks.resize(i);
            break;
        }
    }
    const int count = static_cast<int>(blocks.size());
    int number = 0;
    long long total = 0;
    for (const BirdBlock& block : blocks) {
        ++number;
        // The first four bytes of a block are its address word, so the image starts after them and
        // is four bytes shorter.
        const unsigned char* image = block.data + 4;
        const unsigned size = block.length - 4;
        display.message(Display::MSG_INFO, "Transferring firmware block %d of %d, %d bytes", number, count,
                        static_cast<int>(size));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(size),
                 block.address);
        // Progress is reported as a fraction of the current block's bytes, restarting for each
        // block.
        err = isp.WriteFlash(block.address, image, size, [&display](unsigned done, unsigned all) {
            display.update_progress(static_cast<double>(done) / static_cast<double>(all), nullptr);
        });
        display.display_progress(false);
        if (err != aErrNone) {
            const int code = isp.LastReturnCode();
            // The boot ROM's answer is appended only for a return-code failure. Timeouts and other
            // errors show just the aErr text.
            const std::string answer = err == aErrParam && code > 0 ? ", " + sRomAnswer(isp, err) : "";
            display.message(Display::MSG_ERROR,
                            "Recovery Error transfering data to device ==> [%d, %s] (block %d at 0x%08X%s)", err,
                            aError_GetErrorText(err), number, block.address, answer.c_str());
            return false;
        }
        total += size;
    }
    display.message(Display::MSG_INFO, "Transferred %d blocks, %d total bytes", count, static_cast<int>(total));
    err = isp.SetEcho(true);
    if (err != aErrNone) {
        display.message(Display::MSG_ERROR, "Recovery Error transfering data to device ==> [%d, %s]", err,
                        aError_GetErrorText(err));
        return false;
    }
    display.message(Display::MSG_INFO, "Rebooting Device");
    // The Go command is sent at address 0. Its failure is only logged, and the recovery still
    // returns true, since the flash is already written.
    err = isp.ExecuteFrom(0);
    if (err != aErrNone)
        Log::log(DEBUG_Updater, "Go command: %d %s\n", err, sRomAnswer(isp, err).c_str());
    return true;
}
