#include "syntheticGel.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <opencv2/imgproc.hpp>

#include "tavexInterface/dataRecorder.h"

namespace tavex::samplegen {

namespace {

constexpr int kRows = 26;
constexpr int kCols = 14;
constexpr double kMarkerRadius = 6.5;

// The lattice the kit's marker tracker assumes: evenly spread over the frame, two spacings in from
// every edge.
cv::Point2d marker_rest(int row, int col) {
    return {(col + 2) * (kWidth - 1.0) / (kCols + 3), (row + 2) * (kHeight - 1.0) / (kRows + 3)};
}

// Height of the dent (0..depth) at an offset from the indenter's centre, and its gradient times
// the radius.
double dent(const PressState& press, double radius, cv::Point2d offset, cv::Point2d* grad) {
    const double q = 1.0 - (offset.x * offset.x + offset.y * offset.y) / (radius * radius);
    if (q <= 0 || press.depth <= 0) {
        if (grad) *grad = {0, 0};
        return 0.0;
    }
    if (grad) *grad = offset * (-3.0 * press.depth * std::sqrt(q) / radius);
    return press.depth * q * std::sqrt(q);
}

}  // namespace

PressState press_at(const PressScene& scene, int frame) {
    PressState press;
    const int moving = std::max(scene.frames - scene.rest_frames - 1, 1);
    if (frame < scene.rest_frames) return press;
    const double t = std::clamp(double(frame - scene.rest_frames) / moving, 0.0, 1.0);
    const double pi = std::numbers::pi;
    press.depth = std::pow(std::sin(pi * t), 0.8);
    press.centre = {kWidth / 2.0 + 70.0 * std::sin(2 * pi * t), 260.0 + 180.0 * t};
    // The gel is dragged along with the indenter's motion while in contact.
    const cv::Point2d velocity{70.0 * 2 * pi * std::cos(2 * pi * t), 180.0};
    press.shear = velocity * (0.03 * press.depth);
    return press;
}

cv::Mat render_gel_frame(const PressState& press, const PressScene& scene, int frame) {
    const double radius = scene.radius;
    // Three coloured lights from different sides, as in a photometric tactile sensor (B, G, R).
    const cv::Point2d light[3] = {{-1.0, 0.0}, {0.0, -1.0}, {0.9, 0.45}};
    cv::Mat img(kHeight, kWidth, CV_32FC3);
    for (int y = 0; y < kHeight; ++y) {
        auto* row = img.ptr<cv::Vec3f>(y);
        for (int x = 0; x < kWidth; ++x) {
            const double vx = (x - kWidth / 2.0) / kWidth;
            const double vy = (y - kHeight / 2.0) / kHeight;
            const double vignette = 1.0 - 0.35 * (vx * vx + vy * vy);
            cv::Vec3f base(float(150 + 25.0 * y / kHeight), float(138 + 20.0 * x / kWidth),
                           float(128 + 15.0 * (1.0 - double(y) / kHeight)));
            base *= float(vignette);
            cv::Point2d grad;
            const double h = dent(press, radius, cv::Point2d(x, y) - press.centre, &grad);
            if (h > 0) {
                for (int c = 0; c < 3; ++c) {
                    base[c] += float(55.0 * grad.dot(light[c]) + 30.0 * h);
                }
            }
            row[x] = base;
        }
    }

    // Markers: pushed outward by the dent and dragged sideways by the press.
    const double sigma2 = 2.0 * (0.8 * radius) * (0.8 * radius);
    constexpr int kShift = 4;  // sub-pixel drawing
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kCols; ++c) {
            const cv::Point2d p0 = marker_rest(r, c);
            const cv::Point2d off = p0 - press.centre;
            const double w = std::exp(-(off.x * off.x + off.y * off.y) / sigma2);
            const cv::Point2d p = p0 + off * (0.18 * press.depth * w) + press.shear * w;
            cv::circle(img, cv::Point(cvRound(p.x * (1 << kShift)), cvRound(p.y * (1 << kShift))),
                       cvRound(kMarkerRadius * (1 << kShift)), cv::Scalar(45, 42, 48), cv::FILLED,
                       cv::LINE_AA, kShift);
        }
    }

    cv::Mat noise(img.size(), img.type());
    cv::RNG rng(scene.seed * 7919u + static_cast<unsigned>(frame));
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 0.8);
    img += noise;
    cv::Mat out;
    img.convertTo(out, CV_8UC3);  // rounds and saturates
    return out;
}

void write_sample_recording(const std::filesystem::path& path, const PressScene& scene) {
    RecordingFile file(path, RecordingFile::Layout{.rectify_data = true});
    for (int i = 0; i < scene.frames; ++i) {
        file.append_rectify(render_gel_frame(press_at(scene, i), scene, i));
        file.append_timestamp(scene.start_time + i / 30.0);
    }
    file.close();
}

}  // namespace tavex::samplegen
