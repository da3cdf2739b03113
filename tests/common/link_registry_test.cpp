// The link registry: ids, use counts, sharing, and links over real
// transports (loopback TCP, a pseudo-terminal, absent USB modules).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "ScriptedModule.h"
#include "aLink.h"
#include "tsusb.h"

namespace {

using scripted::Bytes;
using scripted::Pipe;

// Owns one link over a fresh Pipe stream. The pipe is declared first so that it exists when the
// id's initializer hands it to aLink_Create. The destructor skips an id of 0, which covers a
// failed create and a test that already destroyed the link, since aLink_Destroy zeroes the id it
// is given.
struct AnonymousLink {
    std::shared_ptr<Pipe> pipe = std::make_shared<Pipe>();
    uint32_t id = aLink_Create(Pipe::CreateStream(pipe));
    ~AnonymousLink()
    {
        if (id != 0)
            aLink_Destroy(&id);
    }
};

// Ids are never reused. The first link is destroyed when its block ends, yet the next two creates
// still hand out larger ids, and the old id keeps reporting invalid.
TEST(LinkRegistry, IdsKeepIncreasing)
{
    uint32_t first = 0;
    {
        AnonymousLink a;
        ASSERT_NE(a.id, 0u);
        first = a.id;
    }
    AnonymousLink b, c;
    EXPECT_GT(b.id, first);
    EXPECT_GT(c.id, b.id);
    EXPECT_EQ(aLink_GetStatus(first), kLinkStatusInvalid) << "a destroyed id stays unknown";
}

TEST(LinkRegistry, SharedLinkEndsWithItsLastUse)
{
    auto pipe = std::make_shared<Pipe>();
    uint32_t owner = aLink_Create(Pipe::CreateStream(pipe));
    ASSERT_NE(owner, 0u);
    // Passing an existing link as the last argument returns that same id as a second use instead
    // of making a new link.
    uint32_t sharer = aLink_CreateClient(0, 0, owner);
    ASSERT_EQ(sharer, owner);
    const uint32_t id = owner;
    // The first of two uses goes: the caller's id is zeroed, but the link keeps running and its
    // stream is not deleted.
    EXPECT_EQ(aLink_Destroy(&owner), aErrNone);
    EXPECT_EQ(owner, 0u);
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusRunning);
    EXPECT_FALSE(pipe->Deleted());
    EXPECT_EQ(aLink_Destroy(&sharer), aErrNone);
    EXPECT_EQ(sharer, 0u);
    // The last use ends the link and deletes the caller's stream. A further destroy of the same id
    // fails with aErrParam and still zeroes the variable.
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusInvalid);
    EXPECT_TRUE(pipe->Deleted());
    uint32_t again = id;
    EXPECT_EQ(aLink_Destroy(&again), aErrParam);
    EXPECT_EQ(again, 0u);
}

TEST(LinkRegistry, SharingRefusesUnknownLinksAndCallerStreams)
{
    AnonymousLink link;
    uint16_t port = 0;
    uint32_t address = 0;
    // 0x7FFFFFF7 is an id this test never created. Sharing it is refused, and so is serving a link
    // built on a caller-supplied stream.
    EXPECT_EQ(aLink_CreateClient(0x0100007F, 9000, 0x7FFFFFF7), 0u);
    EXPECT_EQ(aLink_CreateServer(link.id, &port, &address, true), 0u);
    EXPECT_EQ(aLink_CreateServer(0x7FFFFFF7, &port, &address, true), 0u);
    EXPECT_EQ(aLink_GetStatus(link.id), kLinkStatusRunning) << "the refused link stays as it was";
}

TEST(LinkRegistry, ResetRefusesCallerStreamsAndKeepsThem)
{
    AnonymousLink link;
    // Waits for the three bytes the link writes as it starts, so that the reset below meets a link
    // that is already running.
    ASSERT_TRUE(link.pipe->WaitWritten(3));
    EXPECT_EQ(aLink_Reset(link.id), aErrParam);
    EXPECT_EQ(aLink_GetStatus(link.id), kLinkStatusRunning);
    // A frame of address 0x04 and length 0. Receiving it shows the refused reset left the link
    // working.
    link.pipe->Feed({0x04, 0x00});
    aPacket* packet = aLink_AwaitPacket(link.id, 5000);
    ASSERT_NE(packet, nullptr);
    aPacket_Destroy(&packet);
    EXPECT_FALSE(link.pipe->Deleted());
}

TEST(LinkRegistry, AbsentUSBModuleLeavesNothingBehind)
{
    // Serial numbers no attached module has; a second try starts afresh.
    for (uint32_t serial : {0xFFFFFFF1u, 0xFFFFFFF1u})
        EXPECT_EQ(aLink_CreateUSB(serial), 0u);
}

// A module behind the USB driver's character device, played over a
// pseudo-terminal whose node sits in a private device directory.
class USBNode : public testing::Test {
protected:
    // Its hex digits are the suffix of the device node name created in SetUp.
    static constexpr uint32_t kSerial = 0x5B000001;

    void SetUp() override
    {
        // mkdtemp rewrites the X's in place, so the pattern holds the real directory name
        // afterwards.
        char pattern[] = "/tmp/tessaline-link-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setenv(kTessalineDeviceDirEnv, dir_.c_str(), 1);
        char name[256] = {};
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        // Publishes the pseudo-terminal's slave under the name the driver's device node would
        // have, inside the directory the environment variable points to.
        std::filesystem::create_symlink(name, dir_ / "tessaline.5B000001");
    }
    void TearDown() override
    {
        // The module thread is joined before the descriptors close, so it never polls a closed
        // master.
        StopModule();
        close(slave_);
        close(master_);
        std::filesystem::remove_all(dir_);
        unsetenv(kTessalineDeviceDirEnv);
    }
    // Reads what the host writes; answers announcements when `answer` is set.
    void StartModule(bool answer)
    {
        // Reset here because a previous StopModule left it set.
        stop_ = false;
        module_ = std::thread([this, answer] {
            // Bytes carry over between reads because a frame can arrive split across them.
            Bytes pending;
            while (!stop_) {
                pollfd p{master_, POLLIN, 0};
                if (poll(&p, 1, 10) != 1)
                    continue;
                uint8_t buf[256];
                const ssize_t n = read(master_, buf, sizeof buf);
                if (n <= 0)
                    continue;
                pending.insert(pending.end(), buf, buf + n);
                // A frame is an address byte, a length byte, then that many bytes. Only whole
                // frames are consumed. For example, {kSyncAddress, 0} is a complete two-byte
                // announcement.
                while (pending.size() >= 2 && pending.size() >= 2u + pending[1]) {
                    const bool announcement = pending[0] == kSyncAddress && pending[1] == 0;
                    pending.erase(pending.begin(), pending.begin() + 2 + pending[1]);
                    if (!announcement)
                        continue;
                    ++announcements_;
                    const uint8_t reply[2] = {0x06, 0x00};
                    // A failed write ends the thread; StopModule still joins it.
                    if (answer && write(master_, reply, sizeof reply) != 2)
                        return;
                }
            }
        });
    }
    void StopModule()
    {
        // Safe to call twice, once from the test and again from TearDown, because the join only
        // happens while the thread is joinable.
        stop_ = true;
        if (module_.joinable())
            module_.join();
    }

    std::filesystem::path dir_;
    int master_ = -1, slave_ = -1;
    std::thread module_;
    std::atomic<bool> stop_{false};
    std::atomic<int> announcements_{0};
};

TEST_F(USBNode, HandshakeFailureLeavesNoLinkAndSuccessSharesOne)
{
    // With no answers the handshake fails. The host still sent at least six announcements before
    // giving up.
    StartModule(false);
    EXPECT_EQ(aLink_CreateUSB(kSerial), 0u);
    StopModule();
    EXPECT_GE(announcements_.load(), 6) << "the host announced itself";

    announcements_ = 0;
    StartModule(true);
    uint32_t id = aLink_CreateUSB(kSerial);
    ASSERT_NE(id, 0u);
    // The link is in step after the module's first answers; the rest of the
    // six announcements may still be on their way to the module.
    for (int i = 0; i < 500 && announcements_.load() < 6; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(announcements_.load(), 6) << "a fresh link, with its own handshake";
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusRunning);
    // A second open of the same serial shares the running link, so dropping that use leaves the
    // link running.
    uint32_t shared = aLink_CreateUSB(kSerial);
    EXPECT_EQ(shared, id);
    EXPECT_EQ(aLink_Destroy(&shared), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusRunning);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(id, 0u);
}

struct SerialCase {
    const char* name;
    uint32_t baud;
    bool opens;
};

class LinkSerial : public testing::TestWithParam<SerialCase> {};

// A pseudo-terminal stands in for the serial port.
TEST_P(LinkSerial, AcceptsOnlyTableRates)
{
    const SerialCase& c = GetParam();
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    // Each rate gets its own serial; for example, 2400 gives 0x51000000 + 0x960 = 0x51000960.
    const uint32_t serial = 0x51000000u + c.baud;
    uint32_t id = aLink_CreateSerial(serial, name, c.baud);
    // 14400 and 0 are expected to be refused; the other listed rates open.
    EXPECT_EQ(id != 0, c.opens);
    if (id != 0) {
        uint32_t shared = aLink_CreateSerial(serial, name, c.baud);
        EXPECT_EQ(shared, id);
        EXPECT_EQ(aLink_Destroy(&shared), aErrNone);
        EXPECT_EQ(aLink_GetStatus(id), kLinkStatusRunning);
        EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    }
    close(slave);
    close(master);
}

INSTANTIATE_TEST_SUITE_P(Rates, LinkSerial,
                         testing::Values(SerialCase{"Baud2400", 2400, true}, SerialCase{"Baud115200", 115200, true},
                                         SerialCase{"Baud230400", 230400, true}, SerialCase{"Baud14400", 14400, false},
                                         SerialCase{"Baud0", 0, false}),
                         [](const testing::TestParamInfo<SerialCase>& info) { return std::string(info.param.name); });

TEST(LinkRegistry, SerialPortMissing)
{
    EXPECT_EQ(aLink_CreateSerial(0x52000001, "/dev/tessaline-no-such-port", 115200), 0u);
    // Both a path that does not exist and a null path yield no link.
    EXPECT_EQ(aLink_CreateSerial(0x52000001, nullptr, 115200), 0u);
}

// A loopback TCP listener standing in for a module's port.
class Listener {
public:
    Listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zeroed sin_port binds to port 0, so the system picks a free port, which getsockname
        // reads back.
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 4);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { close(fd_); }
    uint16_t port() const { return port_; }
    // The next connection, or -1 after 10 s.
    int Accept()
    {
        pollfd p{fd_, POLLIN, 0};
        // 10000 ms; returns -1 when nothing connects in time.
        if (poll(&p, 1, 10000) != 1)
            return -1;
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Reads exactly n bytes within 10 s; fewer when the peer closes or time runs out.
Bytes ReadBytes(int fd, size_t n)
{
    Bytes out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            break;
        uint8_t b[64];
        // Never asks for more than the bytes still wanted, so data beyond n stays in the socket.
        // For example, n = 3 requests min(64, 3) = 3.
        const ssize_t got = recv(fd, b, std::min(sizeof b, n - out.size()), 0);
        if (got <= 0)
            break;
        out.insert(out.end(), b, b + got);
    }
    return out;
}

TEST(LinkRegistry, TCPIPLinkSharedResetAndClosed)
{
    Listener listener;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    uint32_t id = aLink_CreateTCPIP(0x40F5849A, loopback, listener.port());
    ASSERT_NE(id, 0u);
    const int first = listener.Accept();
    ASSERT_GE(first, 0);
    // The link announces itself with these three bytes on connecting.
    EXPECT_EQ(ReadBytes(first, 3), (Bytes{0xAF, 0x01, 0x01}));
    uint32_t shared = aLink_CreateTCPIP(0x40F5849A, loopback, listener.port());
    EXPECT_EQ(shared, id);
    EXPECT_EQ(aLink_Destroy(&shared), aErrNone);

    // Module to host.
    const uint8_t packet[] = {0x04, 0x01, 0x5A};
    ASSERT_EQ(send(first, packet, sizeof packet, 0), 3);
    aPacket* in = aLink_AwaitPacket(id, 5000);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->address, 0x04);
    EXPECT_EQ(in->data[0], 0x5A);
    aPacket_Destroy(&in);

    // A reset stops the link (route off), connects anew and starts again.
    ASSERT_EQ(aLink_Reset(id), aErrNone);
    // The reset first writes the route-off bytes on the old connection, then opens a second
    // connection and starts afresh there.
    EXPECT_EQ(ReadBytes(first, 3), (Bytes{0xAF, 0x01, 0x00}));
    const int second = listener.Accept();
    ASSERT_GE(second, 0);
    EXPECT_EQ(ReadBytes(second, 3), (Bytes{0xAF, 0x01, 0x01}));
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusRunning);

    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    // Asking for four bytes but getting three shows the peer closed after sending route-off.
    EXPECT_EQ(ReadBytes(second, 4), (Bytes{0xAF, 0x01, 0x00})) << "route off, then the connection closes";
    close(first);
    close(second);
}

TEST(LinkRegistry, TCPIPNobodyListening)
{
    uint16_t port = 0;
    {
        Listener gone;
        port = gone.port();
    }
    // The port belonged to a listener already closed, so the connect is expected to fail and no
    // link is created.
    EXPECT_EQ(aLink_CreateTCPIP(0x40F5849B, htonl(INADDR_LOOPBACK), port), 0u);
}

}  // namespace
