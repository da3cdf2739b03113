/*
 * Chooses the update server URL in a fixed order: -u, then a non-empty TESSALINE_UPDATE_URL, then
 * a "server = URL" line in the user file and then in the system file, then the built-in default.
 * The first file that sets the server, or that cannot be read or parsed, ends the search, so a
 * broken user file is never passed over for the system one. resolveServerUrl gathers these inputs
 * from the environment, shows any error and writes the chosen URL back into Parameters.
 */
#include "ServerConfig.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

#include "Log.h"
#include "Parameters.h"
#include "UpdaterDisplayInterface.h"
#include "aDirectory.h"

namespace {

constexpr const char* kConfigName = "tessaline/updater.conf";
constexpr const char* kSystemConfigDir = "/etc";

std::string trim(const std::string& text)
{
    const char* blanks = " \t\r\f\v";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    // "  a b \t" trims to "a b"; blanks inside the text stay.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool isHttpUrl(const std::string& url)
{
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

enum class FileResult { Missing, NoServer, Found, Error };

// Reads "server = URL" from one file; blank lines and lines whose first
// non-blank character is '#' are skipped. Anything else is an error that
// names the file and the line.
FileResult readConfigFile(const std::string& path, ServerUrlChoice& choice)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        // A missing file, or a path through a non-directory, counts as absent; any other stat
        // failure, such as EACCES, is an error.
        if (errno == ENOENT || errno == ENOTDIR)
            return FileResult::Missing;
        choice.error = "Cannot read configuration file " + path + ": " + strerror(errno);
        return FileResult::Error;
    }
    std::ifstream file;
    // A directory is not opened, so its error names the cause rather than an errno left by a
    // failed open.
    if (!S_ISDIR(info.st_mode))
        file.open(path);
    if (!file.is_open()) {
        choice.error = "Cannot read configuration file " + path + ": " +
                       (S_ISDIR(info.st_mode) ? std::string("is a directory") : std::string(strerror(errno)));
        return FileResult::Error;
    }
    const auto fail = [&](unsigned line, const std::string& what) {
        choice.error = "Malformed configuration file " + path + " line " + std::to_string(line) + ": " + what;
        // The URL is cleared so that a failing file leaves no value taken from an earlier line.
        choice.url.clear();
        return FileResult::Error;
    };
    unsigned serverLine = 0;
    std::string raw;
    for (unsigned number = 1; std::getline(file, raw); ++number) {
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#')
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            return fail(number, "expected \"server = URL\"");
        const std::string key = trim(line.substr(0, equals));
        const std::string value = trim(line.substr(equals + 1));
        if (key != "server")
            return fail(number, "unknown setting \"" + key + "\" (expected \"server = URL\")");
        // A second server line is refused even when it repeats the same URL.
        if (serverLine != 0)
            return fail(number, "server set again (first on line " + std::to_string(serverLine) + ")");
        if (!isHttpUrl(value))
            return fail(number, "server URL must begin with http:// or https://");
        serverLine = number;
        choice.url = value;
        choice.source = path + " line " + std::to_string(number);
    }
    // bad() marks a read failure; reaching end of file sets only eof and fail, which ends the loop
    // normally.
    if (file.bad()) {
        choice.error = "Cannot read configuration file " + path + ": " + strerror(errno);
        return FileResult::Error;
    }
    return serverLine != 0 ? FileResult::Found : FileResult::NoServer;
}

std::string homeDirectory()
{
    const char* home = getenv("HOME");
    // HOME wins when set and non-empty; the library lookup is the fallback, and an empty result
    // means no user file is searched.
    if (home != nullptr && home[0] != '\0')
        return home;
    char buffer[2048];
    if (aDirectory_GetHomeDirectory(buffer, sizeof buffer) == aErrNone)
        return buffer;
    return std::string();
}

}  // namespace

ServerUrlChoice chooseServerUrl(const ServerUrlInputs& inputs)
{
    ServerUrlChoice choice;
    if (inputs.flagUrl != nullptr) {
        choice.url = inputs.flagUrl;
        choice.source = "-u";
        return choice;
    }
    if (inputs.environmentUrl != nullptr && inputs.environmentUrl[0] != '\0') {
        choice.url = inputs.environmentUrl;
        choice.source = "TESSALINE_UPDATE_URL";
        return choice;
    }
    for (const std::string* path : {&inputs.userFile, &inputs.systemFile}) {
        if (path->empty())
            continue;
        switch (readConfigFile(*path, choice)) {
        case FileResult::Found:
        case FileResult::Error: return choice;
        case FileResult::Missing:
        case FileResult::NoServer: break;
        }
    }
    choice.url = inputs.builtInUrl;
    choice.source = "built-in default";
    return choice;
}

ServerUrlInputs serverUrlInputsFromEnvironment(const char* flagUrl, const char* builtInUrl)
{
    ServerUrlInputs inputs;
    inputs.flagUrl = flagUrl;
    inputs.environmentUrl = getenv("TESSALINE_UPDATE_URL");
    inputs.builtInUrl = builtInUrl;

    // A relative XDG_CONFIG_HOME is invalid and ignored.
    const char* xdg = getenv("XDG_CONFIG_HOME");
    // An absolute XDG_CONFIG_HOME holds the user file directly; otherwise it is looked for under
    // $HOME/.config.
    if (xdg != nullptr && xdg[0] == '/') {
        inputs.userFile = BuildPath(xdg, kConfigName, nullptr);
    } else {
        const std::string home = homeDirectory();
        if (!home.empty())
            inputs.userFile = BuildPath(home.c_str(), ".config", kConfigName, nullptr);
    }
    const char* sysconf = getenv("TESSALINE_SYSCONFDIR");
    // A non-empty TESSALINE_SYSCONFDIR replaces /etc as the directory the system file is looked up
    // under.
    inputs.systemFile =
        BuildPath(sysconf != nullptr && sysconf[0] != '\0' ? sysconf : kSystemConfigDir, kConfigName, nullptr);
    return inputs;
}

bool resolveServerUrl(UpdaterDisplayInterface& display, Parameters& params)
{
    const ServerUrlChoice choice = chooseServerUrl(
        serverUrlInputsFromEnvironment(params.serverUrlGiven ? params.serverUrl.c_str() : nullptr, kDefaultServerUrl));
    if (!choice.error.empty()) {
        display.message(UpdaterDisplayInterface::MSG_ERROR, "%s", choice.error.c_str());
        return false;
    }
    // params.serverUrl is replaced only on success; on error it keeps the parsed value.
    params.serverUrl = choice.url;
    Log::log(DEBUG_APP, "Update server %s (from %s)\n", choice.url.c_str(), choice.source.c_str());
    return true;
}
