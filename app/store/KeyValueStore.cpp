/*
 * Keeps string keys and values in a sorted map and mirrors them to a key=value text file. Load
 * reads the file into the map, or creates it with a creation stamp when it is absent, and records
 * any other read failure in readFault. Save then refuses to write back over a file whose read
 * failed. Otherwise it adds an update stamp when the map changed and replaces the file through
 * AtomicFile. Every Add goes through set, which marks the store dirty only on a real change, while
 * the numeric getters insert an empty entry for an absent key without marking it.
 */
#include "KeyValueStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "AtomicFile.h"
#include "Log.h"

namespace {

constexpr unsigned kLogTopic = DEBUG_Attributes;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

KeyValueStore::KeyValueStore(const char* path)
{
    // A null path leaves the store empty with no file name, so a later Save() falls back to
    // DEFAULT_FILENAME.
    if (path)
        Load(path);
}

std::string KeyValueStore::TimeStamp()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    // %e pads the day with a space as ctime does; strftime returns 0 when the text does not fit,
    // which gives an empty stamp.
    if (std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local) == 0)
        return {};
    return text;
}

bool KeyValueStore::ParseLine(const char* line, std::string& key, std::string& value)
{
    const size_t n = std::strlen(line);
    // Lines under three bytes are skipped: "A=" alone gives nothing, while "A=\n" yields key A
    // with an empty value. Only a '#' in the very first byte marks a comment.
    if (n < 3 || line[0] == '#')
        return false;
    // The first '=' splits the line, so " a = b=c " gives key "a" and value "b=c".
    const char* eq = std::strchr(line, '=');
    if (!eq)
        return false;

    const char* k = line;
    while (k < eq && isBlank(*k))
        ++k;
    const char* kEnd = eq;
    while (kEnd > k && isBlank(kEnd[-1]))
        --kEnd;
    if (kEnd == k)
        return false;  // no key before the "="

    const char* v = eq + 1;
    const char* end = line + n;
    while (v < end && isBlank(*v))
        ++v;
    const char* vEnd = end;
    while (vEnd > v && isBlank(vEnd[-1]))
        --vEnd;

    key.assign(k, kEnd);
    value.assign(v, vEnd);
    return true;
}

bool KeyValueStore::Load(const char* path)
{
    if (!path)
        return false;
    readFault.clear();
    // Non-blocking, so that a FIFO in the file's place cannot hang us.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        Log::log(kLogTopic, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path, error);
        // Only a missing file is created; any other open error leaves the file alone and blocks
        // later saves to it.
        if (error != ENOENT) {
            readFault = std::strerror(error);
            fileName = path;
            dirty = false;
            return false;
        }
        set(KEY_CREATED_TIME, TimeStamp());
        Save(path);
        fileName = path;
        dirty = false;
        return true;
    }
    // Entries already held are kept; lines read from the file overwrite matching keys.
    fileName = path;
    dirty = false;
    const bool ok = readLines(fd, path);
    ::close(fd);
    if (!ok)
        Log::log(kLogTopic, "Attibutes: Error - cannot read attributes file: '%s' (%s)\n", path, readFault.c_str());
    return ok;
}

bool KeyValueStore::readLines(int fd, const char* path)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        readFault = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        readFault = "not a regular file";
        return false;
    }
    if (size_t(st.st_size) > MAX_FILE_SIZE) {
        readFault = "larger than " + std::to_string(MAX_FILE_SIZE) + " bytes";
        return false;
    }
    // Read to the end, not to the size seen above: the file may change meanwhile.
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            readFault = std::strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        if (text.size() + size_t(n) > MAX_FILE_SIZE) {
            readFault = "larger than " + std::to_string(MAX_FILE_SIZE) + " bytes";
            return false;
        }
        text.append(chunk, size_t(n));
    }

    // Lines are counted in bytes, so a run of NUL bytes is as long as it looks.
    std::string key, value;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The length includes the newline, so a line may hold 2047 bytes with it. A longer line
        // stops parsing, keeps the earlier entries, and Load still succeeds.
        size_t length = (end == std::string::npos ? text.size() : end + 1) - start;
        if (length > MAX_LINE - 1) {
            Log::log(kLogTopic, "Attibutes: line too long in '%s', rest ignored\n", path);
            break;
        }
        const std::string line = text.substr(start, length);
        if (ParseLine(line.c_str(), key, value))
            entries[key] = value;
        start += length;
    }
    return true;
}

bool KeyValueStore::Save(const char* path)
{
    // Computed before fileName is reassigned. After a failed Load("a"), Save("copy") is allowed,
    // while Save() or Save("a") is refused.
    const bool sameFile = path == nullptr || fileName == path;
    if (path) {
        fileName = path;
    } else if (fileName.empty()) {
        fileName = DEFAULT_FILENAME;
        Log::log(kLogTopic, "Attibutes: no filename given for attributes, using default:[%s]\n", fileName.c_str());
    }
    writeFault.clear();
    if (!readFault.empty() && sameFile) {
        // Writing now would replace the history we could not read.
        writeFault = "the file could not be read (" + readFault + ")";
        Log::log(kLogTopic, "Attibutes: not saving '%s': %s\n", fileName.c_str(), writeFault.c_str());
        return false;
    }
    if (dirty)
        entries[KEY_UPDATED_TIME] = TimeStamp();

    std::string text;
    for (const auto& [k, v] : entries) {
        text += k;
        text += '=';
        text += v;
        text += '\n';
    }
    int error = 0;
    // On failure dirty stays set, so a later Save retries with the same changes.
    if (AtomicFile::Replace(fileName, text.data(), text.size(), &error) != AtomicFile::Result::Ok) {
        Log::log(kLogTopic, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 fileName.c_str(), error);
        writeFault = std::strerror(error);
        return false;
    }
    dirty = false;
    return true;
}

const char* KeyValueStore::operator[](const char* key) const
{
    if (!key)
        return nullptr;
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : it->second.c_str();
}

std::string KeyValueStore::GetString(const char* key, const char* def) const
{
    const char* v = (*this)[key];
    if (v)
        return v;
    return def ? def : "";
}

const std::string& KeyValueStore::valueForNumber(const char* key)
{
    static const std::string kEmpty;
    // The map's operator[] inserts an empty value for an absent key without touching dirty, so a
    // later Save writes a "KEY=" line. An empty stored value reads as the default.
    return key ? entries[key] : kEmpty;
}

int KeyValueStore::GetInt(const char* key, int def)
{
    const std::string& v = valueForNumber(key);
    // atoi reads a leading number and ignores the rest: "12abc" gives 12, "abc" gives 0.
    return v.empty() ? def : std::atoi(v.c_str());
}

unsigned KeyValueStore::GetHex(const char* key, unsigned def)
{
    const std::string& v = valueForNumber(key);
    // Base 16 accepts the 0x prefix that AddHex writes, so "0x0000002A" reads back as 42.
    return v.empty() ? def : unsigned(std::strtoull(v.c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const char* key, bool def)
{
    const std::string& v = valueForNumber(key);
    // Only a nonzero leading number is true: "1" is true, while "0" and "true" are false.
    return v.empty() ? def : std::atoi(v.c_str()) != 0;
}

double KeyValueStore::GetDouble(const char* key, double def)
{
    const std::string& v = valueForNumber(key);
    return v.empty() ? def : std::atof(v.c_str());
}

void KeyValueStore::set(const char* key, const std::string& value)
{
    if (!key)
        return;
    std::string& slot = entries[key];
    // Writing the value already held leaves dirty unchanged, so a repeated Add does not force a
    // new update stamp.
    if (slot != value) {
        slot = value;
        dirty = true;
    }
}

bool KeyValueStore::Add(const char* key, int value)
{
    set(key, std::to_string(value));
    return true;
}

bool KeyValueStore::Add(const char* key, double value)
{
    char text[512];
    // %f gives six decimals, so 1.5 becomes "1.500000".
    std::snprintf(text, sizeof text, "%f", value);
    set(key, text);
    return true;
}

bool KeyValueStore::Add(const char* key, const char* value)
{
    set(key, value ? value : "");
    return true;
}

bool KeyValueStore::Add(const char* key, const std::string& value)
{
    set(key, value);
    return true;
}

bool KeyValueStore::AddHex(const char* key, unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    set(key, text);
    return true;
}

bool KeyValueStore::Add(const KeyValueStore& other)
{
    if (&other == this)
        return true;
    for (const auto& [k, v] : other.entries)
        entries[k] = v;
    // Marks dirty even when every copied value was already present.
    if (!other.entries.empty())
        dirty = true;
    return true;
}

bool KeyValueStore::Clear()
{
    entries.clear();
    dirty = true;
    return true;
}
