#include "utils/imageFiles.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <vector>

#include "utils/confinedFrames.h"
#include "utils/confinedProcess.h"
#include "utils/errors.h"
#include "utils/outsideFiles.h"
#include "utils/paths.h"
#include "utils/readers/imageAnswer.h"
#include "utils/wholeNumber.h"

#ifndef TAVEX_IMAGE_READER_DIR
#error "TAVEX_IMAGE_READER_DIR must name the image reader's folder below the package folder"
#endif

namespace tavex {

namespace {

// ---------------------------------------------------------------------------------------------
// The image reader

// The processor time is more than twice the slowest picture's up to the pixel bound (a TIFF of
// 8192 x 8192 RGBA floats from bytes: 10 to 25 s on a busy machine).
constexpr ConfinedLimits kReaderDefaults{0, 60, 120};

// The memory a worker may hold by default: half the machine's, and at least enough for every
// picture up to the pixel bound, in every format and depth, with room to spare (that TIFF holds
// more than 1 GiB of pixels and the library's strip buffers besides, and decode_image the bytes).
constexpr std::uint64_t kReaderMemoryFloorMib = 4096;

// Below this a limit would not be what stops a picture: a worker holds tens of MiB before it
// decodes anything (the codecs' tables, the heap it makes ready), and its address space of about
// 210 MiB is what the backstop must leave room for.
constexpr std::uint64_t kLeastReaderMemoryMib = 256;

ConfinedLimits reader_limits() {
    ConfinedLimits l = kReaderDefaults;
    l.memory_mib = whole_number_setting(
        "TAVEX_IMAGE_MEMORY_MIB", default_memory_mib(kReaderMemoryFloorMib), kLeastReaderMemoryMib);
    l.cpu_seconds = whole_number_setting("TAVEX_IMAGE_CPU_SECONDS", l.cpu_seconds, 1);
    l.timeout_seconds = whole_number_setting("TAVEX_IMAGE_TIMEOUT_SECONDS", l.timeout_seconds, 1);
    return l;
}

// OPENCV_IO_MAX_IMAGE_PIXELS as OpenCV reads it: a whole number, in units of 1 (no suffix),
// 2^10 ("KB", "Kb", "kb") or 2^20 ("MB", "Mb", "mb"); nothing when unset or not so.
std::optional<std::uint64_t> opencv_pixel_setting() {
    const char* text = std::getenv("OPENCV_IO_MAX_IMAGE_PIXELS");
    if (text == nullptr) return std::nullopt;
    const auto number = whole_number_prefix(text, UINT64_MAX >> 20);
    if (!number) return std::nullopt;
    const std::string_view suffix = number->rest;
    if (suffix.empty()) return number->value;
    if (suffix == "MB" || suffix == "Mb" || suffix == "mb") return number->value << 20;
    if (suffix == "KB" || suffix == "Kb" || suffix == "kb") return number->value << 10;
    return std::nullopt;
}

// The reader's own settings, over this program's environment: the pixel bound; every symbol of
// its libraries bound as it starts, so that a worker forked from it binds nothing.
std::vector<std::string> reader_environment(std::uint64_t bound) {
    return {"OPENCV_IO_MAX_IMAGE_PIXELS=" + std::to_string(bound), "LD_BIND_NOW=1"};
}

// The reader of the package folder that TAVEX_PACKAGE_DIR names, for the pixel bound in force:
// both are read at each picture, and a reader made again when either has changed, so that a
// wrong package folder set right (or a reader put in place) serves the next picture.
struct Reader {
    std::filesystem::path program;
    std::uint64_t pixel_bound;
    ConfinedServer server;

    Reader(std::filesystem::path path, std::uint64_t bound)
        : program(std::move(path)),
          pixel_bound(bound),
          server(program, {}, reader_environment(bound),
                 ConfinedNames{"image reader", "the decoder", "decoded", "TAVEX_IMAGE_MEMORY_MIB",
                               "TAVEX_IMAGE_CPU_SECONDS", "TAVEX_IMAGE_TIMEOUT_SECONDS"}) {}

    static std::shared_ptr<Reader> get() {
        std::filesystem::path path = package_dir() / TAVEX_IMAGE_READER_DIR / "tavex_image_reader";
        const std::uint64_t bound =
            std::min(kMaxImagePixels, opencv_pixel_setting().value_or(UINT64_MAX));
        // This process's: a forked child makes its own (the parent's lock may be held by a
        // thread the child does not have, and its reader is the parent's).
        struct Current {
            pid_t owner;
            std::mutex mutex;
            std::shared_ptr<Reader> reader;
        };
        static std::atomic<Current*> slot{nullptr};
        const pid_t self = ::getpid();
        Current* current = slot.load(std::memory_order_acquire);
        while (current == nullptr || current->owner != self) {
            auto* fresh = new Current{self, {}, {}};
            if (slot.compare_exchange_strong(current, fresh)) {
                current = fresh;
                break;
            }
            delete fresh;
        }
        const std::lock_guard<std::mutex> lock(current->mutex);
        if (!current->reader || current->reader->program != path ||
            current->reader->pixel_bound != bound)
            current->reader = std::make_shared<Reader>(std::move(path), bound);
        return current->reader;
    }
};

OSError unreadable(const std::string& name) {
    return OSError(fmt::format("cannot identify image file '{}'", name));
}

[[noreturn]] void throw_too_large(const std::string& name, std::uint64_t bound) {
    throw DecodeError(fmt::format("image '{}' has more pixels than the {} read", name, bound));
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
    const std::shared_ptr<Reader> reader = Reader::get();
    // Picture rows at most, with the frame's header and the picture's.
    const std::uint64_t cap = confined::kFrameHeaderBytes + answer::kPictureHeaderBytes +
                              reader->pixel_bound * CV_ELEM_SIZE(CV_64FC4);
    char tag = 0;
    try {
        const std::unique_ptr<ConfinedProcess> process =
            reader->server.start(args, input, reader_limits(), cap);
        if (input.send) process->send_input(bytes);
        const auto frame = process->next_frame();
        if (!frame) {
            process->finish();  // how it ended, when not in full
            process->inconsistent("no answer");
        }
        tag = frame->tag;
        if (tag == answer::kPicture) {
            read_picture(*process, reader->pixel_bound, dst);
        } else if (tag != answer::kUnreadable && tag != answer::kTooLarge &&
                   tag != answer::kDicom) {
            process->inconsistent(fmt::format("a frame tagged {}", static_cast<int>(tag)));
        } else if (frame->length != 0) {
            process->inconsistent(
                fmt::format("{} bytes in an answer without a picture", frame->length));
        }
        if (process->next_frame()) process->inconsistent("a second answer");
        process->finish();
    } catch (const ConfinedError& e) {
        dst.release();
        // The reader's installation or the system, not the picture: the caller tells it apart.
        if (e.kind() == ConfinedError::Kind::Start)
            throw ReaderStartError(fmt::format("image '{}' cannot be read: {}", name, e.what()));
        throw DecodeError(fmt::format("image '{}' cannot be decoded: {}", name, e.what()));
    } catch (...) {
        dst.release();  // never left half written, whatever failed
        throw;
    }
    if (tag == answer::kPicture) return;
    dst.release();
    if (tag == answer::kTooLarge) throw_too_large(name, reader->pixel_bound);
    if (tag == answer::kDicom)
        throw DecodeError(fmt::format(
            "image '{}' is DICOM data, which is not read: its decoder unpacks the pictures it "
            "embeds past any check",
            name));
    throw unreadable(name);
}

// ---------------------------------------------------------------------------------------------
// Recorded frames: JPEG headers

struct ImageSize {
    std::uint64_t width, height;
};

struct Bytes {
    std::string_view b;
    bool has(std::size_t at, std::size_t n) const { return at <= b.size() && n <= b.size() - at; }
    std::uint32_t u8(std::size_t at) const { return static_cast<unsigned char>(b[at]); }
    std::uint32_t be16(std::size_t at) const { return u8(at) << 8 | u8(at + 1); }
};

// The size of a JPEG the JPEG library decodes in one pass, a few rows at a time, as the recorder
// writes it: a baseline or extended sequential frame of 8-bit samples in 1 or 3 components, whose
// first scan holds them all (the library then takes no other scan). Nothing for any other data:
// a progressive frame, or one whose components come in several scans, makes the library hold the
// whole picture's coefficients besides its pixels (a progressive 8192^2 CMYK JPEG of 1.4 MB made
// the program grow by 714 MiB for its 192 MiB picture), and goes to the reader. The segments must
// follow one another with nothing between, so that the library finds the same ones.
std::optional<ImageSize> single_pass_jpeg(const Bytes& d) {
    std::optional<ImageSize> size;
    unsigned components = 0;
    for (std::size_t at = 2;;) {
        if (!d.has(at, 4) || d.u8(at) != 0xFF) return std::nullopt;
        const std::uint32_t marker = d.u8(at + 1);
        const std::uint32_t length = d.be16(at + 2);
        if (length < 2 || !d.has(at + 2, length)) return std::nullopt;
        const std::size_t body = at + 4;
        if (marker == 0xC0 || marker == 0xC1) {  // baseline, extended sequential
            if (size || length < 8) return std::nullopt;
            components = d.u8(body + 5);
            if (d.u8(body) != 8 || (components != 1 && components != 3) ||
                length != 8 + 3 * components)
                return std::nullopt;
            size = ImageSize{d.be16(body + 3), d.be16(body + 1)};
        } else if (marker == 0xDA) {  // the first scan
            if (!size || length < 3 || d.u8(body) != components) return std::nullopt;
            return size;
        } else if (marker != 0xC4 && marker != 0xDB && marker != 0xDD && marker != 0xFE &&
                   !(marker >= 0xE0 && marker <= 0xEF)) {
            return std::nullopt;  // tables, restart interval, comment and application data only
        }
        at += 2 + length;
    }
}

}  // namespace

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

void decode_recorded_image(std::string_view bytes, int flags, const std::string& name,
                           cv::Mat& dst) {
    // OpenCV's JPEG decoder takes exactly the data that starts so (none before it in its order
    // takes such data).
    const std::optional<ImageSize> size =
        bytes.size() <= INT32_MAX && bytes.starts_with("\xFF\xD8\xFF")
            ? single_pass_jpeg(Bytes{bytes})
            : std::nullopt;
    if (!size || size->width == 0 || size->height == 0)
        return decode_image(bytes, flags, name, dst);
    // Each side fits 16 bits, so the product cannot overflow.
    const std::uint64_t pixels = size->width * size->height;
    if (pixels > kMaxImagePixels) {
        dst.release();
        throw DecodeError(fmt::format("image '{}' declares {} x {} pixels, more than the {} read",
                                      name, size->width, size->height, kMaxImagePixels));
    }
    if (flags != cv::IMREAD_UNCHANGED) flags &= ~cv::IMREAD_LOAD_GDAL;
    const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8U,
                          const_cast<char*>(bytes.data()));
    try {
        cv::imdecode(encoded, flags, &dst);
    } catch (const cv::Exception& e) {
        dst.release();
        if (e.err.find("CV_IO_MAX_IMAGE") != std::string::npos)  // the program's own bound
            throw DecodeError(fmt::format(
                "image '{}' is larger than OpenCV's bound on pixels in this program", name));
    }
    // The decoder may turn the picture (orientation tags) or shrink it (IMREAD_REDUCED_*), but
    // never grow it past what its header declared.
    if (dst.empty() || static_cast<std::uint64_t>(dst.total()) > pixels) {
        dst.release();
        throw unreadable(name);
    }
}

}  // namespace tavex
