#include "utils/imageFiles.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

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
    std::uint64_t be64(std::size_t at) const {
        return std::uint64_t{be32(at)} << 32 | be32(at + 4);
    }
    std::uint64_t le64(std::size_t at) const {
        return le32(at) | std::uint64_t{le32(at + 4)} << 32;
    }
};

using Size = std::optional<ImageSize>;

// JPEG 2000 pictures cut into more tiles than this, or than one per 1024 of their pixels, are
// not decoded: the library sets up the coding parameters of every tile (about 10 KB) while it
// reads the header, so a picture of 255 x 257 pixels in the norm's 65,535 tiles costs 640 MB
// before any decoding. Encoders cut pictures into tiles of 128 x 128 pixels and more.
constexpr std::uint64_t kMaxJpeg2000Tiles = 4096;

// ---------------------------------------------------------------------------------------------
// Which decoder OpenCV (4.6) uses: the first, in its fixed order, whose check accepts the first
// 132 bytes of the data, padded with blanks when the data is shorter. (GDAL's, last, takes NITF
// data, which no check here reads: it is refused as a format OpenCV does not read.)

enum class Codec {
    None,
    Bmp,
    Hdr,
    Jpeg,
    WebP,
    SunRaster,
    Pnm,
    Pam,
    Pfm,
    Tiff,
    Png,
    Dicom,
    Jp2,
    J2k,
    Exr
};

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
    if (s.is(0, std::string_view("II*\0", 4)) || s.is(0, std::string_view("MM\0*", 4)) ||
        s.is(0, std::string_view("II+\0", 4)) || s.is(0, std::string_view("MM\0+", 4)))
        return Codec::Tiff;  // classic or BigTIFF
    if (s.is(0, std::string_view("\x89PNG\r\n\x1a\n", 8))) return Codec::Png;
    if (s.is(128, "DICM")) return Codec::Dicom;
    if (s.is(0, std::string_view("\0\0\0\x0cjP  \r\n\x87\n", 12))) return Codec::Jp2;
    if (s.is(0, "\xFF\x4F\xFF\x51")) return Codec::J2k;
    if (s.is(0, "\x76\x2F\x31\x01")) return Codec::Exr;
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
    for (;;) {
        // The next marker, found as the JPEG library finds it: bytes other than 0xFF before it
        // are skipped (with a warning), and so are fill bytes and 0xFF 0x00 pairs.
        const void* ff =
            at < d.b.size() ? std::memchr(d.b.data() + at, 0xFF, d.b.size() - at) : nullptr;
        if (!ff) break;
        at = static_cast<std::size_t>(static_cast<const char*>(ff) - d.b.data());
        while (d.has(at + 1, 1) && d.u8(at + 1) == 0xFF) ++at;
        if (!d.has(at + 1, 1)) break;
        const std::uint32_t marker = d.u8(at + 1);
        at += 2;
        if (marker == 0x00) continue;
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
// TileWidth (322) and TileLength (323), in a classic TIFF or a BigTIFF (64-bit offsets and
// counts). Where a tag repeats, libtiff takes its first entry and ignores the others.
struct TiffHeader {
    ImageSize size;
    ImageSize tile;  // zero for a picture in strips
};

std::optional<TiffHeader> tiff(const Bytes& d) {
    if (!d.has(0, 8)) return std::nullopt;
    const bool le = d.b[0] == 'I';
    const auto u16 = [&](std::size_t at) { return le ? d.le16(at) : d.be16(at); };
    const auto u32 = [&](std::size_t at) { return le ? d.le32(at) : d.be32(at); };
    const auto u64 = [&](std::size_t at) { return le ? d.le64(at) : d.be64(at); };
    const bool big = u16(2) == 43;
    // BigTIFF: offsets of 8 bytes, then two reserved zero bytes, then the first directory's offset.
    if (big && (!d.has(0, 16) || u16(4) != 8 || u16(6) != 0)) return std::nullopt;
    const std::uint64_t dir = big ? u64(8) : u32(4);
    const std::size_t count_size = big ? 8 : 2, entry_size = big ? 20 : 12;
    if (dir > d.b.size() || !d.has(dir, count_size)) return std::nullopt;
    const std::uint64_t entries = big ? u64(dir) : u16(dir);
    if (entries > 4096) return std::nullopt;  // libtiff's own sanity bound
    constexpr std::uint32_t kTags[] = {256, 257, 322, 323};
    std::optional<std::uint64_t> values[4];
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::size_t e = dir + count_size + entry_size * i;
        if (!d.has(e, entry_size)) return std::nullopt;
        const std::uint32_t tag = u16(e), type = u16(e + 2);
        const auto* known = std::find(std::begin(kTags), std::end(kTags), tag);
        if (known == std::end(kTags)) continue;
        std::optional<std::uint64_t>& value = values[known - std::begin(kTags)];
        if (value) continue;
        // One SHORT or LONG (or in a BigTIFF a LONG8 within 32 bits): anything else is refused
        // here, however libtiff might take it.
        const std::uint64_t count = big ? u64(e + 4) : u32(e + 4);
        const std::size_t at = e + (big ? 12 : 8);
        if (count != 1) return std::nullopt;
        if (type == 3) {
            value = u16(at);
        } else if (type == 4) {
            value = u32(at);
        } else if (type == 16 && big && u64(at) <= UINT32_MAX) {
            value = u64(at);
        } else {
            return std::nullopt;
        }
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

// Radiance HDR, read as OpenCV's reader does: lines as fgets() gives them from a 128-byte buffer
// (so a longer line comes as several), "FORMAT=32-bit_rle_rgbe" among the header lines up to an
// empty one, then "-Y <height> +X <width>" read by sscanf() itself.
Size hdr(const Bytes& d) {
    std::size_t at = 0;
    const auto line = [&]() -> std::optional<std::string> {
        if (at >= d.b.size()) return std::nullopt;
        const std::size_t n = std::min<std::size_t>(127, d.b.size() - at);
        const std::size_t end = d.b.substr(at, n).find('\n');
        const std::size_t take = end == std::string_view::npos ? n : end + 1;
        std::string l(d.b.substr(at, take));
        at += take;
        return l;
    };
    if (!line()) return std::nullopt;
    bool format = false;
    for (;;) {
        const auto l = line();
        if (!l) return std::nullopt;
        if ((*l)[0] == '\n') break;
        if ((*l)[0] == '#') continue;
        if (std::strcmp(l->c_str(), "FORMAT=32-bit_rle_rgbe\n") == 0) format = true;
    }
    const auto l = line();
    int height = 0, width = 0;
    if (!format || !l || std::sscanf(l->c_str(), "-Y %d +X %d", &height, &width) < 2 ||
        width <= 0 || height <= 0)
        return std::nullopt;
    return ImageSize{static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)};
}

// PFM: "Pf" or "PF", a line break, then width, height and scale, each the characters up to a
// blank (at most 2048, none above 127) read by atoi() itself.
Size pfm(const Bytes& d) {
    if (!d.has(0, 3) || d.u8(2) != '\n') return std::nullopt;
    std::size_t at = 3;
    const auto number = [&]() -> std::optional<int> {
        std::string digits;
        for (int i = 0; i < 2048; ++i) {
            if (!d.has(at, 1)) return std::nullopt;
            const std::uint32_t c = d.u8(at++);
            if (c > 127) return std::nullopt;
            if (blank(c)) break;
            digits += static_cast<char>(c);
        }
        return std::atoi(digits.c_str());
    };
    const auto width = number(), height = number(), scale = number();
    if (!width || !height || !scale || *width <= 0 || *height <= 0) return std::nullopt;
    return ImageSize{static_cast<std::uint64_t>(*width), static_cast<std::uint64_t>(*height)};
}

// PAM: "P7" and a line break, then lines "<identifier> <value>" (identifiers of at most 8
// characters, values of at most 255, trailing blanks dropped) and comments up to ENDHDR; WIDTH,
// HEIGHT, DEPTH and MAXVAL once each, numbers as OpenCV's own ParseInt reads them.
struct PamHeader {
    ImageSize size;
    std::int64_t depth, maxval;  // samples per pixel, and the largest sample
};

std::optional<PamHeader> pam(const Bytes& d) {
    if (!d.has(0, 3) || (d.u8(2) != '\n' && d.u8(2) != '\r')) return std::nullopt;
    std::size_t at = 3;
    const auto next = [&]() -> std::optional<std::uint32_t> {
        if (!d.has(at, 1)) return std::nullopt;
        return d.u8(at++);
    };
    // ParseInt: an optional '-' before a digit, digits (below INT_MAX), then nothing.
    const auto parse = [](const std::string& value) -> std::optional<std::int64_t> {
        std::size_t pos = 0;
        const bool negative = !value.empty() && value[0] == '-';
        if (negative && (value.size() < 2 || !digit(static_cast<unsigned char>(value[1]))))
            return std::nullopt;
        pos = negative ? 1 : 0;
        std::uint64_t n = 0;
        while (pos < value.size() && digit(static_cast<unsigned char>(value[pos]))) {
            n = n * 10 + static_cast<unsigned>(value[pos] - '0');
            if (n >= INT32_MAX) return std::nullopt;
            ++pos;
        }
        if (pos < value.size() && value[pos] != '\0') return std::nullopt;
        return negative ? -static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n);
    };
    std::optional<std::int64_t> width, height, depth, maxval;
    for (;;) {
        auto c = next();
        while (c && blank(*c)) c = next();
        if (!c) return std::nullopt;
        if (*c == '#') {
            do c = next();
            while (c && *c != '\n' && *c != '\r');
            if (!c) return std::nullopt;
            continue;
        }
        std::string ident;
        while (ident.size() < 8 && !blank(*c)) {
            ident += static_cast<char>(*c);
            c = next();
            if (!c) return std::nullopt;
        }
        if (!blank(*c)) return std::nullopt;
        ident = ident.substr(0, ident.find('\0'));  // compared as a C string
        std::string value;
        if (*c != '\n' && *c != '\r') {
            do c = next();
            while (c && blank(*c));
            if (!c) return std::nullopt;
            while (value.size() < 255 && *c != '\n' && *c != '\r') {
                value += static_cast<char>(*c);
                c = next();
                if (!c) return std::nullopt;
            }
            if (*c != '\n' && *c != '\r') return std::nullopt;
            while (!value.empty() && blank(static_cast<unsigned char>(value.back())))
                value.pop_back();
        }
        if (ident == "ENDHDR") break;
        if (ident == "TUPLTYPE") continue;
        std::optional<std::int64_t>* field = ident == "WIDTH"    ? &width
                                             : ident == "HEIGHT" ? &height
                                             : ident == "DEPTH"  ? &depth
                                             : ident == "MAXVAL" ? &maxval
                                                                 : nullptr;
        if (!field || field->has_value()) return std::nullopt;
        *field = parse(value);
        if (!*field) return std::nullopt;
    }
    if (!width || !height || !depth || !maxval || *width <= 0 || *height <= 0) return std::nullopt;
    return PamHeader{
        {static_cast<std::uint64_t>(*width), static_cast<std::uint64_t>(*height)}, *depth, *maxval};
}

// Sun raster: width and height are the second and third of the header's eight big-endian words,
// taken as signed.
Size sun_raster(const Bytes& d) {
    if (!d.has(0, 32)) return std::nullopt;
    const auto w = static_cast<std::int32_t>(d.be32(4)), h = static_cast<std::int32_t>(d.be32(8));
    if (w <= 0 || h <= 0) return std::nullopt;
    return ImageSize{static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)};
}

// The cost of a header, where more than its picture size: the pixels or tiles a decoder sets up
// before (or besides) the picture itself, or a reason the kit does not hand it to the decoder.
struct Extra {
    std::uint64_t decoded_pixels = 0;  // whole tiles, where they cover more than the picture
    std::string refusal;
};

// A JPEG 2000 codestream from `cs`: the picture is SIZ's image area (Xsiz - XOsiz by
// Ysiz - YOsiz), which must follow SOC at once, as every encoder writes it.
struct J2kHeader {
    ImageSize size;
    Extra extra;
};

std::optional<J2kHeader> j2k(const Bytes& d, std::size_t cs) {
    if (!d.has(cs, 42) || d.be16(cs) != 0xFF4F || d.be16(cs + 2) != 0xFF51) return std::nullopt;
    const std::uint32_t length = d.be16(cs + 4);
    if (length < 38 || (length - 38) % 3 != 0 || !d.has(cs + 4, length)) return std::nullopt;
    const std::uint32_t x1 = d.be32(cs + 8), y1 = d.be32(cs + 12), x0 = d.be32(cs + 16),
                        y0 = d.be32(cs + 20), tdx = d.be32(cs + 24), tdy = d.be32(cs + 28),
                        tx0 = d.be32(cs + 32), ty0 = d.be32(cs + 36), comps = d.be16(cs + 40);
    if (comps != (length - 38) / 3 || x0 >= x1 || y0 >= y1 || tdx == 0 || tdy == 0 || tx0 > x0 ||
        ty0 > y0 || std::uint64_t{tx0} + tdx <= x0 || std::uint64_t{ty0} + tdy <= y0)
        return std::nullopt;
    J2kHeader h{{x1 - x0, y1 - y0}, {}};
    // OpenCV refuses more than 4 components, but only after the library has set up the coding
    // parameters of every component in every tile.
    if (comps > 4)
        h.extra.refusal = fmt::format("has {} components, more than the 4 OpenCV reads", comps);
    const std::uint64_t across = (std::uint64_t{x1} - tx0 + tdx - 1) / tdx,
                        down = (std::uint64_t{y1} - ty0 + tdy - 1) / tdy;
    const std::uint64_t pixels = std::uint64_t{h.size.width} * h.size.height,
                        most = std::max(kMaxJpeg2000Tiles, pixels / 1024);
    if (across > most || down > most || across * down > most)  // each side below 2^34
        h.extra.refusal =
            fmt::format("is cut into {} x {} tiles, more than the {} read", across, down, most);
    return h;
}

// A JP2 file: boxes (length, type; a length of 1 takes a 64-bit length after the type, one of 0
// runs to the end) walked as the library walks them, to the codestream box.
std::optional<J2kHeader> jp2(const Bytes& d) {
    std::size_t at = 0;
    bool header = false;
    while (d.has(at, 8)) {
        std::uint64_t length = d.be32(at);
        const std::uint32_t type = d.be32(at + 4);
        std::size_t head = 8;
        if (length == 1) {
            if (!d.has(at, 16) || d.be32(at + 8) != 0) return std::nullopt;
            length = d.be32(at + 12);
            head = 16;
        }
        if (type == 0x6A703263) {  // "jp2c"
            if (!header) return std::nullopt;
            return j2k(d, at + head);
        }
        if (length == 0 || length < head || length > d.b.size() - at) return std::nullopt;
        if (type == 0x6A703268) header = true;  // "jp2h"
        at += length;
    }
    return std::nullopt;
}

// OpenEXR: the magic number, a version word (2, with flags for tiles, long names, deep data and
// several parts), then one header per part, each a list of attributes (name, type name, size,
// value) closed by an empty name, and after the headers each part's table of chunk offsets.
// OpenCV decodes the first part, at its data window; the library sets up every part (its
// offset table, its line or tile buffers) before that.
struct ExrPart {
    // The library's default header, which a file's attributes overwrite.
    std::int64_t x0 = 0, y0 = 0, x1 = 63, y1 = 63;
    std::uint32_t compression = 3;
    std::optional<std::string> type;
    std::optional<std::int64_t> chunks;  // chunkCount, which sizes the table of unknown parts
    bool tiled = false;
    std::uint64_t tile_w = 0, tile_h = 0;
    unsigned level_mode = 0, rounding = 0;
    std::uint64_t sample_bytes = 0;  // of one pixel, over all channels
};

// What the library's reader of each known attribute type consumes, where it does not take the
// size the file gives: nothing for a value it cannot read.
std::optional<std::uint64_t> exr_value_bytes(const Bytes& d, std::size_t at, std::uint64_t size,
                                             const std::string& type, ExrPart& part) {
    static const std::pair<const char*, std::uint64_t> kFixed[] = {{"box2i", 16},
                                                                   {"box2f", 16},
                                                                   {"compression", 1},
                                                                   {"chromaticities", 32},
                                                                   {"deepImageState", 1},
                                                                   {"double", 8},
                                                                   {"envmap", 1},
                                                                   {"float", 4},
                                                                   {"int", 4},
                                                                   {"keycode", 28},
                                                                   {"lineOrder", 1},
                                                                   {"m33d", 72},
                                                                   {"m33f", 36},
                                                                   {"m44d", 128},
                                                                   {"m44f", 64},
                                                                   {"rational", 8},
                                                                   {"tiledesc", 9},
                                                                   {"timecode", 8},
                                                                   {"v2d", 16},
                                                                   {"v2f", 8},
                                                                   {"v2i", 8},
                                                                   {"v3d", 24},
                                                                   {"v3f", 12},
                                                                   {"v3i", 12}};
    for (const auto& [name, bytes] : kFixed)
        if (type == name)
            return d.has(at, bytes) ? std::optional<std::uint64_t>(bytes) : std::nullopt;
    if (type == "floatvector") return size / 4 * 4;
    if (type == "idmanifest") return size + 4;  // eight bytes of size, then size - 4 of data
    if (type == "chlist") {
        part.sample_bytes = 0;
        std::size_t p = at;
        for (;;) {
            const std::size_t end = d.b.substr(p, 256).find('\0');
            if (end == std::string_view::npos) return std::nullopt;
            p += end + 1;
            if (end == 0) return p - at;
            if (!d.has(p, 16)) return std::nullopt;
            part.sample_bytes += d.le32(p) == 1 ? 2 : 4;  // half, or uint and float
            p += 16;
        }
    }
    return size;  // strings, string vectors, previews (checked against their size), and the rest
}

std::optional<std::vector<ExrPart>> exr_parts(const Bytes& d, std::size_t& at, bool multipart) {
    std::vector<ExrPart> parts;
    for (;;) {
        ExrPart part;
        unsigned attributes = 0;
        for (;;) {
            const auto name_end = d.b.substr(at, 256).find('\0');
            if (name_end == std::string_view::npos) return std::nullopt;
            const std::string name(d.b.substr(at, name_end));
            at += name_end + 1;
            if (name.empty()) break;
            ++attributes;
            const auto type_end = d.b.substr(at, 256).find('\0');
            if (type_end == std::string_view::npos) return std::nullopt;
            const std::string type(d.b.substr(at, type_end));
            at += type_end + 1;
            if (!d.has(at, 4)) return std::nullopt;
            const auto size = static_cast<std::int32_t>(d.le32(at));
            at += 4;
            if (size < 0 || !d.has(at, static_cast<std::uint32_t>(size))) return std::nullopt;
            const auto used = exr_value_bytes(d, at, static_cast<std::uint32_t>(size), type, part);
            // The library reads on by what it consumed, the kit by the size: they must agree.
            if (!used || *used != static_cast<std::uint32_t>(size)) return std::nullopt;
            const auto i32 = [&](std::size_t off) {
                return static_cast<std::int64_t>(static_cast<std::int32_t>(d.le32(at + off)));
            };
            if (name == "dataWindow" && type == "box2i") {
                part.x0 = i32(0), part.y0 = i32(4), part.x1 = i32(8), part.y1 = i32(12);
            } else if (name == "compression" && type == "compression") {
                part.compression = d.u8(at);
            } else if (name == "tiles" && type == "tiledesc") {
                part.tiled = true;
                part.tile_w = d.le32(at), part.tile_h = d.le32(at + 4);
                part.level_mode = d.u8(at + 8) & 0xF, part.rounding = d.u8(at + 8) >> 4;
            } else if (name == "type" && type == "string") {
                part.type = std::string(d.b.substr(at, static_cast<std::uint32_t>(size)));
            } else if (name == "chunkCount" && type == "int") {
                part.chunks = i32(0);
            }
            // A predefined attribute of another type: the library throws.
            static const std::pair<const char*, const char*> kPredefined[] = {
                {"dataWindow", "box2i"},
                {"displayWindow", "box2i"},
                {"channels", "chlist"},
                {"compression", "compression"},
                {"lineOrder", "lineOrder"}};
            for (const auto& [n, t] : kPredefined)
                if (name == n && type != t) return std::nullopt;
            at += static_cast<std::uint32_t>(size);
        }
        if (attributes == 0) break;  // the empty header that closes several parts
        parts.push_back(part);
        if (!multipart) break;
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

std::uint64_t exr_log2(std::uint64_t n, unsigned rounding) {
    std::uint64_t y = 0;
    if (rounding == 0) {
        while (n > 1) n >>= 1, ++y;
    } else {
        std::uint64_t r = 0;
        while (n > 1) r |= n & 1, n >>= 1, ++y;
        y += r;
    }
    return y;
}

// Tiles across one side of the level `l` of a picture `size` long.
std::uint64_t exr_level_tiles(std::uint64_t size, std::uint64_t tile, unsigned l,
                              unsigned rounding) {
    std::uint64_t s = rounding == 0 ? size >> l : (size + (std::uint64_t{1} << l) - 1) >> l;
    s = std::max<std::uint64_t>(s, 1);
    return (s + tile - 1) / tile;
}

struct ExrHeader {
    ImageSize size;
    Extra extra;
};

std::optional<ExrHeader> exr(const Bytes& d) {
    if (!d.has(0, 8)) return std::nullopt;
    const std::uint32_t version = d.le32(4);
    if ((version & 0xFF) != 2 || (version & ~std::uint32_t{0x1EFF}) != 0) return std::nullopt;
    const bool tiled_file = (version & 0x200) != 0, multipart = (version & 0x1000) != 0;
    std::size_t at = 8;
    auto parts = exr_parts(d, at, multipart);
    if (!parts) return std::nullopt;
    ExrHeader h{};
    std::uint64_t chunks = 0;
    for (std::size_t i = 0; i < parts->size(); ++i) {
        ExrPart& p = (*parts)[i];
        // The library's own bounds on the data window: it refuses anything else.
        constexpr std::int64_t kEdge = INT32_MAX / 2;
        if (p.x0 > p.x1 || p.y0 > p.y1 || p.x0 <= -kEdge || p.y0 <= -kEdge || p.x1 >= kEdge ||
            p.y1 >= kEdge)
            return std::nullopt;
        const std::uint64_t w = static_cast<std::uint64_t>(p.x1 - p.x0 + 1),
                            hgt = static_cast<std::uint64_t>(p.y1 - p.y0 + 1);
        if (i == 0) h.size = {w, hgt};
        const auto refuse = [&](std::string why) {
            if (h.extra.refusal.empty()) h.extra.refusal = std::move(why);
        };
        if (w * hgt > kMaxImagePixels)
            refuse(fmt::format("has a part of {} x {} pixels, more than the {} read", w, hgt,
                               kMaxImagePixels));
        const bool known =
            !multipart || (p.type && (*p.type == "scanlineimage" || *p.type == "tiledimage" ||
                                      *p.type == "deepscanline" || *p.type == "deeptile"));
        const bool tiled =
            multipart ? p.type && (*p.type == "tiledimage" || *p.type == "deeptile") : tiled_file;
        std::uint64_t rows = 1, row_width = w;
        if (!known) {
            if (!p.chunks || *p.chunks < 0) return std::nullopt;
            chunks += static_cast<std::uint64_t>(*p.chunks);
        } else if (tiled) {
            if (!p.tiled || p.tile_w == 0 || p.tile_h == 0 || p.level_mode > 2 || p.rounding > 1)
                return std::nullopt;
            const auto cover = [](std::uint64_t n, std::uint64_t tile) {
                return (n + tile - 1) / tile * tile;
            };
            row_width = cover(w, p.tile_w);
            rows = p.tile_h;
            if (row_width > kMaxImagePixels || cover(hgt, p.tile_h) > kMaxImagePixels ||
                row_width * cover(hgt, p.tile_h) > kMaxImagePixels)
                refuse(
                    fmt::format("is stored in tiles of {} x {} that cover more than the {} "
                                "pixels read",
                                p.tile_w, p.tile_h, kMaxImagePixels));
            // Levels: one, a chain halving both sides (mipmap), or every pair of halvings of
            // each side (ripmap).
            if (p.level_mode == 0) {
                chunks += exr_level_tiles(w, p.tile_w, 0, 0) * exr_level_tiles(hgt, p.tile_h, 0, 0);
            } else if (p.level_mode == 1) {
                const auto levels = exr_log2(std::max(w, hgt), p.rounding) + 1;
                for (unsigned l = 0; l < levels; ++l)
                    chunks += exr_level_tiles(w, p.tile_w, l, p.rounding) *
                              exr_level_tiles(hgt, p.tile_h, l, p.rounding);
            } else {
                std::uint64_t across = 0, down = 0;
                for (unsigned l = 0; l <= exr_log2(w, p.rounding); ++l)
                    across += exr_level_tiles(w, p.tile_w, l, p.rounding);
                for (unsigned l = 0; l <= exr_log2(hgt, p.rounding); ++l)
                    down += exr_level_tiles(hgt, p.tile_h, l, p.rounding);
                chunks += across * down;
            }
        } else {
            static constexpr std::uint64_t kLines[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
            rows = p.compression < std::size(kLines) ? kLines[p.compression] : 1;
            chunks += (hgt + rows - 1) / rows;
        }
        // The buffers of one chunk (or one row of tiles) hold every channel, whichever OpenCV
        // takes.
        if (p.sample_bytes * row_width * rows > 16 * kMaxImagePixels)
            refuse(
                fmt::format("has channels of {} bytes a pixel in chunks of {} x {} pixels, more "
                            "than the {} bytes read",
                            p.sample_bytes, row_width, rows, 16 * kMaxImagePixels));
    }
    // Every part's table of chunk offsets is read whole before any picture: the tables are in
    // the file, so they cannot hold more than it does.
    if (chunks > (d.b.size() - at) / 8)
        h.extra.refusal =
            fmt::format("declares {} chunks, more than its {} bytes hold", chunks, d.b.size());
    return h;
}

struct Header {
    Codec codec = Codec::None;
    Size size;
    // The pixels the decoder passes over, where more than the picture's: whole tiles
    std::uint64_t decoded_pixels = 0;
    unsigned scans = 0;
    std::string refusal;  // a shape of header the kit does not hand to the decoder, and why
    // PAM: the samples a pixel stores, and whether they are single bits (MAXVAL 1), which the
    // decoder reads by a path of its own
    std::int64_t pam_depth = 0;
    bool pam_bits = false;
};

Header read_header(std::string_view bytes) {
    const Bytes d{bytes};
    Header h;
    h.codec = opencv_codec(bytes);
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
        case Codec::Hdr:
            h.size = hdr(d);
            break;
        case Codec::Pfm:
            h.size = pfm(d);
            break;
        case Codec::Pam:
            if (const auto p = pam(d)) {
                h.size = p->size;
                h.pam_depth = p->depth;
                h.pam_bits = p->maxval == 1;
            }
            break;
        case Codec::SunRaster:
            h.size = sun_raster(d);
            break;
        case Codec::Jp2:
        case Codec::J2k:
            if (const auto j = h.codec == Codec::Jp2 ? jp2(d) : j2k(d, 0)) {
                h.size = j->size;
                h.refusal = j->extra.refusal;
            }
            break;
        case Codec::Exr:
            if (const auto e = exr(d)) {
                h.size = e->size;
                h.refusal = e->extra.refusal;
            }
            break;
        case Codec::None:
        case Codec::Dicom:
            break;
    }
    return h;
}

[[noreturn]] void throw_too_large(const std::string& name, const ImageSize& size) {
    throw DecodeError(fmt::format("image '{}' declares {} x {} pixels, more than the {} read", name,
                                  size.width, size.height, kMaxImagePixels));
}

// The channels cv::imdecode makes of a picture of `stored` channels for `flags`.
int channels_read(int flags, std::int64_t stored) {
    if (flags == cv::IMREAD_UNCHANGED) return static_cast<int>(stored);
    return (flags & cv::IMREAD_COLOR) != 0 || ((flags & cv::IMREAD_ANYCOLOR) != 0 && stored > 1)
               ? 3
               : 1;
}

// Grey from red, green and blue (the first three of each pixel's samples), with the weights and
// rounding of OpenCV's own decoders: a PAM or PNM in RGB read as grey gives the same.
template <typename T>
void grey_from_rgb(const cv::Mat& rgb, cv::Mat& grey) {
    constexpr int kRed = 4899, kGreen = 9617, kBlue = (1 << 14) - kRed - kGreen;
    grey.create(rgb.size(), CV_MAKETYPE(rgb.depth(), 1));
    const int n = rgb.channels();
    for (int y = 0; y < rgb.rows; ++y) {
        const T* s = rgb.ptr<T>(y);
        T* g = grey.ptr<T>(y);
        for (int x = 0; x < rgb.cols; ++x, s += n)
            g[x] = static_cast<T>((s[0] * kRed + s[1] * kGreen + s[2] * kBlue + (1 << 13)) >> 14);
    }
}

// A PAM decoded as stored (grey, grey and alpha, RGB or RGBA, in that order), converted as
// cv::imdecode would for `flags`: alpha dropped, grey repeated for colour, colour made grey,
// 16-bit samples cut to their high byte unless IMREAD_ANYDEPTH keeps them, and the picture
// reduced as IMREAD_REDUCED_* asks.
void convert_stored_pam(const cv::Mat& stored, int flags, cv::Mat& dst) {
    cv::Mat samples = stored;
    if (stored.depth() == CV_16U && (flags & cv::IMREAD_ANYDEPTH) == 0) {
        // v >> 8, as OpenCV's decoders take 16-bit samples to 8 bits: the offset keeps
        // convertTo's rounding from ever reaching the next value.
        stored.convertTo(samples, CV_8U, 1.0 / 256, -127.5 / 256);
    }
    // cv::imdecode shrinks what the decoder gives, in the same way.
    const int denom = flags <= cv::IMREAD_LOAD_GDAL                   ? 1
                      : (flags & cv::IMREAD_REDUCED_GRAYSCALE_2) != 0 ? 2
                      : (flags & cv::IMREAD_REDUCED_GRAYSCALE_4) != 0 ? 4
                      : (flags & cv::IMREAD_REDUCED_GRAYSCALE_8) != 0 ? 8
                                                                      : 1;
    cv::Mat full;
    cv::Mat& out = denom > 1 ? full : dst;
    const bool colour = channels_read(flags, stored.channels()) == 3;
    if (samples.channels() <= 2) {
        cv::extractChannel(samples, out, 0);
        if (colour) cv::cvtColor(out, out, cv::COLOR_GRAY2BGR);
    } else if (colour) {
        cv::cvtColor(samples, out,
                     samples.channels() == 4 ? cv::COLOR_RGBA2BGR : cv::COLOR_RGB2BGR);
    } else if (samples.depth() == CV_8U) {
        grey_from_rgb<std::uint8_t>(samples, out);
    } else {
        grey_from_rgb<std::uint16_t>(samples, out);
    }
    if (denom > 1)
        cv::resize(full, dst, cv::Size(full.cols / denom, full.rows / denom), 0, 0,
                   cv::INTER_LINEAR_EXACT);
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
        default: {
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
            if (!header.refusal.empty())
                throw DecodeError(fmt::format("image '{}' {}", name, header.refusal));
        }
    }
    // GDAL would take the data instead of the decoder judged above.
    if (flags != cv::IMREAD_UNCHANGED) flags &= ~cv::IMREAD_LOAD_GDAL;
    const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8U,
                          const_cast<char*>(bytes.data()));
    const auto decode = [&](int with, cv::Mat& out) {
        try {
            cv::imdecode(encoded, with, &out);
        } catch (const cv::Exception& e) {
            out.release();
            dst.release();
            if (e.err.find("CV_IO_MAX_IMAGE") != std::string::npos)  // the program's own bound
                throw DecodeError(fmt::format(
                    "image '{}' is larger than OpenCV's bound on pixels in this program", name));
        }
        // The decoder may turn the picture (orientation tags) or shrink it (IMREAD_REDUCED_*),
        // but never grow it past what its header declared.
        if (out.empty() || (pixels != 0 && static_cast<std::uint64_t>(out.total()) > pixels)) {
            out.release();
            dst.release();
            throw unreadable();
        }
    };
    // OpenCV's PAM decoder converts samples to another number of channels with loops that
    // miscount: the pixels differ, grey made of grey and alpha (or of a narrow picture) is written
    // past the end of the picture, and a picture that claims RGB with another number of samples is
    // read past the end of its row buffer. Such a picture is decoded as stored and converted here.
    // (Samples of single bits, MAXVAL 1, take another path, which stays within its buffers.)
    if (header.codec == Codec::Pam && !header.pam_bits &&
        channels_read(flags, header.pam_depth) != header.pam_depth) {
        cv::Mat stored;
        decode(cv::IMREAD_UNCHANGED, stored);
        if (stored.channels() != header.pam_depth) {
            dst.release();
            throw unreadable();
        }
        convert_stored_pam(stored, flags, dst);
        return;
    }
    decode(flags, dst);
}

cv::Mat read_image_file(const std::filesystem::path& path, int flags) {
    const std::string bytes = read_regular_file(path);
    cv::Mat image;
    decode_image(bytes, flags, path.string(), image);
    return image;
}

}  // namespace tavex
