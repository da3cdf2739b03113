/*
 * Drives the serial-download protocol over a USB HID handle from hidapi. init starts hidapi once
 * and opens the device by vendor and product ID. writeData wraps each packet in an output report,
 * and readData gathers input reports into a byte vector until sdp::hidReplyComplete accepts them
 * or time runs out. Failures leave a readable message in failure for failureText, and until init
 * succeeds every write or read returns -1.
 */
#include "HID_SDPLoader.h"

#include "Log.h"
#include "SDPPackets.h"

#include <chrono>
#include <cstdio>

#include <hidapi/hidapi.h>

namespace {

// Turns hidapi's wide error text into ASCII and replaces any character outside 1..127 with '?'; a
// null text gives an empty string.
std::string hidText(hid_device* device)
{
    const wchar_t* text = hid_error(device);
    if (text == nullptr)
        return {};
    std::string out;
    for (; *text != L'\0'; ++text)
        out += (*text > 0 && *text < 0x80) ? static_cast<char>(*text) : '?';
    return out;
}

}  // namespace

HID_SDPLoader::HID_SDPLoader(unsigned short vendorId_, unsigned short productId_)
    : vendorId(vendorId_), productId(productId_)
{}

// hid_exit runs only if this object's own init started hidapi.
HID_SDPLoader::~HID_SDPLoader()
{
    if (device != nullptr)
        hid_close(device);
    if (hidStarted)
        hid_exit();
}

bool HID_SDPLoader::init()
{
    // Repeated calls keep the open handle. After a failed open, hid_init is not run again because
    // hidStarted stays true.
    if (device != nullptr)
        return true;
    if (!hidStarted) {
        if (hid_init() != 0) {
            failure = "cannot start HID access (hidapi)";
            return false;
        }
        hidStarted = true;
    }
    device = hid_open(vendorId, productId, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(device));
    if (device == nullptr) {
        char ids[32];
        // With the default IDs the message ends in " (1FC9:0130)".
        std::snprintf(ids, sizeof ids, " (%04X:%04X)", vendorId, productId);
        failure = std::string("no i.MX boot ROM on USB") + ids;
        return false;
    }
    failure.clear();
    return true;
}

long HID_SDPLoader::writeData(const std::vector<uint8_t>& packet)
{
    if (device == nullptr || packet.empty())
        return -1;
    const std::vector<uint8_t> report = sdp::hidOutputReport(packet);
    const int n = hid_write(device, report.data(), report.size());
    if (n < 0) {
        failure = "HID write failed: " + hidText(device);
        return -1;
    }
    // Padding the ROM ignores is not part of the packet.
    return n > static_cast<int>(packet.size()) ? static_cast<long>(packet.size()) : n;
}

long HID_SDPLoader::readData(std::vector<uint8_t>& reply, unsigned timeoutMs, unsigned words)
{
    if (device == nullptr)
        return -1;
    using Clock = std::chrono::steady_clock;
    const size_t start = reply.size();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t report[sdp::kInputReportSize];
    for (;;) {
        int waitMs = 0;
        // With words at zero the read never blocks: only reports already queued are collected, and
        // the first empty read ends the loop.
        if (words != 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            waitMs = left > 0 ? static_cast<int>(left) : 0;
        }
        const int n = hid_read_timeout(device, report, sizeof report, waitMs);
        if (n < 0) {
            failure = "HID read failed: " + hidText(device);
            return -1;
        }
        // A timeout is not an error: the bytes gathered so far are returned, and that count may be
        // zero.
        if (n == 0)
            break;
        sdp::hidAppendInputReport(reply, report, static_cast<size_t>(n));
        // Completeness is judged only on the bytes appended by this call, from start on, so any
        // earlier contents of reply are kept and ignored.
        if (words != 0 && sdp::hidReplyComplete(reply.data() + start, reply.size() - start))
            break;
    }
    return static_cast<long>(reply.size() - start);
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned index, uint32_t& value)
{
    return sdp::hidReplyWord(reply, index, value);
}
