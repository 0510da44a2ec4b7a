// Reading files that outside input names (model, texture, robot and font files, still images for
// the tuner, frames of a recording). Two rules hold for all of them:
// - only regular files are read: a FIFO, a device or a folder is refused at once, before anything
//   waits on it or reads without end;
// - an image is decoded by the kit's image reader, within its limits (imageFiles.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavex {

// The kit's error for a failed file operation: "[Errno <err>] <text>: '<path>'", preceded by
// "<what>: " when given; FileNotFoundError, PermissionError or OSError by `err`.
[[noreturn]] void throw_os_error(int err, const std::string& what,
                                 const std::filesystem::path& path);

// A regular file open for reading; closed with the object.
class RegularFile {
public:
    // FileNotFoundError / PermissionError / OSError: a folder with the system's error, anything
    // else but a regular file (a pipe, a device) with OSError "not a regular file: '<path>'",
    // judged before the file is opened (opening may already block or act) and again after.
    explicit RegularFile(const std::filesystem::path& path);
    ~RegularFile();
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // Size in bytes when opened.
    std::uint64_t size() const { return size_; }
    // The open file's descriptor, owned by the object.
    int fd() const { return fd_; }
    // Up to `count` bytes from `offset` (fewer at the end of the file).
    std::size_t read_at(void* buffer, std::size_t count, std::uint64_t offset) const;
    // The whole file; with `max_bytes`, ValueError "file larger than <n> bytes: '<path>'" for a
    // file that is larger, or grows larger while it is read.
    std::string read_all(std::optional<std::size_t> max_bytes = std::nullopt) const;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::filesystem::path path_;
};

// A file read in order from its start, as a pipe or a device is, which cannot be read at
// offsets. Opening a pipe waits for its writer, as a plain open does.
class SequentialFile {
public:
    // FileNotFoundError / PermissionError / OSError with the system's error (a folder's too).
    explicit SequentialFile(const std::filesystem::path& path);
    ~SequentialFile();
    SequentialFile(const SequentialFile&) = delete;
    SequentialFile& operator=(const SequentialFile&) = delete;

    // The next bytes, up to `count`: fewer only where the file ends.
    std::size_t read(void* buffer, std::size_t count);

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// The bytes of a regular file (errors as RegularFile's and its read_all's).
std::string read_regular_file(const std::filesystem::path& path,
                              std::optional<std::size_t> max_bytes = std::nullopt);

}  // namespace tavex
