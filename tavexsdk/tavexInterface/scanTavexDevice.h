// The scan for sensors attached to this computer: each sensor's serial number and the capture index
// under which the camera back end opens it. Linux enumerates V4L2 devices through udev; Windows
// asks WMI and the maker's camera-index library.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavex {

// Serial number -> capture index, in the order the scan found them. A device without a serial
// number is kept under an absent key (written None).
class SerialMap {
public:
    using Key = std::optional<std::string>;
    using Entry = std::pair<Key, int>;

    void set(const Key& key, int index);  // replaces an existing key in place, else appends
    std::optional<int> find(const Key& key) const;
    bool contains(const Key& key) const { return find(key).has_value(); }
    // The first key whose index is `index`, in map order; nullopt when none (or that key is None).
    std::optional<Key> key_of(int index) const;

    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::vector<int> indices() const;
    // {'S': 0, 'S_2': 2}, {} when empty.
    std::string repr() const;

    friend bool operator==(const SerialMap&, const SerialMap&) = default;

private:
    std::vector<Entry> entries_;
};

struct ScanResult {
    SerialMap tavex_devices;                       // the sensors
    std::vector<int> cam_ids;                      // their indices, in map order
    std::optional<SerialMap> non_tavex_devices{};  // Linux: other capture devices; Windows: none
};

// Supported (vendor id, product id) pairs, four hex digits each.
const std::vector<std::pair<std::string, std::string>>& tavex_id_lookup_table();

// TAVEX_AUTO_SERIAL as a truth value (y/yes/t/true/on/1, n/no/f/false/off/0, any case; default
// off); another word is ValueError.
bool auto_serial_enabled();

// One V4L2 device as udev reports it: the properties the scan reads and the device node.
struct VideoDeviceInfo {
    std::optional<std::string> capabilities{};  // ID_V4L_CAPABILITIES
    std::optional<std::string> vendor_id{};     // ID_VENDOR_ID
    std::optional<std::string> model_id{};      // ID_MODEL_ID
    std::optional<std::string> serial{};        // ID_SERIAL_SHORT
    std::string device_node{};                  // /dev/video2
};

// Where the Linux scan gets its devices from: udev by default; tests install a table.
using VideoDeviceSource = std::function<std::vector<VideoDeviceInfo>()>;
// Installs a source (an empty function restores udev) and returns the previous one.
VideoDeviceSource set_video_device_source(VideoDeviceSource source);
std::vector<VideoDeviceInfo> udev_video_devices();

// The Linux scan over a list of devices (prints "Found Tavex devices: {...}").
ScanResult scan_video_devices(const std::vector<VideoDeviceInfo>& devices, bool auto_serial);

// The capture index after the last "video" of a device node; ValueError when there is none.
int video_index_of(std::string_view device_node);

// Pieces of the Windows scan, kept as plain functions.
// "USB\VID_0BDA&PID_D561&MI_00\6&..." -> "VID_0BDA&PID_D561".
std::string windows_camera_hwid(std::string_view device_id);
// "SELECT * FROM Win32_USBHub WHERE DeviceID LIKE '%VID_0BDA&PID_D561%'".
std::string windows_hub_query(std::string_view vendor_id, std::string_view product_id);
// The part of a hub's DeviceID after the last backslash: its serial number.
std::string windows_hub_serial(std::string_view device_id);
// Builds the sensors map from the cameras (switch on: key = last four characters of the hardware
// id, "_" and the index) or from the hubs (switch off: key = serial), the indices coming from
// `camera_index` (the camera-index library on Windows).
SerialMap windows_sensor_map(bool auto_serial, const std::vector<std::string>& camera_device_ids,
                             const std::vector<std::string>& hub_device_ids,
                             const std::function<int(const std::string&)>& camera_index);

// The scan of this computer.
ScanResult scan_tavex_devices();

#ifdef _WIN32
// The DirectShow capture index of a hardware id (VID_xxxx&PID_xxxx) or USB serial number.
int get_camera_id(const std::string& hwid);
#endif

}  // namespace tavex
