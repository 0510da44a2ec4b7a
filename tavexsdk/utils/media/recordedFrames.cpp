#include "utils/media/recordedFrames.h"

// jpeglib.h wants size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <fmt/format.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <optional>

#include "utils/errors.h"
#include "utils/media/imageFiles.h"

namespace tavex {

namespace {

// ---------------------------------------------------------------------------------------------
// The recorder's layout

struct Bytes {
    std::string_view b;
    bool has(std::size_t at, std::size_t n) const { return at <= b.size() && n <= b.size() - at; }
    std::uint32_t u8(std::size_t at) const { return static_cast<unsigned char>(b[at]); }
    std::uint32_t be16(std::size_t at) const { return u8(at) << 8 | u8(at + 1); }
};

struct RecorderFrame {
    std::uint32_t width, height, components;
};

// The library writes one or two DQT and two or four DHT segments; a few more are still cheap.
constexpr unsigned kMostTableSegments = 8;

// Whether `data`, entropy-coded data, holds 0xFF only as the stuffed pair 0xFF 0x00: a marker
// there (a restart, an APPn, another scan) is not the recorder's. Data cut short may end between
// the two bytes of a pair.
bool only_stuffed_bytes(std::string_view data, bool cut_short) {
    for (std::size_t at = 0;;) {
        const void* ff = std::memchr(data.data() + at, 0xFF, data.size() - at);
        if (ff == nullptr) return true;
        at = static_cast<std::size_t>(static_cast<const char*>(ff) - data.data()) + 1;
        if (at == data.size()) return cut_short;
        if (data[at] != 0) return false;
    }
}

// The size and components of a frame laid out as the recorder writes it, over all its bytes:
// SOI; the JFIF APP0 of 16 bytes (version 1.x, no thumbnail); DQT and DHT segments, at most
// kMostTableSegments of them, and one baseline SOF0 of 8-bit samples in 1 or 3 components, all
// before the scan; one scan of every component (so the library decodes a few rows at a time and
// holds no coefficients of the whole picture); its entropy-coded data with no marker in it; EOI as
// the last two bytes. A frame that is that up to its data, which then stops (no EOI), is decoded
// here too: whole where only its EOI is missing, else it fails as cut short (decode_rows). Nothing
// for anything else: no other segment (APP1 and its EXIF orientation, COM, DRI, stray bytes between
// segments), nothing after the scan but EOI, nothing after EOI. One pass over the bytes, so a frame
// of many segments costs no more than its length before it goes to the reader.
std::optional<RecorderFrame> recorder_frame(std::string_view bytes) {
    const Bytes d{bytes};
    // (A JFIF version other than 1.x is a warning of the library's; the library writes no
    // thumbnail.)
    if (!d.has(0, 20) || bytes.substr(0, 6) != std::string_view("\xFF\xD8\xFF\xE0\x00\x10", 6) ||
        bytes.substr(6, 5) != std::string_view("JFIF\0", 5) || d.u8(11) != 1 || d.u8(18) != 0 ||
        d.u8(19) != 0)
        return std::nullopt;
    std::optional<RecorderFrame> frame;
    unsigned tables = 0;
    for (std::size_t at = 20;;) {
        if (!d.has(at, 4) || d.u8(at) != 0xFF) return std::nullopt;
        const std::uint32_t marker = d.u8(at + 1);
        const std::uint32_t length = d.be16(at + 2);
        if (length < 2 || !d.has(at + 2, length)) return std::nullopt;
        const std::size_t body = at + 4;
        if (marker == 0xDB || marker == 0xC4) {  // quantisation, Huffman tables
            if (++tables > kMostTableSegments) return std::nullopt;
        } else if (marker == 0xC0) {  // baseline
            if (frame || length < 8) return std::nullopt;
            const std::uint32_t n = d.u8(body + 5);
            if (d.u8(body) != 8 || (n != 1 && n != 3) || length != 8 + 3 * n) return std::nullopt;
            frame = RecorderFrame{d.be16(body + 3), d.be16(body + 1), n};
            if (frame->width == 0 || frame->height == 0) return std::nullopt;
        } else if (marker == 0xDA) {  // the scan: every component, sequential
            if (!frame) return std::nullopt;
            const std::uint32_t n = frame->components;
            if (length != 6 + 2 * n || d.u8(body) != n || d.u8(body + 1 + 2 * n) != 0 ||
                d.u8(body + 2 + 2 * n) != 63 || d.u8(body + 3 + 2 * n) != 0)
                return std::nullopt;
            std::string_view data = bytes.substr(at + 2 + length);
            const bool complete = data.ends_with("\xFF\xD9");
            if (complete) data.remove_suffix(2);
            if (!only_stuffed_bytes(data, !complete)) return std::nullopt;
            return frame;
        } else {
            return std::nullopt;
        }
        at += 2 + length;
    }
}

// The channels cv::imdecode gives a JPEG of `components` for `flags`; nothing for the flags that
// make it decode at another size (IMREAD_REDUCED_*), which go to the reader.
std::optional<int> channels_for(int flags, std::uint32_t components) {
    if (flags == cv::IMREAD_UNCHANGED) return components == 1 ? 1 : 3;
    if (flags < 0) return std::nullopt;
    if (flags & (cv::IMREAD_REDUCED_GRAYSCALE_2 | cv::IMREAD_REDUCED_GRAYSCALE_4 |
                 cv::IMREAD_REDUCED_GRAYSCALE_8))
        return std::nullopt;
    // With IMREAD_LOAD_GDAL, cv::imdecode keeps the decoder's own type, as for IMREAD_UNCHANGED.
    if (flags & cv::IMREAD_LOAD_GDAL) return components == 1 ? 1 : 3;
    const bool colour =
        (flags & cv::IMREAD_COLOR) != 0 || ((flags & cv::IMREAD_ANYCOLOR) != 0 && components > 1);
    return colour ? 3 : 1;
}

// ---------------------------------------------------------------------------------------------
// The JPEG library, driven directly

enum class Outcome { Decoded, EndedEarly, Damaged, Failed };

// One decoding: the library's state and where its failures jump back to. Its callbacks leave by
// longjmp, through the library's frames and the row loop's, none of which holds anything to
// destroy.
struct Session {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr errors;
    jpeg_source_mgr source;
    std::jmp_buf jump;
    Outcome outcome;
    bool ended;  // the data has ended, and an EOI was given in its place
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void abandon(j_common_ptr cinfo, Outcome outcome) {
    Session& s = *static_cast<Session*>(cinfo->client_data);
    s.outcome = outcome;
    if (outcome != Outcome::EndedEarly) (*cinfo->err->format_message)(cinfo, s.message);
    std::longjmp(s.jump, 1);
}

void on_error(j_common_ptr cinfo) { abandon(cinfo, Outcome::Failed); }

// A warning is damaged data, which the library would go on decoding into rows of zeros (or, once
// the data has ended, data it needed that is not there: rows missing): the frame fails at once
// instead, no more rows written. Trace messages are never asked for.
void on_message(j_common_ptr cinfo, int level) {
    const Session& s = *static_cast<const Session*>(cinfo->client_data);
    if (level < 0) abandon(cinfo, s.ended ? Outcome::EndedEarly : Outcome::Damaged);
}

// The whole frame is in the buffer from the start: asked for more, the data has ended. The
// library asks for bytes ahead of what its last rows need, and for the EOI after them: as a
// file's source does (and so cv::imread), an EOI is given in place of the data, once. A frame
// that lacks only its EOI then decodes whole, as the complete frame does; in one whose rows are
// missing, the library finds the data it needs gone, and warns (on_message).
boolean on_end(j_decompress_ptr cinfo) {
    static const JOCTET kEoi[2] = {0xFF, JPEG_EOI};
    Session& s = *static_cast<Session*>(cinfo->client_data);
    if (s.ended) abandon(reinterpret_cast<j_common_ptr>(cinfo), Outcome::EndedEarly);
    s.ended = true;
    s.source.next_input_byte = kEoi;
    s.source.bytes_in_buffer = sizeof kEoi;
    return TRUE;
}

void on_skip(j_decompress_ptr cinfo, long n) {
    jpeg_source_mgr& src = *cinfo->src;
    if (n <= 0) return;
    if (static_cast<unsigned long>(n) > src.bytes_in_buffer)
        abandon(reinterpret_cast<j_common_ptr>(cinfo), Outcome::EndedEarly);
    src.next_input_byte += n;
    src.bytes_in_buffer -= static_cast<std::size_t>(n);
}

void on_nothing(j_decompress_ptr) {}

// How many rows each call of the library may write.
constexpr JDIMENSION kRowsAtOnce = 16;

// The rows of the frame into `dst` (created at the frame's size, `channels` channels), as
// OpenCV's JPEG decoder asks the library for them (JCS_EXT_BGR for colour, its default DCT and
// upsampling), then the rest of the frame up to EOI.
Outcome decode_rows(Session& s, const RecorderFrame& f, std::string_view bytes, int channels,
                    cv::Mat& dst) {
    jpeg_decompress_struct& cinfo = s.cinfo;
    s.source.next_input_byte = reinterpret_cast<const JOCTET*>(bytes.data());
    s.source.bytes_in_buffer = bytes.size();
    s.source.init_source = on_nothing;
    s.source.fill_input_buffer = on_end;
    s.source.skip_input_data = on_skip;
    s.source.resync_to_restart = jpeg_resync_to_restart;
    s.source.term_source = on_nothing;
    cinfo.src = &s.source;
    jpeg_read_header(&cinfo, TRUE);
    // What the layout check found is what the library found.
    if (cinfo.image_width != f.width || cinfo.image_height != f.height ||
        static_cast<std::uint32_t>(cinfo.num_components) != f.components ||
        cinfo.progressive_mode || cinfo.comps_in_scan != cinfo.num_components)
        return Outcome::Failed;
    cinfo.out_color_space = channels == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_width != f.width || cinfo.output_height != f.height ||
        cinfo.output_components != channels)
        return Outcome::Failed;
    JSAMPROW rows[kRowsAtOnce];
    while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION first = cinfo.output_scanline;
        const JDIMENSION n = std::min(kRowsAtOnce, cinfo.output_height - first);
        for (JDIMENSION i = 0; i < n; ++i) rows[i] = dst.ptr(static_cast<int>(first + i));
        if (jpeg_read_scanlines(&cinfo, rows, n) == 0) return Outcome::EndedEarly;
    }
    // Reads up to EOI: the layout check left nothing else after the scan.
    jpeg_finish_decompress(&cinfo);
    return s.source.bytes_in_buffer == 0 ? Outcome::Decoded : Outcome::Failed;
}

Outcome decode(Session& s, const RecorderFrame& f, std::string_view bytes, int channels,
               cv::Mat& dst) {
    s.cinfo.err = jpeg_std_error(&s.errors);
    s.errors.error_exit = on_error;
    s.errors.emit_message = on_message;
    s.cinfo.client_data = &s;
    if (setjmp(s.jump) == 0) {
        jpeg_create_decompress(&s.cinfo);
        s.outcome = decode_rows(s, f, bytes, channels, dst);
    }
    jpeg_destroy_decompress(&s.cinfo);
    return s.outcome;
}

}  // namespace

void decode_recorded_image(std::string_view bytes, int flags, const std::string& name,
                           cv::Mat& dst) {
    // (cv::imdecode takes no more.)
    const std::optional<RecorderFrame> frame =
        bytes.size() <= INT32_MAX ? recorder_frame(bytes) : std::nullopt;
    const std::optional<int> channels =
        frame ? channels_for(flags, frame->components) : std::nullopt;
    if (!channels) return decode_image(bytes, flags, name, dst);
    // Each side fits 16 bits, so the product cannot overflow.
    const std::uint64_t pixels = std::uint64_t{frame->width} * frame->height;
    const std::uint64_t bound = image_pixel_bound();
    if (pixels > bound) {
        dst.release();
        throw DecodeError(fmt::format("image '{}' declares {} x {} pixels, more than the {} read",
                                      name, frame->width, frame->height, bound));
    }
    Session session{};
    Outcome outcome = Outcome::Failed;
    try {
        dst.create(static_cast<int>(frame->height), static_cast<int>(frame->width),
                   CV_8UC(*channels));
        outcome = decode(session, *frame, bytes, *channels, dst);
    } catch (...) {
        dst.release();
        throw;
    }
    if (outcome == Outcome::Decoded) return;
    dst.release();
    if (outcome == Outcome::EndedEarly)
        throw DecodeError(
            fmt::format("image '{}' is cut short: its data ends before its last row", name));
    if (outcome == Outcome::Damaged)
        throw DecodeError(fmt::format("image '{}' is damaged: {}", name, session.message));
    throw OSError(fmt::format("cannot identify image file '{}'", name));
}

}  // namespace tavex
