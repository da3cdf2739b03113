/*
 * Runs one blocking HTTP GET through the lazily loaded libcurl table and fills an HTTPResponse.
 * GET builds the URL and creates a handle owned by a unique_ptr. It sets options in a chain that
 * stops at the first failure and gives one ReceiveContext to both the write callback and the
 * progress callback. The write callback enforces the reply-size cap and pre-sizes the body. The
 * progress callback raises the time limit once the server announces a size, and aborts when that
 * limit passes. After the transfer, the flags those callbacks set are checked before libcurl's
 * code, so the thrown message names the real cause.
 */
#include "HTTPRequest.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "CurlLibrary.h"
#include "Log.h"

namespace {

// State shared by _rcv_data and _progress for one GET. It lives on GET's stack, so it must outlive
// easy_perform.
struct ReceiveContext {
    const CurlLibrary* curl;
    HTTPResponse* response;
    CURL* handle;
    // Set on the first data chunk, so the announced length is read and reserved at most once.
    bool sized;
    bool tooLarge;
    std::chrono::steady_clock::time_point start;
    long baseLimitS;  // read from the environment once per request
    long limitS;      // time limit in force, grows once the size is announced
    bool timedOut;
};

// Aborts the transfer once it has taken longer than the time limit for the
// size announced so far.
int _progress(void* context, curl_off_t announced, curl_off_t, curl_off_t, curl_off_t)
{
    auto* ctx = static_cast<ReceiveContext*>(context);
    // announced is libcurl's expected download total, 0 while unknown, so the limit stays at the
    // base until a length arrives. For example, a 120 s base with 1 MiB announced gives 120 +
    // 1048576 / 16384 = 184 s.
    ctx->limitS = HTTPRequest::TimeLimitFor(ctx->baseLimitS, announced > 0 ? static_cast<uint64_t>(announced) : 0);
    const auto elapsed = std::chrono::steady_clock::now() - ctx->start;
    if (elapsed < std::chrono::seconds(ctx->limitS))
        return 0;
    ctx->timedOut = true;
    return 1;
}

bool envFlag(const char* name)
{
    const char* text = std::getenv(name);
    // Only the exact text "1" counts; "true", "yes" or "01" leave the flag off.
    return text != nullptr && std::strcmp(text, "1") == 0;
}

bool isHttps(const std::string& url)
{
    return url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
}

CURLcode setTlsOptions(const CurlLibrary& curl, CURL* h, const std::string& url)
{
    // With the insecure flag set, both checks are switched off for every URL. The one-time warning
    // is logged only for an https URL, the only case where verification would have applied.
    if (envFlag("TESSALINE_TLS_INSECURE")) {
        if (isHttps(url)) {
            static std::once_flag warned;
            std::call_once(warned, [] {
                Log::log(0, "Warning: TESSALINE_TLS_INSECURE=1: the update server's certificate is not verified; "
                            "firmware from it is not authenticated\n");
            });
        }
        CURLcode rc = curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        return rc == CURLE_OK ? curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L) : rc;
    }
    CURLcode rc = curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK)
        rc = curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The bundle replaces libcurl's CA file; the system's CA directory stays
    // in use, so the bundle adds to the system's trust.
    const char* extra = std::getenv("TESSALINE_CA_FILE");
    if (rc == CURLE_OK && extra != nullptr && *extra != '\0')
        rc = curl.easy_setopt(h, CURLOPT_CAINFO, extra);
    return rc;
}

long envLong(const char* name, long fallback, long minimum, long maximum)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // Rejects trailing text such as "30s", a text with no digits, overflow (errno set) and values
    // outside the range. Each rejection is logged and the fallback is used.
    if (errno != 0 || end == text || *end != '\0' || value < minimum || value > maximum) {
        Log::log(0, "Ignoring %s=%s: expected a number from %ld to %ld\n", name, text, minimum, maximum);
        return fallback;
    }
    return value;
}

size_t _rcv_data(void* data, size_t size, size_t count, void* context)
{
    auto* ctx = static_cast<ReceiveContext*>(context);
    const size_t length = size * count;
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.*s]\n", static_cast<int>(size),
             static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(context)),
             static_cast<int>(std::min<size_t>(length, 100)), static_cast<const char*>(data));

    const size_t held = ctx->response->body().size();
    // Written as a subtraction so it cannot overflow: held never exceeds kMaxReplyBytes, because
    // every earlier chunk passed this test. Returning a count other than length makes libcurl end
    // the transfer with a write error.
    if (length > HTTPRequest::kMaxReplyBytes - held) {
        ctx->tooLarge = true;
        return 0;  // makes libcurl abandon the transfer
    }
    if (!ctx->sized) {
        ctx->sized = true;
        curl_off_t announced = -1;
        // The reservation is skipped when no length was announced or the length exceeds the cap,
        // so an inflated Content-Length cannot force a huge allocation up front.
        if (ctx->curl->easy_getinfo(ctx->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0 && static_cast<uint64_t>(announced) <= HTTPRequest::kMaxReplyBytes)
            ctx->response->reserve(static_cast<size_t>(announced));
    }
    ctx->response->process(static_cast<const char*>(data), length);
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(length));
    return length;
}

struct HandleDeleter {
    const CurlLibrary* curl;
    void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};

}  // namespace

long HTTPRequest::ConnectTimeoutMs()
{
    // Accepted range is 1 to 600000 ms; an empty, malformed or out-of-range value falls back to
    // the 10 s default.
    return envLong("UPDATER_HTTP_CONNECT_TIMEOUT_MS", kDefaultConnectTimeoutMs, 1, 600000);
}

long HTTPRequest::StallTimeoutS()
{
    return envLong("UPDATER_HTTP_STALL_TIMEOUT_S", kDefaultStallTimeoutS, 1, 3600);
}

long HTTPRequest::TimeLimitS()
{
    return envLong("UPDATER_HTTP_TIME_LIMIT_S", kDefaultTimeLimitS, 1, 86400);
}

long HTTPRequest::TimeLimitFor(uint64_t size)
{
    return TimeLimitFor(TimeLimitS(), size);
}

long HTTPRequest::TimeLimitFor(long baseS, uint64_t size)
{
    // The extra seconds are capped at the time a full-size reply needs at the minimum rate:
    // 268435456 / 16384 = 16384 s.
    const uint64_t extra = size / kMinimumRate;
    return baseS + static_cast<long>(std::min<uint64_t>(extra, kMaxReplyBytes / kMinimumRate));
}

std::string HTTPRequest::BuildURL(const char* url, const std::map<std::string, std::string>& params)
{
    // A null base becomes empty, and the last parameter keeps its trailing '&'. For example,
    // {op=hi, rv=2} appends "?op=hi&rv=2&".
    std::string request = url ? url : "";
    if (!params.empty()) {
        request += '?';
        for (const auto& [key, value] : params) {
            request += key;
            request += '=';
            request += value;
            request += '&';
        }
    }
    return request;
}

HTTPResponse HTTPRequest::GET(const char* url, std::map<std::string, std::string>& params)
{
    const CurlLibrary& curl = CurlLibrary::Get();
    // The deleter releases the handle through the same table; unique_ptr does not call it for a
    // null handle.
    std::unique_ptr<CURL, HandleDeleter> handle(curl.easy_init(), HandleDeleter{&curl});
    const std::string request = BuildURL(url, params);
    HTTPResponse response(request.c_str());
    if (!handle)
        throw std::runtime_error("Could not create curl instance");

    // The base limit is read from the environment once here, so _progress does not call getenv on
    // every progress tick.
    const long baseLimitS = TimeLimitS();
    ReceiveContext context{&curl,      &response,  handle.get(), false, false, std::chrono::steady_clock::now(),
                           baseLimitS, baseLimitS, false};
    CURL* h = handle.get();
    // libcurl writes its detailed message here on failure; starting empty lets GET tell whether it
    // did.
    char errorText[CURL_ERROR_SIZE] = "";
    // Each later setopt runs only while rc is still CURLE_OK, so the first failing option's code
    // is the one reported.
    CURLcode rc = curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, _rcv_data);
    if (rc == CURLE_OK)
        rc = curl.easy_setopt(h, CURLOPT_WRITEDATA, &context);
    if (rc == CURLE_OK)
        rc = curl.easy_setopt(h, CURLOPT_URL, request.c_str());
    if (rc == CURLE_OK)
        rc = curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    if (rc == CURLE_OK)
        rc = setTlsOptions(curl, h, request);
    if (rc == CURLE_OK) {
        // Turning off a feature this libcurl lacks is not an error.
        rc = curl.easy_setopt(h, CURLOPT_SSL_VERIFYSTATUS, 0L);
        if (rc == CURLE_NOT_BUILT_IN || rc == CURLE_UNKNOWN_OPTION)
            rc = CURLE_OK;
    }
    // The request may run on a worker thread: no signals for resolver time-outs.
    if (rc == CURLE_OK)
        rc = curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Only web URLs: a file:// or other scheme in -u must not be followed.
    if (rc == CURLE_OK)
        rc = curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (rc == CURLE_OK)
        rc = curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeoutMs());
    // Together with the next option: if fewer than 1 byte per second arrives for the whole stall
    // time, libcurl drops the connection.
    if (rc == CURLE_OK)
        rc = curl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    if (rc == CURLE_OK)
        rc = curl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, StallTimeoutS());
    if (rc == CURLE_OK)
        rc = curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, _progress);
    if (rc == CURLE_OK)
        rc = curl.easy_setopt(h, CURLOPT_XFERINFODATA, &context);
    if (rc == CURLE_OK)
        rc = curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    if (rc == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", request.c_str());
        rc = curl.easy_perform(h);
    }
    long status = 0;
    if (rc == CURLE_OK)
        rc = curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    // Both callbacks abort through libcurl, which then leaves only a generic error in rc. Checking
    // their flags first gives the specific cause.
    if (context.tooLarge)
        throw std::runtime_error("Reply larger than " + std::to_string(kMaxReplyBytes) + " bytes");
    if (context.timedOut)
        throw std::runtime_error("No complete reply within " + std::to_string(context.limitS) + " s");
    if (rc != CURLE_OK) {
        // Uses libcurl's detailed message if there is one, otherwise the text for the code, and
        // appends the OS error text when the failure carried one.
        std::string cause = errorText[0] != '\0' ? errorText : curl.easy_strerror(rc);
        long systemError = 0;
        if (curl.easy_getinfo(h, CURLINFO_OS_ERRNO, &systemError) == CURLE_OK && systemError != 0)
            cause += std::string(" (") + std::strerror(static_cast<int>(systemError)) + ")";
        throw std::runtime_error(cause);
    }

    // Reached for any HTTP status, 4xx and 5xx included; the caller decides what the status means.
    response.set_status(status);
    return response;
}
