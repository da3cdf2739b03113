/*
 * Serves scripted HTTP replies from a background thread, one connection at a time. The constructor
 * binds an ephemeral loopback port and starts the thread. The thread polls for connections, reads
 * each request head up to the blank line, records the target under the mutex, asks the handler for
 * a reply and writes it in one of four ways: plain, chunked, stalled or dripped. The atomic stop
 * flag is the one signal between the threads; every loop tests it so that the destructor's join
 * can return. Tests call url() and targets() from their own thread while the server runs.
 */
#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests of the update-server
// client. It answers each request with what the handler returns and records
// the request targets. Every wait is bounded; the destructor stops and joins.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// serve() checks the modes in this order: chunkSize, then stallAfterHeaders, then dripIntervalMs,
// so a nonzero chunkSize overrides the other two; with all three unset the body goes out after a
// Content-Length header.
struct CannedReply {
    int status = 200;
    std::string body;
    size_t chunkSize = 0;            // >0: send the body with chunked encoding in pieces this size
    bool stallAfterHeaders = false;  // announce the body, then send nothing more
    int dripIntervalMs = 0;          // >0: send the body one byte at a time, this far apart
};

class LoopbackHttpServer {
public:
    using Handler = std::function<CannedReply(const std::string& target)>;

    // Because addr is zero-initialised, sin_port is 0 and the kernel picks a free port, which
    // getsockname reads back. The thread starts last, so run() sees listener_ and port_ already
    // set.
    explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listener_ < 0)
            throw std::runtime_error("socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // Any failure here closes the listener before throwing, so a failed construction leaks no
        // descriptor; the backlog of 8 holds connections that arrive while one is being served.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(listener_);
            throw std::runtime_error("bind/listen");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    // Setting stop_ first makes run(), serve() and sendAll() leave their loops once the current
    // wait of at most about 50 ms ends, so join() returns; the listener is closed only after the
    // thread has stopped polling it.
    ~LoopbackHttpServer()
    {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // The default path matches the "/cgi/u" prefix that the tests expect in recorded targets.
    std::string url(const std::string& path = "/cgi/u") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Returns a copy taken under the lock, so callers can read it while the server thread appends.
    std::vector<std::string> targets() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return targets_;
    }

    // A loopback port on which nothing listens (for connection failures).
    static int ClosedPort()
    {
        // The socket is bound but never listened on, then closed, so a connection to the returned
        // port is refused; bind and getsockname results are not checked.
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(s);
        return ntohs(addr.sin_port);
    }

private:
    // Returns true when poll reports any event within the timeout; for a client this includes a
    // peer that has closed, which the caller's recv then sees as 0.
    bool waitReadable(int fd, int timeoutMs)
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) > 0;
    }

    // A second connection waits in the backlog until serve() returns, and the 50 ms poll lets the
    // loop notice stop_ without blocking in accept.
    void run()
    {
        while (!stop_) {
            if (!waitReadable(listener_, 50))
                continue;
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0)
                continue;
            serve(client);
            ::close(client);
        }
    }

    // send may write only part of the buffer, hence the loop; MSG_NOSIGNAL makes a closed peer
    // yield an error instead of SIGPIPE, and any error or stop_ ends the write silently.
    void sendAll(int fd, const std::string& data)
    {
        size_t sent = 0;
        while (sent < data.size() && !stop_) {
            ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
    }

    // Only the request head is read and any request body is ignored; the loop gives up after 10
    // seconds, on stop_, or when the peer closes.
    void serve(int client)
    {
        std::string head;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (stop_ || std::chrono::steady_clock::now() > deadline)
                return;
            if (!waitReadable(client, 50))
                continue;
            char buffer[4096];
            ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            head.append(buffer, static_cast<size_t>(n));
        }
        // The target lies between the first two spaces of the request line, e.g. "GET
        // /cgi/u?op=hi&rv=2& HTTP/1.1" gives "/cgi/u?op=hi&rv=2&".
        const size_t start = head.find(' ') + 1;
        const std::string target = head.substr(start, head.find(' ', start) - start);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The target is recorded before the handler runs, so even a stalled or dripped reply
            // leaves its request in targets().
            targets_.push_back(target);
        }
        const CannedReply reply = handler_(target);
        // The reason phrase is a fixed "X"; Connection: close matches run() closing the socket
        // after each reply.
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
        if (reply.chunkSize > 0) {
            out += "Transfer-Encoding: chunked\r\n\r\n";
            sendAll(client, out);
            // Each piece is sent as a hex size line, the data and CRLF: a 100004-byte body with
            // chunkSize 7 makes 14286 pieces of "7" and a last piece "2", then the "0" terminator.
            // An empty body sends only the terminator.
            for (size_t i = 0; i < reply.body.size(); i += reply.chunkSize) {
                const std::string piece = reply.body.substr(i, reply.chunkSize);
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                sendAll(client, size + piece + "\r\n");
            }
            sendAll(client, "0\r\n\r\n");
            return;
        }
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        // The headers promise the body's length but nothing follows; incoming data is read and
        // discarded until the peer closes or the test ends.
        if (reply.stallAfterHeaders) {
            sendAll(client, out);
            // Hold the connection open until the client gives up or the test ends.
            while (!stop_) {
                if (waitReadable(client, 50)) {
                    char buffer[256];
                    if (::recv(client, buffer, sizeof buffer, 0) <= 0)
                        return;
                }
            }
            return;
        }
        // The poll doubles as the delay between bytes; data from the client ends the wait early
        // and a closed peer ends the reply. At 100 bytes and 200 ms this takes about 20 seconds.
        if (reply.dripIntervalMs > 0) {
            sendAll(client, out);
            for (size_t i = 0; i < reply.body.size() && !stop_; ++i) {
                if (waitReadable(client, reply.dripIntervalMs)) {
                    char buffer[256];
                    if (::recv(client, buffer, sizeof buffer, 0) <= 0)
                        return;  // the client gave up
                }
                sendAll(client, reply.body.substr(i, 1));
            }
            return;
        }
        sendAll(client, out + reply.body);
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it on the test thread while the server thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards only targets_; mutable so the const targets() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
};
