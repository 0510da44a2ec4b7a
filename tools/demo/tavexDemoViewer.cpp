// The kit's live viewer: replays a recording as a Virtual sensor and shows it as the sensor's 3-D
// model (deformed gel, markers, force arrows and the resultant) beside its rectified image and
// depth map, until the window is closed. Needs a display.
//
// Usage: tavex_demo_viewer [--recording FILE.h5]
// Without --recording it replays the synthetic sample recording of the build (generated frames of a
// simulated press, not sensor data), writing it first when it is missing.
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "demoViewerFeed.h"
#include "syntheticGel.h"
#include "utils/paths.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    try {
        fs::path recording = tavex::package_dir() / "samples" / "sample_recording.h5";
        for (int i = 1; i < argc; ++i) {
            const std::string k = argv[i];
            if (k == "--recording" && i + 1 < argc) {
                recording = argv[++i];
            } else {
                std::cerr << "usage: tavex_demo_viewer [--recording FILE.h5]" << std::endl;
                return 2;
            }
        }
        if (!fs::exists(recording)) {
            fs::create_directories(recording.parent_path());
            tavex::samplegen::write_sample_recording(recording);
        }
        std::cout << "Replaying " << recording.string()
                  << " as a Virtual sensor (the sample recording is synthetic: a simulated press, "
                     "not sensor data). Close the window to end."
                  << std::endl;
        auto sensor = tavex::Sensor::create(
            {.cam_id = std::nullopt, .use_gpu = false, .video_path = recording.string()});
        auto scope = sensor->scope();

        tavex::ExampleView view(sensor);
        view.create2d({tavex::OutputType::Rectify, tavex::OutputType::Depth});
        view.setCallback([&] { tavex::demo::feed_viewer(*sensor, view); });
        view.run();
    } catch (const std::exception& e) {
        std::cerr << "tavex_demo_viewer: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
