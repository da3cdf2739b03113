/*
 * Keeps a root directory of per-device directories, each named by a device serial as eight hex
 * digits. Construction requires a root, creates it if needed, and removes temporary files left by
 * interrupted atomic writes in the root and its immediate subdirectories. Adding a device creates
 * its directory. Finding one goes through UpdaterStoreItem::Search, and a found device's entries
 * are listed as store items.
 */
#include "UpdaterStore.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "AtomicFile.h"
#include "Log.h"
#include "aDirectory.h"

namespace {

void _ensure_directory(const std::string& path)
{
    struct stat st {};
    // stat follows symbolic links, so a link to a directory counts as existing. A file in the way
    // throws rather than being replaced.
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
        return;
    }
    aErr err = aDirectory_Ensure(path.c_str(), 0755);
    if (err != aErrNone) {
        throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                 std::to_string(unsigned(err)));
    }
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

std::string serialName(unsigned serial)
{
    char text[9];
    // Eight zero-padded uppercase hex digits plus the terminator: serial 42 gives "0000002A".
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

struct BuildListing {
    std::vector<UpdaterStoreItem>* items;
};

bool collectBuild(const aDirectoryListData* data, void* context)
{
    const char* slash = std::strrchr(data->path, '/');
    const char* own = slash ? slash + 1 : data->path;
    if (own[0] == '.')
        return true;  // ".", ".." and hidden files such as .settings
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", data->path, int(data->isDirectory), int(data->size));
    std::string parent = slash ? std::string(data->path, slash) : std::string();
    UpdaterStoreItem item;
    // Directory items load, and when missing create, their own .settings through the item
    // constructor.
    if (data->isDirectory) {
        item = UpdaterStoreItem(parent.c_str(), own, STORE_ITEM_DIRECTORY);
    } else {
        // A plain file has no attribute file to load; the listing only needs its name.
        item.basePath = parent;
        item.name = own;
        item.itemType = STORE_ITEM_FILE;
    }
    static_cast<BuildListing*>(context)->items->push_back(std::move(item));
    return true;
}

// A download killed mid-write leaves its hidden temporary file behind; the
// next run removes it from the root and from every module directory.
void removeStaleTemporaries(const std::string& root)
{
    unsigned removed = AtomicFile::RemoveStale(root);
    DIR* dir = ::opendir(root.c_str());
    if (dir != nullptr) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            const std::string path = root + "/" + entry->d_name;
            struct stat st {};
            // lstat does not follow links, so a symbolic link to a directory is not searched.
            if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                removed += AtomicFile::RemoveStale(path);
        }
        ::closedir(dir);
    }
    if (removed != 0)
        Log::log(DEBUG_Updater, "UpdaterStore: removed %u temporary files of ended runs.\n", removed);
}

}  // namespace

UpdaterStore::UpdaterStore(const char* root) : rootPath(root ? root : "")
{
    if (rootPath.empty())
        throw std::runtime_error("UpdaterStore: no root directory given");
    _ensure_directory(rootPath);
    removeStaleTemporaries(rootPath);
}

UpdaterStoreItem UpdaterStore::AddDevice(unsigned serial)
{
    return AddDevice(serialName(serial).c_str());
}

UpdaterStoreItem UpdaterStore::AddDevice(const char* name)
{
    // A device name is one path component inside the root, nothing else.
    if (!name || !*name || std::strchr(name, '/') || !std::strcmp(name, ".") || !std::strcmp(name, ".."))
        throw std::runtime_error(std::string("UpdaterStore: invalid device name ") + (name ? name : "(null)"));
    // Constructing the item afterwards loads or creates the device's .settings inside the new
    // directory.
    _ensure_directory(BuildPath(rootPath.c_str(), name, nullptr));
    return UpdaterStoreItem(rootPath.c_str(), name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(unsigned serial, UpdaterStoreItem* item)
{
    return FindDevice(serialName(serial).c_str(), item);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item)
{
    // Search matches any entry whose name contains the text, so a serial finds an entry whose name
    // contains those eight digits.
    return UpdaterStoreItem::Search(rootPath, name, item);
}

bool UpdaterStore::FindLocalBuilds(unsigned serial, std::vector<UpdaterStoreItem>& items)
{
    UpdaterStoreItem device;
    // A missing device is not an error and leaves items as it was. Found entries are appended,
    // never cleared first.
    if (!FindDevice(serial, &device))
        return true;
    BuildListing listing{&items};
    aDirectory_List(device.Path().c_str(), collectBuild, &listing);
    return true;
}
