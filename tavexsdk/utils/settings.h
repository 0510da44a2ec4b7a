// Settings that replace built-in secrets. Each comes from an environment variable and falls back to
// the value the kit has always used, so existing files keep opening. Values are never printed.
#pragma once

#include <string>

namespace tavex {

// TAVEX_RUNTIME_PASSCODE: sensor configuration files and runtime exports.
std::string runtime_passcode();
// TAVEX_CAMFILE_PASSWORD: the per-sensor-type camera parameter files.
std::string camfile_password();
// TAVEX_MODEL_STORE_PASSWORD: the model stores of the inference engines.
std::string model_store_password();

}  // namespace tavex
