// Captures what the code under test writes to std::cout while it lives.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

class CaptureStdout {
public:
    CaptureStdout() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CaptureStdout() { std::cout.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }

private:
    std::ostringstream buffer_;
    std::streambuf* old_;
};

inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

#include <unistd.h>

#include <atomic>

// Topic and service names of their own per test process: the tests of several processes share
// the loopback domain.
inline std::string unique_name(const std::string& base) {
    static std::atomic<int> counter{0};
    return base + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

#include <chrono>
#include <functional>
#include <thread>

// Tests assert no speed: the machine may be busy with twice as many processes as it has cores.
// Waits for other threads and processes end on their condition; this limit only stops a test
// that would otherwise hang.
inline constexpr double kPatience = 60.0;

// A call that must not wait for a time-out is given this long one; it came back promptly when it
// came back before half of it, which a call that waited for the time-out cannot do.
inline constexpr double kLongTimeout = 60.0;

// Polls `condition` every 10 ms for at most `seconds`; returns its last value.
inline bool eventually(const std::function<bool()>& condition, double seconds = kPatience) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline bool well_before_timeout(std::chrono::steady_clock::time_point start,
                                double timeout = kLongTimeout) {
    return seconds_since(start) < timeout / 2;
}
