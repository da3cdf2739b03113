// Link: a module's store slots and factory data, by raw request/answer
// exchanges on the connected link, one request at a time.
#include <algorithm>
#include <cstring>

#include "Link.h"
#include "LinkImpl.h"
#include "aLink.h"

namespace Korvanta::Tessaline {

namespace {

constexpr uint8_t cmdSTORE = 4;
constexpr uint8_t cmdFACTORY = 0x5E;

constexpr uint8_t kSlotCapacity = 1;
constexpr uint8_t kSlotSize = 2;
constexpr uint8_t kSlotOpenRead = 3;
constexpr uint8_t kSlotOpenWrite = 4;
constexpr uint8_t kSlotRead = 6;
constexpr uint8_t kSlotWrite = 7;
constexpr uint8_t kSlotClose = 8;
constexpr uint8_t kErrorAnswer = 0x80;
constexpr uint8_t kNoHandle = 255;
constexpr size_t kSlotPiece = 25;

// Request and answer of the factory command begin with the command and a control byte.
constexpr size_t COMMAND_OVERHEAD = 2;
constexpr uint8_t kFactoryIdMask = 0x0F;
constexpr uint8_t kFactoryWrite = 0x10;
constexpr uint8_t kFactoryFinish = 0x20;
constexpr uint8_t kFactoryFirst = 0x40;
constexpr size_t kFactoryPiece = aPACKET_MAXDATA - COMMAND_OVERHEAD;

constexpr uint64_t kAnswerTimeoutMs = 1000;
constexpr uint64_t kOpenTimeoutMs = 3000;

struct Request {
    uint8_t data[aPACKET_MAXDATA];
    uint8_t length;
};

bool sValidModule(uint8_t module)
{
    return module != 0 && (module & 1) == 0;
}

bool sIsSlotError(const aPacket* answer)
{
    return (answer->data[1] & kErrorAnswer) != 0;
}

// An error answer's code: byte 4 for the slot-addressed subcommands, byte 3
// for the handle-addressed ones.
aErr sSlotErrorCode(const aPacket* answer)
{
    const uint8_t sub = answer->data[1] & 0x7F;
    const uint8_t at = sub <= kSlotOpenWrite ? 4 : 3;
    return answer->dataSize > at ? static_cast<aErr>(answer->data[at]) : aErrUnknown;
}

uint8_t sSlotFilter(const aPacket* packet, const void* ref)
{
    const Request* request = static_cast<const Request*>(ref);
    if (packet->dataSize <= 3 || packet->data[0] != cmdSTORE || (packet->data[1] & 0x7F) != request->data[1])
        return 0;
    const uint8_t sub = request->data[1];
    if (sub >= kSlotCapacity && sub <= kSlotOpenWrite)
        return packet->data[2] == request->data[2] && packet->data[3] == request->data[3];
    return packet->data[2] == request->data[2];
}

uint8_t sFactoryFilter(const aPacket* packet, const void* ref)
{
    const Request* request = static_cast<const Request*>(ref);
    const uint8_t id = request->data[1] & kFactoryIdMask;
    return packet->dataSize > 1 && packet->data[0] == cmdFACTORY &&
           (packet->data[1] == id || packet->data[1] == (id | kErrorAnswer));
}

// Queues the request and waits for the answer. Null when queuing failed
// (its result in *queued) or when nothing came in time (*queued aErrNone).
aPacket* sExchange(uint32_t linkId, uint8_t module, const Request& request, aPacketFilterProc filter,
                   uint64_t timeoutMs, aErr* queued)
{
    aPacket* packet = aPacket_CreateWithData(module, request.length, request.data);
    if (!packet) {
        *queued = aErrResource;
        return nullptr;
    }
    *queued = aLink_PutPacket(linkId, packet);
    aPacket_Destroy(&packet);
    if (*queued != aErrNone)
        return nullptr;
    return aLink_AwaitFirst(linkId, filter, &request, timeoutMs);
}

// Silence is a timeout, never success: a caller must tell a mute module
// from an answer.
aErr sNoAnswer(aErr queued)
{
    return queued != aErrNone ? queued : aErrTimeout;
}

aErr sSlotValue(uint32_t linkId, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot, size_t* value)
{
    const Request request{{cmdSTORE, sub, store, slot}, 4};
    aErr queued = aErrNone;
    aPacket* answer = sExchange(linkId, module, request, sSlotFilter, kAnswerTimeoutMs, &queued);
    if (!answer)
        return sNoAnswer(queued);
    aErr result = aErrUnknown;
    if (sIsSlotError(answer)) {
        result = sSlotErrorCode(answer);
    } else if (answer->dataSize == 6) {
        *value = aUEI_RetrieveShort(&answer->data[4]);
        result = aErrNone;
    }
    aPacket_Destroy(&answer);
    return result;
}

// The handle of the opened slot, kNoHandle on any failure.
uint8_t sOpenSlot(uint32_t linkId, uint8_t module, uint8_t store, uint8_t slot, uint8_t subcommand)
{
    const Request request{{cmdSTORE, subcommand, store, slot}, 4};
    aErr queued = aErrNone;
    aPacket* answer = sExchange(linkId, module, request, sSlotFilter, kOpenTimeoutMs, &queued);
    if (!answer)
        return kNoHandle;
    const uint8_t handle = !sIsSlotError(answer) && answer->dataSize > 4 ? answer->data[4] : kNoHandle;
    aPacket_Destroy(&answer);
    return handle;
}

aErr sCloseSlot(uint32_t linkId, uint8_t module, uint8_t handle)
{
    const Request request{{cmdSTORE, kSlotClose, handle}, 3};
    aErr queued = aErrNone;
    aPacket* answer = sExchange(linkId, module, request, sSlotFilter, kAnswerTimeoutMs, &queued);
    if (!answer)
        return sNoAnswer(queued);
    aErr result = aErrIO;
    if (sIsSlotError(answer))
        result = sSlotErrorCode(answer);
    else if (answer->dataSize == 4)
        result = static_cast<aErr>(answer->data[3]);
    aPacket_Destroy(&answer);
    return result;
}

// Writes one piece of 1 to 25 bytes and checks the module's sum of it.
aErr sWritePiece(uint32_t linkId, uint8_t module, uint8_t handle, const uint8_t* bytes, size_t n)
{
    Request request{{cmdSTORE, kSlotWrite, handle}, static_cast<uint8_t>(3 + n)};
    memcpy(&request.data[3], bytes, n);
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    aErr queued = aErrNone;
    aPacket* answer = sExchange(linkId, module, request, sSlotFilter, kAnswerTimeoutMs, &queued);
    if (!answer)
        return sNoAnswer(queued);
    aErr result = aErrNone;
    if (sIsSlotError(answer))
        result = sSlotErrorCode(answer);
    else if (answer->dataSize != 4 || answer->data[3] != sum)
        result = aErrIO;  // an unchecked piece is no written piece
    aPacket_Destroy(&answer);
    return result;
}

// Factory request: command, control byte, payload.
Request sFactoryRequest(uint8_t control, const uint8_t* bytes, size_t n)
{
    Request request{{cmdFACTORY, control}, static_cast<uint8_t>(COMMAND_OVERHEAD + n)};
    if (n)
        memcpy(&request.data[COMMAND_OVERHEAD], bytes, n);
    return request;
}

bool sIsFactoryError(const aPacket* answer)
{
    return (answer->data[1] & kErrorAnswer) != 0;
}

aErr sFactoryErrorCode(const aPacket* answer)
{
    return answer->dataSize > 2 ? static_cast<aErr>(answer->data[2]) : aErrUnknown;
}

// Tells the module the total byte count of the transfer.
aErr sFactoryFinish(uint32_t linkId, uint8_t module, size_t count)
{
    uint8_t total[2];
    aUEI_StoreShort(total, static_cast<uint16_t>(count));
    const Request request = sFactoryRequest(kFactoryFinish, total, sizeof(total));
    aErr queued = aErrNone;
    aPacket* answer = sExchange(linkId, module, request, sFactoryFilter, kAnswerTimeoutMs, &queued);
    if (!answer)
        return sNoAnswer(queued);
    const aErr result = sIsFactoryError(answer) ? sFactoryErrorCode(answer) : aErrNone;
    aPacket_Destroy(&answer);
    return result;
}

}  // namespace

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity)
{
    if (!isConnected())
        return aErrConnection;
    if (!capacity)
        return aErrParam;
    if (!sValidModule(module))
        return aErrPacket;
    return sSlotValue(m_impl->m_linkId, module, kSlotCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size)
{
    if (!size)
        return aErrParam;
    if (!isConnected())
        return aErrConnection;
    if (!sValidModule(module))
        return aErrPacket;
    return sSlotValue(m_impl->m_linkId, module, kSlotSize, store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length)
{
    if (!data && length)
        return aErrParam;
    if (!isConnected())
        return aErrConnection;
    if (!sValidModule(module))
        return aErrPacket;
    const uint32_t linkId = m_impl->m_linkId;
    const uint8_t handle = sOpenSlot(linkId, module, store, slot, kSlotOpenWrite);
    if (handle == kNoHandle)
        return aErrMedia;
    aErr result = aErrNone;
    for (size_t offset = 0; result == aErrNone && offset < length;) {
        const size_t n = std::min(kSlotPiece, length - offset);
        result = sWritePiece(linkId, module, handle, data + offset, n);
        offset += n;
    }
    const aErr closed = sCloseSlot(linkId, module, handle);
    return result != aErrNone ? result : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                           size_t* length)
{
    if (!buffer || !length)
        return aErrParam;
    if (!isConnected())
        return aErrConnection;
    if (!sValidModule(module))
        return aErrPacket;
    size_t size = 0;
    aErr result = storeSlotSize(module, store, slot, &size);
    if (result != aErrNone)
        return result;
    const uint32_t linkId = m_impl->m_linkId;
    const uint8_t handle = sOpenSlot(linkId, module, store, slot, kSlotOpenRead);
    if (handle == kNoHandle)
        return aErrMedia;
    const size_t wanted = std::min(capacity, size);
    size_t received = 0;
    const Request request{{cmdSTORE, kSlotRead, handle}, 3};
    while (result == aErrNone && received < wanted) {
        aErr queued = aErrNone;
        aPacket* answer = sExchange(linkId, module, request, sSlotFilter, kAnswerTimeoutMs, &queued);
        if (!answer) {
            result = sNoAnswer(queued);
            break;
        }
        if (sIsSlotError(answer)) {
            result = sSlotErrorCode(answer);
        } else {
            const size_t n = std::min<size_t>(answer->dataSize - 3u, wanted - received);
            memcpy(buffer + received, &answer->data[3], n);
            received += n;
        }
        aPacket_Destroy(&answer);
    }
    const aErr closed = sCloseSlot(linkId, module, handle);
    if (result == aErrNone)
        result = closed;
    if (result != aErrNone)
        return result;
    *length = wanted;
    return capacity < size ? aErrOverrun : aErrNone;
}

aErr Link::getFactoryData(uint8_t module, uint8_t id, uint8_t* buffer, size_t capacity, size_t* length)
{
    if (!isConnected())
        return aErrConnection;
    if (!buffer || !length || id > kFactoryIdMask)
        return aErrParam;
    if (!sValidModule(module))
        return aErrPacket;
    const uint32_t linkId = m_impl->m_linkId;
    size_t received = 0;
    aErr result = aErrNone;
    for (bool first = true, more = true; result == aErrNone && more; first = false) {
        const Request request = sFactoryRequest(static_cast<uint8_t>(id | (first ? kFactoryFirst : 0)), nullptr, 0);
        aErr queued = aErrNone;
        aPacket* answer = sExchange(linkId, module, request, sFactoryFilter, kAnswerTimeoutMs, &queued);
        if (!answer)
            return sNoAnswer(queued);
        const size_t n = answer->dataSize - COMMAND_OVERHEAD;
        if (sIsFactoryError(answer))
            result = sFactoryErrorCode(answer);
        else if (received + n >= capacity)
            result = aErrOverrun;
        else {
            memcpy(buffer + received, &answer->data[COMMAND_OVERHEAD], n);
            received += n;
        }
        more = answer->dataSize == aPACKET_MAXDATA;
        aPacket_Destroy(&answer);
    }
    if (result == aErrNone)
        result = sFactoryFinish(linkId, module, received);
    if (result == aErrNone)
        *length = received;
    return result;
}

aErr Link::setFactoryData(uint8_t module, uint8_t id, const uint8_t* data, size_t length)
{
    if (!isConnected())
        return aErrConnection;
    if ((!data && length) || id > kFactoryIdMask || length > 0xFFFF)
        return aErrParam;
    if (!sValidModule(module))
        return aErrPacket;
    const uint32_t linkId = m_impl->m_linkId;
    aErr result = aErrNone;
    for (size_t offset = 0; result == aErrNone && offset < length;) {
        const size_t n = std::min(kFactoryPiece, length - offset);
        const uint8_t control = static_cast<uint8_t>(id | kFactoryWrite | (offset == 0 ? kFactoryFirst : 0));
        const Request request = sFactoryRequest(control, data + offset, n);
        aErr queued = aErrNone;
        aPacket* answer = sExchange(linkId, module, request, sFactoryFilter, kAnswerTimeoutMs, &queued);
        if (!answer)
            return sNoAnswer(queued);
        // The module's own code names the cause better than the answer's length.
        if (sIsFactoryError(answer))
            result = sFactoryErrorCode(answer);
        else if (answer->dataSize != COMMAND_OVERHEAD)
            result = aErrSize;
        aPacket_Destroy(&answer);
        offset += n;
    }
    if (result == aErrNone)
        result = sFactoryFinish(linkId, module, length);
    return result;
}

}  // namespace Korvanta::Tessaline
