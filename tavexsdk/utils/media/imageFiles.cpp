#include "utils/media/imageFiles.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <vector>

#include "utils/confined/confinedFrames.h"
#include "utils/confined/confinedProcess.h"
#include "utils/confined/wholeNumber.h"
#include "utils/errors.h"
#include "utils/media/imageAnswer.h"
#include "utils/outsideFiles.h"
#include "utils/paths.h"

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

// The memory a worker may hold by default follows the picture's bytes: a floor enough for every
// picture up to the pixel bound, in every format and depth, with room to spare (that TIFF holds
// more than 1 GiB of pixels and the library's strip buffers besides), and twice the bytes of the
// input (the bytes decode_image hands it, and a decoder's own copy of them).
constexpr InputMemory kReaderMemory{4096, 2};

// Below this a limit would not be what stops a picture: a worker holds tens of MiB before it
// decodes anything (the codecs' tables, the heap it makes ready), and its address space of about
// 210 MiB is what the backstop must leave room for.
constexpr std::uint64_t kLeastReaderMemoryMib = 256;

// For a picture of `input_bytes` (the file's size, or the bytes').
ConfinedLimits reader_limits(std::uint64_t input_bytes) {
    ConfinedLimits l = kReaderDefaults;
    l.memory_mib = whole_number_setting("TAVEX_IMAGE_MEMORY_MIB", 0, kLeastReaderMemoryMib);
    if (l.memory_mib == 0) {
        l.memory_mib = kReaderMemory.for_input(input_bytes);
        // Every picture's worker gets one address space, so that a worker may go on to the next.
        l.memory_most_mib = kReaderMemory.most_mib();
    }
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

// The reader of the package folder that TAVEX_PACKAGE_DIR names: read at each picture, and a
// reader made again when it has changed, so that a wrong package folder set right (or a reader
// put in place) serves the next picture.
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
        // This process's: a forked child makes its own (the parent's lock may be held by a
        // thread the child does not have, and its reader is the parent's).
        struct Current {
            explicit Current(pid_t self) : owner(self) {}
            pid_t owner;
            std::mutex mutex;
            std::shared_ptr<Reader> reader;
        };
        static std::atomic<Current*> slot{nullptr};
        Current& current = owned_by_this_process(slot);
        // The reader replaced ends once the lock is released (its servers are waited for): other
        // threads' pictures do not wait for it.
        std::shared_ptr<Reader> replaced;
        const std::lock_guard<std::mutex> lock(current.mutex);
        if (!current.reader || current.reader->program != path) {
            replaced = std::move(current.reader);
            current.reader = std::make_shared<Reader>(std::move(path), image_pixel_bound());
        }
        return current.reader;
    }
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

// Decodes in the reader: `args` its own, `input` the picture (a file of `input_bytes`, or `bytes`
// sent).
void run_reader(const std::string& name, const std::vector<std::string>& args, ConfinedInput input,
                std::uint64_t input_bytes, std::string_view bytes, cv::Mat& dst) {
    namespace answer = image_reader;
    const std::shared_ptr<Reader> reader = Reader::get();
    // Picture rows at most, with the frame's header and the picture's.
    const std::uint64_t cap = confined::kFrameHeaderBytes + answer::kPictureHeaderBytes +
                              reader->pixel_bound * CV_ELEM_SIZE(CV_64FC4);
    char tag = 0, bound = 0;
    std::string said;  // OpenCV's words, with a refusal
    try {
        const std::unique_ptr<ConfinedProcess> process =
            reader->server.start(args, input, reader_limits(input_bytes), cap);
        if (input.send) process->send_input(bytes);
        const auto frame = process->next_frame();
        if (!frame) {
            process->finish();  // how it ended, when not in full
            process->inconsistent("no answer");
        }
        tag = frame->tag;
        if (tag == answer::kPicture) {
            read_picture(*process, reader->pixel_bound, dst);
        } else if (tag == answer::kTooLarge) {
            bound = process->get<char>("bound");
            if (bound != answer::kPixelBound && bound != answer::kWidthBound &&
                bound != answer::kHeightBound)
                process->inconsistent(fmt::format("a bound tagged {}", static_cast<int>(bound)));
            said = process->read_text(answer::kReasonBytes);
        } else if (tag == answer::kUnreadable) {
            said = process->read_text(answer::kReasonBytes);
        } else if (tag != answer::kDicom && tag != answer::kCutShort &&
                   tag != answer::kScansMissing) {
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
    if (tag == answer::kTooLarge) throw_too_large(name, reader->pixel_bound, bound, said);
    if (tag == answer::kCutShort || tag == answer::kScansMissing)
        throw DecodeError(fmt::format("image '{}' is cut short: its data ends before its last {}",
                                      name, tag == answer::kCutShort ? "row" : "scan"));
    if (tag == answer::kDicom)
        throw DecodeError(fmt::format(
            "image '{}' is DICOM data, which is not read: its decoder unpacks the pictures it "
            "embeds past any check",
            name));
    throw unreadable(name, said);
}

}  // namespace

std::uint64_t image_pixel_bound() {
    // Read on first use, as OpenCV reads it, and kept with no guard: a child forked during
    // another thread's first read would find a guard held by a thread it does not have.
    // (UINT64_MAX: not read yet; the bound is at most kMaxImagePixels.)
    static constinit std::atomic<std::uint64_t> kept{UINT64_MAX};
    std::uint64_t bound = kept.load(std::memory_order_relaxed);
    if (bound == UINT64_MAX) {
        bound = std::min(kMaxImagePixels, opencv_pixel_setting().value_or(UINT64_MAX));
        kept.store(bound, std::memory_order_relaxed);
    }
    return bound;
}

void decode_image(std::string_view bytes, int flags, const std::string& name, cv::Mat& dst) {
    // (cv::imdecode takes no more.)
    if (bytes.size() > INT32_MAX) {
        dst.release();
        throw unreadable(name);
    }
    run_reader(name, {"bytes", std::to_string(flags), std::to_string(bytes.size())},
               ConfinedInput{-1, true}, bytes.size(), bytes, dst);
}

cv::Mat read_image_file(const std::filesystem::path& path, int flags) {
    const RegularFile file(path);
    cv::Mat image;
    run_reader(path.string(), {"file", std::to_string(flags)}, ConfinedInput{file.fd(), false},
               file.size(), {}, image);
    return image;
}

}  // namespace tavex
