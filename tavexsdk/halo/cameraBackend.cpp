/*
 * Implements the capture back ends and the two process-wide tables they share, each guarded by its
 * own mutex: the preset table, which read_cam_conf fills from decrypted camera files, and the
 * maker registry, keyed by CameraSource. CameraBackendFactory::create finds a maker and calls it,
 * and the maker runs CameraBackend::open, which constructs the back end, reads its presets, then
 * calls init. The OpenCV back ends open a cv::VideoCapture at the requested size, apply the preset
 * through setProperty and read frames, with DirectShow timing each read and Media Foundation
 * reopening the device after the preset. The FFmpeg back end applies the preset through OpenCV,
 * frees the device, probes it in a child, then opens an FFmpeg input, asking for Motion-JPEG first
 * and falling back to no options.
 */
#include "halo/cameraBackend.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <system_error>

#include "halo/cameraProbe.h"
#include "utils/crypt/encrypt.h"
#include "utils/errors.h"
#include "utils/paths.h"
#include "utils/settings.h"
#include "utils/value/pytext.h"

namespace tavex {

namespace {

// Whether two names are the same but for the case of their ASCII letters.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    // std::ranges::equal also compares lengths, so names of different lengths never match; the
    // bytes reach tolower as unsigned char, which keeps bytes above 127 in tolower's defined
    // range.
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The presets every back end shares: platform -> (camera file name -> preset), in first-stored
// order. Written by each construction, on the thread that opens a camera.
struct PresetTable {
    // Guards table; every store, lookup and name listing takes it, since any thread that opens a
    // camera may write.
    std::mutex mutex;
    // Seeded with both platforms so param_preset_names lists nothing, rather than failing, before
    // any file is read; std::less<> lets param_preset look a string_view up without building a
    // string.
    std::map<std::string, std::vector<std::pair<std::string, PropertyPreset>>, std::less<>> table{
        {"linux", {}}, {"win", {}}};

    // A name stored before keeps its position and gets the new preset; a new name is appended,
    // which keeps first-stored order. An unknown platform gets its own entry through operator[].
    void store(const std::string& platform, const std::string& name, PropertyPreset preset) {
        std::lock_guard lock(mutex);
        auto& entries = table[platform];
        for (auto& [key, value] : entries) {
            if (key == name) {
                value = std::move(preset);
                return;
            }
        }
        entries.emplace_back(name, std::move(preset));
    }
};

// Function-local static: built once on first call, with thread-safe initialisation guaranteed by
// the language.
PresetTable& presets() {
    static PresetTable instance;
    return instance;
}

// Turns one platform's cam_params entry into a preset. None gives an empty preset, which applies
// nothing; a mapping keeps its item order; values stay as Values and are converted only when set.
PropertyPreset to_preset(const Value& value) {
    PropertyPreset preset;
    if (value.is_none()) return preset;  // a type without presets keeps the device's defaults
    if (!value.is_dict())
        throw TypeError("a capture preset must be a mapping, got " + value.type_name());
    for (const auto& [key, item] : value.as_dict().items) {
        if (!key.is_str()) throw TypeError("capture property names must be texts");
        preset.emplace_back(key.as_str(), item);
    }
    return preset;
}

// Numbers are taken as floats and texts are parsed, so "0.25" gives 0.25 while "abc" raises
// ValueError; any other kind raises TypeError.
double property_value(const Value& value) {
    if (value.is_number()) return value.as_float();
    if (value.is_str()) {
        if (auto number = parse_py_float(value.as_str())) return *number;
        throw ValueError("could not convert string to float: '" + value.as_str() + "'");
    }
    throw TypeError("float() argument must be a string or a real number, not '" +
                    value.type_name() + "'");
}

struct Registry {
    std::mutex mutex;
    std::vector<std::pair<CameraSource, CameraBackendFactory::Maker>> makers;
};

// Heap-allocated and never freed, so the registry stays usable even from code that runs during
// static destruction.
Registry& registry() {
    // Filled on first use with the kit's back ends, in this order.
    static Registry* instance = [] {
        auto* r = new Registry;
        // The tag carries the back-end type into the lambda; each maker goes through open<T>, so
        // presets are read and init runs before the back end is returned.
        auto add = [r]<class T>(std::type_identity<T>) {
            r->makers.emplace_back(T::kApi, [](int cam_id, cv::Size size, const SensorType& type) {
                return std::unique_ptr<CameraBackend>(CameraBackend::open<T>(cam_id, size, type));
            });
        };
        // This order is what list_backends reports: DirectShow, Media Foundation, OpenCV V4L2,
        // FFmpeg V4L2.
        add(std::type_identity<WinCV2DSHOWBackend>{});
        add(std::type_identity<WinCV2MSMFBackend>{});
        add(std::type_identity<LinuxCV2V4L2Backend>{});
        add(std::type_identity<LinuxAVBackend>{});
        return r;
    }();
    return *instance;
}

// Steady-clock seconds with an unspecified origin; only differences of two calls are meaningful.
double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ---- CameraBackend ---------------------------------------------------------------------------

const std::array<std::pair<std::string_view, int>, 10>& CameraBackend::_property_dict() {
    // The order is part of the contract: getProperty by position indexes this table, so 0 is
    // brightness and -1 is auto_exposure.
    static const std::array<std::pair<std::string_view, int>, 10> table{{
        {"brightness", cv::CAP_PROP_BRIGHTNESS},
        {"contrast", cv::CAP_PROP_CONTRAST},
        {"hue", cv::CAP_PROP_HUE},
        {"saturation", cv::CAP_PROP_SATURATION},
        {"sharpness", cv::CAP_PROP_SHARPNESS},
        {"white_balance", cv::CAP_PROP_WHITE_BALANCE_BLUE_U},
        {"white_balance_t", cv::CAP_PROP_WB_TEMPERATURE},
        {"exposure", cv::CAP_PROP_EXPOSURE},
        {"auto_wb", cv::CAP_PROP_AUTO_WB},
        {"auto_exposure", cv::CAP_PROP_AUTO_EXPOSURE},
    }};
    return table;
}

// Exact, case-sensitive linear search over the ten names.
int CameraBackend::property_id(std::string_view name) {
    for (const auto& [key, id] : _property_dict()) {
        if (key == name) return id;
    }
    throw KeyError("'" + std::string(name) + "'");
}

// Returns a copy made under the lock, so later stores do not change what the caller holds.
std::optional<PropertyPreset> CameraBackend::param_preset(std::string_view platform,
                                                          std::string_view file_name) {
    PresetTable& t = presets();
    std::lock_guard lock(t.mutex);
    auto it = t.table.find(platform);
    if (it == t.table.end()) return std::nullopt;
    for (const auto& [key, preset] : it->second) {
        if (key == file_name) return preset;
    }
    return std::nullopt;
}

std::vector<std::string> CameraBackend::param_preset_names(std::string_view platform) {
    PresetTable& t = presets();
    std::lock_guard lock(t.mutex);
    std::vector<std::string> names;
    auto it = t.table.find(platform);
    if (it != t.table.end()) {
        for (const auto& entry : it->second) names.push_back(entry.first);
    }
    return names;
}

CameraBackend::CameraBackend(int cam_id, cv::Size img_size, SensorType sensor_type)
    : sensor_type_(sensor_type), cam_id_(cam_id), img_size_(img_size) {}

CameraBackend::~CameraBackend() = default;

// Lists the folder's regular files first, then decrypts the matches. The whole file name must
// equal the type's name ignoring case, so a file named "halo" matches type "HALO" but "halo.json"
// does not. A missing folder raises FileNotFoundError and other folder errors raise OSError, both
// carrying the error code and path.
void CameraBackend::read_cam_conf(const SensorType& sensor_type) {
    const std::filesystem::path folder = halo_config_dir();
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        const std::string message = "[Errno " + std::to_string(ec.value()) + "] " + ec.message() +
                                    ": '" + folder.string() + "'";
        if (ec == std::errc::no_such_file_or_directory) throw FileNotFoundError(message);
        throw OSError(message);
    }
    std::vector<std::string> names;
    // increment(ec) records iteration errors instead of throwing; they are raised as OSError once
    // the loop ends.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        // An entry whose type cannot be read is skipped rather than failing the whole listing.
        if (it->is_regular_file(type_ec)) names.push_back(it->path().filename().string());
    }
    if (ec) throw OSError(ec.message() + ": '" + folder.string() + "'");

    for (const std::string& name : names) {
        if (!same_ignoring_case(name, sensor_type.name())) continue;
        // Both platforms' presets are stored under the file's own name, whatever the case of the
        // type's name.
        const Value document = decrypt_config(folder / name, camfile_password(), "json");
        const Value& cam_params = document.at(Value("cam_params"));
        presets().store("linux", name, to_preset(cam_params.at(Value("linux"))));
        presets().store("win", name, to_preset(cam_params.at(Value("win"))));
    }
}

// preRead runs before _read so that the DirectShow timer covers the device read; postRead can
// change only the flag, never the frame.
FrameResult CameraBackend::read() {
    preRead();
    FrameResult result = _read();
    result.first = postRead(result.first);
    return result;
}

// ---- CameraBackendFactory --------------------------------------------------------------------

void CameraBackendFactory::register_backend(CameraSource api, Maker maker) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& [key, value] : r.makers) {
        if (key == api) {
            value = std::move(maker);
            return;
        }
    }
    r.makers.emplace_back(api, std::move(maker));
}

std::vector<CameraSource> CameraBackendFactory::list_backends() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<CameraSource> sources;
    for (const auto& entry : r.makers) sources.push_back(entry.first);
    return sources;
}

// The maker is copied under the lock and called after the lock is released, so a slow device open
// does not hold the registry, and a maker may itself register back ends.
std::unique_ptr<CameraBackend> CameraBackendFactory::create(CameraSource api, int cam_id,
                                                            cv::Size img_size,
                                                            const SensorType& sensor_type) {
    Maker maker;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto& [key, value] : r.makers) {
            if (key == api) maker = value;
        }
    }
    // Any exception thrown by the maker's construction, presets or init passes to the caller
    // unchanged.
    if (!maker) throw ValueError("Backend " + to_string(api) + " is not registered.");
    return maker(cam_id, img_size, sensor_type);
}

// ---- OpenCV back ends ------------------------------------------------------------------------

std::string_view CV2ApiBackend::platform_key() const {
    // Only the two Windows sources map to "win"; every other source, FFmpeg included, uses the
    // "linux" presets.
    const CameraSource source = api();
    return (source == CameraSource::CV2_MSMF || source == CameraSource::CV2_DSHOW) ? "win"
                                                                                   : "linux";
}

// The width and height are passed as open parameters, so the device is asked for the size while it
// opens.
void CV2ApiBackend::open_capture(int cap_api) {
    capture_.open(
        cam_id_, cap_api,
        {cv::CAP_PROP_FRAME_WIDTH, img_size_.width, cv::CAP_PROP_FRAME_HEIGHT, img_size_.height});
}

void CV2ApiBackend::init() {
    const std::string_view platform = platform_key();
    // Both Windows sources apply the preset through DirectShow.
    open_capture(platform == "win" ? cv::CAP_DSHOW : cv::CAP_V4L2);
    // A type whose file holds no preset for the platform leaves the device's own settings.
    const auto preset = param_preset(platform, sensor_type_.name());
    // A missing preset and an empty one both leave the device's settings as they are.
    if (!preset) return;
    // Properties are set in file order; a name outside the property table raises KeyError from
    // property_id and aborts init.
    for (const auto& [name, value] : *preset) setProperty(name, value);
}

FrameResult CV2ApiBackend::_read() {
    cv::Mat frame;
    // A failed read and an empty frame are both reported as no frame.
    if (!capture_read(frame) || frame.empty()) return {false, std::nullopt};
    return {true, frame};
}

void CV2ApiBackend::setProperty(const std::string& name, const Value& value) {
    const int id = property_id(name);
    // capture_set's boolean is dropped, so a rejected value raises nothing.
    capture_set(id, property_value(value));  // a property the device does not take stays silent
}

// A negative position counts from the end: -1 gives 9, auto_exposure, while 10 or -11 raises
// IndexError.
double CV2ApiBackend::getProperty(const PropertyKey& name) {
    std::string_view key;
    if (const int* index = std::get_if<int>(&name)) {
        const auto& table = _property_dict();
        const int n = static_cast<int>(table.size());
        const int pos = *index < 0 ? *index + n : *index;
        if (pos < 0 || pos >= n) throw IndexError("list index out of range");
        key = table[static_cast<std::size_t>(pos)].first;
    } else {
        key = std::get<std::string>(name);
    }
    return capture_get(property_id(key));
}

void CV2ApiBackend::release() { capture_release(); }

// Media Foundation inherits this too, but its postRead ignores the time.
void WinCV2DSHOWBackend::preRead() { t0_ = seconds_now(); }

// With the default 0.5 s budget, a read taking 0.6 s returns false along with the frame it read.
bool WinCV2DSHOWBackend::postRead(bool ret) {
    // Strictly longer than the budget fails; the frame read is still handed on.
    if (seconds_now() - t0_ > time_out_) return false;
    return ret;
}

// The base init opens through DirectShow and applies the preset; the device is then closed and
// reopened through Media Foundation at the same requested size.
void WinCV2MSMFBackend::init() {
    CV2ApiBackend::init();
    release();
    open_capture(cv::CAP_MSMF);
}

// ---- FFmpeg back end -------------------------------------------------------------------------

LinuxAVBackend::LinuxAVBackend(int cam_id, cv::Size img_size, SensorType sensor_type)
    : LinuxAVBackend(cam_id, img_size, sensor_type, v4l2_source(cam_id)) {}

// The three-argument constructor delegates here with v4l2_source(cam_id) as the source.
LinuxAVBackend::LinuxAVBackend(int cam_id, cv::Size img_size, SensorType sensor_type,
                               AvSource source, double probe_timeout_sec)
    : LinuxCV2V4L2Backend(cam_id, img_size, sensor_type),
      source_(std::move(source)),
      probe_timeout_sec_(probe_timeout_sec) {}

LinuxAVBackend::~LinuxAVBackend() = default;

void LinuxAVBackend::init() {
    CV2ApiBackend::init();     // the preset, through OpenCV's V4L2 capture
    CV2ApiBackend::release();  // the device must be free for the probe and for FFmpeg
    // Any status other than "ok", a failed probe or a timed-out one alike, stops init before
    // FFmpeg touches the device.
    if (probe_av_source(source_, img_size_, probe_timeout_sec_).status != "ok") {
        throw RuntimeError("[ERROR] Cannot open camera " + std::to_string(cam_id_) +
                           " using av probe, check hardware connection.");
    }
    try {
        // Motion-JPEG at the requested size is tried first; any std::exception from it leads to
        // one retry with no options, and a failure of that retry leaves init by exception.
        input_ = std::make_unique<AvInput>(source_, mjpeg_open_options(img_size_));
        return;
    } catch (const std::exception&) {
        std::cout << "cannot open cam use format:mjpeg, size:" + size_text(img_size_) +
                         ", fallback to other method\n"
                  << std::flush;
    }
    input_ = std::make_unique<AvInput>(source_, AvOptions{});
    // Set only once the option-less open has succeeded.
    fallback_ = true;
    std::cout << "actual image format:" + input_->codec_tag() +
                     " size: " + size_text(input_->stream_size()) + "\n"
              << std::flush;
}

FrameResult LinuxAVBackend::_read() {
    try {
        // A released back end has no input and reads as no frame; decoding exceptions are turned
        // into a failed read as well.
        if (!input_ || !input_->next_frame()) return {false, std::nullopt};
        return {true, input_->frame_bgr()};
    } catch (const std::exception&) {
        return {false, std::nullopt};
    }
}

double LinuxAVBackend::getProperty(const PropertyKey&) {
    throw RuntimeError("please use debug mode to check property using cv2 backend");
}

void LinuxAVBackend::setProperty(const std::string& name, const Value& value) {
    // Only while input_ is empty, that is during the OpenCV part of init, do properties reach the
    // OpenCV capture.
    if (input_) {
        throw RuntimeError("cannot set " + name +
                           " on the FFmpeg input: properties are set through the cv2 backend");
    }
    CV2ApiBackend::setProperty(name, value);
}

// Frees only the FFmpeg input; the OpenCV capture was already closed during init.
void LinuxAVBackend::release() { input_.reset(); }

}  // namespace tavex
