#include "utils/outsideFiles.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <utility>
#include <vector>

#include "utils/errors.h"

namespace tavex {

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
    if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, "", path);
    if (!S_ISREG(st.st_mode)) throw OSError("not a regular file: '" + path.string() + "'");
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
    size_ = static_cast<std::uint64_t>(st.st_size);
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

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
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + done, count - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, "", path_);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::string RegularFile::read_all(std::optional<std::size_t> max_bytes) const {
    if (max_bytes && size_ > *max_bytes) throw_too_large(*max_bytes, path_);
    std::string out;
    out.reserve(static_cast<std::size_t>(size_));
    char buffer[1 << 16];
    for (std::uint64_t offset = 0;;) {
        const std::size_t n = read_at(buffer, sizeof buffer, offset);
        if (n == 0) break;
        out.append(buffer, n);
        offset += n;
        if (max_bytes && out.size() > *max_bytes) throw_too_large(*max_bytes, path_);
    }
    return out;
}

std::string read_regular_file(const std::filesystem::path& path,
                              std::optional<std::size_t> max_bytes) {
    return RegularFile(path).read_all(max_bytes);
}

// ---------------------------------------------------------------------------------------------
// Image headers

namespace {

struct Bytes {
    std::string_view b;
    bool has(std::size_t at, std::size_t n) const { return at <= b.size() && n <= b.size() - at; }
    std::uint32_t u8(std::size_t at) const { return static_cast<unsigned char>(b[at]); }
    std::uint32_t be16(std::size_t at) const { return u8(at) << 8 | u8(at + 1); }
    std::uint32_t le16(std::size_t at) const { return u8(at) | u8(at + 1) << 8; }
    std::uint32_t be32(std::size_t at) const { return be16(at) << 16 | be16(at + 2); }
    std::uint32_t le32(std::size_t at) const { return le16(at) | le16(at + 2) << 16; }
    std::uint32_t le24(std::size_t at) const { return le16(at) | u8(at + 2) << 16; }
};

using Size = std::optional<ImageSize>;

Size png(const Bytes& d) {
    if (!d.has(0, 24) || d.b.substr(12, 4) != "IHDR") return std::nullopt;
    return ImageSize{d.be32(16), d.be32(20)};
}

// The first frame header, as the decoder takes it.
Size jpeg(const Bytes& d) {
    std::size_t at = 2;
    while (d.has(at, 2)) {
        if (d.u8(at) != 0xFF) return std::nullopt;
        while (d.has(at + 1, 1) && d.u8(at + 1) == 0xFF) ++at;  // fill bytes
        if (!d.has(at + 1, 1)) return std::nullopt;
        const std::uint32_t marker = d.u8(at + 1);
        at += 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        if (marker == 0xD9 || marker == 0xDA || !d.has(at, 2)) return std::nullopt;
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (!d.has(at, 7)) return std::nullopt;
            return ImageSize{d.be16(at + 5), d.be16(at + 3)};
        }
        at += d.be16(at);
    }
    return std::nullopt;
}

Size bmp(const Bytes& d) {
    if (!d.has(0, 18)) return std::nullopt;
    const std::uint32_t header = d.le32(14);
    if (header == 12) {
        if (!d.has(18, 4)) return std::nullopt;
        return ImageSize{d.le16(18), d.le16(20)};
    }
    if (!d.has(18, 8)) return std::nullopt;
    // Signed: a negative height is a top-down picture.
    const auto w = static_cast<std::int32_t>(d.le32(18)), h = static_cast<std::int32_t>(d.le32(22));
    const auto magnitude = [](std::int32_t v) {
        return static_cast<std::uint64_t>(v < 0 ? -static_cast<std::int64_t>(v) : v);
    };
    return ImageSize{magnitude(w), magnitude(h)};
}

// The first directory's ImageWidth (256) and ImageLength (257).
Size tiff(const Bytes& d) {
    if (!d.has(0, 8)) return std::nullopt;
    const bool le = d.b[0] == 'I';
    const auto u16 = [&](std::size_t at) { return le ? d.le16(at) : d.be16(at); };
    const auto u32 = [&](std::size_t at) { return le ? d.le32(at) : d.be32(at); };
    if (u16(2) != 42) return std::nullopt;  // BigTIFF and other variants are not read
    const std::size_t dir = u32(4);
    if (!d.has(dir, 2)) return std::nullopt;
    std::optional<std::uint64_t> width, height;
    const std::uint32_t entries = u16(dir);
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t e = dir + 2 + 12 * std::size_t{i};
        if (!d.has(e, 12)) return std::nullopt;
        const std::uint32_t tag = u16(e), type = u16(e + 2);
        if (tag != 256 && tag != 257) continue;
        if (type != 3 && type != 4) return std::nullopt;  // SHORT or LONG
        (tag == 256 ? width : height) = type == 3 ? u16(e + 8) : u32(e + 8);
    }
    if (!width || !height) return std::nullopt;
    return ImageSize{*width, *height};
}

Size webp(const Bytes& d) {
    if (!d.has(0, 30) || d.b.substr(8, 4) != "WEBP") return std::nullopt;
    const std::string_view chunk = d.b.substr(12, 4);
    if (chunk == "VP8 ") {
        if (d.u8(23) != 0x9D || d.u8(24) != 0x01 || d.u8(25) != 0x2A) return std::nullopt;
        return ImageSize{d.le16(26) & 0x3FFF, d.le16(28) & 0x3FFF};
    }
    if (chunk == "VP8L") {
        if (d.u8(20) != 0x2F) return std::nullopt;
        const std::uint32_t bits = d.le32(21);
        return ImageSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    if (chunk == "VP8X") return ImageSize{d.le24(24) + 1, d.le24(27) + 1};
    return std::nullopt;
}

// "P1" to "P6": the two numbers after the magic, past blanks and comments.
Size pnm(const Bytes& d) {
    std::size_t at = 2;
    std::uint64_t numbers[2] = {0, 0};
    for (std::uint64_t& n : numbers) {
        for (;;) {
            if (!d.has(at, 1)) return std::nullopt;
            const char c = d.b[at];
            if (c == '#') {
                while (d.has(at, 1) && d.b[at] != '\n' && d.b[at] != '\r') ++at;
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                ++at;
            } else {
                break;
            }
        }
        std::size_t digits = 0;
        while (d.has(at, 1) && d.b[at] >= '0' && d.b[at] <= '9') {
            if (++digits > 12) return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(d.b[at++] - '0');
        }
        if (digits == 0) return std::nullopt;
    }
    return ImageSize{numbers[0], numbers[1]};
}

}  // namespace

std::optional<ImageSize> image_header_size(std::string_view bytes) {
    const Bytes d{bytes};
    if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return png(d);
    if (bytes.substr(0, 2) == "\xFF\xD8") return jpeg(d);
    if (bytes.substr(0, 2) == "BM") return bmp(d);
    if (bytes.substr(0, 4) == std::string_view("II*\0", 4) ||
        bytes.substr(0, 4) == std::string_view("MM\0*", 4))
        return tiff(d);
    if (bytes.substr(0, 4) == "RIFF") return webp(d);
    if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6') return pnm(d);
    return std::nullopt;
}

void decode_image(std::string_view bytes, int flags, const std::string& name, cv::Mat& dst) {
    const std::optional<ImageSize> size = image_header_size(bytes);
    const auto unreadable = [&] {
        return OSError(fmt::format("cannot identify image file '{}'", name));
    };
    if (!size || size->width == 0 || size->height == 0 || bytes.size() > INT32_MAX)
        throw unreadable();
    // Each side fits 32 bits, so the product cannot overflow.
    const std::uint64_t pixels = size->width * size->height;
    if (pixels > kMaxImagePixels)
        throw DecodeError(fmt::format("image '{}' declares {} x {} pixels, more than the {} read",
                                      name, size->width, size->height, kMaxImagePixels));
    const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8U,
                          const_cast<char*>(bytes.data()));
    try {
        cv::imdecode(encoded, flags, &dst);
    } catch (const cv::Exception&) {
        dst.release();
    }
    // The decoder may turn the picture (orientation tags) but never grow it.
    if (dst.empty() || static_cast<std::uint64_t>(dst.total()) != pixels) {
        dst.release();
        throw unreadable();
    }
}

cv::Mat read_image_file(const std::filesystem::path& path, int flags) {
    const std::string bytes = read_regular_file(path);
    cv::Mat image;
    decode_image(bytes, flags, path.string(), image);
    return image;
}

}  // namespace tavex
