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
// libzmq hands sockets and message data between threads through lock-free
// queues that ThreadSanitizer cannot see (libzmq and CZMQ are not built
// instrumented); our own fields stay checked. CZMQ hands the beacon interface
// text to its beacon thread the same way: the text's later replacement (under
// our lock, after the beacon has answered its configuration) looks like a race.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libzmq.so.5\nrace:libzmq.so.5\ncalled_from_lib:libczmq.so.4\nrace:libczmq.so.4\n"
           "race:zsys_set_interface\n";
}
#endif
