/*
 * Builds the arrays that make up drawable shapes, and the materials and GL meshes that draw them.
 * Free functions generate vertex, face, normal and texture-coordinate NdArrays for spheres,
 * cylinders, cones, cubes and planes. Others scale colour arrays to half-precision RGBA, or turn
 * start and end points into stacks of 4x4 pose blocks. Material holds three colours, shininess,
 * opacity and texture paths, and keeps those paths in a reference-counted block that is cloned
 * only when a holder asks to write to it. Mesh moves its input arrays into four GLDataBlocks that
 * share one allocation. initializeGL must run before paint, which commits pending data, checks
 * face indices against the committed vertex count and issues the draw; delete_ frees the GL
 * objects so that a later initializeGL can build them again.
 */
#include <epoxy/gl.h>

#include "rova/items/MeshData.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <utility>

#include "rova/items/assetPath.h"
#include "rova/items/shader.h"
#include "rova/items/texture.h"
#include "utils/errors.h"
#include "utils/value/value.h"

namespace rova {

using tavex::DType;
using tavex::NdArray;

namespace {

constexpr double kPi = std::numbers::pi;

}  // namespace

// Returns num evenly spaced values from start to stop, both ends included. A num of 0 or less
// gives an empty vector, and 1 gives just start. For example, (0, 1, 3) has step 0.5 and gives 0,
// 0.5, 1.
std::vector<double> detail::linspace(double start, double stop, int num) {
    std::vector<double> out(static_cast<std::size_t>(std::max(num, 0)));
    if (num == 1) out[0] = start;
    if (num < 2) return out;
    const double step = (stop - start) / (num - 1);
    for (int k = 0; k < num; ++k) out[static_cast<std::size_t>(k)] = start + k * step;
    // The last value is set to stop exactly, because start + k * step can miss it by a rounding
    // error.
    out.back() = stop;
    return out;
}

namespace {

using detail::linspace;

NdArray floats(int64_t rows, int64_t cols) { return NdArray(DType::F32, {rows, cols}); }

// Row count is values.size() / cols by integer division, so 6 values with cols 3 make a 2x3 array.
NdArray rowsOf(const std::vector<float>& values, int64_t cols) {
    return NdArray::from_vector<float>({static_cast<int64_t>(values.size()) / cols, cols}, values);
}

NdArray indexRows(const std::vector<uint32_t>& values, int64_t cols) {
    return NdArray::from_vector<uint32_t>({static_cast<int64_t>(values.size()) / cols, cols},
                                          values);
}

Vector3 colour3(const std::vector<double>& values) {
    // An empty colour is rejected here, so Material's constructor and set_data throw on an empty
    // colour list.
    if (values.empty()) throw tavex::ValueError("a colour needs at least one number");
    // One number x stands for (x, 0, 0); longer colours keep their first three numbers.
    float v[3] = {0.0f, 0.0f, 0.0f};
    for (std::size_t i = 0; i < std::min<std::size_t>(3, values.size()); ++i)
        v[i] = static_cast<float>(values[i]);
    return Vector3(v[0], v[1], v[2]);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Colour arrays

std::optional<NdArray> make_color(const std::optional<NdArray>& color,
                                  std::optional<double> opacity) {
    // A missing colour, or one with no rows or no elements, gives nullopt; a 0-d array has no
    // channel axis and throws. The last axis is taken as the channels and every other axis is
    // flattened into rows.
    if (!color) return std::nullopt;
    if (color->ndim() == 0) throw tavex::TypeError("len() of unsized object");
    if (color->shape()[0] == 0 || color->size() == 0) return std::nullopt;
    const int64_t channels = color->shape().back();
    const int64_t rows = static_cast<int64_t>(color->size()) / channels;
    // Half precision first: the range test sees the values as they will be stored.
    NdArray work = color->astype(DType::F16).astype(DType::F32).reshape({rows, channels});
    float* v = work.ptr<float>();
    const std::size_t n = work.size();
    // NaN never wins std::max here, so NaN values do not count toward the scale test.
    float largest = -INFINITY;
    for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, v[i]);
    // Any value above 10 is taken as 0..255 data and the whole array, alpha included, is divided
    // by 255. For example, [255, 128, 0] becomes about [1, 0.502, 0].
    if (largest > 10.0f)
        for (std::size_t i = 0; i < n; ++i) v[i] = v[i] / 255.0f;
    // RGB rows get a fourth column holding opacity, or 1 when none is given. [1, 0.502, 0] becomes
    // [1, 0.502, 0, 1] in F16.
    if (channels == 3) {
        NdArray out = floats(rows, 4);
        float* o = out.ptr<float>();
        const float alpha = static_cast<float>(opacity.value_or(1.0));
        for (int64_t r = 0; r < rows; ++r) {
            for (int c = 0; c < 3; ++c) o[r * 4 + c] = v[r * 3 + c];
            o[r * 4 + 3] = alpha;
        }
        return out.astype(DType::F16);
    }
    // With an opacity and 4 or more channels, column 3 of every row is overwritten. With fewer
    // than 3 channels it throws, and without an opacity any channel count is returned unchanged.
    if (opacity) {
        if (channels < 4)
            throw tavex::IndexError("index 3 is out of bounds for axis 1 with size " +
                                    std::to_string(channels));
        for (int64_t r = 0; r < rows; ++r) v[r * channels + 3] = static_cast<float>(*opacity);
    }
    return work.astype(DType::F16);
}

// A flat list is one row whose length is the channel count, so [0.2, 0.4, 0.6] gives a single RGBA
// row.
std::optional<NdArray> make_color(const std::vector<double>& color, std::optional<double> opacity) {
    if (color.empty()) return std::nullopt;
    return make_color(NdArray::from_vector<double>({static_cast<int64_t>(color.size())}, color),
                      opacity);
}

// ---------------------------------------------------------------------------------------------
// Generators

MeshArrays sphere(double radius, int rows, int cols, bool calc_uv_norm) {
    // Negative counts throw. A count of 0 returns correctly shaped empty arrays, with uv and norms
    // present only when calc_uv_norm is set.
    if (rows < 0 || cols < 0) throw tavex::ValueError("sphere needs rows and cols of at least 0");
    MeshArrays out{floats(0, 3), NdArray(DType::U32, {0, 3})};
    if (calc_uv_norm) {
        out.uv = floats(0, 2);
        out.norms = floats(0, 3);
    }
    if (rows == 0 || cols == 0) return out;
    const float r = static_cast<float>(radius);
    std::vector<float> phi, th;
    // phi runs from the north pole (0) to the south pole (pi) in rows steps, and th runs once
    // around in cols steps. Its last value repeats the first angle, so the texture seam gets its
    // own column of vertices.
    for (double p : linspace(0.0, kPi, rows + 1)) phi.push_back(static_cast<float>(p));
    for (double t : linspace(0.0, 2.0 * kPi, cols + 1)) th.push_back(static_cast<float>(t));
    const int ring = cols + 1;
    const int64_t grid = static_cast<int64_t>(rows + 1) * ring;
    // The first and the last `cols` grid points (all but one point of each pole ring) go.
    const int64_t first = cols, last = grid - cols;
    std::vector<float> verts, uv;
    for (int k = 0; k <= rows; ++k) {
        const float sp = std::sin(phi[static_cast<std::size_t>(k)]),
                    cp = std::cos(phi[static_cast<std::size_t>(k)]);
        for (int j = 0; j < ring; ++j) {
            const int64_t g = static_cast<int64_t>(k) * ring + j;
            // Only g in [cols, grid - cols) survives, which is one vertex per pole ring. With rows
            // 2 and cols 4: ring 5, grid 15, and g 4..10 are kept, so the north pole, five ring
            // points and the south pole become output vertices 0..6.
            if (g < first || g >= last) continue;
            const float t = th[static_cast<std::size_t>(j)];
            verts.insert(verts.end(), {r * sp * std::cos(t), r * sp * std::sin(t), r * cp});
            uv.insert(uv.end(), {static_cast<float>(t / (2.0 * kPi)),
                                 static_cast<float>(phi[static_cast<std::size_t>(k)] / kPi)});
        }
    }
    std::vector<uint32_t> faces;
    // Grid indices are clamped to [first, rows * ring] and shifted by first. Every dropped
    // north-pole point maps to output vertex 0, and every dropped south-pole point maps to the
    // kept south pole, rows * ring - first.
    auto push = [&](int64_t a, int64_t b, int64_t c) {
        for (int64_t g : {a, b, c})
            faces.push_back(static_cast<uint32_t>(
                std::clamp<int64_t>(g, first, static_cast<int64_t>(rows) * ring) - first));
    };
    // Band k joins ring k to ring k+1 with two triangle kinds. This gives 2 * cols * (rows - 1)
    // faces, so rows 2 and cols 4 give 8 faces, and rows 1 gives two pole vertices and no faces.
    for (int k = 0; k < rows; ++k) {
        const int64_t b = static_cast<int64_t>(k) * ring;
        // Band 0's first kind and the last band's second kind are degenerate at the poles.
        if (k > 0)
            for (int j = 0; j < cols; ++j) push(b + j, b + j + cols + 1, b + j + 1);
        if (k < rows - 1)
            for (int j = 0; j < cols; ++j) push(b + j + cols + 1, b + j + cols + 2, b + j + 1);
    }
    out.verts = rowsOf(verts, 3);
    out.faces = indexRows(faces, 3);
    if (calc_uv_norm) {
        out.uv = rowsOf(uv, 2);
        // Each unit normal is the position divided by the radius, as the sphere is centred on the
        // origin.
        std::vector<float> norms(verts.size());
        for (std::size_t i = 0; i < verts.size(); ++i) norms[i] = verts[i] / r;
        out.norms = rowsOf(norms, 3);
    }
    return out;
}

// Maps points on an origin-centred sphere to texture coordinates. The radius is read from the
// first point alone, so every point is assumed to lie at that distance; empty input returns a 0x2
// array.
NdArray get_sphere_uv(const NdArray& verts) {
    const NdArray v = verts.astype(DType::F64);
    const int64_t n = static_cast<int64_t>(v.size()) / 3;
    NdArray out = floats(n, 2);
    if (n == 0) return out;
    const double* p = v.ptr<double>();
    const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    float* o = out.ptr<float>();
    for (int64_t i = 0; i < n; ++i) {
        const double a = p[i * 3] / r, b = p[i * 3 + 1] / r, c = p[i * 3 + 2] / r;
        // u = atan2(x, y) / 2pi + 0.5 and v = asin(z) / pi + 0.5. For example, the point (0, 0, r)
        // gives atan2(0, 0) = 0 and asin(1) = pi/2, so its uv is (0.5, 1).
        o[i * 2] = static_cast<float>(std::atan2(a, b) / (2.0 * kPi) + 0.5);
        o[i * 2 + 1] = static_cast<float>(std::asin(c) / kPi + 0.5);
    }
    return out;
}

MeshArrays cylinder(std::array<double, 2> radius, double length, int rows, int cols, bool offset) {
    // cols is checked for zero before the sign test, so 0 raises ZeroDivisionError rather than
    // ValueError.
    if (cols == 0) throw tavex::ZeroDivisionError("cylinder needs at least one column");
    if (rows < 0 || cols < 0)
        throw tavex::ValueError("cylinder needs rows of at least 0 and cols of at least 1");
    // The angles step downward from 2pi, so cols 4 gives 2pi, 1.5pi, pi and 0.5pi. rk and zk
    // interpolate the radius and height from the bottom ring (k = 0) to the top ring.
    const std::vector<double> th = linspace(2.0 * kPi, 2.0 * kPi / cols, cols);
    const std::vector<double> rk = linspace(radius[0], radius[1], rows + 1);
    const std::vector<double> zk = linspace(0.0, length, rows + 1);
    std::vector<float> verts;
    auto ringVertex = [&](int k, int j) {
        // With offset set, ring k turns by k half-steps (k * pi / cols), so neighbouring rings are
        // staggered.
        const double t = th[static_cast<std::size_t>(j)] + (offset ? k * kPi / cols : 0.0);
        const double r = rk[static_cast<std::size_t>(k)];
        verts.insert(verts.end(),
                     {static_cast<float>(r * std::cos(t)), static_cast<float>(r * std::sin(t)),
                      static_cast<float>(zk[static_cast<std::size_t>(k)])});
    };
    // Vertex layout: the rings come first, (rows + 1) * cols of them. Then a top-ring copy at
    // (rows + 1) * cols, a bottom-ring copy at (rows + 2) * cols, the bottom centre at (rows + 3)
    // * cols and the top centre just after it. The caps use the copies, so they share no vertex
    // with the sides.
    for (int k = 0; k <= rows; ++k)
        for (int j = 0; j < cols; ++j) ringVertex(k, j);
    for (int j = 0; j < cols; ++j) ringVertex(rows, j);  // top ring copy
    for (int j = 0; j < cols; ++j) ringVertex(0, j);     // bottom ring copy
    // These two points are the bottom centre (z = 0) and the top centre (z = length). For rows 1
    // and cols 4 they are vertices 16 and 17.
    verts.insert(verts.end(), {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, static_cast<float>(length)});

    std::vector<uint32_t> faces;
    auto push = [&](int64_t a, int64_t b, int64_t c) {
        faces.insert(faces.end(), {static_cast<uint32_t>(a), static_cast<uint32_t>(b),
                                   static_cast<uint32_t>(c)});
    };
    // Each band gives two triangles per column, and (j + 1) % cols closes the ring back to column
    // 0. The sides total 2 * rows * cols faces.
    for (int k = 0; k < rows; ++k) {
        const int64_t o = static_cast<int64_t>(k) * cols;
        for (int j = 0; j < cols; ++j) push(o + j, o + j + cols, o + (j + 1) % cols);
        for (int j = 0; j < cols; ++j)
            push(o + j + cols, o + (j + 1) % cols + cols, o + (j + 1) % cols);
    }
    const int64_t bottom = static_cast<int64_t>(rows + 2) * cols,
                  top = static_cast<int64_t>(rows + 1) * cols;
    const int64_t centre_bottom = static_cast<int64_t>(rows + 3) * cols;
    // The two caps list their ring corners in opposite orders, so their windings face opposite
    // ways. Each cap adds cols faces.
    for (int j = 0; j < cols; ++j) push(bottom + j, bottom + (j + 1) % cols, centre_bottom);
    for (int j = 0; j < cols; ++j) push(top + (j + 1) % cols, top + j, centre_bottom + 1);
    return {rowsOf(verts, 3), indexRows(faces, 3)};
}

MeshArrays cylinder(double radius, double length, int rows, int cols, bool offset) {
    return cylinder(std::array<double, 2>{radius, radius}, length, rows, cols, offset);
}

namespace {

// One corner of a triangle list: position, normal and texture coordinate.
struct TableRow {
    float p[3], n[3], t[2];
};

// Builds one output row per table row. Positions are scaled per axis by size, while normals and
// texture coordinates are copied unchanged; every three rows form one triangle, with no index
// array.
TriangleList fromTable(const std::vector<TableRow>& table, const float size[3]) {
    const int64_t k = static_cast<int64_t>(table.size());
    TriangleList out{floats(k, 3), floats(k, 3), floats(k, 2)};
    float *v = out.verts.ptr<float>(), *n = out.normals.ptr<float>(),
          *t = out.texcoords.ptr<float>();
    for (int64_t i = 0; i < k; ++i) {
        const TableRow& row = table[static_cast<std::size_t>(i)];
        for (int c = 0; c < 3; ++c) {
            v[i * 3 + c] = row.p[c] * size[c];
            n[i * 3 + c] = row.n[c];
        }
        t[i * 2] = row.t[0];
        t[i * 2 + 1] = row.t[1];
    }
    return out;
}

}  // namespace

// A box centred on the origin with sides x, y and z: 6 faces of 2 triangles, 36 corners. Its
// normals stay valid after the per-axis scale because they lie along the axes.
TriangleList cube(double x, double y, double z) {
    constexpr float h = 0.5f;
    // Built once on first call and shared by every later call.
    static const std::vector<TableRow> table = {
        // back (-z)
        {{-h, -h, -h}, {0, 0, -1}, {0, 0}},
        {{h, h, -h}, {0, 0, -1}, {1, 1}},
        {{h, -h, -h}, {0, 0, -1}, {1, 0}},
        {{h, h, -h}, {0, 0, -1}, {1, 1}},
        {{-h, -h, -h}, {0, 0, -1}, {0, 0}},
        {{-h, h, -h}, {0, 0, -1}, {0, 1}},
        // front (+z)
        {{-h, -h, h}, {0, 0, 1}, {0, 0}},
        {{h, -h, h}, {0, 0, 1}, {1, 0}},
        {{h, h, h}, {0, 0, 1}, {1, 1}},
        {{h, h, h}, {0, 0, 1}, {1, 1}},
        {{-h, h, h}, {0, 0, 1}, {0, 1}},
        {{-h, -h, h}, {0, 0, 1}, {0, 0}},
        // left (-x)
        {{-h, h, h}, {-1, 0, 0}, {1, 0}},
        {{-h, h, -h}, {-1, 0, 0}, {1, 1}},
        {{-h, -h, -h}, {-1, 0, 0}, {0, 1}},
        {{-h, -h, -h}, {-1, 0, 0}, {0, 1}},
        {{-h, -h, h}, {-1, 0, 0}, {0, 0}},
        {{-h, h, h}, {-1, 0, 0}, {1, 0}},
        // right (+x)
        {{h, h, h}, {1, 0, 0}, {1, 0}},
        {{h, -h, -h}, {1, 0, 0}, {0, 1}},
        {{h, h, -h}, {1, 0, 0}, {1, 1}},
        {{h, -h, -h}, {1, 0, 0}, {0, 1}},
        {{h, h, h}, {1, 0, 0}, {1, 0}},
        {{h, -h, h}, {1, 0, 0}, {0, 0}},
        // bottom (-y)
        {{-h, -h, -h}, {0, -1, 0}, {0, 1}},
        {{h, -h, -h}, {0, -1, 0}, {1, 1}},
        {{h, -h, h}, {0, -1, 0}, {1, 0}},
        {{h, -h, h}, {0, -1, 0}, {1, 0}},
        {{-h, -h, h}, {0, -1, 0}, {0, 0}},
        {{-h, -h, -h}, {0, -1, 0}, {0, 1}},
        // top (+y)
        {{-h, h, -h}, {0, 1, 0}, {0, 1}},
        {{h, h, h}, {0, 1, 0}, {1, 0}},
        {{h, h, -h}, {0, 1, 0}, {1, 1}},
        {{h, h, h}, {0, 1, 0}, {1, 0}},
        {{-h, h, -h}, {0, 1, 0}, {0, 1}},
        {{-h, h, h}, {0, 1, 0}, {0, 0}},
    };
    const float size[3] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
    return fromTable(table, size);
}

// An x by y rectangle centred on the origin in the z = 0 plane, facing +z, as two triangles. The z
// scale of 1 has no effect because every z is 0.
TriangleList plane(double x, double y) {
    constexpr float h = 0.5f;
    static const std::vector<TableRow> table = {
        {{-h, -h, 0}, {0, 0, 1}, {0, 0}}, {{h, -h, 0}, {0, 0, 1}, {1, 0}},
        {{h, h, 0}, {0, 0, 1}, {1, 1}},   {{h, h, 0}, {0, 0, 1}, {1, 1}},
        {{-h, h, 0}, {0, 0, 1}, {0, 1}},  {{-h, -h, 0}, {0, 0, 1}, {0, 0}},
    };
    const float size[3] = {static_cast<float>(x), static_cast<float>(y), 1.0f};
    return fromTable(table, size);
}

namespace {

// The corner sums of vertex_normal over index rows of type T.
template <class T>
void addFaceNormals(const float* p, int64_t n, const T* f, int64_t m, int64_t cols, float* out) {
    // Every index is checked before any sum is added, so a bad index throws before out changes.
    for (int64_t i = 0; i < m * cols; ++i)
        if (const auto k = static_cast<int64_t>(f[i]); k < 0 || k >= n)
            throw tavex::IndexError(
                fmt::format("index {} is out of bounds for axis 0 with size {}", k, n));
    // (P1 - P0) x (P2 - P0), added to the three corners.
    auto addFace = [&](int64_t i0, int64_t i1, int64_t i2) {
        const float* a = p + i0 * 3;
        const float* b = p + i1 * 3;
        const float* c = p + i2 * 3;
        const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const float w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        // The cross product is not normalised, so larger triangles weigh more in each corner's
        // sum. For example, (0,0,0), (1,0,0), (0,1,0) gives u = (1,0,0), w = (0,1,0) and N =
        // (0,0,1).
        const float N[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                            u[0] * w[1] - u[1] * w[0]};
        for (int64_t idx : {i0, i1, i2})
            for (int k = 0; k < 3; ++k) out[idx * 3 + k] += N[k];
    };
    for (int64_t r = 0; r < m; ++r) {
        const T* row = f + r * cols;
        addFace(row[0], row[1], row[2]);
        // A quad row adds two triangles, corners (0,1,2) and (1,2,3).
        if (cols == 4) addFace(row[1], row[2], row[3]);
    }
}

}  // namespace

// Returns one unit normal per vertex, the normalised sum of the face normals around it. n is the
// element count / 3.
NdArray vertex_normal(const NdArray& vert, const NdArray& ind) {
    // Arrays of the types the meshes hold are read where they are: a model's meshes are not
    // copied to compute their normals.
    const NdArray v = vert.dtype() == DType::F32 ? vert : vert.astype(DType::F32);
    const int64_t n = static_cast<int64_t>(v.size()) / 3;
    NdArray norm = floats(n, 3);
    float* out = norm.ptr<float>();
    // Index arrays that are not 2-D with 3 or 4 columns give no face sums; the array is returned
    // unchanged.
    if (ind.ndim() != 2 || (ind.shape()[1] != 3 && ind.shape()[1] != 4)) return norm;
    const int64_t m = ind.shape()[0], cols = ind.shape()[1];
    if (ind.dtype() == DType::U32) {
        addFaceNormals(v.ptr<float>(), n, ind.ptr<uint32_t>(), m, cols, out);
    } else {
        // Other index types go through I64 so that negative indices can be caught by the bounds
        // check.
        const NdArray faces = ind.astype(DType::I64);
        addFaceNormals(v.ptr<float>(), n, faces.ptr<int64_t>(), m, cols, out);
    }
    for (int64_t i = 0; i < n; ++i) {
        float* row = out + i * 3;
        float len = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
        // A vertex whose sum is almost zero, such as one on no face, is divided by 1 instead, so
        // it keeps its sum rather than getting NaN.
        if (len < 1e-5f) len = 1.0f;
        for (int k = 0; k < 3; ++k) row[k] /= len;
    }
    return norm;
}

// Builds a cone with its base ring in the z = 0 plane, centred on the origin, and its apex at (0,
// 0, height).
MeshArrays cone(double radius, double height, int slices) {
    // Fewer than 3 slices are raised to 3.
    if (slices <= 3) slices = 3;
    // slices ring points, then the apex at index slices and the base centre at slices + 1. Every
    // value not set below stays 0, so the base centre is the origin.
    std::vector<float> verts(static_cast<std::size_t>(slices + 2) * 3, 0.0f);
    verts[static_cast<std::size_t>(slices) * 3 + 2] = static_cast<float>(height);
    const double angle = 360.0 / slices;
    for (int i = 0; i < slices; ++i) {
        // The kit's cones use 3.14159 for pi; their ring vertices sit where they always have.
        const double theta = angle * i * 3.14159 / 180.0;
        verts[static_cast<std::size_t>(i) * 3] = static_cast<float>(radius * std::cos(theta));
        verts[static_cast<std::size_t>(i) * 3 + 1] = static_cast<float>(radius * std::sin(theta));
    }
    std::vector<uint32_t> faces;
    for (int i = 0; i < slices; ++i) {
        const auto u = static_cast<uint32_t>(i), next = static_cast<uint32_t>((i + 1) % slices);
        const auto apex = static_cast<uint32_t>(slices), centre = static_cast<uint32_t>(slices + 1);
        // Each slice adds a side triangle to the apex and a base triangle to the centre, 2 *
        // slices faces in all. Slices 4 gives 6 vertices and 8 faces.
        faces.insert(faces.end(), {u, next, apex, u, centre, next});
    }
    return {rowsOf(verts, 3), indexRows(faces, 3)};
}

// For each start/end pair, returns a 4x4 F32 pose whose third axis points from start to end, and
// the F64 distance between them.
std::pair<NdArray, NdArray> direction_matrixs(const NdArray& starts, const NdArray& ends,
                                              bool move_to_ends) {
    const NdArray S = starts.astype(DType::F64), E = ends.astype(DType::F64);
    // The inputs are flattened, so any shape whose element count is a non-zero multiple of 3 is
    // read as rows of xyz.
    if (S.size() % 3 != 0 || E.size() % 3 != 0 || S.size() == 0 || E.size() == 0)
        throw tavex::ValueError("points are rows of three numbers");
    const int64_t ns = static_cast<int64_t>(S.size()) / 3, ne = static_cast<int64_t>(E.size()) / 3;
    // One start or one end is broadcast against the other set.
    if (ns != ne && ns != 1 && ne != 1)
        throw tavex::ValueError(
            fmt::format("operands could not be broadcast together ({} and {} points)", ns, ne));
    const int64_t n = std::max(ns, ne);
    // Positions come from the ends when move_to_ends is set, otherwise from the starts. That array
    // must hold all n points, so 1 start against 5 ends with move_to_ends false throws.
    const int64_t np = move_to_ends ? ne : ns;
    if (np != n)
        throw tavex::ValueError(
            fmt::format("{} positions cannot be stacked with {} directions", np, n));
    const double* s = S.ptr<double>();
    const double* e = E.ptr<double>();
    // When both inputs are F32 each length is rounded to float, so it matches a length computed in
    // single precision.
    const bool single_precision = starts.dtype() == DType::F32 && ends.dtype() == DType::F32;
    NdArray poses(DType::F32, {n, 4, 4});
    NdArray lengths(DType::F64, {n});
    float* P = poses.ptr<float>();
    double* L = lengths.ptr<double>();
    for (int64_t i = 0; i < n; ++i) {
        const double* a = s + (ns == 1 ? 0 : i) * 3;
        const double* b = e + (ne == 1 ? 0 : i) * 3;
        double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (single_precision) len = static_cast<float>(len);
        L[i] = len;
        // Pairs closer than 0.001 get the +z direction, while their length is still recorded as
        // measured.
        if (len < 0.001) {
            d[0] = 0.0, d[1] = 0.0, d[2] = 1.0;
        } else {
            for (double& c : d) c /= len;
        }
        double T[3], B[3];
        // The basis below divides by 1 + z, so directions almost equal to -z use a fixed pair
        // instead.
        if (d[2] < -0.99999) {
            T[0] = 0, T[1] = -1, T[2] = 0;
            B[0] = -1, B[1] = 0, B[2] = 0;
        } else {
            const double x = d[0], y = d[1], z = d[2];
            // T and B are unit vectors at right angles to d and to each other, with T x B = d. For
            // example, d = (0,0,1) gives k = 0.5, m = 0, T = (1,0,0) and B = (0,1,0).
            const double k = 1.0 / (1.0 + z), m = -x * y * k;
            T[0] = 1 - x * x * k, T[1] = m, T[2] = -x;
            B[0] = m, B[1] = 1 - y * y * k, B[2] = -y;
        }
        const double* pos = move_to_ends ? b : a;
        // Block elements 0..2 hold T, 4..6 hold B, 8..10 hold d, 12..14 hold the position, and 15
        // is 1.
        float* block = P + i * 16;
        for (int c = 0; c < 3; ++c) {
            block[0 + c] = static_cast<float>(T[c]);
            block[4 + c] = static_cast<float>(B[c]);
            block[8 + c] = static_cast<float>(d[c]);
            block[12 + c] = static_cast<float>(pos[c]);
        }
        block[15] = 1.0f;
    }
    return {poses, lengths};
}

// ---------------------------------------------------------------------------------------------
// Material

std::string texture_slot_name(const TextureKey& key) {
    // A string key is already the slot name. An int key is looked up in TextureType(), and one not
    // listed there comes back as its number in text.
    if (const auto* name = std::get_if<std::string>(&key)) return *name;
    for (const auto& [type, slot] : TextureType())
        if (type == std::get<int>(key)) return slot;
    return std::to_string(std::get<int>(key));
}

// An empty path stores nothing. Copies share the one string through the shared pointer.
TexturePath::TexturePath(std::string path) {
    if (!path.empty()) text_ = std::make_shared<const std::string>(std::move(path));
}

// A path with no text returns a static empty string, so the reference stays valid.
const std::string& TexturePath::str() const {
    static const std::string none;
    return text_ ? *text_ : none;
}

TexturePaths::TexturePaths(std::initializer_list<Entry> entries) : TexturePaths(Entries(entries)) {}

// An empty list allocates no block, and entries() then returns a static empty list.
TexturePaths::TexturePaths(Entries entries) {
    if (!entries.empty()) entries_ = new Block(std::move(entries));
}

// Drops one reference, and deletes the block when this was the last one.
void TexturePaths::release(Block* block) {
    if (block != nullptr && block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block;
}

// A copy of entries whose references were handed out has entries of its own; else it shares them.
TexturePaths::TexturePaths(const TexturePaths& other) : entries_(other.entries_) {
    if (entries_ == nullptr) return;
    // A holder that called own() may still write through the reference it got, so sharing its
    // block would let those writes reach the copy; the copy gets its own Block.
    if (other.own_) {
        entries_ = new Block(other.entries_->entries);
    } else {
        entries_->refs.fetch_add(1, std::memory_order_relaxed);
    }
}

TexturePaths& TexturePaths::operator=(const TexturePaths& other) {
    if (this != &other) {
        // Copying before releasing leaves this object unchanged if the copy throws. own_ is
        // cleared because no writable reference to the new block has been handed out from here.
        TexturePaths copy(other);
        release(entries_);
        entries_ = std::exchange(copy.entries_, nullptr);
        own_ = false;
    }
    return *this;
}

// The source is left with no block and own_ false, so it reads as an empty list.
TexturePaths::TexturePaths(TexturePaths&& other) noexcept
    : entries_(std::exchange(other.entries_, nullptr)), own_(std::exchange(other.own_, false)) {}

TexturePaths& TexturePaths::operator=(TexturePaths&& other) noexcept {
    if (this != &other) {
        release(entries_);
        entries_ = std::exchange(other.entries_, nullptr);
        own_ = std::exchange(other.own_, false);
    }
    return *this;
}

const TexturePaths::Entries& TexturePaths::entries() const {
    static const Entries none;
    return entries_ != nullptr ? entries_->entries : none;
}

// Returns a list that only this object writes. A missing block is created, and a block shared with
// other copies is cloned and the shared one released. own_ stays set, so later copies clone
// instead of sharing.
TexturePaths::Entries& TexturePaths::own() {
    if (entries_ == nullptr) {
        entries_ = new Block(Entries{});
    } else if (entries_->refs.load(std::memory_order_acquire) > 1) {
        // Only this copy's holder reaches it here, so a count of 1 stays 1: the other copies
        // that held the block have let it go, their reads done before.
        Block* mine = new Block(entries_->entries);
        release(entries_);
        entries_ = mine;
    }
    own_ = true;
    return entries_->entries;
}

namespace {

// The folder of most materials made in code: shared, not allocated for each.
const std::shared_ptr<const std::filesystem::path>& currentFolder() {
    // One empty path, made on first use and shared by every folder built from an empty path.
    static const auto folder = std::make_shared<const std::filesystem::path>();
    return folder;
}

}  // namespace

// An empty path still counts as a value. It points to the shared empty path, which load_textures
// reads as ".".
MaterialFolder::MaterialFolder(std::filesystem::path folder)
    : path_(folder.empty() ? currentFolder()
                           : std::make_shared<const std::filesystem::path>(std::move(folder))) {}

// nullopt leaves path_ unset, which counts as having no value; value() then throws as
// std::optional does.
MaterialFolder::MaterialFolder(const std::optional<std::filesystem::path>& folder) {
    if (folder) *this = MaterialFolder(*folder);
}

const std::filesystem::path& MaterialFolder::value() const {
    if (!path_) throw std::bad_optional_access();
    return *path_;
}

MaterialFolder::operator std::optional<std::filesystem::path>() const {
    if (!path_) return std::nullopt;
    return *path_;
}

// Two folders without a value are equal, and one with a value never equals one without. Otherwise
// the paths are compared.
bool operator==(const MaterialFolder& a, const MaterialFolder& b) {
    if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
    return *a == *b;
}

// Each colour goes through colour3, so an empty colour list throws and a single number x becomes
// (x, 0, 0).
Material::Material(MaterialOptions options)
    : ambient(colour3(options.ambient)),
      diffuse(colour3(options.diffuse)),
      specular(colour3(options.specular)),
      shininess(options.shininess),
      opacity(options.opacity),
      textures(std::move(options.textures)),
      texture_paths(std::move(options.textures_paths)),
      directory(std::move(options.directory)) {}

std::shared_ptr<Material> Material::fromDict(MaterialDict dict,
                                             std::optional<std::filesystem::path> directory) {
    MaterialOptions o;
    if (dict.COLOR_AMBIENT) o.ambient = *dict.COLOR_AMBIENT;
    if (dict.COLOR_DIFFUSE) o.diffuse = *dict.COLOR_DIFFUSE;
    if (dict.COLOR_SPECULAR) o.specular = *dict.COLOR_SPECULAR;
    // A dict missing shininess gets 10, and one missing opacity gets 1; missing colours keep the
    // MaterialOptions defaults.
    o.shininess = dict.SHININESS.value_or(10.0);
    o.opacity = dict.OPACITY.value_or(1.0);
    if (dict.TEXTURES) o.textures_paths = std::move(*dict.TEXTURES);
    auto material = std::make_shared<Material>(std::move(o));
    material->directory = std::move(directory);
    return material;
}

// Appends one Texture2D per texture key, so callers must run it once per material;
// Mesh::initializeGL keeps that rule.
void Material::load_textures() {
    for (const auto& [key, paths] : std::as_const(texture_paths)) {
        // Only the first path of each key is used, and an empty path list throws.
        if (paths.empty()) throw tavex::IndexError("list index out of range");
        if (!directory)
            throw tavex::TypeError("the material has no directory to load its textures from");
        // An engaged but empty directory means the working directory.
        const std::filesystem::path base =
            directory->empty() ? std::filesystem::path(".") : *directory;
        // The path is resolved against the asset_roots when there are any, else against the
        // material's own directory alone.
        const std::optional<std::filesystem::path> file = resolve_asset_path(
            base, paths.front().str(),
            asset_roots && !asset_roots->empty() ? *asset_roots : std::vector{base});
        // A path that does not resolve is skipped with a warning, and the other keys still load.
        if (!file) {
            tavex::warn("RuntimeWarning", fmt::format("texture '{}' lies outside '{}': not loaded",
                                                      paths.front().str(), base.string()));
            continue;
        }
        // The image reader's error leaves the call: the caller decides what a bad texture costs.
        textures.push_back(std::make_shared<Texture2D>(
            file->string(), Texture2DOptions{.tex_type = texture_slot_name(key)}));
    }
}

void Material::set_uniform(Shader& shader, const std::string& name) {
    bool use_texture = false;
    for (const auto& texture : textures) {
        // Each diffuse texture sets the same sampler uniform, so with several the last one bound
        // is the one sampled.
        if (texture && texture->type() == std::optional<std::string>("tex_diffuse")) {
            shader.set_uniform(name + ".tex_diffuse", texture->bindTexUnit(), "sampler2D");
            use_texture = true;
        }
    }
    shader.set_uniform(name + ".ambient", ambient, "vec3");
    shader.set_uniform(name + ".diffuse", diffuse, "vec3");
    shader.set_uniform(name + ".specular", specular, "vec3");
    shader.set_uniform(name + ".shininess", shininess, "float");
    shader.set_uniform(name + ".opacity", opacity, "float");
    // use_texture is true only when a diffuse texture was bound above.
    shader.set_uniform(name + ".use_texture", use_texture, "bool");
}

// Only the arguments given change. Colours go through colour3, so an empty list throws and leaves
// the colours set before it in place.
void Material::set_data(std::optional<std::vector<double>> ambient_,
                        std::optional<std::vector<double>> diffuse_,
                        std::optional<std::vector<double>> specular_,
                        std::optional<double> shininess_, std::optional<double> opacity_) {
    if (ambient_) ambient = colour3(*ambient_);
    if (diffuse_) diffuse = colour3(*diffuse_);
    if (specular_) specular = colour3(*specular_);
    if (shininess_) shininess = *shininess_;
    if (opacity_) opacity = *opacity_;
}

// Frees each texture's GL object; the textures stay in the list.
void Material::delete_() {
    for (const auto& texture : textures)
        if (texture) texture->delete_();
}

std::string Material::repr() const {
    return "Material(ambient=" + ambient.repr() + ", diffuse=" + diffuse.repr() +
           ", specular=" + specular.repr() + ", shininess=" + tavex::py_float_repr(shininess) +
           ", opacity=" + tavex::py_float_repr(opacity) + ")";
}

// ---------------------------------------------------------------------------------------------
// Mesh

void guardAttribute(const GLDataBlock& block, uint32_t location, int64_t rows,
                    std::array<float, 4> constant) {
    // The attribute is left as set up when its block holds one row, or when it has at least one
    // committed row per vertex.
    if (block.count() == 1 || block.commited_count() >= rows) return;
    // A block with fewer committed rows than vertices would be read past its end, so the attribute
    // array is switched off and every vertex reads constant instead.
    glDisableVertexAttribArray(location);
    glVertexAttrib4fv(location, constant.data());
}

namespace {

GLDataBlockOptions block(DType dtype, int layout) { return {.dtype = dtype, .layout = layout}; }

// A mesh's four blocks in one allocation: a model of many small meshes holds fewer objects.
struct MeshBlocks {
    // Each block is reached through an aliasing shared_ptr that keeps the whole struct alive, so
    // all four are freed together when the last pointer goes.
    GLDataBlock vertexes, indices, normals, texcoords;
    explicit MeshBlocks(int indices_layout)
        : vertexes(block(DType::F32, 3)),
          indices(block(DType::U32, indices_layout)),
          normals(block(DType::F32, 3)),
          texcoords(block(DType::F32, 2)) {}
};

// `array` as `dtype`: itself when it is of that type already.
NdArray typed(NdArray array, DType dtype) {
    // A matching array is moved through without a copy.
    return array.dtype() == dtype ? std::move(array) : array.astype(dtype);
}

// Faces from ragged lists: those with one index per corner of the mode.
NdArray faceRows(const std::vector<std::vector<int64_t>>& faces, int layout) {
    std::vector<uint32_t> kept;
    for (const auto& face : faces) {
        // Faces whose corner count differs from the layout are dropped without error. With layout
        // 3, [[0,1,2], [0,1,2,3], [2,3,4]] gives 2 rows.
        if (static_cast<int>(face.size()) != layout) continue;
        for (int64_t i : face) {
            // Negative indices and those past the uint32 range throw, since they cannot be stored
            // as U32.
            if (i < 0 || i > 0xFFFFFFFFLL)
                throw tavex::ValueError(fmt::format("face index {} is out of range", i));
            kept.push_back(static_cast<uint32_t>(i));
        }
    }
    return NdArray::from_vector<uint32_t>({static_cast<int64_t>(kept.size()) / layout, layout},
                                          kept);
}

}  // namespace

Mesh::Mesh(MeshOptions options) : _mode(options.mode), _usage(options.usage) {
    // Only triangles and quads are taken, and any other mode throws KeyError with its number. The
    // layout sets how many columns the index block holds.
    if (_mode == GL_TRIANGLES) {
        _indices_layout = 3;
    } else if (_mode == GL_QUADS) {
        _indices_layout = 4;
    } else {
        throw tavex::KeyError(std::to_string(_mode));
    }
    {
        const auto blocks = std::make_shared<MeshBlocks>(_indices_layout);
        // Each pointer shares ownership of the one MeshBlocks, so any of the four keeps all four
        // alive.
        _vertexes = std::shared_ptr<GLDataBlock>(blocks, &blocks->vertexes);
        _indices = std::shared_ptr<GLDataBlock>(blocks, &blocks->indices);
        _normals = std::shared_ptr<GLDataBlock>(blocks, &blocks->normals);
        _texcoords = std::shared_ptr<GLDataBlock>(blocks, &blocks->texcoords);
    }
    // The arrays are the mesh's now: the blocks take them over where their type fits, so that a
    // large model is not held twice while its meshes are made.
    if (options.vertexes) _vertexes->take_data(typed(std::move(*options.vertexes), DType::F32));
    const bool indexed = options.indices.has_value();
    if (indexed) {
        MeshIndices indices = std::move(*options.indices);
        options.indices.reset();
        if (auto* array = std::get_if<NdArray>(&indices)) {
            // ndim is read now, because the array is moved out on the next line.
            const int ndim = array->ndim();
            try {
                _indices->take_data(typed(std::move(*array), DType::U32));
            } catch (const tavex::ValueError&) {
                // Rows that do not make whole faces: keep the rows with one index per corner.
                if (ndim != 2) throw;
                // When a 2-D array cannot be taken as faces, the mesh gets an empty face set in
                // the right layout; any other shape rethrows.
                _indices->set_data(NdArray(DType::U32, {0, _indices_layout}));
            }
        } else {
            const auto& lists = std::get<std::vector<std::vector<int64_t>>>(indices);
            _indices->take_data(faceRows(lists, _indices_layout));
        }
    }
    // Normals are computed only when asked for, none were given and indices exist. With
    // calc_normals set and no indices, the mesh has no normals.
    if (options.calc_normals && !options.normals && indexed) {
        _normals->take_data(vertex_normal(_vertexes->data(), _indices->data()));
    } else if (options.normals) {
        _normals->take_data(typed(std::move(*options.normals), DType::F32));
    }
    if (options.texcoords) {
        NdArray t = typed(std::move(*options.texcoords), DType::F32);
        // A 0-d or 1-d array gives one row made from its first two numbers.
        if (t.ndim() <= 1) {
            if (t.size() < 2) throw tavex::ValueError("texture coordinates need two numbers");
            _texcoords->set_data(
                NdArray::from_vector<float>({1, 2}, {t.ptr<float>()[0], t.ptr<float>()[1]}));
        } else {
            const int64_t last = t.shape().back();
            if (last < 2) throw tavex::ValueError("texture coordinates need two components");
            if (last == 2) {
                _texcoords->take_data(std::move(t));
            } else {
                // Extra components are dropped: an (n, 3) array keeps its first two columns as (n,
                // 2).
                const int64_t rows = static_cast<int64_t>(t.size()) / last;
                NdArray uv = floats(rows, 2);
                for (int64_t r = 0; r < rows; ++r) {
                    uv.ptr<float>()[r * 2] = t.ptr<float>()[r * last];
                    uv.ptr<float>()[r * 2 + 1] = t.ptr<float>()[r * last + 1];
                }
                _texcoords->take_data(std::move(uv));
            }
        }
    }
    // A null shared_ptr falls through to the last branch, so every mesh gets a material.
    if (const auto* m = std::get_if<std::shared_ptr<Material>>(&options.material);
        m != nullptr && *m) {
        _material = *m;
    } else if (auto* d = std::get_if<MaterialDict>(&options.material)) {
        _material = Material::fromDict(std::move(*d), options.directory);
    } else {
        _material = std::make_shared<Material>();
    }
}

void Mesh::scale(double factor) { scale(Vec3d{factor, factor, factor}); }

// Works on a clone so that set_data receives a new array; set_data then holds the scaled vertices
// for the next commit.
void Mesh::scale(const Vec3d& factor) {
    NdArray v = _vertexes->data().clone();
    float* p = v.ptr<float>();
    // Only the block's counted rows are scaled.
    const int64_t n = _vertexes->count();
    for (int64_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            p[i * 3 + c] = static_cast<float>(p[i * 3 + c] * factor[static_cast<std::size_t>(c)]);
    _vertexes->set_data(v);
}

void Mesh::initializeGL() {
    // A second call does nothing while the buffers exist. After delete_ resets vbo, the next call
    // builds them again.
    if (vbo) return;
    vao = std::make_unique<VAO>();
    // The VAO stays bound while the VBO and EBO are made, so their attribute pointers and element
    // buffer are recorded in it.
    const VAO::Scope bound = vao->scope();
    vbo = std::make_unique<VBO>(
        std::vector<std::shared_ptr<GLDataBlock>>{_vertexes, _normals, _texcoords},
        VBOOptions{.expandable = true, .usage = _usage});
    // Locations 0, 1 and 2 take vertices, normals and texcoords, matching the locations draw
    // passes to guardAttribute.
    vbo->setAttrPointer({0, 1, 2}, AttrIds{0, 1, 2});
    ebo = std::make_unique<EBO>(_indices);
    // Forces the next commitAndCheck to scan the faces, because max_index_ has not been computed
    // for these buffers.
    max_index_known_ = false;
    // The flag is set before loading, so a texture failure is not retried on the next call, and
    // delete_ followed by initializeGL does not load twice.
    if (!textures_loaded_) {
        textures_loaded_ = true;
        // When the material is marked as shared across a model, only the first mesh to get here
        // loads its textures.
        if (!_material->model_shared_ || !std::exchange(_material->model_textures_loaded_, true))
            _material->load_textures();
    }
}

// Initialises every mesh even after one fails. For example, if mesh 1 of 3 cannot make its
// buffers, mesh 2 is still built, and then mesh 1's exception is thrown.
void initialize_meshes(const std::vector<std::shared_ptr<Mesh>>& meshes, std::string_view owner) {
    std::exception_ptr failure;
    for (std::size_t i = 0; i < meshes.size(); ++i) {
        Mesh& mesh = *meshes[i];
        try {
            mesh.initializeGL();
        } catch (const std::exception& e) {
            // The mesh makes its buffers before it loads its textures, and loads them only once:
            // with its buffers made, a texture failed, and the mesh draws without it.
            if (mesh.initialized()) {
                tavex::warn("RuntimeWarning",
                            fmt::format("{}: mesh {} is drawn without the textures it could not "
                                        "load: {}",
                                        owner, i, e.what()));
                continue;
            }
            // Only the first buffer failure is kept; the others are dropped.
            if (!failure) failure = std::current_exception();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// Uploads pending block data and refreshes the largest face index that draw checks. initializeGL
// must have run first.
void Mesh::commitAndCheck() {
    if (!vbo || !ebo || !vao)
        throw tavex::RuntimeError("the mesh is drawn before its GL objects exist");
    // New faces go up here (the element buffer's first upload happened when it was made).
    const bool faces_changed = _indices->pending() || !max_index_known_;
    // faces_changed is read before these commits, since committing clears the pending state it
    // tests.
    vbo->commit();
    ebo->commit();
    if (faces_changed) {
        const NdArray faces = _indices->data();
        const uint32_t* f = faces.ptr<uint32_t>();
        // An empty face set leaves max_index_ at -1.
        int64_t largest = -1;
        for (std::size_t i = 0; i < faces.size(); ++i) largest = std::max<int64_t>(largest, f[i]);
        max_index_ = largest;
        max_index_known_ = true;
    }
}

void Mesh::draw(int64_t instances) {
    const VAO::Scope bound = vao->scope();
    // Only committed vertices count, so vertices added since the last commit are not drawn.
    const int64_t vertices = _vertexes->commited_count();
    guardAttribute(*_normals, 1, vertices, {0.0f, 0.0f, 1.0f, 1.0f});
    guardAttribute(*_texcoords, 2, vertices, {0.0f, 0.0f, 0.0f, 1.0f});
    const int64_t indices = ebo->size();
    if (indices > 0) {
        // A face index at or past the committed vertex count throws here, before GL could read
        // past the buffer.
        if (max_index_ >= vertices)
            throw tavex::IndexError(fmt::format(
                "face index {} is out of range for a mesh of {} vertices", max_index_, vertices));
        // A negative instance count selects the plain draw.
        if (instances < 0)
            glDrawElements(_mode, static_cast<GLsizei>(indices), GL_UNSIGNED_INT, nullptr);
        else
            glDrawElementsInstanced(_mode, static_cast<GLsizei>(indices), GL_UNSIGNED_INT, nullptr,
                                    static_cast<GLsizei>(instances));
    } else if (instances < 0) {
        // A mesh without indices draws its committed vertices in order.
        glDrawArrays(_mode, 0, static_cast<GLsizei>(vertices));
    } else {
        glDrawArraysInstanced(_mode, 0, static_cast<GLsizei>(vertices),
                              static_cast<GLsizei>(instances));
    }
}

void Mesh::paint(Shader& shader) {
    commitAndCheck();
    _material->set_uniform(shader, "material");
    // Without texture coordinates, use_texture is forced off after the material set it, so no
    // texture is sampled.
    if (_texcoords->used_size() == 0) shader.set_uniform("material.use_texture", false, "bool");
    draw();
}

void Mesh::paintInstanced(Shader& shader, int64_t instances) {
    commitAndCheck();
    _material->set_uniform(shader, "material");
    if (_texcoords->used_size() == 0) shader.set_uniform("material.use_texture", false, "bool");
    draw(instances);
}

// Draws without material uniforms.
void Mesh::paintShadow() {
    commitAndCheck();
    draw();
}

// Unlike the constructor, a null material or any other alternative leaves the current material in
// place. A dict is read without a directory, so its textures throw when loaded.
void Mesh::setMaterial(const MaterialArg& material) {
    if (const auto* m = std::get_if<std::shared_ptr<Material>>(&material); m != nullptr && *m) {
        _material = *m;
    } else if (const auto* d = std::get_if<MaterialDict>(&material)) {
        _material = Material::fromDict(*d, std::nullopt);
    }
}

// Null buffers and buffers without ids are skipped.
void deleteVertexObjects(const VAO* vao, std::initializer_list<const DataBufferObject*> buffers) {
    for (const DataBufferObject* buffer : buffers) {
        if (buffer == nullptr || buffer->ids().empty()) continue;
        std::vector<GLuint> ids(buffer->ids().begin(), buffer->ids().end());
        glDeleteBuffers(static_cast<GLsizei>(ids.size()), ids.data());
    }
    if (vao != nullptr) {
        const GLuint id = vao->id();
        glDeleteVertexArrays(1, &id);
    }
}

// textures_loaded_ stays set, so a rebuild through initializeGL does not load textures again.
void Mesh::delete_() {
    deleteVertexObjects(vao.get(), {vbo.get(), ebo.get()});
    vbo.reset();
    ebo.reset();
    vao.reset();
}

}  // namespace rova
