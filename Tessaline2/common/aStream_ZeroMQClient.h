// Client stream of network sharing: bytes travel as ZeroMQ messages to a
// sharing server's front end and back. One frame per packet written; frames
// from the server hold one or more packets in wire form back to back.
#pragma once

#include <cstdint>

#include "aStream.h"

// address: IPv4 in network byte order. The connection is made lazily, so a
// server that is not there yet is no error: reads answer aErrNotReady. Reads
// answer aErrIO once a server that was connected has gone away, until it
// comes back. *stream is null unless the result is aErrNone.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream);
