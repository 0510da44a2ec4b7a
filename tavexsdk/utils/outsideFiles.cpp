/*
 * Opens and reads files named by outside input. RegularFile checks with stat that the path is a
 * regular file before opening it non-blocking, checks again with fstat on the open descriptor,
 * records its size, and reads at offsets with pread. SequentialFile opens anything but a folder
 * and reads it in order with read. Both use read_fully to repeat a read until the count is met or
 * the file ends, and throw_os_error to turn errno into the kit's exception types.
 * read_regular_file opens a RegularFile and reads it whole.
 */
#include "utils/outsideFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "utils/errors.h"

namespace tavex {

// For ENOENT on "a.bin" the message is "[Errno 2] No such file or directory: 'a.bin'", and with
// `what` "open" it becomes "open: [Errno 2] ...". The type is chosen by `err` alone.
void throw_os_error(int err, const std::string& what, const std::filesystem::path& path) {
    std::string message =
        "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'";
    if (!what.empty()) message = what + ": " + message;
    if (err == ENOENT) throw FileNotFoundError(message);
    if (err == EACCES || err == EPERM) throw PermissionError(message);
    throw OSError(message);
}

namespace {

void require_regular(const struct stat& st, const std::filesystem::path& path) {
    // A folder goes through throw_os_error as EISDIR, so it gets the system's text; pipes, devices
    // and sockets get the plain OSError.
    if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, "", path);
    if (!S_ISREG(st.st_mode)) throw OSError("not a regular file: '" + path.string() + "'");
}

// Up to `count` bytes into `buffer`, from as many calls of `step(out, n, done)` (a read of up to
// n bytes, `done` bytes in) as it takes, again where a signal stopped one: fewer only where the
// file ends.
template <class Step>
std::size_t read_fully(void* buffer, std::size_t count, const std::filesystem::path& path,
                       const Step& step) {
    std::size_t done = 0;
    while (done < count) {
        // `done` is passed so that a positioned read can move its offset forward; a sequential
        // read ignores it.
        const ssize_t n = step(static_cast<char*>(buffer) + done, count - done, done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, "", path);
        }
        // A zero-byte read is the end of the file: the shorter count returned is how callers see
        // the end.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

[[noreturn]] void throw_too_large(std::size_t limit, const std::filesystem::path& path) {
    throw ValueError("file larger than " + std::to_string(limit) + " bytes: '" + path.string() +
                     "'");
}

}  // namespace

RegularFile::RegularFile(const std::filesystem::path& path) : path_(path) {
    struct stat st {};
    // Judged by its name first: opening a device may already act.
    if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, "", path);
    require_regular(st, path);
    // Non-blocking, so that a FIFO put in its place meanwhile returns at once; the type is then
    // read again from the open file itself.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) throw_os_error(errno, "", path);
    try {
        if (::fstat(fd_, &st) != 0) throw_os_error(errno, "", path);
        require_regular(st, path);
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
    // Taken from the fstat of the open descriptor, so it describes the file actually opened, not
    // the one stat first saw.
    size_ = static_cast<std::uint64_t>(st.st_size);
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

// Without the self check, fd_ would be closed and then handed back to itself, leaving the object
// holding a closed descriptor.
RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        path_ = std::move(other.path_);
    }
    return *this;
}

std::size_t RegularFile::read_at(void* buffer, std::size_t count, std::uint64_t offset) const {
    return read_fully(buffer, count, path_, [&](char* out, std::size_t n, std::size_t done) {
        return ::pread(fd_, out, n, static_cast<off_t>(offset + done));
    });
}

std::string RegularFile::read_all(std::optional<std::size_t> max_bytes) const {
    // This check uses the size from opening; the check in the loop catches growth since. With max
    // 100 and size 80 that grows to 150, the first read returns 150, and 150 > 100 throws.
    if (max_bytes && size_ > *max_bytes) throw_too_large(*max_bytes, path_);
    std::string out;
    out.reserve(static_cast<std::size_t>(size_));
    char buffer[1 << 16];
    for (std::uint64_t offset = 0;;) {
        const std::size_t n = read_at(buffer, sizeof buffer, offset);
        // The loop stops at the first empty read, not at size_, so a file that shrank or grew is
        // read to its current end.
        if (n == 0) break;
        out.append(buffer, n);
        offset += n;
        if (max_bytes && out.size() > *max_bytes) throw_too_large(*max_bytes, path_);
    }
    return out;
}

SequentialFile::SequentialFile(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) throw_os_error(errno, "", path);
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
        // When fstat fails, st stays zeroed, so S_ISDIR is false and errno is used. errno is read
        // before close, which could change it.
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd_);
        throw_os_error(err, "", path);
    }
}

SequentialFile::~SequentialFile() { ::close(fd_); }

std::size_t SequentialFile::read(void* buffer, std::size_t count) {
    return read_fully(buffer, count, path_,
                      [&](char* out, std::size_t n, std::size_t) { return ::read(fd_, out, n); });
}

std::string read_regular_file(const std::filesystem::path& path,
                              std::optional<std::size_t> max_bytes) {
    return RegularFile(path).read_all(max_bytes);
}

}  // namespace tavex
