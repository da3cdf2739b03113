// Steps shared by the two recovery routes.
#pragma once

#include <cstdint>

#include "UpdaterDisplayInterface.h"

namespace RecoverySteps {

// After the reboot that ends a recovery: waits (bounded) for the module to
// come up on USB under its serial number and says whether it did. The bound
// is UPDATER_RECOVERY_START_TIMEOUT_MS milliseconds (default 10000).
bool confirmStart(UpdaterDisplayInterface& display, uint32_t serialNumber);

}  // namespace RecoverySteps
