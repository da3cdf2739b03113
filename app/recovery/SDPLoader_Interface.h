// Transport under SDPLoader: moves Serial Download Protocol packets to an
// i.MX boot ROM and collects its replies (HID reports or a serial line).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class SDPLoader_Interface {
public:
    virtual ~SDPLoader_Interface() = default;

    // Opens the device; false (with failureText() saying why) when it cannot.
    virtual bool init() = 0;
    // Sends one packet as the host buffer holds it (report byte first). Returns
    // the packet's size when all of it went, fewer bytes (or -1) when the
    // device stopped accepting data within a bounded time.
    virtual long writeData(const std::vector<uint8_t>& packet) = 0;
    // Appends reply bytes to `reply` as they arrive, returning as soon as the
    // reply holds the security word and `words` value words, or once timeoutMs
    // has passed; words 0 takes only what is already there. Returns the bytes
    // appended, -1 when the device failed.
    virtual long readData(std::vector<uint8_t>& reply, unsigned timeoutMs, unsigned words = 1) = 0;
    // Value word `index` (0 = status or first data word) of a reply.
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned index, uint32_t& value) = 0;

    // Drops reply bytes that nobody asked for (a late answer, stray bytes).
    virtual void discardInput() {}
    // Time the bytes written so far still need to leave the device: a reply
    // cannot come before they are through.
    virtual unsigned inFlightMs() const { return 0; }
    // True when packets reach the boot ROM as reports (HID); false for a byte
    // stream, whose 16-byte command framing can slip on stray bytes.
    virtual bool framed() const = 0;
    // What went wrong in the last failed call, for the user.
    virtual std::string failureText() const = 0;
};
