// Choice of the update server's URL: flag, environment, user file, system
// file, built-in default; malformed and unreadable files.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ServerConfig.h"
#include "TempDir.h"

namespace {

// The .invalid domain never resolves, so none of these URLs can reach a real host.
constexpr const char* kBuiltIn = "http://builtin.invalid/cgi/u";

// Each test gets a fresh temporary directory; the two file paths are only named there, so both
// files are absent until a test writes them.
class ServerConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        inputs.userFile = dir.file("user.conf");
        inputs.systemFile = dir.file("system.conf");
        inputs.builtInUrl = kBuiltIn;
    }
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before chooseServerUrl reads it.
    void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    TempDir dir;
    ServerUrlInputs inputs;
};

// Order: flag, then environment, then user file, then system file, then the built-in URL; source
// names where the URL came from, with a line number for files.
TEST_F(ServerConfigTest, PrecedenceTable)
{
    struct Row {
        const char* what;
        const char* flag;
        const char* env;
        bool userFile;
        bool systemFile;
        const char* url;
        std::string source;
    };
    const std::string user = "server = http://user.invalid/u\n";
    const std::string system = "server=http://system.invalid/u\n";
    // The user file has spaces around '=' and the system file has none, so both spellings must
    // parse; an empty environment value counts as unset.
    const Row rows[] = {
        {"flag over all", "http://flag.invalid/u", "http://env.invalid/u", true, true, "http://flag.invalid/u", "-u"},
        {"environment over files", nullptr, "http://env.invalid/u", true, true, "http://env.invalid/u",
         "TESSALINE_UPDATE_URL"},
        {"empty environment is unset", nullptr, "", true, true, "http://user.invalid/u", inputs.userFile + " line 1"},
        {"user over system", nullptr, nullptr, true, true, "http://user.invalid/u", inputs.userFile + " line 1"},
        {"system alone", nullptr, nullptr, false, true, "http://system.invalid/u", inputs.systemFile + " line 1"},
        {"nothing", nullptr, nullptr, false, false, kBuiltIn, "built-in default"},
    };
    for (const Row& row : rows) {
        // Both files are removed before each row so one row's files cannot affect the next; remove
        // on a missing file only fails quietly.
        remove(inputs.userFile.c_str());
        remove(inputs.systemFile.c_str());
        if (row.userFile)
            write(inputs.userFile, user);
        if (row.systemFile)
            write(inputs.systemFile, system);
        inputs.flagUrl = row.flag;
        inputs.environmentUrl = row.env;
        const ServerUrlChoice choice = chooseServerUrl(inputs);
        EXPECT_EQ(choice.error, "") << row.what;
        EXPECT_EQ(choice.url, row.url) << row.what;
        EXPECT_EQ(choice.source, row.source) << row.what;
    }
}

TEST_F(ServerConfigTest, CommentsBlanksAndSpacing)
{
    // Blank, whitespace-only and comment lines are skipped and the key and value are trimmed,
    // including the trailing "\r"; a '#' inside the URL stays part of it.
    write(inputs.userFile, "# mirror of the lab\n\n   \t\n  # indented comment\n\t server \t=\t "
                           "https://mirror.invalid:8443/cgi/u?a=b#frag  \r\n");
    const ServerUrlChoice choice = chooseServerUrl(inputs);
    EXPECT_EQ(choice.error, "");
    EXPECT_EQ(choice.url, "https://mirror.invalid:8443/cgi/u?a=b#frag");
    EXPECT_EQ(choice.source, inputs.userFile + " line 5");
}

TEST_F(ServerConfigTest, FileWithoutServerFallsThrough)
{
    write(inputs.userFile, "# nothing set here\n");
    write(inputs.systemFile, "\n\nserver = http://system.invalid/u\n");
    const ServerUrlChoice choice = chooseServerUrl(inputs);
    EXPECT_EQ(choice.url, "http://system.invalid/u");
    EXPECT_EQ(choice.source, inputs.systemFile + " line 3");
}

// A malformed user file stops the search with an error and an empty URL, even though the system
// file below it is valid.
TEST_F(ServerConfigTest, MalformedFilesNameFileAndLine)
{
    struct Row {
        const char* text;
        std::string error;  // after "Malformed configuration file PATH line "
    };
    const Row rows[] = {
        {"# ok\nhttp://no.key/u\n", "2: expected \"server = URL\""},
        {"sever = http://typo.invalid/u\n", "1: unknown setting \"sever\" (expected \"server = URL\")"},
        {"server =\n", "1: server URL must begin with http:// or https://"},
        {"server = ftp://x.invalid/u\n", "1: server URL must begin with http:// or https://"},
        {"server = http://a.invalid/u\n# again\nserver = http://b.invalid/u\n",
         "3: server set again (first on line 1)"},
        {"= http://a.invalid/u\n", "1: unknown setting \"\" (expected \"server = URL\")"},
    };
    // The user file is broken: its error wins even though the system file is fine.
    write(inputs.systemFile, "server = http://system.invalid/u\n");
    for (const Row& row : rows) {
        write(inputs.userFile, row.text);
        const ServerUrlChoice choice = chooseServerUrl(inputs);
        EXPECT_EQ(choice.error, "Malformed configuration file " + inputs.userFile + " line " + row.error) << row.text;
        EXPECT_EQ(choice.url, "") << row.text;
    }
    // A broken system file is reported too when it is reached.
    remove(inputs.userFile.c_str());
    // The system file is read once the user file is gone, and its missing '=' is reported with its
    // own path.
    write(inputs.systemFile, "server http://x.invalid/u\n");
    EXPECT_EQ(chooseServerUrl(inputs).error,
              "Malformed configuration file " + inputs.systemFile + " line 1: expected \"server = URL\"");
    // The flag and the environment never read the files.
    inputs.environmentUrl = "http://env.invalid/u";
    // With an environment URL set, no file is read, so the broken system file causes no error.
    EXPECT_EQ(chooseServerUrl(inputs).error, "");
}

TEST_F(ServerConfigTest, UnreadableFileIsAnError)
{
    // A directory at the user file's path cannot be read as a file, which must be reported as an
    // error rather than skipped.
    ASSERT_EQ(mkdir(inputs.userFile.c_str(), 0755), 0);
    EXPECT_EQ(chooseServerUrl(inputs).error, "Cannot read configuration file " + inputs.userFile + ": is a directory");
}

// The user file goes under XDG_CONFIG_HOME when it is absolute, otherwise under HOME/.config; the
// system file goes under TESSALINE_SYSCONFDIR when set, otherwise /etc. The four variables are
// saved first and restored at the end.
TEST(ServerConfigEnvironment, PathsFollowXdgAndOverrides)
{
    const auto restore = [](const char* name, const char* old) {
        if (old != nullptr)
            setenv(name, old, 1);
        else
            unsetenv(name);
    };
    const char* names[] = {"XDG_CONFIG_HOME", "HOME", "TESSALINE_SYSCONFDIR", "TESSALINE_UPDATE_URL"};
    std::string saved[4];
    bool had[4];
    for (int i = 0; i < 4; ++i) {
        const char* v = getenv(names[i]);
        had[i] = v != nullptr;
        saved[i] = v != nullptr ? v : "";
    }
    setenv("HOME", "/home/tester", 1);
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    unsetenv("TESSALINE_SYSCONFDIR");
    setenv("TESSALINE_UPDATE_URL", "http://env.invalid/u", 1);
    // A null flag passes through while the URL is still taken from the environment.
    ServerUrlInputs in = serverUrlInputsFromEnvironment(nullptr, kBuiltIn);
    EXPECT_EQ(in.userFile, "/cfg/tessaline/updater.conf");
    EXPECT_EQ(in.systemFile, "/etc/tessaline/updater.conf");
    EXPECT_STREQ(in.environmentUrl, "http://env.invalid/u");
    EXPECT_EQ(in.builtInUrl, kBuiltIn);

    // A relative XDG_CONFIG_HOME is ignored, so the path falls back to HOME/.config.
    setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // invalid, so ignored
    setenv("TESSALINE_SYSCONFDIR", "/tmp/sys", 1);
    in = serverUrlInputsFromEnvironment("http://flag.invalid/u", kBuiltIn);
    EXPECT_EQ(in.userFile, "/home/tester/.config/tessaline/updater.conf");
    EXPECT_EQ(in.systemFile, "/tmp/sys/tessaline/updater.conf");
    EXPECT_STREQ(in.flagUrl, "http://flag.invalid/u");

    // Only EXPECT macros appear above, so this restore always runs.
    for (int i = 0; i < 4; ++i)
        restore(names[i], had[i] ? saved[i].c_str() : nullptr);
}

}  // namespace
