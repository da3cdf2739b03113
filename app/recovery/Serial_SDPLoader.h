// SDP transport over a serial port (the boot ROM's UART, 115200 baud, 8N1):
// packets go out without their HID report byte, replies come back as bare
// words.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "SDPLoader_Interface.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
public:
    // A port that takes no byte for this long has stopped (a flow-controlled
    // or wedged line): the write fails instead of retrying for ever.
    static constexpr unsigned kWriteStallMs = 2000;
    static constexpr unsigned kBaudRate = 115200;

    explicit Serial_SDPLoader(std::string path, unsigned writeStallMs = kWriteStallMs);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    bool init() override;
    long writeData(const std::vector<uint8_t>& packet) override;
    long readData(std::vector<uint8_t>& reply, unsigned timeoutMs, unsigned words = 1) override;
    bool getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned index, uint32_t& value) override;
    void discardInput() override;
    unsigned inFlightMs() const override;
    bool framed() const override { return false; }
    std::string failureText() const override;

private:
    std::unique_ptr<PrivateSerial_SDPLoader> d;
};
