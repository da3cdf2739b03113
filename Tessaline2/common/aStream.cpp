/*
 * Implements the byte stream: each stream is a record of transport procedures plus a look-ahead
 * ring that holds bytes given back. Reads take ring bytes first and only then call getProc or
 * readProc. When a read of several bytes or a record read gets aErrNotReady partway, every byte it
 * took goes back into the ring, so the next call sees them again in order. Writes go through
 * writeProc or putProc. The record and C-string helpers are built on aStream_Read and
 * aStream_Write, and file streams wrap an aFile as procRef.
 */
#include "aStream.h"

#include <cstdlib>
#include <cstring>

#include "aFile.h"

namespace {

// Reads up to this size use stack scratch; the link engine reads a byte or a few at a time.
constexpr size_t kLocalScratch = 64;

// check equals aSTREAM_CHECK only between aStream_Create and aStream_Destroy, which zeroes it
// before freeing.
bool sValid(const aStream* stream)
{
    return stream != nullptr && stream->check == aSTREAM_CHECK;
}

// Makes room for count more bytes, keeping one slot free so head == tail only when empty.
aErr sRingReserve(aStream* stream, size_t count)
{
    // needed is bufferedCount + count + 1; a sum that would wrap size_t gives aErrMemory instead.
    // Example: with 0 bytes waiting and 600 given back, needed is 601, so a null ring starts at
    // 512 and grows in 512-byte steps to 1024.
    size_t needed = 0;
    if (__builtin_add_overflow(stream->bufferedCount, count, &needed) ||
        __builtin_add_overflow(needed, size_t{1}, &needed))
        return aErrMemory;
    if (stream->buffer != nullptr && needed <= stream->bufferSize)
        return aErrNone;
    size_t newSize = stream->buffer == nullptr ? aSTREAM_RING_STEP : stream->bufferSize;
    while (newSize < needed) {
        if (__builtin_add_overflow(newSize, size_t{aSTREAM_RING_STEP}, &newSize))
            return aErrMemory;
    }
    // The old ring stays in place until the copy is done, so a failed malloc leaves the waiting
    // bytes as they were.
    uint8_t* grown = static_cast<uint8_t*>(malloc(newSize));
    if (grown == nullptr)
        return aErrMemory;
    // Oldest byte first, so the waiting bytes keep their order.
    for (size_t i = 0; i < stream->bufferedCount; ++i)
        grown[i] = stream->buffer[(stream->bufferHead + i) % stream->bufferSize];
    free(stream->buffer);
    stream->buffer = grown;
    stream->bufferSize = newSize;
    // After the copy the waiting bytes sit at 0 to bufferedCount - 1, so head restarts at 0 and
    // tail follows them.
    stream->bufferHead = 0;
    stream->bufferTail = stream->bufferedCount;
    return aErrNone;
}

// Gives bytes back: all of them or, when memory runs out, none.
aErr sRingGiveBack(aStream* stream, const uint8_t* data, size_t count)
{
    // Nothing to keep means no ring is allocated.
    if (count == 0)
        return aErrNone;
    const aErr reserved = sRingReserve(stream, count);
    if (reserved != aErrNone)
        return reserved;
    // Bytes are appended at the tail, after any already waiting; the callers give back only right
    // after the ring was emptied by their own reads, which keeps the stream's order.
    for (size_t i = 0; i < count; ++i) {
        stream->buffer[stream->bufferTail] = data[i];
        stream->bufferTail = (stream->bufferTail + 1) % stream->bufferSize;
    }
    stream->bufferedCount += count;
    return aErrNone;
}

// An empty ring, including one never allocated, answers false; bufferSize is nonzero whenever
// bufferedCount is.
bool sRingTake(aStream* stream, uint8_t* out)
{
    if (stream->bufferedCount == 0)
        return false;
    *out = stream->buffer[stream->bufferHead];
    stream->bufferHead = (stream->bufferHead + 1) % stream->bufferSize;
    --stream->bufferedCount;
    return true;
}

}  // namespace

aStream* aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                        aStreamDeleteProc deleteProc, void* procRef)
{
    // calloc zeroes the ring fields, readProc and interruptProc, so a new stream has no look-ahead
    // and neither optional procedure.
    aStream* stream = static_cast<aStream*>(calloc(1, sizeof(aStream)));
    if (stream == nullptr)
        return nullptr;
    stream->getProc = getProc;
    stream->putProc = putProc;
    stream->writeProc = writeProc;
    stream->deleteProc = deleteProc;
    stream->procRef = procRef;
    stream->check = aSTREAM_CHECK;
    return stream;
}

void aStream_SetReadProc(aStream* stream, aStreamReadProc proc)
{
    if (sValid(stream))
        stream->readProc = proc;
}

void aStream_SetInterruptProc(aStream* stream, aStreamInterruptProc proc)
{
    if (sValid(stream))
        stream->interruptProc = proc;
}

void aStream_Interrupt(aStream* stream, bool on)
{
    if (sValid(stream) && stream->interruptProc != nullptr)
        stream->interruptProc(on, stream->procRef);
}

aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t size)
{
    if (!sValid(stream) || buffer == nullptr)
        return aErrParam;
    if (stream->getProc == nullptr)
        return aErrMode;
    if (size == 0)
        return aErrNone;

    // Bytes are collected in scratch rather than buffer, so on aErrNotReady the caller's buffer
    // stays untouched; up to kLocalScratch bytes use the stack, larger reads allocate size bytes.
    uint8_t local[kLocalScratch];
    uint8_t* scratch = size <= kLocalScratch ? local : static_cast<uint8_t*>(malloc(size));
    if (scratch == nullptr)
        return aErrResource;

    size_t got = 0;
    aErr result = aErrNone;
    // Each byte comes from the ring when it holds one, otherwise from one getProc call, and the
    // loop stops at the first other result. Example: size 4, one ring byte, a transport that
    // delivers 2 bytes and then answers aErrNotReady: got is 3 and all 3 go back to the ring.
    while (got < size) {
        if (sRingTake(stream, &scratch[got])) {
            ++got;
            continue;
        }
        result = stream->getProc(&scratch[got], stream->procRef);
        if (result != aErrNone)
            break;
        ++got;
    }

    // A ring that cannot grow to keep the bytes replaces aErrNotReady with its own error, and the
    // bytes are lost.
    if (result == aErrNone) {
        memcpy(buffer, scratch, size);
    } else if (result == aErrNotReady) {
        // The ring was empty before the transport was asked, so this keeps the order.
        const aErr kept = sRingGiveBack(stream, scratch, got);
        if (kept != aErrNone)
            result = kept;
    } else if (result == aErrEOF) {
        memcpy(buffer, scratch, got);
    }
    if (scratch != local)
        free(scratch);
    return result;
}

aErr aStream_ReadSome(aStream* stream, uint8_t* buffer, size_t size, size_t* got)
{
    if (!sValid(stream) || buffer == nullptr || got == nullptr)
        return aErrParam;
    *got = 0;
    if (stream->getProc == nullptr && stream->readProc == nullptr)
        return aErrMode;
    if (size == 0)
        return aErrNone;
    // Ring bytes are returned on their own, with no transport call, even when fewer than size are
    // waiting.
    while (*got < size && sRingTake(stream, &buffer[*got]))
        ++*got;
    if (*got > 0)
        return aErrNone;
    if (stream->readProc != nullptr) {
        const aErr result = stream->readProc(buffer, size, got, stream->procRef);
        // A read procedure that reports success with 0 bytes, or more than size, counts as nothing
        // read: *got is reset and the caller sees aErrNotReady.
        if (result != aErrNone || *got == 0 || *got > size) {
            *got = 0;
            return result != aErrNone ? result : aErrNotReady;
        }
        return aErrNone;
    }
    const aErr result = stream->getProc(buffer, stream->procRef);
    if (result == aErrNone)
        *got = 1;
    return result;
}

aErr aStream_Write(aStream* stream, const uint8_t* data, size_t length)
{
    if (!sValid(stream) || data == nullptr)
        return aErrParam;
    if (stream->putProc == nullptr && stream->writeProc == nullptr)
        return aErrMode;
    if (length == 0)
        return aErrNone;
    // Example: one byte goes through putProc when there is one; a 10-byte block goes to writeProc
    // in a single call. With putProc only, a block goes byte by byte and stops at the first
    // failure, leaving the earlier bytes written.
    if (stream->writeProc != nullptr && (length > 1 || stream->putProc == nullptr))
        return stream->writeProc(data, length, stream->procRef);
    for (size_t i = 0; i < length; ++i) {
        const aErr result = stream->putProc(&data[i], stream->procRef);
        if (result != aErrNone)
            return result;
    }
    return aErrNone;
}

aErr aStream_ReadRecord(aStream* stream, uint8_t* record, size_t* length, size_t maxSize, const uint8_t* separator,
                        size_t separatorLength)
{
    if (!sValid(stream) || record == nullptr || separator == nullptr || separatorLength == 0 || maxSize == 0)
        return aErrParam;
    if (stream->getProc == nullptr)
        return aErrMode;

    // Every byte taken either is stored or advances the separator position, so at most
    // maxSize + separatorLength bytes are taken; all of them go back on aErrNotReady.
    size_t takenSize = 0;
    // One allocation holds two areas: stored, maxSize bytes for the record, then taken, maxSize +
    // separatorLength bytes holding every byte read so they can be given back.
    size_t blockSize = 0;
    if (__builtin_add_overflow(maxSize, separatorLength, &takenSize) ||
        __builtin_add_overflow(takenSize, maxSize, &blockSize))
        return aErrResource;
    uint8_t* block = static_cast<uint8_t*>(malloc(blockSize));
    if (block == nullptr)
        return aErrResource;
    uint8_t* stored = block;
    uint8_t* taken = block + maxSize;

    size_t storedCount = 0;
    size_t takenCount = 0;
    size_t position = 0;
    aErr result = aErrNone;
    while (true) {
        uint8_t byte = 0;
        // A one-byte aStream_Read empties the ring before asking the transport, so when it answers
        // aErrNotReady the ring is empty and taken can go back in order.
        result = aStream_Read(stream, &byte, 1);
        if (result != aErrNone)
            break;
        taken[takenCount++] = byte;
        // Separator bytes are matched one position at a time and kept only in taken. Example with
        // separator "\r\n" and input "ab\r\n": a and b are stored, the two separator bytes end the
        // loop, and the record is "ab" with length 2.
        if (byte == separator[position]) {
            if (++position == separatorLength)
                break;
        } else {
            stored[storedCount++] = byte;
            if (storedCount == maxSize)
                break;
        }
    }

    // Only aErrNotReady gives bytes back; other failures drop them. EOF after at least one stored
    // byte counts as a complete last record, while EOF with none stays aErrEOF.
    if (result == aErrNotReady) {
        const aErr kept = sRingGiveBack(stream, taken, takenCount);
        if (kept != aErrNone)
            result = kept;
    } else if (result == aErrEOF && storedCount > 0) {
        result = aErrNone;
    }
    // record and *length change only on success; a record that fills maxSize ends without a
    // separator having been seen.
    if (result == aErrNone) {
        memcpy(record, stored, storedCount);
        if (length != nullptr)
            *length = storedCount;
    }
    free(block);
    return result;
}

aErr aStream_WriteRecord(aStream* stream, const uint8_t* record, size_t length, const uint8_t* separator,
                         size_t separatorLength)
{
    if (!sValid(stream) || record == nullptr || separator == nullptr || separatorLength == 0)
        return aErrParam;
    const aErr result = aStream_Write(stream, record, length);
    if (result != aErrNone)
        return result;
    return aStream_Write(stream, separator, separatorLength);
}

static aErr sReadText(aStream* stream, char* text, size_t size, const uint8_t* separator, size_t separatorLength)
{
    // size must leave room for at least one character and the terminating zero; maxSize is size -
    // 1, so text[length] always fits.
    if (text == nullptr || size < 2)
        return aErrParam;
    size_t length = 0;
    const aErr result =
        aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(text), &length, size - 1, separator, separatorLength);
    if (result == aErrNone)
        text[length] = '\0';
    return result;
}

aErr aStream_ReadCString(aStream* stream, char* text, size_t size)
{
    // A single zero byte is the separator, and ReadRecord does not store it.
    const uint8_t zero = 0;
    return sReadText(stream, text, size, &zero, 1);
}

aErr aStream_WriteCString(aStream* stream, const char* text)
{
    if (text == nullptr)
        return aErrParam;
    return aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1);
}

aErr aStream_ReadCStringRecord(aStream* stream, char* text, size_t size, const char* separator)
{
    if (separator == nullptr)
        return aErrParam;
    return sReadText(stream, text, size, reinterpret_cast<const uint8_t*>(separator), strlen(separator));
}

aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* separator)
{
    if (text == nullptr || separator == nullptr)
        return aErrParam;
    // strlen + 1 writes the separator's own zero too, so the record ends with the separator text
    // followed by a zero byte.
    return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), strlen(text),
                               reinterpret_cast<const uint8_t*>(separator), strlen(separator) + 1);
}

aErr aStream_Flush(aStream* from, aStream* to)
{
    if (!sValid(from) || !sValid(to))
        return aErrParam;
    // Bytes are moved with from's getProc directly, so bytes waiting in from's ring are not
    // copied.
    if (from->getProc == nullptr || (to->putProc == nullptr && to->writeProc == nullptr))
        return aErrMode;
    while (true) {
        uint8_t byte = 0;
        const aErr got = from->getProc(&byte, from->procRef);
        if (got == aErrEOF)
            return aErrNone;
        if (got != aErrNone)
            return got;
        const aErr put = aStream_Write(to, &byte, 1);
        if (put != aErrNone)
            return put;
    }
}

aErr aStream_Destroy(aStream** stream)
{
    if (stream == nullptr)
        return aErrParam;
    // The caller's pointer is cleared before validation, so it is null on return even when the
    // stream is rejected.
    aStream* record = *stream;
    *stream = nullptr;
    if (!sValid(record))
        return aErrParam;
    // deleteProc releases the transport's record; its result is returned, but the ring and the
    // stream are freed either way.
    const aErr result = record->deleteProc != nullptr ? record->deleteProc(record->procRef) : aErrNone;
    free(record->buffer);
    record->check = 0;
    free(record);
    return result;
}

// File streams: procRef is the open aFile.

static aErr sFileGet(uint8_t* out, void* ref)
{
    return aFile_Read(static_cast<aFile*>(ref), out, 1, nullptr);
}

static aErr sFilePut(const uint8_t* byte, void* ref)
{
    return aFile_Write(static_cast<aFile*>(ref), byte, 1, nullptr);
}

static aErr sFileWrite(const uint8_t* data, size_t length, void* ref)
{
    size_t written = 0;
    const aErr result = aFile_Write(static_cast<aFile*>(ref), data, length, &written);
    if (result != aErrNone)
        return result;
    // A write that stores fewer bytes than asked counts as aErrIO.
    return written == length ? aErrNone : aErrIO;
}

static aErr sFileDelete(void* ref)
{
    aFile* file = static_cast<aFile*>(ref);
    return aFile_Close(&file);
}

static aErr sCreateFileStream(const char* path, aStream** stream, bool output)
{
    if (path == nullptr || stream == nullptr)
        return aErrResource;
    aFile* file = aFile_Open(path, output ? aFILE_MODE_WRITE : aFILE_MODE_READ);
    if (file == nullptr)
        return aErrResource;
    // Input streams have only getProc; output streams have put and write, so aStream_Write hands
    // blocks to sFileWrite in one call.
    aStream* made = output ? aStream_Create(nullptr, sFilePut, sFileWrite, sFileDelete, file)
                           : aStream_Create(sFileGet, nullptr, nullptr, sFileDelete, file);
    if (made == nullptr) {
        // The file is closed again when the stream record cannot be made, and *stream is left
        // untouched.
        aFile_Close(&file);
        return aErrResource;
    }
    *stream = made;
    return aErrNone;
}

aErr aStream_CreateFileInput(const char* path, aStream** stream)
{
    return sCreateFileStream(path, stream, false);
}

aErr aStream_CreateFileOutput(const char* path, aStream** stream)
{
    return sCreateFileStream(path, stream, true);
}
