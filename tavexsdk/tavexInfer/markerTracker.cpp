/*
 * Keeps a 26 x 14 lattice of marker positions and draws markers, their motion and tracking layouts
 * onto images. The constructor spaces a rest lattice evenly over the marker frame, drops
 * border_size positions at each edge, and copies it into the current lattice. update rebuilds the
 * current lattice as rest plus a displacement field shrunk to lattice size, so updates never
 * accumulate; set_grid_curr and reset overwrite it directly. The drawing functions read any point
 * set as flat (x, y) pairs through read_pairs, truncate them to pixels and skip non-finite ones,
 * and the member drawers first resize the image to the marker frame.
 */
#include "tavexInfer/markerTracker.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "utils/errors.h"
#include "utils/linspace.h"

namespace tavex {

namespace {

// These limits are doubles so values are clamped in floating point before any cast, because
// converting a double outside the int32 range to int is undefined. Both limits are exactly
// representable in double.
constexpr double kIntMin = std::numeric_limits<int32_t>::min();
constexpr double kIntMax = std::numeric_limits<int32_t>::max();

// Truncation toward zero, saturated to int range, for drawing coordinates.
int trunc_sat(double v) { return static_cast<int>(std::clamp(std::trunc(v), kIntMin, kIntMax)); }

// The values of `grid` as consecutive (x, y) pairs, in storage order.
std::vector<cv::Point2d> read_pairs(const cv::Mat& grid) {
    std::vector<cv::Point2d> pts;
    if (grid.empty()) return pts;
    // reshape below needs continuous data, so a view with row gaps, such as a ROI, is cloned
    // first.
    cv::Mat g = grid.isContinuous() ? grid : grid.clone();
    // The count includes channels, so an N x 2 single-channel Mat and an N x 1 two-channel Mat
    // both give 2N values; a 26 x 14 CV_32SC2 lattice gives 728 values, or 364 points.
    const std::size_t count = g.total() * g.channels();
    if (count % 2 != 0) throw ValueError("a point set must hold (x, y) pairs");
    cv::Mat d;
    // This yields one row of doubles in storage order whatever the input depth, so v[2k] and v[2k
    // + 1] form point k.
    g.reshape(1, 1).convertTo(d, CV_64F);
    const double* v = d.ptr<double>();
    pts.reserve(count / 2);
    for (std::size_t k = 0; k < count / 2; ++k) pts.emplace_back(v[2 * k], v[2 * k + 1]);
    return pts;
}

// A pair truncated toward zero to a pixel; non-finite pairs name no pixel.
bool to_pixel(const cv::Point2d& p, cv::Point& out) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    // This truncates rather than rounds: (-2.7, 3.9) becomes (-2, 3), and 3e10 saturates to
    // INT_MAX.
    out = cv::Point(trunc_sat(p.x), trunc_sat(p.y));
    return true;
}

void draw_circles(cv::Mat& img, const cv::Mat& grid, const cv::Scalar& color, int radius,
                  int thickness) {
    cv::Point p;
    for (const cv::Point2d& q : read_pairs(grid))
        if (to_pixel(q, p)) cv::circle(img, p, radius, color, thickness, cv::LINE_AA);
}

// A three-channel copy of `img`: a grey image is stacked, a colour one copied.
cv::Mat colour_copy(const cv::Mat& img) {
    cv::Mat out;
    if (img.channels() == 1)
        cv::cvtColor(img, out, cv::COLOR_GRAY2BGR);
    else
        out = img.clone();
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

FlowTracker::FlowTracker(std::string_view /*sensor_type*/, cv::Size grid_coord_size,
                         int border_size)
    : width_(grid_coord_size.width), height_(grid_coord_size.height), border_size_(border_size) {
    if (border_size < 0) throw ValueError("border_size must not be negative");
    if (width_ < 1 || height_ < 1) throw ValueError("grid_coord_size must be at least 1 x 1");
    // With the default border of 2, nx = 18 and ny = 30. nx is at least 14 and ny at least 26, so
    // n - 1 below is never zero.
    const int nx = kCols + 2 * border_size, ny = kRows + 2 * border_size;
    auto positions = [](int extent, int n) {
        std::vector<float> p(n);
        // This gives n positions from 0 to extent - 1, with the last one set exactly so rounding
        // in k * step cannot move it.
        const double step = (extent - 1.0) / (n - 1);
        for (int k = 0; k < n; ++k) p[k] = static_cast<float>(k * step);
        p[n - 1] = static_cast<float>(extent - 1);
        return p;
    };
    const std::vector<float> xs = positions(width_, nx), ys = positions(height_, ny);
    grid_init_.create(kRows, kCols, CV_32SC2);
    // Only the inner positions are kept. For width 240, step = 239 / 17 ≈ 14.06, so column 0 takes
    // xs[2] ≈ 28.1 → 28 and column 13 takes xs[15] ≈ 210.9 → 210.
    for (int i = 0; i < kRows; ++i)
        for (int j = 0; j < kCols; ++j)
            grid_init_.at<cv::Vec2i>(i, j) = cv::Vec2i(static_cast<int>(xs[j + border_size]),
                                                       static_cast<int>(ys[i + border_size]));
    reset();
}

// Cloned so the current lattice never shares data with the rest lattice.
void FlowTracker::reset() { grid_curr_ = grid_init_.clone(); }

void FlowTracker::set_grid_curr(const cv::Mat& grid) {
    // Any shape holding 728 values passes, whether 26 x 14 two-channel, 364 x 2 or 1 x 728.
    if (grid.total() * grid.channels() != static_cast<std::size_t>(kRows * kCols * 2))
        throw ValueError("a tracking lattice must hold 26 x 14 (x, y) pairs");
    cv::Mat g = (grid.isContinuous() ? grid : grid.clone()).reshape(1, kRows * kCols);
    cv::Mat d;
    g.convertTo(d, CV_64F);
    cv::Mat out(kRows, kCols, CV_32SC2);
    const double* v = d.ptr<double>();
    int32_t* o = out.ptr<int32_t>();
    // A non-finite coordinate becomes 0 here, not the rest position.
    for (int k = 0; k < kRows * kCols * 2; ++k) o[k] = std::isfinite(v[k]) ? trunc_sat(v[k]) : 0;
    grid_curr_ = out;
}

const cv::Mat& FlowTracker::update(const cv::Mat& flow, double max_flow) {
    if (flow.channels() != 2 || flow.dims != 2 || flow.empty())
        throw ValueError("flow must be an H x W field with two channels");
    cv::Mat small;
    // The bilinear resize to 14 x 26 samples the field once per marker, whatever its H x W.
    cv::resize(flow, small, cv::Size(kCols, kRows), 0, 0, cv::INTER_LINEAR);
    const bool single = small.depth() == CV_32F;
    if (!single) small.convertTo(small, CV_64F);
    cv::Mat next(kRows, kCols, CV_32SC2);
    for (int i = 0; i < kRows; ++i)
        for (int j = 0; j < kCols; ++j)
            for (int c = 0; c < 2; ++c) {
                // A float32 field is scaled in float32, as the network's output is.
                const double d = single ? static_cast<double>(small.at<cv::Vec2f>(i, j)[c] *
                                                              static_cast<float>(max_flow))
                                        : small.at<cv::Vec2d>(i, j)[c] * max_flow;
                // Worked example: a float32 value of 0.5 with max_flow 60 gives 30 px, while -0.01
                // gives -0.6, which truncates to 0. NaN or infinity also gives 0, which leaves the
                // marker at rest.
                const double disp = std::isfinite(d) ? std::trunc(d) : 0.0;
                // The displacement is added to the rest position, not the current one, so each
                // update replaces the last rather than adding to it.
                const double pos =
                    grid_init_.at<cv::Vec2i>(i, j)[c] + std::clamp(disp, kIntMin, kIntMax);
                next.at<cv::Vec2i>(i, j)[c] =
                    static_cast<int32_t>(std::clamp(pos, kIntMin, kIntMax));
            }
    grid_curr_ = next;
    return grid_curr_;
}

cv::Mat FlowTracker::working_image(const cv::Mat& img) const {
    // The image is brought to marker-frame size so lattice coordinates land on the right pixels.
    cv::Mat out = colour_copy(img);
    if (out.cols != width_ || out.rows != height_)
        cv::resize(out, out, cv::Size(width_, height_), 0, 0, cv::INTER_LINEAR);
    return out;
}

cv::Mat FlowTracker::draw_marker(const cv::Mat& img, const cv::Mat& grid, const cv::Scalar& color,
                                 int radius, int thickness) const {
    cv::Mat out = working_image(img);
    draw_circles(out, grid, color, radius, thickness);
    return out;
}

cv::Mat FlowTracker::draw_move(const cv::Mat& img, double alpha, bool draw_arrow,
                               bool show_text) const {
    cv::Mat out = working_image(img);
    cv::Mat base;
    // The undrawn copy is kept only for blending; when alpha >= 1 the drawings stay fully opaque.
    if (alpha < 1) base = out.clone();
    const cv::Scalar color(3, 253, 253);
    for (int i = 0; i < kRows; ++i)
        for (int j = 0; j < kCols; ++j) {
            const cv::Vec2i pc = grid_curr_.at<cv::Vec2i>(i, j),
                            qc = grid_init_.at<cv::Vec2i>(i, j);
            const cv::Point p(pc[0], pc[1]), q(qc[0], qc[1]);
            cv::circle(out, p, 2, color, 2, cv::LINE_AA);
            if (show_text)
                cv::putText(out, std::to_string(i) + "," + std::to_string(j),
                            cv::Point(p.x, p.y + 30), cv::FONT_HERSHEY_SIMPLEX, 0.5, color, 1);
            if (draw_arrow) {
                // arrowedLine takes tip length as a fraction of arrow length, so 0.3 / len * 10
                // makes every tip 3 px long (len 30 gives 0.1). The 0.1 floor avoids dividing by
                // zero for an unmoved marker.
                const double len = std::max(std::hypot(double(q.x) - p.x, double(q.y) - p.y), 0.1);
                cv::arrowedLine(out, q, p, color, 2, cv::LINE_AA, 0, 0.3 / len * 10);
            }
        }
    // Undrawn pixels are equal in out and base, so they keep their value.
    if (alpha < 1) cv::addWeighted(out, alpha, base, 1 - alpha, 0, out);
    return out;
}

// ---------------------------------------------------------------------------------------------

cv::Mat& draw_marker_track_config(cv::Mat& img, int row, int col, double x0, double y0, double dx,
                                  double dy, int win_size) {
    // The end x0 + dx * (col - 1) makes the col centres step by dx, and the rows step by dy
    // likewise.
    const std::vector<double> xs = linspace(x0, x0 + dx * (col - 1), col);
    const std::vector<double> ys = linspace(y0, y0 + dy * (row - 1), row);
    // For example, win_size 15 gives radius 7.
    const int radius = static_cast<int>(std::floor(win_size / 2.0));
    for (double y : ys)
        for (double x : xs) {
            // floor, unlike truncation, sends x = -0.5 to pixel -1.
            const cv::Point c(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
            cv::ellipse(img, c, cv::Size(3, 3), 0, 0, 360, cv::Scalar(3, 3, 253), -1);
            cv::circle(img, c, radius, cv::Scalar(3, 253, 253), 1);
        }
    return img;
}

cv::Mat& draw_grid(cv::Mat& img, int grid_cnt) {
    if (grid_cnt <= 0) return img;
    const int h = img.rows, w = img.cols;
    // w = 640 and grid_cnt = 3 give dx = 160, with lines at x = 160, 320 and 480.
    const double dy = static_cast<double>(h) / (grid_cnt + 1);
    const double dx = static_cast<double>(w) / (grid_cnt + 1);
    const cv::Scalar white(255, 255, 255);
    for (int i = 1; i <= grid_cnt; ++i) {
        const int x = static_cast<int>(i * dx);
        cv::line(img, cv::Point(x, 0), cv::Point(x, h), white, 1);
    }
    for (int i = 1; i <= grid_cnt; ++i) {
        const int y = static_cast<int>(i * dy);
        cv::line(img, cv::Point(0, y), cv::Point(w, y), white, 1);
    }
    return img;
}

cv::Mat draw_marker(const cv::Mat& img, const cv::Mat& grid, const cv::Scalar& color, int radius,
                    int thickness) {
    // Unlike FlowTracker::draw_marker there is no resize, so points must already be in this
    // image's pixels.
    cv::Mat out = colour_copy(img);
    draw_circles(out, grid, color, radius, thickness);
    return out;
}

cv::Mat draw_arrow(const cv::Mat& img, const cv::Mat& start_grid, const cv::Mat& end_grid,
                   const cv::Scalar& color, bool draw_start) {
    const std::vector<cv::Point2d> start = read_pairs(start_grid), end = read_pairs(end_grid);
    // Points pair up by index, and extra end points are ignored.
    if (end.size() < start.size())
        throw ValueError("draw_arrow needs an end point for every start point (" +
                         std::to_string(start.size()) + " start, " + std::to_string(end.size()) +
                         " end)");
    cv::Mat out = colour_copy(img);
    cv::Point a, b;
    for (std::size_t i = 0; i < start.size(); ++i) {
        // A pair with any non-finite coordinate draws nothing, not even its start circle.
        if (!to_pixel(start[i], a) || !to_pixel(end[i], b)) continue;
        if (draw_start) cv::circle(out, a, 2, cv::Scalar(0, 220, 220), 2);
        cv::arrowedLine(out, a, b, color, 2, cv::LINE_AA, 0, 0.2);
    }
    return out;
}

}  // namespace tavex
