/*
 * Opens libcurl at run time and binds the six easy-interface functions that the request code calls
 * through a CurlLibrary table. sLoad opens the library and looks up the symbols. Get runs sLoad
 * once and keeps its Loaded result in a function-local static. It then either returns the table or
 * throws the stored error, so a failed load is never retried and every later call throws the same
 * message.
 */
#include "CurlLibrary.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace {

// The name the linker records for the libcurl4 package's library.
constexpr const char* kLibraryName = "libcurl.so.4";

struct Loaded {
    CurlLibrary api{};
    std::string error;  // empty when api is complete
};

// A missing symbol leaves its slot untouched, and only the first missing name is kept in error.
// Later lookups still run, but the message names the earliest gap.
template <typename Function> void sResolve(void* library, const char* name, Function& slot, std::string& error)
{
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        if (error.empty())
            error = std::string(kLibraryName) + " lacks " + name;
        return;
    }
    slot = reinterpret_cast<Function>(symbol);
}

Loaded sLoad()
{
    Loaded loaded;
    // Never closed: the library stays until the process ends.
    void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* cause = dlerror();
        loaded.error = std::string("Cannot load libcurl: ") + (cause != nullptr ? cause : kLibraryName);
        return loaded;
    }
    CurlLibrary& api = loaded.api;
    sResolve(library, "curl_easy_init", api.easy_init, loaded.error);
    sResolve(library, "curl_easy_setopt", api.easy_setopt, loaded.error);
    sResolve(library, "curl_easy_perform", api.easy_perform, loaded.error);
    sResolve(library, "curl_easy_getinfo", api.easy_getinfo, loaded.error);
    sResolve(library, "curl_easy_strerror", api.easy_strerror, loaded.error);
    sResolve(library, "curl_easy_cleanup", api.easy_cleanup, loaded.error);
    return loaded;
}

}  // namespace

const CurlLibrary& CurlLibrary::Get()
{
    static const Loaded loaded = sLoad();
    if (!loaded.error.empty())
        throw std::runtime_error(loaded.error);
    return loaded.api;
}
