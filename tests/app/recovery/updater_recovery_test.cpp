// The recovery look-up that Download_Firmware(Fingerprint) makes before an
// ordinary download, against a scripted loopback server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../RecordingDisplay.h"
#include "../server/LoopbackHttpServer.h"
#include "TempDir.h"
#include "Updater.h"

namespace {

// True when any recorded request target contains part.
bool sContains(const std::vector<std::string>& targets, const std::string& part)
{
    for (const std::string& t : targets)
        if (t.find(part) != std::string::npos)
            return true;
    return false;
}

// wantedBuild is checked only when looksUp is true.
struct Case {
    const char* name;
    const char* fixReply;  // reply to the recovery look-up
    const char* build;     // build argument
    bool looksUp;          // a download for the server's module follows
    const char* wantedBuild;
};

}  // namespace

TEST(UpdaterRecovery, DownloadByFingerprintAsksForTheModuleOfTheChip)
{
    const Case cases[] = {
        {"server's build", "ok\n0001ABCD\n77\n", "", true, "bld=77&"},
        {"given build wins", "ok\n0001ABCD\n77\n", "5", true, "bld=5&"},
        {"build 0 means the server's", "ok\n0001ABCD\n77\n", "0", true, "bld=77&"},
        {"unknown fingerprint", "error: unknown fingerprint\n", "", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server answers op=fix with the case's reply, lists builds 77 and 5, and sends an
        // error body for any other operation, so the final download itself fails.
        LoopbackHttpServer server([&c](const std::string& target) -> CannedReply {
            if (target.find("op=fix") != std::string::npos)
                return {200, c.fixReply, 0, false};
            if (target.find("op=hi") != std::string::npos)
                return {200, "ok\n", 0, false};
            if (target.find("op=builds") != std::string::npos)
                return {200, "ok\n77;1.0.0\n5;0.9.0\n", 0, false};
            if (target.find("op=qu") != std::string::npos)
                return {200, "ok\n77\nFW1\n", 0, false};
            return {200, "error: no such build\n", 0, false};
        });
        TempDir store;
        ASSERT_TRUE(store.ok());
        RecordingDisplay display;
        Updater updater(server.url().c_str(), store.path().c_str(), display);
        // The four words go into the fp parameter as upper-case 8-digit hex, in word order and
        // separated by encoded spaces.
        Fingerprint fp;
        fp.word[0] = 0x1B0E4A21;
        fp.word[1] = 0x5C02F7D3;
        fp.word[2] = 0x0A3F6E91;
        fp.word[3] = 0x7712C4B8;

        // The build itself is refused by this server, so nothing is stored.
        EXPECT_EQ(updater.Download_Firmware(fp, c.build, false), 0u);

        const std::vector<std::string> targets = server.targets();
        ASSERT_FALSE(targets.empty());
        // The look-up is always the first request.
        EXPECT_EQ(targets[0], "/cgi/u?brief=true&fp=1B0E4A21%205C02F7D3%200A3F6E91%207712C4B8&op=fix&");
        // The second line of a successful look-up becomes the sn parameter and its third line the
        // build used when the build argument is empty or "0".
        if (c.looksUp) {
            EXPECT_TRUE(sContains(targets, "sn=0001ABCD&"));
            EXPECT_TRUE(sContains(targets, "op=bird")) << "no download asked for";
            EXPECT_TRUE(sContains(targets, c.wantedBuild));
        } else {
            // An error reply ends the call after the look-up, with one display error and no
            // further requests.
            EXPECT_EQ(targets.size(), 1u);
            EXPECT_EQ(display.errors(),
                      std::vector<std::string>{"Failed to retrieve recovery information from Korvanta update server"});
        }
    }
}
