// IPv4 multicast sockets for the discovery of sharing servers on one host.
// Sockets have address reuse off, so binding a request port already held by a
// server fails: that is how clients find servers. Only the receivers of
// replies are shared between searches.
#ifndef TESSALINE_AMULTICAST_H
#define TESSALINE_AMULTICAST_H

#include <cstddef>
#include <cstdint>

// Group, ports and magic of the local-mode discovery.
constexpr const char* kMulticastGroup = "224.0.0.7";
constexpr int kMulticastRequestPort = 9850;
constexpr int kMulticastReplyPort = 9950;
constexpr int kMulticastPortCount = 50;
constexpr uint32_t kMulticastRequestMagic = 0xABCDDCBA;  // sent little-endian
constexpr int kMulticastReceiveTimeoutMs = 1000;

typedef struct aMulticast aMulticast;

// A socket for the group and port. Addresses are IPv4 in network byte order; an
// interface of 0 or 127.0.0.1 means loopback. A receiver binds the group address
// and the port (never the wildcard) and joins the group on the interface; a sender
// binds the interface. Both send through the interface with time to live 1,
// loopback on and a 1-second receive timeout. Null on any failure.
aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, int port, bool sender);

// A receiver as above that searches running at the same time can all bind
// (address reuse on); each gets a copy of every datagram to the group and
// port. For reply ports only: a request port must stay exclusive.
aMulticast* aMulticast_CreateSharedReceiver(uint32_t interfaceAddress, uint32_t groupAddress, int port);

// Sends to the group and port: the byte count, -1 on failure, -2 for null, -3 for a receiver.
int aMulticast_Send(aMulticast* multicast, const void* data, size_t length);

// Waits up to the receive timeout for one datagram: its length, -1 on failure or
// timeout, -2 for null, -3 for a sender. A datagram longer than size is cut to
// size but its whole length is returned, so it cannot pass for a shorter one.
int aMulticast_Receive(aMulticast* multicast, void* buffer, size_t size);

// File descriptor to poll for a datagram; -1 for null.
int aMulticast_Descriptor(const aMulticast* multicast);

// Closes the socket, frees the record and clears the pointer; -2 for null.
int aMulticast_Destroy(aMulticast** multicast);

#endif
