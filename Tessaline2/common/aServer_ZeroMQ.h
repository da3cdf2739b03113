// Network sharing server: one module's direct link served to many clients
// over ZeroMQ. Requests go to the module one at a time and each answer goes
// back to the client that asked; stream samples go to the clients that
// enabled streaming. Made and owned by the link registry (aLink_CreateServer).
#pragma once

#include <cstdint>

#include "aError.h"

struct aServer;

// Null when the link id is unknown or its link is not USB, TCP/IP or serial.
// interfaceAddress: IPv4 in network byte order, 0 means 127.0.0.1; with
// localOnly the server listens on loopback only.
aServer* aServer_Create(uint32_t linkId, uint32_t interfaceAddress, bool localOnly);
// Binds the sockets and starts the threads; aErrResource when any of it fails.
aErr aServer_Start(aServer* server);
// Stops and joins every thread, closes every socket, frees the server and
// clears the pointer.
aErr aServer_Destroy(aServer** server);

aErr aServer_GetPort(aServer* server, uint16_t* port);
aErr aServer_GetInterface(aServer* server, uint32_t* address);
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
aErr aServer_SetModel(aServer* server, uint8_t model);
// Forgets every client waiting for an answer.
aErr aServer_FlushFIFO(aServer* server);
// Messages lost because a client, or a pipe between the server's threads,
// could not take them at once.
aErr aServer_GetDroppedCount(aServer* server, uint32_t* dropped);
