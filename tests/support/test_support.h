// Small helpers shared by tests: a temporary folder, reading fixtures, capturing the console,
// setting environment variables, and running Debian's python3 on files the kit wrote.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavex::testing {

// Tests assert no speed: the machine may be busy with twice as many processes as it has cores.
// A wait for another thread, a process or an event loop ends on its condition; this limit only
// stops a test that would otherwise hang.
inline constexpr std::chrono::seconds kPatience{60};
inline constexpr int kPatienceMs = 60000;

// Polls `condition` until it holds or `limit` passes; whether it held.
template <class F>
bool wait_until(F condition, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A call that must not wait for a time-out is given this long one. It came back promptly when it
// came back before half of it: one that waited for its time-out cannot, on any machine, and a
// prompt one does, however busy the machine.
inline constexpr double kLongTimeout = 60.0;
inline bool well_before_timeout(std::chrono::steady_clock::time_point start,
                                double timeout = kLongTimeout) {
    return std::chrono::steady_clock::now() - start < std::chrono::duration<double>(timeout / 2);
}

// A gate that a test opens: a callback waits on it to stay busy for as long as the test needs,
// instead of for a guessed time. Should the test never open it, it opens itself after kPatience.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // Waits until the gate is open; false when it opened itself.
    bool pass() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kPatience, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A fresh folder, removed with everything in it at scope exit.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("tavex_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Captures std::cout (or another stream, such as std::cerr) for one scope.
class CoutCapture {
public:
    explicit CoutCapture(std::ostream& stream = std::cout)
        : stream_(stream), old_(stream.rdbuf(buffer_.rdbuf())) {}
    ~CoutCapture() { stream_.rdbuf(old_); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;
    std::string text() const { return buffer_.str(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(buffer_.str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::ostringstream buffer_;
    std::ostream& stream_;
    std::streambuf* old_;
};

// Sets (or, given nothing, unsets) an environment variable for one scope and restores it after.
class EnvGuard {
public:
    EnvGuard(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~EnvGuard() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The message of the error nested in `e` (std::throw_with_nested), or "" when there is none.
inline std::string cause_of(const std::exception& e) {
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        return inner.what();
    }
    return "";
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::filesystem::path fixture(const std::string& relative) {
    return std::filesystem::path(TAVEX_TEST_DATA_DIR) / relative;
}

// A 69-byte PNG whose header declares width x height RGBA pixels, with one data chunk of 12 zero
// bytes (no compressed stream): a decoder that checks the size first never reaches it.
inline std::string png_declaring(std::uint32_t width, std::uint32_t height) {
    const auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    // A chunk with its CRC-32 (of its type and data), as PNG's library checks it first.
    const auto chunk = [&](const std::string& type, const std::string& data) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (const char c : type + data) {
            crc ^= static_cast<unsigned char>(c);
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(~crc);
    };
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png += chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5));
    png += chunk("IDAT", std::string(12, '\0'));
    png += chunk("IEND", "");
    return png;
}

// A FIFO where a reader expects a file, for readers that must refuse it instead of waiting for a
// writer. Should a reader still open it and wait, a writer opened after `patience` gives it an
// empty stream, so the test ends; released() then tells that this was needed.
class FifoTrap {
public:
    explicit FifoTrap(std::filesystem::path path, std::chrono::milliseconds patience = kPatience)
        : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        watcher_ = std::thread([this, patience] {
            std::unique_lock lock(mutex_);
            if (stop_cv_.wait_for(lock, patience, [this] { return stop_; })) return;
            while (!stop_) {
                // Opening for writing without blocking succeeds only while a reader has it open.
                const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    ::close(fd);
                    released_ = true;
                }
                stop_cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; });
            }
        });
    }
    ~FifoTrap() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        stop_cv_.notify_all();
        watcher_.join();
    }
    FifoTrap(const FifoTrap&) = delete;
    FifoTrap& operator=(const FifoTrap&) = delete;

    bool released() const { return released_; }

private:
    std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stop_ = false;
    std::atomic<bool> released_{false};
    std::thread watcher_;
};

// A FIFO that a thread of its own feeds `bytes` into, `repeat` times over, as a program at the
// other end of a pipe would. The thread waits (up to kPatience) for a reader to open it, and
// stops where the reader closes it before the end: SIGPIPE is blocked in the thread, so the write
// fails there instead of ending the test program. fed() tells how many bytes went in. A FIFO is
// read once; each read gets a feed of its own (at the same path, if need be).
class FifoFeed {
public:
    FifoFeed(std::filesystem::path path, std::string bytes, std::size_t repeat = 1)
        : path_(std::move(path)), bytes_(std::move(bytes)) {
        std::filesystem::remove(path_);  // the FIFO of an earlier feed
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        writer_ = std::thread([this, repeat] {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // a pending one goes with the thread
            // Opening for writing without blocking succeeds once a reader has the FIFO open.
            int fd = -1;
            wait_until([&] {
                fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return fd >= 0 || errno != ENXIO;
            });
            if (fd < 0) return;
            ::fcntl(fd, F_SETFL, 0);
            for (std::size_t round = 0; round < repeat; ++round) {
                for (std::size_t at = 0; at < bytes_.size();) {
                    const ssize_t n = ::write(fd, bytes_.data() + at, bytes_.size() - at);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        ::close(fd);
                        return;
                    }
                    at += static_cast<std::size_t>(n);
                    fed_ += static_cast<std::size_t>(n);
                }
            }
            ::close(fd);
        });
    }
    ~FifoFeed() {
        if (writer_.joinable()) writer_.join();
    }
    FifoFeed(const FifoFeed&) = delete;
    FifoFeed& operator=(const FifoFeed&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The bytes written, once the reader is done.
    std::size_t fed() {
        if (writer_.joinable()) writer_.join();
        return fed_;
    }

private:
    std::filesystem::path path_;
    std::string bytes_;
    std::size_t fed_ = 0;
    std::thread writer_;
};

struct PythonRun {
    int status = -1;     // exit status of the script
    std::string output;  // its standard output
};

// Exit status a check script uses when a module it needs is missing.
inline constexpr int kPythonMissingModule = 77;

// Runs `script` with Debian's python3 and the given arguments. Returns nothing when python3 is
// absent. Scripts should `sys.exit(77)` when an import fails, so callers can skip.
inline std::optional<PythonRun> run_python(const std::string& script,
                                           const std::vector<std::string>& args = {}) {
    const char* python = "/usr/bin/python3";
    if (::access(python, X_OK) != 0) return std::nullopt;
    TempDir dir;
    write_bytes(dir / "check.py", script);
    std::string command = std::string(python) + " " + (dir / "check.py").string();
    for (const std::string& arg : args) {
        std::string quoted = "'";
        for (char c : arg) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
        command += " " + quoted + "'";
    }
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    PythonRun run;
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        run.output.append(buffer.data(), n);
    int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Runs a check script and skips the calling test when python3 or one of its modules is missing.
#define TAVEX_PYTHON_CHECK(run_var, script, ...)                             \
    auto run_var##_opt = ::tavex::testing::run_python(script, __VA_ARGS__);  \
    if (!run_var##_opt) GTEST_SKIP() << "python3 not available";             \
    if (run_var##_opt->status == ::tavex::testing::kPythonMissingModule)     \
        GTEST_SKIP() << "python3 lacks a module: " << run_var##_opt->output; \
    const ::tavex::testing::PythonRun& run_var = *run_var##_opt

}  // namespace tavex::testing
