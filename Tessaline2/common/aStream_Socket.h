// A module's TCP connection as a non-blocking byte stream that reconnects by
// itself when the connection breaks, and keeps trying (paced) on later reads
// and writes while the module is away. Connects are bounded to a few seconds
// and end at once on aStream_Interrupt.
//
// Write results: aErrNone when every byte went out; aErrConnection when there
// is no connection, or it broke during the write (what was left unsent is
// dropped, never sent on the next connection); aErrWrite when the peer took
// no bytes for the whole retry budget.
#ifndef TESSALINE_ASTREAM_SOCKET_H
#define TESSALINE_ASTREAM_SOCKET_H

#include <cstdint>

#include "aStream.h"

// Pause after an attempt of a write that left bytes unsent, and the number of
// attempts after which the write gives up.
constexpr unsigned kSocketWriteRetryMs = 60;
constexpr unsigned kSocketWriteAttempts = 10;

// address: IPv4 in network byte order; port: host order. *stream is set to
// null first; every failure gives aErrResource and leaves nothing open.
aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream);

#endif
