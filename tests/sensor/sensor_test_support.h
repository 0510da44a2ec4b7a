// What the sensor tests include: the shared test support and simulated flash devices (both in
// tests/support/), and the sensor tests' name for capturing standard output.
#pragma once

#include "../support/flash_devices.h"
#include "../support/test_support.h"

namespace tavex::testing {

using CaptureStdout = CoutCapture;

}  // namespace tavex::testing
