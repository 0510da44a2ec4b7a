// Writes the kit's sensor data files into a package folder:
//   halo/config/<Type>                     one camera parameter file per sensor type, encrypted
//                                          under the camera-file password setting;
//   tavexInterface/guiConfig/default_<type> the default sensor configuration of each type that
//                                          the configuration manager reads one for (Thimble),
//                                          encrypted under the runtime passcode setting.
//
// The values are plausible generated calibration, not measurements of any sensor: a 640 x 480 raw
// camera image, a rectified gel image of 400 x 700 pixels, the kit's default rectification lattice
// and a 9 x 18 marker lattice spread over the rectified image. Serial-number prefixes are made up.
//
// Usage: gen_sensor_data <package folder>
#include <filesystem>
#include <iostream>

#include "halo/rectifyConfig.h"
#include "tavexInfer/markerConfig.h"
#include "utils/crypt/encrypt.h"
#include "utils/settings.h"
#include "utils/value/valueConvert.h"

namespace {

using tavex::Value;

Value size(int width, int height) { return Value::dict({{"width", width}, {"height", height}}); }

// Capture property presets: V4L2 on Linux, DirectShow / Media Foundation on Windows.
Value cam_params(int linux_exposure, double win_exposure) {
    return Value::dict({
        {"linux", Value::dict({{"auto_exposure", 1},
                               {"exposure", linux_exposure},
                               {"brightness", 0},
                               {"contrast", 32},
                               {"saturation", 64},
                               {"auto_wb", 0},
                               {"white_balance_t", 4600}})},
        {"win", Value::dict({{"auto_exposure", 0.25},
                             {"exposure", win_exposure},
                             {"brightness", 0},
                             {"contrast", 32},
                             {"saturation", 64},
                             {"auto_wb", 0},
                             {"white_balance_t", 4600}})},
    });
}

struct CameraFile {
    const char* type;
    Value content;
};

std::vector<CameraFile> camera_files() {
    return {
        {"Halo", Value::dict({{"prefix", "TXH1"},
                              {"raw_size", size(640, 480)},
                              {"rectify_size", size(400, 700)},
                              {"processing",
                               Value::dict({{"fineness", 0.6}, {"binary_threshold", -0.025}})},
                              {"cam_params", cam_params(156, -6)}})},
        {"HaloB", Value::dict({{"prefix", "TXHB"},
                               {"raw_size", size(640, 480)},
                               {"rectify_size", size(400, 700)},
                               {"processing", Value::dict({{"fineness", 0.5}})},
                               {"cam_params", cam_params(140, -6)}})},
        {"Pellix", Value::dict({{"prefix", "TXPX"},
                                {"raw_size", size(640, 480)},
                                {"rectify_size", size(400, 700)},
                                {"cam_params", cam_params(180, -5)}})},
        {"Thimble",
         Value::dict({{"prefix", "TXTM"},
                      {"raw_size", size(640, 480)},
                      {"processing", Value::dict({{"fineness", 0.4}, {"binary_threshold", -0.02}})},
                      {"cam_params", cam_params(120, -7)}})},
    };
}

// The document layout of a sensor configuration file.
Value default_configuration(const char* type) {
    const tavex::RectifyConfig rectify;
    Value rectify_map = rectify.to_dict();
    rectify_map.set("base_grid", tavex::array_to_list(rectify.base_grid));
    const tavex::MarkerConfig marker{.x0 = 20, .y0 = 60, .dx = 45, .dy = 37, .ncol = 9, .nrow = 18};
    return Value::dict({{"SensorType", type},
                        {"MarkerConfig", marker.to_dict()},
                        {"RectifyConfig", std::move(rectify_map)},
                        {"ExtraParams", Value::list({1.0, 1.0, 1.0})}});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <package folder>\n";
        return 2;
    }
    namespace fs = std::filesystem;
    try {
        const fs::path package(argv[1]);
        const fs::path camera_dir = package / "halo" / "config";
        const fs::path gui_dir = package / "tavexInterface" / "guiConfig";
        fs::create_directories(camera_dir);
        fs::create_directories(gui_dir);
        for (const CameraFile& file : camera_files()) {
            tavex::encrypt_config(file.content, camera_dir / file.type, tavex::camfile_password());
        }
        tavex::encrypt_config(default_configuration("Thimble"), gui_dir / "default_thimble",
                              tavex::runtime_passcode());
    } catch (const std::exception& e) {
        std::cerr << "gen_sensor_data: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
