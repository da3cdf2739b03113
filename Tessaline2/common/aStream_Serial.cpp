/*
 * Builds streams over a serial port, either raw or with COBS framing. A SerialPort record holds
 * the open descriptor and line settings, and its get, read, put and write procedures become either
 * an aStream's procedures or the lower procedures of a CobsStream. The framed stream collects
 * written bytes in an aPacket and sends each complete packet with a CRC-8 appended, COBS encoded
 * and ended by a zero byte. On reading it fills a block of lower bytes, splits it at zero bytes,
 * decodes and checks each frame, and hands out one good packet's bytes at a time. Receive fields
 * belong to the reader thread and send fields to the writer thread.
 */
#include "aStream_Serial.h"

#include "aDescriptor.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The check values mark a record as this file's own; the delete procedures clear them before
// freeing.
constexpr uint16_t kSerialCheck = 0xBEEF;
constexpr uint16_t kCobsCheck = 0xC0B5;
// Bound on each wait for arriving bytes in the descriptor reads; a write waits for room in slices
// of ten times this.
constexpr int kIdlePollMs = 10;
// A write that cannot hand its bytes to the port within this time fails.
constexpr int kWriteTimeoutMs = 2000;
// Lower reads one framed read makes at most before it answers "no packet yet".
constexpr int kFramedReadFills = 2;
// Size of the receive block taken from the lower stream in one fill.
constexpr size_t kLowerBlock = 256;
// A bad frame costs only its own packet; this many in a row means the line
// itself is bad, which the reader must learn.
constexpr uint32_t kBadFramesInARow = 3;

struct SerialPort {
    uint32_t baudIndex;
    // Filled with snprintf, so a longer path is cut to 4095 characters.
    char path[4096];
    int fd;
    struct termios savedSettings;
    struct termios settings;
    uint16_t check;
};

SerialPort* sValidPort(void* ref)
{
    auto* p = static_cast<SerialPort*>(ref);
    return (p && p->check == kSerialCheck) ? p : nullptr;
}

// Indexes 0 to 7 select 2400 up to 230400 baud; any other index gives B0.
speed_t sSpeedForIndex(uint32_t baudIndex)
{
    static const speed_t speeds[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
    return baudIndex < sizeof speeds / sizeof speeds[0] ? speeds[baudIndex] : B0;
}

aErr sStreamOpenSerial(SerialPort* port, bool parity, uint32_t dataBits, uint32_t stopBits)
{
    // O_NOCTTY keeps the port from becoming the process's controlling terminal, and O_NDELAY keeps
    // open from waiting on the modem lines.
    int fd = open(port->path, O_RDWR | O_NOCTTY | O_NDELAY | O_CLOEXEC);
    // Example: a missing device path gives aErrNotFound, a refused one aErrPermission, anything
    // else aErrIO.
    if (fd < 0)
        return errno == ENOENT ? aErrNotFound : (errno == EACCES || errno == EPERM) ? aErrPermission : aErrIO;
    // Elsewhere fd 0 means no open port (the procedures check fd <= 0 and close only fd > 0), so
    // the descriptor kept must not be 0.
    fd = aDescriptor_AvoidZero(fd);
    if (fd < 0)
        return aErrIO;
    // The descriptor stays non-blocking: reads answer at once through the
    // line settings anyway, and writes wait with a bound of their own.
    if (tcgetattr(fd, &port->savedSettings) != 0) {
        close(fd);
        return aErrIO;
    }
    struct termios t;
    if (aSerial_BuildLineSettings(&port->savedSettings, port->baudIndex, parity, dataBits, stopBits, &t) != aErrNone) {
        close(fd);
        return aErrParam;
    }
    // Both the new settings and the flush of stale input and output must succeed; otherwise the
    // saved settings go back before the descriptor is closed.
    if (tcsetattr(fd, TCSANOW, &t) != 0 || tcflush(fd, TCIOFLUSH) != 0) {
        tcsetattr(fd, TCSANOW, &port->savedSettings);
        close(fd);
        return aErrIO;
    }
    port->settings = t;
    port->fd = fd;
    return aErrNone;
}

void sStreamCloseSerial(SerialPort* port)
{
    // The saved line settings are restored before the close, and fd 0 then marks the port closed.
    if (port->fd > 0) {
        tcsetattr(port->fd, TCSANOW, &port->savedSettings);
        close(port->fd);
        port->fd = 0;
    }
}

aErr sSerialGet(uint8_t* byte, void* ref)
{
    SerialPort* port = sValidPort(ref);
    if (!port || !byte)
        return aErrParam;
    if (port->fd <= 0)
        return aErrIO;
    return aDescriptor_ReadByte(port->fd, byte, kIdlePollMs);
}

aErr sSerialRead(uint8_t* data, size_t size, size_t* got, void* ref)
{
    SerialPort* port = sValidPort(ref);
    if (!port || !data || !got)
        return aErrParam;
    if (port->fd <= 0)
        return aErrIO;
    return aDescriptor_Read(port->fd, data, size, got, kIdlePollMs);
}

aErr sSerialWrite(const uint8_t* data, size_t length, void* ref)
{
    SerialPort* port = sValidPort(ref);
    if (!port || (!data && length))
        return aErrParam;
    if (port->fd <= 0)
        return aErrIO;
    // The whole write shares one deadline of kWriteTimeoutMs, however many partial writes it
    // takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    size_t sent = 0;
    while (sent < length) {
        const ssize_t n = write(port->fd, data + sent, length - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        // EAGAIN and EINTR, like a write that returns 0, lead to a wait and a retry; any other
        // error fails at once.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return aErrIO;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return aErrIO;
        struct pollfd p = {port->fd, POLLOUT, 0};
        // Each poll waits the time left or 100 ms, whichever is less, so the deadline is rechecked
        // at least every 100 ms; with 40 ms left it waits 40.
        poll(&p, 1, static_cast<int>(left.count() < kIdlePollMs * 10 ? left.count() : kIdlePollMs * 10));
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
            return aErrIO;
    }
    // The write succeeds only once tcdrain reports every byte transmitted, so it returns after the
    // bytes have left the port.
    return tcdrain(port->fd) == 0 ? aErrNone : aErrIO;
}

aErr sSerialPut(const uint8_t* byte, void* ref)
{
    // A single byte takes the full write path, including the drain.
    return sSerialWrite(byte, 1, ref);
}

aErr sSerialDelete(void* ref)
{
    SerialPort* port = sValidPort(ref);
    if (!port)
        return aErrParam;
    sStreamCloseSerial(port);
    port->check = 0;
    delete port;
    return aErrNone;
}

aErr sMakePort(const char* path, uint32_t baudIndex, bool parity, uint32_t dataBits, uint32_t stopBits,
               SerialPort** out)
{
    // dataBits and stopBits are indexes, not counts: dataBits 0 is 8 bits and 1 is 7; stopBits 0
    // is one stop bit and 1 is two. Larger values are refused here with aErrResource.
    if (!path || dataBits > 1 || stopBits > 1)
        return aErrResource;
    auto* port = new (std::nothrow) SerialPort{};
    if (!port)
        return aErrResource;
    port->baudIndex = baudIndex;
    std::snprintf(port->path, sizeof port->path, "%s", path);
    port->check = kSerialCheck;
    // On failure the port is freed without closing, since sStreamOpenSerial closes its own
    // descriptor on every failing path.
    const aErr result = sStreamOpenSerial(port, parity, dataBits, stopBits);
    if (result != aErrNone) {
        delete port;
        return result;
    }
    *out = port;
    return aErrNone;
}

/* ---- framing ---- */

struct CobsStream {
    // The lower stream's procedures and record; the framed stream calls them, and deleting it
    // deletes the lower record.
    aStreamGetProc lowerGet;
    aStreamPutProc lowerPut;
    aStreamWriteProc lowerWrite;
    aStreamDeleteProc lowerDelete;
    aStreamReadProc lowerRead;  // may be null: the lower stream is read byte by byte
    void* lowerRef;
    uint16_t check;
    // Receive side (reader thread only).
    uint8_t rxLower[kLowerBlock];  // lower bytes not yet decoded
    // rxLowerHead to rxLowerTail are the bytes of rxLower still to decode.
    size_t rxLowerHead;
    size_t rxLowerTail;
    // Collects one frame's encoded bytes up to its zero; after a good frame it holds the decoded
    // packet, handed out from rxPosition up to rxCount.
    uint8_t rxFrame[kCobsFrameMaxEncoded];
    size_t rxCount;
    // Set when a frame outgrows rxFrame; the extra bytes are dropped and the whole frame is
    // rejected at its zero.
    bool rxOverflow;
    bool rxReady;
    size_t rxPosition;
    uint32_t rxBadFrames;  // dropped since the stream was made
    // Reset by each good frame; reaching kBadFramesInARow makes the decoder answer aErrPacket and
    // start counting again.
    uint32_t rxBadFramesInARow;
    // Send side (writer thread only).
    aPacket* txPacket;
    uint8_t txFrame[kCobsFrameMaxWire];
    size_t txLength;
};

CobsStream* sValidCobs(void* ref)
{
    auto* c = static_cast<CobsStream*>(ref);
    return (c && c->check == kCobsCheck) ? c : nullptr;
}

aErr sCobsSendPacket(CobsStream* c)
{
    size_t length = 0;
    // The packet is reset whether or not its bytes could be taken, so a failed packet is never
    // sent again.
    aErr result = aPacket_GetBytes(c->txPacket, c->txFrame, aPACKET_MAXWIRE, &length);
    aPacket_Reset(c->txPacket);
    if (result != aErrNone)
        return result;
    // The frame is the packet bytes plus one CRC-8 byte over them, COBS encoded so no zero
    // remains, then a zero as delimiter. Example: a 6-byte packet becomes 7 bytes with its CRC,
    // encodes to 8, and goes out as 9 with the zero.
    c->txFrame[length] = crc8_create(c->txFrame, length);
    length = cobs_encode_inplace(c->txFrame, length + 1);
    c->txFrame[length++] = 0;
    c->txLength = length;
    // The frame goes out in one lower write when there is a write procedure, otherwise byte by
    // byte until the first failure.
    if (c->lowerWrite)
        return c->lowerWrite(c->txFrame, c->txLength, c->lowerRef);
    if (!c->lowerPut)
        return aErrMode;
    for (size_t i = 0; i < c->txLength; ++i)
        if ((result = c->lowerPut(&c->txFrame[i], c->lowerRef)) != aErrNone)
            return result;
    return aErrNone;
}

aErr sCobsStreamWrite(const uint8_t* data, size_t length, void* ref)
{
    CobsStream* c = sValidCobs(ref);
    if (!c || (!data && length))
        return aErrParam;
    aErr result = aErrNone;
    // A packet may span several writes and one write may hold several packets; after a failed send
    // the later bytes are still framed, and the last send error is returned.
    for (size_t i = 0; i < length; ++i) {
        if (aPacket_AddByte(c->txPacket, data[i]) != aErrNone) {
            // A refused byte leaves the packet unusable: drop it and start afresh.
            aPacket_Reset(c->txPacket);
            continue;
        }
        if (aPacket_IsComplete(c->txPacket)) {
            const aErr sent = sCobsSendPacket(c);
            if (sent != aErrNone)
                result = sent;
        }
    }
    return result;
}

aErr sCobsStreamPut(const uint8_t* byte, void* ref)
{
    // Single bytes are framed like any other write, so the line only ever carries frames.
    return sCobsStreamWrite(byte, 1, ref);
}

// Ends the frame being received. aErrNone when a good packet is ready to hand out.
aErr sCobsFinishFrame(CobsStream* c)
{
    // Receive state is cleared first, so every exit leaves room for the next frame.
    const bool overflow = c->rxOverflow;
    const size_t count = c->rxCount;
    c->rxCount = 0;
    c->rxOverflow = false;
    if (overflow)
        return aErrPacket;
    const size_t decoded = cobs_decode_inplace(c->rxFrame, count);
    // byte 1 of the packet fixes its length at rxFrame[1] + 2 bytes, followed by the CRC. Example:
    // rxFrame[1] = 5 requires 8 decoded bytes, 7 packet bytes and the CRC, and rxCount becomes 7.
    if (decoded <= 2 || decoded != static_cast<size_t>(c->rxFrame[1]) + 3 ||
        !crc8_check(c->rxFrame[decoded - 1], c->rxFrame, decoded - 1))
        return aErrPacket;
    c->rxCount = decoded - 1;
    c->rxPosition = 0;
    c->rxReady = true;
    return aErrNone;
}

// Takes a block from the lower stream when every lower byte is decoded.
aErr sCobsLowerFill(CobsStream* c)
{
    // The lower stream is read only once every byte of the last block is decoded, so no undecoded
    // byte is overwritten.
    if (c->rxLowerHead < c->rxLowerTail)
        return aErrNone;
    c->rxLowerHead = c->rxLowerTail = 0;
    size_t got = 0;
    aErr result;
    if (c->lowerRead) {
        result = c->lowerRead(c->rxLower, sizeof c->rxLower, &got, c->lowerRef);
    } else {
        result = c->lowerGet(c->rxLower, c->lowerRef);
        got = result == aErrNone ? 1 : 0;
    }
    if (result != aErrNone)
        return result;
    c->rxLowerTail = got < sizeof c->rxLower ? got : sizeof c->rxLower;
    // A lower read that succeeds with no bytes counts as aErrNotReady; a count above the block
    // size is clamped to it.
    return c->rxLowerTail > 0 ? aErrNone : aErrNotReady;
}

// Decodes lower bytes until a good packet is ready or they run out. A bad
// frame costs only its own packet; aErrPacket after kBadFramesInARow of them.
aErr sCobsDecode(CobsStream* c)
{
    // Decoding stops as soon as a packet is ready, leaving the rest of rxLower for later calls.
    while (!c->rxReady && c->rxLowerHead < c->rxLowerTail) {
        const uint8_t in = c->rxLower[c->rxLowerHead++];
        if (in != 0) {
            if (c->rxCount < sizeof c->rxFrame)
                c->rxFrame[c->rxCount++] = in;
            else
                c->rxOverflow = true;
            continue;
        }
        // A zero with no frame pending, such as two delimiters in a row, is skipped and counts
        // neither as good nor as bad.
        if (c->rxCount == 0 && !c->rxOverflow)
            continue;
        if (sCobsFinishFrame(c) == aErrNone) {
            c->rxBadFramesInARow = 0;
            continue;
        }
        ++c->rxBadFrames;
        if (++c->rxBadFramesInARow >= kBadFramesInARow) {
            c->rxBadFramesInARow = 0;
            return aErrPacket;
        }
    }
    return aErrNone;
}

// Hands out the bytes of at most one decoded packet per call.
aErr sCobsStreamRead(uint8_t* data, size_t size, size_t* got, void* ref)
{
    CobsStream* c = sValidCobs(ref);
    if (!c || !data || !got || size == 0)
        return aErrParam;
    *got = 0;
    if (!c->lowerGet && !c->lowerRead)
        return aErrMode;
    // Example with no lower bytes at all: fills 0 and 1 each call the lower stream, and on the
    // third empty block fills is 2 and the read answers aErrNotReady, so one call spends at most
    // two lower waits.
    for (int fills = 0; !c->rxReady;) {
        if (c->rxLowerHead == c->rxLowerTail) {
            if (fills++ == kFramedReadFills)
                return aErrNotReady;
            const aErr lower = sCobsLowerFill(c);
            // A failing port must reach the reader, which backs off; hiding it would make it spin.
            if (lower != aErrNone)
                return lower == aErrEOF ? aErrNotReady : lower;
        }
        if (sCobsDecode(c) != aErrNone)
            return aErrPacket;
    }
    // A call never mixes bytes of two packets; a short buffer takes the rest in later calls, and
    // the packet state clears once its last byte is handed out.
    const size_t left = c->rxCount - c->rxPosition;
    *got = size < left ? size : left;
    std::memcpy(data, c->rxFrame + c->rxPosition, *got);
    c->rxPosition += *got;
    if (c->rxPosition >= c->rxCount) {
        c->rxReady = false;
        c->rxPosition = 0;
        c->rxCount = 0;
    }
    return aErrNone;
}

aErr sCobsStreamGet(uint8_t* byte, void* ref)
{
    size_t got = 0;
    // A one-byte get is a framed read of size 1, so bytes come only from whole good packets.
    return byte ? sCobsStreamRead(byte, 1, &got, ref) : aErrParam;
}

aErr sCobsStreamDelete(void* ref)
{
    CobsStream* c = sValidCobs(ref);
    if (!c)
        return aErrParam;
    // The lower record is deleted first, then the send packet and the framing record; the lower
    // result is returned.
    const aErr result = c->lowerDelete ? c->lowerDelete(c->lowerRef) : aErrNone;
    aPacket_Destroy(&c->txPacket);
    c->check = 0;
    delete c;
    return result;
}

aErr sCreateCobs(aStreamGetProc get, aStreamReadProc read, aStreamPutProc put, aStreamWriteProc write,
                 aStreamDeleteProc deleteProc, void* lowerRef, aStream** stream)
{
    if (!stream)
        return aErrParam;
    auto* c = new (std::nothrow) CobsStream{};
    if (!c)
        return aErrMemory;
    c->txPacket = aPacket_Create();
    if (!c->txPacket) {
        delete c;
        return aErrMemory;
    }
    c->lowerGet = get;
    c->lowerRead = read;
    c->lowerPut = put;
    c->lowerWrite = write;
    c->lowerDelete = deleteProc;
    c->lowerRef = lowerRef;
    c->check = kCobsCheck;
    // On failure the packet and framing record are freed but the lower record is left for the
    // caller to delete.
    aStream* s = aStream_Create(sCobsStreamGet, sCobsStreamPut, sCobsStreamWrite, sCobsStreamDelete, c);
    if (!s) {
        aPacket_Destroy(&c->txPacket);
        delete c;
        return aErrResource;
    }
    aStream_SetReadProc(s, sCobsStreamRead);
    *stream = s;
    return aErrNone;
}

}  // namespace

aErr aSerial_BuildLineSettings(const struct termios* base, uint32_t baudIndex, bool parity, uint32_t dataBits,
                               uint32_t stopBits, struct termios* out)
{
    if (!base || !out)
        return aErrParam;
    if (dataBits > 1 || stopBits > 1)
        return aErrParam;
    struct termios t = *base;
    // Raw line: breaks ignored, parity errors ignored when parity is on, no output processing, no
    // canonical mode or echo; VMIN and VTIME of 0 make a read return at once with what has
    // arrived.
    t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
    t.c_oflag = 0;
    // Example: parity true, dataBits 1, stopBits 0 gives PARENB with CS7 and one stop bit; CREAD
    // turns the receiver on and CLOCAL ignores the modem lines.
    t.c_cflag = CREAD | CLOCAL | (parity ? PARENB : 0) | (dataBits == 0 ? CS8 : CS7) | (stopBits == 1 ? CSTOPB : 0);
    t.c_lflag = 0;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    const speed_t speed = sSpeedForIndex(baudIndex);
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0)
        return aErrParam;
    *out = t;
    return aErrNone;
}

uint32_t aSerial_BaudForIndex(uint32_t baudIndex)
{
    // Same indexes as sSpeedForIndex; an unknown index gives 0.
    static const uint32_t rates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    return baudIndex < sizeof rates / sizeof rates[0] ? rates[baudIndex] : 0;
}

aErr aStream_CreateSerial(const char* path, uint32_t baudIndex, bool parity, uint32_t dataBits, uint32_t stopBits,
                          aStream** stream)
{
    if (!stream)
        return aErrResource;
    SerialPort* port = nullptr;
    const aErr result = sMakePort(path, baudIndex, parity, dataBits, stopBits, &port);
    if (result != aErrNone)
        return result;
    aStream* s = aStream_Create(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, port);
    if (!s) {
        // sSerialDelete closes and frees the port when the stream record cannot be made.
        sSerialDelete(port);
        return aErrResource;
    }
    aStream_SetReadProc(s, sSerialRead);
    *stream = s;
    return aErrNone;
}

aErr aStream_CreateSerial_Packetized(const char* path, uint32_t baudIndex, bool parity, uint32_t dataBits,
                                     uint32_t stopBits, aStream** stream)
{
    if (!stream)
        return aErrResource;
    SerialPort* port = nullptr;
    aErr result = sMakePort(path, baudIndex, parity, dataBits, stopBits, &port);
    if (result != aErrNone)
        return result;
    // When framing fails the port is closed here; on success the framed stream owns it and deletes
    // it with itself.
    result = sCreateCobs(sSerialGet, sSerialRead, sSerialPut, sSerialWrite, sSerialDelete, port, stream);
    if (result != aErrNone)
        sSerialDelete(port);
    return result;
}

uint32_t aStream_CobsBadFrames(const aStream* stream)
{
    // The get procedure marks a framed stream, so procRef is read as a CobsStream only for those;
    // any other stream reports 0.
    if (!stream || stream->getProc != sCobsStreamGet)
        return 0;
    const CobsStream* c = sValidCobs(stream->procRef);
    return c ? c->rxBadFrames : 0;
}

aErr aStream_CreateCobsEncoding(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                                aStreamDeleteProc deleteProc, void* lowerRef, aStream** stream)
{
    // No block read procedure is given, so each fill reads a single lower byte.
    return sCreateCobs(get, nullptr, put, write, deleteProc, lowerRef, stream);
}
