// Feeds arbitrary reply bodies to the update-server reply parsers, the build
// ordering and the base64 decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "UpdateServerReply.h"
#include "UpdateServerRequest.h"
#include "base64.h"

// Runs one fuzz input through the reply line splitter, the status check, the build and recovery
// parsers and the build sort. It then base64-decodes the whole body and, when there is one, the
// second line. It aborts if a split line is empty or holds a newline, or if sorting changes the
// number of builds. It also aborts if a decoded result is longer than three quarters of its input
// or lacks a zero byte just past its length. For example, eight input characters may decode to at
// most six bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto lines = UpdateServerReply::SplitLines(body);
    for (const auto& line : lines)
        if (line.empty() || line.find('\n') != std::string_view::npos)
            std::abort();
    (void)UpdateServerReply::StatusOk(lines);

    std::string build, firmware;
    UpdateServerReply::ParseQueryBuild(lines, build, firmware);

    std::map<std::string, std::string> builds;
    UpdateServerReply::ParseBuildList(lines, builds);
    const auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
    if (sorted.size() != builds.size())
        std::abort();

    unsigned serial = 0, buildNumber = 0;
    (void)UpdateServerReply::ParseRecoveryInfo(lines, &serial, &buildNumber);

    for (std::string_view text : {std::string_view(body), lines.size() > 1 ? lines[1] : std::string_view()}) {
        size_t length = 0;
        auto bytes = base64_decode(text.data(), text.size(), &length);
        if (bytes && (length > text.size() / 4 * 3 || bytes[length] != 0))
            std::abort();
    }
    return 0;
}
