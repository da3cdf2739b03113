// Link lifetime under concurrent use: calls that race the last aLink_Destroy
// of a link, and threads that connect to and let go of one module at once.
// Run under ASan and TSan: a use after free or a data race fails them there.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ScriptedModule.h"
#include "aLink.h"

namespace {

using scripted::Pipe;

aErr PutEcho(uint32_t id, uint8_t tag)
{
    const uint8_t data[2] = {0x17, tag};
    aPacket* packet = aPacket_CreateWithData(0x04, sizeof data, data);
    const aErr err = aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
    return err;
}

// One thread reads the packet log (and pokes the link otherwise) while another
// destroys the link under it; the reader must see the id go away, nothing else.
TEST(LinkLifetime, DestroyWhileAnotherThreadReadsThePacketLog)
{
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        auto pipe = std::make_shared<Pipe>();
        uint32_t id = aLink_Create(Pipe::CreateStream(pipe));
        ASSERT_NE(id, 0u);
        ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
        const uint32_t target = id;
        std::atomic<bool> stop{false};
        std::atomic<int> reads{0};
        std::thread reader([&] {
            while (!stop) {
                uint8_t kind = 0;
                uint8_t data[64];
                uint32_t size = sizeof data;
                const aErr err = aLink_PacketDebug_Read(target, &kind, &size, data);
                if (err == aErrNone)
                    ++reads;
                aLink_PacketDebug_Write(target, kLinkLogText, 4, reinterpret_cast<const uint8_t*>("read"));
                aLink_GetStatus(target);
                aPacket* packet = aLink_AwaitPacket(target, 1);
                aPacket_Destroy(&packet);
            }
        });
        for (uint8_t i = 0; i < 20; ++i) {
            PutEcho(id, i);
            pipe->Feed({0x04, 0x02, 0x17, i});
        }
        // The log is being read before the link goes.
        const auto deadline = std::chrono::steady_clock::now() + scripted::kHangGuard;
        while (reads == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_GT(reads, 0);
        EXPECT_EQ(aLink_Destroy(&id), aErrNone);
        stop = true;
        reader.join();
        uint8_t kind = 0;
        uint8_t data[64];
        uint32_t size = sizeof data;
        EXPECT_EQ(aLink_PacketDebug_Read(target, &kind, &size, data), aErrParam);
    }
}

// A wait on a link that is destroyed meanwhile ends at once instead of
// running out its time (and holding the destroy up).
TEST(LinkLifetime, DestroyEndsAWaitOnTheLink)
{
    auto pipe = std::make_shared<Pipe>();
    uint32_t id = aLink_Create(Pipe::CreateStream(pipe));
    ASSERT_NE(id, 0u);
    const uint32_t target = id;
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        waiting = true;
        aPacket* packet = aLink_AwaitPacket(target, 60000);
        EXPECT_EQ(packet, nullptr);
        aPacket_Destroy(&packet);
    });
    while (!waiting)
        std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// A loopback module that accepts every connection and reads what comes.
class Listener {
public:
    Listener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_fd, 64);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~Listener()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    uint16_t port() const { return m_port; }

private:
    void run()
    {
        std::vector<pollfd> fds{{m_fd, POLLIN, 0}};
        while (!m_stop) {
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            for (size_t i = fds.size(); i-- > 1;) {
                if (fds[i].revents == 0)
                    continue;
                uint8_t buffer[512];
                if (recv(fds[i].fd, buffer, sizeof buffer, 0) <= 0) {
                    close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<long>(i));
                }
            }
            if (fds[0].revents & POLLIN) {
                const int conn = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn >= 0)
                    fds.push_back({conn, POLLIN, 0});
            }
        }
        for (size_t i = 1; i < fds.size(); ++i)
            close(fds[i].fd);
    }

    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Several threads open (or share) and release the link to one module at once.
// Use counts must stay whole: afterwards nothing of the module is left open.
TEST(LinkLifetime, ConcurrentConnectAndDestroyOnOneModule)
{
    constexpr uint32_t kSerial = 0x0C0C0C0C;
    Listener module;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    std::mutex idsLock;
    std::vector<uint32_t> ids;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                uint32_t id = aLink_CreateTCPIP(kSerial, loopback, module.port());
                if (id == 0) {
                    ++failures;
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(idsLock);
                    ids.push_back(id);
                }
                PutEcho(id, static_cast<uint8_t>(t * 16 + i));
                aLink_GetStatus(id);
                if (aLink_Destroy(&id) != aErrNone)
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    ASSERT_FALSE(ids.empty());
    for (uint32_t id : ids)
        EXPECT_EQ(aLink_GetStatus(id), kLinkStatusInvalid) << "link " << id << " outlived its last use";
    // A new connection is a new link, not a leftover use of an old one.
    uint32_t fresh = aLink_CreateTCPIP(kSerial, loopback, module.port());
    ASSERT_NE(fresh, 0u);
    EXPECT_GT(fresh, *std::max_element(ids.begin(), ids.end()));
    EXPECT_EQ(aLink_Destroy(&fresh), aErrNone);
}

}  // namespace
