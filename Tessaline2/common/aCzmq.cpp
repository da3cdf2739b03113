// CZMQ set up for use inside a library.
#include "aCzmq.h"

#include <czmq.h>

#include <mutex>

void aCzmq_Init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        zsys_handler_set(nullptr);
        zsys_init();
    });
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESSALINE_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TESSALINE_TSAN 1
#endif

#ifdef TESSALINE_TSAN
// CZMQ hands the beacon interface text to its beacon thread through libzmq pipes,
// which ThreadSanitizer cannot see into: the text's later replacement (under our
// lock, after the beacon has answered its configuration) looks like a race.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:zsys_set_interface\n";
}
#endif
