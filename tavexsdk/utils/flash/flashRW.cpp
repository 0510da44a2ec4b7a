/*
 * Drives a platform-specific flash access library through TavexFlashManager and converts its two C
 * records, RectifyConfigFlash and MarkerConfigFlash, to and from Value dicts. The constructor
 * picks the library file from the platform's system, machine and lib_dir, loads it, and binds each
 * name in kFns to the symbols_ slot with the same Fn index. A failed load only prints a message
 * and leaves the manager without a library, so later calls throw from symbol(). Most operations
 * take mutex_, return early when the index or serial is absent, hand a record or buffer to the
 * library through call_bool or call_void, and convert what comes back. The records are passed by
 * pointer, so their layout must match the library's.
 */
#include "utils/flash/flashRW.h"

#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/utsname.h>
#endif

#include "utils/errors.h"
#include "utils/paths.h"
#include "utils/value/utf8.h"
#include "utils/value/valueConvert.h"

namespace tavex {

// ---- records -----------------------------------------------------------------------------------

namespace {

// numpy's text form of an integer array: values right-aligned to one width, blank-separated,
// nested brackets with a blank line between blocks of the outer axes.
void format_block(std::ostream& out, const int32_t* data, const std::vector<int64_t>& shape,
                  std::size_t axis, std::size_t width) {
    // Prints one bracketed level per call: on the last axis the values, each padded to width;
    // otherwise the sub-blocks, recursing with the data pointer advanced by stride (the product of
    // the later axes). For shape {2, 3} holding 1..6 with width 1 the result is "[[1 2 3]\n [4 5
    // 6]]".
    out << '[';
    int64_t n = shape[axis];
    int64_t stride = 1;
    for (std::size_t a = axis + 1; a < shape.size(); ++a) stride *= shape[a];
    for (int64_t i = 0; i < n; ++i) {
        if (axis + 1 == shape.size()) {
            if (i) out << ' ';
            std::string text = std::to_string(data[i]);
            out << std::string(width - text.size(), ' ') << text;
        } else {
            if (i) {
                // Between sub-blocks it writes one newline per remaining inner axis, so a 3-D
                // array gets a blank line between its 2-D blocks, then indents to the current
                // depth.
                out << std::string(shape.size() - axis - 1, '\n') << std::string(axis + 1, ' ');
            }
            format_block(out, data + i * stride, shape, axis + 1, width);
        }
    }
    out << ']';
}

std::string format_int_array(const int32_t* data, const std::vector<int64_t>& shape) {
    std::size_t count = 1;
    for (int64_t d : shape) count *= static_cast<std::size_t>(d);
    // An array with no elements prints as "[]" without recursing.
    if (count == 0) return "[]";
    std::size_t width = 0;
    // width is the longest decimal text, minus sign included, so the padding in format_block never
    // underflows. For example, -5 and 12 give width 2 and "[-5 12]".
    for (std::size_t i = 0; i < count; ++i) width = std::max(width, std::to_string(data[i]).size());
    std::ostringstream out;
    format_block(out, data, shape, 0, width);
    return out.str();
}

// The grid's element count after checking the sizes the device reported.
std::size_t checked_grid_count(int32_t rows, int32_t cols) {
    // Multiplied in 64 bits so two int32 sizes cannot overflow. A negative product means exactly
    // one side is negative. Two negatives give a positive product that the range check catches:
    // rows -2 with cols 3 gives "negative dimensions", while rows -2 with cols -3 gives the
    // out-of-range message.
    int64_t points = int64_t{rows} * cols;
    if (points < 0) throw ValueError("negative dimensions are not allowed");
    if (rows < 0 || cols < 0 || rows > kMaxFlashGridSide || cols > kMaxFlashGridSide ||
        points > kMaxFlashGridPoints) {
        throw ValueError("flash grid size out of range: rows " + std::to_string(rows) + ", cols " +
                         std::to_string(cols));
    }
    // Two int32 values per grid point: 4 rows by 5 cols give 40 values.
    return static_cast<std::size_t>(points) * 2;
}

NdArray copy_grid(const RectifyConfigFlash& rec) {
    std::size_t count = checked_grid_count(rec.rows, rec.cols);
    // The copy has shape (cols, rows, 2), the order in which the values are taken from base_grid.
    NdArray grid(DType::I32, {rec.cols, rec.rows, 2});
    // Skipped when rows or cols is zero, which gives an empty array.
    if (count) std::memcpy(grid.data(), rec.base_grid, count * sizeof(int32_t));
    return grid;
}

// Low 32 bits, as a C int32 field stores an integer.
int32_t wrap32(int64_t i) { return static_cast<int32_t>(static_cast<uint32_t>(i)); }

// Empty means None or a zero-size str, bytes, list, tuple or dict. Numbers, including 0 and False,
// are never empty. saveMarkerConfig skips fields whose value is empty.
bool is_empty(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::None:
            return true;
        case Value::Kind::Str:
        case Value::Kind::Bytes:
        case Value::Kind::List:
        case Value::Kind::Tuple:
        case Value::Kind::Dict:
            return v.size() == 0;
        default:
            return false;
    }
}

std::string buffer_text(const char* buf, std::size_t size) {
    // The text ends at the first NUL or at size, whichever comes first, so a buffer filled to the
    // end without a terminator is still read within bounds.
    std::size_t n = strnlen(buf, size);
    std::string text(buf, n);
    if (utf8::find_invalid(text) != std::string::npos) {
        // UnicodeError derives from ValueError, so callers catching ValueError also see invalid
        // text.
        throw UnicodeError("flash text is not valid UTF-8");
    }
    return text;
}

}  // namespace

// The scalar fields and padding are printed even when base_grid is null; only the grid is replaced
// by the error line. copy_grid may throw ValueError for out-of-range rows or cols.
void RectifyConfigFlash::print_fields(std::ostream& out) const {
    out << "Rotation: " << py_float_repr(rot) << '\n';
    out << "Translation: (" << py_float_repr(trans_x) << ", " << py_float_repr(trans_y) << ")\n";
    out << "Scale: " << py_float_repr(scale) << '\n';
    out << "Rows: " << rows << ", Cols: " << cols << '\n';
    out << "padding: " << format_int_array(padding, {4}) << '\n';
    if (!base_grid) {
        out << "Error: base_grid is NULL" << std::endl;
        return;
    }
    const NdArray grid = copy_grid(*this);
    out << "Base Grid Data:\n" << format_int_array(grid.ptr<int32_t>(), grid.shape()) << '\n';
}

void RectifyConfigFlash::print_fields() const { print_fields(std::cout); }

// Returns a copy, so the array stays valid after the record or the memory it points to is gone.
std::optional<NdArray> RectifyConfigFlash::read_base_grid() const {
    if (!base_grid) {
        std::cout << "Error: base_grid is NULL" << std::endl;
        return std::nullopt;
    }
    return copy_grid(*this);
}

Value RectifyConfigFlash::to_dict() const {
    if (!base_grid) throw ValueError("NULL pointer access");
    NdArray grid = copy_grid(*this);
    // rows and cols are not keys of the dict; they survive only as the grid's shape (cols, rows,
    // 2). Floats are widened to double.
    return Value::dict({
        {"rot", static_cast<double>(rot)},
        {"trans_x", static_cast<double>(trans_x)},
        {"trans_y", static_cast<double>(trans_y)},
        {"scale", static_cast<double>(scale)},
        {"padding", Value::list({padding[0], padding[1], padding[2], padding[3]})},
        {"base_grid", std::move(grid)},
    });
}

RectifyConfigFlash RectifyConfigFlash::from_dict(const Value& data, NdArray& grid) {
    RectifyConfigFlash rec;
    auto number = [&](const char* key, float& field) {
        if (const Value* v = data.get(key)) field = static_cast<float>(v->as_float());
    };
    auto integer = [&](const char* key, int32_t& field) {
        if (const Value* v = data.get(key)) {
            // bool is accepted as an integer, as in Python. Floats and other kinds are a TypeError
            // naming the key.
            if (!v->is_int() && !v->is_bool()) {
                throw TypeError(std::string("int expected instead of ") + v->type_name() + " for " +
                                key);
            }
            // Only the low 32 bits are kept: 4294967301 (2^32 + 5) gives 5, and 2147483648 gives
            // -2147483648.
            field = wrap32(v->as_int());
        }
    };
    number("rot", rec.rot);
    number("trans_x", rec.trans_x);
    number("trans_y", rec.trans_y);
    number("scale", rec.scale);
    if (const Value* v = data.get("padding")) {
        std::vector<int64_t> values;
        // Padding may be an array of any numeric dtype or any sequence of ints. Fewer than four
        // values fill the first slots and leave the rest at their defaults.
        if (v->is_array()) {
            const NdArray& a = v->as_array();
            for (std::size_t i = 0; i < a.size(); ++i)
                values.push_back(static_cast<int64_t>(a.at_flat(i)));
        } else {
            for (const Value& item : v->items()) values.push_back(item.as_int());
        }
        if (values.size() > 4) throw ValueError("padding holds at most four values");
        for (std::size_t i = 0; i < values.size(); ++i) rec.padding[i] = wrap32(values[i]);
    }
    integer("rows", rec.rows);
    integer("cols", rec.cols);
    // A None base_grid counts as absent and leaves rec.base_grid at its default.
    if (const Value* v = data.get("base_grid"); v && !v->is_none()) {
        if (!v->is_array() || v->as_array().dtype() != DType::I32) {
            throw TypeError("base_grid must be an int32 array, got " + v->type_name());
        }
        grid = v->as_array();
        // The library reads rows x cols x 2 values from the pointer: never hand it a shorter block.
        if (grid.size() < checked_grid_count(rec.rows, rec.cols)) {
            throw ValueError("base_grid holds fewer values than rows x cols x 2");
        }
        rec.base_grid = grid.ptr<int32_t>();
    }
    return rec;
}

const std::vector<MarkerConfigFlash::Field>& MarkerConfigFlash::fields() {
    // Holds the name, float flag and byte offset of each field, in the order used for printing,
    // for building dicts and for reading a dict back. theta is the only float; every other field
    // is handled as int32.
    static const std::vector<Field> kFields = {
        {"x0", false, offsetof(MarkerConfigFlash, x0)},
        {"y0", false, offsetof(MarkerConfigFlash, y0)},
        {"dx", false, offsetof(MarkerConfigFlash, dx)},
        {"dy", false, offsetof(MarkerConfigFlash, dy)},
        {"theta", true, offsetof(MarkerConfigFlash, theta)},
        {"ncol", false, offsetof(MarkerConfigFlash, ncol)},
        {"nrow", false, offsetof(MarkerConfigFlash, nrow)},
        {"width", false, offsetof(MarkerConfigFlash, width)},
        {"height", false, offsetof(MarkerConfigFlash, height)},
        {"lower_threshold", false, offsetof(MarkerConfigFlash, lower_threshold)},
        {"min_area", false, offsetof(MarkerConfigFlash, min_area)},
    };
    return kFields;
}

namespace {

Value marker_field(const MarkerConfigFlash& rec, const MarkerConfigFlash::Field& f) {
    // Copied with memcpy from the field's offset rather than through a cast, so no aliasing or
    // alignment assumption is made.
    const char* base = reinterpret_cast<const char*>(&rec) + f.offset;
    if (f.is_float) {
        float v;
        std::memcpy(&v, base, sizeof v);
        return static_cast<double>(v);
    }
    int32_t v;
    std::memcpy(&v, base, sizeof v);
    return static_cast<int64_t>(v);
}

}  // namespace

void MarkerConfigFlash::print_fields(std::ostream& out) const {
    for (const Field& f : fields())
        out << f.name << ": " << py_repr(marker_field(*this, f)) << '\n';
}

void MarkerConfigFlash::print_fields() const { print_fields(std::cout); }

Value MarkerConfigFlash::to_dict() const {
    Value map = Value::dict();
    for (const Field& f : fields()) map.set(std::string(f.name), marker_field(*this, f));
    return map;
}

bool MarkerConfigFlash::all_zero() const {
    // Compares every byte of the record with a value-initialised one. The readers use this to
    // treat a record the library left at zero as "nothing found".
    static const MarkerConfigFlash zero{};
    return std::memcmp(this, &zero, sizeof zero) == 0;
}

// ---- library loading ---------------------------------------------------------------------------

FlashPlatform default_flash_platform() {
    // On Linux, machine is the uname text, such as "x86_64" or "aarch64". On Windows, any
    // architecture other than ARM64 is reported as "AMD64".
    FlashPlatform p;
#ifdef _WIN32
    p.system = "windows";
    SYSTEM_INFO info;
    GetNativeSystemInfo(&info);
    p.machine = info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "ARM64" : "AMD64";
#else
    struct utsname name {};
    uname(&name);
    p.system = "linux";
    p.machine = name.machine;
#endif
    p.lib_dir = lib_dir();
    return p;
}

// Each value indexes both kFns and symbols_, so the order here and in kFns must stay the same;
// kFnCount is the table size.
enum TavexFlashManager::Fn : int {
    kReadMarkerConfig,
    kSaveMarkerConfig,
    kReadRectifyConfig,
    kSaveRectifyConfig,
    kSetSensorType,
    kGetSensorType,
    kSaveExtraParams,
    kReadExtraParams,
    kGetLibVersion,
    kGetSensorTypeSn,
    kEnableDebug,
    kReadExtraParamsSn,
    kReadRectifyConfigSn,
    kReadMarkerConfigSn,
    kSaveMarkerConfigSn,
    kSaveRectifyConfigSn,
    kSetSensorTypeSn,
    kSaveExtraParamsSn,
    kFnCount,
};

namespace {

struct FnInfo {
    const char* name;
    bool returns_bool;
};

// Binding order and result types of the latest build.
constexpr FnInfo kFns[] = {
    {"ReadMarkerConfig", true},    {"SaveMarkerConfig", false},  {"ReadRectifyConfig", true},
    {"SaveRectifyConfig", true},   {"SetSensorType", false},     {"GetSensorType", true},
    {"SaveExtraParams", false},    {"ReadExtraParams", true},    {"GetLibVersion", false},
    {"GetSensorTypeSn", true},     {"EnableDebug", false},       {"ReadExtraParamsSn", true},
    {"ReadRectifyConfigSn", true}, {"ReadMarkerConfigSn", true}, {"SaveMarkerConfigSn", true},
    {"SaveRectifyConfigSn", true}, {"SetSensorTypeSn", true},    {"SaveExtraParamsSn", true},
};

}  // namespace

// Owns the loader handle of one library. find returns the exported address for a name, or null
// when the library has no such symbol.
struct TavexFlashManager::Library {
    void* handle = nullptr;

    void* find(const char* name) const {
#ifdef _WIN32
        return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
#else
        return dlsym(handle, name);
#endif
    }

    // Loads one file by its absolute path only; throws OSError with the loader's reason.
    static std::shared_ptr<Library> open(const std::filesystem::path& path) {
        auto lib = std::make_shared<Library>();
#ifdef _WIN32
        // With an absolute path, LOAD_WITH_ALTERED_SEARCH_PATH makes Windows look for the DLL's
        // own dependencies in its directory first.
        lib->handle = LoadLibraryExW(std::filesystem::absolute(path).wstring().c_str(), nullptr,
                                     LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!lib->handle) throw OSError("cannot load " + path.string());
#else
        // RTLD_NOW resolves every symbol at load time, so missing dependencies fail here instead
        // of at the first call. RTLD_LOCAL keeps its symbols out of lookups made for other
        // libraries.
        lib->handle = dlopen(std::filesystem::absolute(path).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib->handle) {
            const char* reason = dlerror();
            throw OSError(reason ? reason : ("cannot load " + path.string()));
        }
#endif
        return lib;
    }
};

// symbols_ is sized to kFnCount before anything is loaded, so indexing by Fn stays valid even when
// loading fails.
TavexFlashManager::TavexFlashManager(FlashPlatform platform)
    : platform_(std::move(platform)), symbols_(kFnCount) {
    _init_latest_flash_manager();
}

namespace {

struct LibraryFiles {
    std::filesystem::path main;
    std::optional<std::filesystem::path> support;  // loaded after the main file, not held
};

// Maps the platform to files under lib_dir. linux/x86_64 with legacy gives
// linux_64/TavexWrapper_legacy.so, Windows on any machine uses win_x86/QuenLib.dll plus
// DorLib.dll, and any other pair gives nullopt.
std::optional<LibraryFiles> library_files(const FlashPlatform& p, bool legacy) {
    const std::string suffix = legacy ? "_legacy" : "";
    if (p.system == "linux" && p.machine == "x86_64") {
        return LibraryFiles{p.lib_dir / "linux_64" / ("TavexWrapper" + suffix + ".so"), {}};
    }
    if (p.system == "linux" && p.machine == "aarch64") {
        return LibraryFiles{p.lib_dir / "arm_64" / ("TavexWrapper" + suffix + ".so"), {}};
    }
    if (p.system == "windows") {
        return LibraryFiles{p.lib_dir / "win_x86" / ("QuenLib" + suffix + ".dll"),
                            p.lib_dir / "win_x86" / "DorLib.dll"};
    }
    return std::nullopt;
}

}  // namespace

// Never throws: an unsupported platform or any loading error is printed and swallowed. If the main
// file fails to open, library_ and symbols_ keep their previous values. Once it opens, the old
// symbols are dropped because their addresses belong to the previous library.
void TavexFlashManager::load(bool legacy) {
    try {
        auto files = library_files(platform_, legacy);
        if (!files) {
            std::cout << "Do not support " << platform_.system << "-" << platform_.machine
                      << " platform" << std::endl;
        } else {
            library_ = Library::open(files->main);
            symbols_.assign(kFnCount, Symbol{});
            // The support library is opened after the main one and its handle object is not kept.
            // An error here still leaves the new main library in place with empty symbols.
            if (files->support) Library::open(*files->support);
        }
    } catch (const std::exception&) {
        std::cout << (legacy ? "Failed to load compat flash reading function."
                             : "Failed to load flash reading function.")
                  << std::endl;
    }
}

// Looks the name up in the held library and stores its address together with the result type.
// Throws AttributeError when no library is held or the name is missing.
void TavexFlashManager::bind(Fn fn, bool returns_bool) {
    if (!library_) throw AttributeError("no flash library is loaded");
    void* address = library_->find(kFns[fn].name);
    if (!address) throw AttributeError(std::string("function '") + kFns[fn].name + "' not found");
    symbols_[fn] = Symbol{address, returns_bool};
}

void TavexFlashManager::_init_latest_flash_manager() {
    std::lock_guard lock(mutex_);
    load(false);
    if (!library_) return;
    // Without a library the manager still exists but is empty: each later call throws RuntimeError
    // from symbol(). A missing function makes bind throw, which propagates out of the constructor.
    for (int fn = 0; fn < kFnCount; ++fn) bind(static_cast<Fn>(fn), kFns[fn].returns_bool);
}

void TavexFlashManager::_init_deprecate_flash_manager() {
    std::lock_guard lock(mutex_);
    // With no library held at all, the binds below throw AttributeError.
    load(true);
    // The legacy readers report nothing: bound without a result, on whatever build is held.
    for (Fn fn : {kReadMarkerConfig, kReadRectifyConfig, kGetSensorType}) bind(fn, false);
}

bool TavexFlashManager::has_library() const {
    std::lock_guard lock(mutex_);
    return library_ != nullptr;
}

bool TavexFlashManager::use_legacy() const {
    std::lock_guard lock(mutex_);
    return use_legacy_;
}

// RuntimeError when nothing is loaded; AttributeError when this function was never bound.
const TavexFlashManager::Symbol& TavexFlashManager::symbol(Fn fn) const {
    if (!library_) throw RuntimeError("no flash library is loaded");
    const Symbol& s = symbols_[fn];
    if (!s.address) throw AttributeError(std::string("function '") + kFns[fn].name + "' not found");
    return s;
}

// The function type is built from the argument types at the call site, so each caller must pass
// exactly the types the library expects; remap_marker_index yields long, so marker reads pass a
// long. A slot bound without a result is called as void and reported as false, which is why the
// legacy readers ignore the result.
template <class... Args>
bool TavexFlashManager::call_bool(Fn fn, Args... args) const {
    const Symbol& s = symbol(fn);
    if (s.returns_bool) return reinterpret_cast<bool (*)(Args...)>(s.address)(args...);
    reinterpret_cast<void (*)(Args...)>(s.address)(args...);
    return false;
}

template <class... Args>
void TavexFlashManager::call_void(Fn fn, Args... args) const {
    const Symbol& s = symbol(fn);
    // The result is discarded; returns_bool only decides which function type is used for the call.
    if (s.returns_bool) {
        reinterpret_cast<bool (*)(Args...)>(s.address)(args...);
    } else {
        reinterpret_cast<void (*)(Args...)>(s.address)(args...);
    }
}

void TavexFlashManager::use_latest_lib() {
    // Rebinds the whole latest table only after a switch to the legacy build; otherwise it does
    // nothing.
    if (use_legacy_) {
        _init_latest_flash_manager();
        use_legacy_ = false;
    }
}

void TavexFlashManager::print_fallback() {
    std::cout << "new flash read fail, fallback." << std::endl;
}

// ---- operations --------------------------------------------------------------------------------

namespace {

// Size of the zero-filled text buffers handed to the library for sensor type and version strings.
constexpr std::size_t kTextSize = 128;

// Indices 121, 123, 125, ... map to 0, 1, 2, ...; 122 and every index below 121 pass through
// unchanged.
long remap_marker_index(long index) {
    if (index >= 121 && (index - 121) % 2 == 0) return (index - 121) / 2;
    return index;
}

// The count travels as one byte, so 0..255 is allowed. 256 or more is a ValueError rather than a
// wrapped count.
uint8_t checked_length(int length) {
    if (length < 0) throw ValueError("negative length: " + std::to_string(length));
    if (length > 255) throw ValueError("at most 255 extra parameters: " + std::to_string(length));
    return static_cast<uint8_t>(length);
}

std::vector<double> widen(const std::vector<float>& values) {
    return std::vector<double>(values.begin(), values.end());
}

}  // namespace

std::optional<Value> TavexFlashManager::readMarkerConfig(FlashIndex device_number) {
    std::lock_guard lock(mutex_);
    if (!device_number) return std::nullopt;
    MarkerConfigFlash rec;
    // A false result and an all-zero record both mean there is no marker configuration for this
    // camera.
    if (!call_bool(kReadMarkerConfig, remap_marker_index(*device_number), &rec))
        return std::nullopt;
    if (rec.all_zero()) return std::nullopt;
    return rec.to_dict();
}

std::optional<Value> TavexFlashManager::readMarkerConfigLegacy(FlashIndex device_number) {
    std::lock_guard lock(mutex_);
    if (!device_number) return std::nullopt;
    MarkerConfigFlash rec;
    call_bool(kReadMarkerConfig, remap_marker_index(*device_number), &rec);
    // The legacy build cannot say it found nothing; a record it left all zero is that answer.
    if (rec.all_zero()) return std::nullopt;
    return rec.to_dict();
}

std::optional<Value> TavexFlashManager::readMarkerConfigSn(const FlashSerial& serial_number) {
    std::lock_guard lock(mutex_);
    if (!serial_number) return std::nullopt;
    MarkerConfigFlash rec;
    if (!call_bool(kReadMarkerConfigSn, serial_number->c_str(), &rec)) return std::nullopt;
    if (rec.all_zero()) return std::nullopt;
    return rec.to_dict();
}

std::optional<Value> TavexFlashManager::readRectifyConfig(FlashIndex device_number) {
    std::lock_guard lock(mutex_);
    if (!device_number) return std::nullopt;
    RectifyConfigFlash rec;
    // A record that comes back with a null base_grid makes to_dict throw ValueError.
    if (!call_bool(kReadRectifyConfig, *device_number, &rec)) return std::nullopt;
    return rec.to_dict();
}

std::optional<Value> TavexFlashManager::readRectifyConfigLegacy(FlashIndex device_number) {
    std::lock_guard lock(mutex_);
    if (!device_number) return std::nullopt;
    RectifyConfigFlash rec;
    // The result is ignored and the record is converted whatever the library did, so a record it
    // did not fill still reaches to_dict, which throws when base_grid is null.
    call_bool(kReadRectifyConfig, *device_number, &rec);
    return rec.to_dict();
}

std::optional<Value> TavexFlashManager::readRectifyConfigSn(const FlashSerial& serial_number) {
    std::lock_guard lock(mutex_);
    if (!serial_number) return std::nullopt;
    RectifyConfigFlash rec;
    if (!call_bool(kReadRectifyConfigSn, serial_number->c_str(), &rec)) return std::nullopt;
    return rec.to_dict();
}

std::optional<std::string> TavexFlashManager::getSensorType(FlashIndex device_number) {
    std::lock_guard lock(mutex_);
    if (!device_number) return std::nullopt;
    // Zero-filled, so a buffer the library leaves untouched reads as an empty string.
    char buf[kTextSize] = {};
    if (!call_bool(kGetSensorType, *device_number, buf)) return std::nullopt;
    return buffer_text(buf, sizeof buf);
}

std::optional<std::string> TavexFlashManager::getSensorTypeLegacy(FlashIndex device_number) {
    std::lock_guard lock(mutex_);
    if (!device_number) return std::nullopt;
    char buf[kTextSize] = {};
    call_bool(kGetSensorType, *device_number, buf);
    return buffer_text(buf, sizeof buf);
}

std::optional<std::string> TavexFlashManager::getSensorTypeSn(const FlashSerial& serial_number) {
    std::lock_guard lock(mutex_);
    if (!serial_number) return std::nullopt;
    char buf[kTextSize] = {};
    if (!call_bool(kGetSensorTypeSn, serial_number->c_str(), buf)) return std::nullopt;
    return buffer_text(buf, sizeof buf);
}

std::optional<std::vector<double>> TavexFlashManager::readExtraParams(FlashIndex device_number,
                                                                      int length) {
    std::lock_guard lock(mutex_);
    if (!device_number) return std::nullopt;
    // Validated before the call: length 4 asks the library for four floats into a buffer of
    // exactly four.
    uint8_t count = checked_length(length);
    std::vector<float> values(count);
    if (!call_bool(kReadExtraParams, *device_number, values.data(), count)) return std::nullopt;
    // Widened to double, so the float rounding stays visible: 0.1f becomes 0.10000000149011612.
    return widen(values);
}

std::optional<std::vector<double>> TavexFlashManager::readExtraParamsLegacy(
    FlashIndex device_number, int /*length*/) {
    // Makes no library call and takes no lock: any present index gives four 1.0 values, whatever
    // length asks for.
    if (!device_number) return std::nullopt;
    return std::vector<double>{1.0, 1.0, 1.0, 1.0};
}

std::optional<std::vector<double>> TavexFlashManager::readExtraParamsSn(
    const FlashSerial& serial_number, int length) {
    std::lock_guard lock(mutex_);
    if (!serial_number) return std::nullopt;
    uint8_t count = checked_length(length);
    std::vector<float> values(count);
    if (!call_bool(kReadExtraParamsSn, serial_number->c_str(), values.data(), count)) {
        return std::nullopt;
    }
    return widen(values);
}

std::string TavexFlashManager::getLibVersion() {
    std::lock_guard lock(mutex_);
    char buf[kTextSize] = {};
    // The library writes into buf; any result it returns is not used.
    call_void(kGetLibVersion, buf);
    return buffer_text(buf, sizeof buf);
}

void TavexFlashManager::saveMarkerConfig(FlashIndex device_number, const Value& data_dict) {
    std::lock_guard lock(mutex_);
    // Every write first switches back to the latest library when the legacy one is active.
    use_latest_lib();
    MarkerConfigFlash rec;
    for (const MarkerConfigFlash::Field& f : MarkerConfigFlash::fields()) {
        const Value* v = data_dict.get(std::string(f.name));
        // Missing or empty values leave the field as the record had it. Values are converted with
        // py_float or py_int, which may throw before anything is written.
        if (!v || is_empty(*v)) continue;
        char* target = reinterpret_cast<char*>(&rec) + f.offset;
        if (f.is_float) {
            float x = static_cast<float>(py_float(*v));
            std::memcpy(target, &x, sizeof x);
        } else {
            int32_t x = wrap32(py_int(*v));
            std::memcpy(target, &x, sizeof x);
        }
    }
    // Checked only after the conversions, so a bad value is reported before a missing index.
    if (!device_number) throw TypeError("the camera index of a flash write must be an integer");
    call_void(kSaveMarkerConfig, *device_number, &rec);
}

void TavexFlashManager::saveRectifyConfig(FlashIndex device_number, const Value& data_dict) {
    std::lock_guard lock(mutex_);
    use_latest_lib();
    // Unlike saveMarkerConfig, an absent index returns silently here.
    if (!device_number) return;
    NdArray grid;
    // grid holds the array that rec.base_grid points into and lives until the library call
    // returns.
    RectifyConfigFlash rec = RectifyConfigFlash::from_dict(data_dict, grid);
    if (!call_bool(kSaveRectifyConfig, *device_number, &rec)) {
        throw RuntimeError("the flash refused the rectification record of camera " +
                           std::to_string(*device_number));
    }
}

void TavexFlashManager::setSensorType(FlashIndex device_number, std::string_view sensor_type) {
    std::lock_guard lock(mutex_);
    use_latest_lib();
    if (!device_number) return;
    std::string name(sensor_type);
    call_void(kSetSensorType, *device_number, name.c_str());
}

void TavexFlashManager::saveExtraParams(FlashIndex device_number,
                                        const std::vector<double>& float_data) {
    std::lock_guard lock(mutex_);
    use_latest_lib();
    if (!device_number) return;
    // Sizes above 256 are capped at 256 only so that checked_length throws ValueError for them:
    // 300 values give 256 and a ValueError, while 4 values give a count of 4. The doubles are
    // narrowed to float.
    uint8_t count = checked_length(static_cast<int>(std::min<std::size_t>(float_data.size(), 256)));
    std::vector<float> values(float_data.begin(), float_data.end());
    call_void(kSaveExtraParams, *device_number, values.data(), count);
}

// The serial-number reader and the legacy index reader are handed to _read_with_legacy as
// callables, which run while the lock taken here is held.
std::optional<std::string> TavexFlashManager::getSensorTypeCompat(const FlashSerial& serial_number,
                                                                  FlashIndex cam_id) {
    std::lock_guard lock(mutex_);
    use_latest_lib();
    return _read_with_legacy<std::string>([&] { return getSensorTypeSn(serial_number); },
                                          [&] { return getSensorTypeLegacy(cam_id); });
}

std::optional<Value> TavexFlashManager::readMarkerConfigCompat(const FlashSerial& serial_number,
                                                               FlashIndex cam_id) {
    std::lock_guard lock(mutex_);
    use_latest_lib();
    return _read_with_legacy<Value>([&] { return readMarkerConfigSn(serial_number); },
                                    [&] { return readMarkerConfigLegacy(cam_id); });
}

std::optional<Value> TavexFlashManager::readRectifyConfigCompat(const FlashSerial& serial_number,
                                                                FlashIndex cam_id) {
    std::lock_guard lock(mutex_);
    use_latest_lib();
    return _read_with_legacy<Value>([&] { return readRectifyConfigSn(serial_number); },
                                    [&] { return readRectifyConfigLegacy(cam_id); });
}

std::optional<std::vector<double>> TavexFlashManager::readExtraParamsCompat(
    const FlashSerial& serial_number, FlashIndex cam_id, int length) {
    std::lock_guard lock(mutex_);
    use_latest_lib();
    return _read_with_legacy<std::vector<double>>(
        [&] { return readExtraParamsSn(serial_number, length); },
        [&] { return readExtraParamsLegacy(cam_id, length); });
}

// Built on first use with thread-safe static initialisation, which loads and binds the latest
// library once for the whole process.
TavexFlashManager& tavex_flash_manager() {
    static TavexFlashManager manager;
    return manager;
}

}  // namespace tavex
