// tessaline-info's commands on one connected module's data: store slots,
// factory data sets and stream samples. Each returns the exit status (0, or
// 1 after naming the cause on standard error).
#pragma once

#include <cstdint>
#include <string>

#include "Module.h"

namespace info {

// "STORE:SLOT", "ID" and "CMD:OPTION:INDEX": decimal or 0x-prefixed numbers of
// one byte each (an ID is 0 to 15). False for anything else.
bool parseNumbers(const char* text, uint8_t* out, int count, unsigned maximum = 0xFF);

int printSlot(Korvanta::Tessaline::Module& module, uint8_t store, uint8_t slot);
int writeSlot(Korvanta::Tessaline::Module& module, uint8_t store, uint8_t slot, const std::string& path);
int printFactory(Korvanta::Tessaline::Module& module, uint8_t id);
int writeFactory(Korvanta::Tessaline::Module& module, uint8_t id, const std::string& path);
// Prints "time-ms value" per sample until `seconds` pass (0: until SIGINT).
int watch(Korvanta::Tessaline::Module& module, uint8_t command, uint8_t option, uint8_t index, unsigned seconds);

}  // namespace info
