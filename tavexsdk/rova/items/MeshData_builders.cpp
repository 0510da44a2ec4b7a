// Mesh builders of the mesh module: height-map surfaces, point-grid quads, mesh joining, arrow and
// axis meshes, and the spline curves. Pure CPU work; no GL.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>

#include "rova/items/MeshData.h"
#include "utils/errors.h"

namespace rova {

using tavex::DType;
using tavex::NdArray;

namespace {

// The three floating dtypes accepted for heights; surface refuses any other, integer maps
// included.
bool isFloating(DType dtype) {
    return dtype == DType::F16 || dtype == DType::F32 || dtype == DType::F64;
}

// Numbers of a 1-D input as doubles.
std::vector<double> doubles(const NdArray& a) {
    // Converts to F64 and copies size() doubles from the start, so an input of several axes is
    // read as one flat run.
    const NdArray d = a.astype(DType::F64);
    return std::vector<double>(d.ptr<double>(), d.ptr<double>() + d.size());
}

}  // namespace

// Built once, on the first call, and handed out by reference, so every caller reads the same table
// of texture codes and names.
const std::vector<std::pair<int, std::string>>& TextureType() {
    static const std::vector<std::pair<int, std::string>> table = {
        {1, "tex_diffuse"}, {2, "tex_specular"}, {3, "tex_ambient"}, {5, "tex_height"}};
    return table;
}

// Lays the map on a grid centred at the origin: column c takes its x from the first size, row r
// takes a y that runs from +y/2 downward, and each height is multiplied by the x size per column.
// For a map 4 columns and 2 units wide, scale is 0.5, so a height of 3 becomes 1.5.
std::pair<NdArray, NdArray> surface(const NdArray& zmap, std::array<double, 2> xy_size) {
    if (zmap.ndim() != 2)
        throw tavex::ValueError(fmt::format("a height map has two axes, not {}", zmap.ndim()));
    if (!isFloating(zmap.dtype()))
        throw tavex::TypeError("a height map must hold floating-point heights");
    const int64_t h = zmap.shape()[0], w = zmap.shape()[1];
    // Two rows and two columns are the least that make one cell; with fewer, no face could be
    // built.
    if (h < 2 || w < 2) throw tavex::ValueError("cols or rows is zero");
    const double scale = xy_size[0] / static_cast<double>(w);
    const std::vector<double> x = detail::linspace(-xy_size[0] / 2, xy_size[0] / 2, int(w));
    const std::vector<double> y = detail::linspace(xy_size[1] / 2, -xy_size[1] / 2, int(h));
    // Heights scaled in the map's own precision, as a scaled copy of the map would hold them.
    const NdArray z = zmap.astype(DType::F64);
    // F16 and F32 maps are multiplied in float, and an F64 map in double before rounding, so each
    // matches a scaled copy in the map's own dtype.
    const bool single = zmap.dtype() != DType::F64;
    NdArray verts(DType::F32, {h * w, 3});
    float* v = verts.ptr<float>();
    for (int64_t r = 0; r < h; ++r)
        for (int64_t c = 0; c < w; ++c) {
            const int64_t i = r * w + c;
            const double zz = z.ptr<double>()[i];
            v[i * 3] = static_cast<float>(x[static_cast<std::size_t>(c)]);
            v[i * 3 + 1] = static_cast<float>(y[static_cast<std::size_t>(r)]);
            v[i * 3 + 2] = single ? static_cast<float>(zz) * static_cast<float>(scale)
                                  : static_cast<float>(zz * scale);
        }
    // Each cell gives two triangles. A row of cells fills 2*ncol faces: first the (a, a+w, a+1)
    // triangle of every cell, then the (a+w, a+w+1, a+1) one. For w = 3, cell (0,0) gives (0,3,1)
    // and (3,4,1).
    const int64_t nrow = h - 1, ncol = w - 1;
    NdArray faces(DType::U32, {2 * nrow * ncol, 3});
    uint32_t* f = faces.ptr<uint32_t>();
    for (int64_t r = 0; r < nrow; ++r) {
        uint32_t* first = f + (r * 2 * ncol) * 3;
        uint32_t* second = first + ncol * 3;
        for (int64_t c = 0; c < ncol; ++c) {
            const auto a = static_cast<uint32_t>(r * w + c), W = static_cast<uint32_t>(w);
            const uint32_t one[3] = {a, a + W, a + 1}, two[3] = {a + W, a + W + 1, a + 1};
            std::copy(one, one + 3, first + c * 3);
            std::copy(two, two + 3, second + c * 3);
        }
    }
    return {verts, faces};
}

// Takes the first two axes as rows and columns and reads the array as h*w points of three values.
// Each cell becomes one quad listed a, a+w, a+w+1, a+1; for w = 3, cell (0,0) is (0,3,4,1). A grid
// of one row or one column gives no quads.
std::pair<NdArray, NdArray> grid3d(const NdArray& grid) {
    if (grid.ndim() < 2 || grid.size() % 3 != 0)
        throw tavex::ValueError("a point grid has the shape (h, w, 3)");
    const int64_t h = grid.shape()[0], w = grid.shape()[1];
    const NdArray verts = grid.astype(DType::F32).reshape({h * w, 3});
    // Clamped at zero so an empty axis yields an empty face array instead of a negative shape.
    const int64_t nrow = std::max<int64_t>(h - 1, 0), ncol = std::max<int64_t>(w - 1, 0);
    NdArray faces(DType::U32, {nrow * ncol, 4});
    uint32_t* f = faces.ptr<uint32_t>();
    for (int64_t r = 0; r < nrow; ++r)
        for (int64_t c = 0; c < ncol; ++c) {
            const auto a = static_cast<uint32_t>(r * w + c), W = static_cast<uint32_t>(w);
            uint32_t* q = f + (r * ncol + c) * 4;
            q[0] = a;
            q[1] = a + W;
            q[2] = a + W + 1;
            q[3] = a + 1;
        }
    return {verts.clone(), faces};
}

// Stacks the vertex arrays in order, in F64 when any input is F64 and in F32 otherwise. Each face
// array is shifted by the number of vertices before its own array: with 4 then 6 vertices, index 0
// of the second faces becomes 4. Face array i goes with vertex array i, and vertex arrays past the
// last face array add vertices but no faces.
std::pair<NdArray, NdArray> mesh_concat(const std::vector<NdArray>& verts,
                                        const std::vector<NdArray>& faces) {
    if (verts.empty() || faces.empty())
        throw tavex::ValueError("need at least one array to concatenate");
    if (faces.size() > verts.size())
        throw tavex::IndexError(
            fmt::format("{} face arrays for {} vertex arrays", faces.size(), verts.size()));
    const bool wide = std::any_of(verts.begin(), verts.end(),
                                  [](const NdArray& a) { return a.dtype() == DType::F64; });
    const DType vtype = wide ? DType::F64 : DType::F32;
    int64_t rows = 0;
    for (const NdArray& v : verts) rows += static_cast<int64_t>(v.size()) / 3;
    NdArray out_v(vtype, {rows, 3});
    std::size_t at = 0;
    for (const NdArray& v : verts) {
        const NdArray c = v.astype(vtype);
        std::memcpy(static_cast<uint8_t*>(out_v.data()) + at, c.data(), c.nbytes());
        at += c.nbytes();
    }
    // The width comes from the first face array's last axis, and a 1-D array is read as triangles;
    // every other face array must match it.
    const int64_t width = faces[0].ndim() >= 2 ? faces[0].shape().back() : 3;
    int64_t face_rows = 0;
    for (const NdArray& f : faces) {
        if ((f.ndim() >= 2 ? f.shape().back() : 3) != width || f.size() % width != 0)
            throw tavex::ValueError("face arrays of different widths cannot be joined");
        face_rows += static_cast<int64_t>(f.size()) / width;
    }
    NdArray out_f(DType::U32, {face_rows, width});
    uint32_t* dst = out_f.ptr<uint32_t>();
    int64_t offset = 0;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        // Read as I64 so that any integer dtype takes the offset before the result is narrowed to
        // U32.
        const NdArray f = faces[i].astype(DType::I64);
        for (std::size_t k = 0; k < f.size(); ++k)
            *dst++ = static_cast<uint32_t>(f.ptr<int64_t>()[k] + offset);
        offset += static_cast<int64_t>(verts[i].size()) / 3;
    }
    return {out_v, out_f};
}

std::pair<NdArray, NdArray> arrow_mesh(double length, double width, double tip_width,
                                       double tip_length) {
    const double shaft_len = length * (1.0 - tip_length);
    MeshArrays shaft = cylinder({width, width}, shaft_len, 1, 12);
    MeshArrays tip = cylinder({width * tip_width, 0.0}, length * tip_length, 1, 20);
    float* t = tip.verts.ptr<float>();
    const int64_t n = tip.verts.shape()[0];
    for (int64_t i = 0; i < n; ++i) t[i * 3 + 2] = static_cast<float>(t[i * 3 + 2] + shaft_len);
    return mesh_concat({shaft.verts, tip.verts}, {shaft.faces, tip.faces});
}

// Turns three copies of the z arrow about y and x to give the x and y arrows, then joins them in
// the order x, y, z. mesh_concat offsets the shared face array for each copy.
AxisMeshArrays axis_mesh(double length, double width, double tip_width, double tip_length) {
    auto [vz, fz] = arrow_mesh(length, width, tip_width, tip_length);
    const NdArray vx = Matrix4x4::fromAxisAndAngle(0, 1, 0, 90) * vz;
    const NdArray vy = Matrix4x4::fromAxisAndAngle(1, 0, 0, -90) * vz;
    auto [verts, faces] = mesh_concat({vx, vy, vz}, {fz, fz, fz});
    const int64_t n = vz.shape()[0];
    NdArray colors(DType::I32, {3 * n, 4});
    int32_t* c = colors.ptr<int32_t>();
    // Vertex i belongs to copy i/n, so it gets 1 in column i/n and in column 3. With n = 10,
    // vertex 15, in the y copy, gets columns 1 and 3.
    for (int64_t i = 0; i < 3 * n; ++i) {
        c[i * 4 + i / n] = 1;
        c[i * 4 + 3] = 1;
    }
    return {verts, faces, colors};
}

// Fits a natural cubic spline. It solves a tridiagonal system for each knot's c coefficient, with
// c fixed at 0 at both ends, then evaluates each segment's polynomial at num_points samples from
// the first knot to the last. Values past the number of knots are ignored; with one knot no
// segment is evaluated, so every fitted value is 0.
std::pair<NdArray, NdArray> cubic_spline(const NdArray& t_in, const NdArray& values_in,
                                         int num_points) {
    const std::vector<double> t = doubles(t_in), v = doubles(values_in);
    const std::size_t n = t.size();
    if (n == 0) throw tavex::IndexError("a spline needs at least one knot");
    if (v.size() < n) throw tavex::IndexError(fmt::format("{} values for {} knots", v.size(), n));
    // Natural end conditions (zero second derivative) and the interior continuity rows.
    cv::Mat A = cv::Mat::zeros(int(n), int(n), CV_64F), B = cv::Mat::zeros(int(n), 1, CV_64F);
    A.at<double>(0, 0) = 1.0;
    A.at<double>(int(n) - 1, int(n) - 1) = 1.0;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double h1 = t[i] - t[i - 1], h2 = t[i + 1] - t[i];
        const int r = int(i);
        A.at<double>(r, r - 1) = h1;
        A.at<double>(r, r) = 2.0 * (h1 + h2);
        A.at<double>(r, r + 1) = h2;
        B.at<double>(r) = 3.0 * ((v[i + 1] - v[i]) / h2 - (v[i] - v[i - 1]) / h1);
    }
    cv::Mat C;
    if (!cv::solve(A, B, C, cv::DECOMP_LU))
        throw tavex::ValueError("the spline's knots make a singular system");
    const std::vector<double> t_new = detail::linspace(t.front(), t.back(), num_points);
    std::vector<double> fit(t_new.size(), 0.0);
    // Segment k writes only the samples between its two knots. A sample on a shared knot is
    // written by both segments, and the later segment's value stays.
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const double h = t[k + 1] - t[k];
        const double c0 = C.at<double>(int(k)), c1 = C.at<double>(int(k) + 1);
        // b makes the piece reach v[k+1] at the segment's end, and d makes its c coefficient
        // become the next knot's c there.
        const double a = v[k], b = (v[k + 1] - v[k]) / h - h * (c1 + 2.0 * c0) / 3.0,
                     d = (c1 - c0) / (3.0 * h);
        for (std::size_t j = 0; j < t_new.size(); ++j) {
            if (t_new[j] < t[k] || t_new[j] > t[k + 1]) continue;
            const double u = t_new[j] - t[k];
            fit[j] = a + b * u + c0 * u * u + d * u * u * u;
        }
    }
    const auto len = static_cast<int64_t>(t_new.size());
    return {NdArray::from_vector<double>({len}, t_new), NdArray::from_vector<double>({len}, fit)};
}

// Fits one curve through the rows of pts. The rows are sorted and exact duplicates dropped, so the
// curve follows their sorted order, not the input's. Each row's parameter is the summed
// straight-line distance from the first row, and each column is fitted on those knots with
// cubic_spline. Points (0,0,0) and (3,4,0) get knots 0 and 5.
NdArray fit_3d_spline_curve(const NdArray& pts, int num_points) {
    if (pts.ndim() != 2) throw tavex::ValueError("points are the rows of a 2-D array");
    const int64_t m = pts.shape()[0], D = pts.shape()[1];
    const NdArray p = pts.astype(DType::F64);
    std::vector<std::vector<double>> rows(static_cast<std::size_t>(m));
    for (int64_t i = 0; i < m; ++i)
        rows[static_cast<std::size_t>(i)].assign(p.ptr<double>() + i * D,
                                                 p.ptr<double>() + (i + 1) * D);
    std::sort(rows.begin(), rows.end());
    // Sorting puts equal rows next to each other; removing them keeps two equal rows from giving
    // two knots at one parameter.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    // A negative num_points gives an empty result.
    const int count = std::max(num_points, 0);
    NdArray out(DType::F32, {count, D});
    float* o = out.ptr<float>();
    if (rows.size() == 1) {
        // One distinct point: the curve is that point.
        for (int j = 0; j < count; ++j)
            for (int64_t c = 0; c < D; ++c) o[j * D + c] = static_cast<float>(rows[0][c]);
        return out;
    }
    // With no rows, the array is returned as allocated and nothing is written to it.
    if (rows.empty()) return out;
    std::vector<double> t(rows.size(), 0.0);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        double s = 0.0;
        for (int64_t c = 0; c < D; ++c) s += std::pow(rows[i][c] - rows[i - 1][c], 2);
        t[i] = t[i - 1] + std::sqrt(s);
    }
    const auto k = static_cast<int64_t>(rows.size());
    const NdArray knots = NdArray::from_vector<double>({k}, t);
    for (int64_t c = 0; c < D; ++c) {
        std::vector<double> column(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) column[i] = rows[i][c];
        const NdArray fit =
            cubic_spline(knots, NdArray::from_vector<double>({k}, column), count).second;
        for (int j = 0; j < count; ++j) o[j * D + c] = static_cast<float>(fit.ptr<double>()[j]);
    }
    return out;
}

}  // namespace rova
