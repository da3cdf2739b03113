// The listings of -D, -B, -L and -N as one JSON document for scripts
// (--json). The document is an object; each command adds its members.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "JsonWriter.h"
#include "Updater.h"
#include "aLinkSpec.h"

// Members "transport", "router" (serial number or null) and "devices".
void _json_device_list(JsonWriter& json, const std::vector<DeviceInfo>& devices, linkType transport,
                       uint32_t routerSerialNumber);
// Members "serial_number", "source" ("server" or "local") and "builds", in
// the order of the table.
// builds: null when the list could not be had.
void _json_builds(JsonWriter& json, const BuildList* builds, uint32_t serialNumber, bool local);
// Member "fingerprint": four words, or null when the chip did not answer.
void _json_fingerprint(JsonWriter& json, const Fingerprint* fingerprint);

// Owns standard output for the document while it lives: from construction
// on, everything else the process writes there (version line, messages, the
// library's debug output) goes to standard error, so the document alone can
// be piped into a parser. write() prints the document when a command added to it.
class JsonReport {
public:
    JsonReport();
    ~JsonReport();
    JsonReport(const JsonReport&) = delete;
    JsonReport& operator=(const JsonReport&) = delete;

    JsonWriter& writer();
    // False when standard output could not be written.
    bool write();

private:
    JsonWriter json;
    int documentFd = -1;  // the original standard output
};
