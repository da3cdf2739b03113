/*
 * Checks the error-code lookup against a table of every aErr value with its expected name and
 * description. The first test requires the table length to equal aERR_COUNT and each code's value
 * to equal its table index. It then checks that both lookup functions and the ERROR_TEXT and
 * ERROR_DESCRIPTION arrays return the table's strings. Further tests cover values past the last
 * code, which must map to the unknown entry, and check that each name is returned at a fixed
 * address and is distinct. A final test checks that aErr is an unsigned 4-byte type.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "aError.h"

namespace {

// Pairs a code with the exact strings the lookup must return; both are compared byte for byte with
// EXPECT_STREQ.
struct ErrorCase {
    aErr code;
    const char* name;
    const char* description;
};

// Entries are in numeric code order, so entry i must hold the code whose value is i; the
// dense-order check in the first test depends on this.
const ErrorCase kErrors[] = {
    {aErrNone, "aErrNone", "Success, no error"},
    {aErrMemory, "aErrMemory", "Memory allocation"},
    {aErrParam, "aErrParam", "Invalid parameter"},
    {aErrNotFound, "aErrNotFound", "Not found"},
    {aErrFileNameLength, "aErrFileNameLength", "File name too long"},
    {aErrBusy, "aErrBusy", "Resource busy"},
    {aErrIO, "aErrIO", "Input/Output error"},
    {aErrMode, "aErrMode", "Invalid Mode"},
    {aErrWrite, "aErrWrite", "Write error"},
    {aErrRead, "aErrRead", "Read error"},
    {aErrEOF, "aErrEOF", "End of file"},
    {aErrNotReady, "aErrNotReady", "Not ready, no bytes available"},
    {aErrPermission, "aErrPermission", "Insufficient permissions"},
    {aErrRange, "aErrRange", "Value out of range"},
    {aErrSize, "aErrSize", "Invalid Size"},
    {aErrOverrun, "aErrOverrun", "Buffer/queue overrun"},
    {aErrParse, "aErrParse", "Parse error"},
    {aErrConfiguration, "aErrConfiguration", "Configuration error"},
    {aErrTimeout, "aErrTimeout", "Timeout occurred"},
    {aErrInitialization, "aErrInitialization", "Initialization error"},
    {aErrVersion, "aErrVersion", "Invalid version"},
    {aErrUnimplemented, "aErrUnimplemented", "Functionality unimplemented"},
    {aErrDuplicate, "aErrDuplicate", "Duplicate request"},
    {aErrCancel, "aErrCancel", "Cancellation occurred, or did not complete"},
    {aErrPacket, "aErrPacket", "Packet byte invalid"},
    {aErrConnection, "aErrConnection", "Connection error"},
    {aErrIndexRange, "aErrIndexRange", "Index out of range"},
    {aErrShortCommand, "aErrShortCommand", "Tessaline command to short"},
    {aErrInvalidEntity, "aErrInvalidEntity", "Invalid entity error"},
    {aErrInvalidOption, "aErrInvalidOption", "Invalid option code"},
    {aErrResource, "aErrResource", "Resource unavailable"},
    {aErrMedia, "aErrMedia", "Media error"},
    {aErrAsyncReturn, "aErrAsyncReturn", "Asynchronous return error"},
    {aErrStreamStale, "aErrStreamStale", "Stream value is stale"},
    {aErrUnknown, "aErrUnknown", "Unknown error"},
};

TEST(ErrorText, EveryCodeHasItsNameAndDescription)
{
    // An ASSERT rather than an EXPECT, so a length mismatch stops the test before the loop indexes
    // ERROR_TEXT and ERROR_DESCRIPTION with a table-derived index.
    ASSERT_EQ(std::size(kErrors), static_cast<size_t>(aERR_COUNT));
    for (size_t i = 0; i < std::size(kErrors); ++i) {
        const ErrorCase& c = kErrors[i];
        // Labels every failure inside this iteration with the code's name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<uint32_t>(c.code), i) << "codes run densely from 0";
        EXPECT_STREQ(aError_GetErrorText(c.code), c.name);
        EXPECT_STREQ(aError_GetErrorDescription(c.code), c.description);
        // Reads the exported arrays directly, so the arrays and the functions must agree entry by
        // entry.
        EXPECT_STREQ(ERROR_TEXT[i], c.name);
        EXPECT_STREQ(ERROR_DESCRIPTION[i], c.description);
    }
}

TEST(ErrorText, CodesAboveTheTableGiveTheUnknownEntry)
{
    // Starts at 35, one past aErrUnknown (34), and goes up to the largest 32-bit value, including
    // values with the top bit set.
    const uint32_t outOfRange[] = {35, 36, 100, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (uint32_t value : outOfRange) {
        SCOPED_TRACE(value);
        EXPECT_STREQ(aError_GetErrorText(static_cast<aErr>(value)), "aErrUnknown");
        EXPECT_STREQ(aError_GetErrorDescription(static_cast<aErr>(value)), "Unknown error");
    }
}

TEST(ErrorText, TextsAreStableAcrossCallsAndDistinct)
{
    std::set<std::string> names;
    for (uint32_t i = 0; i < aERR_COUNT; ++i) {
        const char* first = aError_GetErrorText(static_cast<aErr>(i));
        // Compares pointers, not contents: two calls for the same code must return the same
        // address.
        EXPECT_EQ(first, aError_GetErrorText(static_cast<aErr>(i))) << "static strings";
        names.insert(first);
    }
    // The set merges equal strings, so a size of aERR_COUNT means no two codes share a name.
    EXPECT_EQ(names.size(), static_cast<size_t>(aERR_COUNT));
}

TEST(ErrorType, IsAnUnsigned32BitCode)
{
    static_assert(sizeof(aErr) == 4);
    static_assert(std::is_unsigned_v<std::underlying_type_t<aErr>>);
    // aErrUnknown is the last entry, so with the 35-entry table this pins aERR_COUNT at 35.
    EXPECT_EQ(static_cast<uint32_t>(aErrUnknown), 34u);
}

}  // namespace
