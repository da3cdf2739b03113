// The upgrade command (0x5F) of a running module: loader, firmware pieces,
// running sums, flash writes and the final reboot.
#pragma once

#include <cstdint>
#include <string>

#include "EntityClass.h"
#include "UpdaterDisplayInterface.h"
#include "aError.h"

namespace Korvanta::Tessaline {
class Module;
}

class UpdaterEntity : public Korvanta::Tessaline::EntityClass {
public:
    using Module = Korvanta::Tessaline::Module;

    static constexpr uint8_t cmdUPGRADE = 0x5F;

    // Option codes (second data byte of every request).
    enum : uint8_t {
        val_UPGRADE_INIT = 0,
        val_UPGRADE_DATA = 1,
        val_UPGRADE_LOAD = 2,
        val_UPGRADE_PREPARE = 3,
        val_UPGRADE_SUM = 4,
        val_UPGRADE_WRITE = 5,
        val_UPGRADE_REBOOT = 6,
        val_UPGRADE_STATUS = 7,
        val_UPGRADE_DATA_UEI = 10,
    };

    // Image bytes per DATA packet: 28 data bytes minus command and option.
    static constexpr uint32_t kDataChunk = 26;
    // Consecutive DATA answers with a wrong count before the run is given up.
    static constexpr int kMaxDataResends = 8;
    // Longest wait for the link to drop after REBOOT; a serial link only falls silent.
    static constexpr uint32_t kRebootWaitMs = 10000;
    static constexpr uint32_t kRebootPollMs = 250;
    static constexpr int kReconnectAttempts = 5;

    UpdaterEntity();
    ~UpdaterEntity() override;

    void init(Module* module, uint8_t index, bool validateSums, bool skipLinkDropWait);

    aErr LoaderInit();
    aErr TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags, uint16_t& blockSize);
    aErr LoaderStart();
    aErr LoaderTransfer(const uint8_t* block, uint32_t length);
    aErr FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize, UpdaterDisplayInterface& display);
    aErr FirmwareWrite(uint32_t length);
    aErr LoaderReboot(UpdaterDisplayInterface& display);
    aErr CheckUEIDataSupport();
    aErr CheckPooledPacketsSupport();

    aErr _reconnect(uint32_t delayMs);
    aErr _block_transfer(const uint8_t* data, uint32_t length, uint32_t& count);
    aErr _block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& count, uint32_t& sum);

    bool usesUEIData() const { return useUEIData; }
    // Pieces committed to flash since init; 0 means the flash is untouched.
    uint32_t piecesWritten() const { return written; }
    // Shortens the wait for the drop after REBOOT (tests of a link that never drops).
    void setRebootWait(uint32_t ms) { rebootWaitMs = ms; }
    // Image bytes committed to flash since init.
    uint64_t bytesWritten() const { return writtenBytes; }
    // The cause of `err`, the last failure, in words: the request, the
    // module's own error code and text when it gave one.
    std::string describe(aErr err) const;

private:
    // Sends cmdUPGRADE, option, then `length` more bytes.
    aErr sendRequest(uint8_t option, const uint8_t* extra, uint8_t length);
    // Waits for the reply that begins with cmdUPGRADE, option.
    aErr awaitReply(uint8_t option, uint8_t* buffer, uint8_t& length);

    Module* targetModule = nullptr;
    bool validateSums = true;
    bool skipLinkDropWait = false;
    bool useUEIData = false;
    uint32_t written = 0;
    uint32_t rebootWaitMs = kRebootWaitMs;
    uint64_t writtenBytes = 0;
    // The last request sent, and what the module said about it.
    uint8_t lastOption = 0;
    uint8_t moduleStatus = 0;
    bool sumMismatch = false;
    bool noAnswer = false;
    bool shortAnswer = false;
    bool countsRefused = false;
    uint32_t hostSum = 0;
    uint32_t reportedSum = 0;
};
