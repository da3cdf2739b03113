// tessaline-info: store slots, factory data and stream samples of one module.
#include "InfoDataCommands.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "Link.h"
#include "aError.h"

using Korvanta::Tessaline::Link;
using Korvanta::Tessaline::Module;

namespace info {

namespace {

using Bytes = std::vector<uint8_t>;

// Slot sizes and factory counts travel as 16-bit values.
constexpr size_t kLargestData = 0xFFFF;
// printHex puts this many bytes on each line, after a four-digit hexadecimal offset.
constexpr int kHexPerLine = 16;
// How often watch checks for Ctrl-C, the deadline and the link while the callback prints samples.
constexpr auto kWatchPoll = std::chrono::milliseconds(50);

// Names the failed step with the error's description and text, then returns 1 so each command can
// return its result directly as the exit status.
int fail(const char* what, aErr result)
{
    fprintf(stderr, "tessaline-info: %s: %s (%s)\n", what, aError_GetErrorDescription(result),
            aError_GetErrorText(result));
    return 1;
}

void printHex(const Bytes& data)
{
    // Example: 20 bytes print as two lines, "0000" with 16 bytes and "0010" with the last 4. Empty
    // data prints nothing.
    for (size_t at = 0; at < data.size(); at += kHexPerLine) {
        printf("%04zX ", at);
        for (size_t i = at; i < data.size() && i < at + kHexPerLine; ++i)
            printf(" %02X", data[i]);
        printf("\n");
    }
}

bool readFile(const std::string& path, Bytes* data)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        fprintf(stderr, "tessaline-info: cannot open %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    // Reads the whole file in binary mode. An empty file gives empty data and still counts as
    // success.
    data->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) {
        fprintf(stderr, "tessaline-info: cannot read %s\n", path.c_str());
        return false;
    }
    return true;
}

// Names the first byte that differs; true when both are equal.
bool sameAsWritten(const Bytes& written, const Bytes& read, const char* where)
{
    if (read == written)
        return true;
    // The four-iterator mismatch stops at the end of the shorter range. So when one buffer is a
    // prefix of the other, the reported byte index equals the shorter length.
    const auto differ = std::mismatch(written.begin(), written.end(), read.begin(), read.end());
    fprintf(stderr,
            "tessaline-info: %s reads back differently: %zu bytes written, %zu read, first difference at byte %zu\n",
            where, written.size(), read.size(), static_cast<size_t>(differ.first - written.begin()));
    return false;
}

aErr readSlot(Link& link, uint8_t address, uint8_t store, uint8_t slot, Bytes* data)
{
    // Sizes the buffer for the largest length a 16-bit size allows, then trims it to the reported
    // length, or to empty on any error, so callers never see filler bytes.
    data->assign(kLargestData, 0);
    size_t length = 0;
    const aErr result = link.unloadStoreSlot(address, store, slot, data->data(), data->size(), &length);
    data->resize(result == aErrNone ? length : 0);
    return result;
}

aErr readFactory(Link& link, uint8_t address, uint8_t id, Bytes* data)
{
    data->assign(kLargestData + 1, 0);  // one more than the largest set
    size_t length = 0;
    const aErr result = link.getFactoryData(address, id, data->data(), data->size(), &length);
    data->resize(result == aErrNone ? length : 0);
    return result;
}

// Set only by the SIGINT handler. It is volatile sig_atomic_t so that watch's polling loop sees
// the store made from the signal context.
volatile sig_atomic_t gInterrupted = 0;

void onInterrupt(int)
{
    gInterrupted = 1;
}

// Shared with printSample through the callback's void pointer. start is the zero point for the
// printed milliseconds. showKey asks for the packet's first three bytes to be printed too.
struct Watch {
    std::chrono::steady_clock::time_point start;
    bool showKey;
};

uint8_t printSample(const aPacket* packet, void* ref)
{
    const Watch* watch = static_cast<const Watch*>(ref);
    uint32_t value = 0;
    if (Link::getStreamSample(packet, nullptr, &value, nullptr) != aErrNone)
        return 0;  // a byte-array stream carries no single value
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - watch->start);
    // With showKey, the line also carries the packet's first three bytes: the second is masked to
    // its low 6 bits and the third to its low 5.
    if (watch->showKey)
        printf("%lld %u %u:%u:%u\n", static_cast<long long>(ms.count()), value, packet->data[0], packet->data[1] & 0x3F,
               packet->data[2] & 0x1F);
    else
        printf("%lld %u\n", static_cast<long long>(ms.count()), value);
    // Flushes each line so that a reader on a pipe sees every sample as soon as it arrives.
    fflush(stdout);
    return 0;
}

}  // namespace

// Example: "0x10:7" with count 2 gives 16 and 7. "1:2:3" with count 2 fails on the text after the
// second number, and "1" fails for lack of the ':'.
bool parseNumbers(const char* text, uint8_t* out, int count, unsigned maximum)
{
    const char* at = text;
    for (int i = 0; i < count; ++i) {
        // strtoul would otherwise skip leading spaces and accept a sign, so each number's first
        // character is checked before the call.
        if (!*at || *at == '-' || *at == '+' || *at == ' ')
            return false;
        char* end = nullptr;
        // errno is cleared so that an ERANGE seen afterwards belongs to this call.
        errno = 0;
        const unsigned long value = strtoul(at, &end, 0);
        // Rejects no digits, an overflow, or a value above `maximum`; printFactory's callers pass
        // 15 here for factory IDs.
        if (end == at || errno || value > maximum)
            return false;
        out[i] = static_cast<uint8_t>(value);
        if (i + 1 < count) {
            if (*end != ':')
                return false;
            at = end + 1;
        } else if (*end) {
            return false;
        }
    }
    return true;
}

int printSlot(Module& module, uint8_t store, uint8_t slot)
{
    Link& link = *module.getLink();
    const uint8_t address = module.getModuleAddress();
    size_t capacity = 0;
    // The capacity is read first so that the output shows both the slot's capacity and its current
    // size.
    aErr result = link.storeSlotCapacity(address, store, slot, &capacity);
    if (result != aErrNone)
        return fail("cannot read the slot's capacity", result);
    Bytes data;
    result = readSlot(link, address, store, slot, &data);
    if (result != aErrNone)
        return fail("cannot read the slot", result);
    printf("Store %u slot %u: capacity %zu bytes, size %zu bytes\n", store, slot, capacity, data.size());
    printHex(data);
    return 0;
}

int writeSlot(Module& module, uint8_t store, uint8_t slot, const std::string& path)
{
    Bytes data;
    if (!readFile(path, &data))
        return 1;
    Link& link = *module.getLink();
    const uint8_t address = module.getModuleAddress();
    size_t capacity = 0;
    aErr result = link.storeSlotCapacity(address, store, slot, &capacity);
    if (result != aErrNone)
        return fail("cannot read the slot's capacity", result);
    // Checks the file against the capacity before writing, so an oversized file never reaches the
    // module.
    if (data.size() > capacity) {
        fprintf(stderr, "tessaline-info: %s holds %zu bytes, more than the slot's capacity of %zu\n", path.c_str(),
                data.size(), capacity);
        return 1;
    }
    result = link.loadStoreSlot(address, store, slot, data.data(), data.size());
    if (result != aErrNone)
        return fail("cannot write the slot", result);
    // Reads back into a separate buffer, so the comparison uses what the module now holds.
    Bytes back;
    result = readSlot(link, address, store, slot, &back);
    if (result != aErrNone)
        return fail("cannot read the slot back", result);
    if (!sameAsWritten(data, back, "the slot"))
        return 1;
    printf("Wrote %zu bytes to store %u slot %u (read back and checked)\n", data.size(), store, slot);
    return 0;
}

int printFactory(Module& module, uint8_t id)
{
    Bytes data;
    const aErr result = readFactory(*module.getLink(), module.getModuleAddress(), id, &data);
    if (result != aErrNone)
        return fail("cannot read the factory data", result);
    printf("Factory data set %u: %zu bytes\n", id, data.size());
    printHex(data);
    return 0;
}

int writeFactory(Module& module, uint8_t id, const std::string& path)
{
    Bytes data;
    if (!readFile(path, &data))
        return 1;
    // Factory sets have no capacity query here; the only bound is the 16-bit length.
    if (data.size() > kLargestData) {
        fprintf(stderr, "tessaline-info: %s holds %zu bytes, more than a data set can (%zu)\n", path.c_str(),
                data.size(), kLargestData);
        return 1;
    }
    Link& link = *module.getLink();
    const uint8_t address = module.getModuleAddress();
    aErr result = link.setFactoryData(address, id, data.data(), data.size());
    if (result != aErrNone)
        return fail("cannot write the factory data", result);
    Bytes back;
    result = readFactory(link, address, id, &back);
    if (result != aErrNone)
        return fail("cannot read the factory data back", result);
    if (!sameAsWritten(data, back, "the factory data"))
        return 1;
    printf("Wrote %zu bytes to factory data set %u (read back and checked)\n", data.size(), id);
    return 0;
}

int watch(Module& module, uint8_t command, uint8_t option, uint8_t index, unsigned seconds)
{
    // Installs its own SIGINT handler and keeps the previous one. Every return after this point
    // restores it.
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    sigaction(SIGINT, &action, &previous);
    // Cleared so that an interrupt left over from an earlier watch in the same process does not
    // end this one at once.
    gInterrupted = 0;

    Link& link = *module.getLink();
    const uint8_t address = module.getModuleAddress();
    // A 0xFF in any of the three numbers is the wildcard from the usage text. The printed line
    // then adds the packet's key, so matching samples can be told apart.
    Watch state{std::chrono::steady_clock::now(), command == 0xFF || option == 0xFF || index == 0xFF};
    aErr result = link.registerStreamCallback(address, command, option, index, true, printSample, &state);
    if (result != aErrNone) {
        sigaction(SIGINT, &previous, nullptr);
        return fail("the module does not stream that value", result);
    }
    const auto deadline = state.start + std::chrono::seconds(seconds);
    // A seconds value of 0 means no deadline. The loop also ends as soon as the link drops.
    while (!gInterrupted && (seconds == 0 || std::chrono::steady_clock::now() < deadline) && link.isConnected())
        std::this_thread::sleep_for(kWatchPoll);
    // Whether the link was lost is captured before unregistering, so a failed stop on a dead link
    // is reported as the lost link.
    const bool lost = !link.isConnected();
    // Returns once no callback runs any more: the state may go afterwards.
    result = link.registerStreamCallback(address, command, option, index, false, nullptr, nullptr);
    sigaction(SIGINT, &previous, nullptr);
    if (lost)
        return fail("the link to the module was lost", aErrConnection);
    // The drop count is read after the callback has stopped, so it is final. It is reported only
    // when the link was not lost.
    const uint64_t drops = link.getStreamCallbackDrops();
    if (drops)
        fprintf(stderr, "tessaline-info: %llu samples were not printed (output too slow)\n",
                static_cast<unsigned long long>(drops));
    // A failure to stop the stream is reported last, after any drop count has been printed.
    if (result != aErrNone)
        return fail("cannot stop the stream", result);
    return 0;
}

}  // namespace info
