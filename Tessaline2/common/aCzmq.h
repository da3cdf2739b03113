// CZMQ set up for use inside a library.
#ifndef TESSALINE_ACZMQ_H
#define TESSALINE_ACZMQ_H

// Call before the first CZMQ actor or socket: keeps CZMQ from installing its own
// SIGINT/SIGTERM handlers, which would leave the application deaf to Ctrl-C.
// Idempotent and thread-safe.
void aCzmq_Init();

#endif
