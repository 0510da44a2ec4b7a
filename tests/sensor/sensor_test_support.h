// Helpers of the sensor configuration tests beside the shared ones: simulated flash devices.
#pragma once

#include "../support/flash_devices.h"
#include "../support/test_support.h"

namespace tavex::testing {

using CaptureStdout = CoutCapture;

}  // namespace tavex::testing
