/*
 * Adds the --json members for device lists, build lists and fingerprints to a JsonWriter, and
 * JsonReport handles the output of the document. JsonReport moves standard output onto standard
 * error when it is constructed and keeps the original descriptor. It opens the top-level object on
 * the first writer() call and prints the document to the saved descriptor in write(). The
 * destructor puts standard output back.
 */
#include "JsonListing.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "UpdateServerRequest.h"
#include "aError.h"

namespace {

std::string hex32(uint32_t value)
{
    char text[9];
    // Eight zero-padded upper-case hex digits: 0x1A2B becomes "00001A2B".
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

const char* linkTypeName(linkType type)
{
    switch (type) {
    case USB: return "USB";
    case TCPIP: return "TCPIP";
    case SERIAL: return "SERIAL";
    case NWEAVE: return "NWEAVE";
    case NWEAVE_USB: return "NWEAVE_USB";
    case NWEAVE_TCPIP: return "NWEAVE_TCPIP";
    case NWEAVE_SERIAL: return "NWEAVE_SERIAL";
    // Unknown types yield null, which JsonWriter::value(const char*) writes as a JSON null.
    default: return nullptr;
    }
}

void writeDevice(JsonWriter& json, const DeviceInfo& device)
{
    const linkSpec& spec = device.spec;
    json.beginObject();
    json.key("serial_number").value(hex32(spec.serialNumber));
    json.key("module_address").value(spec.module);
    json.key("router_address").value(spec.router);
    json.key("model").value(spec.model);
    json.key("model_name").value(device.modelName);
    char version[40];
    snprintf(version, sizeof version, "%u.%u.%u", unsigned{device.major}, unsigned{device.minor}, device.patch);
    json.key("version").value(version);
    json.key("build").value(device.build);
    json.key("name").value(device.deviceName);
    json.key("transport").value(linkTypeName(spec.type));
    if (spec.type == TCPIP || aLinkSpec_IsNetworked(spec.type)) {
        unsigned char octets[4];
        memcpy(octets, &spec.ipAddress, sizeof octets);  // network order
        char address[16];
        snprintf(address, sizeof address, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
        json.key("ip_address").value(address);
        // Only the low 16 bits of ipPort are written as the port.
        json.key("port").value(spec.ipPort & 0xFFFFu);
    }
    json.key("error");
    if (device.error == 0) {
        json.null();
    } else {
        // A nonzero error becomes an object holding the numeric code and the error library's name
        // and description for it.
        const aErr code = static_cast<aErr>(device.error);
        json.beginObject();
        json.key("code").value(device.error);
        json.key("name").value(aError_GetErrorText(code));
        json.key("description").value(aError_GetErrorDescription(code));
        json.endObject();
    }
    json.endObject();
}

}  // namespace

void _json_device_list(JsonWriter& json, const std::vector<DeviceInfo>& devices, linkType transport,
                       uint32_t routerSerialNumber)
{
    // Only USB and TCPIP are named here; any other transport is written as null.
    json.key("transport").value(transport == USB || transport == TCPIP ? linkTypeName(transport) : nullptr);
    json.key("router");
    if (routerSerialNumber != 0)
        json.value(hex32(routerSerialNumber));
    else
        json.null();
    json.key("devices").beginArray();
    for (const DeviceInfo& device : devices)
        writeDevice(json, device);
    json.endArray();
}

void _json_builds(JsonWriter& json, const BuildList* builds, uint32_t serialNumber, bool local)
{
    json.key("serial_number").value(hex32(serialNumber));
    json.key("source").value(local ? "local" : "server");
    json.key("builds");
    // null: the list could not be had, which is not the same as no builds.
    if (builds == nullptr) {
        json.null();
        return;
    }
    json.beginArray();
    // Builds appear in the order SortBuildsByVersion returns, each as a build and version pair.
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(*builds)) {
        json.beginObject();
        json.key("build").value(build);
        json.key("version").value(version);
        json.endObject();
    }
    json.endArray();
}

void _json_fingerprint(JsonWriter& json, const Fingerprint* fingerprint)
{
    json.key("fingerprint");
    if (fingerprint == nullptr) {
        json.null();
        return;
    }
    json.beginArray();
    for (uint32_t word : fingerprint->word)
        json.value(hex32(word));
    json.endArray();
}

JsonReport::JsonReport()
{
    // Flushing first sends text already buffered to the real standard output before the descriptor
    // is moved.
    fflush(stdout);
    documentFd = dup(STDOUT_FILENO);
    // If dup fails, documentFd stays negative and nothing is redirected. If only dup2 fails, the
    // copy is closed, so write() falls back to STDOUT_FILENO.
    if (documentFd >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(documentFd);
        documentFd = -1;
    }
}

JsonReport::~JsonReport()
{
    if (documentFd < 0)
        return;
    fflush(stdout);
    // The flush sends what the process wrote meanwhile to standard error before standard output is
    // restored.
    dup2(documentFd, STDOUT_FILENO);
    close(documentFd);
}

JsonWriter& JsonReport::writer()
{
    // The top-level object is opened lazily, so a run that adds no members leaves the text empty
    // and write() prints nothing.
    if (json.text().empty())
        json.beginObject();
    return json;
}

bool JsonReport::write()
{
    if (json.text().empty())
        return true;
    json.endObject();
    // Without a saved descriptor, standard output was never redirected.
    const int fd = documentFd >= 0 ? documentFd : STDOUT_FILENO;
    const std::string& text = json.text();
    size_t written = 0;
    // write() may take fewer bytes than asked. The loop resumes where it stopped, retries after
    // EINTR, and reports failure on an error or a zero-byte write.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}
