#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "HTTPResponse.h"

// Blocking HTTP GET for the update-server client; one libcurl handle per call.
//
// A dead, stalled or dripping server must not hang the updater, so every
// request is bounded: the connection must be made within the connect
// time-out, the transfer is abandoned when less than one byte per second
// arrives during the stall time-out, and the whole request must end within
// its time limit: the base limit plus one second per kMinimumRate bytes of
// the size the server announced. The bounds can be changed through the
// environment (UPDATER_HTTP_CONNECT_TIMEOUT_MS, UPDATER_HTTP_STALL_TIMEOUT_S,
// UPDATER_HTTP_TIME_LIMIT_S).
//
// https peers are verified (certificate chain and host name) against the
// system's CA store; TESSALINE_CA_FILE names an extra CA bundle, and
// TESSALINE_TLS_INSECURE=1 turns verification off (with a warning).
class HTTPRequest {
public:
    static constexpr long kDefaultConnectTimeoutMs = 10000;
    static constexpr long kDefaultStallTimeoutS = 30;
    static constexpr long kDefaultTimeLimitS = 120;
    // Slowest transfer rate the time limit allows for an announced size.
    static constexpr long kMinimumRate = 16 * 1024;
    // Far above any firmware file; stops a runaway reply from eating memory.
    static constexpr size_t kMaxReplyBytes = 256u * 1024u * 1024u;

    // Throws std::runtime_error when the request cannot be made or completed.
    // HTTP error statuses are not failures: check get_status().
    static HTTPResponse GET(const char* url, std::map<std::string, std::string>& params);

    // Base URL, then "?key=value&" per parameter in key order (no encoding).
    static std::string BuildURL(const char* url, const std::map<std::string, std::string>& params);

    static long ConnectTimeoutMs();
    static long StallTimeoutS();
    static long TimeLimitS();
    // Seconds a request may take when the server announces `size` bytes (0: none announced).
    static long TimeLimitFor(uint64_t size);
    static long TimeLimitFor(long baseS, uint64_t size);
};
