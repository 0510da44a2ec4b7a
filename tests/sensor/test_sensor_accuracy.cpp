// The sensor's main outputs against the truth they should recover: the build's synthetic sample
// recording replayed through the public Sensor API on the sample models, every frame compared
// with the ground truth the generator wrote beside it (the indenter, the gel's depth map, every
// marker's displacement), and the forces compared with the force model fed that truth.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>

#include "../support/halo_pad.h"
#include "../support/test_support.h"
#include "halo/fem/fem.h"
#include "halo/virtualCamera.h"
#include "syntheticGel.h"
#include "tavexInterface/TavexSensor.h"
#include "tavexInterface/configManager.h"
#include "tavexInterface/dataProcessor.h"
#include "tavexInterface/dataRecorder.h"
#include "utils/archive/npz.h"
#include "utils/paths.h"

using namespace tavex;
using OT = OutputType;
namespace fs = std::filesystem;

namespace {

constexpr int kRows = samplegen::kMarkerRows, kCols = samplegen::kMarkerCols;
const cv::Size kFrame(samplegen::kWidth, samplegen::kHeight);

// One frame of the truth file.
struct TruthFrame {
    cv::Point2d centre;
    double radius = 0;
    double indentation = 0;
    cv::Point2d drag;
    cv::Mat depth;         // 700 x 400, mm
    cv::Mat displacement;  // 26 x 14, CV_64FC2, pixels
};

std::vector<TruthFrame> read_truth(const fs::path& file) {
    const NpzEntries t = npz_load(file);
    const NdArray& centre = npz_get(t, "indenter_centre");
    const NdArray& radius = npz_get(t, "contact_radius");
    const NdArray& indentation = npz_get(t, "indentation");
    const NdArray& drag = npz_get(t, "drag");
    const NdArray& depth = npz_get(t, "depth");
    const NdArray& disp = npz_get(t, "marker_displacement");
    const int n = static_cast<int>(indentation.shape()[0]);
    std::vector<TruthFrame> frames(n);
    for (int f = 0; f < n; ++f) {
        TruthFrame& tf = frames[f];
        tf.centre = {centre.at_flat(2 * f), centre.at_flat(2 * f + 1)};
        tf.radius = radius.at_flat(f);
        tf.indentation = indentation.at_flat(f);
        tf.drag = {drag.at_flat(2 * f), drag.at_flat(2 * f + 1)};
        tf.depth = cv::Mat(kFrame, CV_32F,
                           const_cast<float*>(depth.ptr<float>()) + std::size_t(f) * kFrame.area())
                       .clone();
        tf.displacement = cv::Mat(kRows, kCols, CV_64FC2,
                                  const_cast<double*>(disp.ptr<double>()) + f * kRows * kCols * 2)
                              .clone();
    }
    return frames;
}

// What the sensor answered for one frame.
struct Answer {
    cv::Mat depth;       // at the rectified frame's size
    cv::Mat lattice;     // Marker2D
    cv::Vec3d force;     // resultant force, in the pad's axes (see force_of)
    cv::Vec3d expected;  // the force model's resultant on the true motion and depth
    cv::Vec3d pressed;   // the same without the drag (the push of the press only)
};

// A resultant force in the axes of the halo pad at its middle: along the profile (the way the
// rows go), across it (+y, the way the columns go) and into the gel.
cv::Vec3d force_of(const std::vector<double>& r) {
    const cv::Vec3d f(r[0], r[1], r[2]), out = tavex::testing::halo_pad::normal(0.5);
    const cv::Vec3d across(0, 1, 0), along = across.cross(out);
    return {f.dot(along), f.dot(across), -f.dot(out)};
}

void seek(Sensor& sensor, int frame) {
    auto* cam = dynamic_cast<VirtualCamera*>(sensor._real_camera());
    ASSERT_NE(cam, nullptr);
    while (cam->count() != frame) cam->get_frame();
}

std::shared_ptr<Sensor> replay(const fs::path& recording, std::array<int, 2> infer_size) {
    tavex::testing::CoutCapture quiet;
    return Sensor::create({.cam_id = std::nullopt,
                           .use_gpu = false,
                           .infer_size = infer_size,
                           .video_path = recording.string()});
}

// The whole sample recording through one sensor, frame by frame, with the force model fed the
// truth beside it.
std::vector<Answer> replay_all(Sensor& sensor, const std::vector<TruthFrame>& truth) {
    const cv::Mat init = value_mat(sensor.selectSensorInfo(OT::Marker2DInit));
    auto fem = fem::FemModel::create("Halo", init, kFrame);
    const auto& param = *sensor._config_manager()->sensor_config.force_calibrate_param;
    const std::array<double, 3> scale{param[0], param[1], param[2]};

    std::vector<Answer> answers;
    for (int f = 0; f < static_cast<int>(truth.size()); ++f) {
        seek(sensor, f);
        const auto v = sensor.selectSensorInfo({OT::Depth, OT::Marker2D, OT::ForceResultant});
        Answer a;
        a.depth = convertOriginSize(value_mat(v[0]), kFrame);
        a.lattice = value_mat(v[1]);
        a.force = force_of(std::get<std::vector<double>>(v[2]));

        cv::Mat depth;
        cv::flip(truth[f].depth, depth, 1);
        auto resultant = [&](const cv::Mat& displacement) {
            cv::Mat moved;
            init.convertTo(moved, CV_64F);
            moved += displacement;
            moved.convertTo(moved, CV_32F);
            const auto [force, normal] =
                fem->get_approx_force(convertMarkerToFem(moved, kFrame), -depth, scale);
            const auto r = fem->get_force_resultant(force);
            return force_of(std::vector<double>(r.begin(), r.end()));
        };
        a.expected = resultant(truth[f].displacement);
        const samplegen::PressState without_drag{.centre = truth[f].centre,
                                                 .indentation = truth[f].indentation,
                                                 .contact_radius = truth[f].radius};
        a.pressed = resultant(samplegen::marker_displacement(without_drag));
        answers.push_back(a);
    }
    return answers;
}

double mean_of(const std::vector<double>& v) {
    return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / v.size();
}

double max_of(const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

double cosine(cv::Point2d a, cv::Point2d b) { return a.dot(b) / (cv::norm(a) * cv::norm(b)); }

struct Case {
    const char* name;
    std::array<int, 2> infer_size;  // the split graph's default and the all-in-one size
    // The smaller all-in-one network sees the dots at two thirds of the size: its markers, and
    // the sideways force summed from them, are coarser.
    double drag_cosine;
};

class SampleRecordingAccuracy : public ::testing::TestWithParam<Case> {
protected:
    static fs::path recording() { return package_dir() / "samples" / "sample_recording.h5"; }

    // Shared by the tests of one input size: one replay of the whole recording.
    static const std::vector<TruthFrame>& truth() {
        static const auto t = read_truth(samplegen::truth_path(recording()));
        return t;
    }
    const std::vector<Answer>& answers() {
        static std::map<int, std::vector<Answer>> cache;
        const Case c = GetParam();
        auto it = cache.find(c.infer_size[0]);
        if (it == cache.end()) {
            auto sensor = replay(recording(), c.infer_size);
            it = cache.emplace(c.infer_size[0], replay_all(*sensor, truth())).first;
        }
        return it->second;
    }
};

}  // namespace

TEST_P(SampleRecordingAccuracy, DepthIsDeepestAtTheContactCentreAndZeroOutsideIt) {
    std::vector<double> offsets, peaks, errors, outside, untouched;
    for (std::size_t f = 0; f < truth().size(); ++f) {
        const TruthFrame& t = truth()[f];
        const cv::Mat& depth = answers()[f].depth;
        if (t.indentation == 0) {
            untouched.push_back(cv::norm(depth, cv::NORM_INF));
            continue;
        }
        if (t.indentation < 0.5) continue;
        double hi = 0;
        cv::Point at;
        cv::minMaxLoc(depth, nullptr, &hi, nullptr, &at);
        offsets.push_back(cv::norm(cv::Point2d(at) - t.centre) / t.radius);
        peaks.push_back(std::abs(hi - t.indentation) / t.indentation);
        double squared = 0, far = 0;
        int in = 0, out = 0;
        for (int y = 0; y < depth.rows; ++y)
            for (int x = 0; x < depth.cols; ++x) {
                const double r = cv::norm(cv::Point2d(x, y) - t.centre);
                const double e = depth.at<float>(y, x) - t.depth.at<float>(y, x);
                if (r < t.radius) squared += e * e, ++in;
                if (r > t.radius + 25) far += std::abs(depth.at<float>(y, x)), ++out;
            }
        errors.push_back(std::sqrt(squared / in) / t.indentation);
        outside.push_back(far / out);
    }
    ASSERT_GT(offsets.size(), 40u);
    std::printf(
        "peak offset / radius: mean %.3f max %.3f; peak error / indentation: mean %.3f "
        "max %.3f; rms error in contact / indentation: mean %.3f max %.3f; mean |depth| "
        "outside (mm): max %.4f; untouched |depth| (mm): max %.3f\n",
        mean_of(offsets), max_of(offsets), mean_of(peaks), max_of(peaks), mean_of(errors),
        max_of(errors), max_of(outside), max_of(untouched));
    // The deepest point lies at the indenter's centre (a 80 px contact has 16 px of room)...
    EXPECT_LT(max_of(offsets), 0.2);
    // ... about as deep as the indenter went ...
    EXPECT_LT(max_of(peaks), 0.2);
    // ... and the dome has the right shape inside the contact and is flat outside it.
    EXPECT_LT(max_of(errors), 0.12);
    EXPECT_LT(max_of(outside), 0.02);
    EXPECT_LT(max_of(untouched), 0.1);
}

TEST_P(SampleRecordingAccuracy, MarkersMoveWithTheDots) {
    const cv::Mat init = [] {
        cv::Mat m;
        samplegen::marker_rest().convertTo(m, CV_32FC2);
        return m;
    }();
    std::vector<double> frame_errors, moved_errors, moved_cosines;
    for (std::size_t f = 0; f < truth().size(); ++f) {
        const cv::Mat& lattice = answers()[f].lattice;
        double sum = 0;
        for (int i = 0; i < kRows; ++i)
            for (int j = 0; j < kCols; ++j) {
                const cv::Vec2f p = lattice.at<cv::Vec2f>(i, j) - init.at<cv::Vec2f>(i, j);
                const cv::Vec2d d = truth()[f].displacement.at<cv::Vec2d>(i, j);
                const cv::Point2d est(p[0], p[1]), real(d[0], d[1]);
                const double e = cv::norm(est - real);
                sum += e;
                // Well moved markers: the tracker keeps whole pixels, truncated toward zero.
                if (cv::norm(real) > 2) {
                    moved_errors.push_back(e);
                    moved_cosines.push_back(cv::norm(est) > 0 ? cosine(est, real) : 0.0);
                }
            }
        frame_errors.push_back(sum / (kRows * kCols));
    }
    ASSERT_GT(moved_errors.size(), 200u);
    std::printf(
        "marker endpoint error (px): frame mean max %.3f, overall %.3f; markers moved over "
        "2 px: error %.3f, direction cosine %.3f\n",
        max_of(frame_errors), mean_of(frame_errors), mean_of(moved_errors), mean_of(moved_cosines));
    EXPECT_LT(max_of(frame_errors), 1.0);
    EXPECT_LT(mean_of(frame_errors), 0.5);
    EXPECT_LT(mean_of(moved_errors), 1.5);
    EXPECT_GT(mean_of(moved_cosines), 0.9);
}

TEST_P(SampleRecordingAccuracy, ForcesFollowThePressAndTheDrag) {
    std::vector<double> normal_errors, depths, normals, drag_cosines, drag_ratios;
    for (std::size_t f = 0; f < truth().size(); ++f) {
        const TruthFrame& t = truth()[f];
        const Answer& a = answers()[f];
        if (t.indentation < 0.3) continue;
        // Into the gel, as the force model fed the true motion says, and about as strong.
        EXPECT_GT(a.force[2], 0.0) << f;
        EXPECT_GT(a.expected[2], 0.0) << f;
        if (t.indentation >= 0.5) {
            normal_errors.push_back(std::abs(a.force[2] - a.expected[2]) / a.expected[2]);
        }
        if (cv::norm(t.drag) == 0) depths.push_back(t.indentation), normals.push_back(a.force[2]);
        // Sliding: what the drag adds sideways to the force of the press alone points where the
        // true drag's addition points (both in the pad's axes).
        if (cv::norm(t.drag) > 2) {
            const cv::Point2d real(a.expected[0] - a.pressed[0], a.expected[1] - a.pressed[1]);
            const cv::Point2d seen(a.force[0] - a.pressed[0], a.force[1] - a.pressed[1]);
            drag_cosines.push_back(cosine(seen, real));
            drag_ratios.push_back(cv::norm(seen) / cv::norm(real));
        }
    }
    ASSERT_GT(depths.size(), 10u);
    ASSERT_GT(drag_cosines.size(), 20u);
    // Pressing in (no drag yet): the normal force rises with the indentation.
    const double md = mean_of(depths), mn = mean_of(normals);
    double sdn = 0, sdd = 0, snn = 0;
    for (std::size_t k = 0; k < depths.size(); ++k) {
        sdn += (depths[k] - md) * (normals[k] - mn);
        sdd += (depths[k] - md) * (depths[k] - md);
        snn += (normals[k] - mn) * (normals[k] - mn);
    }
    const double correlation = sdn / std::sqrt(sdd * snn);
    std::printf(
        "normal force error / expected (from 0.5 mm): mean %.3f max %.3f; correlation with the "
        "indentation while pressing in %.3f; sideways force the drag adds: direction "
        "cosine mean %.3f min %.3f, size ratio mean %.2f\n",
        mean_of(normal_errors), max_of(normal_errors), correlation, mean_of(drag_cosines),
        *std::min_element(drag_cosines.begin(), drag_cosines.end()), mean_of(drag_ratios));
    EXPECT_GT(sdn, 0.0);
    EXPECT_GT(correlation, 0.95);
    EXPECT_LT(mean_of(normal_errors), 0.2);
    EXPECT_LT(max_of(normal_errors), 0.45);
    EXPECT_GT(mean_of(drag_cosines), GetParam().drag_cosine);
    EXPECT_GT(mean_of(drag_ratios), 0.5);
    EXPECT_LT(mean_of(drag_ratios), 1.5);
}

INSTANTIATE_TEST_SUITE_P(InputSizes, SampleRecordingAccuracy,
                         ::testing::Values(Case{"split", {144, 240}, 0.85},
                                           Case{"all_in_one", {96, 160}, 0.75}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// A recording of untouched gel whose printed lattice is shifted rigidly by shifts[k] in frame
// k (pixels of the 400 x 700 frame), drawn at `scale`.
fs::path shifted_lattice_recording(const fs::path& dir, const std::vector<cv::Point2d>& shifts,
                                   double scale = 1.0) {
    samplegen::PressScene scene;
    scene.scale = scale;
    const fs::path path = dir / ("lattice_" + std::to_string(scale) + ".h5");
    RecordingFile file(path, RecordingFile::Layout{.rectify_data = true});
    for (std::size_t k = 0; k < shifts.size(); ++k) {
        file.append_rectify(samplegen::render_gel_frame({}, scene, static_cast<int>(k), shifts[k]));
        file.append_timestamp(static_cast<double>(k));
    }
    file.close();
    return path;
}

}  // namespace

TEST(ShiftedLattice, ReadsBackItsShiftWithSignAndSize) {
    const tavex::testing::TempDir dir;
    // Two untouched frames (the reference and the marker check), then the shifts.
    const std::vector<cv::Point2d> shifts{{0, 0}, {0, 0}, {5, 0}, {0, 5}, {-5, 0}, {0, -5}};
    auto sensor = replay(shifted_lattice_recording(dir.path(), shifts), {144, 240});
    const cv::Mat init = value_mat(sensor->selectSensorInfo(OT::Marker2DInit));
    for (std::size_t k = 2; k < shifts.size(); ++k) {
        seek(*sensor, static_cast<int>(k));
        const auto v = sensor->selectSensorInfo({OT::Marker2D, OT::Depth});
        const cv::Mat& lattice = value_mat(v[0]);
        cv::Point2d mean(0, 0);
        for (int i = 0; i < kRows; ++i)
            for (int j = 0; j < kCols; ++j) {
                const cv::Vec2f p = lattice.at<cv::Vec2f>(i, j);
                const cv::Vec2i q = init.at<cv::Vec2i>(i, j);
                const cv::Point2d moved(p[0] - q[0], p[1] - q[1]);
                // Every dot moves its marker the right way by about the right amount: the dots
                // are a few pixels wide in the network's input, and the tracker keeps whole
                // pixels truncated toward zero, so a shift of 5 reads 3 to 6, never 0 or -5.
                EXPECT_LE(std::abs(moved.x - shifts[k].x), 2.0) << k << " " << i << "," << j;
                EXPECT_LE(std::abs(moved.y - shifts[k].y), 2.0) << k << " " << i << "," << j;
                mean += moved * (1.0 / (kRows * kCols));
            }
        // On average the full shift, less the truncation's half pixel.
        EXPECT_LT(cv::norm(mean - shifts[k]), 0.75) << k;
        EXPECT_GT(mean.dot(shifts[k]) / shifts[k].dot(shifts[k]), 0.85) << k;
        // Sliding the whole gel sideways presses nothing in.
        EXPECT_LT(cv::norm(value_mat(v[1]), cv::NORM_INF), 0.1) << k;
    }
}

// The start-up marker check counts the dots found in the binary marker image: (nearly) all 364,
// whatever the recording's resolution and the network's input size, each where the dot is printed.
TEST(MarkerCheck, FindsEveryDotAtEveryScaleAndInputSize) {
    const tavex::testing::TempDir dir;
    for (const double scale : {0.5, 1.0, 2.0}) {
        const fs::path rec = shifted_lattice_recording(dir.path(), {{0, 0}, {0, 0}}, scale);
        for (const auto size : {std::array<int, 2>{144, 240}, std::array<int, 2>{96, 160}}) {
            SCOPED_TRACE("scale " + std::to_string(scale) + ", input " + std::to_string(size[0]) +
                         " x " + std::to_string(size[1]));
            auto sensor = replay(rec, size);
            EXPECT_TRUE(sensor->has_marker());
            const cv::Mat centres = value_mat(sensor->selectSensorInfo(OT::MarkerUnorder));
            EXPECT_LE(centres.rows, kRows * kCols);
            // Each centre (in the 400 x 700 marker frame) against the nearest printed dot. The
            // binary map has the network's resolution, one of its pixels 2.8 to 4.2 marker-frame
            // pixels wide: a centre within 4 px is on its dot. Two dots that touch in the map
            // read as one blob between them, well off both (the lattice spacing is about 28 px).
            std::vector<int> hits(kRows * kCols, 0);
            int on_dot = 0, off_dot = 0;
            for (int k = 0; k < centres.rows; ++k) {
                const cv::Point2d c(centres.at<int>(k, 0), centres.at<int>(k, 1));
                int nearest = 0;
                double best = 1e9;
                for (int m = 0; m < kRows * kCols; ++m) {
                    const cv::Vec2d p =
                        samplegen::marker_rest().at<cv::Vec2d>(m / kCols, m % kCols);
                    const double d = cv::norm(c - cv::Point2d(p[0], p[1]));
                    if (d < best) best = d, nearest = m;
                }
                if (best < 4.0) {
                    ++on_dot;
                    ++hits[nearest];
                } else {
                    ++off_dot;
                }
            }
            EXPECT_GE(on_dot, kRows * kCols - 4);
            EXPECT_LE(off_dot, 2);
            EXPECT_EQ(*std::max_element(hits.begin(), hits.end()), 1);  // no dot found twice
        }
    }
}
