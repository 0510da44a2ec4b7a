// Mesh builders without a GL context: height-map surfaces, point-grid quads, mesh joining, arrow
// and axis meshes, the texture-type table and the spline curves, against values worked by hand.
#include <gtest/gtest.h>

#include <cmath>

#include "rova/items/MeshData.h"
#include "utils/errors.h"

using tavex::DType;
using tavex::NdArray;

namespace {

// Every test array is written as doubles and cast afterwards, so float32, uint32 and int64 inputs
// share one literal form; the default F64 leaves the values as written.
NdArray arr(std::vector<int64_t> shape, std::vector<double> v, DType dtype = DType::F64) {
    return NdArray::from_vector<double>(std::move(shape), v).astype(dtype);
}

// Reading through at_flat turns any dtype into doubles, so uint32 faces and float32 vertices
// compare against the same plain lists.
std::vector<double> flat(const NdArray& a) {
    std::vector<double> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a.at_flat(i);
    return out;
}

void expectNear(const std::vector<double>& got, const std::vector<double>& want,
                double tol = 1e-6) {
    // The size assertion stops the comparison before it indexes past the shorter vector.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "at " << i;
}

}  // namespace

TEST(Surface, SmallMapsGiveHandWorkedVerticesAndFaces) {
    // A 2x2 map over a 2 by 2 extent puts x at -1 and 1 and y at 1 then -1, top row first, with z
    // taken from the heights; the square is split into (0, 2, 1) and (2, 3, 1).
    auto [v2, f2] = rova::surface(arr({2, 2}, {1, 2, 3, 4}, DType::F32), {2, 2});
    EXPECT_EQ(v2.dtype(), DType::F32);
    expectNear(flat(v2), {-1, 1, 1, 1, 1, 2, -1, -1, 3, 1, -1, 4});
    EXPECT_EQ(f2.dtype(), DType::U32);
    expectNear(flat(f2), {0, 2, 1, 2, 3, 1});

    // Four columns across an extent of 3 give x steps of 1 (-1.5 to 1.5), and three rows across 2
    // give y = 1, 0, -1; a flat map of ones yields z 0.75 at every vertex.
    NdArray ones = arr({3, 4}, std::vector<double>(12, 1.0), DType::F32);
    auto [v, f] = rova::surface(ones, {3, 2});
    // 3 x 4 = 12 vertices and (3 - 1) x (4 - 1) cells x 2 = 12 triangles.
    ASSERT_EQ(v.shape(), (std::vector<int64_t>{12, 3}));
    ASSERT_EQ(f.shape(), (std::vector<int64_t>{12, 3}));
    const std::vector<double> xs = {-1.5, -0.5, 0.5, 1.5}, ys = {1, 0, -1};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            expectNear({v.at_flat((r * 4 + c) * 3), v.at_flat((r * 4 + c) * 3 + 1),
                        v.at_flat((r * 4 + c) * 3 + 2)},
                       {xs[c], ys[r], 0.75});
    // The first six triangles are the first row of cells: one half of each cell in turn, (0, 4, 1)
    // to (2, 6, 3), then the other halves, (4, 5, 1) to (6, 7, 3).
    const std::vector<double> first6 = flat(f);
    expectNear(std::vector<double>(first6.begin(), first6.begin() + 18),
               {0, 4, 1, 1, 5, 2, 2, 6, 3, 4, 5, 1, 5, 6, 2, 6, 7, 3});
    // The caller's map keeps its heights.
    expectNear(flat(ones), std::vector<double>(12, 1.0));
}

TEST(Surface, RefusesDegenerateAndIntegerMaps) {
    // A single row or column leaves no cell to triangulate, and the exact message is checked.
    for (auto shape : {std::vector<int64_t>{1, 4}, std::vector<int64_t>{4, 1}}) {
        try {
            rova::surface(NdArray(DType::F32, shape), {1, 1});
            ADD_FAILURE() << "a single row or column was accepted";
        } catch (const tavex::ValueError& e) {
            EXPECT_STREQ(e.what(), "cols or rows is zero");
        }
    }
    // A 3x3 shape is valid, so the TypeError comes from the integer dtype alone.
    EXPECT_THROW(rova::surface(NdArray(DType::I32, {3, 3}), {1, 1}), tavex::TypeError);
}

// Each cell of the point grid becomes one quad of four indices; in a 2x2 grid that is (0, 2, 3,
// 1).
TEST(Grid3d, QuadsRowByRow) {
    EXPECT_EQ(flat(rova::grid3d(NdArray(DType::F64, {2, 2, 3})).second),
              (std::vector<double>{0, 2, 3, 1}));
    auto [v, f] = rova::grid3d(NdArray(DType::F64, {3, 2, 3}));
    EXPECT_EQ(v.shape(), (std::vector<int64_t>{6, 3}));
    EXPECT_EQ(v.dtype(), DType::F32);
    // The second row of cells repeats the first quad shifted by one grid row of 2 points.
    EXPECT_EQ(flat(f), (std::vector<double>{0, 2, 3, 1, 2, 4, 5, 3}));
    // A single row has no cells, yet the face array keeps its width of 4.
    EXPECT_EQ(rova::grid3d(NdArray(DType::F64, {1, 5, 3})).second.shape(),
              (std::vector<int64_t>{0, 4}));
}

TEST(MeshConcat, ShiftsLaterFacesAndLeavesInputsAlone) {
    NdArray a = NdArray(DType::F32, {4, 3}), b = NdArray(DType::F32, {3, 3});
    NdArray fa = arr({1, 3}, {0, 1, 2}, DType::U32), fb = arr({1, 3}, {0, 1, 2}, DType::U32);
    auto [v, f] = rova::mesh_concat({a, b}, {fa, fb});
    EXPECT_EQ(v.shape(), (std::vector<int64_t>{7, 3}));
    // The second mesh's faces are shifted by the first mesh's 4 vertices, so its 0, 1, 2 becomes
    // 4, 5, 6.
    EXPECT_EQ(flat(f), (std::vector<double>{0, 1, 2, 4, 5, 6}));
    EXPECT_EQ(flat(fb), (std::vector<double>{0, 1, 2}));
    // One mesh: a copy, faces as uint32.
    auto [v1, f1] = rova::mesh_concat({a}, {arr({1, 3}, {0, 1, 2}, DType::I64)});
    EXPECT_EQ(f1.dtype(), DType::U32);
    EXPECT_NE(v1.data(), a.data());
    EXPECT_THROW(rova::mesh_concat({}, {}), tavex::ValueError);
    // Two face arrays for one vertex array raise IndexError, while faces of a different width
    // raise ValueError.
    EXPECT_THROW(rova::mesh_concat({a}, {fa, fb}), tavex::IndexError);
    EXPECT_THROW(rova::mesh_concat({a, b}, {fa, arr({1, 4}, {0, 1, 2, 3})}), tavex::ValueError);
}

TEST(ArrowMesh, DefaultsAndLongTip) {
    auto [v, f] = rova::arrow_mesh();
    ASSERT_EQ(v.shape()[0], 132);
    for (int64_t i = 0; i < 132; ++i) {
        const double x = v.at_flat(i * 3), y = v.at_flat(i * 3 + 1), z = v.at_flat(i * 3 + 2);
        EXPECT_GE(z, -1e-6);
        EXPECT_LE(z, 1.0 + 1e-6);
        // The first 50 vertices form the shaft, each on the 0.03 ring or on the axis.
        if (i < 50) {
            const double r = std::hypot(x, y);
            EXPECT_TRUE(std::abs(r - 0.03) < 1e-6 || r < 1e-6) << i;
        }
    }
    // The apex (the tip's top ring) is at (0, 0, 1); tip faces index 50..131.
    double top = 0;
    for (int64_t i = 50; i < 132; ++i) top = std::max(top, v.at_flat(i * 3 + 2));
    EXPECT_NEAR(top, 1.0, 1e-6);
    const std::vector<double> faces = flat(f);
    // The shaft uses the first 48 triangles, and every later index lies in 50..131, so tip faces
    // never reach shaft vertices.
    const std::size_t shaft_faces = 48 * 3;
    double lo = 1e9, hi = -1;
    for (std::size_t i = shaft_faces; i < faces.size(); ++i) {
        lo = std::min(lo, faces[i]);
        hi = std::max(hi, faces[i]);
    }
    EXPECT_EQ(lo, 50);
    EXPECT_EQ(hi, 131);

    // With these arguments the shaft's top and the tip's base both sit at 1.5, so the two parts
    // meet with no gap.
    auto [v2, f2] = rova::arrow_mesh(2, 0.03, 2, 0.25);
    double shaft_top = 0, tip_base = 9;
    for (int64_t i = 0; i < 50; ++i) shaft_top = std::max(shaft_top, v2.at_flat(i * 3 + 2));
    for (int64_t i = 50; i < 132; ++i) tip_base = std::min(tip_base, v2.at_flat(i * 3 + 2));
    EXPECT_NEAR(shaft_top, 1.5, 1e-6);
    EXPECT_NEAR(tip_base, 1.5, 1e-6);
}

TEST(AxisMesh, BlocksAreTheRotatedArrowWithColours) {
    auto a = rova::axis_mesh();
    auto [vz, fz] = rova::arrow_mesh();
    // Three copies of the 132-vertex arrow, one per axis.
    ASSERT_EQ(a.verts.shape(), (std::vector<int64_t>{396, 3}));
    ASSERT_EQ(a.colors.shape(), (std::vector<int64_t>{396, 4}));
    EXPECT_EQ(a.verts.dtype(), DType::F64);
    for (int64_t i = 0; i < 132; ++i) {
        const double x = vz.at_flat(i * 3), y = vz.at_flat(i * 3 + 1), z = vz.at_flat(i * 3 + 2);
        // +90 about y: (x, y, z) -> (z, y, -x); -90 about x: (x, y, z) -> (x, z, -y).
        expectNear({a.verts.at_flat(i * 3), a.verts.at_flat(i * 3 + 1), a.verts.at_flat(i * 3 + 2)},
                   {z, y, -x}, 1e-5);
        const int64_t j = 132 + i, k = 264 + i;
        expectNear({a.verts.at_flat(j * 3), a.verts.at_flat(j * 3 + 1), a.verts.at_flat(j * 3 + 2)},
                   {x, z, -y}, 1e-5);
        // The third block is the arrow unrotated, hence the tighter tolerance.
        expectNear({a.verts.at_flat(k * 3), a.verts.at_flat(k * 3 + 1), a.verts.at_flat(k * 3 + 2)},
                   {x, y, z}, 1e-7);
        // Red for the first block, green for the second, and blue with alpha 1 for the third.
        expectNear(
            {a.colors.at_flat(i * 4), a.colors.at_flat(i * 4 + 1), a.colors.at_flat(j * 4 + 1),
             a.colors.at_flat(k * 4 + 2), a.colors.at_flat(k * 4 + 3)},
            {1, 0, 1, 1, 1});
    }
    const std::size_t m = fz.size();
    for (std::size_t i = 0; i < m; ++i) {
        // Each block's faces are the arrow's faces shifted by the vertex count of the blocks
        // before it.
        EXPECT_EQ(a.faces.at_flat(m + i), fz.at_flat(i) + 132);
        EXPECT_EQ(a.faces.at_flat(2 * m + i), fz.at_flat(i) + 264);
    }
}

TEST(TextureTypeTable, SlotsByTypeAndNamesKept) {
    EXPECT_EQ(rova::texture_slot_name(1), "tex_diffuse");
    EXPECT_EQ(rova::texture_slot_name(5), "tex_height");
    EXPECT_EQ(rova::texture_slot_name(2), "tex_specular");
    EXPECT_EQ(rova::texture_slot_name(std::string("tex_specular")), "tex_specular");
    // A string name passes through unchanged, and an unlisted number becomes its decimal text.
    EXPECT_EQ(rova::texture_slot_name(7), "7");
    EXPECT_EQ(rova::TextureType().size(), 4u);
    // 12 and 8 bytes mean three and two 4-byte components with no padding.
    static_assert(sizeof(rova::Vec3) == 12 && sizeof(rova::Vec2) == 8);
}

TEST(CubicSpline, HandWorkedNaturalSpline) {
    // For a natural spline with ends of zero curvature, 4 M1 = 6 (-1 - 1) gives M1 = -3; at t =
    // 0.5 that is 0.5 x 1.5 - 3 x 0.125 / 6 = 0.6875.
    auto [t, v] = rova::cubic_spline(arr({3}, {0, 1, 2}), arr({3}, {0, 1, 0}), 5);
    expectNear(flat(t), {0, 0.5, 1, 1.5, 2});
    expectNear(flat(v), {0, 0.6875, 1, 0.6875, 0}, 1e-12);
    // Two points leave no curvature, so the samples lie on the line from 2 to 4.
    expectNear(flat(rova::cubic_spline(arr({2}, {0, 1}), arr({2}, {2, 4}), 3).second), {2, 3, 4});
    EXPECT_EQ(rova::cubic_spline(arr({2}, {0, 1}), arr({2}, {2, 4}), 0).second.size(), 0u);
    // A single sample is the first value.
    expectNear(flat(rova::cubic_spline(arr({2}, {0, 1}), arr({2}, {2, 4}), 1).second), {2});
    EXPECT_THROW(rova::cubic_spline(arr({0}, {}), arr({0}, {}), 3), tavex::IndexError);
    EXPECT_THROW(rova::cubic_spline(arr({3}, {0, 1, 2}), arr({2}, {0, 1}), 3), tavex::IndexError);
}

TEST(FitSplineCurve, SortedDistinctPointsAndCornerCases) {
    const std::vector<double> want = {0, 0, 0, 0.5, 0.5, 0.5, 1, 1, 1};
    // Either order, and repeated points, give the same curve from (0, 0, 0) to (1, 1, 1).
    for (const auto& pts : {arr({2, 3}, {1, 1, 1, 0, 0, 0}), arr({2, 3}, {0, 0, 0, 1, 1, 1}),
                            arr({4, 3}, {1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0})}) {
        NdArray out = rova::fit_3d_spline_curve(pts, 3);
        EXPECT_EQ(out.dtype(), DType::F32);
        expectNear(flat(out), want);
    }
    expectNear(flat(rova::fit_3d_spline_curve(arr({2, 3}, {1, 1, 1, 0, 0, 0}), 1)), {0, 0, 0});
    EXPECT_EQ(rova::fit_3d_spline_curve(arr({2, 3}, {1, 1, 1, 0, 0, 0}), 0).shape(),
              (std::vector<int64_t>{0, 3}));
    // Without a count the curve has 100 samples.
    EXPECT_EQ(rova::fit_3d_spline_curve(arr({2, 3}, {1, 1, 1, 0, 0, 0})).shape()[0], 100);
    // A single distinct point is the whole curve.
    expectNear(flat(rova::fit_3d_spline_curve(arr({2, 3}, {2, 3, 4, 2, 3, 4}), 2)),
               {2, 3, 4, 2, 3, 4});
}
