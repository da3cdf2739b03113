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
