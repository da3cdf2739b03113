// A module's side of a TCP/IP link for the benchmarks: listens on loopback,
// takes one connection on its own thread and answers each whole packet it
// receives. Without an answer procedure it only holds the connection.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

// Appends the answer to one packet (address, size, data) to `out`.
using AnswerProc = std::function<void(const uint8_t* packet, std::vector<uint8_t>& out)>;

// The answers to the whole packets at the front of `pending`, which are taken from it.
inline std::vector<uint8_t> AnswerPackets(std::vector<uint8_t>& pending, const AnswerProc& answer)
{
    std::vector<uint8_t> out;
    size_t used = 0;
    while (pending.size() - used >= 2 && pending.size() - used >= 2u + pending[used + 1]) {
        answer(pending.data() + used, out);
        used += 2u + pending[used + 1];
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    return out;
}

inline void NoDelay(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class LoopbackPeer {
public:
    explicit LoopbackPeer(AnswerProc answer) : answer_(std::move(answer))
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 1);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~LoopbackPeer()
    {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;
    uint16_t port() const { return port_; }

private:
    void Run()
    {
        pollfd p{listener_, POLLIN, 0};
        while (!stop_ && poll(&p, 1, 100) == 0) {}
        if (stop_)
            return;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        NoDelay(fd);
        std::vector<uint8_t> pending;
        uint8_t buf[4096];
        while (!stop_) {
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 100) <= 0)
                continue;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            if (!answer_)
                continue;
            pending.insert(pending.end(), buf, buf + n);
            const std::vector<uint8_t> out = AnswerPackets(pending, answer_);
            if (!out.empty())
                send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
        close(fd);
    }

    AnswerProc answer_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
