// Choice, validation and download of builds; build listings.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "BirdFile.h"
#include "Log.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "UpdateServerReply.h"
#include "UpdateServerRequest.h"
#include "base64.h"

namespace {

using Level = UpdaterDisplayInterface::Level;
// The spinner is redrawn each time a 100 ms wait for the download ends unready.
constexpr auto kSpinnerPeriod = std::chrono::milliseconds(100);
constexpr const char* kSpinnerLabel = "Downloading";

// What the download worker needs; moved into the worker thread.
struct DownloadJob {
    Updater* updater;
    std::promise<bool> result;
    uint32_t serialNumber;
    std::string firmwareId;
    std::string build;
    // birdText and why refer to Download_Firmware's locals; they stay valid because the worker is
    // joined before that function reads or leaves them.
    std::string& birdText;
    bool noCal;
    std::string& why;  // the request's failure cause; read after the result is set
};

void downloadWorker(DownloadJob job)
{
    // The promise is set exactly once on either path, so the waiting loop in Download_Firmware
    // ends; an exception becomes false with its text as the cause.
    try {
        const std::string& url = job.updater->GetServerUrl();
        const bool ok =
            UpdateServerRequest::GetBuild(job.serialNumber, job.firmwareId.c_str(), job.build.c_str(), job.birdText,
                                          url.empty() ? nullptr : url.c_str(), job.noCal, &job.why);
        job.result.set_value(ok);
    } catch (const std::exception& e) {
        Log::log(DEBUG_Updater, "Download worker: %s\n", e.what());
        job.why = e.what();
        job.result.set_value(false);
    }
}

// The extra line that names a server request's cause.
void reportCause(UpdaterDisplayInterface& display, const std::string& why)
{
    if (!why.empty())
        display.message(Level::MSG_ERROR, "Update server: %s", why.c_str());
}

std::optional<uint32_t> buildNumber(const std::string& text)
{
    // Only plain decimal digits pass: "42" gives 42, while "", "-1", "+7" and "4.2" give no
    // number.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return UpdateServerReply::ParseUnsigned(text, 10);
}

bool attributesReadable(UpdaterDisplayInterface& display, const UpdaterStoreItem& item)
{
    // An empty read fault means the attribute file was read without trouble.
    const std::string& fault = item.attributes.ReadFault();
    if (fault.empty())
        return true;
    display.message(Level::MSG_ERROR, "Cannot read attribute file %s: %s", item.attributes.FileName().c_str(),
                    fault.c_str());
    return false;
}

const char* urlOrDefault(const std::string& url)
{
    // Null stands for the request layer's default server, shown as
    // UpdateServerRequest::DEFAULT_URL in the messages.
    return url.empty() ? nullptr : url.c_str();
}

}  // namespace

std::unique_ptr<UpdaterStore> Updater::_createUpdaterStore(UpdaterDisplayInterface& display,
                                                           const std::string& directory, const char* caller)
{
    // A store that cannot be created is reported with the caller's name and yields null, on which
    // every caller stops.
    try {
        return std::make_unique<UpdaterStore>(directory.c_str());
    } catch (const std::runtime_error& e) {
        display.message(Level::MSG_ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s", caller, e.what());
        return nullptr;
    }
}

bool Updater::_valid_build(uint32_t serialNumber, uint32_t build, const char* serverUrl, std::string* why)
{
    BuildList builds;
    // A failed listing returns false with why set by the request; a list without the build returns
    // false with why untouched.
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, serverUrl, why))
        return false;
    for (const auto& entry : builds) {
        const auto number = buildNumber(entry.first);
        // A listing that is not a build number names no build, not build 0.
        if (!number) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", entry.first.c_str());
            continue;
        }
        // Matching is numeric, so a listed "0042" matches build 42.
        if (*number == build)
            return true;
    }
    return false;
}

uint32_t Updater::Download_Firmware(uint32_t serialNumber, std::string build, bool skipValidation, bool noCal)
{
    uint32_t requested = 0;
    // An empty build asks for the server's latest; a non-numeric one is refused before any network
    // traffic.
    if (!build.empty()) {
        const auto number = buildNumber(build);
        if (!number) {
            display.message(Level::MSG_ERROR, "Build number '%s' must be an number", build.c_str());
            return 0;
        }
        requested = *number;
    }
    if (serialNumber == 0) {
        display.message(Level::MSG_ERROR, "Serial Number must be non-zero");
        return 0;
    }
    const char* url = urlOrDefault(serverUrl);
    std::string why;
    // Steps run in order: reach the server, open the history entry, fetch build info, validate,
    // download, check, write and record; any failure returns 0.
    if (!UpdateServerRequest::ping(url, &why)) {
        display.message(Level::MSG_ERROR, "Server request failed for %s", url ? url : UpdateServerRequest::DEFAULT_URL);
        reportCause(display, why);
        return 0;
    }

    auto store = _createUpdaterStore(display, storageDirectory, "Download_Firmware");
    if (!store)
        return 0;
    UpdaterStoreItem item;
    // A module with no history gets a new entry; failure to create its directory ends the
    // download.
    if (!store->FindDevice(serialNumber, &item)) {
        Log::log(DEBUG_APP, "Could not find device in our update history.\n");
        try {
            item = store->AddDevice(serialNumber);
        } catch (const std::runtime_error& e) {
            display.message(Level::MSG_ERROR, "Could not create directory for storing BIRD file");
            display.message(Level::MSG_ERROR, "%s", e.what());
            return 0;
        }
    }
    // The download would be recorded in a file we cannot read: refuse
    // before fetching anything rather than lose the module's history.
    if (!attributesReadable(display, item))
        return 0;

    std::string latestBuild, firmwareId;
    // QueryBuild supplies the latest build and the firmware id the download request needs.
    if (!UpdateServerRequest::QueryBuild(serialNumber, latestBuild, firmwareId, url, &why)) {
        display.message(Level::MSG_ERROR, "No build information for device");
        reportCause(display, why);
        return 0;
    }
    // A requested build wins; otherwise the latest is used when it parses, and requested stays 0
    // when it does not.
    if (requested == 0) {
        const auto latest = buildNumber(latestBuild);
        if (latest)
            requested = *latest;
        else
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latestBuild.c_str());
    }

    display.message(Level::MSG_INFO, "Retrieving build %u", requested);
    // Skipping validation skips only the check against the server's build list; the build info
    // query above still runs.
    if (skipValidation) {
        display.message(Level::MSG_INFO, "Override specified, skipping validation of build %u", requested);
    } else {
        display.message(Level::MSG_INFO, "Validating build %u with server", requested);
        if (!_valid_build(serialNumber, requested, url, &why)) {
            display.message(Level::MSG_ERROR, "No valid build %u", requested);
            reportCause(display, why);
            return 0;
        }
        display.message(Level::MSG_INFO, "Build %u is valid", requested);
    }

    // The build text is rewritten from the number, so "007" becomes "7" in the request and file
    // name.
    build = std::to_string(requested);
    std::string birdText;
    std::promise<bool> promise;
    std::future<bool> done = promise.get_future();
    std::thread worker;
    try {
        // firmwareId and build are copied into the job, the promise is moved, and birdText and why
        // are bound by reference; a thread that cannot start ends the download.
        worker = std::thread(downloadWorker, DownloadJob{this, std::move(promise), serialNumber, firmwareId, build,
                                                         birdText, noCal, why});
    } catch (const std::system_error& e) {
        Log::log(DEBUG_Updater, "Download_Firmware: cannot start worker: %s\n", e.what());
        display.message(Level::MSG_ERROR, "Download failed");
        return 0;
    }

    display.update_spinner(true, kSpinnerLabel);
    // The spinner keeps turning while the worker runs; get and join follow, so the worker has
    // finished before birdText and why are read.
    while (done.wait_for(kSpinnerPeriod) != std::future_status::ready)
        display.update_spinner(true, kSpinnerLabel);
    display.update_spinner(false, kSpinnerLabel);
    const bool fetched = done.get();
    worker.join();
    if (!fetched) {
        display.message(Level::MSG_ERROR, "Download failed");
        reportCause(display, why);
    }

    // An empty reply stops here whatever the worker returned.
    if (birdText.empty()) {
        display.message(Level::MSG_ERROR, "Failed to retrieve a valid BIRD file");
        return 0;
    }

    const std::string fileName = build + ".bird";
    // Decoded over the text itself: firmware files can be large.
    const size_t textLength = birdText.size();
    const bool decoded = base64_decode_in_place(birdText);
    // Loaded as the update will load it: storing something that would not
    // load only moves the failure to update time.
    std::string fault = "the reply is not base64 text";
    if (decoded) {
        BirdFile check;
        check.path = "download of build " + build;
        if (!check.LoadBytes(reinterpret_cast<const unsigned char*>(birdText.data()), birdText.size()))
            fault = check.loadError;
        else if (!check.scanPassed)
            fault = "its blocks do not match the counts and sizes it declares";
        else
            fault.clear();
    }
    if (!fault.empty()) {
        Log::log(DEBUG_Updater, "Download_Firmware: %zu characters received for build %s: %s\n", textLength,
                 build.c_str(), fault.c_str());
        display.message(Level::MSG_ERROR, "Failed to retrieve a valid BIRD file");
        display.message(Level::MSG_ERROR, "Build %s from the server: %s", build.c_str(), fault.c_str());
        return 0;
    }

    // The timestamp is taken before the write and recorded as the download date.
    std::string date = KeyValueStore::TimeStamp();
    int systemError = 0;
    const aErr written = item.WriteFile(fileName.c_str(), reinterpret_cast<const unsigned char*>(birdText.data()),
                                        birdText.size(), &systemError);
    // Swapping with an empty string releases the buffer's memory now; clear alone would keep its
    // capacity.
    std::string().swap(birdText);
    if (written != aErrNone) {
        // Recording a download whose file is not there would mislead the update step.
        display.message(Level::MSG_ERROR, "Failed to write file with %d", static_cast<int>(written));
        display.message(Level::MSG_ERROR, "Cannot write %s/%s: %s", item.Path().c_str(), fileName.c_str(),
                        std::strerror(systemError));
        return 0;
    }
    // The attributes change only after the file is on disk, and a failed save returns 0 even
    // though the file was written.
    item.attributes.Add("LATEST_DOWNLOAD", fileName);
    item.attributes.Add("LAST_DOWNLOAD_DATE", date);
    if (!item.attributes.Save(nullptr)) {
        display.message(Level::MSG_ERROR, "Cannot record the download in %s: %s", item.attributes.FileName().c_str(),
                        item.attributes.WriteFault().c_str());
        return 0;
    }
    return requested;
}

BuildList Updater::Get_BuildList(uint32_t serialNumber, bool* complete)
{
    BuildList builds;
    // complete is false until the list arrives, so every early return reports an incomplete list.
    if (complete)
        *complete = false;
    const char* url = urlOrDefault(serverUrl);
    std::string why;
    if (!UpdateServerRequest::ping(url, &why)) {
        display.message(Level::MSG_ERROR, "Server request failed for %s", url ? url : UpdateServerRequest::DEFAULT_URL);
        reportCause(display, why);
        return builds;
    }
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, url, &why)) {
        display.message(Level::MSG_ERROR, "Failed to retrieve builds for %08X", serialNumber);
        reportCause(display, why);
        return builds;
    }
    if (complete)
        *complete = true;
    return builds;
}

BuildList Updater::Get_BuildListLocal(uint32_t serialNumber, bool* complete)
{
    BuildList builds;
    if (complete)
        *complete = false;
    auto store = _createUpdaterStore(display, storageDirectory, "Get_BuildListLocal");
    if (!store)
        return builds;
    UpdaterStoreItem device;
    // An unknown device counts as readable; a known one counts only when its attribute file reads,
    // which sets complete but still lists the local builds.
    const bool readable = !store->FindDevice(serialNumber, &device) || attributesReadable(display, device);
    if (complete)
        *complete = readable;
    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serialNumber, items);
    for (const auto& item : items) {
        // The key is the name up to ".bird"; with no such suffix npos keeps the whole name, so
        // "123.bird" gives "123".
        const size_t dot = item.name.find(".bird");
        std::string key = item.name.substr(0, dot);
        std::string version;
        // The version stays empty when the item is not valid, the file fails verification, or no
        // version can be read.
        if (item.IsValid()) {
            const std::string path = item.basePath + "/" + item.name;
            if (BirdFile::VerifyFile(path.c_str())) {
                try {
                    version = BirdFile(path.c_str()).GetVersion();
                } catch (const std::runtime_error&) {
                    Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
                }
                if (!version.empty())
                    Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", path.c_str());
            } else {
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
            }
        }
        // emplace keeps the first entry when two files give the same key.
        builds.emplace(std::move(key), std::move(version));
    }
    return builds;
}

void Updater::_display_builds(UpdaterDisplayInterface& display, BuildList& builds, uint32_t serialNumber)
{
    if (builds.empty()) {
        display.message(Level::MSG_INFO, "No builds found for device [%08X]", serialNumber);
        return;
    }
    display.message(Level::MSG_INFO, "Build List for device [%08X]:\n", serialNumber);
    // Each column is padded and cut to 15 characters, so a longer build or version is truncated.
    display.message(Level::MSG_INFO, "%-15.15s\t%-15.15s", "Build", "Version");
    // Rows follow SortBuildsByVersion, not the map's text order of build numbers.
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        display.message(Level::MSG_INFO, "%-15.15s\t%-15.15s", build.c_str(), version.c_str());
}
