/*
 * Turns an aErr code into a short name or a readable description, looked up in two parallel tables
 * by the code's numeric value. Both lookups share one clamp, so a value past aErrUnknown reads
 * that entry instead of past the tables.
 */
#include "aError.h"

// Indexed directly by the code's value: an entry's position must equal its enum value, and
// ERROR_DESCRIPTION must keep the same order.
const char* const ERROR_TEXT[aERR_COUNT] = {
    "aErrNone",           "aErrMemory",        "aErrParam",      "aErrNotFound",
    "aErrFileNameLength", "aErrBusy",          "aErrIO",         "aErrMode",
    "aErrWrite",          "aErrRead",          "aErrEOF",        "aErrNotReady",
    "aErrPermission",     "aErrRange",         "aErrSize",       "aErrOverrun",
    "aErrParse",          "aErrConfiguration", "aErrTimeout",    "aErrInitialization",
    "aErrVersion",        "aErrUnimplemented", "aErrDuplicate",  "aErrCancel",
    "aErrPacket",         "aErrConnection",    "aErrIndexRange", "aErrShortCommand",
    "aErrInvalidEntity",  "aErrInvalidOption", "aErrResource",   "aErrMedia",
    "aErrAsyncReturn",    "aErrStreamStale",   "aErrUnknown",
};

const char* const ERROR_DESCRIPTION[aERR_COUNT] = {
    "Success, no error",
    "Memory allocation",
    "Invalid parameter",
    "Not found",
    "File name too long",
    "Resource busy",
    "Input/Output error",
    "Invalid Mode",
    "Write error",
    "Read error",
    "End of file",
    "Not ready, no bytes available",
    "Insufficient permissions",
    "Value out of range",
    "Invalid Size",
    "Buffer/queue overrun",
    "Parse error",
    "Configuration error",
    "Timeout occurred",
    "Initialization error",
    "Invalid version",
    "Functionality unimplemented",
    "Duplicate request",
    "Cancellation occurred, or did not complete",
    "Packet byte invalid",
    "Connection error",
    "Index out of range",
    "Tessaline command to short",
    "Invalid entity error",
    "Invalid option code",
    "Resource unavailable",
    "Media error",
    "Asynchronous return error",
    "Stream value is stale",
    "Unknown error",
};

static uint32_t sIndex(aErr code)
{
    // Compared unsigned, so any value from a wider or signed source lands on the last entry.
    uint32_t index = static_cast<uint32_t>(code);
    // For example, a code of 200 yields the aErrUnknown index, so both getters fall back to that
    // entry.
    return index > aErrUnknown ? static_cast<uint32_t>(aErrUnknown) : index;
}

const char* aError_GetErrorText(aErr code)
{
    // The returned pointer is to static text, so callers must not free it.
    return ERROR_TEXT[sIndex(code)];
}

const char* aError_GetErrorDescription(aErr code)
{
    return ERROR_DESCRIPTION[sIndex(code)];
}
