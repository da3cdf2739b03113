// Named text values mirrored in a small "key=value" attribute file.
#pragma once

#include <map>
#include <string>

class KeyValueStore {
public:
    static constexpr const char* DEFAULT_FILENAME = ".settings";
    static constexpr const char* KEY_CREATED_TIME = "CREATED_TIME";
    static constexpr const char* KEY_UPDATED_TIME = "UPDATED_TIME";
    static constexpr size_t MAX_LINE = 2048;
    // Attribute files hold a handful of lines; anything far larger is not one.
    static constexpr size_t MAX_FILE_SIZE = 1024 * 1024;

    explicit KeyValueStore(const char* path = nullptr);

    // Creates the file only when it does not exist. Any other failure to read
    // it (permissions, I/O, not a regular file, too large) returns false,
    // leaves the file untouched and is kept in ReadFault(); Save then refuses
    // to overwrite that file, so its history is never lost.
    bool Load(const char* path);
    // False when the file could not be written (or was not read).
    bool Save(const char* path = nullptr);
    const std::string& ReadFault() const { return readFault; }
    // The system error of the last failed Save, in words.
    const std::string& WriteFault() const { return writeFault; }

    // Null when the key is absent; never adds an entry.
    const char* operator[](const char* key) const;
    std::string GetString(const char* key, const char* def = nullptr) const;

    // These create an absent key with an empty value (not marking the store dirty).
    int GetInt(const char* key, int def);
    unsigned GetHex(const char* key, unsigned def);
    bool GetBOOL(const char* key, bool def);
    double GetDouble(const char* key, double def);

    bool Add(const char* key, int value);
    bool Add(const char* key, double value);
    bool Add(const char* key, const char* value);
    bool Add(const char* key, const std::string& value);
    bool AddHex(const char* key, unsigned value);
    bool Add(const KeyValueStore& other);
    bool Clear();

    bool IsDirty() const { return dirty; }
    const std::string& FileName() const { return fileName; }
    const std::map<std::string, std::string>& Entries() const { return entries; }

    // Local calendar time in ctime form without the newline.
    static std::string TimeStamp();

    // Applies the attribute-file line rules to one line; false when skipped.
    static bool ParseLine(const char* line, std::string& key, std::string& value);

private:
    void set(const char* key, const std::string& value);
    const std::string& valueForNumber(const char* key);

    bool readLines(int fd, const char* path);

    std::string fileName;
    std::map<std::string, std::string> entries;
    bool dirty = false;
    std::string readFault;
    std::string writeFault;
};
