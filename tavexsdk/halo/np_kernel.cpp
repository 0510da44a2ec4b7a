/*
 * Implements the CPU grid kernels with plain loops over OpenCV matrices. The normal routines turn
 * the vertex and index arrays into tables through the shared helpers and compute per-face cross
 * products at the vertices' precision. They sum these into a per-vertex float32 table and
 * normalise it in place. interp computes each column's cell and weights once and then fills rows
 * in parallel; inverse_map scatters forward-map positions serially into inverse maps the caller
 * owns. Each entry point checks types and shapes first and throws ValueError, TypeError or
 * IndexError before it writes anything.
 */
#include "halo/np_kernel.h"

#include <cmath>
#include <string>
#include <vector>

#include "halo/meshTables.h"
#include "utils/errors.h"

namespace tavex::np_kernel {
namespace {

// valid is false when any component is not finite; add then skips the face entirely.
struct Normal {
    float x, y, z;
    bool valid;
};

// Cross product (v[b] - v[a]) x (v[c] - v[a]) at the vertices' own width, rounded to float32.
template <class T>
Normal face_normal(const cv::Mat& v, int a, int b, int c) {
    const T* pa = v.ptr<T>(a);
    const T* pb = v.ptr<T>(b);
    const T* pc = v.ptr<T>(c);
    const T e1[3] = {pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
    const T e2[3] = {pc[0] - pa[0], pc[1] - pa[1], pc[2] - pa[2]};
    Normal n{static_cast<float>(e1[1] * e2[2] - e1[2] * e2[1]),
             static_cast<float>(e1[2] * e2[0] - e1[0] * e2[2]),
             static_cast<float>(e1[0] * e2[1] - e1[1] * e2[0]), true};
    // A face with a non-finite corner would turn every normal it touches into NaN.
    n.valid = std::isfinite(n.x) && std::isfinite(n.y) && std::isfinite(n.z);
    return n;
}

Normal face_normal(const cv::Mat& v, int a, int b, int c) {
    // Any depth other than CV_64F is read as float, which relies on vertex_table having converted
    // the table to CV_32F or CV_64F.
    return v.depth() == CV_64F ? face_normal<double>(v, a, b, c) : face_normal<float>(v, a, b, c);
}

// An empty array passes with any column count; a non-empty one must have exactly three columns,
// and depths other than float32 and float64 are converted to float32.
cv::Mat vertex_table(const cv::Mat& vertices) {
    cv::Mat v = detail::table_rows(vertices, "vertices");
    if (v.rows > 0 && v.cols != 3) throw ValueError("vertices must be an n x 3 array");
    if (v.depth() != CV_32F && v.depth() != CV_64F) v.convertTo(v, CV_32F);
    return v;
}

void add(float* sums, int vertex, const Normal& n) {
    if (!n.valid) return;
    // The size_t widening keeps 3 * vertex from overflowing int on large meshes; vertex was
    // already range-checked by index_table.
    float* s = sums + 3 * static_cast<size_t>(vertex);
    s[0] += n.x;
    s[1] += n.y;
    s[2] += n.z;
}

cv::Mat normalise(cv::Mat sums) {
    for (int r = 0; r < sums.rows; ++r) {
        float* s = sums.ptr<float>(r);
        float len = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
        // The negated test also sends a NaN length to 1; e.g. a vertex that no face touches has
        // sum (0, 0, 0) and length 0, and it is divided by 1 and stays zero.
        if (!(len >= 1e-5f)) len = 1.0f;  // tiny or zero sums stay as they are
        s[0] /= len;
        s[1] /= len;
        s[2] /= len;
    }
    return sums;
}

// Accepts only a row or column vector; fewer than two values are refused because the lattice needs
// at least one cell between two neighbouring entries.
const float* float_list(const cv::Mat& list, const char* name, int& count) {
    if (list.type() != CV_32F || list.dims > 2 || (list.rows != 1 && list.cols != 1) ||
        !list.isContinuous()) {
        throw ValueError(std::string(name) + " must be a continuous 1-D float32 array");
    }
    count = static_cast<int>(list.total());
    if (count < 2) throw ValueError(std::string(name) + " must hold at least two values");
    return list.ptr<float>();
}

// The cell of a position t = (p - origin) / step, truncated toward zero and clamped to the border
// cells; NaN and huge values land in a border cell instead of overflowing the integer.
int cell_index(double t, int last_cell) {
    // The negated test sends NaN and negative t to cell 0; e.g. with 5 lattice lines (last_cell
    // 3), t = 2.7 gives cell 2 and t = 9 gives 3.
    if (!(t >= 0.0)) return 0;
    if (t >= last_cell) return last_cell;
    return static_cast<int>(t);
}

void check_plane(const cv::Mat& m, const char* name) {
    if (m.type() != CV_32F || m.dims != 2) {
        throw ValueError(std::string(name) + " must be a two-dimensional float32 array");
    }
}

}  // namespace

cv::Mat compute_normals(const cv::Mat& vertices, const cv::Mat& indices) {
    const cv::Mat v = vertex_table(vertices);
    const cv::Mat f = detail::index_table(indices, 3, 3, v.rows, "indices");
    // index_table accepts extra columns, so the exact width is checked here.
    if (f.cols != 3) throw ValueError("indices of triangles must be an m x 3 array");

    // Face normals are computed once up front so that the three corner passes below reuse them.
    std::vector<Normal> normals(f.rows);
    for (int i = 0; i < f.rows; ++i) {
        const int* c = f.ptr<int>(i);
        normals[i] = face_normal(v, c[0], c[1], c[2]);
    }
    cv::Mat sums = cv::Mat::zeros(v.rows, 3, CV_32F);
    float* s = sums.ptr<float>();
    // Corner by corner over all faces: the order of the additions fixes the rounding.
    for (int corner = 0; corner < 3; ++corner) {
        for (int i = 0; i < f.rows; ++i) add(s, f.ptr<int>(i)[corner], normals[i]);
    }
    return normalise(sums);
}

cv::Mat compute_normals_quad(const cv::Mat& vertices, const cv::Mat& indices) {
    const cv::Mat v = vertex_table(vertices);
    const cv::Mat f = detail::index_table(indices, 4, 4, v.rows, "indices");
    if (f.cols != 4) throw ValueError("indices of quads must be an m x 4 array");

    cv::Mat sums = cv::Mat::zeros(v.rows, 3, CV_32F);
    float* s = sums.ptr<float>();
    for (int i = 0; i < f.rows; ++i) {
        const int* q = f.ptr<int>(i);
        // All (a, b, c) triangles are summed before any (b, c, d) triangle, which fixes the order
        // of additions and so the rounding.
        const Normal n1 = face_normal(v, q[0], q[1], q[2]);
        for (int k : {0, 1, 2}) add(s, q[k], n1);
    }
    for (int i = 0; i < f.rows; ++i) {
        const int* q = f.ptr<int>(i);
        // The second triangle starts at b, so its normal is (c - b) x (d - b).
        const Normal n2 = face_normal(v, q[1], q[2], q[3]);
        for (int k : {1, 2, 3}) add(s, q[k], n2);
    }
    return normalise(sums);
}

void interp(cv::Mat& mapxy, const cv::Mat& marker_grids, const cv::Mat& x_list,
            const cv::Mat& y_list, double x_interval, double y_interval) {
    if (mapxy.type() != CV_32FC2 || mapxy.dims != 2) {
        throw ValueError("mapxy must be an H x W two-channel float32 array");
    }
    int col_n = 0, row_n = 0;
    const float* xs = float_list(x_list, "x_list", col_n);
    const float* ys = float_list(y_list, "y_list", row_n);
    if (marker_grids.type() != CV_32FC2 || marker_grids.dims != 2 || marker_grids.rows != row_n ||
        marker_grids.cols != col_n) {
        throw ValueError("marker_grids must be a " + std::to_string(row_n) + " x " +
                         std::to_string(col_n) + " two-channel float32 array");
    }

    // Per column: the cell and the horizontal weights, shared by every row.
    struct Column {
        int cx;
        double u1, u2;
        float dx;
    };
    // Only the first lattice value serves as origin; the cell step comes from x_interval and
    // y_interval, not from the list spacing, while the weights use the actual list values.
    const double x_min = xs[0], y_min = ys[0];
    // A zero interval makes the factor infinite; cell_index then puts pixels at or before the
    // origin in cell 0 (NaN or -inf) and all others in the last cell.
    const double inv_x = 1.0 / x_interval, inv_y = 1.0 / y_interval;
    std::vector<Column> columns(mapxy.cols);
    for (int j = 0; j < mapxy.cols; ++j) {
        const int cx = cell_index((j - x_min) * inv_x, col_n - 2);
        // Example: with xs = {0, 100, 200} and x_interval 100, column j = 250 gives t = 2.5, which
        // clamps to cell 1, so u1 = 150, u2 = -50 and dx = 100, and the weights extrapolate past
        // the last line.
        columns[j] = {cx, j - static_cast<double>(xs[cx]), xs[cx + 1] - static_cast<double>(j),
                      xs[cx + 1] - xs[cx]};
    }

    // Each row writes only its own row of mapxy and reads columns without changing it, so the
    // range split needs no locking.
    cv::parallel_for_(cv::Range(0, mapxy.rows), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            const int cy = cell_index((i - y_min) * inv_y, row_n - 2);
            const double v1 = i - static_cast<double>(ys[cy]);
            const double v2 = ys[cy + 1] - static_cast<double>(i);
            const float dy = ys[cy + 1] - ys[cy];
            const cv::Vec2f* top = marker_grids.ptr<cv::Vec2f>(cy);
            const cv::Vec2f* bottom = marker_grids.ptr<cv::Vec2f>(cy + 1);
            cv::Vec2f* out = mapxy.ptr<cv::Vec2f>(i);
            for (int j = 0; j < mapxy.cols; ++j) {
                const Column& c = columns[j];
                const float den = c.dx * dy;
                const cv::Vec2f& p11 = top[c.cx];
                const cv::Vec2f& p12 = top[c.cx + 1];
                const cv::Vec2f& p21 = bottom[c.cx];
                const cv::Vec2f& p22 = bottom[c.cx + 1];
                for (int k = 0; k < 2; ++k) {
                    // Bilinear form: u2 weights the left markers and u1 the right, v2 the top and
                    // v1 the bottom; at j = xs[cx], u1 = 0 and u2 = dx, so the result reduces to
                    // the left column's vertical blend.
                    const double num = p11[k] * c.u2 * v2 + p12[k] * c.u1 * v2 +
                                       p21[k] * c.u2 * v1 + p22[k] * c.u1 * v1;
                    // Accumulated in double and narrowed to float only for the store.
                    out[j][k] = static_cast<float>(num / den);
                }
            }
        }
    });
}

void inverse_map(const cv::Mat& mapx, const cv::Mat& mapy, cv::Mat& imapx, cv::Mat& imapy) {
    check_plane(mapx, "mapx");
    check_plane(mapy, "mapy");
    check_plane(imapx, "imapx");
    check_plane(imapy, "imapy");
    if (mapy.size() != mapx.size()) throw ValueError("mapy must have the shape of mapx");
    if (imapy.size() != imapx.size()) throw ValueError("imapy must have the shape of imapx");

    // Truncation toward zero keeps (-1, 0) in column 0; the open bounds also drop NaN.
    const double iw = imapx.cols, ih = imapx.rows;
    for (int i = 0; i < mapx.rows; ++i) {
        const float* px = mapx.ptr<float>(i);
        const float* py = mapy.ptr<float>(i);
        for (int j = 0; j < mapx.cols; ++j) {
            const double x = px[j], y = py[j];
            // E.g. with imapx 640 wide, x = -0.5 passes and truncates to X = 0, x = 639.9 gives
            // 639, and x = 640 is dropped.
            if (!(x > -1.0 && x < iw && y > -1.0 && y < ih)) continue;
            const int X = static_cast<int>(x), Y = static_cast<int>(y);
            imapx.ptr<float>(Y)[X] = static_cast<float>(j);
            imapy.ptr<float>(Y)[X] = static_cast<float>(i);
        }
    }
}

}  // namespace tavex::np_kernel
