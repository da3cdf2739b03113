// A scripted module on a loopback TCP port: it records every packet the host
// sends, answers the address query, and hands everything else to the test's
// handler, which may answer through send(). Bounded everywhere: the thread
// polls in 50 ms steps and ends with the object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "aLinkSpec.h"

namespace objects_test {

// One framed packet as seen on the wire: a target address and its data bytes.
struct WirePacket {
    uint8_t address = 0;
    std::vector<uint8_t> data;
};

// Polls a condition every 10 ms, up to the bound.
inline bool waitUntil(const std::function<bool()>& predicate, int timeoutMs = 5000)
{
    // Bounded wait without notification, for conditions the peer does not signal.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class ScriptedPeer {
public:
    using Handler = std::function<void(const WirePacket& packet, ScriptedPeer& peer)>;

    // Binding to port 0 lets the system choose a free loopback port, read back through
    // getsockname. If any step fails, m_port stays 0.
    explicit ScriptedPeer(Handler handler = nullptr) : m_handler(std::move(handler))
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(local);
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 && listen(m_listen, 4) == 0 &&
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&local), &length) == 0)
            m_port = ntohs(local.sin_port);
        // The thread starts last, once the listening socket exists.
        m_thread = std::thread([this] { run(); });
    }

    // The thread sees m_stop within one 50 ms poll. The sockets close only after the join, so run
    // never uses a closed descriptor.
    ~ScriptedPeer()
    {
        m_stop = true;
        m_thread.join();
        closeConnection();
        close(m_listen);
    }

    uint16_t port() const { return m_port; }

    // Specifier of this peer as a TCP/IP module.
    linkSpec spec(uint32_t serialNumber = 0x00C0FFEE) const
    {
        linkSpec s{};
        s.type = TCPIP;
        s.serialNumber = serialNumber;
        s.ipAddress = htonl(INADDR_LOOPBACK);
        s.ipPort = m_port;
        return s;
    }

    // Address the module announces; 0: it never answers the address query.
    void setAddress(uint8_t address) { m_address = address; }

    void send(uint8_t address, const std::vector<uint8_t>& data)
    {
        // Frame layout is address, length byte, data. The length is cut to one byte, so data must
        // stay under 256 bytes.
        std::vector<uint8_t> wire{address, static_cast<uint8_t>(data.size())};
        wire.insert(wire.end(), data.begin(), data.end());
        // Held so that a send cannot race run closing or replacing the connection.
        std::lock_guard<std::mutex> lock(m_sendMutex);
        if (m_connection >= 0)
            (void)::send(m_connection, wire.data(), wire.size(), MSG_NOSIGNAL);
    }

    // Packets received so far, except heartbeat answers and route packets.
    std::vector<WirePacket> received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    void clearReceived()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.clear();
    }
    size_t count(const std::function<bool(const WirePacket&)>& match)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const WirePacket& p : m_received)
            n += match(p) ? 1 : 0;
        return n;
    }
    int connections() const { return m_connections; }
    int closedConnections() const { return m_closed; }

    // Waits (bounded) until the predicate over this peer holds.
    bool waitFor(const std::function<bool()>& predicate, int timeoutMs = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate runs with m_mutex released, because it usually calls received() or
        // count(), which lock the same mutex and would otherwise deadlock.
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            lock.unlock();
            const bool done = predicate();
            lock.lock();
            return done;
        });
    }

private:
    void closeConnection()
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        if (m_connection >= 0) {
            close(m_connection);
            m_connection = -1;
        }
    }

    // Serves one connection at a time, polling the listener when there is none and the connection
    // otherwise. Bytes gather in `pending` until whole frames can be cut from them.
    void run()
    {
        std::vector<uint8_t> pending;
        while (!m_stop) {
            int connection;
            {
                std::lock_guard<std::mutex> lock(m_sendMutex);
                connection = m_connection;
            }
            pollfd p{connection >= 0 ? connection : m_listen, POLLIN, 0};
            // The 50 ms poll bounds how long a stop request waits.
            if (poll(&p, 1, 50) <= 0)
                continue;
            if (connection < 0) {
                const int accepted = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted >= 0) {
                    std::lock_guard<std::mutex> lock(m_sendMutex);
                    m_connection = accepted;
                    ++m_connections;
                    // A new connection starts with an empty buffer, so a partial frame from the
                    // old one cannot join new bytes.
                    pending.clear();
                }
                notify();
                continue;
            }
            uint8_t buffer[4096];
            const ssize_t n = recv(connection, buffer, sizeof(buffer), 0);
            // End of stream or a receive error ends the connection. The peer then returns to
            // accepting.
            if (n <= 0) {
                closeConnection();
                ++m_closed;
                notify();
                continue;
            }
            pending.insert(pending.end(), buffer, buffer + n);
            // A frame is complete once 2 + length bytes are present. For example, {4, 3, a, b, c,
            // 4} yields one packet and leaves one byte waiting.
            while (pending.size() >= 2 && pending.size() >= 2u + pending[1]) {
                WirePacket packet{pending[0],
                                  std::vector<uint8_t>(pending.begin() + 2, pending.begin() + 2 + pending[1])};
                pending.erase(pending.begin(), pending.begin() + 2 + pending[1]);
                handle(packet);
            }
        }
    }

    void handle(const WirePacket& packet)
    {
        // Two-byte packets whose first byte is 0, and any packet to 0xAF, are dropped before they
        // are recorded, handled or notified.
        const bool heartbeatAnswer = packet.data.size() == 2 && packet.data[0] == 0;
        if (packet.address == 0xAF || heartbeatAnswer)
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.push_back(packet);
        }
        // An empty packet to 0xAD is answered with an empty packet from m_address unless that is
        // 0. It is still recorded, but the handler never sees it.
        if (packet.address == 0xAD && packet.data.empty()) {
            if (m_address)
                send(m_address, {});
        } else if (m_handler) {
            m_handler(packet, *this);
        }
        notify();
    }

    void notify()
    {
        // Notifying under m_mutex means a waiter between its predicate check and its sleep cannot
        // miss the wake-up.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changed.notify_all();
    }

    Handler m_handler;
    int m_listen = -1;
    uint16_t m_port = 0;
    // Guards m_connection, which send, closeConnection and run share.
    std::mutex m_sendMutex;
    int m_connection = -1;
    // The address announced when no test sets one.
    std::atomic<uint8_t> m_address{2};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_closed{0};
    // Guards m_received and is the mutex m_changed waits on.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<WirePacket> m_received;
    std::thread m_thread;
};

}  // namespace objects_test
