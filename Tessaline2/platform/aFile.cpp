/*
 * Wraps C stdio streams in a heap record holding the open mode, a marker checked on every call,
 * and the direction of the last transfer. aFile_Open maps the mode to an fopen mode string and
 * fills the record. Each later call first passes sValid, then a mode check. Reads and writes go
 * through sSwitchTo, so a change of direction on an append stream gets the repositioning that
 * stdio needs. aFile_Close frees the record and nulls the caller's pointer.
 */
#include "aFile.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Stored in check by aFile_Open and cleared by aFile_Close; sValid rejects any record that lacks
// it.
constexpr uint16_t kFileCheck = 0xFEED;

// The C library needs a seek between a read and a write on the same stream (append mode).
enum class LastOp { None, Read, Write };

}  // namespace

// mode is always one of the three aFILE_MODE values. lastOp is None right after an open or a seek.
struct aFile {
    FILE* handle;
    uint32_t mode;
    LastOp lastOp;
    uint16_t check;
};

static bool sValid(const aFile* file)
{
    return file != nullptr && file->check == kFileCheck && file->handle != nullptr;
}

static bool sCanRead(const aFile* file)
{
    return file->mode == aFILE_MODE_READ || file->mode == aFILE_MODE_APPEND;
}

static bool sCanWrite(const aFile* file)
{
    return file->mode == aFILE_MODE_WRITE || file->mode == aFILE_MODE_APPEND;
}

// Only a switch between Read and Write seeks. A zero-offset SEEK_CUR keeps the position but
// satisfies stdio's rule. Two transfers in the same direction, or the first transfer after an open
// or a seek, skip it.
static void sSwitchTo(aFile* file, LastOp op)
{
    if (file->lastOp != LastOp::None && file->lastOp != op)
        fseeko(file->handle, 0, SEEK_CUR);
    file->lastOp = op;
}

// strnlen stops one character past the limit. A path of exactly aFILE_MAX_PATH characters passes.
static bool sPathLengthOk(const char* path)
{
    return strnlen(path, aFILE_MAX_PATH + 1) <= aFILE_MAX_PATH;
}

aFile* aFile_Open(const char* path, uint32_t mode)
{
    if (path == nullptr || path[0] == '\0' || !sPathLengthOk(path))
        return nullptr;
    const char* how = nullptr;
    switch (mode) {
    case aFILE_MODE_READ: how = "rb"; break;
    case aFILE_MODE_WRITE: how = "wb"; break;
    case aFILE_MODE_APPEND: how = "ab+"; break;
    default: return nullptr;
    }
    aFile* file = new (std::nothrow) aFile;
    if (file == nullptr)
        return nullptr;
    file->handle = fopen(path, how);
    if (file->handle == nullptr) {
        delete file;
        return nullptr;
    }
    // Placing append streams at the end makes aFile_GetPosition, and aFile_Seek with CURRENT,
    // start from the file size rather than zero.
    if (mode == aFILE_MODE_APPEND)
        fseeko(file->handle, 0, SEEK_END);
    file->mode = mode;
    file->lastOp = LastOp::None;
    file->check = kFileCheck;
    return file;
}

aErr aFile_Close(aFile** file)
{
    if (file == nullptr || !sValid(*file))
        return aErrParam;
    aFile* record = *file;
    // The fclose result is kept while the record is torn down. The record is freed and *file
    // nulled even when the flush fails, so a second close on the same pointer gets aErrParam.
    const int closed = fclose(record->handle);
    record->handle = nullptr;
    record->check = 0;
    delete record;
    *file = nullptr;
    // Buffered data that could not be written shows up only here.
    return closed == 0 ? aErrNone : aErrIO;
}

aErr aFile_Read(aFile* file, void* buffer, size_t length, size_t* count)
{
    if (!sValid(file) || (buffer == nullptr && length > 0))
        return aErrParam;
    if (!sCanRead(file))
        return aErrMode;
    sSwitchTo(file, LastOp::Read);
    // A short count with some bytes is still aErrNone. Only zero bytes for a nonzero length
    // becomes aErrEOF, or aErrIO when the stream error flag is set. Length 0 reads nothing and
    // reports a count of 0.
    const size_t got = length > 0 ? fread(buffer, 1, length, file->handle) : 0;
    if (count != nullptr)
        *count = got;
    if (got == 0 && length > 0)
        return ferror(file->handle) ? aErrIO : aErrEOF;
    return aErrNone;
}

aErr aFile_Write(aFile* file, const void* data, size_t length, size_t* count)
{
    if (!sValid(file) || (data == nullptr && length > 0))
        return aErrParam;
    if (!sCanWrite(file))
        return aErrMode;
    sSwitchTo(file, LastOp::Write);
    const size_t put = length > 0 ? fwrite(data, 1, length, file->handle) : 0;
    if (count != nullptr)
        *count = put;
    if (put == 0 && length > 0)
        return aErrIO;
    return aErrNone;
}

// Measures by seeking to the end and back. It fails if the position can't be read, the end can't
// be reached or the old position can't be restored.
static bool sSize(FILE* handle, off_t* size)
{
    const off_t position = ftello(handle);
    if (position < 0 || fseeko(handle, 0, SEEK_END) != 0)
        return false;
    *size = ftello(handle);
    const bool restored = fseeko(handle, position, SEEK_SET) == 0;
    return *size >= 0 && restored;
}

aErr aFile_Seek(aFile* file, long offset, uint32_t origin)
{
    if (!sValid(file))
        return aErrParam;
    off_t size = 0;
    // The size is taken first so that the target can be bounded by it. Example: with size 100 and
    // position 90, CURRENT with offset 20 gives 110, which returns aErrRange and leaves the
    // position unchanged. END with offset -100 gives 0, which is accepted.
    if (!sSize(file->handle, &size))
        return aErrIO;
    off_t base = 0;
    switch (origin) {
    case aFILE_SEEK_START: base = 0; break;
    case aFILE_SEEK_CURRENT:
        base = ftello(file->handle);
        if (base < 0)
            return aErrIO;
        break;
    case aFILE_SEEK_END: base = size; break;
    default: return aErrParam;
    }
    off_t target = 0;
    if (__builtin_add_overflow(base, static_cast<off_t>(offset), &target) || target < 0 || target > size)
        return aErrRange;
    if (fseeko(file->handle, target, SEEK_SET) != 0)
        return aErrIO;
    // The seek already satisfies stdio's positioning rule, so the next transfer needs no extra
    // seek.
    file->lastOp = LastOp::None;
    return aErrNone;
}

aErr aFile_GetSize(aFile* file, size_t* size)
{
    if (!sValid(file) || size == nullptr)
        return aErrParam;
    off_t bytes = 0;
    if (!sSize(file->handle, &bytes)) {
        *size = 0;
        return aErrIO;
    }
    *size = static_cast<size_t>(bytes);
    return aErrNone;
}

aErr aFile_GetPosition(aFile* file, size_t* position)
{
    if (!sValid(file) || position == nullptr)
        return aErrParam;
    const off_t where = ftello(file->handle);
    if (where < 0)
        return aErrIO;
    *position = static_cast<size_t>(where);
    return aErrNone;
}

aErr aFile_ReadLine(aFile* file, char* line, size_t size, size_t* length)
{
    // fgets takes an int count, hence the INT32_MAX cap. Size 2 is the least that holds one
    // character plus the terminator.
    if (!sValid(file) || line == nullptr || size < 2 || size > INT32_MAX)
        return aErrParam;
    if (!sCanRead(file))
        return aErrMode;
    sSwitchTo(file, LastOp::Read);
    line[0] = '\0';
    if (length != nullptr)
        *length = 0;
    if (fgets(line, static_cast<int>(size), file->handle) == nullptr) {
        line[0] = '\0';
        return ferror(file->handle) ? aErrIO : aErrEOF;
    }
    const size_t got = strlen(line);
    if (length != nullptr)
        *length = got;
    // Example with size 6: the text "hello\n" fills the buffer with "hello" (got 5, last character
    // not a newline), so one character is peeked. Here it is '\n', which gives aErrOverrun, and
    // the next call returns just "\n". Had the file ended after "hello", the line would be
    // complete and the result aErrNone.
    if (got == size - 1 && line[got - 1] != '\n') {
        // A last line without newline that exactly fills the buffer is complete, not cut.
        const int next = fgetc(file->handle);
        if (next == EOF)
            return ferror(file->handle) ? aErrIO : aErrNone;
        // The peeked character goes back, so the next call continues the cut line where this one
        // stopped.
        ungetc(next, file->handle);
        return aErrOverrun;
    }
    return aErrNone;
}

aErr aFile_Printf(aFile* file, const char* format, ...)
{
    if (!sValid(file) || format == nullptr)
        return aErrParam;
    if (!sCanWrite(file))
        return aErrMode;
    sSwitchTo(file, LastOp::Write);
    va_list args;
    va_start(args, format);
    const int written = vfprintf(file->handle, format, args);
    va_end(args);
    return written < 0 ? aErrIO : aErrNone;
}

aErr aFile_SetUnbuffered(aFile* file)
{
    if (!sValid(file))
        return aErrParam;
    if (!sCanWrite(file))
        return aErrMode;
    // Pending buffered data is written out before buffering is turned off. A setvbuf failure is
    // reported as aErrMode.
    fflush(file->handle);
    return setvbuf(file->handle, nullptr, _IONBF, 0) == 0 ? aErrNone : aErrMode;
}

bool aFile_Exists(const char* path)
{
    if (path == nullptr || !sPathLengthOk(path))
        return false;
    struct stat info;
    return stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

aErr aFile_Delete(const char* path)
{
    if (path == nullptr)
        return aErrParam;
    if (!sPathLengthOk(path))
        return aErrFileNameLength;
    if (unlink(path) == 0)
        return aErrNone;
    switch (errno) {
    case ENOENT: return aErrNotFound;
    case EACCES:
    case EPERM: return aErrPermission;
    default: return aErrIO;
    }
}
