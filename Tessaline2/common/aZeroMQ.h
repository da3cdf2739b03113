// Process-wide ZeroMQ set-up shared by the sharing server and client stream.
#pragma once

// Starts CZMQ once. CZMQ would take SIGINT and SIGTERM for itself; the
// program's own handling is put back, so an interrupt still reaches it.
void aZeroMQ_Init();
