/*
 * Builds store items from a base directory and an entry name, loading each item's attribute file,
 * and offers name search, atomic file writes and BIRD file reading under base/name. Search lists a
 * directory through aDirectory_List with searchEntry as the callback. The callback writes a
 * matching entry into the caller's item through the shared result_t state.
 */
#include "UpdaterStoreItem.h"

#include <cstring>
#include <stdexcept>

#include "AtomicFile.h"
#include "Log.h"
#include "aDirectory.h"

namespace {

// Splits an entry path from a directory listing into parent and own name.
void splitPath(const char* path, std::string& parent, std::string& own)
{
    // "root/0000002A" splits into "root" and "0000002A"; a path without a slash gives an empty
    // parent.
    const char* slash = std::strrchr(path, '/');
    if (!slash) {
        parent.clear();
        own = path;
        return;
    }
    parent.assign(path, slash);
    own = slash + 1;
}

bool searchEntry(const aDirectoryListData* data, void* context)
{
    auto* search = static_cast<result_t*>(context);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", data->path, int(data->isDirectory),
             int(data->size), search->target.c_str());
    std::string parent, own;
    splitPath(data->path, parent, own);
    // Substring match: target "2A" matches "0000002A". Hidden entries such as .settings are not
    // skipped here.
    if (own == "." || own == ".." || own.find(search->target) == std::string::npos)
        return true;
    search->found = true;
    if (search->item) {
        *search->item =
            UpdaterStoreItem(parent.c_str(), own.c_str(), data->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    }
    return false;
}

}  // namespace

UpdaterStoreItem::UpdaterStoreItem(const char* base, const char* entryName, store_item_t type)
    : basePath(base ? base : ""), name(entryName ? entryName : ""), itemType(type)
{
    // KeyValueStore::Load creates .settings with a creation stamp when it is missing, so
    // constructing an item can write to disk.
    attributes.Load(BuildPath(basePath.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
}

std::string UpdaterStoreItem::Path() const
{
    return BuildPath(basePath.c_str(), name.c_str(), nullptr);
}

bool UpdaterStoreItem::Search(const std::string& directory, const char* target, UpdaterStoreItem* item)
{
    result_t search;
    search.target = target ? target : "";
    search.item = item;
    // A null target skips the listing and reports not found, while an empty string matches any
    // entry other than "." and "..".
    if (target)
        aDirectory_List(directory.c_str(), searchEntry, &search);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", search.found ? "Found" : "Not Found",
             search.target.c_str());
    return search.found;
}

bool UpdaterStoreItem::FileExists(const char* file)
{
    return Search(Path(), file, nullptr);
}

aErr UpdaterStoreItem::WriteFile(const char* file, const unsigned char* data, unsigned long length, int* systemError)
{
    // These early returns leave *systemError untouched.
    if (!data || !file || !IsValid())
        return aErrNotFound;
    std::string path = BuildPath(basePath.c_str(), name.c_str(), file, nullptr);
    int error = 0;
    AtomicFile::Result result = AtomicFile::Replace(path, data, length, &error);
    if (systemError)
        *systemError = error;
    switch (result) {
    case AtomicFile::Result::Ok: return aErrNone;
    case AtomicFile::Result::OpenFailed:
        Log::log(DEBUG_Updater, "UpdaterStore: cannot create %s (%d)\n", path.c_str(), error);
        return aErrNotFound;
    // WriteFailed goes on to the shared log line and the aErrIO return below.
    case AtomicFile::Result::WriteFailed: break;
    }
    Log::log(DEBUG_Updater, "UpdaterStore: writing %s failed (%d)\n", path.c_str(), error);
    return aErrIO;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* file)
{
    std::string path = BuildPath(basePath.c_str(), name.c_str(), file ? file : "", nullptr);
    std::string why;
    if (!BirdFile::VerifyFile(path.c_str(), &why))
        throw BirdFile::LoadError("Invalid bird " + path, path + ": " + why);
    return BirdFile(path.c_str());
}
