/*
 * Runs SDP over a POSIX serial port kept non-blocking, with every wait bounded by poll and a
 * steady-clock deadline. init opens the port, saves its settings and sets 115200 baud; close
 * flushes and restores the saved settings. writeData drops the report byte and advances lineFreeAt
 * by the time the bytes need on the line, which inFlightMs turns into a wait for the caller.
 * readData collects exactly the reply bytes asked for. A descriptor of 0 marks the port as closed
 * throughout.
 */
#include "Serial_SDPLoader.h"

#include "SDPPackets.h"
#include "aDescriptor.h"
#include "aStream_Serial.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Index of 115200 in the serial streams' baud table.
constexpr uint32_t kBaudIndex115200 = 6;
// Ten bits a byte on an 8N1 line.
constexpr double kByteMicroseconds = 10.0 * 1e6 / Serial_SDPLoader::kBaudRate;

int msUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

struct PrivateSerial_SDPLoader {
    std::string path;
    unsigned writeStallMs = Serial_SDPLoader::kWriteStallMs;
    int fd = 0;
    struct termios savedSettings {};
    // When the bytes written so far will have left the line, at the line rate.
    Clock::time_point lineFreeAt{};
    std::string failure;

    void close()
    {
        if (fd > 0) {
            tcflush(fd, TCIOFLUSH);
            tcsetattr(fd, TCSANOW, &savedSettings);
            ::close(fd);
            fd = 0;
        }
    }

    void fail(const std::string& what, int error) { failure = what + " " + path + ": " + strerror(error); }
};

Serial_SDPLoader::Serial_SDPLoader(std::string path, unsigned writeStallMs)
    : d(std::make_unique<PrivateSerial_SDPLoader>())
{
    d->path = std::move(path);
    d->writeStallMs = writeStallMs;
}

Serial_SDPLoader::~Serial_SDPLoader()
{
    d->close();
}

bool Serial_SDPLoader::init()
{
    d->close();
    // Non-blocking for good: every read and write waits with a bound of its own.
    int fd = open(d->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        d->fail("cannot open serial port", errno);
        return false;
    }
    // Because fd 0 means closed in this class, the descriptor goes through aDescriptor_AvoidZero
    // before it is kept; a negative result counts as an open failure.
    fd = aDescriptor_AvoidZero(fd);
    if (fd < 0) {
        d->fail("cannot open serial port", errno);
        return false;
    }
    struct termios line {};
    if (tcgetattr(fd, &d->savedSettings) != 0) {
        d->fail("not a serial port", errno);
        ::close(fd);
        return false;
    }
    // On a settings failure the saved settings are put back before closing, so the port is left as
    // it was found.
    if (aSerial_BuildLineSettings(&d->savedSettings, kBaudIndex115200, false, 0, 0, &line) != aErrNone ||
        tcsetattr(fd, TCSAFLUSH, &line) != 0 || tcflush(fd, TCIOFLUSH) != 0) {
        d->fail("cannot set up serial port", errno);
        tcsetattr(fd, TCSANOW, &d->savedSettings);
        ::close(fd);
        return false;
    }
    d->fd = fd;
    d->lineFreeAt = Clock::now();
    d->failure.clear();
    return true;
}

long Serial_SDPLoader::writeData(const std::vector<uint8_t>& packet)
{
    // An empty packet returns 0; a packet holding only the report byte, or a closed port, returns
    // -1.
    if (d->fd <= 0 || packet.size() < 2)
        return packet.empty() ? 0 : -1;
    // The report byte is a HID notion; the line carries the rest.
    const uint8_t* bytes = packet.data() + 1;
    const size_t length = packet.size() - 1;
    size_t sent = 0;
    auto stallDeadline = Clock::now() + std::chrono::milliseconds(d->writeStallMs);
    while (sent < length) {
        const ssize_t n = ::write(d->fd, bytes + sent, length - sent);
        if (n > 0) {
            const auto now = Clock::now();
            // At 115200 baud a byte takes about 86.8 µs, so a 16-byte command moves lineFreeAt
            // about 1389 µs past the later of now and its previous value, queuing behind bytes not
            // yet sent.
            d->lineFreeAt = std::max(d->lineFreeAt, now) +
                            std::chrono::microseconds(static_cast<long>(static_cast<double>(n) * kByteMicroseconds));
            sent += static_cast<size_t>(n);
            // The stall bound restarts after each accepted chunk, so a long image write fails only
            // when the port takes nothing for writeStallMs.
            stallDeadline = now + std::chrono::milliseconds(d->writeStallMs);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            d->fail("cannot write to serial port", errno);
            break;
        }
        const int left = msUntil(stallDeadline);
        if (left == 0) {
            d->failure = "serial port " + d->path + " took no data for " + std::to_string(d->writeStallMs) + " ms";
            break;
        }
        struct pollfd p = {d->fd, POLLOUT, 0};
        // A poll that times out, or reports only POLLOUT, goes back to write, which then fails the
        // deadline check if nothing was taken.
        if (poll(&p, 1, left) > 0 && (p.revents & (POLLERR | POLLNVAL))) {
            d->failure = "serial port " + d->path + " failed";
            break;
        }
    }
    // The report byte counts as taken with the rest.
    return static_cast<long>(sent == length ? packet.size() : sent);
}

long Serial_SDPLoader::readData(std::vector<uint8_t>& reply, unsigned timeoutMs, unsigned words)
{
    if (d->fd <= 0)
        return -1;
    const size_t start = reply.size();
    // With words 1 a reply needs 8 bytes beyond what reply already held; words 0 sets no target
    // and only drains what is waiting.
    const size_t wanted = words == 0 ? 0 : start + sdp::serialReplySize(words);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t buffer[256];
    for (;;) {
        // Reading no more than the missing bytes leaves any later reply in the port for the next
        // call.
        const ssize_t n = ::read(
            d->fd, buffer, wanted > reply.size() ? std::min(sizeof buffer, wanted - reply.size()) : sizeof buffer);
        if (n > 0) {
            reply.insert(reply.end(), buffer, buffer + n);
            if (wanted != 0 && reply.size() >= wanted)
                break;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            d->fail("cannot read from serial port", errno);
            return -1;
        }
        // Nothing there (or the port polls as hung up and gives nothing).
        if (wanted == 0)
            break;
        const int left = msUntil(deadline);
        if (left == 0)
            break;
        struct pollfd p = {d->fd, POLLIN, 0};
        // A hangup or error without readable data ends the read as a device failure instead of
        // waiting out the timeout.
        if (poll(&p, 1, left) > 0 && (p.revents & (POLLERR | POLLNVAL | POLLHUP)) && !(p.revents & POLLIN)) {
            d->failure = "serial port " + d->path + " has gone";
            return -1;
        }
    }
    return static_cast<long>(reply.size() - start);
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned index, uint32_t& value)
{
    return sdp::serialReplyWord(reply, index, value);
}

void Serial_SDPLoader::discardInput()
{
    if (d->fd > 0)
        tcflush(d->fd, TCIFLUSH);
}

unsigned Serial_SDPLoader::inFlightMs() const
{
    // For example, 1389 µs still to go gives 2 ms.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(d->lineFreeAt - Clock::now()).count();
    // Rounded up: a byte still going out is a millisecond to wait.
    return left > 0 ? static_cast<unsigned>((left + 999) / 1000) : 0;
}

std::string Serial_SDPLoader::failureText() const
{
    return d->failure;
}
