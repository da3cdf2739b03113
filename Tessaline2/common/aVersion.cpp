/*
 * Packs, unpacks, compares and prints version numbers, and reports this library's own version and
 * feature table. Pack chooses the layout from the numbers it is given. IsLegacyFormat reads the
 * layout back from the word, and each Parse call runs that test before it takes its field. The
 * version text is built once, on the first request. The feature list is built fresh on each call
 * and handed to the caller to free.
 */
#include "aVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct Feature {
    const char* name;
    const char* description;
};

const Feature FEATS[NUM_FEATS] = {
    {"VERSION", "Version Query API"},
};

const char* const kFeatureSeparator = " - ";

char version_string[15];
std::once_flag version_inited;

}  // namespace

uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch)
{
    // Version 2.15 and above, or any major above 2, takes the current layout: Pack(2, 15, 3) gives
    // 0x2F020F03. Anything lower takes the legacy layout: Pack(2, 12, 0) gives 0x2C000000.
    if (major > 2 || (major == 2 && minor > 14))
        return 0x2F000000u | (uint32_t{major} << 16) | (uint32_t{minor} << 8) | patch;
    return (uint32_t{major} << 28) | ((uint32_t{minor} << 24) & 0x0F000000u) | patch;
}

bool aVersion_IsLegacyFormat(uint32_t packed)
{
    const uint8_t high = static_cast<uint8_t>(packed >> 28);
    const uint8_t second = static_cast<uint8_t>((packed >> 24) & 0x0F);
    // The fixed (2, 15, 0) is the left side here, so the result is true when (2, 15, 0) >= (high,
    // second, 255), that is when (high, second) is below (2, 15). When both nibbles are equal, 0
    // >= 255 fails, so 0x2F words count as current. Example: 0x2C000000 gives (2, 12), which is
    // legacy.
    return aVersion_IsAtLeastCompare(2, 15, 0, high, second, 255);
}

uint8_t aVersion_ParseMajor(uint32_t packed)
{
    // Current words keep major in bits 23..16 and the cast drops the marker: 0x2F020F03 >> 16 is
    // 0x2F02, which is kept as 2.
    return aVersion_IsLegacyFormat(packed) ? static_cast<uint8_t>(packed >> 28) : static_cast<uint8_t>(packed >> 16);
}

uint8_t aVersion_ParseMinor(uint32_t packed)
{
    return aVersion_IsLegacyFormat(packed) ? static_cast<uint8_t>((packed >> 24) & 0x0F)
                                           : static_cast<uint8_t>(packed >> 8);
}

uint32_t aVersion_ParsePatch(uint32_t packed)
{
    return aVersion_IsLegacyFormat(packed) ? (packed & 0x00FFFFFFu) : (packed & 0xFFu);
}

void aVersion_ParseString(uint32_t packed, char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return;
    // Patch is cast to int because a legacy patch can run to 24 bits.
    snprintf(buffer, size, "%d.%d.%d", aVersion_ParseMajor(packed), aVersion_ParseMinor(packed),
             static_cast<int>(aVersion_ParsePatch(packed)));
}

bool aVersion_IsAtLeastCompare(uint8_t major, uint8_t minor, uint8_t patch, uint8_t refMajor, uint8_t refMinor,
                               uint8_t refPatch)
{
    // Fields are compared in order and the first one that differs decides; equal versions count as
    // at least.
    if (major != refMajor)
        return major > refMajor;
    if (minor != refMinor)
        return minor > refMinor;
    return patch >= refPatch;
}

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch)
{
    return aVersion_IsAtLeastCompare(aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PATCH, major, minor, patch);
}

uint8_t aVersion_GetMajor()
{
    return aVERSION_MAJOR;
}
uint8_t aVersion_GetMinor()
{
    return aVERSION_MINOR;
}
uint8_t aVersion_GetPatch()
{
    return aVERSION_PATCH;
}

const char* aVersion_GetString()
{
    // Built once; the once flag makes a racing first call safe.
    std::call_once(version_inited, [] {
        memset(version_string, 0, sizeof version_string);
        // With aVERSION_PHASE "." this gives "2.12.0"; snprintf keeps at most 14 characters plus
        // the terminator.
        snprintf(version_string, sizeof version_string, "%d.%d%s%d", aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PHASE,
                 aVERSION_PATCH);
    });
    return version_string;
}

bool aVersion_HasFeature(const char* name)
{
    if (name == nullptr)
        return false;
    // A linear scan over the NUM_FEATS entries.
    for (const Feature& feature : FEATS) {
        if (strcmp(feature.name, name) == 0)
            return true;
    }
    return false;
}

char* aVersion_GetFeatureList()
{
    // One byte for the terminator, then for each feature its three parts plus one byte for the
    // newline that joins it to the next. For the single entry this is 1 + 7 + 3 + 17 + 1 = 29
    // bytes.
    size_t total = 1;
    for (const Feature& feature : FEATS)
        total += strlen(feature.name) + strlen(kFeatureSeparator) + strlen(feature.description) + 1;
    // calloc zeroes the buffer, so the first strcat appends to an empty string.
    char* list = static_cast<char*>(calloc(total, 1));
    if (list == nullptr)
        return nullptr;
    for (size_t i = 0; i < NUM_FEATS; ++i) {
        if (i > 0)
            strcat(list, "\n");
        strcat(list, FEATS[i].name);
        strcat(list, kFeatureSeparator);
        strcat(list, FEATS[i].description);
    }
    return list;
}

void aVersion_DestroyFeatureList(char** list)
{
    if (list == nullptr)
        return;
    // The caller's pointer is set to null, so a second destroy frees nothing.
    free(*list);
    *list = nullptr;
}
