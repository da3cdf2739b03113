// SDP transport over USB HID (hidapi): the boot ROM in serial-download mode
// enumerates as a HID device; commands and data go out as output reports 1
// and 2, replies come back as input reports 3 (security word) and 4 (status
// or data).
#pragma once

#include <cstdint>
#include <string>

#include "SDPLoader_Interface.h"

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
public:
    // The i.MX RT1050 boot ROM in serial-download mode.
    static constexpr unsigned short kVendorId = 0x1FC9;
    static constexpr unsigned short kProductId = 0x0130;

    HID_SDPLoader(unsigned short vendorId = kVendorId, unsigned short productId = kProductId);
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    bool init() override;
    long writeData(const std::vector<uint8_t>& packet) override;
    long readData(std::vector<uint8_t>& reply, unsigned timeoutMs, unsigned words = 1) override;
    bool getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned index, uint32_t& value) override;
    bool framed() const override { return true; }
    std::string failureText() const override { return failure; }

private:
    hid_device_* device = nullptr;
    bool hidStarted = false;
    unsigned short vendorId;
    unsigned short productId;
    std::string failure;
};
