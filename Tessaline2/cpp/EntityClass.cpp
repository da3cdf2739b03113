// EntityClass: gets, sets and calls of one entity's options over its module's link.
#include "EntityClass.h"

#include <cstring>

#include "LinkImpl.h"
#include "Module.h"

namespace Korvanta::Tessaline {

namespace {
// Option bytes sent to the store entity by storeOperation. The value that goes with them names the
// entity to save, reset or load.
constexpr uint8_t kStoreSave = 0;
constexpr uint8_t kStoreReset = 1;
constexpr uint8_t kStoreLoad = 2;

// An answer with the error bit in its specifier holds an error code in its byte value in place of
// the option's value. exchange, getUEIBytes and awaitUEI32Val return that code as their result.
bool sIsErrorAnswer(const uei& message)
{
    return (message.specifier & ueiSPECIFIER_ERROR) != 0;
}

// A stale stream value is still handed out, so the caller gets both the value and the
// aErrStreamStale warning.
bool sWritesOutput(aErr result)
{
    return result == aErrNone || result == aErrStreamStale;
}
}  // namespace

// Per-entity binding: m_command and m_index address this entity on the module. m_module is not
// owned and is null until init.
struct EntityClass::Impl {
    EntityClass* m_entity = nullptr;
    Module* m_module = nullptr;
    uint8_t m_command = 0;
    uint8_t m_index = 0;

    // link() is null before init or when the module has no link, and callers return aErrResource
    // then. address() dereferences the module without a check, so it is only reached after link()
    // succeeded.
    Link* link() const { return m_module ? m_module->getLink() : nullptr; }
    uint8_t address() const { return m_module->getModuleAddress(); }
};

// Copying is deleted, so the back-pointer set here keeps pointing at the object that owns this
// Impl.
EntityClass::EntityClass() : m_impl(std::make_unique<Impl>())
{
    m_impl->m_entity = this;
}

EntityClass::~EntityClass() = default;

// Rebinding only overwrites the three fields; no stream, callback or queued answer of the old
// binding is touched.
void EntityClass::init(Module* module, uint8_t command, uint8_t index)
{
    m_impl->m_module = module;
    m_impl->m_command = command;
    m_impl->m_index = index;
}

uint8_t EntityClass::getIndex() const
{
    return m_impl->m_index;
}

Module* EntityClass::module() const
{
    return m_impl->m_module;
}

uint8_t EntityClass::command() const
{
    return m_impl->m_command;
}

// The module's address is read on every call, not stored in the entity.
aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data)
{
    Link* link = m_impl->link();
    if (!link)
        return aErrResource;
    return link->sendPacket(m_impl->address(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* pattern, uint8_t* length, uint8_t* buffer)
{
    Link* link = m_impl->link();
    if (!link)
        return aErrResource;
    return link->receivePacket(m_impl->address(), pattern, length, buffer);
}

// Sends the request and waits for its answer; an error answer's code is the result.
aErr EntityClass::exchange(uei* message, uint8_t requestOption, uint8_t answerOption, const uint8_t* subindex)
{
    // exchange does not check the link; every shown caller checks link() first. The header fields
    // are overwritten from the binding, so only type and value come from the caller. For example,
    // command 0x12 and index 3 give specifier 3 | ueiSPECIFIER_REQUEST.
    Link* link = m_impl->link();
    const uint8_t address = m_impl->address();
    message->module = address;
    message->command = m_impl->m_command;
    message->option = requestOption;
    message->specifier = m_impl->m_index | ueiSPECIFIER_REQUEST;
    aErr result = subindex ? link->sendUEI(*message, *subindex) : link->sendUEI(*message);
    if (result != aErrNone)
        return result;
    // On success the answer overwrites *message, so the caller's request value is lost. For sets,
    // answerOption carries the ACK bit, so only the acknowledgement matches.
    result = link->receiveUEI(address, m_impl->m_command, answerOption, m_impl->m_index, message);
    if (result == aErrNone && sIsErrorAnswer(*message))
        return static_cast<aErr>(message->value.byteValue);
    return result;
}

aErr EntityClass::getUEI(uint8_t option, uei* message)
{
    Link* link = m_impl->link();
    if (!link)
        return aErrResource;
    if (!message)
        return aErrParam;
    // A byte-typed request carries its subindex as its value, as the subindex getters build it.
    // Any other type uses subindex 0 for the cache lookup.
    const uint8_t subindex = message->type == UEI_TYPE_BYTE ? message->value.byteValue : 0;
    uint32_t cached = 0;
    const aErr streamed =
        link->getStreamValue(m_impl->address(), m_impl->m_command, option, m_impl->m_index, subindex, &cached);
    // aErrNotFound means the link holds no stream value for this option. Any other result is
    // final, whether success, stale or failure, and no request goes out.
    if (streamed != aErrNotFound) {
        if (sWritesOutput(streamed)) {
            message->type = UEI_TYPE_INT;
            message->value.intValue = cached;
        }
        return streamed;
    }
    // The request carries the GET bit, but the answer is matched on the bare option.
    return exchange(message, option | ueiOPTION_GET, option, nullptr);
}

aErr EntityClass::setUEI(uint8_t option, uei* message)
{
    if (!m_impl->link())
        return aErrResource;
    if (!message)
        return aErrParam;
    return exchange(message, option | ueiOPTION_SET, option | ueiOPTION_ACK, nullptr);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* message)
{
    if (!m_impl->link())
        return aErrResource;
    if (!message)
        return aErrParam;
    return exchange(message, option | ueiOPTION_SET, option | ueiOPTION_ACK, &subindex);
}

// A call is a set with no value; it still waits for the acknowledgement.
aErr EntityClass::callUEI(uint8_t option)
{
    uei message{};
    message.type = UEI_TYPE_VOID;
    return setUEI(option, &message);
}

namespace {
uei sValue8(uint8_t value)
{
    uei message{};
    message.type = UEI_TYPE_BYTE;
    message.value.byteValue = value;
    return message;
}
uei sValue16(uint16_t value)
{
    uei message{};
    message.type = UEI_TYPE_SHORT;
    message.value.shortValue = value;
    return message;
}
uei sValue32(uint32_t value)
{
    uei message{};
    message.type = UEI_TYPE_INT;
    message.value.intValue = value;
    return message;
}
}  // namespace

aErr EntityClass::setUEI8(uint8_t option, uint8_t value)
{
    uei message = sValue8(value);
    return setUEI(option, &message);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value)
{
    uei message = sValue16(value);
    return setUEI(option, &message);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value)
{
    uei message = sValue32(value);
    return setUEI(option, &message);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value)
{
    uei message = sValue8(value);
    return setUEI(option, subindex, &message);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value)
{
    uei message = sValue16(value);
    return setUEI(option, subindex, &message);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value)
{
    uei message = sValue32(value);
    return setUEI(option, subindex, &message);
}

// The answer's value lands in the union by its length; a cached stream value
// arrives as 32 bits. Each getter narrows what it was given.
namespace {
// The answer's type picks the union member. A 32-bit value is truncated otherwise: a cached 0x1234
// read through getUEI8 gives 0x34.
template <typename T> T sNarrow(const uei& message)
{
    if constexpr (sizeof(T) == 1) {
        if (message.type == UEI_TYPE_BYTE)
            return message.value.byteValue;
    } else if constexpr (sizeof(T) == 2) {
        if (message.type == UEI_TYPE_SHORT)
            return message.value.shortValue;
    }
    return static_cast<T>(message.value.intValue);
}

// message is a copy. It serves as the request template (void, or the subindex byte) and then holds
// the answer. *value is left alone on any result that sWritesOutput rejects.
template <typename T> aErr sGet(EntityClass& entity, uint8_t option, uei message, T* value)
{
    if (!value)
        return aErrParam;
    const aErr result = entity.getUEI(option, &message);
    if (sWritesOutput(result))
        *value = sNarrow<T>(message);
    return result;
}

uei sVoid()
{
    uei message{};
    message.type = UEI_TYPE_VOID;
    return message;
}
}  // namespace

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value)
{
    return sGet(*this, option, sVoid(), value);
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* value)
{
    return sGet(*this, option, sVoid(), value);
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* value)
{
    return sGet(*this, option, sVoid(), value);
}

// With a subindex the request carries it as its byte value.
aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value)
{
    return sGet(*this, option, sValue8(subindex), value);
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value)
{
    return sGet(*this, option, sValue8(subindex), value);
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value)
{
    return sGet(*this, option, sValue8(subindex), value);
}

// A null pointer with length 0 is allowed and sends an empty bytes value.
aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length)
{
    if (!data && length != 0)
        return aErrParam;
    uei message{};
    message.type = UEI_TYPE_BYTES;
    message.value.bytesData = const_cast<uint8_t*>(data);  // only read while sending
    message.bytesSize = length;
    return setUEI(option, &message);
}

// The GET request is sent here, not through exchange. The answers are then collected chunk by
// chunk by sUEIBytesFilter, which appends each one to buffer.
aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received)
{
    Link* link = m_impl->link();
    if (!link)
        return aErrResource;
    if (!buffer || !received || capacity == 0)
        return aErrParam;
    *received = 0;
    const uint8_t address = m_impl->address();
    uei request{};
    request.module = address;
    request.command = m_impl->m_command;
    request.option = option | ueiOPTION_GET;
    request.specifier = m_impl->m_index | ueiSPECIFIER_REQUEST;
    request.type = UEI_TYPE_VOID;
    aErr result = link->sendUEI(request);
    if (result != aErrNone)
        return result;

    uei message{};
    message.bytesSequence = 0;
    message.bytesMore = false;
    // The filter compares *received plus each chunk's length against this capacity.
    message.bytesSize = capacity;
    message.value.bytesData = buffer;
    message.bytesReceived = received;
    message.type = UEI_TYPE_VOID;  // each packet gets the ordinary wait
    while (result == aErrNone) {
        result = link->receiveUEI(address, m_impl->m_command, option, m_impl->m_index, &message, sUEIBytesFilter);
        if (result != aErrNone)
            break;
        // Either the module answered with an error, or the filter flagged an overflow with
        // aErrMemory. Chunks copied before that stay in buffer.
        if (sIsErrorAnswer(message))
            return static_cast<aErr>(message.value.byteValue);
        if (!message.bytesMore)
            break;
        // The next chunk must carry the following sequence number, wrapping through
        // ueiBYTES_SEQUENCE_MASK.
        message.bytesSequence = (message.bytesSequence + 1) & ueiBYTES_SEQUENCE_MASK;
    }
    return result;
}

// Example: count 12 with unitSize 4 gives 3; count 10 returns aErrMemory. A unitSize of 0 accepts
// only a count of 0.
aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unitSize)
{
    if (!count)
        return aErrParam;
    if (unitSize == 0) {
        if (*count != 0)
            return aErrMemory;
        return aErrNone;
    }
    if (*count % unitSize != 0)
        return aErrMemory;
    *count /= unitSize;
    return aErrNone;
}

uint8_t EntityClass::getUEIBytesSequence(const aPacket* packet)
{
    return aUEI_getBytesSequence(packet);
}

uint8_t EntityClass::getUEIBytesContinue(const aPacket* packet)
{
    return aUEI_getBytesContinue(packet);
}

// Returning 1 takes the packet off the queue and 0 leaves it there. Non-value packets are taken
// only when ueiMatch reports an error answer, so errors reach the loop. ref is the message being
// filled and is written through despite const.
uint8_t EntityClass::sUEIBytesFilter(const aPacket* packet, const void* ref)
{
    const UEIMatch match = ueiMatch(packet, ref);
    if (match != UEIMatch::Value)
        return match == UEIMatch::Error;
    uei* message = static_cast<uei*>(const_cast<void*>(ref));
    if (packet->dataSize < 4)
        return 0;  // no trailer: not a chunk
    const uint8_t sequence = getUEIBytesSequence(packet);
    if (sequence != message->bytesSequence)
        return 0;  // stays queued
    // The chunk excludes three leading bytes and one trailing byte. For example, dataSize 10
    // copies 6 bytes, data[3] to data[8].
    const size_t n = packet->dataSize - 4u;
    // An overflow (or a missing counter) turns the message into an error answer with aErrMemory,
    // and nothing of this chunk is copied. The packet is still taken, so the loop sees the error.
    if (!message->bytesReceived || *message->bytesReceived + n > message->bytesSize) {
        message->specifier |= ueiSPECIFIER_ERROR;
        message->value.byteValue = aErrMemory;
        return 1;
    }
    if (n)
        memcpy(message->value.bytesData, &packet->data[3], n);
    // The write pointer moves on, so the next chunk is appended after this one.
    message->value.bytesData += n;
    *message->bytesReceived += n;
    message->bytesSequence = sequence;
    message->bytesMore = getUEIBytesContinue(packet) != 0;
    return 1;
}

// Nothing is sent: this only waits for a matching message already on its way. The option is cut to
// 8 bits, and the int member is read whatever the answer's type.
aErr EntityClass::awaitUEI32Val(uint32_t option, uint32_t* value, uint32_t /*extra*/)
{
    Link* link = m_impl->link();
    if (!link)
        return aErrResource;
    if (!value)
        return aErrParam;
    uei message{};
    const aErr result =
        link->receiveUEI(m_impl->address(), m_impl->m_command, static_cast<uint8_t>(option), m_impl->m_index, &message);
    if (result != aErrNone)
        return result;
    if (sIsErrorAnswer(message))
        return static_cast<aErr>(message.value.byteValue);
    *value = message.value.intValue;
    return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option)
{
    Link* link = m_impl->link();
    if (!link)
        return aErrResource;
    return link->dropMatchingUEIPackets(m_impl->address(), m_impl->m_command, option, m_impl->m_index);
}

// A temporary entity bound to the store command at index 0 on the same module. Its 32-bit value
// names this entity, command in the high byte and index in the low one: command 0x12 and index 3
// give 0x1203.
aErr EntityClass::storeOperation(uint8_t option)
{
    if (!m_impl->link())
        return aErrResource;
    EntityClass store;
    store.init(m_impl->m_module, cmdENTITY_STORE, 0);
    return store.setUEI32(option, static_cast<uint32_t>(m_impl->m_command) * 256u + m_impl->m_index);
}

aErr EntityClass::saveEntityToStore()
{
    return storeOperation(kStoreSave);
}

aErr EntityClass::resetEntityToFactoryDefaults()
{
    return storeOperation(kStoreReset);
}

aErr EntityClass::loadEntityFromStore()
{
    return storeOperation(kStoreLoad);
}

aErr EntityClass::setStreamEnabled(uint8_t enable)
{
    Link* link = m_impl->link();
    if (!link)
        return aErrResource;
    // 0xFF in the option place covers every option of the entity.
    return link->enableStream(m_impl->address(), m_impl->m_command, 0xFF, m_impl->m_index, enable != 0);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::StreamCallback callback, void* ref)
{
    Link* link = m_impl->link();
    if (!link)
        return aErrResource;
    return link->registerStreamCallback(m_impl->address(), m_impl->m_command, option, m_impl->m_index, enable,
                                        std::move(callback), ref);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count)
{
    Link* link = m_impl->link();
    if (!link)
        return aErrResource;
    // Uses 0xFF in the option and subindex places, as setStreamEnabled does, so the status covers
    // the whole entity.
    return link->getStreamStatus(m_impl->address(), m_impl->m_command, 0xFF, m_impl->m_index, 0xFF, entries, capacity,
                                 count);
}

}  // namespace Korvanta::Tessaline
