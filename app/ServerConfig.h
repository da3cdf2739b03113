// Where the update server's URL comes from: -u, then TESSALINE_UPDATE_URL,
// then the user's and the system's updater.conf, then the built-in default.
#pragma once

#include <string>

struct Parameters;
class UpdaterDisplayInterface;

// Everything the choice depends on, so that it can be made without touching
// the real environment or /etc.
struct ServerUrlInputs {
    const char* flagUrl = nullptr;         // -u value, null when not given
    const char* environmentUrl = nullptr;  // TESSALINE_UPDATE_URL, null or empty when unset
    std::string userFile;                  // empty: no user file to look at
    std::string systemFile;
    std::string builtInUrl;
};

struct ServerUrlChoice {
    std::string url;
    std::string source;  // for the debug log: "-u", a variable, "FILE line N", "built-in default"
    std::string error;   // non-empty when a configuration file is malformed or unreadable
};

ServerUrlChoice chooseServerUrl(const ServerUrlInputs& inputs);

// The inputs of this process: the -u value, the environment, the user's
// configuration directory ($XDG_CONFIG_HOME, else ~/.config) and the system's
// (/etc, or $TESSALINE_SYSCONFDIR so that tests need not touch /etc).
ServerUrlInputs serverUrlInputsFromEnvironment(const char* flagUrl, const char* builtInUrl);

// Sets params.serverUrl from the first source that has one and logs the source
// (topic DEBUG_APP). False, after reporting the file and line, when a
// configuration file is malformed.
bool resolveServerUrl(UpdaterDisplayInterface& display, Parameters& params);
