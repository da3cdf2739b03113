// The i.MX route of recovery: the boot ROM's serial download protocol takes
// a RAM loader, which comes up on USB as a module (serial number DEADDEAD),
// reports the chip identifier and takes the firmware by the upgrade protocol.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "Log.h"
#include "Module.h"
#include "SDPLoader.h"
#include "SystemClass.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "aTime.h"
#include "tsusb.h"

namespace {

using Display = UpdaterDisplayInterface;
using Korvanta::Tessaline::Module;
using Korvanta::Tessaline::SystemClass;

// The serial number the RAM loader enumerates under on USB. The fingerprint path also uses it in
// place of a serial number of 0.
constexpr uint32_t kPlaceholderSerial = 0xDEADDEAD;
// Start address for the loader when the BIRD file has no loader-start block of at least four
// bytes.
constexpr uint32_t kDefaultLoaderStart = 0x20000400;
// 15 attempts with a 1000 ms pause between them. That is at most 14 seconds of sleep plus the time
// the searches take. The libusb context is dropped before attempts 3, 6, 9, 12 and 15.
constexpr int kLoaderAttempts = 15;
constexpr int kContextRefreshPeriod = 3;
constexpr uint64_t kLoaderPauseMs = 1000;
// The option index asked of the loader's system entity for each of the four identifier words.
constexpr uint8_t kIdentifierOption = 39;

// Reads four bytes most significant first: the bytes 20 00 04 00 give 0x20000400.
uint32_t sBigEndian(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Finds the running loader on USB: under the placeholder serial number, or
// under the module's own. Only USB: the loader is never on a network.
bool sConnectLoader(Module& module, uint32_t serialNumber)
{
    for (int attempt = 1; attempt <= kLoaderAttempts; ++attempt) {
        // Runs when attempt is a multiple of kContextRefreshPeriod, before that attempt's search,
        // so the third attempt already starts on a fresh context.
        if (attempt % kContextRefreshPeriod == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Tessaline_libusb_exit();
        }
        module.discoverAndConnect(USB, kPlaceholderSerial);
        // The module's own serial number is tried only when it differs from the placeholder and is
        // not 0, so no search is repeated under the same number.
        if (!module.isConnected() && serialNumber != kPlaceholderSerial && serialNumber != 0)
            module.discoverAndConnect(USB, serialNumber);
        if (module.isConnected())
            return true;
        // No pause after the last attempt, so a failure is reported at once.
        if (attempt < kLoaderAttempts)
            aTime_MSSleep(kLoaderPauseMs);
    }
    return false;
}

// Whether an i.MX boot ROM answers on the port, before any loader is looked
// for or downloaded.
bool sRomAnswers(Display& display, const std::string& port)
{
    SDPLoader sdp;
    sdp.setLoader(SDPLoader::transportFor(port));
    // The boot ROM counts as answering only when both init and a status read return kOk. The
    // status value itself is not looked at.
    uint8_t result = sdp.init();
    uint32_t status = 0;
    if (result == SDPLoader::kOk)
        result = sdp.readStatus(status);
    if (result == SDPLoader::kOk)
        return true;
    display.message(Display::MSG_ERROR, "No LPC or i.MX boot ROM answered on %s (i.MX: %s)", port.c_str(),
                    sdp.lastError().c_str());
    return false;
}

// The loader's BIRD file: the named one, the one the store names for the
// serial number, or the newest build downloaded for it.
bool sLoaderFile(Display& display, Updater& updater, UpdaterStore& store, uint32_t serialNumber,
                 const std::string& birdFile, BirdFile& file)
{
    // The caller maps serial number 0 to the placeholder. A named file given without a serial
    // number therefore ends here, before any file is read.
    if (!birdFile.empty() && serialNumber == kPlaceholderSerial) {
        display.message(Display::MSG_ERROR,
                        "Add serial number or remove the bird filename to use a default recovery image.");
        return false;
    }
    try {
        if (!birdFile.empty()) {
            file = BirdFile(birdFile.c_str());
            return true;
        }
        UpdaterStoreItem item;
        if (store.FindDevice(serialNumber, &item)) {
            // The store entry's LATEST_DOWNLOAD attribute names the BIRD file. An empty name is
            // passed on when the attribute is missing.
            const std::string name = item.attributes.GetString("LATEST_DOWNLOAD", "");
            file = item.ReadBirdFile(name.c_str());
            return true;
        }
        // Messages are muted only for the download, and the earlier mute state is put back rather
        // than simply unmuting.
        const bool muted = display.is_muted();
        display.mute_messages(true);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        const uint32_t build = updater.Download_Firmware(serialNumber, "", false, false);
        display.mute_messages(muted);
        // A build of 0 means nothing was downloaded. The store must also list the device
        // afterwards for its file to be read.
        if (build == 0 || !store.FindDevice(serialNumber, &item)) {
            display.message(Display::MSG_ERROR,
                            "No recovery loader for %08X in the store, and none could be downloaded", serialNumber);
            return false;
        }
        // The downloaded file is named after its build, e.g. build 1234 reads "1234.bird".
        file = item.ReadBirdFile((std::to_string(build) + ".bird").c_str());
        return true;
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        display.message(Display::MSG_ERROR, "Could not load the recovery loader's BIRD file for %08X: %s", serialNumber,
                        e.what());
        return false;
    }
}

}  // namespace

aErr Updater::_transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& loader, std::string port)
{
    Log::log(DEBUG_APP, "Transfer Loader via Serial Interface (iMX):\n");
    // A new SDPLoader with its own transport, separate from the one sRomAnswers opened and closed.
    SDPLoader sdp;
    sdp.setLoader(SDPLoader::transportFor(port));
    if (sdp.init() != SDPLoader::kOk) {
        display.message(Display::MSG_ERROR, "Could not open the i.MX boot ROM on %s: %s", port.c_str(),
                        sdp.lastError().c_str());
        return aErrNotReady;
    }
    const std::vector<BirdBlock> blocks = loader.FindBlocks(BirdFile::BLOCK_LOADER);
    if (blocks.empty()) {
        display.message(Display::MSG_ERROR, "The recovery BIRD file %s holds no loader", loader.path.c_str());
        return aErrNotFound;
    }
    int number = 0;
    for (const BirdBlock& block : blocks) {
        // The first four bytes of a block's data are not part of the image; the destination comes
        // from block.address. A block of 1028 bytes sends 1024. Blocks under four bytes are
        // skipped.
        if (block.length < 4)
            continue;
        const std::vector<uint8_t> image(block.data + 4, block.data + block.length);
        Log::log(DEBUG_APP, "Writting Block: %d, size %zu, address: %d\b", number, image.size(),
                 static_cast<int>(block.address));
        const uint8_t result = sdp.writeLoader(image, block.address);
        if (result != SDPLoader::kOk) {
            display.message(Display::MSG_ERROR, "Writing loader block %d to the i.MX boot ROM failed: %s", number,
                            sdp.lastError().c_str());
            return aErrConnection;
        }
        // Only blocks actually sent are counted, so message numbers skip the short blocks.
        ++number;
    }
    uint32_t start = kDefaultLoaderStart;
    // The first loader-start block with at least four bytes decides the start address; its first
    // four bytes are read big-endian.
    for (const BirdBlock& block : loader.FindBlocks(BirdFile::BLOCK_LOADER_START)) {
        if (block.length >= 4) {
            start = sBigEndian(block.data);
            break;
        }
    }
    const uint8_t result = sdp.startLoader(start);
    if (result != SDPLoader::kOk) {
        display.message(Display::MSG_ERROR, "The i.MX boot ROM did not start the loader at 0x%08X: %s", start,
                        sdp.lastError().c_str());
        return aErrConnection;
    }
    return aErrNone;
}

bool Updater::_get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, std::string port,
                                   uint32_t serialNumber, std::string birdFile, Fingerprint& fp, bool resetAfter)
{
    // Without a store there is no loader file, so the route ends before touching the port.
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updater.GetStorageDirectory(), "_get_fingerprint_imx");
    if (!store)
        return false;
    if (serialNumber == 0)
        serialNumber = kPlaceholderSerial;
    // The boot ROM is checked before any store lookup or download, so a silent port costs no
    // download.
    if (!sRomAnswers(display, port))
        return false;
    BirdFile loader;
    if (!sLoaderFile(display, updater, *store, serialNumber, birdFile, loader))
        return false;
    if (_transfer_recovery_loader(display, loader, port) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module module(0, static_cast<uint8_t>(0));
    // _disableEther must succeed before the loader is looked for on USB.
    if (_disableEther(module, display) != aErrNone)
        return false;
    if (!sConnectLoader(module, serialNumber)) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        display.message(Display::MSG_ERROR, "The i.MX loader did not appear on USB after %d attempts", kLoaderAttempts);
        return false;
    }
    SystemClass system;
    system.init(&module, 0);
    // The loader gives the identifier word by word. Word i lands in fp.word[3 - i], so word 0
    // becomes fp.word[3].
    for (uint8_t i = 0; i < 4; ++i) {
        uint32_t value = 0;
        const aErr err = system.getUEI32(kIdentifierOption, i, &value);
        if (err != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", i);
            display.message(Display::MSG_ERROR, "The i.MX loader did not give identifier word %d (%s)", i,
                            aError_GetErrorText(err));
            // Each failure disconnects the module before returning.
            module.disconnect();
            return false;
        }
        fp.word[3 - i] = value;
    }
    // The reset is sent while the module is still connected; the disconnect follows in either
    // case.
    if (resetAfter)
        system.reset();
    module.disconnect();
    return true;
}

// No loader is transferred here. The loader must already be running on USB under the placeholder
// or the given serial number.
bool Updater::_recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, uint32_t serialNumber, bool fast)
{
    Module module(0, static_cast<uint8_t>(0));
    if (_disableEther(module, display) != aErrNone) {
        display.message(Display::MSG_ERROR, "Failed to transfer firmware");
        return false;
    }
    if (!sConnectLoader(module, serialNumber)) {
        display.message(Display::MSG_ERROR, "Could not connect to device");
        return false;
    }
    const aErr err = _transfer_firmware(display, module, file, false, fast);
    // The module is disconnected before the result is checked, so both outcomes release it.
    module.disconnect();
    if (err != aErrNone) {
        display.message(Display::MSG_ERROR, "Failed to transfer firmware");
        Log::log(DEBUG_Updater, "i.MX firmware transfer: %d %s\n", err, aError_GetErrorText(err));
        return false;
    }
    return true;
}
