// Installing a build into a running module: choice of the file, connection
// (directly or through a router), checks, loader and firmware transfer.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "BirdFile.h"
#include "Interrupt.h"
#include "Log.h"
#include "ModuleLock.h"
#include "Module.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterEntity.h"
#include "UpdaterStore.h"
#include "aDefs.h"
#include "aDirectory.h"
#include "aTime.h"
#include "tsusb.h"

namespace {

using Korvanta::Tessaline::Module;
using Korvanta::Tessaline::SystemClass;
using Display = UpdaterDisplayInterface;

// Tries per firmware block. A failed PREPARE ends the tries at once, and only a failed transfer is
// tried again.
constexpr int kFirmwareTries = 5;
// With 1000 ms pauses, about 14 s of waiting at most before the module is given up.
constexpr int kReenumerationAttempts = 15;
// The libusb context is dropped on attempts 3, 6, 9, 12 and 15.
constexpr int kContextRefreshPeriod = 3;
constexpr uint64_t kReenumerationPauseMs = 1000;
// After the LOAD reply a USB module may still be on its way off the bus.
constexpr uint64_t kLoaderSettleMs = 500;
// With a 500 ms bound, at most 50 polls.
constexpr uint64_t kSettlePollMs = 10;
// How long a rebooted module may take to come back and say what it runs.
constexpr uint64_t kComebackBoundMs = 30000;
// With a 30 s bound, about 60 polls.
constexpr uint64_t kComebackPollMs = 500;
// Path named in the permission messages of sReportConnectFailure.
constexpr const char* kUdevRules = "packaging/udev/99-tessaline.rules";

// Leading decimal digits of an attribute ("99528558.bird" -> 99528558); 0
// when there are none or they do not fit in 32 bits.
uint32_t sLeadingBuild(const std::string& text)
{
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    // More than 10 digits cannot fit in 32 bits. Ten digits may still overflow, so 4294967296 is
    // caught below and also gives 0.
    if (digits == 0 || digits > 10)
        return 0;
    const unsigned long long value = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
    return value > UINT32_MAX ? 0 : static_cast<uint32_t>(value);
}

// The whole text as a build number; false when it is not one.
bool sParseBuild(const std::string& text, uint32_t& build)
{
    // The whole text must be digits: "123a" and "" are rejected. build is left untouched whenever
    // false is returned.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (value > UINT32_MAX)
        return false;
    build = static_cast<uint32_t>(value);
    return true;
}

// USB is tried first. Only aErrNotFound falls through to TCP/IP, so a USB permission error is
// returned without a TCP/IP try.
aErr sConnectBySerial(Module& module, uint32_t serialNumber)
{
    aErr err = module.connect(USB, serialNumber);
    if (err == aErrNotFound)
        err = module.connect(TCPIP, serialNumber);
    return err;
}

// INVALID when the link specifier cannot be read.
linkType sLinkType(const Module& module)
{
    linkSpec spec{};
    if (module.getLinkSpecifier(&spec) != aErrNone)
        return INVALID;
    return spec.type;
}

// Waits (bounded) for the link to show a drop that follows the LOAD reply.
void sSettleAfterLoad(const Module& target)
{
    // Returns early as soon as the link shows the drop, so the wait lies between 0 and 500 ms.
    for (uint64_t waited = 0; waited < kLoaderSettleMs && target.isConnected(); waited += kSettlePollMs)
        aTime_MSSleep(kSettlePollMs);
}

// Finds the module again after it left the bus to start its loader. The
// module is searched on the transport it was on (USB, or TCP/IP for a module
// that restarted its network link).
void sAwaitReturn(Module& target, uint32_t serialNumber, linkType type)
{
    // Any type other than TCPIP, INVALID included, is searched on USB.
    if (type != TCPIP)
        type = USB;
    target.disconnect();
    for (int attempt = 1; attempt <= kReenumerationAttempts && !Interrupt::requested(); ++attempt) {
        if (attempt % kContextRefreshPeriod == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Tessaline_libusb_exit();
        }
        target.discoverAndConnect(type, serialNumber);
        // Returns as soon as the module answers. On failure it only logs, and callers test
        // isConnected themselves.
        if (target.isConnected())
            return;
        if (attempt < kReenumerationAttempts)
            aTime_MSSleep(kReenumerationPauseMs);
    }
    Log::log(DEBUG_APP, "Module %08X did not come back after %d attempts.\n", serialNumber, kReenumerationAttempts);
}

// What a transfer stage got done, and why it stopped.
struct StageReport {
    unsigned block = 0;   // the block that failed, numbered from 1
    unsigned blocks = 0;  // blocks of the stage
    uint64_t done = 0;    // bytes of the failed block in flash (firmware)
    uint32_t length = 0;  // image bytes of the failed block
    uint32_t pieces = 0;  // pieces committed to flash
    std::string cause;
};

// Creates a fresh entity, so its written counters cover this call only. throughRouter becomes
// skipLinkDropWait. Each firmware block gets up to kFirmwareTries tries of PREPARE followed by
// FirmwareTransfer, and each try restarts at the block's beginning. The first failing block fills
// report and ends the stage. Only when every block succeeds is REBOOT sent.
aErr sTransferFirmware(Display& display, Module& module, BirdFile& file, bool throughRouter, bool useUEIBytes,
                       StageReport* report)
{
    UpdaterEntity entity;
    entity.init(&module, 0, true, throughRouter);
    aErr err = aErrNone;
    // Pooled packets are tried only once UEI writes are accepted. Neither check's result stops the
    // transfer.
    if (useUEIBytes && entity.CheckUEIDataSupport() == aErrNone)
        entity.CheckPooledPacketsSupport();

    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.path.c_str());
    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    const unsigned count = static_cast<unsigned>(blocks.size());
    uint16_t blockSize = 0;
    int sent = 0;
    uint64_t total = 0;
    uint64_t partial = 0;
    for (unsigned number = 1; number <= count && err == aErrNone; ++number) {
        const BirdBlock& block = blocks[number - 1];
        partial = 0;
        for (int attempt = 0; attempt < kFirmwareTries; ++attempt) {
            display.message(Display::MSG_INFO, "Transferring firmware block %u of %u, %d bytes", number, count,
                            static_cast<int>(block.length));
            if (attempt > 0)
                display.message(Display::MSG_INFO, "  Retry %d", attempt);
            // This try's written bytes are measured from here.
            const uint64_t before = entity.bytesWritten();
            err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
            if (err != aErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err, aError_GetErrorText(err));
                // A refused PREPARE is not tried again.
                break;
            }
            err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
            // Every try starts at the block's beginning: what the longest
            // one wrote is in flash.
            partial = std::max<uint64_t>(partial, entity.bytesWritten() - before);
            // An interrupt ends the tries without a retry.
            if (err == aErrNone || err == aErrCancel)
                break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, aError_GetErrorText(err));
        }
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            if (report != nullptr) {
                report->block = number;
                report->blocks = count;
                report->done = partial;
                // Image bytes exclude the 4-byte address, and a block shorter than that reports 0.
                report->length = block.length >= 4 ? block.length - 4 : 0;
                report->cause = entity.describe(err);
            }
            break;
        }
        // total includes each block's 4 address bytes.
        total += block.length;
        ++sent;
    }
    // Bytes of a block that stopped part-way are in flash too.
    if (err != aErrNone)
        total += partial;
    display.message(Display::MSG_INFO, "Transferred %d blocks, %d total bytes", sent, static_cast<int>(total));
    if (report != nullptr)
        report->pieces = entity.piecesWritten();
    // The module is told to reboot only after every block is written.
    if (err == aErrNone)
        err = entity.LoaderReboot(display);
    return err;
}

// Refused loader blocks and what the module said; see sTransferLoader.
struct LoaderReport {
    unsigned block = 0;
    unsigned blocks = 0;
    std::string cause;
    bool refusedFirstBlock = false;  // the module answered the first PREPARE with an error
};

// Sends INIT, then each loader block as PREPARE followed by LoaderTransfer, then LOAD. A PREPARE
// error other than aErrTimeout stops the loop. A failed LoaderTransfer keeps the first failure's
// block and cause and goes on with the remaining blocks, but the error stays in status, so LOAD is
// never sent.
aErr sTransferLoader(Display& display, Module& module, BirdFile& file, LoaderReport* report)
{
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    LoaderReport local;
    // failure always refers to a report, the caller's or a local one, so the code below can write
    // to it unconditionally.
    LoaderReport& failure = report != nullptr ? *report : local;
    aErr status = entity.LoaderInit();
    if (status != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", status, aError_GetErrorText(status));
        failure.cause = entity.describe(status);
        return status;
    }
    display.message(Display::MSG_INFO, "Transferring loader to device");
    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
    display.display_progress(true);
    const int count = static_cast<int>(blocks.size());
    failure.blocks = static_cast<unsigned>(count);
    int number = 1;
    int sent = 0;
    int64_t total = 0;
    uint16_t blockSize = 0;
    for (const BirdBlock& block : blocks) {
        if (Interrupt::requested()) {
            status = aErrCancel;
            break;
        }
        display.message(Display::MSG_INFO, "Transferring loader block %d of %d, %d bytes", number, count,
                        static_cast<int>(block.length));
        const aErr prepared = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        // A PREPARE that timed out is let through, and its block is still sent.
        if (prepared != aErrNone && prepared != aErrTimeout) {
            status = prepared;
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", status, aError_GetErrorText(status));
            failure.block = static_cast<unsigned>(number);
            failure.cause = entity.describe(status);
            // aErrInvalidOption means the module answered with an error status or a short reply.
            // Only that answer, on the very first block, marks a module that may already be in its
            // loader.
            failure.refusedFirstBlock = number == 1 && sent == 0 && prepared == aErrInvalidOption;
            break;
        }
        const aErr loaded = entity.LoaderTransfer(block.data, block.length);
        if (loaded != aErrNone) {
            status = loaded;
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", status, aError_GetErrorText(status));
            if (failure.block == 0) {
                failure.block = static_cast<unsigned>(number);
                failure.cause = entity.describe(status);
            }
            ++number;
            continue;
        }
        total += block.length;
        ++number;
        ++sent;
    }
    display.message(Display::MSG_INFO, "Transferred %d blocks, %d total bytes", sent, static_cast<int>(total));
    display.display_progress(false);
    // Catches an interrupt that arrived during the last block.
    if (status == aErrNone && Interrupt::requested())
        status = aErrCancel;
    if (status == aErrNone) {
        display.message(Display::MSG_INFO, "Starting Load on Device");
        status = entity.LoaderStart();
        if (status == aErrTimeout) {
            Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
            status = aErrNone;
        } else if (status != aErrNone) {
            display.message(Display::MSG_ERROR, "Error starting loader [%d, %s]", status, aError_GetErrorText(status));
            failure.cause = entity.describe(status);
        }
    }
    return status;
}

// Why a BIRD file at `path` cannot be used, in words.
std::string sUnusableCause(const std::string& path)
{
    // Called after a load failed, so each check narrows the cause: stat error, directory, other
    // non-regular file, unreadable, wrong format. When all of these pass, only a damaged body
    // remains.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return "it is a directory";
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file";
    if (::access(path.c_str(), R_OK) != 0)
        return std::strerror(errno);
    if (!BirdFile::VerifyFile(path.c_str()))
        return "it is not a BIRD file";
    return "it is truncated or damaged (its data does not decompress)";
}

// The "Cannot use " prefix is what load_bird tests for to pass such an error through unchanged.
std::runtime_error sUnusable(const std::string& path, const std::string& cause)
{
    return std::runtime_error("Cannot use " + path + ": " + cause);
}

// A file whose blocks do not add up would be written only in part.
BirdFile sCheckScan(BirdFile file)
{
    // Throws rather than return a file whose blocks do not match their declared count and sizes.
    if (!file.scanPassed)
        throw sUnusable(file.path, "its blocks do not match the count and sizes it declares (damaged file)");
    return file;
}

// The module's device node when this user may not open it; empty otherwise.
std::string sForbiddenNode(uint32_t serialNumber)
{
    // Room for 8 hex digits and the terminating NUL.
    char text[16];
    char node[4096];
    std::snprintf(text, sizeof text, "%08X", serialNumber);
    // Empty when no kernel driver serves the module or its node path cannot be found.
    if (!tsusb_is_kernel_driver_installed(serialNumber) || tsusb_kernel_node_path(text, node, sizeof node) != aErrNone)
        return std::string();
    // A node is named only when access fails with EACCES or EPERM. Success or another errno, such
    // as ENOENT, gives an empty string.
    if (::access(node, R_OK | W_OK) == 0 || (errno != EACCES && errno != EPERM))
        return std::string();
    return node;
}

// Checks run in this order: not found, then an unopenable node, then aErrPermission, then the
// generic error text.
void sReportConnectFailure(Display& display, uint32_t serialNumber, aErr err)
{
    if (err == aErrNotFound) {
        display.message(Display::MSG_ERROR, "Module %08X was not found on USB or TCP/IP", serialNumber);
        return;
    }
    // The link layer reports an unopenable node as a connection error.
    const std::string node = sForbiddenNode(serialNumber);
    if (!node.empty()) {
        display.message(Display::MSG_ERROR,
                        "No permission to open %s: install %s (udev rules), or ask for access to the device",
                        node.c_str(), kUdevRules);
        return;
    }
    if (err == aErrPermission) {
        display.message(Display::MSG_ERROR,
                        "No permission to open the USB device of module %08X: install %s (udev rules) and plug "
                        "the module in again",
                        serialNumber, kUdevRules);
        return;
    }
    display.message(Display::MSG_ERROR, "Cannot connect to module %08X: %s (%d, %s)", serialNumber,
                    aError_GetErrorDescription(err), static_cast<int>(err), aError_GetErrorText(err));
}

// The firmware version and build a connected module runs; false when it
// does not say.
bool sReadRunning(Module& module, DeviceInfo& info)
{
    // The build is read only after the version was read. It may still be 0, and callers test for
    // that.
    if (Updater::_get_version(module, info) != aErrNone)
        return false;
    info.build = Updater::_get_build_number(module);
    return true;
}

bool sParseVersion(const std::string& text, int& major, int& minor, int& patch)
{
    char tail = 0;
    // Exactly three numbers with nothing after them. "1.2.3" gives true, "1.2.3b" matches four
    // fields and gives false, and "1.2" gives false.
    return std::sscanf(text.c_str(), "%d.%d.%d%c", &major, &minor, &patch, &tail) == 3;
}

// After the reboot: the module found again (directly: a new link; through a
// router: the same link) and what it runs read, within a bound.
bool sAwaitRebooted(Module& target, uint32_t serialNumber, linkType type, bool throughRouter, DeviceInfo& info)
{
    // Polls for up to kComebackBoundMs from this point. A directly attached module is disconnected
    // and rediscovered on each attempt, and on USB the libusb context is dropped every third
    // attempt. Through a router the same link is simply checked again. Success means connected and
    // its version read into info.
    const uint64_t start = aTime_GetMonotonicMSTicks();
    if (!throughRouter)
        target.disconnect();
    if (type != TCPIP)
        type = USB;
    for (int attempt = 1; aTime_GetMonotonicMSTicks() - start < kComebackBoundMs; ++attempt) {
        if (!throughRouter) {
            if (type == USB && attempt % kContextRefreshPeriod == 0)
                Tessaline_libusb_exit();
            target.discoverAndConnect(type, serialNumber);
        }
        if (target.isConnected() && sReadRunning(target, info))
            return true;
        if (!throughRouter)
            target.disconnect();
        aTime_MSSleep(kComebackPollMs);
    }
    return false;
}

// Keeps the router's link routed to this host for the life of the update and
// hands routing back when it ends.
class RouterHold {
public:
    // Takes ownership of the router module, whose lifetime ends in this object's destructor.
    explicit RouterHold(std::unique_ptr<Module> router) : m_router(std::move(router)) {}
    // Routing is handed back only when routeHere succeeded. The router is disconnected in every
    // case.
    ~RouterHold()
    {
        if (!m_router)
            return;
        if (m_routed) {
            SystemClass system;
            system.init(m_router.get(), 0);
            const aErr err = system.routeToMe(0);
            if (err != aErrNone)
                Log::log(DEBUG_Updater, "Router kept routing to this host (%d).\n", err);
        }
        m_router->disconnect();
    }
    RouterHold(const RouterHold&) = delete;
    RouterHold& operator=(const RouterHold&) = delete;

    Module* get() const { return m_router.get(); }
    // m_routed records whether routing was taken, so the destructor undoes only what was actually
    // done.
    aErr routeHere()
    {
        SystemClass system;
        system.init(m_router.get(), 0);
        const aErr err = system.routeToMe(1);
        m_routed = err == aErrNone;
        return err;
    }

private:
    std::unique_ptr<Module> m_router;
    bool m_routed = false;
};

// Disconnects the target on every way out.
struct Disconnector {
    Module& module;
    // Runs on every return from Update_Firmware, including early failures.
    ~Disconnector() { module.disconnect(); }
};

}  // namespace

bool Updater::Update_Firmware(uint32_t serialNumber, uint32_t build, std::string birdFile, uint8_t moduleAddress,
                              uint32_t routerSerialNumber, bool overrideChecks)
{
    // Cleared first, so only a successful update leaves a build here.
    writtenBuild = 0;
    if (serialNumber == 0) {
        display.message(Display::MSG_ERROR, "Update command must specify the specific device");
        return false;
    }
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storageDirectory, "Update_Firmware");
    if (!store)
        return false;
    UpdaterStoreItem item;
    // item stays invalid for a module the store does not know, and IsValid is checked before each
    // use.
    store->FindDevice(serialNumber, &item);
    const uint64_t start = aTime_GetMonotonicMSTicks();

    // With no file and no build the choice runs in three steps. First the server's latest build,
    // if its file is in the local store. Then the LATEST_DOWNLOAD attribute, then LATEST_TRANSFER.
    // If the server says "1234" but 1234.bird is not stored, an attribute "99528558.bird" gives
    // build 99528558.
    if (birdFile.empty() && build == 0) {
        std::string latest;
        std::string firmwareId;
        UpdateServerRequest::QueryBuild(serialNumber, latest, firmwareId, serverUrl.c_str());
        // An unparsable answer leaves build at 0, so the stored attributes decide.
        if (!latest.empty() && !sParseBuild(latest, build))
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latest.c_str());
        if (build != 0) {
            bool present = false;
            if (item.IsValid()) {
                try {
                    // Read only to test that the file is present. Any runtime_error counts as
                    // absent.
                    item.ReadBirdFile((std::to_string(build) + ".bird").c_str());
                    present = true;
                } catch (const std::runtime_error&) {}
            }
            if (!present) {
                build = 0;
                display.message(Display::MSG_INFO,
                                "New firmware is available.  Updater will proceed if valid firmware is found locally.");
            }
        }
        if (build == 0) {
            build = sLeadingBuild(item.attributes.GetString("LATEST_DOWNLOAD", ""));
            if (build != 0)
                display.message(Display::MSG_INFO, "Updating with the Latest Download");
        }
        if (build == 0) {
            build = sLeadingBuild(item.attributes.GetString("LATEST_TRANSFER", ""));
            if (build != 0)
                display.message(Display::MSG_INFO, "Updating with the Latest Transfer");
        }
        if (build == 0) {
            display.message(Display::MSG_ERROR, "Could not find valid build for this device.");
            return false;
        }
    }

    BirdFile file;
    try {
        // downloadIfMissing is false, so a build missing from the store fails here rather than
        // being fetched.
        file = load_bird("Updating", birdFile, serialNumber, build, false);
    } catch (const std::runtime_error& e) {
        display.message(Display::MSG_ERROR, "Failed to load bird file");
        display.message(Display::MSG_ERROR, "%s", e.what());
        return false;
    }
    // Without both the module would be told to start a loader it never got,
    // or would get no firmware at all.
    const bool hasLoader = !file.FindBlocks(BirdFile::BLOCK_LOADER).empty();
    const bool hasFirmware = !file.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty();
    if (!hasLoader || !hasFirmware) {
        display.message(Display::MSG_ERROR, "Failed to load bird file");
        display.message(Display::MSG_ERROR,
                        "Cannot use %s: it has %s; an update needs at least one loader block and one firmware block",
                        file.path.c_str(),
                        !hasLoader && !hasFirmware ? "neither a loader block nor a firmware block"
                        : !hasLoader               ? "no loader block"
                                                   : "no firmware block");
        return false;
    }
    // The serial number is written into the image before any module is contacted, so a failure
    // here touches nothing.
    if (file.hasSerialNumberBlock) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!file.ReplaceSerialNumber(serialNumber)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            // Both offsets zero means the file names no position at all. Otherwise a position
            // crosses a block edge.
            display.message(Display::MSG_ERROR,
                            file.serialNumberOffset == 0 && file.descriptorOffset == 0
                                ? "Cannot write the serial number into %s: the file names no serial-number position"
                                : "Cannot write the serial number into %s: a serial-number position lies partly "
                                  "outside its firmware blocks",
                            file.path.c_str());
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }

    // One update per module; through a router the router's routing is
    // taken for the whole update too.
    ModuleLock targetLock(serialNumber);
    if (targetLock.busy()) {
        display.message(Display::MSG_ERROR, "Module %08X is busy (another update is running)", serialNumber);
        return false;
    }
    // The router's lock, like the target's, is held until the function returns.
    std::unique_ptr<ModuleLock> routerLock;
    if (routerSerialNumber != 0) {
        routerLock = std::make_unique<ModuleLock>(routerSerialNumber);
        if (routerLock->busy()) {
            display.message(Display::MSG_ERROR, "Module %08X is busy (another update is running)", routerSerialNumber);
            return false;
        }
    }

    Module target(moduleAddress, 0);
    Disconnector targetGuard{target};
    std::unique_ptr<RouterHold> router;
    // Every later step tests err, so a failure here skips the connections, the validation and both
    // transfers.
    aErr err = _disableEther(target, display);
    if (err == aErrNone && routerSerialNumber != 0) {
        const linkType routerType = _discover_link_type(routerSerialNumber);
        // The router could not be found on either transport.
        if (routerType == INVALID) {
            display.message(Display::MSG_ERROR, "Failed to connect to link module [%08X]", routerSerialNumber);
            display.message(Display::MSG_ERROR, "Module %08X was not found on USB or TCP/IP", routerSerialNumber);
            return false;
        }
        // With no address given, the router's bus is searched for the serial number. If it appears
        // twice, the last match wins. The address is narrowed to 8 bits.
        if (moduleAddress == 0) {
            const std::vector<DeviceInfo> devices = Discover_TSNetwork_Devices(routerSerialNumber, routerType);
            if (devices.empty()) {
                display.message(Display::MSG_ERROR, "Unable to find modules on Network");
                display.message(Display::MSG_ERROR, "No module answered on the bus of router %08X", routerSerialNumber);
                return false;
            }
            uint16_t found = 0;
            for (const DeviceInfo& device : devices)
                if (device.spec.serialNumber == serialNumber)
                    found = device.networkAddress;
            if (found == 0) {
                display.message(Display::MSG_ERROR,
                                "Module address required for indirect firmware update, could not find serial "
                                "number [0x%08X] on network",
                                serialNumber);
                return false;
            }
            target.setModuleAddress(static_cast<uint8_t>(found));
        }
        // From here on every return hands routing back and disconnects the router through
        // RouterHold's destructor.
        router = std::make_unique<RouterHold>(std::make_unique<Module>(0, 0));
        err = _disableEther(*router->get(), display);
        if (err == aErrNone) {
            err = sConnectBySerial(*router->get(), routerSerialNumber);
            if (err != aErrNone) {
                display.message(Display::MSG_ERROR, "Failed to connect to link module [%08X]", routerSerialNumber);
                sReportConnectFailure(display, routerSerialNumber, err);
                return false;
            }
            // The search above hands routing back when it ends; the target's
            // traffic passes only while the router routes to this host.
            err = router->routeHere();
            if (err != aErrNone) {
                display.message(Display::MSG_ERROR, "Error %d on route to me", err);
                return false;
            }
            // A failure is reported but not returned. err carries it past the transfers, so the
            // function returns false at the end.
            err = target.connectThroughLinkModule(router->get());
            if (err != aErrNone) {
                display.message(Display::MSG_ERROR, "Failed to connect to module [%08X]", serialNumber);
                sReportConnectFailure(display, serialNumber, err);
            }
        }
    } else if (err == aErrNone) {
        err = sConnectBySerial(target, serialNumber);
        if (err != aErrNone) {
            display.message(Display::MSG_ERROR, "Failed to connect to module [%08X]", serialNumber);
            sReportConnectFailure(display, serialNumber, err);
        }
    }

    // overrideChecks skips validation of serial number and model.
    if (err == aErrNone && !overrideChecks && !_validate_birdfile(display, file, target, serialNumber)) {
        display.message(Display::MSG_ERROR, "Birdfile failed validation");
        return false;
    }
    const linkType type = sLinkType(target);
    const bool throughRouter = routerSerialNumber != 0;
    // Only a directly attached USB module leaves the bus to start its loader.
    const bool mayReenumerate = !throughRouter && type == USB;

    DeviceInfo before;
    int toMajor = 0, toMinor = 0, toPatch = 0;
    // The change is announced only when the file has a build, its version parses, and the module
    // reports a nonzero build.
    if (err == aErrNone && file.GetBuild() != 0 && sParseVersion(file.GetVersion(), toMajor, toMinor, toPatch) &&
        sReadRunning(target, before) && before.build != 0)
        display.message(Display::MSG_INFO, "Updating %08X from %d.%d.%d (build %u) to %d.%d.%d (build %u)",
                        serialNumber, before.major, before.minor, static_cast<int>(before.patch), before.build, toMajor,
                        toMinor, toPatch, file.GetBuild());

    // Set only when the firmware was written and REBOOT was sent without error.
    bool written = false;
    {
        // From here on the module is being written.
        Interrupt::Guard interruptible;
        LoaderReport loader;
        bool resumed = false;
        if (err == aErrNone) {
            err = sTransferLoader(display, target, file, &loader);
            if (err != aErrNone && loader.refusedFirstBlock) {
                // A module left in its loader by an update that did not end
                // refuses loader blocks but takes a firmware block and an
                // empty write; running firmware refuses the write.
                const BirdBlock first = file.FindBlocks(BirdFile::BLOCK_FIRMWARE).front();
                // A separate entity, so the probe's empty write does not count in the firmware
                // stage's counters.
                UpdaterEntity probe;
                probe.init(&target, 0, true, throughRouter);
                uint16_t size = 0;
                if (probe.TransferPrepare(first.data, first.length, first.flags, size) == aErrNone &&
                    probe.FirmwareWrite(0) == aErrNone) {
                    display.message(Display::MSG_INFO,
                                    "Module %08X is already running its loader (an earlier update did not end); "
                                    "sending the firmware",
                                    serialNumber);
                    // resumed skips the wait for re-enumeration below, because the module did not
                    // restart.
                    err = aErrNone;
                    resumed = true;
                }
            }
            // The loader block number is added to the message only when a block failed. An
            // interrupt is reported later instead.
            if (err != aErrNone && err != aErrCancel)
                display.message(Display::MSG_ERROR, "Loader transfer to module %08X failed%s: %s", serialNumber,
                                loader.block != 0 ? (" at loader block " + std::to_string(loader.block) + " of " +
                                                     std::to_string(loader.blocks))
                                                        .c_str()
                                                  : "",
                                loader.cause.c_str());
        }
        // Through a router, or when the loader was already running, the link is not expected to
        // drop.
        if (err == aErrNone && !throughRouter && !resumed) {
            if (mayReenumerate)
                sSettleAfterLoad(target);
            // Also catches a TCP/IP module that dropped its link.
            if (!target.isConnected())
                sAwaitReturn(target, serialNumber, type);
        }
        if (err == aErrNone && Interrupt::requested())
            err = aErrCancel;
        if (err == aErrNone && !target.isConnected()) {
            err = aErrNotFound;
            display.message(Display::MSG_ERROR,
                            "Module %08X did not come back after starting its loader (waited %d attempts)",
                            serialNumber, kReenumerationAttempts);
        }
        if (err == aErrNone) {
            StageReport firmware;
            err = sTransferFirmware(display, target, file, throughRouter, useUEIBytes, &firmware);
            // A module that leaves the bus later than the settle time takes the
            // link down before its loader has written anything: that is the same
            // re-enumeration, and starting the firmware over is safe.
            if (err != aErrNone && err != aErrCancel && firmware.pieces == 0 && mayReenumerate &&
                !target.isConnected()) {
                Log::log(DEBUG_APP, "Link dropped before the first firmware write; waiting for the module.\n");
                sAwaitReturn(target, serialNumber, type);
                if (target.isConnected()) {
                    firmware = StageReport();
                    err = sTransferFirmware(display, target, file, false, useUEIBytes, &firmware);
                }
            }
            // A recorded cause gives the block and byte position. Otherwise only the error code is
            // shown.
            if (err != aErrNone && err != aErrCancel && !firmware.cause.empty())
                display.message(Display::MSG_ERROR,
                                "Firmware transfer to module %08X failed at firmware block %u of %u (%llu of %u "
                                "bytes written): %s",
                                serialNumber, firmware.block, firmware.blocks,
                                static_cast<unsigned long long>(firmware.done), firmware.length,
                                firmware.cause.c_str());
            else if (err != aErrNone && err != aErrCancel)
                display.message(Display::MSG_ERROR, "Firmware transfer to module %08X failed: %s (%d, %s)",
                                serialNumber, aError_GetErrorDescription(err), static_cast<int>(err),
                                aError_GetErrorText(err));
        }
        written = err == aErrNone;
    }
    // Checked after the interrupt guard has ended. The message depends on whether REBOOT was
    // already sent.
    if (err == aErrCancel || Interrupt::requested()) {
        if (written)
            display.message(Display::MSG_ERROR,
                            "Update of module %08X interrupted after its firmware was written and it was told to "
                            "reboot; the result was not checked",
                            serialNumber);
        else
            display.message(Display::MSG_ERROR,
                            "Update of module %08X interrupted: it may be left in its loader; run the same update "
                            "again to finish it",
                            serialNumber);
        return false;
    }

    if (written) {
        // Check it took: the module comes back and says what it runs.
        DeviceInfo after;
        // A module that does not come back only draws a warning: err stays aErrNone and the
        // transfer is still recorded.
        if (!sAwaitRebooted(target, serialNumber, type, throughRouter, after)) {
            display.message(Display::MSG_ERROR,
                            "Warning: module %08X did not come back within %u s after its reboot; the update "
                            "could not be confirmed",
                            serialNumber, static_cast<unsigned>(kComebackBoundMs / 1000));
        } else {
            display.message(Display::MSG_INFO, "Module %08X now runs %d.%d.%d (build %u)", serialNumber, after.major,
                            after.minor, static_cast<int>(after.patch), after.build);
            // A different build after the reboot fails the update with aErrVersion, so the store
            // is not updated. A file with build 0 skips this check.
            if (file.GetBuild() != 0 && after.build != file.GetBuild()) {
                display.message(Display::MSG_ERROR, "Module %08X runs build %u, not build %u that was written",
                                serialNumber, after.build, file.GetBuild());
                err = aErrVersion;
            }
        }
    }

    if (err == aErrNone) {
        writtenBuild = file.GetBuild();
        // An explicit path is stored as given, and otherwise "<build>.bird", for example
        // "99528558.bird". sLeadingBuild later reads the leading digits of this value, so a path
        // that does not start with digits gives 0.
        const std::string name = birdFile.empty() ? std::to_string(build) + ".bird" : birdFile;
        UpdaterStoreItem record = item;
        if (!record.IsValid()) {
            try {
                // A store entry that cannot be created is only logged. The update still returns
                // success.
                record = store->AddDevice(serialNumber);
            } catch (const std::runtime_error& e) {
                Log::log(DEBUG_Always, "Could not record the transfer: %s\n", e.what());
            }
        }
        if (record.IsValid()) {
            record.attributes.Add("LATEST_TRANSFER", name);
            record.attributes.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeStamp());
            record.attributes.Save(nullptr);
        }
        Log::log(DEBUG_Updater, "Updating device firmware: \n");
        display.message(Display::MSG_INFO, "Update time: %.4f sec",
                        static_cast<double>(aTime_GetMonotonicMSTicks() - start) / 1000.0);
    } else {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
    }
    return err == aErrNone;
}

// Returns an empty BirdFile when no store can be opened. An explicit path is checked and read
// directly. Otherwise "<build>.bird" is read from this serial number's store entry, which
// AddDevice provides. When that read fails, the error either explains why or, with
// downloadIfMissing, leads to a download and a second read.
BirdFile Updater::load_bird(const char* action, std::string birdFile, uint32_t serialNumber, uint32_t build,
                            bool downloadIfMissing)
{
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storageDirectory, "load_bird");
    if (!store)
        return BirdFile();
    if (!birdFile.empty()) {
        display.message(Display::MSG_INFO, "%s from Birdfile: %s", action, birdFile.c_str());
        // Checked first: only a regular file is read.
        struct stat st {};
        // Only a regular file is opened, and anything else is explained by sUnusableCause.
        if (::stat(birdFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            throw sUnusable(birdFile, sUnusableCause(birdFile));
        try {
            return sCheckScan(BirdFile(birdFile.c_str()));
        } catch (const std::runtime_error& e) {
            // 11 is the length of "Cannot use ". Errors that already explain themselves are
            // rethrown unchanged.
            if (std::strncmp(e.what(), "Cannot use ", 11) == 0)
                throw;
            throw sUnusable(birdFile, sUnusableCause(birdFile));
        }
    }
    UpdaterStoreItem item = store->AddDevice(serialNumber);
    display.message(Display::MSG_INFO, "%s firmware with build: %u", action, build);
    const std::string name = std::to_string(build) + ".bird";
    const std::string path = BuildPath(item.basePath.c_str(), item.name.c_str(), name.c_str(), nullptr);
    try {
        return sCheckScan(item.ReadBirdFile(name.c_str()));
    } catch (const std::runtime_error& e) {
        if (std::strncmp(e.what(), "Cannot use ", 11) == 0)
            throw;
        // Tells a build that is not in the store apart from a stored file that cannot be used.
        if (!downloadIfMissing) {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0)
                throw std::runtime_error("Error reading birdfile: build " + std::to_string(build) +
                                         " is not in the store (" + path + ")");
            throw sUnusable(path, sUnusableCause(path));
        }
    }
    display.message(Display::MSG_INFO, "Downloading firmware build %u", build);
    // A second failure after the download propagates to the caller.
    Download_Firmware(serialNumber, std::to_string(build), false, false);
    return sCheckScan(item.ReadBirdFile(name.c_str()));
}

// Checks in order: the file has blocks, the serial number, the module's reported serial number,
// and the model. A file with a serial-number block skips the file-side serial check, because
// Update_Firmware has already written this module's number into it.
bool Updater::_validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Module& module,
                                 uint32_t serialNumber)
{
    if (file.blocks.empty())
        return false;
    if (!file.hasSerialNumberBlock && !file.ValidateSerialNumber(serialNumber))
        return false;
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t moduleSerial = 0;
    const aErr serialErr = system.getSerialNumber(&moduleSerial);
    // A failed read leaves moduleSerial at 0, which never equals the nonzero serial number
    // Update_Firmware requires.
    if (moduleSerial != serialNumber) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", serialErr);
        return false;
    }
    uint8_t model = 0;
    const aErr modelErr = system.getModel(&model);
    // The model name may be null. The message below substitutes an empty string.
    const char* modelName = aDefs_GetModelName(model);
    if (modelErr != aErrNone || !file.ValidateModel(modelName)) {
        display.message(Display::MSG_ERROR, "Connected device model and Bird file model do not match [%s] (%d)",
                        modelName != nullptr ? modelName : "", modelErr);
        return false;
    }
    return true;
}

// Passes no report, so the failing block and the module's cause are not kept.
aErr Updater::_transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& file)
{
    return sTransferLoader(display, module, file, nullptr);
}

// Passes no report, so the failure position and cause are dropped.
aErr Updater::_transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& file, bool throughRouter,
                                 bool useUEIBytes)
{
    return sTransferFirmware(display, module, file, throughRouter, useUEIBytes, nullptr);
}
