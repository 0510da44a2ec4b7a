/*
 * Finds attached sensors and pairs each serial number with a capture index, collecting them in a
 * SerialMap, which is an ordered list of key/index pairs searched linearly. Both platforms first
 * read TAVEX_AUTO_SERIAL. When it is off, only devices whose vendor/product pair is in the id
 * table count; when it is on, the table is not consulted. On Linux, udev or a source installed
 * under a mutex supplies video4linux properties that scan_video_devices filters and keys; on
 * Windows, WMI device ids go through windows_sensor_map, with indices from a camera-index library
 * loaded on first use. Both scans print the map and copy its indices into cam_ids.
 */
#include "tavexInterface/scanTavexDevice.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include "utils/errors.h"
#include "utils/value/value.h"

#ifdef _WIN32
#define _WIN32_DCOM
#include <comdef.h>
#include <wbemidl.h>
#include <windows.h>

#include "utils/paths.h"
#else
#include <libudev.h>
#endif

namespace tavex {

// ---- the map -----------------------------------------------------------------------------------

void SerialMap::set(const Key& key, int index) {
    // Linear search: a key already present keeps its position and only its index changes, so the
    // map stays in first-seen order.
    for (auto& entry : entries_) {
        if (entry.first == key) {
            entry.second = index;
            return;
        }
    }
    entries_.emplace_back(key, index);
}

// Linear search; an absent key (no serial) matches another absent key, because two empty optionals
// compare equal.
std::optional<int> SerialMap::find(const Key& key) const {
    for (const auto& entry : entries_) {
        if (entry.first == key) return entry.second;
    }
    return std::nullopt;
}

// Returns the first entry in map order whose index matches; later entries with the same index are
// never reached.
std::optional<SerialMap::Key> SerialMap::key_of(int index) const {
    for (const auto& entry : entries_) {
        if (entry.second == index) return entry.first;
    }
    return std::nullopt;
}

// One index per entry in map order, duplicates included.
std::vector<int> SerialMap::indices() const {
    std::vector<int> out;
    for (const auto& entry : entries_) out.push_back(entry.second);
    return out;
}

std::string SerialMap::repr() const {
    std::string out = "{";
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i) out += ", ";
        // Present keys go through py_repr; an absent key at index 3 prints as None: 3.
        out += entries_[i].first ? py_repr(Value(*entries_[i].first)) : "None";
        out += ": " + std::to_string(entries_[i].second);
    }
    return out + "}";
}

// ---- shared pieces -----------------------------------------------------------------------------

const std::vector<std::pair<std::string, std::string>>& tavex_id_lookup_table() {
    // Function-local static, built on first call and shared by both platform scans; on Windows the
    // hub ids are gathered pair by pair in this order.
    static const std::vector<std::pair<std::string, std::string>> kTable = {
        {"a000", "b111"}, {"3938", "1299"}, {"0BDA", "D561"}};
    return kTable;
}

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char keeps tolower defined for bytes above 127, which are negative as
    // plain char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// udev reports ids in lower case while the table mixes cases: compare without case.
bool is_supported(const std::optional<std::string>& vendor,
                  const std::optional<std::string>& product) {
    // A device missing either id is never supported, whatever the table holds.
    if (!vendor || !product) return false;
    for (const auto& [v, p] : tavex_id_lookup_table()) {
        if (lower(v) == lower(*vendor) && lower(p) == lower(*product)) return true;
    }
    return false;
}

void print_found(const SerialMap& sensors) {
    std::cout << "Found Tavex devices: " << sensors.repr() << std::endl;
}

}  // namespace

bool auto_serial_enabled() {
    const char* raw = std::getenv("TAVEX_AUTO_SERIAL");
    // Unset counts as "0", so the default is off; set values are lowered first, so "TRUE" or "On"
    // are accepted.
    const std::string value = lower(raw ? raw : "0");
    for (const char* yes : {"y", "yes", "t", "true", "on", "1"}) {
        if (value == yes) return true;
    }
    for (const char* no : {"n", "no", "f", "false", "off", "0"}) {
        if (value == no) return false;
    }
    // Reached for any other text, an empty value included; the message quotes the raw value, not
    // the lowered one.
    throw ValueError("invalid truth value " + py_repr(Value(std::string(raw ? raw : ""))));
}

int video_index_of(std::string_view device_node) {
    // rfind takes the last "video", so only the digits after it count: "/dev/video12" gives 12,
    // while "/dev/video" and "/dev/video1a" throw.
    const std::size_t at = device_node.rfind("video");
    std::string_view digits =
        at == std::string_view::npos ? std::string_view{} : device_node.substr(at + 5);
    // At most nine digits keeps the number below 2^31 (999999999 fits), so stoi never throws
    // out_of_range here.
    const bool valid = !digits.empty() && digits.size() <= 9 &&
                       std::all_of(digits.begin(), digits.end(), [](char c) {
                           return std::isdigit(static_cast<unsigned char>(c));
                       });
    if (!valid) {
        throw ValueError("invalid literal for int() with base 10: " +
                         py_repr(Value(std::string(digits))));
    }
    return std::stoi(std::string(digits));
}

// ---- Linux -------------------------------------------------------------------------------------

ScanResult scan_video_devices(const std::vector<VideoDeviceInfo>& devices, bool auto_serial) {
    ScanResult result;
    // Emplaced up front so a Linux result always carries the other-devices map, even when it is
    // empty; the Windows scan leaves it nullopt.
    result.non_tavex_devices.emplace();
    for (const VideoDeviceInfo& device : devices) {
        // Only a capability string of exactly ":capture:" passes; an absent property fails this
        // test as well.
        if (device.capabilities != std::optional<std::string>(":capture:")) continue;
        // Parsed before the id check, so a capture device's node must carry a video number even if
        // the device is skipped afterwards.
        const int index = video_index_of(device.device_node);
        // Skipped only when both ids are absent; with one absent, is_supported fails and the
        // device goes to non_tavex_devices unless auto_serial is on.
        if (!device.vendor_id && !device.model_id) continue;
        // With auto_serial on, the table is not consulted and every capture device with an id
        // becomes a sensor.
        if (!auto_serial && !is_supported(device.vendor_id, device.model_id)) {
            result.non_tavex_devices->set(device.serial, index);
            continue;
        }
        SerialMap::Key key = device.serial;
        // A repeated serial gets its index appended so the first entry is not overwritten: serial
        // S at video0 and then at video2 gives keys S and S_2, and two devices without a serial
        // give None and None_2.
        if (result.tavex_devices.contains(key)) {
            key = (device.serial ? *device.serial : "None") + "_" + std::to_string(index);
        }
        result.tavex_devices.set(key, index);
    }
    print_found(result.tavex_devices);
    // cam_ids follows map order, so cam_ids[i] is the index of the i-th entry.
    result.cam_ids = result.tavex_devices.indices();
    return result;
}

namespace {

// Guards g_source; an empty g_source means the scan reads udev.
std::mutex g_source_mutex;
VideoDeviceSource g_source;

}  // namespace

VideoDeviceSource set_video_device_source(VideoDeviceSource source) {
    std::lock_guard lock(g_source_mutex);
    // The swap hands the previous source back through the parameter, under the lock, so a
    // concurrent scan copies either the old source or the new one.
    std::swap(g_source, source);
    return source;
}

std::vector<VideoDeviceInfo> udev_video_devices() {
#ifdef _WIN32
    // No udev on Windows; the Windows scan does not use this list.
    return {};
#else
    using Udev = std::unique_ptr<udev, decltype(&udev_unref)>;
    using Enumerate = std::unique_ptr<udev_enumerate, decltype(&udev_enumerate_unref)>;
    using Device = std::unique_ptr<udev_device, decltype(&udev_device_unref)>;
    // Each handle is held by a unique_ptr with its unref function, so a throw further down still
    // releases what was already acquired.
    Udev context(udev_new(), &udev_unref);
    if (!context) throw OSError("udev is not available");
    Enumerate enumerate(udev_enumerate_new(context.get()), &udev_enumerate_unref);
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "video4linux") < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0) {
        throw OSError("udev could not enumerate the video4linux devices");
    }
    std::vector<VideoDeviceInfo> out;
    udev_list_entry* entry = nullptr;
    // udev_list_entry_foreach is a macro loop over the enumeration's entries; each entry's name is
    // a syspath.
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        Device device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)),
                      &udev_device_unref);
        // A device that cannot be opened from its syspath is left out of the list.
        if (!device) continue;
        // Absent properties become nullopt rather than empty strings, and scan_video_devices tests
        // for that.
        auto property = [&](const char* name) -> std::optional<std::string> {
            const char* value = udev_device_get_property_value(device.get(), name);
            return value ? std::optional<std::string>(value) : std::nullopt;
        };
        const char* node = udev_device_get_devnode(device.get());
        // Fields follow VideoDeviceInfo's order: capabilities, vendor, model, serial, node; a
        // device without a node gets an empty string.
        out.push_back({property("ID_V4L_CAPABILITIES"), property("ID_VENDOR_ID"),
                       property("ID_MODEL_ID"), property("ID_SERIAL_SHORT"), node ? node : ""});
    }
    return out;
#endif
}

// ---- Windows -----------------------------------------------------------------------------------

std::string windows_camera_hwid(std::string_view device_id) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = device_id.find('\\', start);
        // When find returns npos, at - start is huge and substr clamps it, so the last piece runs
        // to the end of the id.
        parts.push_back(device_id.substr(start, at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    // An id with no backslash yields a single part.
    if (parts.size() < 2) throw IndexError("list index out of range");
    std::string_view ids = parts[1];
    // Cuts before the second '&'; with one '&', the second find is npos and substr keeps the whole
    // second part.
    std::size_t first = ids.find('&');
    if (first == std::string_view::npos) return std::string(ids);
    std::size_t second = ids.find('&', first + 1);
    return std::string(ids.substr(0, second));
}

std::string windows_hub_query(std::string_view vendor_id, std::string_view product_id) {
    // Ids are upper-cased because the table mixes cases; % on both sides lets LIKE find the pair
    // anywhere in the DeviceID.
    return "SELECT * FROM Win32_USBHub WHERE DeviceID LIKE '%VID_" + upper(vendor_id) + "&PID_" +
           upper(product_id) + "%'";
}

std::string windows_hub_serial(std::string_view device_id) {
    // With no backslash the whole id is taken as the serial.
    std::size_t at = device_id.rfind('\\');
    return std::string(at == std::string_view::npos ? device_id : device_id.substr(at + 1));
}

SerialMap windows_sensor_map(bool auto_serial, const std::vector<std::string>& camera_device_ids,
                             const std::vector<std::string>& hub_device_ids,
                             const std::function<int(const std::string&)>& camera_index) {
    SerialMap sensors;
    if (auto_serial) {
        std::vector<std::string> hwids;
        // Every hardware id is parsed before any index lookup, so a malformed id throws before
        // camera_index is called.
        for (const std::string& id : camera_device_ids) hwids.push_back(windows_camera_hwid(id));
        for (const std::string& hwid : hwids) {
            const int index = camera_index(hwid);
            // The key is the last four characters, "_" and the index: hwid VID_1234&PID_ABCD at
            // index 1 gives ABCD_1; ids of four characters or fewer are used whole.
            const std::string tail = hwid.size() > 4 ? hwid.substr(hwid.size() - 4) : hwid;
            sensors.set(tail + "_" + std::to_string(index), index);
        }
    } else {
        for (const std::string& id : hub_device_ids) {
            const std::string serial = windows_hub_serial(id);
            // A serial seen twice keeps its first position and takes the index from the later
            // lookup.
            sensors.set(serial, camera_index(serial));
        }
    }
    return sensors;
}

#ifdef _WIN32

namespace {

// Captured during static initialization, so it holds the id of the thread that ran the static
// initializers; ComScope compares against it.
const DWORD g_main_thread = GetCurrentThreadId();

std::string narrow(const wchar_t* text) {
    // With length -1 the count includes the terminator, so the string gets n - 1 characters; a
    // failed count (n <= 0) leaves it empty.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

struct VantLib {
    using GetCameraIndex = int (*)(const char*);
    GetCameraIndex get_camera_index = nullptr;

    VantLib() {
        const std::wstring path = (lib_dir() / "VantLib.dll").wstring();
        // LOAD_WITH_ALTERED_SEARCH_PATH makes Windows look for the library's own dependencies in
        // its folder first; the module is never freed, so the function pointer stays valid.
        HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!module) throw OSError("cannot load the camera-index library VantLib.dll");
        get_camera_index =
            reinterpret_cast<GetCameraIndex>(GetProcAddress(module, "getCameraIndex"));
        if (!get_camera_index) throw AttributeError("function 'getCameraIndex' not found");
    }
};

// Deleter that drops the COM reference, so each early throw below still releases the interfaces
// obtained so far.
template <class T>
struct ComRelease {
    void operator()(T* p) const {
        if (p) p->Release();
    }
};
template <class T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

class Wmi {
public:
    Wmi() {
        IWbemLocator* locator = nullptr;
        // Each interface is handed to a ComPtr right after it is obtained, so a later failure
        // releases the earlier ones.
        HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IWbemLocator, reinterpret_cast<void**>(&locator));
        if (FAILED(hr)) throw OSError("cannot create the WMI locator");
        locator_.reset(locator);
        IWbemServices* services = nullptr;
        // ROOT\CIMV2 is the WMI namespace that holds Win32_PnPEntity and Win32_USBHub.
        hr = locator_->ConnectServer(_bstr_t(L"ROOT\\CIMV2"), nullptr, nullptr, nullptr, 0, nullptr,
                                     nullptr, &services);
        if (FAILED(hr)) throw OSError("cannot connect to WMI");
        services_.reset(services);
        // Sets impersonation-level security on the services proxy so that the queries below run
        // with the caller's identity.
        CoSetProxyBlanket(services_.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                          RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    }

    // Runs a WQL query and returns each row's DeviceID string, in the order WMI yields the rows.
    std::vector<std::string> device_ids(const std::string& query) {
        IEnumWbemClassObject* raw = nullptr;
        // Forward-only, return-immediately flags let rows be read as they arrive instead of after
        // the whole result is built.
        HRESULT hr = services_->ExecQuery(_bstr_t(L"WQL"), _bstr_t(query.c_str()),
                                          WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                          nullptr, &raw);
        if (FAILED(hr)) throw OSError("WMI query failed: " + query);
        ComPtr<IEnumWbemClassObject> results(raw);
        std::vector<std::string> ids;
        for (;;) {
            IWbemClassObject* object = nullptr;
            ULONG count = 0;
            // Blocks until a row arrives or the results end; a count of 0 ends the loop, including
            // a return that hands back no object.
            results->Next(WBEM_INFINITE, 1, &object, &count);
            if (count == 0) break;
            ComPtr<IWbemClassObject> holder(object);
            VARIANT value;
            VariantInit(&value);
            // Rows whose DeviceID is missing or not a string are skipped; VariantClear frees the
            // string either way.
            if (SUCCEEDED(holder->Get(L"DeviceID", 0, &value, nullptr, nullptr)) &&
                value.vt == VT_BSTR) {
                ids.push_back(narrow(value.bstrVal));
            }
            VariantClear(&value);
        }
        return ids;
    }

private:
    // Declared before services_, so services_ is released first on destruction.
    ComPtr<IWbemLocator> locator_;
    ComPtr<IWbemServices> services_;
};

struct ComScope {
    // COM is started only on threads other than the static-initialization thread, and each start
    // is balanced by CoUninitialize in the destructor.
    bool active = GetCurrentThreadId() != g_main_thread;
    ComScope() {
        if (active) CoInitialize(nullptr);
    }
    ~ComScope() {
        if (active) CoUninitialize();
    }
};

}  // namespace

int get_camera_id(const std::string& hwid) {
    // Loaded on the first call; if the constructor throws, the next call tries again, because a
    // static whose initialization throws is not marked initialized.
    static VantLib library;
    return library.get_camera_index(hwid.c_str());
}

ScanResult scan_tavex_devices() {
    // Read before COM is touched, so a bad TAVEX_AUTO_SERIAL throws with nothing to undo.
    const bool auto_serial = auto_serial_enabled();
    ComScope com;
    ScanResult result;
    {
        // Scoped in its own block so the WMI interfaces are released before ComScope's destructor
        // uninitializes COM.
        Wmi wmi;
        std::vector<std::string> cameras, hubs;
        if (auto_serial) {
            cameras = wmi.device_ids("SELECT * FROM Win32_PnPEntity WHERE PNPClass = 'Camera'");
        } else {
            // One hub query per table pair; the ids are concatenated in table order, and the map
            // keeps that order.
            for (const auto& [vendor, product] : tavex_id_lookup_table()) {
                for (std::string& id : wmi.device_ids(windows_hub_query(vendor, product))) {
                    hubs.push_back(std::move(id));
                }
            }
        }
        // With auto_serial on, get_camera_id receives hardware ids; with it off, it receives hub
        // serials.
        result.tavex_devices = windows_sensor_map(auto_serial, cameras, hubs, get_camera_id);
    }
    // non_tavex_devices stays nullopt on Windows.
    print_found(result.tavex_devices);
    result.cam_ids = result.tavex_devices.indices();
    return result;
}

#else

ScanResult scan_tavex_devices() {
    const bool auto_serial = auto_serial_enabled();
    VideoDeviceSource source;
    {
        std::lock_guard lock(g_source_mutex);
        // Copied under the lock and called outside it, so a slow source does not block
        // set_video_device_source, and a swap during the scan does not affect this scan.
        source = g_source;
    }
    return scan_video_devices(source ? source() : udev_video_devices(), auto_serial);
}

#endif

}  // namespace tavex
