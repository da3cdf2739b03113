// For a test binary that runs ZeroMQ threads: libzmq hands sockets and message
// data between threads through lock-free queues that ThreadSanitizer cannot see
// (libzmq and CZMQ are not built instrumented); our own fields stay checked. Include in one file
// of the binary.
#pragma once

extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libzmq.so.5\nrace:libzmq.so.5\ncalled_from_lib:libczmq.so.4\nrace:libczmq.so.4\n";
}
