// A synthetic tactile recording for demos, tests and benchmarks. NOTHING here comes from a real
// sensor: the frames are drawn from a simple model of a lit gel pad with a printed marker lattice,
// pressed by a round indenter that travels across it. They are good enough to drive the whole
// pipeline (rectified image, difference, depth, marker flow, forces); they are not measurements.
#pragma once

#include <filesystem>

#include <opencv2/core.hpp>

namespace tavex::samplegen {

// The rectified frame size of the kit's default sensors: 400 columns by 700 rows.
inline constexpr int kWidth = 400;
inline constexpr int kHeight = 700;

struct PressScene {
    int frames = 90;       // whole recording, 30 frames per second
    int rest_frames = 10;  // untouched frames first (the replaying sensor takes its reference)
    double radius = 80.0;  // indenter radius in pixels
    unsigned seed = 7;     // image noise
    double start_time = 1767225600.0;  // time stamp of frame 0, seconds since the epoch
};

// The indenter of one frame: where it is, how deep it presses (0 = no contact, 1 = deepest) and
// its sideways drag in pixels.
struct PressState {
    cv::Point2d centre{kWidth / 2.0, kHeight / 2.0};
    double depth = 0.0;
    cv::Point2d shear{0.0, 0.0};
};

PressState press_at(const PressScene& scene, int frame);

// One BGR frame of kHeight x kWidth: lit gel, a 26 x 14 marker lattice, the press shading and the
// markers pushed outward and dragged by the press.
cv::Mat render_gel_frame(const PressState& press, const PressScene& scene, int frame);

// Writes a recording file in the kit's format ("rectify_data" and "timestamps").
void write_sample_recording(const std::filesystem::path& path, const PressScene& scene = {});

}  // namespace tavex::samplegen
