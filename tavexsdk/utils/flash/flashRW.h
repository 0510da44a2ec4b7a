// The sensor's flash: the two fixed-layout records the maker's native library fills or stores, and
// the process-wide manager that loads that library (a latest and a legacy build) and calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/value/value.h"

namespace tavex {

// A camera index as the library takes it (a C long). nullopt stands for a key that is no integer:
// the readers and most writers then return nothing without calling the library.
using FlashIndex = std::optional<long>;
using FlashSerial = std::optional<std::string>;

// Grids from the device larger than this are refused rather than trusted.
inline constexpr int32_t kMaxFlashGridSide = 4096;
inline constexpr int64_t kMaxFlashGridPoints = int64_t{1} << 20;

// One field of the marker record. Declared outside the packed records so that its own members
// keep their natural alignment.
struct MarkerFlashField {
    std::string_view name;
    bool is_float;
    std::size_t offset;
};

// The records are shared byte for byte with the native library: packed, native byte order.
#pragma pack(push, 1)

struct RectifyConfigFlash {
    float rot = 0.0f;
    float trans_x = 0.0f;
    float trans_y = 0.0f;
    float scale = 0.0f;
    int32_t padding[4] = {0, 0, 0, 0};
    int32_t rows = 0;              // second dimension of the grid
    int32_t cols = 0;              // first dimension of the grid
    int32_t* base_grid = nullptr;  // cols x rows x 2 values, row-major

    // "Rotation: ...", "Translation: (...)", "Scale: ...", "Rows: ..., Cols: ...", "padding:
    // [...]", then the grid (or the null-grid message).
    void print_fields(std::ostream& out) const;
    void print_fields() const;
    // A copy of the grid, shape (cols, rows, 2) int32; prints "Error: base_grid is NULL" and gives
    // nullopt for a null pointer. Sizes that are negative or beyond the bounds throw ValueError.
    std::optional<NdArray> read_base_grid() const;
    // {"rot", "trans_x", "trans_y", "scale", "padding", "base_grid"}; the grid is copied, so the
    // map outlives the library's memory. A null grid pointer throws ValueError.
    Value to_dict() const;
    // Built from the save map ("rot", "trans_x", "trans_y", "scale" numbers, "padding" four int32,
    // "rows", "cols" integers, "base_grid" int32 array); absent keys stay zero. The record points
    // into `grid`, which the caller keeps alive for as long as the record is used.
    static RectifyConfigFlash from_dict(const Value& data, NdArray& grid);
};

struct MarkerConfigFlash {
    int32_t x0 = 0;
    int32_t y0 = 0;
    int32_t dx = 0;
    int32_t dy = 0;
    float theta = 0.0f;
    int32_t ncol = 0;
    int32_t nrow = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t lower_threshold = 0;
    int32_t min_area = 0;

    using Field = MarkerFlashField;
    static const std::vector<Field>& fields();  // declaration order

    void print_fields(std::ostream& out) const;  // "name: value", one line per field
    void print_fields() const;
    Value to_dict() const;  // field name -> int (theta: the float widened)
    bool all_zero() const;
};

#pragma pack(pop)

static_assert(sizeof(RectifyConfigFlash) == 48);
static_assert(offsetof(RectifyConfigFlash, rows) == 32);
static_assert(offsetof(RectifyConfigFlash, base_grid) == 40);
static_assert(sizeof(MarkerConfigFlash) == 44);
static_assert(offsetof(MarkerConfigFlash, theta) == 16);

// Where the library is looked for: lib/<platform>/ under `lib_dir`, the platform chosen from the
// operating system ("linux", "windows") and the processor ("x86_64", "aarch64").
struct FlashPlatform {
    std::string system;
    std::string machine;
    std::filesystem::path lib_dir;
};
FlashPlatform default_flash_platform();  // this machine and the package's lib folder

// The one gateway to the native flash library. Construction loads the latest build; a compatible
// read whose read by serial number gives nothing prints "new flash read fail, fallback." and
// switches to the legacy build; the next writer or compatible read switches back. Libraries are
// never unloaded. Every operation holds the manager's lock, so concurrent callers are serialised.
class TavexFlashManager {
public:
    explicit TavexFlashManager(FlashPlatform platform = default_flash_platform());
    TavexFlashManager(const TavexFlashManager&) = delete;
    TavexFlashManager& operator=(const TavexFlashManager&) = delete;

    void _init_latest_flash_manager();
    void _init_deprecate_flash_manager();
    bool has_library() const;  // a build is held
    bool use_legacy() const;   // the legacy build is current after a fallback

    // Latest form by index: nothing when the library reports failure. A marker record that the
    // library left all zero is no data.
    std::optional<Value> readMarkerConfig(FlashIndex device_number);
    std::optional<Value> readRectifyConfig(FlashIndex device_number);
    std::optional<std::string> getSensorType(FlashIndex device_number);
    std::optional<std::vector<double>> readExtraParams(FlashIndex device_number, int length = 4);

    // Legacy form by index: the library reports nothing, so the record is taken as the call left it
    // (an unfilled marker record is still no data; an unfilled rectify record throws ValueError).
    std::optional<Value> readMarkerConfigLegacy(FlashIndex device_number);
    std::optional<Value> readRectifyConfigLegacy(FlashIndex device_number);
    std::optional<std::string> getSensorTypeLegacy(FlashIndex device_number);
    // No native call: four values 1.0 whatever `length` says.
    std::optional<std::vector<double>> readExtraParamsLegacy(FlashIndex device_number,
                                                             int length = 4);

    // Latest form by serial number.
    std::optional<std::string> getSensorTypeSn(const FlashSerial& serial_number);
    std::optional<Value> readMarkerConfigSn(const FlashSerial& serial_number);
    std::optional<Value> readRectifyConfigSn(const FlashSerial& serial_number);
    std::optional<std::vector<double>> readExtraParamsSn(const FlashSerial& serial_number,
                                                         int length);

    std::string getLibVersion();

    // Writers, by index; each first returns to the latest build. saveMarkerConfig converts every
    // value to its field's type (integers truncated toward zero, so 43.7 is stored as 43) and
    // throws TypeError for an index that is no integer. saveRectifyConfig throws RuntimeError when
    // the library rejects the record.
    void saveMarkerConfig(FlashIndex device_number, const Value& data_dict);
    void saveRectifyConfig(FlashIndex device_number, const Value& data_dict);
    void setSensorType(FlashIndex device_number, std::string_view sensor_type);
    void saveExtraParams(FlashIndex device_number, const std::vector<double>& float_data);

    // Compatible readers: by serial number on the latest build, else by index on the legacy build.
    std::optional<std::string> getSensorTypeCompat(const FlashSerial& serial_number,
                                                   FlashIndex cam_id);
    std::optional<Value> readMarkerConfigCompat(const FlashSerial& serial_number,
                                                FlashIndex cam_id);
    std::optional<Value> readRectifyConfigCompat(const FlashSerial& serial_number,
                                                 FlashIndex cam_id);
    std::optional<std::vector<double>> readExtraParamsCompat(const FlashSerial& serial_number,
                                                             FlashIndex cam_id, int length);

    template <class T>
    std::optional<T> _read_with_legacy(const std::function<std::optional<T>()>& new_call,
                                       const std::function<std::optional<T>()>& legacy_call);

private:
    struct Library;
    struct Symbol {
        void* address = nullptr;
        bool returns_bool = true;
    };
    enum Fn : int;

    void load(bool legacy);  // reports its failures, keeps the held build then
    void bind(Fn fn, bool returns_bool);
    void use_latest_lib();
    void print_fallback();
    const Symbol& symbol(Fn fn) const;
    // Calls a function whose result may be absent (legacy binding): absent counts as false.
    template <class... Args>
    bool call_bool(Fn fn, Args... args) const;
    template <class... Args>
    void call_void(Fn fn, Args... args) const;

    FlashPlatform platform_;
    std::shared_ptr<Library> library_;  // the held build (never unloaded)
    std::vector<Symbol> symbols_;
    bool use_legacy_ = false;
    mutable std::recursive_mutex mutex_;
};

template <class T>
std::optional<T> TavexFlashManager::_read_with_legacy(
    const std::function<std::optional<T>()>& new_call,
    const std::function<std::optional<T>()>& legacy_call) {
    std::lock_guard lock(mutex_);
    if (!use_legacy_) {
        if (std::optional<T> value = new_call()) return value;
        print_fallback();
        _init_deprecate_flash_manager();
        use_legacy_ = true;
    }
    return legacy_call();
}

// The process's flash manager, made on first use.
TavexFlashManager& tavex_flash_manager();

}  // namespace tavex
