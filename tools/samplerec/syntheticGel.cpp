/*
 * Draws each frame of the synthetic press and the truth behind it. press_at turns a frame index
 * into an indenter state. depth_at gives the spherical-cap depth and slope, which both depth_map
 * and the shading use. marker_displacement moves the once-built lattice from marker_rest by a push
 * down that slope plus a sliding drag flow. render_gel_frame shades the base colour inside the
 * contact, draws the moved dots and adds noise seeded per frame. write_sample_recording runs these
 * for each frame, appending frames and time stamps while filling truth matrices, and saves the npz
 * only after the recording is closed, so an exception mid-way leaves no truth file.
 */
#include "syntheticGel.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <opencv2/imgproc.hpp>

#include "tavexInfer/markerTracker.h"
#include "tavexInterface/dataRecorder.h"
#include "utils/archive/npz.h"

namespace tavex::samplegen {

namespace {

constexpr double kPi = std::numbers::pi;

// 0 -> 0, 1 -> 1 with zero slope at both ends.
double ease(double t) {
    t = std::clamp(t, 0.0, 1.0);
    // Example: t = 0.5 gives 0.5 - 0.5 cos(pi/2) = 0.5; inputs outside 0..1 are held at the ends.
    return 0.5 - 0.5 * std::cos(kPi * t);
}

// The slide path (u from 0 to 1) and its direction of travel.
cv::Point2d slide_point(double u) { return {200.0 + 60.0 * std::sin(kPi * u), 260.0 + 180.0 * u}; }
cv::Point2d slide_direction(double u) {
    // The derivative of slide_point, normalised: at u = 0 it is (60 pi, 180), about (188, 180).
    // The path runs from (200, 260) to (200, 440) and bulges out to x = 260 at u = 0.5.
    const cv::Point2d v(60.0 * kPi * std::cos(kPi * u), 180.0);
    return v / cv::norm(v);
}

// The gel's base colour (B, G, R) at a point: lit from one side, darker towards the corners.
cv::Vec3d base_colour(double x, double y) {
    const double vx = (x - kWidth / 2.0) / kWidth;
    const double vy = (y - kHeight / 2.0) / kHeight;
    // vx and vy are 0 at the frame centre and 0.5 at a corner, so a corner keeps 1 - 0.35 x 0.5 =
    // 0.825 of its colour.
    const double vignette = 1.0 - 0.35 * (vx * vx + vy * vy);
    return cv::Vec3d(150 + 25.0 * y / kHeight, 138 + 20.0 * x / kWidth,
                     128 + 15.0 * (1.0 - y / kHeight)) *
           vignette;
}

NdArray array_of(const cv::Mat& m, std::vector<int64_t> shape) {
    // The matrix's element count must equal the product of the shape it is reshaped to.
    return NdArray::from_mat(m).reshape(std::move(shape));
}

// The drag flow at offset d from the contact centre for a drag vector `drag` (the centre's motion)
// and bump radius b: s w(r) less the gradient of its potential part s . grad(Phi), where
// lap(Phi) = w and w = (1 - r^2/b^2)^2 inside b; with F(r) = int_0^r w r' dr' this is
// s (w - F/r^2) - (s . d) d (w/r^2 - 2F/r^4), which is s / 2 at the centre (s = 2 drag) and falls
// off as a dipole, 1/r^2, outside b.
cv::Point2d drag_flow(cv::Point2d drag, double b, cv::Point2d d) {
    const cv::Point2d s = 2.0 * drag;
    const double r2 = d.dot(d), b2 = b * b;
    // At the exact centre the general form divides by r2; its limit there is s / 2, which is drag
    // itself.
    if (r2 < 1e-8 * b2) return drag;
    const double t = std::min(r2 / b2, 1.0);
    const double w = (1 - t) * (1 - t);
    // F is the closed form of int_0^r w r' dr'. Outside b, t is held at 1, so w = 0 and F = b2 /
    // 6, leaving the 1/r^2 dipole.
    const double F = b2 * (1 - (1 - t) * (1 - t) * (1 - t)) / 6.0;
    // w / r^2 - 2 F / r^4, by its series near the centre where the two terms nearly cancel.
    const double radial = t < 1e-3 ? (-1.0 + 2.0 * t / 3.0) / b2 : (w - 2.0 * F / r2) / r2;
    return s * (w - F / r2) - d * (s.dot(d) * radial);
}

}  // namespace

cv::Size PressScene::frame_size() const {
    return {static_cast<int>(std::lround(kWidth * scale)),
            static_cast<int>(std::lround(kHeight * scale))};
}

PressState press_at(const PressScene& scene, int frame) {
    PressState press;
    press.centre = slide_point(0.0);
    if (frame < scene.rest_frames) return press;
    // Held at 1 or more, so that a scene with few frames does not divide by zero. With the
    // defaults this is 79 steps: frame 10 gives t = 1/79, frame 88 reaches t = 1, and frame 89's
    // 80/79 is clamped.
    const int moving = std::max(scene.frames - scene.rest_frames - 1, 1);
    const double t = std::clamp(double(frame - scene.rest_frames + 1) / moving, 0.0, 1.0);
    constexpr double kPressEnd = 0.3, kSlideEnd = 0.75;
    double depth = 1.0, u = 0.0, drag = 0.0;
    if (t < kPressEnd) {
        depth = ease(t / kPressEnd);
    } else if (t < kSlideEnd) {
        u = (t - kPressEnd) / (kSlideEnd - kPressEnd);
        // The gel sticks to the indenter and stretches until it slips: the drag builds up over
        // the first fifth of the slide and then holds.
        drag = std::min(1.0, u / 0.2);
    } else {
        u = 1.0;
        // At t = 1 the depth is 0, so the press ends with no contact; the drag follows the depth,
        // so the gel relaxes as it lifts.
        depth = 1.0 - ease((t - kSlideEnd) / (1.0 - kSlideEnd));
        drag = depth;
    }
    press.centre = slide_point(u);
    press.indentation = scene.indentation * depth;
    // For R = 8 mm and d = 1 mm this is sqrt(16) = 4 mm, or 80 pixels.
    press.contact_radius = std::sqrt(2.0 * scene.sphere_radius * press.indentation) / kMmPerPixel;
    press.drag = slide_direction(u) * (scene.drag * drag);
    return press;
}

double depth_at(const PressState& press, cv::Point2d p, cv::Point2d* gradient) {
    const double a = press.contact_radius;
    const cv::Point2d off = p - press.centre;
    // q is positive only inside the contact disc; with no radius it is 0, so the early return also
    // covers a = 0.
    const double q = a > 0 ? 1.0 - off.dot(off) / (a * a) : 0.0;
    if (q <= 0 || press.indentation <= 0) {
        if (gradient) *gradient = {0, 0};
        return 0.0;
    }
    const double s = std::sqrt(q);
    // The derivative of d q^1.5 with respect to the offset: 1.5 d sqrt(q) x (-2 off / a^2), which
    // points towards the centre.
    if (gradient) *gradient = off * (-3.0 * press.indentation * s / (a * a));
    return press.indentation * q * s;
}

cv::Mat depth_map(const PressState& press) {
    cv::Mat depth = cv::Mat::zeros(kHeight, kWidth, CV_32F);
    const double a = press.contact_radius;
    if (press.indentation <= 0 || a <= 0) return depth;
    // Only the contact disc's bounding box, clipped to the frame, is evaluated, and every other
    // pixel stays 0. The map is 700 x 400 whatever the scene's scale.
    const int y0 = std::max(0, static_cast<int>(std::floor(press.centre.y - a)));
    const int y1 = std::min(kHeight - 1, static_cast<int>(std::ceil(press.centre.y + a)));
    const int x0 = std::max(0, static_cast<int>(std::floor(press.centre.x - a)));
    const int x1 = std::min(kWidth - 1, static_cast<int>(std::ceil(press.centre.x + a)));
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            depth.at<float>(y, x) = static_cast<float>(depth_at(press, cv::Point2d(x, y)));
    return depth;
}

const cv::Mat& marker_rest() {
    // Built on the first call and shared by every later one; converted to doubles for the
    // displacement arithmetic.
    static const cv::Mat rest = [] {
        cv::Mat m;
        FlowTracker("Halo", cv::Size(kWidth, kHeight)).grid_init().convertTo(m, CV_64F);
        return m;
    }();
    return rest;
}

cv::Mat marker_displacement(const PressState& press) {
    cv::Mat disp(kMarkerRows, kMarkerCols, CV_64FC2, cv::Scalar::all(0));
    if (press.indentation <= 0) return disp;
    const double b = 1.6 * press.contact_radius;
    for (int i = 0; i < kMarkerRows; ++i)
        for (int j = 0; j < kMarkerCols; ++j) {
            const cv::Vec2d r = marker_rest().at<cv::Vec2d>(i, j);
            const cv::Point2d p(r[0], r[1]);
            cv::Point2d grad;
            depth_at(press, p, &grad);
            // Negating the inward gradient pushes markers outward. Example: at d = 1 mm and a = 80
            // px, a marker 40 px from the centre has q = 0.75 and a slope of about 0.0162 mm per
            // pixel, so it is pushed about 2.6 px out. Outside the disc only the drag flow moves
            // it.
            const cv::Point2d d = -kPush * grad + drag_flow(press.drag, b, p - press.centre);
            disp.at<cv::Vec2d>(i, j) = cv::Vec2d(d.x, d.y);
        }
    return disp;
}

cv::Mat render_gel_frame(const PressState& press, const PressScene& scene, int frame,
                         cv::Point2d shift) {
    const cv::Size size = scene.frame_size();
    const double sx = double(size.width) / kWidth, sy = double(size.height) / kHeight;
    cv::Mat img(size, CV_32FC3);
    for (int y = 0; y < size.height; ++y) {
        auto* row = img.ptr<cv::Vec3f>(y);
        for (int x = 0; x < size.width; ++x) {
            // The point of the 400 x 700 frame this pixel's centre shows.
            const cv::Point2d p((x + 0.5) / sx - 0.5, (y + 0.5) / sy - 0.5);
            // At scale 1 this point is (x, y) itself; at scale 0.5, pixel 0 shows frame point 0.5.
            cv::Vec3d colour = base_colour(p.x, p.y);
            cv::Point2d grad;
            const double h = depth_at(press, p, &grad);
            if (h > 0) {
                // Dividing the mm-per-pixel gradient by mm per pixel gives a unitless slope. The
                // channels follow base_colour's B, G, R order, which kLights matches.
                const cv::Point2d slope = grad * (1.0 / kMmPerPixel);
                for (int c = 0; c < 3; ++c) {
                    colour[c] += kSlopeGain * (slope.x * kLights[c][0] + slope.y * kLights[c][1]) +
                                 kDepthGain * h;
                }
            }
            row[x] = cv::Vec3f(colour);
        }
    }

    const cv::Mat disp = marker_displacement(press);
    constexpr int kShift = 4;  // sub-pixel drawing
    // With 4 shift bits, cv::circle reads the centre and the radius in sixteenths of a pixel, so
    // both are multiplied by 16.
    constexpr double kOne = 1 << kShift;
    for (int i = 0; i < kMarkerRows; ++i)
        for (int j = 0; j < kMarkerCols; ++j) {
            const cv::Vec2d r = marker_rest().at<cv::Vec2d>(i, j);
            const cv::Vec2d d = disp.at<cv::Vec2d>(i, j);
            const cv::Point2d at(r[0] + d[0], r[1] + d[1]);
            const cv::Point2d p = at + shift;
            // Pixel centres: x_frame = (x + 0.5) s - 0.5.
            const cv::Point centre(cvRound(((p.x + 0.5) * sx - 0.5) * kOne),
                                   cvRound(((p.y + 0.5) * sy - 0.5) * kOne));
            // Dots are drawn after the shading in one fixed colour, so they are never shaded;
            // their radius follows only the horizontal scale.
            cv::circle(img, centre, cvRound(kDotRadius * sx * kOne), cv::Scalar(45, 42, 48),
                       cv::FILLED, cv::LINE_AA, kShift);
        }

    cv::Mat noise(img.size(), img.type());
    // The same seed and frame always give the same noise, and each frame of a scene gets its own.
    cv::RNG rng(scene.seed * 7919u + static_cast<unsigned>(frame));
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 0.8);
    img += noise;
    cv::Mat out;
    img.convertTo(out, CV_8UC3);  // rounds and saturates
    return out;
}

std::filesystem::path truth_path(const std::filesystem::path& recording) {
    std::filesystem::path p = recording;
    // Example: out/rec.h5 gives out/rec_truth.npz.
    p.replace_filename(recording.stem().string() + "_truth.npz");
    return p;
}

void write_sample_recording(const std::filesystem::path& path, const PressScene& scene) {
    const int n = scene.frames;
    cv::Mat centre(n, 2, CV_64F), radius(n, 1, CV_64F), indentation(n, 1, CV_64F),
        drag(n, 2, CV_64F), stamps(n, 1, CV_64F);
    cv::Mat depth(n, kHeight * kWidth, CV_32F);
    cv::Mat disp(n, kMarkerRows * kMarkerCols * 2, CV_64F);

    RecordingFile file(path, RecordingFile::Layout{.rectify_data = true});
    for (int i = 0; i < n; ++i) {
        const PressState press = press_at(scene, i);
        // Frame 30 is stamped start_time + 1 s.
        const double t = scene.start_time + i / 30.0;
        file.append_rectify(render_gel_frame(press, scene, i));
        file.append_timestamp(t);

        centre.at<double>(i, 0) = press.centre.x;
        centre.at<double>(i, 1) = press.centre.y;
        radius.at<double>(i) = press.contact_radius;
        indentation.at<double>(i) = press.indentation;
        drag.at<double>(i, 0) = press.drag.x;
        drag.at<double>(i, 1) = press.drag.y;
        stamps.at<double>(i) = t;
        // Each depth map is flattened into one row of 700 x 400 floats. Displacements flatten with
        // x and y interleaved, which the reshape to (n, rows, cols, 2) below restores.
        depth_map(press).reshape(1, 1).copyTo(depth.row(i));
        marker_displacement(press).reshape(1, 1).copyTo(disp.row(i));
    }
    file.close();

    // marker_rest's two channels become rows*cols x 2 before the reshape, and mm_per_pixel is
    // stored as a zero-dimensional array.
    const NpzEntries truth{
        {"indenter_centre", array_of(centre, {n, 2})},
        {"contact_radius", array_of(radius, {n})},
        {"indentation", array_of(indentation, {n})},
        {"drag", array_of(drag, {n, 2})},
        {"depth", array_of(depth, {n, kHeight, kWidth})},
        {"marker_rest", array_of(marker_rest().reshape(1, kMarkerRows * kMarkerCols),
                                 {kMarkerRows, kMarkerCols, 2})},
        {"marker_displacement", array_of(disp, {n, kMarkerRows, kMarkerCols, 2})},
        {"timestamps", array_of(stamps, {n})},
        {"mm_per_pixel", NdArray::from_vector<double>({}, {kMmPerPixel})},
    };
    npz_save(truth_path(path), truth, /*compressed=*/true);
}

}  // namespace tavex::samplegen
