// Entry point: parse the command line, then run the requested commands in
// their fixed order (-N, -G, then the first of -D, -U, -B, -L).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "CLI_Display.h"
#include "JsonListing.h"
#include "Interrupt.h"
#include "Listing.h"
#include "Log.h"
#include "Parameters.h"
#include "ServerConfig.h"
#include "Updater.h"
#include "Usage.h"
#include "aDirectory.h"

namespace {

using Display = UpdaterDisplayInterface;

// Permissions handed to aDirectory_Ensure when the updater directory has to be created.
constexpr uint32_t kStorageMode = 0755;
// Serial number handed to Get_Fingerprint by -N, which takes no device serial from the command
// line and reaches the chip only through the serial port.
constexpr uint32_t kUnknownSerialNumber = 0xDEADDEAD;

// The storage directory, created when missing; empty after a failure that
// has been reported.
std::string resolveStorageDirectory(Display& display, const Parameters& params)
{
    // Without a storage directory the base is the home directory plus ".korvanta". Either way
    // "updater" is appended, so a storage directory of "/data" gives "/data/updater".
    std::string base = params.storageDirectory;
    if (base.empty()) {
        char home[2048];
        aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
        // This failure reaches only the debug log, not the display. The empty result still makes
        // dispatch return 1.
        if (err != aErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", err);
            return std::string();
        }
        base = BuildPath(home, ".korvanta", nullptr);
    }
    std::string directory = BuildPath(base.c_str(), "updater", nullptr);
    // Creates the directory when it is missing. Only a failure here is shown to the user.
    if (aDirectory_Ensure(directory.c_str(), kStorageMode) != aErrNone) {
        display.message(Display::MSG_ERROR, "Could not find updater directory at %s", directory.c_str());
        return std::string();
    }
    return directory;
}

// Turns decimal build text into a number, with 0 standing for empty or unusable text. For example,
// "123abc" stops after 3 of 6 characters and gives 0, and "4294967296" exceeds UINT32_MAX and
// gives 0.
uint32_t buildFromText(const std::string& text)
{
    if (text.empty())
        return 0;
    try {
        size_t used = 0;
        unsigned long value = std::stoul(text, &used, 10);
        if (used != text.size() || value > UINT32_MAX)
            return 0;
        return static_cast<uint32_t>(value);
    } catch (const std::logic_error&) {
        return 0;
    }
}

int runDiscovery(CLI_Display& display, Updater& updater, const Parameters& params, JsonReport* json)
{
    // A transport given on the command line narrows the search, except the recover transport,
    // which means no listing restriction.
    linkType listing = params.transportGiven && params.transport != kTransportRecover ? params.transport : INVALID;
    // A non-zero router serial lists the devices reached through that router. The router path
    // keeps INVALID as it is, while the plain search below falls back to USB.
    if (params.routerSerialNumber != 0) {
        display.message(Display::MSG_INFO, "Searching for Tessaline Network devices connected to %08X",
                        params.routerSerialNumber);
        std::vector<DeviceInfo> devices = updater.Discover_TSNetwork_Devices(params.routerSerialNumber, listing);
        if (json != nullptr)
            _json_device_list(json->writer(), devices, listing, params.routerSerialNumber);
        else
            _display_device_list(display, devices, listing);
        // Discovery reports 0 even when no device answers; an empty list is still a result.
        return 0;
    }
    display.message(Display::MSG_INFO, "Searching for Tessaline devices");
    if (listing == INVALID)
        listing = USB;
    std::vector<DeviceInfo> devices = updater.Discover_Devices(listing);
    if (json != nullptr)
        _json_device_list(json->writer(), devices, listing, 0);
    else
        _display_device_list(display, devices, listing);
    return 0;
}

int runUpdate(CLI_Display& display, Updater& updater, const Parameters& params)
{
    // An empty or malformed build number reaches the updater as 0.
    uint32_t build = buildFromText(params.buildNumber);
    updater.Set_UEIBytes_Load(params.useUEIBytes);
    bool updated;
    // Recovery works over a serial port and needs no device serial. The normal update below
    // refuses to run without one.
    if (params.transport == kTransportRecover) {
        updated = updater.Recover_Firmware(params.serialPort, build, params.baudRate, params.serialNumber,
                                           params.birdFile, params.overrideChecks);
    } else {
        if (params.serialNumber == 0) {
            display.message(Display::MSG_ERROR, "Must specify the specific device to be updated");
            return 1;
        }
        updated = updater.Update_Firmware(params.serialNumber, build, params.birdFile, params.moduleAddress,
                                          params.routerSerialNumber, params.overrideChecks);
    }
    // An interrupt takes precedence over the update result and follows the shell convention, so
    // SIGINT (2) gives 130.
    if (Interrupt::signal() != 0)
        return 128 + Interrupt::signal();
    return updated ? 0 : 1;
}

int runBuildList(CLI_Display& display, Updater& updater, const Parameters& params, bool local, JsonReport* json)
{
    // Both list commands need the device whose builds are listed.
    if (params.serialNumber == 0) {
        display.message(Display::MSG_ERROR, local
                                                ? "Error must supply a serial number for the List Local Builds command"
                                                : "Error must supply a serial number for the List Builds command");
        _display_usage(false, false);
        return 1;
    }
    bool complete = false;
    BuildList builds = local ? updater.Get_BuildListLocal(params.serialNumber, &complete)
                             : updater.Get_BuildList(params.serialNumber, &complete);
    // JSON receives a null build list when the query was incomplete and found nothing, so "no
    // answer" stays distinct from "no builds".
    if (json != nullptr)
        _json_builds(json->writer(), complete || !builds.empty() ? &builds : nullptr, params.serialNumber, local);
    // "No builds found" would be a claim about a server that was never asked.
    else if (complete || !builds.empty())
        Updater::_display_builds(display, builds, params.serialNumber);
    // A partial list is still shown, but the status is 0 only when the listing was complete.
    return complete ? 0 : 1;
}

// A later command's success does not undo an earlier failure; its own
// failure status is kept as it is.
int withEarlier(int last, int earlier)
{
    // For example, a later 0 after an earlier 1 gives 1, and a later 130 after an earlier 1 gives
    // 130.
    return last != 0 ? last : earlier;
}

int dispatch(CLI_Display& display, Parameters& params, JsonReport* json)
{
    // The server URL and storage directory are settled before any command, so a failure in either
    // stops everything with 1.
    if (!resolveServerUrl(display, params))
        return 1;
    std::string directory = resolveStorageDirectory(display, params);
    if (directory.empty())
        return 1;
    // One Updater serves every command in this run, so what -G stores is what a later -U finds.
    Updater updater(params.serverUrl.c_str(), directory.c_str(), display);
    int status = 0;

    // -N runs first. Its failure is remembered in status, but the later commands still run.
    if (params.commands.IsSet(CMD_FINGERPRINT)) {
        if (params.serialPort.empty()) {
            display.message(Display::MSG_ERROR, "Must specify the serial port used for connecting");
            return 1;
        }
        Fingerprint fp{};
        if (updater.Get_Fingerprint(fp, params.serialPort, kUnknownSerialNumber, params.birdFile, params.baudRate,
                                    true)) {
            if (json != nullptr)
                _json_fingerprint(json->writer(), &fp);
            else
                _display_fingerprint(display, fp);
        } else {
            // JSON output still gets a null fingerprint entry, so the document records that -N was
            // attempted.
            if (json != nullptr)
                _json_fingerprint(json->writer(), nullptr);
            display.message(Display::MSG_ERROR, "Got no response from chip");
            status = 1;
        }
    }

    if (params.commands.IsSet(CMD_GET_BUILD)) {
        if (params.serialNumber == 0) {
            display.message(Display::MSG_ERROR, "-G must specify a specific device via -d");
            display.message(Display::MSG_ERROR, "--help for usage information");
            return 1;
        }
        display.message(Display::MSG_INFO, "Retrieving firmware for device with serial number %08X",
                        params.serialNumber);
        if (params.buildNumber.empty()) {
            display.message(Display::MSG_INFO, "No build specified");
            display.message(Display::MSG_INFO, "Using Latest build");
        } else {
            display.message(Display::MSG_INFO, "Retrieving firmware build %s", params.buildNumber.c_str());
        }
        // Downloading for a module that is not there would only end in a failed update.
        const bool update = params.commands.IsSet(CMD_UPDATE) && params.transport != kTransportRecover;
        // A module behind a router is reached through that router's serial; otherwise the device
        // itself must be visible. This check runs before the download, so nothing is fetched for
        // an unreachable module.
        const uint32_t reached = params.routerSerialNumber != 0 ? params.routerSerialNumber : params.serialNumber;
        if (update && Updater::_discover_link_type(reached) == INVALID) {
            display.message(Display::MSG_ERROR, "Module %08X was not found on USB or TCP/IP", reached);
            return 1;
        }
        uint32_t downloaded =
            updater.Download_Firmware(params.serialNumber, params.buildNumber, params.overrideChecks, false);
        // The downloaded build replaces the requested text, so a following -U installs exactly
        // that build. For example, an empty request downloading 5120 leaves buildNumber "5120".
        if (downloaded != 0) {
            params.buildNumber = std::to_string(downloaded);
        } else {
            status = 1;
            if (update) {
                // The update goes on with what the store holds, and says so.
                const std::string wanted =
                    params.buildNumber.empty() ? "the newest build" : "build " + params.buildNumber;
                // The result of this update is not used, because this path always ends with 1.
                // Returning here also keeps the -U branch below from running a second time.
                runUpdate(display, updater, params);
                if (Interrupt::signal() != 0)
                    return 128 + Interrupt::signal();
                // With no build requested, buildFromText gives 0, so any non-zero written build
                // counts as a substitute and is reported against "the newest build".
                if (updater.GetWrittenBuild() != 0 && updater.GetWrittenBuild() != buildFromText(params.buildNumber))
                    display.message(Display::MSG_ERROR,
                                    "The download failed: build %u from the store was installed instead of %s",
                                    updater.GetWrittenBuild(), wanted.c_str());
                return 1;
            }
        }
    }

    // Only the first of these four commands runs, in this order; the others are ignored. The
    // earlier -N or -G status is folded in by withEarlier.
    if (params.commands.IsSet(CMD_DISCOVER))
        return withEarlier(runDiscovery(display, updater, params, json), status);
    if (params.commands.IsSet(CMD_UPDATE))
        return withEarlier(runUpdate(display, updater, params), status);
    if (params.commands.IsSet(CMD_LIST_BUILDS))
        return withEarlier(runBuildList(display, updater, params, false, json), status);
    if (params.commands.IsSet(CMD_LIST_LOCAL_BUILDS))
        return withEarlier(runBuildList(display, updater, params, true, json), status);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    Parameters params;
    CLI_Display display;
    Log::SetOutput(stderr);

    // A parse failure prints version, notice and usage, then exits with 1.
    if (_get_params(display, argc, argv, &params) == 1) {
        _display_app_version(display);
        _display_notice(display);
        _display_usage(false, false);
        _release_params(&params);
        return 1;
    }

    // Taken before the version line, so that standard output holds the document alone.
    std::optional<JsonReport> json;
    if (params.json)
        json.emplace();

    _display_app_version(display);
    if (params.versionRequested) {
        _release_params(&params);
        return 0;
    }

    // With no command, or with help requested, usage is shown and the exit status is 0.
    if (params.commands.IsSet(CMD_HELP) || !params.commands.IsAnySet(kAllCommandsMask)) {
        _display_notice(display);
        _display_usage(params.extendedUsage, params.helpRequested);
        _release_params(&params);
        return 0;
    }

    int status = dispatch(display, params, json ? &*json : nullptr);
    // The JSON document is written once, after all commands. A failed write turns any status into
    // 1, and errno describes that write.
    if (json && !json->write()) {
        display.message(Display::MSG_ERROR, "Could not write the JSON document: %s", strerror(errno));
        status = 1;
    }
    // Parameters are released on every return path from main.
    _release_params(&params);
    return status;
}
