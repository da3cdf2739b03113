/*
 * Tests KeyValueStore, a store of KEY=value text lines kept in one file. It covers how ParseLine
 * splits a line, how loading applies those rules and size limits, how typed getters and setters
 * convert text, when the store counts as dirty, and how Save writes the file. Most tests use the
 * KeyValueStoreFile fixture, which gives each test a fresh TempDir and a path in it that does not
 * exist yet. The failure tests make a save fail through AtomicFile::beforeRename or a
 * FileSizeLimit. They then check that the old file survives and that the next save succeeds.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "../firmware/BirdTestSupport.h"
#include "AtomicFile.h"
#include "KeyValueStore.h"

using birdtest::FileSizeLimit;
using birdtest::ListNames;
using birdtest::ReadText;
using birdtest::TempDir;

namespace {

namespace fs = std::filesystem;

// Lays down a store file by hand through birdtest::WriteAll. Embedded NUL bytes pass through,
// because the string's length, not a terminator, sets how many bytes are written.
void WriteText(const std::string& path, const std::string& text)
{
    birdtest::WriteAll(path, std::vector<unsigned char>(text.begin(), text.end()));
}

// Matches a stamp laid out as weekday, month, space-padded day, hh:mm:ss and a four-digit year, as
// the tests expect in CREATED_TIME and UPDATED_TIME.
const std::regex kStamp(
    R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4})");

// One ParseLine input with its expected result; key and value are checked only when stored is
// true, since a rejected line need not touch them.
struct LineCase {
    const char* line;
    bool stored;
    const char* key;
    const char* value;
};

// The table pins the parse rules: blanks around key and value are trimmed, and only the first '='
// splits. A '#' in the first column makes a comment, but one after a blank is part of the key. An
// empty key or a line without '=' is rejected, an empty value is kept, and a trailing CR or a
// missing newline is accepted.
TEST(KeyValueStoreParse, LineRules)
{
    const std::vector<LineCase> cases = {
        {"A=b\n", true, "A", "b"},     {"  key \t =  value with blanks \t \n", true, "key", "value with blanks"},
        {"A=b=c\n", true, "A", "b=c"}, {"URL = http://h/x?a=1&b=2\n", true, "URL", "http://h/x?a=1&b=2"},
        {"#x=1\n", false, "", ""},     {" #x=1\n", true, "#x", "1"},
        {"x\n", false, "", ""},        {"\n", false, "", ""},
        {"ab", false, "", ""},         {"A=\n", true, "A", ""},
        {"A=   \n", true, "A", ""},    {"no equals sign\n", false, "", ""},
        {"=value\n", false, "", ""},   {"   =value\n", false, "", ""},
        {"K=v\r\n", true, "K", "v"},   {"K=last line without newline", true, "K", "last line without newline"},
    };
    for (const auto& c : cases) {
        // Both outputs start as "unset", so a case that stores must overwrite them and cannot pass
        // on leftovers.
        std::string key = "unset", value = "unset";
        EXPECT_EQ(KeyValueStore::ParseLine(c.line, key, value), c.stored) << c.line;
        if (c.stored) {
            EXPECT_EQ(key, c.key) << c.line;
            EXPECT_EQ(value, c.value) << c.line;
        }
    }
}

// path names a file inside the per-test directory that exists only once a test creates it.
class KeyValueStoreFile : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir / "attrs";
};

// Loading feeds each line to the parse rules and keeps the last value of a repeated key, so A ends
// as "second". Loading alone leaves the store clean and records the file name for later saves.
TEST_F(KeyValueStoreFile, LoadAppliesRulesAndLaterDuplicatesWin)
{
    WriteText(path, "#comment=1\n"
                    "  A = first \n"
                    "\n"
                    "x\n"
                    "B=b=c\n"
                    "A=second\n"
                    " #x=1\n"
                    "noequals\n");
    KeyValueStore store(path.c_str());
    std::map<std::string, std::string> expected = {{"A", "second"}, {"B", "b=c"}, {"#x", "1"}};
    EXPECT_EQ(store.Entries(), expected);
    EXPECT_FALSE(store.IsDirty());
    EXPECT_EQ(store.FileName(), path);
}

// A 3000-character line is over MAX_LINE, so loading stops there: A before it is kept, while B and
// every line after it are dropped.
TEST_F(KeyValueStoreFile, TooLongLineEndsLoading)
{
    WriteText(path, "A=1\nB=" + std::string(3000, 'x') + "\nC=3\n");
    KeyValueStore store(path.c_str());
    EXPECT_STREQ(store["A"], "1");
    EXPECT_EQ(store["B"], nullptr);
    EXPECT_EQ(store["C"], nullptr);

    // A line that just fits (2047 characters with its newline) is read whole.
    std::string fits = "L=" + std::string(KeyValueStore::MAX_LINE - 4, 'y');
    // fits holds MAX_LINE - 2 characters, so with its newline the line is MAX_LINE - 1 long;
    // reading Z afterwards shows that loading went on past it.
    WriteText(path, fits + "\nZ=1\n");
    KeyValueStore second(path.c_str());
    EXPECT_EQ(second.GetString("L"), fits.substr(2));
    EXPECT_STREQ(second["Z"], "1");
}

// Opening a path that does not exist writes a file of exactly two lines that share one stamp. The
// store is not dirty afterwards, since what it holds is already on disk.
TEST_F(KeyValueStoreFile, MissingFileIsCreatedWithTwoTimeStamps)
{
    KeyValueStore store(path.c_str());
    std::string text = ReadText(path);
    std::smatch m;
    std::regex twoLines("CREATED_TIME=(.*)\nUPDATED_TIME=(.*)\n");
    // regex_match must cover the whole text, so any extra line would fail this check.
    ASSERT_TRUE(std::regex_match(text, m, twoLines)) << text;
    EXPECT_TRUE(std::regex_match(m[1].str(), kStamp)) << m[1];
    EXPECT_EQ(m[1], m[2]);
    EXPECT_FALSE(store.IsDirty());
    EXPECT_EQ(store.GetString("CREATED_TIME"), m[1].str());
}

// A run of NUL bytes is as long as its bytes: it ends the loading like any
// other over-long line instead of hiding what follows it.
TEST_F(KeyValueStoreFile, NulBytesCountTowardsTheLineLimit)
{
    // The NUL run counts as an over-long line, not a read fault: ReadFault stays empty, A is kept
    // and C after the run is dropped.
    WriteText(path, "A=1\n" + std::string(3000, '\0') + "\nC=3\n");
    KeyValueStore store(path.c_str());
    EXPECT_TRUE(store.ReadFault().empty());
    EXPECT_STREQ(store["A"], "1");
    EXPECT_EQ(store["C"], nullptr);
}

// Anything but a missing file is an error: the file is neither replaced nor
// written over later, so the module's history survives a read-only command.
TEST_F(KeyValueStoreFile, UnreadableFileIsAnErrorAndStaysUntouched)
{
    // name is the entry made in the temp dir, make builds it, and fault is the exact ReadFault
    // text expected.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* fault;
    };
    // Each maker yields an existing entry that is not a readable store: a directory, a FIFO, a
    // symlink to a character device, a regular file of MAX_FILE_SIZE + 2 bytes, and a symlink to
    // itself.
    const Case cases[] = {
        {"directory", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
        {"huge", [](const std::string& p) { WriteText(p, "A=" + std::string(KeyValueStore::MAX_FILE_SIZE, 'x')); },
         "larger than 1048576 bytes"},
        {"loop", [](const std::string& p) { fs::create_symlink(p, p); }, "Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir / c.name;
        c.make(target);
        // Type and size are read without following links, so the later check sees whether the
        // entry itself was replaced. Size is recorded only for the regular file.
        const auto before = fs::symlink_status(target).type();
        const auto size = fs::is_regular_file(fs::symlink_status(target)) ? fs::file_size(target) : 0;

        KeyValueStore store;
        EXPECT_FALSE(store.Load(target.c_str()));
        EXPECT_EQ(store.ReadFault(), c.fault);
        EXPECT_TRUE(store.Entries().empty());
        store.Add("LATEST_TRANSFER", "1.bird");
        // Save(nullptr) reuses the name given to Load. After a failed load it must refuse, and its
        // WriteFault must carry the read fault.
        EXPECT_FALSE(store.Save(nullptr));
        EXPECT_NE(store.WriteFault().find(c.fault), std::string::npos) << store.WriteFault();

        // The entry keeps its kind and, for the huge file, its length, so nothing was written over
        // it.
        EXPECT_EQ(fs::symlink_status(target).type(), before);
        if (size != 0) {
            EXPECT_EQ(fs::file_size(target), size);
        }
    }
}

// The store does not create missing parent directories, but it still holds the two fresh stamps in
// memory and nothing else.
TEST_F(KeyValueStoreFile, MissingDirectoryLeavesOnlyTheStampsInMemory)
{
    std::string inside = dir / "no/such/dir/.settings";
    KeyValueStore store(inside.c_str());
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));
    EXPECT_NE(store["CREATED_TIME"], nullptr);
    EXPECT_NE(store["UPDATED_TIME"], nullptr);
    EXPECT_EQ(store.Entries().size(), 2u);
}

// Values are kept as text and converted on each read, so what a getter returns depends on the text
// form written by the matching setter.
TEST_F(KeyValueStoreFile, TypedValuesRoundTripAsText)
{
    KeyValueStore store;
    store.AddHex("H", 255);
    store.Add("I", -42);
    store.Add("D", 2.5);
    store.Add("S", "text with = sign");
    std::string s = "from string";
    store.Add("T", s);
    store.Add("BT", "true");
    store.Add("B1", "1");
    store.Add("B0", "0");
    store.Save(path.c_str());

    KeyValueStore back(path.c_str());
    // AddHex writes eight upper-case hex digits after "0x", so 255 becomes "0x000000FF".
    EXPECT_STREQ(back["H"], "0x000000FF");
    EXPECT_EQ(back.GetHex("H", 7), 255u);
    // GetInt does not take the 0x form: "0x000000FF" yields 0, neither 255 nor the default 7.
    EXPECT_EQ(back.GetInt("H", 7), 0);
    EXPECT_EQ(back.GetInt("I", 7), -42);
    // A double is written with six decimals.
    EXPECT_STREQ(back["D"], "2.500000");
    EXPECT_DOUBLE_EQ(back.GetDouble("D", 0), 2.5);
    EXPECT_EQ(back.GetString("S"), "text with = sign");
    EXPECT_EQ(back.GetString("T", "def"), "from string");
    // Only the digit forms count for GetBOOL: "true" reads as false even with a default of true.
    EXPECT_FALSE(back.GetBOOL("BT", true));
    EXPECT_TRUE(back.GetBOOL("B1", false));
    EXPECT_FALSE(back.GetBOOL("B0", true));
    // Set in memory after the reload, these show that a hex text wider than 32 bits reads as
    // 0xFFFFFFFF, and that GetInt takes the leading digits of "1234.bird".
    back.Add("BIG", "1FFFFFFFF");
    EXPECT_EQ(back.GetHex("BIG", 0), 0xFFFFFFFFu);
    back.Add("BUILD", "1234.bird");
    EXPECT_EQ(back.GetInt("BUILD", 0), 1234);
}

// A numeric getter on an absent key returns its default but also inserts the key with an empty
// value, without making the store dirty. GetString inserts nothing, yet once the key exists it
// returns the empty text rather than its default.
TEST_F(KeyValueStoreFile, NumericGetterOfAbsentKeyCreatesEmptyEntry)
{
    KeyValueStore store;
    EXPECT_EQ(store.GetInt("ABSENT", 5), 5);
    EXPECT_FALSE(store.IsDirty());
    ASSERT_NE(store["ABSENT"], nullptr);
    EXPECT_STREQ(store["ABSENT"], "");
    EXPECT_EQ(store.GetString("ABSENT", "default"), "");
    EXPECT_EQ(store.GetString("OTHER", "default"), "default");
    // A null default for an absent key gives an empty string.
    EXPECT_EQ(store.GetString("OTHER", nullptr), "");
    EXPECT_EQ(store["OTHER"], nullptr);
    EXPECT_EQ(store.GetHex("H", 9u), 9u);
    EXPECT_TRUE(store.GetBOOL("B", true));
    EXPECT_DOUBLE_EQ(store.GetDouble("F", 1.5), 1.5);

    store.Add("REAL", 1);
    store.Save(path.c_str());
    std::string text = ReadText(path);
    // Prepending a newline lets the search find the "ABSENT=" line even when it is the first line
    // of the file.
    EXPECT_NE(("\n" + text).find("\nABSENT=\n"), std::string::npos) << text;
}

// Writing the same value in another type, adding a new key with an empty value, or merging an
// empty store leave the store clean; only a changed value dirties it.
TEST_F(KeyValueStoreFile, DirtyOnlyWhenAValueChanges)
{
    WriteText(path, "A=1\nUPDATED_TIME=sentinel\n");
    KeyValueStore store(path.c_str());
    struct Step {
        const char* what;
        std::function<void()> act;
        bool dirty;
    };
    const std::vector<Step> steps = {
        {"same int", [&] { store.Add("A", 1); }, false},
        {"same text", [&] { store.Add("A", "1"); }, false},
        {"new key, empty value", [&] { store.Add("E", ""); }, false},
        {"empty store merged", [&] { store.Add(KeyValueStore()); }, false},
        {"changed", [&] { store.Add("A", 2); }, true},
    };
    for (const auto& s : steps) {
        s.act();
        EXPECT_EQ(store.IsDirty(), s.dirty) << s.what;
    }
    // Saving the dirty store to its loaded file replaces the sentinel with a fresh stamp and
    // clears the dirty flag.
    store.Save(nullptr);
    EXPECT_NE(store.GetString("UPDATED_TIME"), "sentinel");
    EXPECT_FALSE(store.IsDirty());

    WriteText(path, "A=1\nUPDATED_TIME=sentinel\n");
    // A clean store's save leaves the file byte for byte as it was, sentinel stamp included.
    KeyValueStore clean(path.c_str());
    clean.Add("A", 1);
    clean.Save(nullptr);
    EXPECT_EQ(ReadText(path), "A=1\nUPDATED_TIME=sentinel\n");

    KeyValueStore other;
    other.Add("A", 1);
    KeyValueStore merged(path.c_str());
    // Merging a non-empty store dirties the target even when the merged value equals the current
    // one, and Clear dirties it while emptying it.
    merged.Add(other);
    EXPECT_TRUE(merged.IsDirty());
    merged.Clear();
    EXPECT_TRUE(merged.Entries().empty());
    EXPECT_TRUE(merged.IsDirty());
}

// Keys are written in byte order, so upper-case letters come before '_', and '_' comes before
// lower case. "LAS" also sorts before "LAT". The "x" set for UPDATED_TIME is replaced by a real
// stamp.
TEST_F(KeyValueStoreFile, SaveWritesKeysInByteOrder)
{
    KeyValueStore store;
    store.Add("lower", "1");
    store.Add("UPDATED_TIME", "x");
    store.Add("LATEST_DOWNLOAD", "12.bird");
    store.Add("LAST_DOWNLOAD_DATE", "d");
    store.Add("_under", "u");
    store.Save(path.c_str());
    std::string text = ReadText(path);
    std::vector<std::string> keys;
    std::istringstream in(text);
    // Each key is the text before the line's first '='.
    for (std::string line; std::getline(in, line);)
        keys.push_back(line.substr(0, line.find('=')));
    EXPECT_EQ(keys,
              (std::vector<std::string>{"LAST_DOWNLOAD_DATE", "LATEST_DOWNLOAD", "UPDATED_TIME", "_under", "lower"}));
    EXPECT_TRUE(std::regex_match(store.GetString("UPDATED_TIME"), kStamp));
}

// With no name given at construction or at Save, the store writes ".settings" in the working
// directory. The test moves into the temp dir and moves back before its expectations run.
TEST_F(KeyValueStoreFile, SaveWithoutAnyNameUsesTheDefaultFile)
{
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    KeyValueStore store;
    store.Add("K", "v");
    store.Save();
    std::string text = ReadText(dir / ".settings");
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(store.FileName(), ".settings");
    EXPECT_NE(text.find("K=v\n"), std::string::npos);
}

// Under umask 022, a file created by the store gets mode 0644. The umask is process-wide, so it is
// restored right after the constructor.
TEST_F(KeyValueStoreFile, NewFileGetsTheUsualMode)
{
    mode_t old = ::umask(022);
    KeyValueStore store(path.c_str());
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A failed save must leave the previous file whole and no temporary behind.
TEST_F(KeyValueStoreFile, FailedSaveKeepsTheOldFile)
{
    const std::string original = "A=old\nCREATED_TIME=c\nUPDATED_TIME=u\n";
    bool tempWasComplete = false;
    struct Failure {
        const char* name;
        std::function<void(KeyValueStore&)> save;
    };
    // Two ways a save can fail after the new text is prepared: the rename hook refuses, or an
    // 8-byte FileSizeLimit cuts the write short.
    const std::vector<Failure> failures = {
        {"crash before rename",
         [&tempWasComplete](KeyValueStore& s) {
             // The hook sees the temporary file just before the rename. It records whether the new
             // value reached that file and returns false to stop the save.
             AtomicFile::beforeRename = [&tempWasComplete](const std::string& temp) {
                 tempWasComplete = ReadText(temp).find("A=new") != std::string::npos;
                 return false;
             };
             s.Save(nullptr);
             // beforeRename is a static hook shared by every AtomicFile use, so it is cleared
             // before the next case.
             AtomicFile::beforeRename = nullptr;
         }},
        {"disk full",
         [](KeyValueStore& s) {
             // The limit lives only inside this lambda, so it is lifted before the retry below.
             FileSizeLimit limit(8);
             s.Save(nullptr);
         }},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        WriteText(path, original);
        KeyValueStore store(path.c_str());
        // The 100-character value makes the new text far longer than the 8-byte limit.
        store.Add("A", "new " + std::string(100, 'n'));
        f.save(store);
        EXPECT_EQ(ReadText(path), original);
        // The store stays dirty so the change is not lost, and the directory listing shows the
        // temporary file was removed.
        EXPECT_TRUE(store.IsDirty());
        EXPECT_EQ(ListNames(dir.path().string()), std::vector<std::string>{"attrs"});

        store.Save(nullptr);  // and the next attempt succeeds
        EXPECT_FALSE(store.IsDirty());
        KeyValueStore back(path.c_str());
        EXPECT_EQ(back.GetString("A"), "new " + std::string(100, 'n'));
    }
    EXPECT_TRUE(tempWasComplete);
}

}  // namespace
