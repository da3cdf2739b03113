// Makes one sharing server findable: a multicast responder on loopback (local
// mode), or a beacon that publishes the server's specifier while clients search.
#ifndef TESSALINE_ASERVERDISCOVERY_H
#define TESSALINE_ASERVERDISCOVERY_H

#include <cstdint>

#include "aError.h"
#include "aLinkSpec.h"

typedef struct aServerDiscovery aServerDiscovery;

// Starts the discovery thread and returns once it listens, or null when it
// cannot (no free request port on loopback, no beacon on that interface).
// spec: the server's network specifier, copied; its ipAddress is replaced by
// the address published (aServerDiscovery_GetAddress). A specifier with model 0
// is never published.
// localOnly: answer multicast requests on 127.0.0.1 (request port 9850+k, reply
// port 9950+k). Otherwise beacon on interfaceText, a dotted IPv4 address.
aServerDiscovery* aServerDiscovery_Start(const linkSpec* spec, bool localOnly, const char* interfaceText);

// Replaces the specifier published from now on (for example once the model is
// known); ipAddress is replaced as above. Safe while the thread runs.
aErr aServerDiscovery_SetSpec(aServerDiscovery* discovery, const linkSpec* spec);

// IPv4 address (network byte order) that answers carry: 127.0.0.1 in local
// mode, the beacon's host address otherwise; 0 for null.
uint32_t aServerDiscovery_GetAddress(const aServerDiscovery* discovery);

// Offset k of the request port 9850+k in local mode; -1 for a beacon or null.
int aServerDiscovery_GetPortOffset(const aServerDiscovery* discovery);

// Stops and joins the thread, closes every socket and the beacon, frees the
// record and clears the pointer; aErrParam when there is none.
aErr aServerDiscovery_Stop(aServerDiscovery** discovery);

#endif
