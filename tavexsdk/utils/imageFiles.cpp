#include "utils/imageFiles.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <opencv2/imgcodecs.hpp>

#include "utils/errors.h"
#include "utils/outsideFiles.h"

namespace tavex {

namespace {

struct Bytes {
    std::string_view b;
    bool has(std::size_t at, std::size_t n) const { return at <= b.size() && n <= b.size() - at; }
    bool is(std::size_t at, std::string_view s) const { return b.substr(at, s.size()) == s; }
    std::uint32_t u8(std::size_t at) const { return static_cast<unsigned char>(b[at]); }
    std::uint32_t be16(std::size_t at) const { return u8(at) << 8 | u8(at + 1); }
    std::uint32_t le16(std::size_t at) const { return u8(at) | u8(at + 1) << 8; }
    std::uint32_t be32(std::size_t at) const { return be16(at) << 16 | be16(at + 2); }
    std::uint32_t le32(std::size_t at) const { return le16(at) | le16(at + 2) << 16; }
    std::uint32_t le24(std::size_t at) const { return le16(at) | u8(at + 2) << 16; }
};

using Size = std::optional<ImageSize>;

// ---------------------------------------------------------------------------------------------
// Which decoder OpenCV (4.6) uses: the first, in its fixed order, whose check accepts the first
// 132 bytes of the data, padded with blanks when the data is shorter.

enum class Codec { None, Bmp, Hdr, Jpeg, WebP, SunRaster, Pnm, Pam, Pfm, Tiff, Png, Dicom, Other };

constexpr std::size_t kSignatureBytes = 132;

// What libwebp's WebPGetFeatures makes of a 32-byte header, which is both OpenCV's test for WebP
// data and where its decoder takes the size from: a RIFF container (or none) holding a VP8X
// chunk, or a lossy (VP8) or lossless (VP8L) stream, each with or without its chunk header.
Size webp(const Bytes& d) {
    constexpr std::uint32_t kMaxChunkPayload = ~0U - 8 - 1;
    std::size_t at = 0;
    std::uint32_t riff_size = 0;
    if (d.is(0, "RIFF")) {
        if (!d.is(8, "WEBP")) return std::nullopt;
        riff_size = d.le32(4);
        if (riff_size < 12 || riff_size > kMaxChunkPayload) return std::nullopt;
        at = 12;
    }
    if (d.is(at, "VP8X")) {
        if (riff_size == 0 || d.le32(at + 4) != 10 || !d.has(at, 18)) return std::nullopt;
        const std::uint64_t w = d.le24(at + 12) + 1, h = d.le24(at + 15) + 1;
        if (w * h >= std::uint64_t{1} << 32) return std::nullopt;
        return ImageSize{w, h};  // the canvas; the header holds nothing more
    }
    if (riff_size == 0 && d.is(at, "ALPH")) {  // optional chunks before a stream without RIFF
        for (;;) {
            if (!d.has(at, 8)) return std::nullopt;
            const std::uint32_t size = d.le32(at + 4);
            if (size > kMaxChunkPayload) return std::nullopt;
            if (d.is(at, "VP8 ") || d.is(at, "VP8L")) break;
            const std::uint64_t disk = (std::uint64_t{8} + size + 1) & ~std::uint64_t{1};
            if (!d.has(at, disk)) return std::nullopt;
            at += disk;
        }
    }
    if (!d.has(at, 8)) return std::nullopt;
    std::uint64_t stream_size;
    bool lossless;
    if (d.is(at, "VP8 ") || d.is(at, "VP8L")) {
        stream_size = d.le32(at + 4);
        if (riff_size >= 12 && stream_size > riff_size - 12) return std::nullopt;
        lossless = d.is(at, "VP8L");
        at += 8;
    } else {  // a bare stream
        stream_size = d.b.size() - at;
        lossless = d.has(at, 5) && d.u8(at) == 0x2F && d.u8(at + 4) >> 5 == 0;
    }
    if (stream_size > kMaxChunkPayload) return std::nullopt;
    if (lossless) {
        if (!d.has(at, 5) || d.u8(at) != 0x2F) return std::nullopt;
        const std::uint32_t bits = d.le32(at + 1);
        if (bits >> 29 != 0) return std::nullopt;  // version
        return ImageSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    // A key frame, profile 0 to 3, shown, its first partition inside the stream.
    if (!d.has(at, 10) || d.u8(at + 3) != 0x9D || d.u8(at + 4) != 0x01 || d.u8(at + 5) != 0x2A)
        return std::nullopt;
    const std::uint32_t tag = d.u8(at) | d.u8(at + 1) << 8 | d.u8(at + 2) << 16;
    if ((tag & 1) != 0 || ((tag >> 1) & 7) > 3 || ((tag >> 4) & 1) == 0 || tag >> 5 >= stream_size)
        return std::nullopt;
    const std::uint32_t w = d.le16(at + 6) & 0x3FFF, h = d.le16(at + 8) & 0x3FFF;
    if (w == 0 || h == 0) return std::nullopt;
    return ImageSize{w, h};
}

// The C library's own classes, as the decoders test them (same locale, same answer).
bool blank(std::uint32_t c) { return std::isspace(static_cast<int>(c)) != 0; }
bool digit(std::uint32_t c) { return std::isdigit(static_cast<int>(c)) != 0; }

Codec opencv_codec(std::string_view bytes) {
    std::string padded(kSignatureBytes, ' ');
    bytes.copy(padded.data(), kSignatureBytes);
    const Bytes s{padded};
    if (s.is(0, "BM")) return Codec::Bmp;
    if (s.is(0, "#?RGBE") || s.is(0, "#?RADIANCE")) return Codec::Hdr;
    if (s.is(0, "\xFF\xD8\xFF")) return Codec::Jpeg;
    if (webp(Bytes{std::string_view(padded).substr(0, 32)})) return Codec::WebP;
    if (s.is(0, "\x59\xA6\x6A\x95")) return Codec::SunRaster;
    if (s.u8(0) == 'P' && blank(s.u8(2))) {
        if (s.u8(1) >= '1' && s.u8(1) <= '6') return Codec::Pnm;
        if (s.u8(1) == '7') return Codec::Pam;
        if (s.u8(1) == 'f' || s.u8(1) == 'F') return Codec::Pfm;
    }
    if (s.is(0, std::string_view("II*\0", 4)) || s.is(0, std::string_view("MM\0*", 4)))
        return Codec::Tiff;
    if (s.is(0, std::string_view("\x89PNG\r\n\x1a\n", 8))) return Codec::Png;
    if (s.is(128, "DICM")) return Codec::Dicom;
    if (s.is(0, std::string_view("\0\0\0\x0cjP  \r\n\x87\n", 12)) || s.is(0, "\xFF\x4F\xFF\x51") ||
        s.is(0, "\x76\x2F\x31\x01"))
        return Codec::Other;  // JPEG 2000 (JP2 or bare codestream), OpenEXR
    return Codec::None;
}

// ---------------------------------------------------------------------------------------------
// Headers, read as the decoders read them

Size png(const Bytes& d) {
    if (!d.has(0, 24) || !d.is(12, "IHDR")) return std::nullopt;
    return ImageSize{d.be32(16), d.be32(20)};
}

struct JpegHeader {
    ImageSize size;
    unsigned scans = 0;
};

// The first frame header, as the decoder takes it, and the number of scans in the whole data.
std::optional<JpegHeader> jpeg(const Bytes& d) {
    std::optional<ImageSize> size;
    unsigned scans = 0;
    std::size_t at = 2;
    while (d.has(at, 2)) {
        if (d.u8(at) != 0xFF) return std::nullopt;
        while (d.has(at + 1, 1) && d.u8(at + 1) == 0xFF) ++at;  // fill bytes
        if (!d.has(at + 1, 1)) break;
        const std::uint32_t marker = d.u8(at + 1);
        at += 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        if (marker == 0xD9 || !d.has(at, 2)) break;                          // the end
        const std::uint32_t length = d.be16(at);
        if (length < 2) return std::nullopt;
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (!size && frame) {
            if (!d.has(at, 7)) return std::nullopt;
            size = ImageSize{d.be16(at + 5), d.be16(at + 3)};
        }
        at += length;
        if (marker != 0xDA) continue;
        if (!size) return std::nullopt;  // a scan before the frame
        ++scans;
        // The coded data runs to the next marker: 0xFF followed by neither a stuffed zero nor a
        // restart marker.
        for (;;) {
            const void* ff =
                at < d.b.size() ? std::memchr(d.b.data() + at, 0xFF, d.b.size() - at) : nullptr;
            if (!ff) return JpegHeader{*size, scans};
            at = static_cast<std::size_t>(static_cast<const char*>(ff) - d.b.data());
            if (!d.has(at + 1, 1)) return JpegHeader{*size, scans};
            const std::uint32_t next = d.u8(at + 1);
            if (next != 0 && !(next >= 0xD0 && next <= 0xD7)) break;
            at += 2;
        }
    }
    if (!size) return std::nullopt;
    return JpegHeader{*size, scans};
}

Size bmp(const Bytes& d) {
    if (!d.has(0, 18)) return std::nullopt;
    const std::uint32_t header = d.le32(14);
    if (header == 12) {
        if (!d.has(18, 4)) return std::nullopt;
        return ImageSize{d.le16(18), d.le16(20)};
    }
    if (!d.has(18, 8)) return std::nullopt;
    // Signed: a negative height is a picture stored top-down.
    const auto w = static_cast<std::int32_t>(d.le32(18)), h = static_cast<std::int32_t>(d.le32(22));
    const auto magnitude = [](std::int32_t v) {
        return static_cast<std::uint64_t>(v < 0 ? -static_cast<std::int64_t>(v) : v);
    };
    return ImageSize{magnitude(w), magnitude(h)};
}

// The first directory's ImageWidth (256) and ImageLength (257), and for a tiled picture its
// TileWidth (322) and TileLength (323). Where a tag repeats, libtiff takes its first entry and
// ignores the others.
struct TiffHeader {
    ImageSize size;
    ImageSize tile;  // zero for a picture in strips
};

std::optional<TiffHeader> tiff(const Bytes& d) {
    if (!d.has(0, 8)) return std::nullopt;
    const bool le = d.b[0] == 'I';
    const auto u16 = [&](std::size_t at) { return le ? d.le16(at) : d.be16(at); };
    const auto u32 = [&](std::size_t at) { return le ? d.le32(at) : d.be32(at); };
    const std::size_t dir = u32(4);
    if (!d.has(dir, 2)) return std::nullopt;
    constexpr std::uint32_t kTags[] = {256, 257, 322, 323};
    std::optional<std::uint64_t> values[4];
    const std::uint32_t entries = u16(dir);
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t e = dir + 2 + 12 * std::size_t{i};
        if (!d.has(e, 12)) return std::nullopt;
        const std::uint32_t tag = u16(e), type = u16(e + 2);
        const auto* known = std::find(std::begin(kTags), std::end(kTags), tag);
        if (known == std::end(kTags)) continue;
        std::optional<std::uint64_t>& value = values[known - std::begin(kTags)];
        if (value) continue;
        // One SHORT or LONG: anything else is refused here, however libtiff might take it.
        if ((type != 3 && type != 4) || u32(e + 4) != 1) return std::nullopt;
        value = type == 3 ? u16(e + 8) : u32(e + 8);
    }
    if (!values[0] || !values[1] || values[2].has_value() != values[3].has_value())
        return std::nullopt;
    return TiffHeader{{*values[0], *values[1]}, {values[2].value_or(0), values[3].value_or(0)}};
}

// A number of a PNM header as OpenCV's decoder reads it: blanks and comments ('#' to the end of
// the line) before it, digits, and one character after it that is taken with it, whatever it is
// (so "4#3" is 4, then 3).
std::optional<std::uint64_t> pnm_number(const Bytes& d, std::size_t& at) {
    const auto next = [&]() -> std::optional<std::uint32_t> {
        if (!d.has(at, 1)) return std::nullopt;
        return d.u8(at++);
    };
    auto c = next();
    while (c && !digit(*c)) {
        if (*c == '#') {
            do c = next();
            while (c && *c != '\n' && *c != '\r');
            if (c) c = next();
        } else if (blank(*c)) {
            while (c && blank(*c)) c = next();
        } else {
            return std::nullopt;
        }
    }
    if (!c) return std::nullopt;
    std::uint64_t n = 0;
    do {
        n = n * 10 + (*c - '0');
        if (n > INT32_MAX) return std::nullopt;
        c = next();
    } while (c && digit(*c));
    if (!c) return std::nullopt;  // the decoder fails on reading past the end
    return n;
}

// "P1" to "P6": width, height and (but for bitmaps) the largest value.
Size pnm(const Bytes& d) {
    std::size_t at = 2;
    const auto w = pnm_number(d, at), h = pnm_number(d, at);
    if (!w || !h) return std::nullopt;
    if (d.u8(1) != '1' && d.u8(1) != '4') {
        const auto maxval = pnm_number(d, at);
        if (!maxval || *maxval == 0 || *maxval > 65535) return std::nullopt;
    }
    return ImageSize{*w, *h};
}

struct Header {
    Codec codec;
    Size size;  // for the formats whose header the kit reads
    // The pixels the decoder passes over, where more than the picture's: whole tiles
    std::uint64_t decoded_pixels = 0;
    unsigned scans = 0;
};

Header read_header(std::string_view bytes) {
    const Bytes d{bytes};
    Header h{opencv_codec(bytes), std::nullopt};
    switch (h.codec) {
        case Codec::Png:
            h.size = png(d);
            break;
        case Codec::Jpeg:
            if (const auto j = jpeg(d)) {
                h.size = j->size;
                h.scans = j->scans;
            }
            break;
        case Codec::Bmp:
            h.size = bmp(d);
            break;
        case Codec::Tiff:
            if (const auto t = tiff(d)) {
                h.size = t->size;
                // The decoder unpacks whole tiles: a picture of one pixel may hold a tile of 2^28.
                const auto cover = [](std::uint64_t n, std::uint64_t tile) {
                    return tile == 0 ? n : (n + tile - 1) / tile * tile;
                };
                const std::uint64_t across = cover(t->size.width, t->tile.width),
                                    down = cover(t->size.height, t->tile.height);
                if (t->tile.width != 0 || t->tile.height != 0)
                    h.decoded_pixels = across > kMaxImagePixels || down > kMaxImagePixels
                                           ? UINT64_MAX
                                           : across * down;
            }
            break;
        case Codec::WebP:
            // The decoder reads its size from the first 32 bytes and refuses shorter data.
            if (d.has(0, 32)) h.size = webp(Bytes{bytes.substr(0, 32)});
            break;
        case Codec::Pnm:
            h.size = pnm(d);
            break;
        default:
            break;
    }
    return h;
}

// OpenCV's own bound: judged once, by a header one pixel beyond the kit's bound (with no data
// behind it, so a decoder that takes it fails on the data).
bool opencv_bound_in_effect() {
    static const bool in_effect = [] {
        std::string header = fmt::format("P5 {} 8192 255\n", kMaxImagePixels / 8192 + 1);
        try {
            cv::imdecode(cv::Mat(1, static_cast<int>(header.size()), CV_8U, header.data()),
                         cv::IMREAD_UNCHANGED);
        } catch (const cv::Exception& e) {
            return e.err.find("CV_IO_MAX_IMAGE") != std::string::npos;
        }
        return false;
    }();
    return in_effect;
}

[[noreturn]] void throw_too_large(const std::string& name, const ImageSize& size) {
    throw DecodeError(fmt::format("image '{}' declares {} x {} pixels, more than the {} read", name,
                                  size.width, size.height, kMaxImagePixels));
}

}  // namespace

std::optional<ImageSize> image_header_size(std::string_view bytes) {
    return read_header(bytes).size;
}

void decode_image(std::string_view bytes, int flags, const std::string& name, cv::Mat& dst) {
    const auto unreadable = [&] {
        return OSError(fmt::format("cannot identify image file '{}'", name));
    };
    if (bytes.size() > INT32_MAX) throw unreadable();
    const Header header = read_header(bytes);
    std::uint64_t pixels = 0;
    switch (header.codec) {
        case Codec::None:
            throw unreadable();
        case Codec::Dicom:
            throw DecodeError(fmt::format(
                "image '{}' is DICOM data, which is not read: its decoder unpacks the pictures it "
                "embeds past any check",
                name));
        case Codec::Hdr:
        case Codec::SunRaster:
        case Codec::Pam:
        case Codec::Pfm:
        case Codec::Other:
            if (!opencv_bound_in_effect())
                throw DecodeError(fmt::format(
                    "image '{}' is not read: OpenCV's own bound on pixels is not the kit's (a "
                    "program must list the kit's libraries ahead of OpenCV's when it links)",
                    name));
            break;
        default: {  // a format whose header the kit read
            if (!header.size || header.size->width == 0 || header.size->height == 0)
                throw unreadable();
            // Each side fits 32 bits, so the product cannot overflow.
            pixels = header.size->width * header.size->height;
            if (pixels > kMaxImagePixels) throw_too_large(name, *header.size);
            if (header.decoded_pixels > kMaxImagePixels)
                throw DecodeError(fmt::format(
                    "image '{}' is stored in tiles that cover {} pixels, more than the {} read",
                    name, header.decoded_pixels, kMaxImagePixels));
            if (header.scans > kMaxJpegScans)
                throw DecodeError(fmt::format("image '{}' has {} scans, more than the {} read",
                                              name, header.scans, kMaxJpegScans));
        }
    }
    // GDAL would take the data instead of the decoder judged above.
    if (flags != cv::IMREAD_UNCHANGED) flags &= ~cv::IMREAD_LOAD_GDAL;
    const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8U,
                          const_cast<char*>(bytes.data()));
    try {
        cv::imdecode(encoded, flags, &dst);
    } catch (const cv::Exception& e) {
        dst.release();
        if (e.err.find("CV_IO_MAX_IMAGE") != std::string::npos)  // OpenCV's own size bound
            throw DecodeError(
                fmt::format("image '{}' is larger than the {} pixels read", name, kMaxImagePixels));
    }
    // The decoder may turn the picture (orientation tags) or shrink it (IMREAD_REDUCED_*), but
    // never grow it past what its header declared.
    if (dst.empty() || (pixels != 0 && static_cast<std::uint64_t>(dst.total()) > pixels)) {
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
