// A synthetic tactile recording for demos, tests and benchmarks. NOTHING here comes from a real
// sensor: the frames are drawn from a simple model of a lit gel pad with a printed marker lattice,
// pressed by a spherical indenter that presses in, slides and lifts off. Because every frame is
// drawn from a known press, the generator also knows the truth behind it (the indenter, the gel's
// depth map, every marker's displacement) and writes it beside the recording, so that the kit's
// outputs can be checked against it.
//
// The model, in the pixels of the 400 x 700 rectified frame (0.05 mm per pixel):
//  - depth: inside the contact disc of radius a = sqrt(2 R d) (sphere radius R, indentation d) the
//    gel is pressed in by d (1 - r^2/a^2)^1.5 millimetres, zero outside;
//  - shading: three coloured lights from different sides; each colour channel brightens by
//    kSlopeGain x (surface slope . its light direction) + kDepthGain x depth, so the change of the
//    three channels against the unpressed gel is a fixed linear mix of (slope x, slope y, depth);
//  - markers: pushed away from the indenter down the slope (kPush x the depth gradient, a field
//    without curl), and dragged along with a sliding indenter: the gel under it moves with it
//    and the gel around flows back past it, a surface flow without divergence (the drag bump of
//    radius 1.6 a, less its divergent part), which moves the contact centre by the drag vector;
//  - image noise (normal, 0.8 grey levels), then the recording's JPEG coding.
#pragma once

#include <filesystem>

#include <opencv2/core.hpp>

namespace tavex::samplegen {

// The rectified frame size of the kit's default sensors: 400 columns by 700 rows. All geometry
// is given in these pixels; a scene with another `scale` draws the same press at that scale.
inline constexpr int kWidth = 400;
inline constexpr int kHeight = 700;
inline constexpr double kMmPerPixel = 0.05;
// The printed lattice: 26 rows x 14 columns of dots where the kit's marker tracker expects them.
inline constexpr int kMarkerRows = 26;
inline constexpr int kMarkerCols = 14;
inline constexpr double kDotRadius = 6.0;  // pixels

// The rendering model's constants (see the header comment).
inline constexpr double kSlopeGain = 48.0;  // grey levels per unit slope
inline constexpr double kDepthGain = 18.0;  // grey levels per mm of depth
inline constexpr double kPush = 160.0;      // pixels of push per (mm of depth per pixel)
// Light directions (x, y in the image) of the blue, green and red channels.
inline constexpr double kLights[3][2] = {{-1.0, 0.0}, {0.0, -1.0}, {0.9, 0.45}};

struct PressScene {
    int frames = 90;           // whole recording, 30 frames per second
    int rest_frames = 10;      // untouched frames first (the replaying sensor takes its reference)
    double indentation = 1.0;  // deepest press, mm
    double sphere_radius = 8.0;        // indenter radius, mm (contact radius 80 px at 1 mm)
    double drag = 4.0;                 // gel drag at the contact centre while sliding, pixels
    double scale = 1.0;                // frame size: round(400 scale) x round(700 scale)
    unsigned seed = 7;                 // image noise
    double start_time = 1767225600.0;  // time stamp of frame 0, seconds since the epoch

    cv::Size frame_size() const;
};

// The indenter of one frame. After the rest frames the motion runs in three phases of the
// remaining frames: pressing in at a fixed spot (first 30 %), sliding along an arc at full depth
// (next 45 %), lifting off where the slide ended (last 25 %, back to no contact on the last frame).
struct PressState {
    cv::Point2d centre{kWidth / 2.0, kHeight / 2.0};  // pixels
    double indentation = 0.0;                         // mm, 0 = no contact
    double contact_radius = 0.0;                      // pixels
    cv::Point2d drag{0.0, 0.0};  // the gel's drag at the contact centre, pixels
};

PressState press_at(const PressScene& scene, int frame);

// The gel's depth (mm, positive where pressed in) at a point, and optionally its gradient (mm per
// pixel).
double depth_at(const PressState& press, cv::Point2d p, cv::Point2d* gradient = nullptr);
// The true depth map of a press: 700 x 400 float32, mm.
cv::Mat depth_map(const PressState& press);
// Every marker's rest position (26 x 14, CV_64FC2, (x, y) pixels): the marker tracker's lattice.
const cv::Mat& marker_rest();
// Every marker's displacement under a press (26 x 14, CV_64FC2, pixels).
cv::Mat marker_displacement(const PressState& press);

// One BGR frame of the scene's frame size: lit gel, the marker lattice moved by `press` and then
// by `shift` (a rigid shift of every dot, pixels), the press shading and the noise of `frame`.
cv::Mat render_gel_frame(const PressState& press, const PressScene& scene, int frame,
                         cv::Point2d shift = {0.0, 0.0});

// The file the truth of a recording is written to: beside it, "<stem>_truth.npz".
std::filesystem::path truth_path(const std::filesystem::path& recording);

// Writes a recording file in the kit's format ("rectify_data" and "timestamps") and its truth
// beside it (see truth_path), a compressed numpy archive with, per frame: "indenter_centre"
// (N x 2, pixels), "contact_radius" (N, pixels), "indentation" (N, mm), "drag" (N x 2, pixels),
// "depth" (N x 700 x 400 float32, mm), "marker_displacement" (N x 26 x 14 x 2, pixels) and
// "timestamps" (N, s); and once: "marker_rest" (26 x 14 x 2, pixels) and "mm_per_pixel".
void write_sample_recording(const std::filesystem::path& path, const PressScene& scene = {});

}  // namespace tavex::samplegen
