/*
 * Loads a compressed BIRD firmware file, splits its decompressed payload into typed blocks, and
 * inspects or edits those blocks in place. Load reads the whole regular file into a mapped buffer
 * and passes it to LoadBytes. LoadBytes checks the six-byte header and inflates the rest with zlib
 * into a separate mapped payload. ScanBlocks then records each block as a pointer into that
 * payload, with its type, flags and length, plus a target address for loader and firmware blocks.
 * The serial-number, decode and vector-checksum routines write through those pointers, and the
 * identity getters read fixed fields, so the blocks are only valid while the payload that owns
 * their bytes is kept.
 */
#include "BirdFile.h"

#include <zlib.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Log.h"

namespace {

constexpr unsigned kLogTopic = DEBUG_BirdFile;
// Upper bound on decompressed size per compressed byte. For example, 1000 compressed bytes reserve
// at most 8000 output bytes.
constexpr uint32_t kMaxCompressionRatio = 8;

// Big-endian read. For example, bytes 00 00 01 02 give 0x102.
uint32_t GetInt(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint32_t GetShort(const unsigned char* p)
{
    return (uint32_t(p[0]) << 8) | uint32_t(p[1]);
}

// Image bytes of a loader or firmware block: everything after the address word.
uint32_t imageLength(const BirdBlock& b)
{
    return b.length >= 4 ? b.length - 4 : 0;
}
// Loader and firmware blocks begin with a four-byte big-endian target address, so the image proper
// starts after it.
unsigned char* imageStart(const BirdBlock& b)
{
    return b.data + 4;
}

// The firmware image bytes at `count` target addresses from `target`. A
// position may straddle adjacent blocks; where blocks overlap, every copy
// is listed.
struct Span {
    // One entry per requested address, holding a pointer to every firmware-block byte that maps to
    // it; an entry is empty if no block covers that address.
    std::vector<std::vector<unsigned char*>> bytes;
    bool covered = false;  // every address lies in some block
    bool partial = false;  // some do and some do not
};

// Only firmware blocks count, and an address hits a block when it falls in [address, address +
// imageLength). For example, a block at 0x1000 with length 0x104 covers 0x1000..0x10FF. A request
// for four bytes at 0x10FE then finds two of them, so the span is partial.
Span imageSpan(const std::vector<BirdBlock>& blocks, uint32_t target, uint32_t count)
{
    Span span;
    span.bytes.resize(count);
    size_t found = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Widened to 64 bits so that target + i cannot wrap near the top of the 32-bit range.
        const uint64_t address = uint64_t(target) + i;
        for (const BirdBlock& b : blocks) {
            if (b.type != BirdFile::BLOCK_FIRMWARE || address < b.address || address - b.address >= imageLength(b))
                continue;
            span.bytes[i].push_back(imageStart(b) + (address - b.address));
        }
        found += span.bytes[i].empty() ? 0 : 1;
    }
    span.covered = found == count;
    span.partial = found != 0 && found != count;
    return span;
}

}  // namespace

// Unmaps with the size recorded at allocation, which can be larger than the size asked for.
void BirdPayloadDeleter::operator()(unsigned char* p) const
{
    if (p)
        ::munmap(p, mappedSize);
}

BirdFile::PayloadBuffer BirdFile::AllocatePayload(size_t size)
{
    // Mapped rather than heap memory: large payloads are released to the
    // system at once, and huge pages halve the cost of touching fresh memory.
    const size_t mapped = size ? size : 1;
    // MAP_NORESERVE reserves no swap up front, since the decompression buffer is sized generously
    // and mostly left untouched.
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return PayloadBuffer(nullptr, PayloadDeleter{});
    if (mapped >= (1u << 20))
        ::madvise(p, mapped, MADV_HUGEPAGE);  // advisory: fine if the kernel declines
    return PayloadBuffer(static_cast<unsigned char*>(p), PayloadDeleter{mapped});
}

// Loading happens in the constructor, so an object built this way always holds a parsed file;
// failure throws with the path and the reason Load recorded.
BirdFile::BirdFile(const char* filePath) : path(filePath ? filePath : "")
{
    if (!Load())
        throw LoadError("Failed to load bird data", path + ": " + loadError);
}

// Members start from their defaults and then take other's state through move assignment.
BirdFile::BirdFile(BirdFile&& other) noexcept
{
    *this = std::move(other);
}

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept
{
    if (this == &other)
        return *this;
    // blocks hold raw pointers into payload, so the two must always be moved together; other is
    // reset afterward so it no longer refers to the payload.
    path = std::move(other.path);
    signature = other.signature;
    version = other.version;
    checksum = other.checksum;
    blockCount = other.blockCount;
    blocks = std::move(other.blocks);
    scanPassed = other.scanPassed;
    hasSerialNumberBlock = other.hasSerialNumberBlock;
    serialNumberOffset = other.serialNumberOffset;
    descriptorOffset = other.descriptorOffset;
    payload = std::move(other.payload);
    payloadSize = other.payloadSize;
    loadError = std::move(other.loadError);
    other.reset();
    return *this;
}

void BirdFile::reset() noexcept
{
    path.clear();
    signature = version = checksum = blockCount = 0;
    blocks.clear();
    scanPassed = false;
    hasSerialNumberBlock = false;
    serialNumberOffset = descriptorOffset = 0;
    payload.reset();
    payloadSize = 0;
    loadError.clear();
}

// Accepts only data of at least six bytes that starts with the signature word and has two non-zero
// format version bytes. On rejection it stores the reason in *why when why is given.
bool BirdFile::CheckHeader(const unsigned char* data, size_t size, std::string* why)
{
    const char* fault = nullptr;
    if (data == nullptr || size < 6)
        fault = "too short to be a BIRD file";
    else if (GetInt(data) != BIRD_FILE_SIGNATURE)
        fault = "not a BIRD file (no \"bird\" signature)";
    else if (data[4] == 0 || data[5] == 0)
        fault = "not a BIRD file (a format version byte is 0)";
    if (fault != nullptr && why != nullptr)
        *why = fault;
    return fault == nullptr;
}

namespace {

// Opens `path` for reading if it is a regular file. Never blocks: a FIFO or
// device node is refused, not read. Returns -1 with *why set on failure.
int openRegular(const char* path, struct stat& st, std::string& why)
{
    // O_NONBLOCK keeps the open from stalling on a FIFO, and O_NOCTTY stops a terminal from
    // becoming the controlling terminal; the fstat check then turns both away.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    else
        return fd;
    ::close(fd);
    return -1;
}

// Reads up to `size` bytes; returns the count, or -1 with errno set.
ssize_t readFully(int fd, unsigned char* into, size_t size)
{
    // Retries reads interrupted by signals and stops early at end of file, so a count below size
    // means the file was shorter.
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, into + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += size_t(n);
    }
    return ssize_t(got);
}

// Closes the descriptor when the scope ends on any return path; a negative fd means nothing was
// opened.
struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

// Checks only the header, so a file can pass here and still fail Load.
bool BirdFile::VerifyFile(const char* filePath, std::string* why)
{
    std::string fault;
    struct stat st {};
    FdCloser file{filePath ? openRegular(filePath, st, fault) : -1};
    if (file.fd < 0) {
        Log::log(kLogTopic, "BIRDFILE: Error - cannot open bird file: '%s'\n", filePath ? filePath : "");
        if (why)
            *why = filePath ? fault : "no file given";
        return false;
    }
    unsigned char head[6];
    // A short file gives got below six, and CheckHeader then reports it as too short.
    ssize_t got = readFully(file.fd, head, sizeof head);
    if (got < 0) {
        if (why)
            *why = std::strerror(errno);
        return false;
    }
    return CheckHeader(head, size_t(got), why);
}

bool BirdFile::Load()
{
    // reset clears path as well, so it is set aside and put back.
    std::string keep = std::move(path);
    reset();
    path = std::move(keep);
    const char* p = path.c_str();
    Log::log(kLogTopic, "BIRDFILE: Loading File [%s]\n", p);

    struct stat st {};
    if (::stat(p, &st) != 0) {
        loadError = std::strerror(errno);
        Log::log(kLogTopic, "BIRDFILE: BIRD file not found [%s]\n", p);
        return false;
    }
    // openRegular refreshes st through fstat on the opened descriptor, so the size used below
    // belongs to the file actually read.
    FdCloser file{openRegular(p, st, loadError)};
    if (file.fd < 0) {
        Log::log(kLogTopic, "BIRDFILE: Error - cannot open bird file: '%s'\n", p);
        return false;
    }
    const size_t fileSize = size_t(st.st_size);
    if (fileSize > MAX_PAYLOAD_SIZE) {
        Log::log(kLogTopic, "BIRDFILE: Error - %s is too large (%zu bytes)\n", p, fileSize);
        loadError = "larger than " + std::to_string(MAX_PAYLOAD_SIZE) + " bytes";
        return false;
    }

    // The raw file buffer lives only until this function returns; LoadBytes copies what it needs
    // into payload by decompressing.
    PayloadBuffer buffer = AllocatePayload(fileSize);
    if (!buffer) {
        Log::log(kLogTopic, "BIRDFILE: Error (%d) reading %s\n", ENOMEM, p);
        loadError = std::strerror(ENOMEM);
        return false;
    }
    ssize_t got = readFully(file.fd, buffer.get(), fileSize);
    if (got < 0) {
        loadError = std::strerror(errno);
        Log::log(kLogTopic, "BIRDFILE: Error (%d) reading %s\n", errno, p);
        return false;
    }
    if (size_t(got) != fileSize) {
        Log::log(kLogTopic, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", p, size_t(got), fileSize);
        loadError = "read " + std::to_string(got) + " of " + std::to_string(fileSize) + " bytes";
        return false;
    }
    return LoadBytes(buffer.get(), fileSize);
}

// Also usable on its own for in-memory data, with path used only in log text.
bool BirdFile::LoadBytes(const unsigned char* data, size_t size)
{
    blocks.clear();
    blockCount = 0;
    payload.reset();
    payloadSize = 0;
    scanPassed = false;
    loadError.clear();
    // With exactly six bytes the header can still pass, but signature and version keep their
    // previous values.
    if (size > 6) {
        signature = GetInt(data);
        version = GetShort(data + 4);
    }
    bool result = false;
    if (!CheckHeader(data, size, &loadError)) {
        Log::log(kLogTopic, "BIRDFILE: %s: %s\n", path.c_str(), loadError.c_str());
    } else if (!DecompressData(data + 6, size - 6)) {
        loadError = "corrupt or truncated firmware data";
    } else {
        // A failed scan is recorded in scanPassed but does not fail the load; the blocks found
        // before the mismatch stay usable.
        scanPassed = ScanBlocks(payload.get(), payloadSize);
        FindSerialNumberOffsets();
        result = true;
    }
    // On a failed load, blocks was cleared above, so this only marks files that parsed.
    if (!FindBlocks(BLOCK_SERIAL_OFFSETS).empty()) {
        hasSerialNumberBlock = true;
        FindSerialNumberOffsets();
    }
    return result;
}

bool BirdFile::DecompressData(const unsigned char* data, unsigned long length)
{
    blocks.clear();
    blockCount = 0;
    payloadSize = 0;
    payload.reset();

    // Capacity is eight times the compressed size, capped so it fits in 32
    // bits and within the payload limit; more than that is zlib's buffer error.
    uint64_t capacity = uint64_t(length) * kMaxCompressionRatio;
    if (capacity > MAX_PAYLOAD_SIZE)
        capacity = MAX_PAYLOAD_SIZE;
    // Pages are only touched as zlib writes them, so an oversized reservation
    // costs address space, not memory.
    payload = AllocatePayload(size_t(capacity));
    if (!payload) {
        Log::log(kLogTopic, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
        return false;
    }

    uLongf outLength = uLongf(capacity);
    // uncompress reports Z_BUF_ERROR if the output would exceed capacity, which rejects streams
    // that expand more than eightfold.
    int rc = data ? ::uncompress(payload.get(), &outLength, data, uLong(length)) : Z_STREAM_ERROR;
    if (rc != Z_OK) {
        Log::log(kLogTopic, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
        payload.reset();
        payloadSize = 0;
        return false;
    }
    payloadSize = uint32_t(outLength);
    return true;
}

// Layout: a four-byte declared block count, then blocks each with a one-byte type and flags, a
// four-byte big-endian length and that many data bytes, then a four-byte checksum that must end
// the data exactly. For example, 20 bytes hold the count (4), one header (5), 7 data bytes and the
// checksum (4).
bool BirdFile::ScanBlocks(const unsigned char* data, unsigned size)
{
    blockCount = 0;
    blocks.clear();
    checksum = 0;
    if (!data || size < 4) {
        Log::log(kLogTopic, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n", int(size));
        return false;
    }

    bool result = true;
    const uint32_t declared = GetInt(data);
    Log::log(kLogTopic, "BIRDFILE:\t\t File reports %d blocks\n", int(declared));
    Log::log(kLogTopic, "BIRDFILE: Bird file objects:\n");
    Log::log(kLogTopic, "BIRDFILE: \t\tType Flags Length\n");

    size_t pos = 4;
    bool overrun = false;
    // More than four bytes left means there is room for a five-byte header; four or fewer are left
    // for the checksum.
    while (size - pos > 4) {
        BirdBlock b;
        b.type = data[pos] & BIRD_FILE_TYPE_MASK;
        // Flags sit in the bits above the type and are shifted down by five.
        b.flags = uint8_t((data[pos] & BIRD_FILE_FLAG_MASK) >> 5);
        b.length = GetInt(data + pos + 1);
        const size_t start = pos + 5;
        // Checked against the bytes remaining after the header so that a huge length cannot push
        // pos past size.
        if (b.length > size - start) {
            Log::log(kLogTopic,
                     "BIRDFILE: Block length %u at offset %zu runs past the end of the data (%zu bytes left)\n",
                     b.length, pos, size - start);
            overrun = true;
            result = false;
            break;
        }
        b.data = const_cast<unsigned char*>(data + start);
        // Blocks shorter than four bytes carry no address and keep the default one.
        if ((b.type == BLOCK_LOADER || b.type == BLOCK_FIRMWARE) && b.length >= 4)
            b.address = GetInt(b.data);
        Log::log(kLogTopic, "BIRDFILE:\t\t %02X   %02X   %d\n", b.type, b.flags, int(b.length));
        if (b.type == BLOCK_IDENTITY && b.length >= IDENTITY_SIZE) {
            for (int i = 0; i < 4; ++i)
                Log::log(kLogTopic, "BIRDFILE:\t\t \t[%16.16s]\n", reinterpret_cast<const char*>(b.data + 16 * i));
        }
        pos = start + b.length;
        ++blockCount;
        blocks.push_back(b);
    }

    if (!overrun) {
        if (size - pos < 4) {
            Log::log(kLogTopic, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                     int(size - pos));
            result = false;
        } else {
            checksum = GetInt(data + pos);
            Log::log(kLogTopic, "BIRDFILE:\t\t File checksum %08X\n", checksum);
            pos += 4;
            if (pos != size) {
                Log::log(kLogTopic, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                         int(size - pos));
                result = false;
            }
        }
    }
    // A count mismatch fails the scan even when the byte layout was consistent.
    if (blockCount != declared) {
        Log::log(kLogTopic, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n", int(blockCount),
                 int(declared));
        result = false;
    }
    return result;
}

std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const
{
    std::vector<BirdBlock> found;
    for (const BirdBlock& b : blocks)
        if (b.type == type)
            found.push_back(b);
    return found;
}

// Uses the first serial-offsets block only: its first two big-endian words are the serial-number
// word address and the descriptor text address.
bool BirdFile::FindSerialNumberOffsets()
{
    if (blockCount == 0)
        return false;
    for (const BirdBlock& b : blocks) {
        if (b.type != BLOCK_SERIAL_OFFSETS)
            continue;
        if (b.length < 8)
            return false;  // too short to hold the two words
        serialNumberOffset = GetInt(b.data);
        descriptorOffset = GetInt(b.data + 4);
        Log::log(kLogTopic, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n", int(serialNumberOffset),
                 int(descriptorOffset));
        return true;
    }
    return false;
}

bool BirdFile::ReplaceSerialNumber(unsigned serial)
{
    // The serial as eight uppercase hex digits. For example, 0x12AB becomes "000012AB".
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serial);
    bool hasFirmware = false;
    for (const BirdBlock& b : blocks)
        hasFirmware = hasFirmware || b.type == BLOCK_FIRMWARE;
    if (!hasFirmware)
        return false;

    bool result = false;
    // A zero offset means the field is absent. A word that no firmware block covers still counts
    // as success, but nothing is written.
    if (serialNumberOffset != 0) {
        const Span word = imageSpan(blocks, serialNumberOffset, 4);
        if (word.partial) {
            Log::log(kLogTopic, "BIRDFILE: serial-number word at %08X lies partly outside the firmware image\n",
                     serialNumberOffset);
            return false;
        }
        if (word.covered) {
            uint32_t old = 0;
            // The stored word is read least significant byte first, taking the first copy of each
            // byte.
            for (int i = 3; i >= 0; --i)
                old = old << 8 | *word.bytes[i].front();
            Log::log(kLogTopic, "BIRDFILE: updating serial number from %08X ==> %08X\n", old, serial);
            // Writes every overlapping copy so that all blocks agree.
            for (int i = 0; i < 4; ++i)
                for (unsigned char* p : word.bytes[i])
                    *p = uint8_t(serial >> (8 * i));
        }
        result = true;
    }
    if (descriptorOffset != 0) {
        // The descriptor holds its eight characters at every second byte of 16, which is why only
        // even positions are written.
        const Span descriptor = imageSpan(blocks, descriptorOffset, 16);
        if (descriptor.partial) {
            Log::log(kLogTopic, "BIRDFILE: serial-number text at %08X lies partly outside the firmware image\n",
                     descriptorOffset);
            return false;
        }
        if (descriptor.covered) {
            for (int i = 0; i < 8; ++i)
                for (unsigned char* p : descriptor.bytes[2 * i])
                    *p = uint8_t(text[i]);
            result = true;
        }
    }
    return result;
}

// The four key words are split big-endian into 16 bytes. Each image byte becomes itself XOR the
// key byte at i mod 16 XOR the previous output byte, with the chain restarting at zero for each
// block. It works in place and skips the address word.
bool BirdFile::DecodeFirmwareBlocks(const unsigned* key)
{
    if (!key)
        return false;
    unsigned char k[16];
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i)
            k[4 * w + i] = uint8_t(key[w] >> (24 - 8 * i));
    for (const BirdBlock& b : blocks) {
        if (b.type != BLOCK_FIRMWARE)
            continue;
        unsigned char* img = imageStart(b);
        unsigned char prev = 0;
        const uint32_t n = imageLength(b);
        for (uint32_t i = 0; i < n; ++i) {
            prev = uint8_t(img[i] ^ k[i % 16] ^ prev);
            img[i] = prev;
        }
    }
    return true;
}

// Returns the first identity block only; if that block is too short, the result is null even if a
// later one would fit.
const unsigned char* BirdFile::identity() const
{
    for (const BirdBlock& b : blocks)
        if (b.type == BLOCK_IDENTITY)
            return b.length >= IDENTITY_SIZE ? b.data : nullptr;
    return nullptr;
}

// Reads the eight hex characters at identity offset 32, stopping at the first non-hex character.
// For example, "12AB zz " gives 0x12AB.
unsigned BirdFile::GetSerialNumber() const
{
    const unsigned char* id = identity();
    if (!id)
        return 0;
    char text[9];
    std::memcpy(text, id + 32, 8);
    text[8] = 0;
    unsigned value = 0;
    for (int i = 0; i < 8; ++i) {
        char c = text[i];
        int digit = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                             : -1;
        if (digit < 0)
            break;
        value = (value << 4) | unsigned(digit);
    }
    return value;
}

unsigned BirdFile::GetBuild() const
{
    const unsigned char* id = identity();
    if (!id)
        return 0;
    uint64_t value = 0;
    // Up to 15 leading decimal digits at offset 0. For example, "1234 " gives 1234; any value past
    // 32 bits gives 0.
    for (int i = 0; i < 15 && id[i] >= '0' && id[i] <= '9'; ++i) {
        value = value * 10 + (id[i] - '0');
        if (value > UINT32_MAX)
            return 0;  // not a 32-bit build number
    }
    return unsigned(value);
}

std::string BirdFile::GetVersion() const
{
    const unsigned char* id = identity();
    if (!id)
        return {};
    std::string text;
    // The version text runs from offset 16 and ends at the first space or NUL, at most 15
    // characters.
    for (int i = 16; i < 31 && id[i] != ' ' && id[i] != 0; ++i)
        text.push_back(char(id[i]));
    return text;
}

bool BirdFile::ValidateSerialNumber(unsigned serial) const
{
    return serial == GetSerialNumber();
}

// The model field is the 16 bytes at offset 48, with trailing spaces and NULs trimmed. model must
// be a prefix of it, so "AB" matches "AB12" and an empty model matches any identity.
bool BirdFile::ValidateModel(const char* model) const
{
    const unsigned char* id = identity();
    if (!id || !model)
        return false;
    size_t n = 16;
    while (n > 0 && (id[48 + n - 1] == ' ' || id[48 + n - 1] == 0))
        --n;
    std::string field(reinterpret_cast<const char*>(id + 48), n);
    field = field.c_str();  // an embedded NUL ends the name
    const size_t want = std::strlen(model);
    if (want > field.size() || field.compare(0, want, model) != 0)
        return false;
    Log::log(kLogTopic, "Model matches model number ([%s] == [%s])\n", field.c_str(), model);
    return true;
}

// Treats the first 32 image bytes of each firmware block at address 0 as eight little-endian
// words. The eighth is set so that all eight sum to zero modulo 2^32; for example, a sum of 0x10
// over the first seven gives 0xFFFFFFF0.
bool BirdFile::ReplaceVectorChecksum()
{
    for (const BirdBlock& b : blocks) {
        if (b.type != BLOCK_FIRMWARE || b.address != 0 || imageLength(b) < 32)
            continue;
        unsigned char* v = imageStart(b);
        auto word = [v](int i) {
            const unsigned char* p = v + 4 * i;
            return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        };
        uint32_t sum = 0;
        for (int i = 0; i < 7; ++i)
            sum += word(i);
        uint32_t value = 0u - sum;
        Log::log(kLogTopic, "BIRDFILE: updating vector checksum from %08X ==> %08X\n", word(7), value);
        for (int i = 0; i < 4; ++i)
            v[28 + i] = uint8_t(value >> (8 * i));
    }
    return true;
}

// Searches raw block data, address word included, so the logged offsets are relative to the block
// start; every match is logged, not just the first.
bool BirdFile::ValidateData(unsigned char* pattern, unsigned count) const
{
    Log::log(kLogTopic, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
    bool found = false;
    if (pattern && count > 0) {
        for (const BirdBlock& b : blocks) {
            if (b.type != BLOCK_FIRMWARE || b.length <= count)
                continue;
            for (uint32_t i = 0; i < b.length - count; ++i) {
                if (std::memcmp(b.data + i, pattern, count) == 0) {
                    Log::log(kLogTopic, "Found data at %d\n", int(i));
                    found = true;
                }
            }
        }
    }
    Log::log(kLogTopic, "\n");
    return found;
}

// Writes to standard output rather than the log: hex in rows of 50 bytes, each row followed by its
// printable characters, with other bytes shown as spaces.
bool BirdFile::DumpBlocks(BLOCK_TYPE type) const
{
    std::printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
    for (const BirdBlock& b : blocks) {
        if (b.type != type)
            continue;
        std::string text;
        for (uint32_t i = 0; i < b.length; ++i) {
            if (i % 50 == 0) {
                std::printf(" %s\r\n%06d: ", text.c_str(), int(i));
                text.clear();
            }
            unsigned char c = b.data[i];
            std::printf("%02X ", c);
            text.push_back((c >= 0x20 && c < 0x7F) ? char(c) : ' ');
        }
        std::printf(" %s\n", text.c_str());
    }
    std::printf("\n");
    return true;
}
