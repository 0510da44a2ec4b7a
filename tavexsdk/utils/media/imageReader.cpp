// The kit's image reader: decodes one picture with OpenCV's image codecs for read_image_file and
// decode_image (imageFiles.h), in a process of its own under the kit's limits, so that whatever a
// file makes a codec do (allocate what its header claims, work for minutes, crash) ends here.
// It runs as a fork server: the codecs' libraries are loaded and set up once, and pictures are
// decoded in workers forked from it, a worker going on to the next picture only after one it
// decoded (see work). It links OpenCV, the JPEG library its JPEG codec uses, and the confined
// program's side only.
//
// The pixels are OpenCV's own for the same bytes and flags, but for one mend: a PAM read with
// another number of channels than it stores is decoded as stored and converted here (see
// decode_pam). Bytes of a JPEG whose data ends early are read as cv::imread reads them from a
// file, or refused where the picture is not complete (see g_cut). DICOM data is not decoded, GDAL
// is never used, and a worker makes no temporary file. What OpenCV says of data it refuses goes
// with the answer, without its log stamps.
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// jpeglib.h wants size_t and FILE declared before it.
#include <jpeglib.h>
// (after jpeglib.h)
#include <jerror.h>

#include "utils/confined/confinedChild.h"
#include "utils/confined/confinedFrames.h"
#include "utils/confined/wholeNumber.h"
#include "utils/media/imageAnswer.h"

// The allocator, as a worker's decoders see it. An allocation the codecs' C libraries could not
// make (their own failure then looks like damaged data) means the worker ran out of its address
// space: it says so instead of "cannot identify".
//
// And every block a worker is handed is zeroed, as a fresh process's new pages are: a decoder that
// leaves part of its buffers or of the picture unwritten (a JPEG whose data stops mid-scan) gives
// zeros there, never the bytes an earlier picture of the same worker left in its heap. A picture
// then reads the same on a fresh worker and on one that decoded others before. Blocks the C
// library maps apart (the largest) come fresh from the system, zero already.
namespace {
std::atomic<bool> g_allocation_failed{false};
std::atomic<bool> g_in_worker{false};

// The C library's own mark of a block mapped apart: a bit of the size word before the block.
bool mapped_apart(const void* p) {
    constexpr std::size_t kIsMapped = 2;
    std::size_t size;
    std::memcpy(&size, static_cast<const char*>(p) - sizeof size, sizeof size);
    return (size & kIsMapped) != 0;
}

// `p` (from the allocator, for `n` bytes), its usable bytes from `from` on zeroed in a worker.
void* handed_out(void* p, std::size_t n, std::size_t from = 0) {
    if (p == nullptr) {
        if (n != 0) g_allocation_failed.store(true, std::memory_order_relaxed);
        return p;
    }
    if (g_in_worker.load(std::memory_order_relaxed) && !mapped_apart(p)) {
        const std::size_t usable = ::malloc_usable_size(p);
        if (usable > from) std::memset(static_cast<char*>(p) + from, 0, usable - from);
    }
    return p;
}
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t count, std::size_t n);
void* __libc_realloc(void* p, std::size_t n);
void* __libc_memalign(std::size_t alignment, std::size_t n);
void* __libc_valloc(std::size_t n);
void* __libc_pvalloc(std::size_t n);

void* malloc(std::size_t n) { return handed_out(__libc_malloc(n), n); }
void* calloc(std::size_t count, std::size_t n) {
    void* p = __libc_calloc(count, n);  // zeroed already
    if (p == nullptr && count != 0 && n != 0)
        g_allocation_failed.store(true, std::memory_order_relaxed);
    return p;
}
void* realloc(void* old, std::size_t n) {
    // What the block held is kept; what it gains is zeroed.
    const std::size_t had = old != nullptr ? ::malloc_usable_size(old) : 0;
    return handed_out(__libc_realloc(old, n), n, had);
}
void* reallocarray(void* old, std::size_t count, std::size_t n) {
    std::size_t bytes;
    if (__builtin_mul_overflow(count, n, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(old, bytes);
}
void* memalign(std::size_t alignment, std::size_t n) {
    return handed_out(__libc_memalign(alignment, n), n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) { return memalign(alignment, n); }
int posix_memalign(void** p, std::size_t alignment, std::size_t n) {
    if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* block = memalign(alignment, n);
    if (block == nullptr) return ENOMEM;
    *p = block;
    return 0;
}
void* valloc(std::size_t n) { return handed_out(__libc_valloc(n), n); }
void* pvalloc(std::size_t n) { return handed_out(__libc_pvalloc(n), n); }
}

// cv::imdecode hands the bytes to a decoder that reads files only (Radiance HDR, OpenEXR, PFM, Sun
// raster, ...) in a temporary file, made with mkstemp and removed once the decoder returns: a
// worker ended at a limit would leave the picture's bytes there, readable by others. A worker
// makes no temporary file: every way the C library has to make one (or to name one) fails there,
// the decoding fails at once, and the same decoder reads the bytes' file in memory (decode()).
// The server's own set-up, of its own pictures, is left as it is.
namespace {
std::atomic<bool> g_temporary_refused{false};

bool refuse_temporary() {
    if (!g_in_worker.load(std::memory_order_relaxed)) return false;
    g_temporary_refused.store(true, std::memory_order_relaxed);
    errno = EACCES;
    return true;
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {
int mkstemp(char* tmpl) { return refuse_temporary() ? -1 : next<int (*)(char*)>("mkstemp")(tmpl); }
int mkstemp64(char* tmpl) {
    return refuse_temporary() ? -1 : next<int (*)(char*)>("mkstemp64")(tmpl);
}
int mkostemp(char* tmpl, int flags) {
    return refuse_temporary() ? -1 : next<int (*)(char*, int)>("mkostemp")(tmpl, flags);
}
int mkostemp64(char* tmpl, int flags) {
    return refuse_temporary() ? -1 : next<int (*)(char*, int)>("mkostemp64")(tmpl, flags);
}
int mkstemps(char* tmpl, int suffix) {
    return refuse_temporary() ? -1 : next<int (*)(char*, int)>("mkstemps")(tmpl, suffix);
}
int mkstemps64(char* tmpl, int suffix) {
    return refuse_temporary() ? -1 : next<int (*)(char*, int)>("mkstemps64")(tmpl, suffix);
}
int mkostemps(char* tmpl, int suffix, int flags) {
    return refuse_temporary() ? -1
                              : next<int (*)(char*, int, int)>("mkostemps")(tmpl, suffix, flags);
}
int mkostemps64(char* tmpl, int suffix, int flags) {
    return refuse_temporary() ? -1
                              : next<int (*)(char*, int, int)>("mkostemps64")(tmpl, suffix, flags);
}
char* mkdtemp(char* tmpl) noexcept {
    return refuse_temporary() ? nullptr : next<char* (*)(char*)>("mkdtemp")(tmpl);
}
char* mktemp(char* tmpl) noexcept {
    if (!refuse_temporary()) return next<char* (*)(char*)>("mktemp")(tmpl);
    tmpl[0] = '\0';  // its way to fail
    return tmpl;
}
FILE* tmpfile() { return refuse_temporary() ? nullptr : next<FILE* (*)()>("tmpfile")(); }
FILE* tmpfile64() { return refuse_temporary() ? nullptr : next<FILE* (*)()>("tmpfile64")(); }
char* tmpnam(char* s) noexcept {
    return refuse_temporary() ? nullptr : next<char* (*)(char*)>("tmpnam")(s);
}
char* tmpnam_r(char* s) noexcept {
    return refuse_temporary() ? nullptr : next<char* (*)(char*)>("tmpnam_r")(s);
}
char* tempnam(const char* dir, const char* prefix) noexcept {
    return refuse_temporary() ? nullptr
                              : next<char* (*)(const char*, const char*)>("tempnam")(dir, prefix);
}
}

// A JPEG fed from memory, as cv::imdecode feeds it: OpenCV's source holds the whole data from the
// start, and asked for more (the data has ended) it has none, so the JPEG library stops, handing
// back no row (or, for a JPEG of several scans, not starting at all), and OpenCV fills the rows
// left with a buffer that holds the last row decoded, or nothing ever written. A file's source (as
// cv::imread's) gives an end marker (EOI) in place of the data, says that the file ended early,
// and the library reads on: so does a worker's memory source, once the picture's decoding starts
// (the bytes' header is read as cv::imdecode reads it), without a word. A JPEG that lacks only its
// EOI then decodes in one pass, as the complete JPEG does: the library asks for bytes ahead of
// what its last rows need, and for the EOI after them.
// Whether the picture is complete is judged from what the library decoded, never from its words:
// - where it warns once the data has ended, data it needed is not there;
// - a JPEG of several scans (progressive, or sequential with a scan for some components only) is
//   read whole as its decoding starts: it is complete where every component was in a scan and, for
//   a progressive one, every coefficient was refined to its last bit (as libjpeg writes them all);
//   else scans are missing, however sharp a picture their coefficients make;
// - an arithmetic-coded JPEG gives nothing to judge by (see data_ended): its data ended.
// From memory, the decoding of a picture found incomplete is abandoned there, no further row
// decoded, and the bytes are refused as cut short. From a file, the picture is what cv::imread
// gives, and the library's word that the file ended early is held back until it is judged: said
// (as cv::imread says it) where the picture is not complete or not read, it is dropped where only
// the EOI was missing, so that the worker that read such a file may go on to the next (work).
namespace {
enum class Cut { None, Rows, Scans };

// The bytes received, while cv::imdecode reads them.
const JOCTET* g_bytes = nullptr;
std::size_t g_bytes_size = 0;
// The decoding of the worker's picture by OpenCV's JPEG decoder: from memory (its source held the
// bytes received whole when the header was read), or from the picture's file (its stdio source).
j_decompress_ptr g_picture = nullptr;
bool g_from_memory = false;
bool g_multiple_scans = false;
bool g_data_ended = false;  // and an EOI given in its place
Cut g_cut = Cut::None;
// The library's word that the picture's file ended early, held back.
char g_held_back[JMSG_LENGTH_MAX];
bool g_holding = false;

using EmitMessage = void (*)(j_common_ptr, int);
EmitMessage g_emit_message = nullptr;

// What the library's own output_message writes.
void say_held_back() {
    if (!g_holding) return;
    g_holding = false;
    std::fprintf(stderr, "%s\n", g_held_back);
}

// The picture's data ended before the picture was complete.
void incomplete(j_common_ptr cinfo) {
    if (!g_from_memory) return say_held_back();
    g_cut = g_multiple_scans ? Cut::Scans : Cut::Rows;
    // OpenCV's error exit: back to its decoder, which gives no picture.
    ERREXIT(cinfo, JERR_INPUT_EOF);
}

// The data ended, and an EOI is given in its place.
void data_ended(j_common_ptr cinfo) {
    g_data_ended = true;
    // Arithmetic decoding reads zeros past a marker without a word, as the format has it read the
    // zeros its coder leaves out at a scan's end: data missing cannot be told from those.
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->arith_code) incomplete(cinfo);
}

void noting_message(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo == reinterpret_cast<j_common_ptr>(g_picture)) {
        if (!g_data_ended && cinfo->err->msg_code == JWRN_JPEG_EOF) {  // (a file's source's)
            if (cinfo->err->num_warnings++ == 0) {  // (as emit_message counts it)
                (*cinfo->err->format_message)(cinfo, g_held_back);
                g_holding = true;
            }
            return data_ended(cinfo);
        }
        // (Once every row is out, what the library reads up to its EOI is past the picture.)
        if (g_data_ended && g_picture->output_scanline < g_picture->output_height)
            incomplete(cinfo);
    }
    g_emit_message(cinfo, level);
}

boolean give_end_marker(j_decompress_ptr cinfo) {
    static const JOCTET kEoi[2] = {0xFF, JPEG_EOI};
    data_ended(reinterpret_cast<j_common_ptr>(cinfo));
    cinfo->src->next_input_byte = kEoi;
    cinfo->src->bytes_in_buffer = sizeof kEoi;
    return TRUE;
}

// Every component was in a scan (its quantisation table was latched for it), and a progressive
// JPEG's every coefficient refined to its last bit (no successive approximation left to come).
bool every_coefficient_scanned(j_decompress_ptr cinfo) {
    for (int c = 0; c < cinfo->num_components; ++c) {
        if (cinfo->comp_info[c].quant_table == nullptr) return false;
        if (!cinfo->progressive_mode) continue;
        for (int k = 0; k < DCTSIZE2; ++k)
            if (cinfo->coef_bits[c][k] != 0) return false;
    }
    return true;
}
}  // namespace

extern "C" jpeg_error_mgr* jpeg_std_error(jpeg_error_mgr* err) {
    using Std = jpeg_error_mgr* (*)(jpeg_error_mgr*);
    static const Std std_error = next<Std>("jpeg_std_error");
    jpeg_error_mgr* set = std_error(err);
    g_emit_message = set->emit_message;
    set->emit_message = noting_message;
    return set;
}

// (In a worker, only OpenCV's JPEG decoder reads a file through the library: the picture's.)
extern "C" void jpeg_stdio_src(j_decompress_ptr cinfo, FILE* file) {
    using Src = void (*)(j_decompress_ptr, FILE*);
    static const Src src = next<Src>("jpeg_stdio_src");
    if (g_in_worker.load(std::memory_order_relaxed)) g_picture = cinfo;
    src(cinfo, file);
}

extern "C" int jpeg_read_header(j_decompress_ptr cinfo, boolean require_image) {
    using Read = int (*)(j_decompress_ptr, boolean);
    static const Read read = next<Read>("jpeg_read_header");
    if (g_bytes != nullptr && cinfo->src != nullptr && cinfo->src->next_input_byte == g_bytes &&
        cinfo->src->bytes_in_buffer == g_bytes_size) {
        g_picture = cinfo;
        g_from_memory = true;
    }
    return read(cinfo, require_image);
}

extern "C" boolean jpeg_start_decompress(j_decompress_ptr cinfo) {
    using Start = boolean (*)(j_decompress_ptr);
    static const Start start = next<Start>("jpeg_start_decompress");
    if (cinfo != g_picture) return start(cinfo);
    g_multiple_scans = jpeg_has_multiple_scans(cinfo);
    if (g_from_memory) cinfo->src->fill_input_buffer = give_end_marker;
    const boolean started = start(cinfo);
    // (A JPEG of several scans has been read to its end here.)
    if (g_data_ended && !every_coefficient_scanned(cinfo))
        incomplete(reinterpret_cast<j_common_ptr>(cinfo));
    return started;
}

namespace {

namespace answer = tavex::image_reader;
namespace confined = tavex::confined;

// OpenCV picks the first decoder whose check takes the first bytes of the data; DICOM's looks at
// bytes 128 to 131.
constexpr std::size_t kSignatureBytes = 132;

// The picture: the input file, or the bytes received (see receive_bytes), which are moved to a file
// in memory for a decoder that reads files only (see bytes_file).
struct Source {
    int fd = -1;  // the input file; for bytes, their file in memory (none before it is made)
    const uchar* bytes = nullptr;  // the bytes (none for a file or for no bytes)
    std::size_t size = 0;
    bool mapped = false;  // the bytes are their file's, mapped; else they are in the heap
    std::string head;     // its first kSignatureBytes bytes (fewer for shorter data)
};

[[noreturn]] void usage() { ::_exit(confined::kExitUsage); }

std::uint64_t number(const std::string& text) {
    const std::optional<std::uint64_t> value = tavex::whole_number(text);
    if (!value) usage();
    return *value;
}

// Any int, as cv::imread takes it.
int flag_number(const std::string& text) {
    const bool negative = text.starts_with('-');
    const std::uint64_t value = number(negative ? text.substr(1) : text);
    if (value > (negative ? 0x80000000u : 0x7FFFFFFFu)) usage();
    return static_cast<int>(negative ? -static_cast<std::int64_t>(value)
                                     : static_cast<std::int64_t>(value));
}

void read_exactly(int fd, void* dst, std::size_t n) {
    auto* p = static_cast<char*>(dst);
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) ::_exit(confined::kExitUsage);  // the kit sent less than it said
        p += got;
        n -= static_cast<std::size_t>(got);
    }
}

// The bytes sent, in the worker's heap, allocated before they are received: its address space
// holds them, as its limit expects, before any comes. The heap the worker made ready (or kept from
// its last picture) takes them without a page fault, where each page of a file in memory written
// through its mapping costs one, dear on virtual machines.
// No bytes are an empty file.
void receive_bytes(Source& source, std::uint64_t size) {
    if (size == 0) {
        source.fd = ::memfd_create("picture", MFD_CLOEXEC);
        if (source.fd < 0) confined::out_of_memory();
        return;
    }
    // (Not zeroed as the decoders' blocks are: every byte of it is written here, and what the
    // block holds past them is zeroed.)
    auto* bytes = static_cast<uchar*>(__libc_malloc(size));
    if (bytes == nullptr) confined::out_of_memory();
    std::memset(bytes + size, 0, ::malloc_usable_size(bytes) - size);
    read_exactly(confined::kInputFd, bytes, size);
    source.bytes = static_cast<const uchar*>(bytes);
    source.size = static_cast<std::size_t>(size);
}

// The bytes' file in memory, for a decoder that reads files only (see decode): made once, the
// bytes moved there through its mapping, which stays while the worker holds them, so that its
// pages count in what the worker holds. They are moved a MiB at a time, the heap's pages given
// back as they are copied: the worker holds no more than a MiB of them twice.
int bytes_file(Source& source) {
    if (source.fd >= 0) return source.fd;
    const int fd = ::memfd_create("picture", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(source.size)) != 0) confined::out_of_memory();
    void* mapped = ::mmap(nullptr, source.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) confined::out_of_memory();
    auto* file = static_cast<uchar*>(mapped);
    constexpr std::uintptr_t kPage = 4096;
    constexpr std::size_t kStep = std::size_t{1} << 20;
    const auto heap = reinterpret_cast<std::uintptr_t>(source.bytes);
    // (Whole pages of the block only: the allocator's words around it stay.)
    std::uintptr_t given = (heap + kPage - 1) & ~(kPage - 1);
    for (std::size_t at = 0; at < source.size; at += kStep) {
        const std::size_t n = std::min(kStep, source.size - at);
        std::memcpy(file + at, source.bytes + at, n);
        const std::uintptr_t copied = (heap + at + n) & ~(kPage - 1);
        if (copied > given) {
            ::madvise(reinterpret_cast<void*>(given), copied - given, MADV_DONTNEED);
            given = copied;
        }
    }
    std::free(const_cast<uchar*>(source.bytes));
    source.fd = fd;
    source.bytes = file;
    source.mapped = true;
    return fd;
}

// What the worker holds of the picture, given back.
void release(Source& source) {
    if (source.mapped) {
        ::munmap(const_cast<uchar*>(source.bytes), source.size);
    } else {
        std::free(const_cast<uchar*>(source.bytes));
    }
    if (source.fd >= 0 && source.fd != confined::kInputFd) ::close(source.fd);
    source = Source{};
}

Source receive(const std::vector<std::string>& args) {
    Source source;
    if (args.size() == 2 && args[0] == "file") {
        source.fd = confined::kInputFd;
    } else if (args.size() == 3 && args[0] == "bytes") {
        const std::uint64_t size = number(args[2]);
        if (size > 0x7FFFFFFF) usage();
        receive_bytes(source, size);
    } else {
        usage();
    }
    if (source.bytes != nullptr) {
        source.head.assign(reinterpret_cast<const char*>(source.bytes),
                           std::min(source.size, kSignatureBytes));
        return source;
    }
    source.head.resize(kSignatureBytes);
    std::size_t have = 0;
    while (have < kSignatureBytes) {
        const ssize_t got = ::pread(source.fd, source.head.data() + have, kSignatureBytes - have,
                                    static_cast<off_t>(have));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    source.head.resize(have);
    return source;
}

// The decoder OpenCV picks for the data is its DICOM decoder. The decoders before it are asked
// through OpenCV itself, on the first bytes with DICOM's mark taken out; those after it (JPEG 2000
// and OpenEXR) start with magic numbers that none of those before takes.
bool dicom(const std::string& head) {
    if (head.size() < kSignatureBytes || head.compare(128, 4, "DICM") != 0) return false;
    for (const std::string_view later :
         {std::string_view("\0\0\0\x0cjP  \r\n\x87\n", 12), std::string_view("\xFF\x4F\xFF\x51", 4),
          std::string_view("\x76\x2F\x31\x01", 4)}) {
        if (std::string_view(head).substr(0, later.size()) == later) return true;
    }
    std::string without = head;
    without.replace(128, 4, "    ");
    const int fd = ::memfd_create("signature", MFD_CLOEXEC);
    if (fd < 0 ||
        ::write(fd, without.data(), without.size()) != static_cast<ssize_t>(without.size()))
        return true;  // cannot tell: not decoded
    const bool other = cv::haveImageReader("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    return !other;
}

// Flags for which cv::imread hands the file to GDAL: those with the bit of IMREAD_LOAD_GDAL, but
// IMREAD_UNCHANGED (-1, every bit).
bool gdal(int flags) {
    return flags != cv::IMREAD_UNCHANGED && (flags & cv::IMREAD_LOAD_GDAL) != 0;
}

// With such flags, as with IMREAD_UNCHANGED, OpenCV keeps the decoder's own type (cv::imdecode
// with its own decoders, cv::imread with GDAL's).
bool keeps_type(int flags) { return flags == cv::IMREAD_UNCHANGED || gdal(flags); }

// How many times OpenCV shrinks a picture for `flags` (IMREAD_REDUCED_*, which count only in
// flags above IMREAD_LOAD_GDAL).
int reduction(int flags) {
    if (flags <= cv::IMREAD_LOAD_GDAL) return 1;
    return (flags & cv::IMREAD_REDUCED_GRAYSCALE_2) != 0   ? 2
           : (flags & cv::IMREAD_REDUCED_GRAYSCALE_4) != 0 ? 4
           : (flags & cv::IMREAD_REDUCED_GRAYSCALE_8) != 0 ? 8
                                                           : 1;
}

cv::Mat reduce(const cv::Mat& picture, int denom) {
    if (picture.empty() || denom == 1) return picture;
    cv::Mat reduced;
    cv::resize(picture, reduced, cv::Size(picture.cols / denom, picture.rows / denom), 0, 0,
               cv::INTER_LINEAR_EXACT);
    return reduced;
}

// The file `fd` as cv::imread reads it, but never through GDAL: with IMREAD_LOAD_GDAL, as OpenCV's
// own decoders read it with that flag (their own type, shrunk as the flags ask), which is also
// what cv::imread gives through GDAL where GDAL reads the file as they do.
cv::Mat read_file(int fd, int flags) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (!gdal(flags)) return cv::imread(path, flags);
    return reduce(cv::imread(path, cv::IMREAD_UNCHANGED), reduction(flags));
}

// A file as cv::imread reads it; bytes as cv::imdecode reads them, but that a decoder that reads
// files only (which asked for a temporary file, refused) reads the bytes' file in memory: the same
// decoder on the same bytes, with the same flags.
// `cut` says where the data of a JPEG read from memory ended before its picture was complete
// (see g_cut): no picture then.
cv::Mat decode(Source& source, int flags, Cut& cut) {
    g_bytes = source.bytes;
    g_bytes_size = source.size;
    g_picture = nullptr;
    g_from_memory = false;
    g_multiple_scans = false;
    g_data_ended = false;
    g_cut = Cut::None;
    g_holding = false;
    cv::Mat image;
    if (source.bytes == nullptr) {
        image = read_file(source.fd, flags);
    } else {
        g_temporary_refused.store(false, std::memory_order_relaxed);
        cv::imdecode(
            cv::Mat(1, static_cast<int>(source.size), CV_8U, const_cast<uchar*>(source.bytes)),
            flags, &image);
        // (The library failing on what it read past the data's end, a table or a scan's header
        // cut short between scans, is the data's end too.)
        if (image.empty() && g_from_memory && g_data_ended && g_cut == Cut::None)
            g_cut = g_multiple_scans ? Cut::Scans : Cut::Rows;
        cut = g_cut;
        if (cut != Cut::None) return {};
        if (image.empty() && g_temporary_refused.load(std::memory_order_relaxed)) {
            const int fd = bytes_file(source);
            g_bytes = source.bytes;  // (the heap block it was is freed)
            image = read_file(fd, flags);
        }
    }
    // A JPEG file that lacked only its EOI, read whole, goes without the word; one not read does
    // not.
    if (image.empty()) say_held_back();
    return image;
}

// The channels cv::imread makes of a picture of `stored` channels for `flags`.
int channels_read(int flags, int stored) {
    if (keeps_type(flags)) return stored;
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
// cv::imread would for `flags`: alpha dropped, grey repeated for colour, colour made grey,
// 16-bit samples cut to their high byte unless IMREAD_ANYDEPTH keeps them, and the picture
// reduced as IMREAD_REDUCED_* asks.
cv::Mat convert_stored_pam(const cv::Mat& stored, int flags) {
    cv::Mat samples = stored;
    if (stored.depth() == CV_16U && (flags & cv::IMREAD_ANYDEPTH) == 0) {
        // v >> 8, as OpenCV's decoders take 16-bit samples to 8 bits: the offset keeps
        // convertTo's rounding from ever reaching the next value.
        stored.convertTo(samples, CV_8U, 1.0 / 256, -127.5 / 256);
    }
    cv::Mat out;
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
    // cv::imread shrinks what the decoder gives, in the same way.
    return reduce(out, reduction(flags));
}

// OpenCV's PAM decoder converts samples to another number of channels with loops that miscount:
// the pixels differ, grey made of grey and alpha (or of a narrow picture) is written past the end
// of the picture, and a picture that claims RGB with another number of samples is read past the
// end of its row buffer. Such a picture is decoded as stored and converted here. (Pictures of
// single bits, MAXVAL 1, take another path, which stays within its buffers; the decoder reads
// those of two or four samples only converted.)
cv::Mat decode_pam(Source& source, int flags) {
    Cut cut = Cut::None;  // (a JPEG's only)
    if (!keeps_type(flags)) {
        const cv::Mat stored = decode(source, cv::IMREAD_UNCHANGED, cut);
        if (!stored.empty() && channels_read(flags, stored.channels()) != stored.channels())
            return convert_stored_pam(stored, flags);
    }
    return decode(source, flags, cut);
}

bool pam(const std::string& head) {
    return head.size() >= 3 && head[0] == 'P' && head[1] == '7' &&
           std::isspace(static_cast<unsigned char>(head[2])) != 0;
}

void answer_picture(const cv::Mat& image) {
    const std::uint64_t row = image.cols * image.elemSize();
    // A larger pipe passes a large picture in fewer turns of the two processes (as far as the
    // system allows unprivileged processes: 1 MiB by default).
    constexpr int kPipeBytes = 1 << 20;
    if (row * image.rows > 1 << 16) ::fcntl(confined::kAnswerFd, F_SETPIPE_SZ, kPipeBytes);
    confined::Answer out;
    out.frame(answer::kPicture, answer::kPictureHeaderBytes + row * image.rows);
    out.put(static_cast<std::int32_t>(image.rows));
    out.put(static_cast<std::int32_t>(image.cols));
    out.put(static_cast<std::int32_t>(image.type()));
    if (image.isContinuous()) {
        out.put(image.data, row * image.rows);
    } else {
        for (int y = 0; y < image.rows; ++y) out.put(image.ptr(y), row);
    }
    out.flush();
}

void answer_only(char tag) {
    confined::Answer out;
    out.frame(tag, 0);
    out.flush();
}

// What OpenCV and its codecs' libraries write on stderr while a worker decodes (their reasons for
// refusing data: "can't read data: ...", "libpng error: ..."), kept in a file in memory that
// cannot grow past its first kSaidBytes.
constexpr off_t kSaidBytes = 64 << 10;

void keep_stderr() {
    // One file a worker: each picture's words are written from its start, and read up to where
    // they end.
    static bool kept = false;
    if (kept && ::lseek(STDERR_FILENO, 0, SEEK_SET) == 0) return;
    const int fd = ::memfd_create("stderr", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return;
    kept = ::ftruncate(fd, kSaidBytes) == 0 &&
           ::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0 &&
           ::dup2(fd, STDERR_FILENO) == STDERR_FILENO;
    ::close(fd);
}

// The length of OpenCV's log stamp at the start of `line` ("[ WARN:0@93.591] ": the level, the
// thread and the time since the process started), or 0.
std::size_t log_stamp(std::string_view line) {
    std::size_t at = 0;
    // Passes over the characters `take` takes; how many.
    const auto over = [&](const auto& take) {
        const std::size_t from = at;
        while (at < line.size() && take(static_cast<unsigned char>(line[at]))) ++at;
        return at - from;
    };
    const auto one = [&](char c) { return at < line.size() && line[at] == c && ++at != 0; };
    if (!one('[') || over([](int c) { return c == ' ' || std::isupper(c) != 0; }) == 0 ||
        !one(':') || over([](int c) { return std::isdigit(c) != 0; }) == 0)
        return 0;
    if (one('@')) over([](int c) { return c == '.' || std::isdigit(c) != 0; });
    if (!one(']')) return 0;
    one(' ');
    return at;
}

// `text` without OpenCV's log stamps, whose time differs from read to read: the same bytes then
// give the same words.
std::string without_log_stamps(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line =
            text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        out += line.substr(log_stamp(line));
        text.remove_prefix(line.size());
    }
    return out;
}

// OpenCV's reason for a refusal: the text of its exception, else the last lines written on stderr
// (without their log stamps); trimmed, at most kReasonBytes.
std::string opencv_reason(std::string text) {
    const bool written = text.empty();
    if (written) {
        const off_t end = ::lseek(STDERR_FILENO, 0, SEEK_CUR);
        if (end > 0 && end <= kSaidBytes) {
            text.resize(static_cast<std::size_t>(end));
            const ssize_t got = ::pread(STDERR_FILENO, text.data(), text.size(), 0);
            text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        }
        text = without_log_stamps(text);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0)
        text.pop_back();
    if (text.size() <= answer::kReasonBytes) return text;
    if (!written) return text.substr(0, answer::kReasonBytes);  // its start says where
    text.erase(0, text.size() - answer::kReasonBytes);
    const std::size_t line = text.find('\n');
    return line == std::string::npos ? text : text.substr(line + 1);
}

void answer_text(char tag, std::string_view prefix, std::string_view text) {
    confined::Answer out;
    out.frame(tag, prefix.size() + text.size());
    out.put(prefix.data(), prefix.size());
    out.put(text.data(), text.size());
    out.flush();
}

// The bound of OpenCV's that an exception says refused the picture's size, or 0.
char size_bound(const cv::Exception& e) {
    if (e.err.find("CV_IO_MAX_IMAGE_WIDTH") != std::string::npos) return answer::kWidthBound;
    if (e.err.find("CV_IO_MAX_IMAGE_HEIGHT") != std::string::npos) return answer::kHeightBound;
    if (e.err.find("CV_IO_MAX_IMAGE_PIXELS") != std::string::npos) return answer::kPixelBound;
    return 0;
}

// Decodes the picture the request names and answers. True when the worker may take another: the
// picture decoded without a word from the decoder, nothing of it kept (its bytes given back), and
// no allocation failed on the way.
// Nothing else of one picture reaches the next: the codecs keep no state between pictures, every
// block the allocator hands out is zeroed, the stack below is cleared (confinedChild.h), and what
// was written on stderr for one is not read for another.
bool work(const std::vector<std::string>& args) {
    if (args.empty()) usage();
    g_in_worker.store(true, std::memory_order_relaxed);
    Source source = receive(args);
    const int flags = flag_number(args[1]);
    keep_stderr();
    // DICOM's decoder unpacks the pictures it embeds, writes temporary files, and aborts on
    // some damaged data.
    if (dicom(source.head)) {
        answer_only(answer::kDicom);
        return false;
    }
    cv::Mat image;
    std::string exception;
    Cut cut = Cut::None;
    try {
        image = pam(source.head) ? decode_pam(source, flags) : decode(source, flags, cut);
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) confined::out_of_memory();
        if (const char bound = size_bound(e)) {
            answer_text(answer::kTooLarge, std::string_view(&bound, 1), opencv_reason(e.what()));
            return false;
        }
        exception = e.what();
        image.release();
    } catch (const std::bad_alloc&) {
        confined::out_of_memory();
    }
    if (cut != Cut::None) {
        answer_only(cut == Cut::Rows ? answer::kCutShort : answer::kScansMissing);
        return false;
    }
    if (image.empty()) {
        if (g_allocation_failed.load(std::memory_order_relaxed)) confined::out_of_memory();
        answer_text(answer::kUnreadable, {}, opencv_reason(exception));
        return false;
    }
    answer_picture(image);
    release(source);
    // A decoder that warned (of damaged or cut data), or an allocation that failed, may have left
    // its library in a state no other picture should meet: the worker takes no other.
    return !g_allocation_failed.load(std::memory_order_relaxed) &&
           ::lseek(STDERR_FILENO, 0, SEEK_CUR) == 0;
}

// What every worker shares, set up once: the codec list, and each decoder's libraries with their
// tables and symbols, by decoding a small picture of each format from memory and from a file.
void prepare() {
    // Workers are forked: no pool of threads may run in the server.
    cv::setNumThreads(0);
    cv::Mat picture(48, 64, CV_8UC3);  // JPEG 2000 wants a few levels of resolution
    cv::randu(picture, 0, 256);
    cv::Mat real;
    picture.convertTo(real, CV_32F, 1.0 / 255);
    const char* enabled = std::getenv("OPENCV_IO_ENABLE_OPENEXR");
    const bool exr = enabled != nullptr &&
                     (std::strcmp(enabled, "1") == 0 || std::strcmp(enabled, "true") == 0 ||
                      std::strcmp(enabled, "ON") == 0);
    for (const char* ext : {".png", ".jpg", ".bmp", ".tiff", ".webp", ".ppm", ".pam", ".ras",
                            ".jp2", ".pfm", ".hdr", ".exr"}) {
        const std::string_view e = ext;
        if (e == ".exr" && !exr) continue;  // a disabled decoder would say so on stderr
        const bool floats = e == ".pfm" || e == ".hdr" || e == ".exr";
        std::vector<uchar> bytes;
        try {  // a warm-up only: what fails here fails again in the worker, and is said there
            if (!cv::imencode(ext, floats ? real : picture, bytes)) continue;
            for (const int flags : {cv::IMREAD_UNCHANGED, cv::IMREAD_COLOR, cv::IMREAD_GRAYSCALE})
                cv::imdecode(bytes, flags);
        } catch (...) {  // OpenEXR's encoder throws its own errors (no temporary file, say)
            continue;
        }
        const int fd = ::memfd_create("picture", MFD_CLOEXEC);
        if (fd < 0) continue;
        if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
            try {
                cv::imread("/proc/self/fd/" + std::to_string(fd), cv::IMREAD_COLOR);
            } catch (const cv::Exception&) {
            }
        }
        ::close(fd);
    }
    // What the set-up freed goes back: a worker's first allocations then take fresh pages
    // rather than copying the server's pages they share.
    ::malloc_trim(0);
}

// Heap each worker makes its own before its picture comes: a picture of about five megapixels
// in colour, with the decoders' buffers, is decoded without a page fault.
constexpr std::size_t kReserve = std::size_t{16} << 20;

}  // namespace

int main() { return confined::serve(prepare, work, kReserve); }
