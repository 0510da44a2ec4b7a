// Reading the same bytes from memory, from a path and through a pipe, for the readers of array
// and weight files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../support/test_support.h"

namespace tavex::testing {

// Expects `bytes` to read from a file in `dir` and through a pipe as they read from memory:
// `from_memory(bytes)` and `from_path(path)` give what a read makes of them (its values, or the
// refusal's words). What the read from memory gives.
template <class FromMemory, class FromPath>
std::string expect_read_alike(const std::filesystem::path& dir, const std::string& bytes,
                              const FromMemory& from_memory, const FromPath& from_path) {
    const std::string memory = from_memory(bytes);
    write_bytes(dir / "file", bytes);
    EXPECT_EQ(from_path(dir / "file"), memory) << "from its path";
    FifoFeed pipe(dir / "pipe", bytes);
    EXPECT_EQ(from_path(pipe.path()), memory) << "through a pipe";
    return memory;
}

// A FIFO whose writer has sent `bytes` (less than a pipe holds) and keeps it open until
// close() or the end of the object: a reader that wants more waits.
class HeldPipe {
public:
    HeldPipe(std::filesystem::path path, const std::string& bytes) : path_(std::move(path)) {
        std::filesystem::remove(path_);
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        // Open for reading and writing, a FIFO's open does not wait for a reader.
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0 ||
            ::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("cannot feed the FIFO");
    }
    ~HeldPipe() { close(); }
    HeldPipe(const HeldPipe&) = delete;
    HeldPipe& operator=(const HeldPipe&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Bytes sent that no reader has taken yet.
    std::size_t unread() const {
        int n = 0;
        return fd_ >= 0 && ::ioctl(fd_, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Expects a pipe whose writer sends each of `refused` (first bytes that cannot start the file
// wanted) and keeps it open to be refused at once, as a read of those bytes from memory refuses
// them; and `valid`, sent whole and held open, to read as from memory once the writer closes.
// `from_memory` and `from_path` as for expect_read_alike.
template <class FromMemory, class FromPath>
void expect_held_pipe_judged(const std::filesystem::path& dir,
                             const std::vector<std::string>& refused, const std::string& valid,
                             const FromMemory& from_memory, const FromPath& from_path) {
    for (const std::string& head : refused) {
        SCOPED_TRACE("a pipe held open after " + ::testing::PrintToString(head));
        HeldPipe pipe(dir / "held", head);
        auto read = std::async(std::launch::async, [&] { return from_path(pipe.path()); });
        // A guard against a read that waits for bytes the writer never sends.
        EXPECT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "still waiting for more bytes";
        pipe.close();
        const std::string said = read.get();
        EXPECT_EQ(said, from_memory(head));
        EXPECT_EQ(said.rfind("DecodeError", 0), 0u) << said;
    }
    SCOPED_TRACE("a valid file through a pipe held open");
    HeldPipe pipe(dir / "held", valid);
    auto read = std::async(std::launch::async, [&] { return from_path(pipe.path()); });
    // Closed once the reader has it open (a FIFO closed before would lose its bytes).
    EXPECT_TRUE(wait_until([&] { return pipe.unread() < valid.size(); }, std::chrono::seconds(60)));
    pipe.close();
    const std::string memory = from_memory(valid);
    EXPECT_EQ(memory.rfind("DecodeError", 0), std::string::npos) << memory;
    EXPECT_EQ(read.get(), memory);
}

}  // namespace tavex::testing
