// Helpers of the sensor configuration tests beside the shared ones: environment variables,
// captured standard output, simulated flash devices.
#pragma once

#include "../support/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavex::testing {

// Sets (or with nullopt unsets) a variable for the guard's lifetime.
class EnvGuard {
public:
    EnvGuard(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) {
            setenv(name_.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ~EnvGuard() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Collects what is written to std::cout while it lives.
class CaptureStdout {
public:
    CaptureStdout() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CaptureStdout() { std::cout.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(buffer_.str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::ostringstream buffer_;
    std::streambuf* old_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    write_bytes(path, text);
}

// A simulated sensor in the flash folder of the file-backed flash library: device `index`,
// reachable by its serial number when one is given.
inline void attach_flash_device(const std::filesystem::path& flash_dir, int index,
                                const std::optional<std::string>& serial) {
    std::filesystem::create_directories(flash_dir / std::to_string(index));
    if (serial) write_text(flash_dir / std::to_string(index) / "serial", *serial + "\n");
}

}  // namespace tavex::testing
