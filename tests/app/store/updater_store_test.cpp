/*
 * Tests UpdaterStore, which keeps one directory per module under a root, named by the serial as
 * eight upper-case hex digits with a .settings store inside. It also tests UpdaterStoreItem, the
 * handle returned for an entry of the root or of a module directory. Opening a store creates the
 * root and removes temporaries of dead processes. AddDevice, FindDevice and FindLocalBuilds
 * create, search and list entries, and an item's WriteFile and ReadBirdFile handle build files in
 * its directory. StoreTest sets umask 022 around each test so created modes can be compared with
 * 0755 and 0644.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "../firmware/BirdTestSupport.h"
#include "AtomicFile.h"
#include "UpdaterStore.h"

using birdtest::FileSizeLimit;
using birdtest::ListNames;
using birdtest::ReadAll;
using birdtest::ReadText;
using birdtest::RunBirdgen;
using birdtest::TempDir;
using birdtest::WriteAll;

namespace fs = std::filesystem;

namespace {

// Returns the permission and special bits of path, or 0 when stat fails, so a missing entry never
// equals an expected mode.
mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs f and returns the message of any std::runtime_error it throws, or a marker text when
// nothing is thrown; other exception types pass through.
std::string ThrownText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { oldMask = ::umask(022); }
    void TearDown() override { ::umask(oldMask); }
    TempDir dir;
    // None of the three levels down to root exists yet, so the constructor must create the whole
    // chain.
    std::string root = dir / "home/.korvanta/updater";
    mode_t oldMask = 0;
};

// Each level made on the way to the root gets mode 0755, and opening an existing root again does
// not throw.
TEST_F(StoreTest, ConstructorCreatesTheRootWithMode0755)
{
    UpdaterStore store(root.c_str());
    EXPECT_STREQ(store.BasePath(), root.c_str());
    EXPECT_TRUE(fs::is_directory(root));
    for (std::string p : {dir / "home", dir / "home/.korvanta", root})
        EXPECT_EQ(ModeOf(p), 0755u) << p;
    EXPECT_NO_THROW(UpdaterStore again(root.c_str()));
}

// A root that is a plain file throws with its path. A root below a file throws a message whose
// trailing error text is not pinned.
TEST_F(StoreTest, RootThatIsAFileOrCannotBeMadeThrows)
{
    std::string file = dir / "plain";
    WriteAll(file, {'x'});
    EXPECT_EQ(ThrownText([&] { UpdaterStore s(file.c_str()); }), "UpdaterStore: " + file + " exists and is a file");

    std::string below = file + "/updater";
    std::string text = ThrownText([&] { UpdaterStore s(below.c_str()); });
    EXPECT_EQ(text.rfind("UpdaterStore: Could not create directory " + below + " error ", 0), 0u) << text;

    UpdaterStore store(root.c_str());
    WriteAll(root + "/0001ABCD", {'x'});
    // The number is formatted as 0001ABCD, so AddDevice collides with the file just written there.
    EXPECT_EQ(ThrownText([&] { store.AddDevice(0x0001ABCDu); }),
              "UpdaterStore: " + root + "/0001ABCD exists and is a file");
    // Names that are empty, "..", or contain a slash are rejected before anything is created.
    for (const char* bad : {"", "..", "a/b"})
        EXPECT_THROW(store.AddDevice(bad), std::runtime_error) << bad;
}

// AddDevice makes the directory with mode 0755 and a .settings file holding both stamps. A second
// call with the name as text neither rewrites that file nor adds entries, and sees the same
// attributes.
TEST_F(StoreTest, AddDeviceCreatesDirectoryAndAttributesOnce)
{
    UpdaterStore store(root.c_str());
    UpdaterStoreItem item = store.AddDevice(0x0001ABCDu);
    const std::string deviceDir = root + "/0001ABCD";
    EXPECT_EQ(item.basePath, root);
    EXPECT_EQ(item.name, "0001ABCD");
    EXPECT_EQ(item.itemType, STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(item.IsValid());
    EXPECT_EQ(ModeOf(deviceDir), 0755u);
    EXPECT_EQ(ListNames(deviceDir), std::vector<std::string>{".settings"});
    std::string first = ReadText(deviceDir + "/.settings");
    EXPECT_EQ(first.rfind("CREATED_TIME=", 0), 0u);
    EXPECT_NE(first.find("\nUPDATED_TIME="), std::string::npos);
    EXPECT_NE(item.attributes["CREATED_TIME"], nullptr);

    UpdaterStoreItem again = store.AddDevice("0001ABCD");
    EXPECT_EQ(ReadText(deviceDir + "/.settings"), first);
    EXPECT_EQ(again.attributes.Entries(), item.attributes.Entries());
    EXPECT_EQ(ListNames(root), std::vector<std::string>{"0001ABCD"});

    // Attributes written through the item come back through a new one.
    item.attributes.Add("LATEST_DOWNLOAD", "77.bird");
    // Saving through the item's KeyValueStore writes the device's .settings, so a later AddDevice
    // reads 77 back via GetInt on "77.bird".
    item.attributes.Save(nullptr);
    EXPECT_EQ(store.AddDevice(0x0001ABCDu).attributes.GetInt("LATEST_DOWNLOAD", 0), 77);
}

// One FindDevice scenario in its own root. acceptable lists every name a hit may carry, since with
// two matches the test does not fix which one is returned.
struct FindCase {
    const char* name;
    std::vector<std::string> dirs, files;  // entries made in the root
    std::string search;
    bool found;
    std::vector<std::string> acceptable;  // names a hit may carry
    store_item_t kind;
};

// FindDevice hits any entry, file or directory, whose name contains the search text, matched
// case-sensitively. The item is filled only on a hit, and a null item still reports the result.
TEST_F(StoreTest, FindDeviceIsASubstringSearch)
{
    const std::vector<FindCase> cases = {
        {"Exact", {"0001ABCD", "40F5849A"}, {}, "0001ABCD", true, {"0001ABCD"}, STORE_ITEM_DIRECTORY},
        {"Embedded", {"XX0001ABCD"}, {}, "0001ABCD", true, {"XX0001ABCD"}, STORE_ITEM_DIRECTORY},
        {"EitherOfTwo",
         {"A0001ABCD", "0001ABCDB"},
         {},
         "0001ABCD",
         true,
         {"A0001ABCD", "0001ABCDB"},
         STORE_ITEM_DIRECTORY},
        {"PlainFile", {}, {"0001ABCD.txt"}, "0001ABCD", true, {"0001ABCD.txt"}, STORE_ITEM_FILE},
        {"Absent", {"0001ABCE"}, {}, "0001ABCD", false, {}, STORE_ITEM_NONE},
        {"CaseMatters", {"0001abcd"}, {}, "0001ABCD", false, {}, STORE_ITEM_NONE},
        {"Empty", {}, {}, "0001ABCD", false, {}, STORE_ITEM_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a separate root under roots/, so entries of earlier cases cannot match.
        std::string r = dir / (std::string("roots/") + c.name);
        UpdaterStore store(r.c_str());
        for (const auto& d : c.dirs)
            fs::create_directory(r + "/" + d);
        for (const auto& f : c.files)
            WriteAll(r + "/" + f, {'x'});

        UpdaterStoreItem item;
        EXPECT_EQ(store.FindDevice(c.search.c_str(), &item), c.found);
        EXPECT_EQ(store.FindDevice(c.search.c_str(), nullptr), c.found);
        if (c.found) {
            EXPECT_EQ(item.basePath, r);
            EXPECT_NE(std::find(c.acceptable.begin(), c.acceptable.end(), item.name), c.acceptable.end()) << item.name;
            EXPECT_EQ(item.itemType, c.kind);
        } else {
            EXPECT_FALSE(item.IsValid());
            EXPECT_EQ(item.itemType, STORE_ITEM_NONE);
        }
    }
}

// The number form searches for its eight-digit name. 0x1ABCD becomes 0001ABCD and matches, while
// 0xABCD gives 0000ABCD and 0x10001ABC gives 10001ABC, neither contained in 0001ABCD.
TEST_F(StoreTest, FindDeviceBySerialUsesEightHexDigits)
{
    UpdaterStore store(root.c_str());
    fs::create_directory(root + "/0001ABCD");
    UpdaterStoreItem item;
    EXPECT_TRUE(store.FindDevice(0x1ABCDu, &item));
    EXPECT_EQ(item.name, "0001ABCD");
    EXPECT_FALSE(store.FindDevice(0xABCDu, nullptr));
    EXPECT_FALSE(store.FindDevice(0x10001ABCu, nullptr));

    // With the root removed, listing fails and the search returns false instead of throwing.
    fs::remove_all(root);  // a root that cannot be listed finds nothing
    EXPECT_FALSE(store.FindDevice(0x1ABCDu, nullptr));
}

// Every entry of the device directory is listed except names starting with a dot, so .settings,
// hidden files and temporaries are left out. Plain files and subdirectories come back with their
// kind.
TEST_F(StoreTest, FindLocalBuildsSkipsDotFiles)
{
    UpdaterStore store(root.c_str());
    UpdaterStoreItem device = store.AddDevice(0x40F5849Au);
    const std::string d = device.Path();
    for (const char* f : {"12.bird", "345.bird", ".hidden", ".12.bird.tmp.1.0", "notes"})
        WriteAll(d + "/" + f, {'b'});
    fs::create_directory(d + "/sub");

    std::vector<UpdaterStoreItem> items;
    EXPECT_TRUE(store.FindLocalBuilds(0x40F5849Au, items));
    std::vector<std::pair<std::string, store_item_t>> got;
    for (const auto& i : items) {
        EXPECT_EQ(i.basePath, d);
        got.emplace_back(i.name, i.itemType);
    }
    std::sort(got.begin(), got.end());
    std::vector<std::pair<std::string, store_item_t>> expected = {{"12.bird", STORE_ITEM_FILE},
                                                                  {"345.bird", STORE_ITEM_FILE},
                                                                  {"notes", STORE_ITEM_FILE},
                                                                  {"sub", STORE_ITEM_DIRECTORY}};
    EXPECT_EQ(got, expected);
    // Listing writes nothing next to the build files.
    EXPECT_FALSE(fs::exists(d + "/12.bird/.settings"));

    // A serial with no device directory gives true and an empty list.
    std::vector<UpdaterStoreItem> none;
    EXPECT_TRUE(store.FindLocalBuilds(0x11111111u, none));
    EXPECT_TRUE(none.empty());
}

// FileExists matches part of a name in the item's directory, so "234" finds 1234.bird.
TEST_F(StoreTest, FileExistsSearchesTheItemDirectory)
{
    UpdaterStore store(root.c_str());
    UpdaterStoreItem device = store.AddDevice(1u);
    WriteAll(device.Path() + "/1234.bird", {'b'});
    EXPECT_TRUE(device.FileExists("1234.bird"));
    EXPECT_TRUE(device.FileExists("234"));
    EXPECT_FALSE(device.FileExists("999.bird"));
}

// ---- writing files --------------------------------------------------------

TEST_F(StoreTest, WriteFileReplacesContents)
{
    // WriteFile replaces the whole file, creates it with mode 0644, and makes an empty file for a
    // length of zero. A null buffer, a missing subdirectory or a default item give aErrNotFound
    // and leave the files as they were.
    UpdaterStore store(root.c_str());
    UpdaterStoreItem device = store.AddDevice(2u);
    const std::string path = device.Path() + "/9.bird";
    const std::vector<unsigned char> first = birdtest::Bytes(5000, 1), second = birdtest::Bytes(10, 2);

    EXPECT_EQ(device.WriteFile("9.bird", first.data(), first.size()), aErrNone);
    EXPECT_EQ(ReadAll(path), first);
    EXPECT_EQ(ModeOf(path), 0644u);
    EXPECT_EQ(device.WriteFile("9.bird", second.data(), second.size()), aErrNone);
    EXPECT_EQ(ReadAll(path), second);
    EXPECT_EQ(device.WriteFile("empty.bird", second.data(), 0), aErrNone);
    EXPECT_TRUE(ReadAll(device.Path() + "/empty.bird").empty());

    EXPECT_EQ(device.WriteFile("9.bird", nullptr, 4), aErrNotFound);
    EXPECT_EQ(ReadAll(path), second);
    EXPECT_EQ(device.WriteFile("missing/9.bird", second.data(), second.size()), aErrNotFound);
    EXPECT_EQ(UpdaterStoreItem().WriteFile("x", second.data(), second.size()), aErrNotFound);
    EXPECT_EQ(ListNames(device.Path()), (std::vector<std::string>{".settings", "9.bird", "empty.bird"}));
}

TEST_F(StoreTest, FailedWriteLeavesTheOldFileWhole)
{
    UpdaterStore store(root.c_str());
    UpdaterStoreItem device = store.AddDevice(3u);
    const std::string path = device.Path() + "/9.bird";
    const std::vector<unsigned char> old = birdtest::Bytes(64, 3), fresh = birdtest::Bytes(100000, 4);
    ASSERT_EQ(device.WriteFile("9.bird", old.data(), old.size()), aErrNone);

    size_t tempSize = 0;
    AtomicFile::beforeRename = [&tempSize](const std::string& temp) {
        tempSize = ReadAll(temp).size();
        return false;  // the process dies between writing and renaming
    };
    // With the rename refused, WriteFile reports aErrIO. The hook saw a temporary holding all
    // 100000 bytes, yet the target keeps the old 64.
    EXPECT_EQ(device.WriteFile("9.bird", fresh.data(), fresh.size()), aErrIO);
    AtomicFile::beforeRename = nullptr;
    EXPECT_EQ(tempSize, fresh.size());
    EXPECT_EQ(ReadAll(path), old);

    {
        FileSizeLimit full(4096);  // the disk fills up part-way
        // The 4096-byte limit is far below the 100000 bytes to write, and it is lifted when this
        // block ends.
        EXPECT_EQ(device.WriteFile("9.bird", fresh.data(), fresh.size()), aErrIO);
    }
    EXPECT_EQ(ReadAll(path), old);
    // Neither failure leaves a temporary file next to the target.
    EXPECT_EQ(ListNames(device.Path()), (std::vector<std::string>{".settings", "9.bird"}));
}

// ---- reading BIRD files ----------------------------------------------------

TEST_F(StoreTest, ReadBirdFileChecksThenLoads)
{
    UpdaterStore store(root.c_str());
    UpdaterStoreItem device = store.AddDevice(4u);
    const std::string d = device.Path();
    std::string out;
    // Three files are built: a valid one with build 55 and version 3.1.4, one with its compressed
    // data truncated, and one made with the signature option.
    ASSERT_EQ(RunBirdgen({"-o", d + "/55.bird", "--firmware", "0x1000:pattern:64", "--identity", "55,3.1.4,4,M"}, &out),
              0)
        << out;
    ASSERT_EQ(RunBirdgen({"-o", d + "/broken.bird", "--firmware", "0:pattern:64", "--truncate-zlib", "8"}, &out), 0)
        << out;
    ASSERT_EQ(RunBirdgen({"-o", d + "/sig.bird", "--firmware", "0:pattern:64", "--signature", "BIRD"}, &out), 0) << out;

    // A valid file loads with its build, its version and its full path.
    BirdFile file = device.ReadBirdFile("55.bird");
    EXPECT_EQ(file.GetBuild(), 55u);
    EXPECT_EQ(file.GetVersion(), "3.1.4");
    EXPECT_EQ(file.path, d + "/55.bird");

    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"sig.bird", "Invalid bird " + d + "/sig.bird"},
        {"absent.bird", "Invalid bird " + d + "/absent.bird"},
        {"broken.bird", "Failed to load bird data"},
    };
    // A file that fails the check, including an absent one, throws "Invalid bird" with its path.
    // One that passes the check but fails to load throws the load message instead.
    for (const auto& c : cases)
        EXPECT_EQ(ThrownText([&] { device.ReadBirdFile(c.name); }), c.text) << c.name;
}

}  // namespace

// A run killed while writing leaves its hidden temporary file; the next store
// opened on the root removes it, and leaves those of live runs alone.
TEST(StoreStaleFiles, TemporariesOfDeadRunsAreRemovedWhenTheStoreOpens)
{
    TempDir dir;
    const std::string root = dir / "updater";
    const std::string module = root + "/0001ABCD";
    // Both directories exist before the store opens, so stale files can be placed at both levels.
    fs::create_directories(module);
    // A process id that is certainly not running: a child that has been reaped.
    pid_t child = ::fork();
    // The child exits at once and waitpid reaps it, so its pid can stand for a run that died.
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child);
    const std::string alive = std::to_string(::getpid());
    // Stale names are a dot, the target name, ".tmp.", a dead pid and a counter. The .settings
    // temporary therefore starts with two dots.
    const std::vector<std::string> stale = {module + "/.99.bird.tmp." + dead + ".0",
                                            root + "/..settings.tmp." + dead + ".3"};
    // Kept are a live process's temporary, one whose pid field is not a number, a plain build
    // file, and one with no target name or counter. Removal thus needs the whole pattern plus a
    // dead pid.
    const std::vector<std::string> kept = {module + "/.98.bird.tmp." + alive + ".0", module + "/.notes.tmp.x.1",
                                           module + "/99.bird", module + "/.tmp." + dead};
    for (const auto& p : stale)
        birdtest::WriteAll(p, {1, 2, 3});
    for (const auto& p : kept)
        birdtest::WriteAll(p, {1, 2, 3});

    // Constructing the store is what sweeps away the stale temporaries.
    UpdaterStore store(root.c_str());
    for (const auto& p : stale)
        EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept)
        EXPECT_TRUE(fs::exists(p)) << p;
}
