/*
 * Tests HTTPRequest in three ways: URL building, GET against a fresh loopback server for each
 * case, and the timeout settings read from environment variables. GET tests check what the client
 * got and also the target the server recorded. ScopedEnv sets a variable for one scope and
 * restores it, so tests do not leak settings into each other.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "HTTPRequest.h"
#include "LoopbackHttpServer.h"

namespace {

using Params = std::map<std::string, std::string>;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    // The old value is copied into a string because the pointer from getenv may not stay valid
    // after setenv; a null value unsets the variable.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old, hadOld_ = true;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // name_ is kept as a raw pointer, so the name must outlive the object, as the string literals
    // used here do.
    ~ScopedEnv()
    {
        if (hadOld_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::string old_;
    bool hadOld_ = false;
};

struct UrlCase {
    const char* base;
    Params params;
    const char* expected;
};

// Expects keys in std::map byte order, each pair followed by '&', values passed through unencoded,
// and an empty map leaving the base URL as it is.
TEST(HttpRequestUrl, KeysInByteOrderEachFollowedByAmpersandNoEncoding)
{
    const UrlCase cases[] = {
        {"http://h/cgi/u", {{"rv", "2"}, {"op", "hi"}}, "http://h/cgi/u?op=hi&rv=2&"},
        {"http://h/cgi/u", {}, "http://h/cgi/u"},
        {"http://h/x", {{"b", ""}}, "http://h/x?b=&"},
        // Upper-case keys sort before lower-case ones (byte order).
        {"http://h/x", {{"a", "1"}, {"Z", "2"}}, "http://h/x?Z=2&a=1&"},
        // Values travel unchanged; callers encode reserved characters themselves.
        {"http://h/x", {{"fp", "A%20B"}, {"q", "a b&c"}}, "http://h/x?fp=A%20B&q=a b&c&"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HTTPRequest::BuildURL(c.base, c.params), c.expected) << c.expected;
}

// Each case builds its own server, so each has a new port and an empty target list; the last case
// sends 100004 bytes in 7-byte chunks.
TEST(HttpRequestGet, SendsQueryAndReturnsStatusAndBody)
{
    struct Case {
        CannedReply reply;
        long status;
    };
    const Case cases[] = {
        {{200, "ok\n123\nABC\n", 0, false}, 200},
        {{200, "", 0, false}, 200},                                 // empty body
        {{404, "no such thing", 0, false}, 404},                    // error status is not an exception
        {{302, "moved", 0, false}, 302},                            // redirects are not followed
        {{200, std::string(100000, 'x') + "tail", 7, false}, 200},  // many chunks, in order
    };
    for (const auto& c : cases) {
        LoopbackHttpServer server([&](const std::string&) { return c.reply; });
        Params params{{"rv", "2"}, {"op", "hi"}};
        const std::string url = server.url();
        HTTPResponse response = HTTPRequest::GET(url.c_str(), params);
        EXPECT_EQ(response.get_status(), c.status);
        EXPECT_EQ(response.body(), c.reply.body);
        EXPECT_STREQ(response.get_request(), (url + "?op=hi&rv=2&").c_str());
        // Exactly one recorded request also shows that the 302 case was not followed to a second
        // request.
        ASSERT_EQ(server.targets().size(), 1u);
        EXPECT_EQ(server.targets()[0], "/cgi/u?op=hi&rv=2&");
    }
}

TEST(HttpRequestGet, FailuresThrowWithLibcurlText)
{
    Params none;
    // A port with no listener makes the connection fail, and the message must name both the cause
    // and the host.
    const std::string closed = "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::ClosedPort()) + "/cgi/u";
    try {
        HTTPRequest::GET(closed.c_str(), none);
        FAIL() << "unreachable server did not throw";
    } catch (const std::runtime_error& e) {
        // The cause a user can act on, with where it happened.
        EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
    }
    // Only web schemes are followed.
    EXPECT_THROW(HTTPRequest::GET("file:///etc/hostname", none), std::runtime_error);
    EXPECT_THROW(HTTPRequest::GET("", none), std::runtime_error);
}

TEST(HttpRequestGet, StalledReplyIsAbandoned)
{
    // With a 1-second stall timeout, headers followed by silence must end in the "Operation too
    // slow" error.
    ScopedEnv stall("UPDATER_HTTP_STALL_TIMEOUT_S", "1");
    LoopbackHttpServer server([](const std::string&) { return CannedReply{200, "never sent", 0, true}; });
    Params none;
    const std::string url = server.url();
    try {
        HTTPRequest::GET(url.c_str(), none);
        FAIL() << "stalled transfer did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Operation too slow"), std::string::npos) << e.what();
    }
}

// A server that keeps the transfer above the stall rate but never finishes
// is cut off by the time limit, which grows with the size it announces.
TEST(HttpRequestGet, DrippingReplyEndsAtTheTimeLimit)
{
    // Dripping 100 bytes at 200 ms would take about 20 seconds, so only the 1-second limit can end
    // the transfer within the 15-second bound checked below.
    ScopedEnv limit("UPDATER_HTTP_TIME_LIMIT_S", "1");
    LoopbackHttpServer server([](const std::string&) {
        return CannedReply{200, std::string(100, 'x'), 0, false, 200};
    });
    Params none;
    const std::string url = server.url();
    const auto start = std::chrono::steady_clock::now();
    try {
        HTTPRequest::GET(url.c_str(), none);
        FAIL() << "dripping transfer did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No complete reply within 1 s");
    }
    // Generous: the point is that it ends, not how fast.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// The expectations fit one extra second per 16 KiB announced: 67108864 / 16384 = 4096, while 16383
// bytes adds nothing.
TEST(HttpRequestTimeouts, TimeLimitGrowsWithTheAnnouncedSize)
{
    ScopedEnv limit("UPDATER_HTTP_TIME_LIMIT_S", "10");
    EXPECT_EQ(HTTPRequest::TimeLimitFor(0), 10);
    EXPECT_EQ(HTTPRequest::TimeLimitFor(16 * 1024 - 1), 10);
    EXPECT_EQ(HTTPRequest::TimeLimitFor(64 * 1024 * 1024), 10 + 4096);
    // Declared after limit, so its destructor runs first and puts back "10", and limit's then
    // restores the original value.
    ScopedEnv unset("UPDATER_HTTP_TIME_LIMIT_S", nullptr);
    EXPECT_EQ(HTTPRequest::TimeLimitFor(0), 120);
}

// A value counts only when the whole text is a positive integer that fits; empty, non-numeric,
// trailing junk, zero, negative and overflowing values fall back to the defaults.
TEST(HttpRequestTimeouts, EnvironmentOverridesOnlyWhenValid)
{
    struct Case {
        const char* value;
        long connectMs;
        long stallS;
    };
    const Case cases[] = {
        {nullptr, HTTPRequest::kDefaultConnectTimeoutMs, HTTPRequest::kDefaultStallTimeoutS},
        {"", HTTPRequest::kDefaultConnectTimeoutMs, HTTPRequest::kDefaultStallTimeoutS},
        {"2", 2, 2},
        {"abc", HTTPRequest::kDefaultConnectTimeoutMs, HTTPRequest::kDefaultStallTimeoutS},
        {"5x", HTTPRequest::kDefaultConnectTimeoutMs, HTTPRequest::kDefaultStallTimeoutS},
        {"0", HTTPRequest::kDefaultConnectTimeoutMs, HTTPRequest::kDefaultStallTimeoutS},
        {"-3", HTTPRequest::kDefaultConnectTimeoutMs, HTTPRequest::kDefaultStallTimeoutS},
        {"99999999999999999999", HTTPRequest::kDefaultConnectTimeoutMs, HTTPRequest::kDefaultStallTimeoutS},
    };
    for (const auto& c : cases) {
        // Both variables get the same text, so one table covers both parsers; "2" means 2 ms for
        // the connect timeout and 2 s for the stall timeout.
        ScopedEnv a("UPDATER_HTTP_CONNECT_TIMEOUT_MS", c.value);
        ScopedEnv b("UPDATER_HTTP_STALL_TIMEOUT_S", c.value);
        EXPECT_EQ(HTTPRequest::ConnectTimeoutMs(), c.connectMs) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(HTTPRequest::StallTimeoutS(), c.stallS) << (c.value ? c.value : "(unset)");
    }
}

}  // namespace
