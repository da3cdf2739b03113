// Modules with network sharing on: the first connection to a module puts a
// sharing server in front of its link, later connections find that server and
// become its clients, and a client sees the server go with the first user.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Module.h"
#include "NetNamespace.h"
#include "ScriptedPeer.h"
#include "SystemClass.h"
#include "aLink.h"

using namespace Korvanta::Tessaline;
using objects_test::ScriptedPeer;
using objects_test::WirePacket;

namespace {

// Discovery searches by multicast and beacons: the test runs in a namespace of
// its own, entered before any thread starts.
const bool isolated = NetNamespace::EnterFresh();

constexpr uint32_t kSerial = 0x00C0FFEE;

void answerModule(const WirePacket& p, ScriptedPeer& self)
{
    if (p.data.size() == 3 && p.data[0] == 3 && p.data[1] == 0x48)
        self.send(p.address, {3, 8, 0, 13});  // model
    else if (p.data.size() == 3 && p.data[0] == 3 && p.data[1] == (9 | 0x40))
        self.send(p.address, {3, 9, 0, 0x00, 0xC0, 0xFF, 0xEE});  // serial number
}

template <typename Pred> bool within(std::chrono::seconds bound, Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pred();
}

TEST(ModuleSharing, FirstConnectionServesLaterOnesAreClients)
{
    if (!isolated)
        GTEST_SKIP() << "no private network namespace";
    ScriptedPeer peer(answerModule);
    Module first(2);
    ASSERT_EQ(first.setConfig(nWeaveConfig{}), aErrNone);  // sharing on, on loopback
    ASSERT_EQ(first.connectFromSpec(peer.spec(kSerial)), aErrNone);
    nWeaveConfig served;
    ASSERT_EQ(first.getConfig(&served), aErrNone);
    EXPECT_NE(served.port, 0) << "the server's port is written back";

    Module second(2);
    ASSERT_EQ(second.setConfig(nWeaveConfig{}), aErrNone);
    // The direct link is the server's now: TCP/IP fails and falls back to the server.
    ASSERT_EQ(second.connect(TCPIP, kSerial), aErrNone);
    linkSpec spec{};
    ASSERT_EQ(second.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, NWEAVE_TCPIP);
    EXPECT_EQ(spec.ipPort, served.port);

    for (Module* module : {&first, &second}) {
        SystemClass system;
        system.init(module, 0);
        uint32_t serial = 0;
        ASSERT_EQ(system.getSerialNumber(&serial), aErrNone);
        EXPECT_EQ(serial, kSerial);
    }
    EXPECT_EQ(peer.connections(), 1) << "one link to the module, shared";

    ASSERT_EQ(first.disconnect(), aErrNone);
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return !second.isConnected(); }))
        << "the server ends with its first user, and its clients see it";
}

TEST(ModuleSharing, WithoutAServerTheNetworkedTypeFindsNothing)
{
    if (!isolated)
        GTEST_SKIP() << "no private network namespace";
    nWeaveConfig config;
    config.fallback = false;
    Module module(2);
    ASSERT_EQ(module.setConfig(config), aErrNone);
    EXPECT_EQ(module.connect(NWEAVE, kSerial), aErrNotFound);
}

}  // namespace
