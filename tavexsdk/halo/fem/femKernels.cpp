/*
 * Implements the three grid helpers declared in the header. compute_normals checks every face
 * index before summing any normal, so a bad index throws before any output is built. GridInterp
 * does all cell lookup and weight computation once, in its constructor, for a fixed set of
 * destination points. interp then only gathers four weighted neighbours per point and channel, so
 * one interpolator serves every source of the same grid shape. marker_grid_maps stands apart: it
 * takes one bilinear sample of the source lattice for each destination pixel.
 */
#include "halo/fem/femKernels.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "utils/errors.h"

namespace tavex::fem::detail {

// Each value is a + i*step, and b is then written into the last slot exactly, so the far end never
// carries the rounding of (n-1)*step. Example: a = 0, b = 1, n = 3 gives step 0.5 and the values
// 0, 0.5, 1. n must be at least 2.
std::vector<float> linspace_f(double a, double b, int n) {
    std::vector<float> v(n);
    const double step = (b - a) / (n - 1);
    for (int i = 0; i < n; ++i) v[i] = static_cast<float>(a + i * step);
    v[n - 1] = static_cast<float>(b);
    return v;
}

cv::Mat compute_normals(const cv::Mat& vertices, const cv::Mat& indices) {
    // Flattens either accepted layout (n x 3 single-channel or n x 1 three-channel) into rows of
    // three scalars; any other column count is refused next.
    cv::Mat v = vertices.reshape(1, static_cast<int>(vertices.total() * vertices.channels() / 3));
    if (v.cols != 3) throw ValueError("vertices must hold 3-vectors");
    // Positions are taken in double, so the cross products below lose nothing before being rounded
    // to float.
    v.convertTo(v, CV_64F);
    cv::Mat f = indices.reshape(1, static_cast<int>(indices.total() * indices.channels() / 3));
    if (f.depth() != CV_32S) f.convertTo(f, CV_32S);
    const int n = v.rows, m = f.rows;
    // Every index is checked before any normal is summed, so a bad face throws ValueError with no
    // partial result.
    for (int t = 0; t < m; ++t)
        for (int c = 0; c < 3; ++c) {
            const int k = f.at<int32_t>(t, c);
            if (k < 0 || k >= n)
                throw ValueError("face " + std::to_string(t) + " names vertex " +
                                 std::to_string(k) + " of " + std::to_string(n));
        }
    std::vector<cv::Vec3f> face_n(m);
    for (int t = 0; t < m; ++t) {
        const cv::Vec3d a = *v.ptr<cv::Vec3d>(f.at<int32_t>(t, 0));
        const cv::Vec3d b = *v.ptr<cv::Vec3d>(f.at<int32_t>(t, 1));
        const cv::Vec3d c = *v.ptr<cv::Vec3d>(f.at<int32_t>(t, 2));
        // The cross product's length is twice the triangle's area, so larger faces weigh more in
        // the corner sums; its direction follows the winding a, b, c.
        face_n[t] = cv::Vec3f((b - a).cross(c - a));
    }
    cv::Mat out = cv::Mat::zeros(n, 3, CV_32F);
    // Corner 0 of every face first, then corner 1, then corner 2: the order fixes the rounding.
    for (int c = 0; c < 3; ++c)
        for (int t = 0; t < m; ++t) *out.ptr<cv::Vec3f>(f.at<int32_t>(t, c)) += face_n[t];
    for (int k = 0; k < n; ++k) {
        cv::Vec3f& s = *out.ptr<cv::Vec3f>(k);
        float len = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
        // A vertex with no faces, or whose face normals cancel, keeps its near-zero sum instead of
        // being divided by a tiny length.
        if (len < 1e-5f) len = 1.0f;
        s /= len;
    }
    return out;
}

GridInterp::GridInterp(const std::vector<float>& gx, const std::vector<float>& gy,
                       const cv::Mat& dst_pos) {
    TAVEX_ASSERT(dst_pos.channels() == 2, "The last dimension of dst_pos must be 2");
    if (gx.size() < 2 || gy.size() < 2)
        throw ValueError("an interpolation grid needs at least two coordinates on each axis");
    n_row_ = static_cast<int>(gy.size());
    n_col_ = static_cast<int>(gx.size());
    cv::Mat pos;
    dst_pos.convertTo(pos, CV_32F);
    dst_size_ = pos.size();
    idx_.resize(pos.total());
    w_.resize(pos.total());
    // Returns the index of the last grid value not above x, held in 0..size-2 so that every cell
    // has a right neighbour. With g = {0, 10, 20}: x = 15 gives 1, x = -5 gives 0, and x = 25 also
    // gives 1, so the weights extrapolate from that border cell.
    auto cell = [](const std::vector<float>& g, float x) {
        const long count = std::upper_bound(g.begin(), g.end(), x) - g.begin();
        return static_cast<int>(std::clamp<long>(count - 1, 0, static_cast<long>(g.size()) - 2));
    };
    std::size_t p = 0;
    for (int r = 0; r < pos.rows; ++r)
        for (int c = 0; c < pos.cols; ++c, ++p) {
            const cv::Vec2f q = pos.at<cv::Vec2f>(r, c);
            const int ix = cell(gx, q[0]), iy = cell(gy, q[1]);
            // Flat row-major indices of the cell's four corners in the source, (iy, ix), (iy,
            // ix+1), (iy+1, ix), (iy+1, ix+1), in the same order as the weights below.
            const int i00 = iy * n_col_ + ix, i10 = (iy + 1) * n_col_ + ix;
            idx_[p] = {i00, i00 + 1, i10, i10 + 1};
            const float x1 = gx[ix], x2 = gx[ix + 1], y1 = gy[iy], y2 = gy[iy + 1];
            const float u1 = q[0] - x1, u2 = x2 - q[0], v1 = q[1] - y1, v2 = y2 - q[1];
            const float d = (x2 - x1) * (y2 - y1);
            // Each corner's weight is the area of the opposite sub-rectangle over the cell area,
            // so the four weights sum to 1. Outside the grid some factors turn negative, which
            // gives linear extrapolation.
            w_[p] = {u2 * v2 / d, u1 * v2 / d, u2 * v1 / d, u1 * v1 / d};
        }
}

namespace {
template <class T>
void gather(const cv::Mat& src, const std::vector<std::array<int32_t, 4>>& idx,
            const std::vector<std::array<float, 4>>& w, cv::Mat& out) {
    const int m = src.channels();
    // Flat pointer indexing needs both matrices to be continuous. interp clones a non-continuous
    // source and allocates the output itself.
    const T* s = src.ptr<T>();
    T* o = out.ptr<T>();
    for (std::size_t p = 0; p < idx.size(); ++p)
        for (int k = 0; k < m; ++k) {
            T acc = 0;
            // The weight is cast to T before the multiply, so double data is summed in double with
            // float-precision weights.
            for (int c = 0; c < 4; ++c) acc += static_cast<T>(w[p][c]) * s[idx[p][c] * m + k];
            o[p * m + k] = acc;
        }
}
}  // namespace

cv::Mat GridInterp::interp(const cv::Mat& src) const {
    // Only the rows and columns must match the grid; any channel count is accepted and carried
    // through to the output.
    if (src.rows != n_row_ || src.cols != n_col_)
        throw AssertionError("The shape of src_data (" + std::to_string(src.rows) + ", " +
                             std::to_string(src.cols) + ", " + std::to_string(src.channels()) +
                             ") must be equal to src_grid (" + std::to_string(n_row_) + ", " +
                             std::to_string(n_col_) + ")");
    cv::Mat s = src.isContinuous() ? src : src.clone();
    // Only float32 data stays float32; every other depth, integers included, is converted to
    // float64 before the gather.
    const int depth = s.depth() == CV_32F ? CV_32F : CV_64F;
    if (s.depth() != depth) s.convertTo(s, depth);
    cv::Mat out(dst_size_, CV_MAKETYPE(depth, s.channels()));
    if (depth == CV_32F)
        gather<float>(s, idx_, w_, out);
    else
        gather<double>(s, idx_, w_, out);
    return out;
}

void marker_grid_maps(const cv::Mat& src_grid, cv::Size dst_size, const std::array<double, 4>& pad,
                      cv::Mat& mapx, cv::Mat& mapy) {
    cv::Mat grid;
    src_grid.convertTo(grid, CV_64F);
    const int rows = grid.rows, cols = grid.cols;
    if (rows < 2 || cols < 2 || grid.channels() != 2)
        throw ValueError("a marker grid needs at least 2 x 2 nodes of (x, y)");
    const double w = dst_size.width, h = dst_size.height;
    // Vertical pads are divided by the lattice's aspect ratio (cols-1)/(rows-1). With 35 rows and
    // 20 columns the ratio is 19/34, so a top pad of 19 moves y_min to -34.
    const double ratio = static_cast<double>(cols - 1) / (rows - 1);
    const double x_min = -pad[2], x_max = w + pad[3] - 1;
    const double y_min = -pad[0] / ratio, y_max = h + pad[1] / ratio - 1;
    const double x_interval = (x_max - x_min) / (cols - 1);
    const double y_interval = (y_max - y_min) / (rows - 1);
    const std::vector<float> xl = linspace_f(x_min, x_max, cols),
                             yl = linspace_f(y_min, y_max, rows);
    mapx.create(dst_size, CV_32F);
    mapy.create(dst_size, CV_32F);
    for (int i = 0; i < dst_size.height; ++i)
        for (int j = 0; j < dst_size.width; ++j) {
            const double x = j, y = i;
            // Truncation picks the cell, and the clamp keeps border pixels and rounding overshoots
            // inside the lattice. Example: width 100, no side pads, 5 columns: x runs 0..99 in
            // steps of 24.75, so pixel 30 falls in cell 1 with x1 = 24.75, u1 = 5.25 and u2 =
            // 19.5.
            const int cx =
                std::clamp(static_cast<int>((x - xl[0]) * (1.0 / x_interval)), 0, cols - 2);
            const int cy =
                std::clamp(static_cast<int>((y - yl[0]) * (1.0 / y_interval)), 0, rows - 2);
            const double x1 = xl[cx], x2 = xl[cx + 1], y1 = yl[cy], y2 = yl[cy + 1];
            const double u1 = x - x1, u2 = x2 - x, v1 = y - y1, v2 = y2 - y;
            // The cell area is formed from float differences multiplied in float, while the
            // weights' numerators stay in double.
            const double d = static_cast<double>(static_cast<float>(xl[cx + 1] - xl[cx]) *
                                                 static_cast<float>(yl[cy + 1] - yl[cy]));
            const cv::Vec2d p11 = grid.at<cv::Vec2d>(cy, cx), p12 = grid.at<cv::Vec2d>(cy, cx + 1);
            const cv::Vec2d p21 = grid.at<cv::Vec2d>(cy + 1, cx);
            const cv::Vec2d p22 = grid.at<cv::Vec2d>(cy + 1, cx + 1);
            // Bilinear blend of the four surrounding source-lattice points: the result is the
            // source-image position this destination pixel samples.
            const cv::Vec2d val =
                (p11 * u2 * v2 + p12 * u1 * v2 + p21 * u2 * v1 + p22 * u1 * v1) / d;
            mapx.at<float>(i, j) = static_cast<float>(val[0]);
            mapy.at<float>(i, j) = static_cast<float>(val[1]);
        }
}

}  // namespace tavex::fem::detail
