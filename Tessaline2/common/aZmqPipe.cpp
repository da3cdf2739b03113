/*
 * Joins two CZMQ sockets over an in-process endpoint. The endpoint is named from the caller's
 * label and a process-wide number, so each pipe gets its own endpoint.
 */
#include "aZmqPipe.h"

#include <atomic>

#include "aDefs.h"

bool aZmqPipe_Join(zsock_t* bound, zsock_t* connected, const char* name)
{
    static std::atomic<unsigned> count{0};
    // The counter keeps endpoint names unique even when two pipes share a label.
    const unsigned number = count++;
    if (bound == nullptr || connected == nullptr || zsock_bind(bound, "inproc://tessaline-%s-%u", name, number) != 0 ||
        zsock_connect(connected, "inproc://tessaline-%s-%u", name, number) != 0) {
        aDebug_Printf(aDEBUG_SERVER | aDEBUG_CLIENT, "%s pipe: connecting fail\n", name);
        return false;
    }
    aDebug_Printf(aDEBUG_SERVER | aDEBUG_CLIENT, "%s pipe: connected\n", name);
    return true;
}
