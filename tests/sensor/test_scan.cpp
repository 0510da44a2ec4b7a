/*
 * Checks how video devices are sorted into sensors and other cameras. scan_video_devices keeps
 * only plain ":capture:" nodes that have vendor and product ids. It keys each node by serial
 * number, adding "_2" for a repeat and None when the serial is absent, and maps the key to the
 * number at the end of its /dev/video path. scan_tavex_devices takes the device list from the
 * source installed by set_video_device_source and the auto-serial flag from TAVEX_AUTO_SERIAL,
 * then prints the sensor map. The Windows helpers parse hardware ids and serial numbers and build
 * the same kind of map from injected lookups.
 */
#include <gtest/gtest.h>

#include "sensor_test_support.h"
#include "tavexInterface/scanTavexDevice.h"
#include "utils/errors.h"

namespace tavex {
namespace {

using testing::CaptureStdout;
using testing::EnvGuard;

// Builds a plain capture node, the only node type the scan keeps.
VideoDeviceInfo capture(std::optional<std::string> vendor, std::optional<std::string> product,
                        std::optional<std::string> serial, std::string node) {
    return {":capture:", std::move(vendor), std::move(product), std::move(serial), std::move(node)};
}

// With the flag off, only known vendor/product pairs count as sensors, matched whatever the case
// of the hex digits, and other cameras with ids go to non_tavex_devices. With the flag on, those
// other cameras join the sensors. The index is the node's trailing number, so /dev/video10 gives
// 10.
TEST(DeviceScan, LinuxDevicesSortedIntoSensorsAndOthers) {
    const std::vector<VideoDeviceInfo> devices = {
        capture("a000", "b111", "S", "/dev/video0"),
        {":capture:metadata:", "a000", "b111", "M", "/dev/video1"},  // not a plain capture node
        {std::nullopt, "a000", "b111", "N", "/dev/video5"},
        capture("a000", "b111", "S", "/dev/video2"),              // same serial number: S_2
        capture("0bda", "d561", "U", "/dev/video4"),              // the table's upper-case row
        capture("046d", "0825", "W", "/dev/video6"),              // some other webcam
        capture(std::nullopt, std::nullopt, "X", "/dev/video8"),  // no ids at all: skipped
        capture("3938", "1299", std::nullopt, "/dev/video10"),    // no serial number
    };
    CaptureStdout out;
    ScanResult off = scan_video_devices(devices, false);
    EXPECT_EQ(off.tavex_devices.repr(), "{'S': 0, 'S_2': 2, 'U': 4, None: 10}");
    EXPECT_EQ(off.cam_ids, (std::vector<int>{0, 2, 4, 10}));
    ASSERT_TRUE(off.non_tavex_devices);
    EXPECT_EQ(off.non_tavex_devices->repr(), "{'W': 6}");

    ScanResult on = scan_video_devices(devices, true);
    EXPECT_EQ(on.tavex_devices.repr(), "{'S': 0, 'S_2': 2, 'U': 4, 'W': 6, None: 10}");
    EXPECT_TRUE(on.non_tavex_devices->empty());
    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{
                  "Found Tavex devices: {'S': 0, 'S_2': 2, 'U': 4, None: 10}",
                  "Found Tavex devices: {'S': 0, 'S_2': 2, 'U': 4, 'W': 6, None: 10}"}));

    // key_of maps an index back to its key, and find maps a key to its index.
    EXPECT_EQ(off.tavex_devices.key_of(2), SerialMap::Key("S_2"));
    EXPECT_EQ(off.tavex_devices.find("S_2"), 2);
    // A node path without a trailing video number raises ValueError.
    EXPECT_THROW(scan_video_devices({capture("a000", "b111", "S", "/dev/camera")}, false),
                 ValueError);
}

TEST(DeviceScan, InjectedSourceAndTheAutoSerialSwitch) {
    // The only device is a camera that is not a known sensor, so it appears in the sensor map only
    // when TAVEX_AUTO_SERIAL reads as true.
    auto previous = set_video_device_source(
        [] { return std::vector<VideoDeviceInfo>{capture("046d", "0825", "W", "/dev/video3")}; });
    struct Case {
        std::optional<std::string> value;
        bool sensor;
    };
    // "True" and "YES" enable the flag, while unset, "off" and "0" disable it; an unrecognised
    // value such as "maybe" raises ValueError.
    for (const Case& k : {Case{std::nullopt, false}, Case{"True", true}, Case{"YES", true},
                          Case{"off", false}, Case{"0", false}}) {
        EnvGuard env("TAVEX_AUTO_SERIAL", k.value);
        CaptureStdout out;
        ScanResult result = scan_tavex_devices();
        EXPECT_EQ(result.tavex_devices.size(), k.sensor ? 1u : 0u) << k.value.value_or("unset");
    }
    {
        EnvGuard env("TAVEX_AUTO_SERIAL", "maybe");
        EXPECT_THROW(scan_tavex_devices(), ValueError);
    }
    // With no devices, the maps and cam_ids are empty and the scan prints a single line with "{}".
    set_video_device_source([] { return std::vector<VideoDeviceInfo>{}; });
    CaptureStdout out;
    ScanResult none = scan_tavex_devices();
    EXPECT_TRUE(none.tavex_devices.empty());
    EXPECT_TRUE(none.cam_ids.empty());
    EXPECT_EQ(out.text(), "Found Tavex devices: {}\n");
    set_video_device_source(previous);
}

// The hardware id is cut down to "VID_xxxx&PID_xxxx"; the hub query upper-cases both ids inside a
// LIKE pattern; the hub serial is the last backslash-separated segment.
TEST(DeviceScan, WindowsPieces) {
    EXPECT_EQ(windows_camera_hwid("USB\\VID_0BDA&PID_D561&MI_00\\6&1A2B3C&0&0000"),
              "VID_0BDA&PID_D561");
    EXPECT_EQ(windows_hub_query("a000", "b111"),
              "SELECT * FROM Win32_USBHub WHERE DeviceID LIKE '%VID_A000&PID_B111%'");
    EXPECT_EQ(windows_hub_serial("USB\\VID_A000&PID_B111\\SN0042"), "SN0042");

    std::vector<std::string> asked;
    auto index = [&](const std::string& id) {
        asked.push_back(id);
        return id == "SN0042" ? 3 : 1;
    };
    // With the flag on, each camera is keyed by its product id plus the index looked up for its
    // hardware id, as in "D561_1". With the flag off, each hub is keyed by its serial, and that
    // serial is also what gets looked up. The asked list shows one lookup per entry, in input
    // order.
    SerialMap on = windows_sensor_map(true, {"USB\\VID_0BDA&PID_D561&MI_00\\6&1A"}, {}, index);
    EXPECT_EQ(on.repr(), "{'D561_1': 1}");
    SerialMap off = windows_sensor_map(
        false, {}, {"USB\\VID_A000&PID_B111\\SN0042", "USB\\VID_3938&PID_1299\\SN7"}, index);
    EXPECT_EQ(off.repr(), "{'SN0042': 3, 'SN7': 1}");
    EXPECT_EQ(asked, (std::vector<std::string>{"VID_0BDA&PID_D561", "SN0042", "SN7"}));
}

}  // namespace
}  // namespace tavex
