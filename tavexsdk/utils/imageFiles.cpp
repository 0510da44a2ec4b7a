#include "utils/imageFiles.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <vector>

#include "utils/confinedFrames.h"
#include "utils/confinedProcess.h"
#include "utils/errors.h"
#include "utils/outsideFiles.h"
#include "utils/paths.h"
#include "utils/readers/imageAnswer.h"

#ifndef TAVEX_IMAGE_READER_DIR
#error "TAVEX_IMAGE_READER_DIR must name the image reader's folder below the package folder"
#endif

namespace tavex {

namespace {

// ---------------------------------------------------------------------------------------------
// The image reader

// Enough for every picture up to the pixel bound, in every format and depth, with room to spare:
// a TIFF of 8192 x 8192 RGBA floats, the largest, needs more than 2 GiB and less than 3 GiB (the
// picture, the library's strip buffers, 200 MB of the codecs' libraries, and for decode_image the
// bytes). The processor time is more than twice the slowest such picture's (that TIFF from bytes:
// 10 to 25 s on a busy machine).
constexpr ConfinedLimits kReaderDefaults{4096, 60, 120};

// The reader's own address space is about 210 MiB (the codecs' libraries, and the heap a worker
// makes ready): a lower limit would not be what stops a picture, which would decode out of that.
constexpr std::uint64_t kLeastReaderMemoryMib = 256;

ConfinedLimits reader_limits() {
    ConfinedLimits l = kReaderDefaults;
    l.memory_mib =
        whole_number_setting("TAVEX_IMAGE_MEMORY_MIB", l.memory_mib, kLeastReaderMemoryMib);
    l.cpu_seconds = whole_number_setting("TAVEX_IMAGE_CPU_SECONDS", l.cpu_seconds, 1);
    l.timeout_seconds = whole_number_setting("TAVEX_IMAGE_TIMEOUT_SECONDS", l.timeout_seconds, 1);
    return l;
}

// OPENCV_IO_MAX_IMAGE_PIXELS as OpenCV reads it: a whole number, in units of 1 (no suffix),
// 2^10 ("KB", "Kb", "kb") or 2^20 ("MB", "Mb", "mb"); nothing when unset or not so.
std::optional<std::uint64_t> opencv_pixel_setting() {
    const char* text = std::getenv("OPENCV_IO_MAX_IMAGE_PIXELS");
    if (text == nullptr) return std::nullopt;
    const std::string_view s(text);
    std::size_t digits = 0;
    std::uint64_t value = 0;
    for (; digits < s.size() && s[digits] >= '0' && s[digits] <= '9'; ++digits) {
        if (value > (UINT64_MAX >> 20) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(s[digits] - '0');
    }
    if (digits == 0) return std::nullopt;
    const std::string_view suffix = s.substr(digits);
    if (suffix.empty()) return value;
    if (suffix == "MB" || suffix == "Mb" || suffix == "mb") return value << 20;
    if (suffix == "KB" || suffix == "Kb" || suffix == "kb") return value << 10;
    return std::nullopt;
}

// The reader's own settings, over this program's environment: the pixel bound; every symbol of
// its libraries bound as it starts, and its heap in huge pages where it can (glibc's tunable, the
// user's others kept), so that a worker forked from it binds nothing and faults in fewer pages.
std::vector<std::string> reader_environment(std::uint64_t bound) {
    std::string tunables;
    if (const char* own = std::getenv("GLIBC_TUNABLES")) tunables = own;
    if (tunables.find("glibc.malloc.hugetlb") == std::string::npos)
        tunables += (tunables.empty() ? "" : ":") + std::string("glibc.malloc.hugetlb=1");
    return {"OPENCV_IO_MAX_IMAGE_PIXELS=" + std::to_string(bound), "LD_BIND_NOW=1",
            "GLIBC_TUNABLES=" + tunables};
}

struct Reader {
    std::uint64_t pixel_bound;
    ConfinedServer server;

    static Reader& get() {
        static Reader reader(image_pixel_bound());
        return reader;
    }

private:
    explicit Reader(std::uint64_t bound)
        : pixel_bound(bound),
          server(package_dir() / TAVEX_IMAGE_READER_DIR / "tavex_image_reader", {},
                 reader_environment(bound),
                 ConfinedNames{"image reader", "the decoder", "decoded", "TAVEX_IMAGE_MEMORY_MIB",
                               "TAVEX_IMAGE_CPU_SECONDS", "TAVEX_IMAGE_TIMEOUT_SECONDS"}) {}
};

// What OpenCV said of a picture it refused, as the reader passed it on, for a message: on one
// line, in printable ASCII (other bytes shown as '?'), after the kit's own words.
std::string opencv_says(std::string_view said) {
    if (said.empty()) return {};
    std::string out = " (OpenCV says: ";
    for (const char c : said) {
        if (c == '\n') {
            out += "; ";
        } else {
            out += c >= ' ' && c <= '~' ? c : c == '\t' ? ' ' : '?';
        }
    }
    return out + ")";
}

OSError unreadable(const std::string& name, std::string_view said = {}) {
    return OSError(fmt::format("cannot identify image file '{}'{}", name, opencv_says(said)));
}

// The bound that refused the picture (image_reader::kPixelBound, ...), with OpenCV's words.
[[noreturn]] void throw_too_large(const std::string& name, std::uint64_t bound, char which,
                                  std::string_view said) {
    namespace answer = image_reader;
    const std::string says = opencv_says(said);
    if (which == answer::kWidthBound)
        throw DecodeError(fmt::format("image '{}' is wider than OpenCV reads{}", name, says));
    if (which == answer::kHeightBound)
        throw DecodeError(fmt::format("image '{}' is taller than OpenCV reads{}", name, says));
    throw DecodeError(
        fmt::format("image '{}' has more pixels than the {} read{}", name, bound, says));
}

// The picture frame, read straight into `dst`: its size and type checked against the bound and
// the frame before anything is allocated.
void read_picture(ConfinedProcess& reader, std::uint64_t bound, cv::Mat& dst) {
    const auto rows = reader.get<std::int32_t>("rows");
    const auto cols = reader.get<std::int32_t>("columns");
    const auto type = reader.get<std::int32_t>("type");
    if (rows <= 0 || cols <= 0 || type < 0 || type != CV_MAT_TYPE(type) ||
        CV_MAT_DEPTH(type) > CV_64F || CV_MAT_CN(type) > 4)
        reader.inconsistent(fmt::format("a picture of {} x {} of type {}", cols, rows, type));
    if (static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) > bound)
        reader.inconsistent(
            fmt::format("a picture of {} x {}, more than the {} pixels read", cols, rows, bound));
    const std::uint64_t row = static_cast<std::uint64_t>(cols) * CV_ELEM_SIZE(type);
    if (reader.frame_left() != row * static_cast<std::uint64_t>(rows))
        reader.inconsistent(
            fmt::format("{} bytes for {} rows of {} bytes", reader.frame_left(), rows, row));
    dst.create(rows, cols, type);
    if (dst.isContinuous()) {
        reader.read(dst.data, static_cast<std::size_t>(row) * static_cast<std::size_t>(rows));
    } else {
        for (int y = 0; y < rows; ++y) reader.read(dst.ptr(y), static_cast<std::size_t>(row));
    }
}

// Decodes in the reader: `args` its own, `input` the picture (a file, or `bytes` sent).
void run_reader(const std::string& name, const std::vector<std::string>& args, ConfinedInput input,
                std::string_view bytes, cv::Mat& dst) {
    namespace answer = image_reader;
    Reader& reader = Reader::get();
    // Picture rows at most, with the frame's header and the picture's.
    const std::uint64_t cap = confined::kFrameHeaderBytes + answer::kPictureHeaderBytes +
                              reader.pixel_bound * CV_ELEM_SIZE(CV_64FC4);
    char tag = 0, bound = 0;
    std::string said;  // OpenCV's words, with a refusal
    try {
        const std::unique_ptr<ConfinedProcess> process =
            reader.server.start(args, input, reader_limits(), cap);
        if (input.send) process->send_input(bytes);
        const auto frame = process->next_frame();
        if (!frame) {
            process->finish();  // how it ended, when not in full
            process->inconsistent("no answer");
        }
        tag = frame->tag;
        if (tag == answer::kPicture) {
            read_picture(*process, reader.pixel_bound, dst);
        } else if (tag == answer::kTooLarge) {
            bound = process->get<char>("bound");
            if (bound != answer::kPixelBound && bound != answer::kWidthBound &&
                bound != answer::kHeightBound)
                process->inconsistent(fmt::format("a bound tagged {}", static_cast<int>(bound)));
            said = process->read_text(answer::kReasonBytes);
        } else if (tag == answer::kUnreadable) {
            said = process->read_text(answer::kReasonBytes);
        } else if (tag != answer::kDicom) {
            process->inconsistent(fmt::format("a frame tagged {}", static_cast<int>(tag)));
        } else if (frame->length != 0) {
            process->inconsistent(
                fmt::format("{} bytes in an answer without a picture", frame->length));
        }
        if (process->next_frame()) process->inconsistent("a second answer");
        process->finish();
    } catch (const ConfinedError& e) {
        dst.release();
        throw DecodeError(fmt::format("image '{}' cannot be decoded: {}", name, e.what()));
    } catch (...) {
        dst.release();  // never left half written, whatever failed
        throw;
    }
    if (tag == answer::kPicture) return;
    dst.release();
    if (tag == answer::kTooLarge) throw_too_large(name, reader.pixel_bound, bound, said);
    if (tag == answer::kDicom)
        throw DecodeError(fmt::format(
            "image '{}' is DICOM data, which is not read: its decoder unpacks the pictures it "
            "embeds past any check",
            name));
    throw unreadable(name, said);
}

}  // namespace

std::uint64_t image_pixel_bound() {
    static const std::uint64_t bound =
        std::min(kMaxImagePixels, opencv_pixel_setting().value_or(UINT64_MAX));
    return bound;
}

void decode_image(std::string_view bytes, int flags, const std::string& name, cv::Mat& dst) {
    // (cv::imdecode takes no more.)
    if (bytes.size() > INT32_MAX) {
        dst.release();
        throw unreadable(name);
    }
    run_reader(name, {"bytes", std::to_string(flags), std::to_string(bytes.size())},
               ConfinedInput{-1, true}, bytes, dst);
}

cv::Mat read_image_file(const std::filesystem::path& path, int flags) {
    const RegularFile file(path);
    cv::Mat image;
    run_reader(path.string(), {"file", std::to_string(flags)}, ConfinedInput{file.fd(), false}, {},
               image);
    return image;
}

}  // namespace tavex
