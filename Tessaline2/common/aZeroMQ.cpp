/*
 * Starts CZMQ exactly once per process, whichever thread calls first.
 */
#include "aZeroMQ.h"

#include <czmq.h>

#include <mutex>

void aZeroMQ_Init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        zsys_init();
        zsys_handler_reset();
    });
}
