// UpdaterEntity: the host side of the upgrade command, one exchange at a time.
#include "UpdaterEntity.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Link.h"
#include "Interrupt.h"
#include "Log.h"
#include "Module.h"
#include "SystemClass.h"
#include "aTime.h"
#include "uei.h"

namespace {

using Korvanta::Tessaline::SystemClass;
using Korvanta::Tessaline::uei;

// Bytes of data a packet carries in all: the command byte, the option byte and up to 26 more.
// Reply buffers are this size and are read from index 2, because bytes 0 and 1 repeat the command
// and the option.
constexpr size_t kPacketData = 28;
// Passed to hasUEI as its last argument when CheckUEIDataSupport asks whether the module takes
// DATA_UEI writes.
constexpr uint8_t kSetDirection = 0x80;
// Bit 31 of the protocol features word. CheckPooledPacketsSupport enables pooled packets only when
// it is set.
constexpr uint32_t kPooledPacketsFeature = 0x80000000u;
// Spinner text shown while LoaderReboot waits for the link to drop.
constexpr const char* kVerifying = "Verifying Update";

// Reply layouts: the shortest reply that carries every field that is read.
constexpr uint8_t kInitReplyMinimum = 6;
// PREPARE's answer has a status at byte 2 and a big-endian block size at bytes 3 and 4, so it
// needs 5 bytes. INIT's answer, just above, needs 6 bytes for its base address at bytes 2 to 5.
constexpr uint8_t kPrepareReplyMinimum = 5;
// DATA's answer holds the accepted byte count at byte 2.
constexpr uint8_t kDataReplyMinimum = 3;
// SUM's answer has a status at byte 2 and a 32-bit big-endian sum at bytes 3 to 6.
constexpr uint8_t kSumReplyMinimum = 7;
// WRITE's answer is read only for its status at byte 2.
constexpr uint8_t kWriteReplyMinimum = 3;

// Reads four bytes most significant first: {0x00, 0x01, 0x02, 0x03} gives 0x00010203.
uint32_t sGet32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Reads two bytes most significant first: {0x01, 0x00} gives 256, the form of PREPARE's block
// size.
uint16_t sGet16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Names an option for describe's messages. STATUS and unknown codes fall to the generic word.
const char* sRequestName(uint8_t option)
{
    switch (option) {
    case UpdaterEntity::val_UPGRADE_INIT: return "INIT";
    case UpdaterEntity::val_UPGRADE_DATA: return "DATA";
    case UpdaterEntity::val_UPGRADE_LOAD: return "LOAD";
    case UpdaterEntity::val_UPGRADE_PREPARE: return "PREPARE";
    case UpdaterEntity::val_UPGRADE_SUM: return "SUM";
    case UpdaterEntity::val_UPGRADE_WRITE: return "WRITE";
    case UpdaterEntity::val_UPGRADE_REBOOT: return "REBOOT";
    case UpdaterEntity::val_UPGRADE_DATA_UEI: return "DATA (UEI bytes)";
    default: return "request";
    }
}

// Plain byte sum that wraps modulo 2^32, so the order of bytes does not matter. A sum of 10 plus
// bytes {1, 2, 255} gives 268. Host and module must sum the same bytes for SUM to agree.
uint32_t sAddBytes(uint32_t sum, const uint8_t* data, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i)
        sum += data[i];
    return sum;
}

}  // namespace

UpdaterEntity::UpdaterEntity() = default;
UpdaterEntity::~UpdaterEntity() = default;

// Resets the write counters, so piecesWritten and bytesWritten count from this call, and resets
// the last-request state before the entity is bound to cmdUPGRADE. validate decides whether
// _block_transfer asks for SUM after each transfer. skipDropWait makes LoaderReboot stop after a
// single poll.
void UpdaterEntity::init(Module* module, uint8_t index, bool validate, bool skipDropWait)
{
    targetModule = module;
    validateSums = validate;
    skipLinkDropWait = skipDropWait;
    useUEIData = false;
    written = 0;
    writtenBytes = 0;
    lastOption = 0;
    moduleStatus = 0;
    sumMismatch = false;
    EntityClass::init(module, cmdUPGRADE, index);
}

// Records the option and clears every cause flag before sending, so describe always speaks of the
// most recent request. An oversized length returns first and leaves the previous request's state
// in place.
aErr UpdaterEntity::sendRequest(uint8_t option, const uint8_t* extra, uint8_t length)
{
    uint8_t data[kPacketData - 1];
    // The option plus at most 26 extra bytes fill the 27-byte buffer.
    if (length > sizeof(data) - 1)
        return aErrParam;
    data[0] = option;
    lastOption = option;
    moduleStatus = 0;
    sumMismatch = false;
    noAnswer = false;
    shortAnswer = false;
    countsRefused = false;
    if (length != 0)
        memcpy(&data[1], extra, length);
    return sendPacket(cmdUPGRADE, static_cast<uint8_t>(length + 1), data);
}

// Only a packet that begins with cmdUPGRADE and this option is taken as the reply. Any error sets
// noAnswer, which describe reports when no more specific cause was recorded. PREPARE, WRITE and
// SUM are answered under the STATUS option, not their own.
aErr UpdaterEntity::awaitReply(uint8_t option, uint8_t* buffer, uint8_t& length)
{
    const uint8_t pattern[2] = {cmdUPGRADE, option};
    length = sizeof(pattern);
    const aErr err = receivePacket(pattern, &length, buffer);
    noAnswer = err != aErrNone;
    return err;
}

// Sends INIT with no data. It expects at least 6 bytes back and reads the load base from bytes 2
// to 5 only to log it. A shorter reply sets shortAnswer and returns aErrPacket.
aErr UpdaterEntity::LoaderInit()
{
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    aErr err = sendRequest(val_UPGRADE_INIT, nullptr, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
        return err;
    }
    uint8_t reply[kPacketData] = {};
    uint8_t length = 0;
    err = awaitReply(val_UPGRADE_INIT, reply, length);
    if (err != aErrNone)
        return err;
    if (length < kInitReplyMinimum) {
        shortAnswer = true;
        return aErrPacket;
    }
    const uint32_t base = sGet32(&reply[2]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
    return aErrNone;
}

// The block's first four bytes are its target address. They go to the module after flags. On
// success blockSize receives the piece size that FirmwareTransfer must use. It is an in/out
// argument that is written only on success.
aErr UpdaterEntity::TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags, uint16_t& blockSize)
{
    if (block == nullptr || length < 4)
        return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), flags,
             blockSize);
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", flags,
             block[0], block[1], block[2], block[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(sGet32(block)));
    const uint8_t extra[5] = {flags, block[0], block[1], block[2], block[3]};
    aErr err = sendRequest(val_UPGRADE_PREPARE, extra, sizeof(extra));
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", err);
        return err;
    }
    uint8_t reply[kPacketData] = {};
    uint8_t replyLength = 0;
    err = awaitReply(val_UPGRADE_STATUS, reply, replyLength);
    if (err != aErrNone)
        return err;
    // A nonzero status byte is the module's refusal. A reply too short to carry the size fails
    // too.
    if (replyLength < kPrepareReplyMinimum || reply[2] != 0) {
        // For example, a reply {0x5F, 7, 3} records module status 3. A 4-byte reply with status 0
        // leaves moduleStatus 0 and sets shortAnswer instead.
        moduleStatus = replyLength >= 3 ? reply[2] : 0;
        shortAnswer = moduleStatus == 0;
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    // For example, bytes {0x02, 0x00} at offsets 3 and 4 give a block size of 512.
    blockSize = sGet16(&reply[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", blockSize);
    return aErrNone;
}

// Sends LOAD. A module that has already left the link gives no answer, so the entity reconnects
// and waits once more. Both failure paths return aErrTimeout, and sTransferLoader treats that code
// as a started loader.
aErr UpdaterEntity::LoaderStart()
{
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    aErr err = sendRequest(val_UPGRADE_LOAD, nullptr, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
        return err;
    }
    uint8_t reply[kPacketData] = {};
    uint8_t length = 0;
    if (awaitReply(val_UPGRADE_LOAD, reply, length) == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    // A module that re-enumerates answers on its new link.
    err = _reconnect(500);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", err,
                 aError_GetErrorText(err));
        return aErrTimeout;
    }
    err = awaitReply(val_UPGRADE_LOAD, reply, length);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
                 aError_GetErrorText(err));
        return aErrTimeout;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return aErrNone;
}

// Skips the 4-byte address and sends the rest as one _block_transfer, so a SUM check may follow.
// Loader blocks get no WRITE step, and the block count is discarded.
aErr UpdaterEntity::LoaderTransfer(const uint8_t* block, uint32_t length)
{
    if (block == nullptr || length < 4)
        return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", sGet32(block),
             static_cast<int>(length - 4));
    uint32_t count = 0;
    return _block_transfer(block + 4, length - 4, count);
}

// Splits the image after the 4-byte address into pieces of blockSize. Each piece is sent with
// _block_transfer and then committed with FirmwareWrite, and the loop ends at the first error.
aErr UpdaterEntity::FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display)
{
    if (block == nullptr || length < 4)
        return aErrParam;
    if (blockSize == 0) {
        // The piece loop would never advance.
        Log::log(DEBUG_Always, "NETWORK: Module gave a block size of 0; firmware not sent\n");
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", sGet32(block),
             static_cast<int>(length - 4));
    uint32_t remaining = length - 4;
    const uint8_t* data = block + 4;
    uint32_t counter = 0;
    aErr err = aErrNone;
    display.display_progress(true);
    // A refused piece is not retried here. The caller restarts the whole block with a fresh
    // PREPARE.
    while (remaining > 0 && err == aErrNone) {
        // The interrupt is checked only between pieces, so a piece that is already being sent is
        // finished first.
        if (Interrupt::requested()) {
            err = aErrCancel;
            break;
        }
        // Only the last piece can be shorter than blockSize: 1024 image bytes at size 512 make two
        // pieces of 512, and 1000 bytes make 512 and 488.
        const uint32_t piece = std::min<uint32_t>(blockSize, remaining);
        err = _block_transfer(data, piece, counter);
        if (err == aErrNone) {
            remaining -= piece;
            data += piece;
            ++counter;
            // The fraction includes the 4 address bytes. For a 1028-byte block of 512-byte pieces
            // it reads 516/1028, about 0.50, then 1.0.
            display.update_progress(static_cast<double>(length - remaining) / static_cast<double>(length), nullptr);
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                     static_cast<int>(piece), static_cast<int>(remaining), static_cast<int>(length));
        }
        if (err == aErrNone)
            err = FirmwareWrite(piece);
    }
    display.display_progress(false);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(length - 4 - remaining),
             static_cast<int>(length));
    if (err != aErrNone && err != aErrCancel)
        Log::log(DEBUG_Always, "NETWORK: Failed to transfer firmware\n");
    return err;
}

// Asks the module to commit the last piece to flash. Only a STATUS reply of at least 3 bytes with
// status 0 counts as success, and only a success advances written and writtenBytes. The caller
// reads those counters to learn how much reached flash. A write of 0 bytes also serves as a probe
// of a module's loader.
aErr UpdaterEntity::FirmwareWrite(uint32_t length)
{
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
             static_cast<int>(length));
    // Only the low 16 bits of length go out, most significant first: 512 is sent as {0x02, 0x00}.
    const uint8_t extra[2] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    aErr err = sendRequest(val_UPGRADE_WRITE, extra, sizeof(extra));
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err, aError_GetErrorText(err));
        return err;
    }
    uint8_t reply[kPacketData] = {};
    reply[2] = 0xFF;
    uint8_t replyLength = 0;
    err = awaitReply(val_UPGRADE_STATUS, reply, replyLength);
    if (err != aErrNone || replyLength < kWriteReplyMinimum || reply[2] != 0) {
        // A module status is kept only from a full reply, a short reply sets shortAnswer, and a
        // missing reply leaves awaitReply's noAnswer as the cause.
        if (err == aErrNone && replyLength >= kWriteReplyMinimum)
            moduleStatus = reply[2];
        shortAnswer = err == aErrNone && replyLength < kWriteReplyMinimum;
        Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    ++written;
    writtenBytes += length;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

// Sends REBOOT and then polls every kRebootPollMs while the module still reports a link, up to
// rebootWaitMs. With the defaults that is 10000 ms, about 40 polls. A failed send is logged but
// the wait still runs, and the send's result is what is returned.
aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display)
{
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    aErr result = sendRequest(val_UPGRADE_REBOOT, nullptr, 0);
    if (result != aErrNone)
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    const uint64_t start = aTime_GetMonotonicMSTicks();
    // With no target module nothing is polled and the spinner is just cleared.
    while (targetModule != nullptr && targetModule->isConnected()) {
        aTime_MSSleep(kRebootPollMs);
        display.update_spinner(true, kVerifying);
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        // Through a router the link never drops, so one poll is enough.
        if (skipLinkDropWait)
            break;
        if (aTime_GetMonotonicMSTicks() - start >= rebootWaitMs) {
            // The flash is written and checked; only the drop went unseen.
            Log::log(DEBUG_Network_FIRM, "NETWORK: link still up %u ms after REBOOT; not waiting longer\n",
                     rebootWaitMs);
            break;
        }
    }
    display.update_spinner(false, kVerifying);
    return result;
}

// Asks the module whether it accepts DATA_UEI. On aErrNone, useUEIData is set and every later
// _block_transfer sends each piece as one UEI write instead of 26-byte DATA packets. It must run
// before the transfers it is meant to affect.
aErr UpdaterEntity::CheckUEIDataSupport()
{
    if (targetModule == nullptr)
        return aErrResource;
    const aErr err = targetModule->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, kSetDirection);
    Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", err);
    if (err == aErrNone)
        useUEIData = true;
    return err;
}

// Reads the protocol features through a SystemClass bound at index 0. Features 0x80000001 enable
// pooled packets on the module's link. Features 0x00000001 return aErrNone with nothing changed,
// so a missing feature is not an error.
aErr UpdaterEntity::CheckPooledPacketsSupport()
{
    if (targetModule == nullptr)
        return aErrResource;
    SystemClass system;
    system.init(targetModule, 0);
    uint32_t features = 0;
    const aErr err = system.getProtocolFeatures(&features);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int32_t>(features), err);
    if (err != aErrNone)
        return err;
    if ((features & kPooledPacketsFeature) == 0)
        return aErrNone;
    Korvanta::Tessaline::Link* link = targetModule->getLink();
    if (link == nullptr)
        return aErrConnection;
    return link->enablePooledPackets(true);
}

// Drops the link, then tries reconnect up to kReconnectAttempts times. It sleeps only between
// tries, never after the last one, and returns the last try's error.
aErr UpdaterEntity::_reconnect(uint32_t delayMs)
{
    if (targetModule == nullptr)
        return aErrResource;
    targetModule->disconnect();
    aErr err = aErrNone;
    // A second stage that takes any module presenting the placeholder serial
    // number is deliberately absent: it could write into another module.
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt, kReconnectAttempts);
        err = targetModule->reconnect();
        if (err == aErrNone) {
            Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", static_cast<int>(delayMs));
        if (attempt < kReconnectAttempts)
            aTime_MSSleep(delayMs);
    }
    return err;
}

// Sends one run of bytes and, if validateSums is set, checks the module's running sum against the
// host's. In the DATA path, 60 bytes go as chunks of 26, 26 and 8. Each chunk is resent until the
// module echoes its exact length. count grows by one for each accepted chunk, and sum covers only
// accepted chunks.
aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& count)
{
    uint32_t sum = 0;
    uint32_t sent = 0;
    aErr err = aErrNone;
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    if (useUEIData) {
        err = _block_transfer_uei_helper(data, length, count, sum);
        if (err != aErrNone)
            return err;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(length));
    } else {
        int resends = 0;
        while (sent < length && err == aErrNone) {
            const uint32_t chunk = std::min(kDataChunk, length - sent);
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n",
                     static_cast<int>(chunk));
            err = sendRequest(val_UPGRADE_DATA, data + sent, static_cast<uint8_t>(chunk));
            if (err != aErrNone) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
                return err;
            }
            uint8_t reply[kPacketData] = {};
            uint8_t replyLength = 0;
            if (awaitReply(val_UPGRADE_DATA, reply, replyLength) != aErrNone) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
                err = aErrPacket;
                break;
            }
            // A reply too short to hold the count yields -1, which never equals a chunk length.
            const int accepted = replyLength >= kDataReplyMinimum ? reply[2] : -1;
            if (accepted != static_cast<int>(chunk)) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", accepted,
                         static_cast<int>(chunk));
                // The same chunk is sent again without advancing. The ninth consecutive wrong
                // count sets the error, and continue then leaves the loop.
                if (++resends > kMaxDataResends) {
                    Log::log(DEBUG_Always, "NETWORK: DATA refused %d times in a row; giving up\n", resends);
                    countsRefused = true;
                    err = aErrPacket;
                }
                continue;
            }
            // The limit counts only consecutive refusals: an accepted chunk resets it.
            resends = 0;
            sum = sAddBytes(sum, data + sent, chunk);
            sent += chunk;
            ++count;
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                     static_cast<int>(chunk), static_cast<int>(length - sent), static_cast<int>(length));
        }
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(sent),
             static_cast<int>(length));
    // SUM is asked only after a complete transfer and only when validateSums is set.
    if (err != aErrNone || !validateSums)
        return err;

    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    sendRequest(val_UPGRADE_SUM, nullptr, 0);  // a lost request shows as a missing reply
    uint8_t reply[kPacketData] = {};
    uint8_t replyLength = 0;
    if (awaitReply(val_UPGRADE_STATUS, reply, replyLength) != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    // Missing fields fall back to values that can never pass. Status becomes 0xFF. The module sum
    // becomes the complement of the host sum, so a host sum of 0x00000010 meets 0xFFFFFFEF.
    const uint8_t status = replyLength >= 3 ? reply[2] : 0xFF;
    const uint32_t moduleSum = replyLength >= kSumReplyMinimum ? sGet32(&reply[3]) : ~sum;
    if (status == 0 && replyLength >= kSumReplyMinimum && moduleSum == sum) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum,
                 moduleSum, static_cast<int>(count));
        return aErrNone;
    }
    // The cause is classified for describe. A nonzero status is the module's own error. Status 0
    // with a short reply is a short answer. Status 0 with a full reply is a true mismatch, and
    // both sums are kept for the message.
    moduleStatus = replyLength >= 3 ? status : 0;
    shortAnswer = moduleStatus == 0 && replyLength < kSumReplyMinimum;
    sumMismatch = moduleStatus == 0 && !shortAnswer;
    hostSum = sum;
    reportedSum = moduleSum;
    Log::log(DEBUG_Always, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum, moduleSum);
    return aErrInvalidOption;
}

// Sends the whole run as one UEI of bytes. On success every byte is added to sum and count is set
// to 1, because the run went as a single transfer.
aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& count, uint32_t& sum)
{
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
             static_cast<int>(length));
    uei message{};
    message.type = Korvanta::Tessaline::UEI_TYPE_BYTES;
    message.value.bytesData = const_cast<uint8_t*>(data);  // only read while sending
    message.bytesSize = length;
    const aErr err = setUEI(val_UPGRADE_DATA_UEI, &message);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", err);
        return err;
    }
    sum = sAddBytes(sum, data, length);
    count = 1;
    return aErrNone;
}

// Picks the most specific recorded cause, in this order: interrupt, sum mismatch, module status,
// repeated wrong counts, short answer, missing answer, and last the generic text for err. For
// example, status 5 on a WRITE becomes "the module refused WRITE with error 5 (...)". The text is
// cut at 255 characters.
std::string UpdaterEntity::describe(aErr err) const
{
    char text[256];
    if (err == aErrCancel)
        return "interrupted";
    if (sumMismatch)
        std::snprintf(text, sizeof text, "the module's sum %08X of the bytes sent differs from %08X", reportedSum,
                      hostSum);
    else if (moduleStatus != 0)
        std::snprintf(text, sizeof text, "the module refused %s with error %u (%s)", sRequestName(lastOption),
                      moduleStatus, aError_GetErrorDescription(static_cast<aErr>(moduleStatus)));
    else if (countsRefused)
        std::snprintf(text, sizeof text, "the module kept accepting a wrong number of bytes of DATA");
    else if (shortAnswer)
        std::snprintf(text, sizeof text, "the module's answer to %s was too short", sRequestName(lastOption));
    else if (noAnswer)
        std::snprintf(text, sizeof text, "the module did not answer %s", sRequestName(lastOption));
    else
        std::snprintf(text, sizeof text, "%s failed: %s (%d, %s)", sRequestName(lastOption),
                      aError_GetErrorDescription(err), static_cast<int>(err), aError_GetErrorText(err));
    return text;
}
