// Pipes between the threads of one process (sharing server, client stream).
#pragma once

#include <czmq.h>

// Binds `bound` to a fresh in-process endpoint and connects `connected` to it.
// In-process endpoints cost no system call per message, unlike loopback TCP.
bool aZmqPipe_Join(zsock_t* bound, zsock_t* connected, const char* name);
