/*
 * Tests check the grid kernels against small hand-built inputs: vertex normals of triangle and
 * quad meshes, filling a dense two-channel map from a lattice of markers, inverting a forward
 * pixel map, and the registry that chooses which back end serves the free functions and Rectify.
 * The helpers build CV_32F vertex rows, CV_32S face rows and one-row float lists, and expect_rows
 * compares normals to within 1e-6. Most tests call np_kernel directly. The registry test changes
 * the process-wide selection and selects cpu again before it ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "halo/kernels.h"
#include "halo/np_kernel.h"
#include "halo/transforms.h"
#include "utils/errors.h"

namespace tavex {
namespace {

cv::Mat verts(std::initializer_list<std::array<float, 3>> v) {
    cv::Mat m(static_cast<int>(v.size()), 3, CV_32F);
    int r = 0;
    for (const auto& p : v) {
        for (int k = 0; k < 3; ++k) m.at<float>(r, k) = p[k];
        ++r;
    }
    return m;
}

// Lays the flat index list out as rows of width indices. Integer division drops a trailing partial
// row, so seven indices at width 3 give two rows. clone() is required because the wrapping Mat
// points into v, which is destroyed on return.
cv::Mat faces(int width, std::initializer_list<int> idx) {
    std::vector<int> v(idx);
    return cv::Mat(static_cast<int>(v.size()) / width, width, CV_32S, v.data()).clone();
}

void expect_rows(const cv::Mat& normals, const std::vector<cv::Vec3f>& expected) {
    ASSERT_EQ(normals.type(), CV_32F);
    ASSERT_EQ(normals.rows, static_cast<int>(expected.size()));
    for (int r = 0; r < normals.rows; ++r) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(normals.at<float>(r, k), expected[r][k], 1e-6) << "vertex " << r;
        }
    }
}

const cv::Mat kSquare = verts({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});

// Winding decides the sign. For 0, 1, 2 the edges give (1,0,0) x (0,1,0) = (0,0,1), and swapping
// two corners flips it to (0,0,-1). The square must give the same normals as one quad and as two
// triangles.
TEST(ComputeNormals, TrianglesAndQuadsFollowTheWinding) {
    const cv::Mat tri = verts({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    const cv::Vec3f up(0, 0, 1), down(0, 0, -1), zero(0, 0, 0);
    expect_rows(np_kernel::compute_normals(tri, faces(3, {0, 1, 2})), {up, up, up});
    expect_rows(np_kernel::compute_normals(tri, faces(3, {0, 2, 1})), {down, down, down});
    expect_rows(np_kernel::compute_normals_quad(kSquare, faces(4, {0, 1, 2, 3})), {up, up, up, up});
    expect_rows(np_kernel::compute_normals(kSquare, faces(3, {0, 1, 2, 0, 2, 3})),
                {up, up, up, up});
    // Corners not in cyclic order: the two triangles cancel at vertices 1 and 2.
    const cv::Mat zig = verts({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}});
    expect_rows(np_kernel::compute_normals_quad(zig, faces(4, {0, 1, 2, 3})),
                {up, zero, zero, down});
}

TEST(ComputeNormals, FacesWeighByAreaAndTinySumsStayUnscaled) {
    // Vertex 0 is shared by a face of area 2 facing +z and a face of area 0.5 facing +x.
    const cv::Mat v = verts({{0, 0, 0},
                             {2, 0, 0},
                             {0, 2, 0},
                             {0, 1, 0},
                             {0, 0, 1},
                             {5, 5, 5},
                             {0, 0, 0},
                             {1e-3f, 0, 0},
                             {0, 1e-3f, 0}});
    // Cross-product lengths are twice the face areas: (2,0,0) x (0,2,0) = (0,0,4) and (0,1,0) x
    // (0,0,1) = (1,0,0). The last two faces repeat a corner, so one edge is zero and they add
    // nothing to vertices 0, 1 and 2.
    const cv::Mat n =
        np_kernel::compute_normals(v, faces(3, {0, 1, 2,  // big, +z (|N| = 4)
                                                0, 3, 4,  // small, +x (|N| = 1)
                                                6, 7, 8,  // |N| = 1e-6, below the guard
                                                1, 1, 2,  // repeated corner: adds nothing
                                                0, 1, 1}));
    // Vertex 0 sums (0,0,4) + (1,0,0) = (1,0,4), whose length is sqrt(17), so its unit normal is
    // (1, 0, 4) / sqrt(17); a plain mean of unit face normals would give equal x and z instead.
    const float len = std::sqrt(17.0f);
    EXPECT_NEAR(n.at<float>(0, 0), 1 / len, 1e-6);
    EXPECT_NEAR(n.at<float>(0, 2), 4 / len, 1e-6);
    // Unused vertex: zero. Tiny sum: kept as it is, not made unit length.
    expect_rows(n.rowRange(5, 6), {{0, 0, 0}});
    // Row 6 belongs to the face (0,0,0), (1e-3,0,0), (0,1e-3,0), whose cross product is
    // (0,0,1e-6); the guard leaves it at that length instead of scaling it to 1.
    expect_rows(n.rowRange(6, 7), {{0, 0, 1e-6f}});

    // Wider vertices give the same normals.
    cv::Mat wide;
    v.convertTo(wide, CV_64F);
    const cv::Mat nw = np_kernel::compute_normals(wide, faces(3, {0, 1, 2, 0, 3, 4}));
    EXPECT_EQ(nw.type(), CV_32F);
    EXPECT_NEAR(nw.at<float>(0, 2), 4 / len, 1e-6);
}

TEST(ComputeNormals, NonFiniteVerticesNeverSpreadNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    cv::Mat v = verts({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {nan, 0, 0}, {0, 0, 1}});
    const cv::Mat n = np_kernel::compute_normals(v, faces(3, {0, 1, 2, 3, 4, 1}));
    // Vertex 4 lies only in the invalid face; vertex 1 keeps the valid face's normal.
    expect_rows(n, {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 0}, {0, 0, 0}});
}

TEST(ComputeNormals, IndicesOutsideTheVerticesAreRefused) {
    struct Case {
        bool quad;
        std::vector<int> idx;
    };
    // kSquare has four vertices, so 4 is the first index past the end; -1 and -4 must be refused
    // rather than counted from the end.
    for (const Case& c : std::vector<Case>{{false, {0, 1, 4}},
                                           {false, {0, -1, 2}},  // never wraps around
                                           {true, {0, 1, 2, 4}},
                                           {true, {-4, 1, 2, 3}}}) {
        const int w = c.quad ? 4 : 3;
        cv::Mat f = cv::Mat(1, w, CV_32S, const_cast<int*>(c.idx.data())).clone();
        if (c.quad) {
            EXPECT_THROW(np_kernel::compute_normals_quad(kSquare, f), IndexError);
        } else {
            EXPECT_THROW(np_kernel::compute_normals(kSquare, f), IndexError);
        }
    }
    EXPECT_THROW(np_kernel::compute_normals(kSquare, cv::Mat::zeros(1, 3, CV_32F)), TypeError);
    EXPECT_THROW(np_kernel::compute_normals(kSquare, faces(4, {0, 1, 2, 3})), ValueError);
}

// ---- interp -------------------------------------------------------------------------------------

cv::Mat row_list(std::initializer_list<float> v) {
    return cv::Mat(1, static_cast<int>(v.size()), CV_32F, const_cast<float*>(v.begin())).clone();
}

// The nodes sit at x = 2, 7, 12, 17 and y = 1, 5, 9, and each holds its own position, so bilinear
// blending returns (j, i) at every pixel. The 14 x 22 map reaches past the nodes on every side,
// which checks that border cells are extended linearly.
TEST(Interp, LatticeOnItsOwnPositionsIsTheIdentityEverywhere) {
    const cv::Mat xs = row_list({2, 7, 12, 17}), ys = row_list({1, 5, 9});
    cv::Mat grid(3, 4, CV_32FC2);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) grid.at<cv::Vec2f>(r, c) = {xs.at<float>(c), ys.at<float>(r)};
    }
    cv::Mat mapxy(14, 22, CV_32FC2, cv::Scalar(99, 99));  // old content is not read
    np_kernel::interp(mapxy, grid, xs, ys, 5.0, 4.0);
    for (int i = 0; i < mapxy.rows; ++i) {
        for (int j = 0; j < mapxy.cols; ++j) {
            ASSERT_NEAR(mapxy.at<cv::Vec2f>(i, j)[0], j, 1e-4) << i << "," << j;
            ASSERT_NEAR(mapxy.at<cv::Vec2f>(i, j)[1], i, 1e-4) << i << "," << j;
        }
    }
}

TEST(Interp, BlendsTheFourMarkersOfTheCellAndExtendsBorderCells) {
    // 3 x 3 lattice at x, y in {0, 4, 8}; markers chosen so that no cell is affine.
    const cv::Mat xs = row_list({0, 4, 8}), ys = row_list({0, 4, 8});
    // Row r, column c of vals is the marker at y = 4r, x = 4c. The second channel carries the
    // negated value, so both channels must use the same weights.
    const float vals[3][3] = {{0, 10, 30}, {5, 50, 20}, {40, 0, 70}};
    cv::Mat grid(3, 3, CV_32FC2);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) grid.at<cv::Vec2f>(r, c) = {vals[r][c], -vals[r][c]};
    }
    cv::Mat mapxy(11, 11, CV_32FC2);
    np_kernel::interp(mapxy, grid, xs, ys, 4.0, 4.0);
    auto at = [&](int y, int x) { return mapxy.at<cv::Vec2f>(y, x)[0]; };
    struct Case {
        int y, x;
        float expected;
    } cases[] = {
        {4, 4, 50},                        // a node gives its marker
        {8, 8, 70},                        // last node: still the last cell
        {2, 2, (0 + 10 + 5 + 50) / 4.0f},  // cell centres: mean of the corners
        {2, 6, (10 + 30 + 50 + 20) / 4.0f},
        {6, 6, (50 + 20 + 0 + 70) / 4.0f},
        {4, 10, 20 + (20 - 50) * 0.5f},  // right of the lattice: last cell extended
        {10, 0, 40 + (40 - 5) * 0.5f},   // below the lattice: last row of cells
    };
    // Case (4, 10): x = 10 lies in the last column cell [4, 8] at fraction 1.5, so 50 + 1.5 * (20
    // - 50) = 5, the same as 20 + (20 - 50) * 0.5. Case (10, 0): 5 + 1.5 * (40 - 5) = 57.5.
    for (const Case& c : cases) {
        EXPECT_NEAR(at(c.y, c.x), c.expected, 1e-4) << c.y << "," << c.x;
        EXPECT_NEAR(mapxy.at<cv::Vec2f>(c.y, c.x)[1], -c.expected, 1e-4);
    }
}

TEST(Interp, RefusesArraysThatDoNotFitEachOther) {
    // The grid needs one row per ys entry and one column per xs entry, so 2 x 3 is accepted. A 3 x
    // 2 grid, a ys list that no longer matches the grid's rows, and a one-channel map each raise
    // ValueError.
    const cv::Mat xs = row_list({0, 1, 2}), ys = row_list({0, 1});
    cv::Mat mapxy(4, 4, CV_32FC2), grid(2, 3, CV_32FC2, cv::Scalar(0, 0));
    EXPECT_NO_THROW(np_kernel::interp(mapxy, grid, xs, ys, 1, 1));
    cv::Mat wrong_grid(3, 2, CV_32FC2), short_list = row_list({0});
    cv::Mat one_channel(4, 4, CV_32F);
    EXPECT_THROW(np_kernel::interp(mapxy, wrong_grid, xs, ys, 1, 1), ValueError);
    EXPECT_THROW(np_kernel::interp(mapxy, grid, xs, short_list, 1, 1), ValueError);
    EXPECT_THROW(np_kernel::interp(one_channel, grid, xs, ys, 1, 1), ValueError);
}

TEST(Interp, NonFiniteStepsStayInsideTheLattice) {
    const cv::Mat xs = row_list({0, 1}), ys = row_list({0, 1});
    cv::Mat mapxy(3, 3, CV_32FC2), grid(2, 2, CV_32FC2, cv::Scalar(1, 2));
    // A NaN step must not turn into a cell index outside the lattice. Because every marker equals
    // (1, 2), the first channel is 1 whichever cell is chosen.
    np_kernel::interp(mapxy, grid, xs, ys, std::numeric_limits<double>::quiet_NaN(), 0.0);
    EXPECT_FLOAT_EQ(mapxy.at<cv::Vec2f>(2, 2)[0], 1.0f);  // constant lattice, any cell
}

// ---- inverse_map --------------------------------------------------------------------------------

TEST(InverseMap, IdentityForwardMapGivesIdentity) {
    cv::Mat mapx(5, 7, CV_32F), mapy(5, 7, CV_32F);
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 7; ++j) {
            mapx.at<float>(i, j) = static_cast<float>(j);
            mapy.at<float>(i, j) = static_cast<float>(i);
        }
    }
    cv::Mat ix(5, 7, CV_32F, cv::Scalar(-1)), iy(5, 7, CV_32F, cv::Scalar(-1));
    np_kernel::inverse_map(mapx, mapy, ix, iy);
    EXPECT_EQ(cv::norm(ix, mapx, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(iy, mapy, cv::NORM_INF), 0.0);
}

TEST(InverseMap, TruncatesBoundsAndLetsTheLastWriterWin) {
    const int iw = 6, ih = 4;
    // Every pixel not set below keeps (-5, -5), which lies outside the output, so only the listed
    // entries reach ix and iy.
    cv::Mat mapx(4, 6, CV_32F, cv::Scalar(-5)), mapy(4, 6, CV_32F, cv::Scalar(-5));
    auto put = [&](int i, int j, float x, float y) {
        mapx.at<float>(i, j) = x;
        mapy.at<float>(i, j) = y;
    };
    put(0, 0, -0.5f, 1.2f);                                    // truncates to column 0
    put(0, 1, iw - 0.5f, 1.0f);                                // column iw - 1
    put(0, 2, -1.0f, 2.0f);                                    // skipped
    put(0, 3, iw, 2.0f);                                       // skipped
    put(0, 4, 3.0f, ih - 0.5f);                                // row ih - 1
    put(0, 5, 3.0f, ih);                                       // skipped
    put(1, 0, std::numeric_limits<float>::quiet_NaN(), 0.0f);  // skipped
    put(2, 5, 2.0f, 0.0f);  // two pixels land on (2, 0): (3, 1) comes later
    put(3, 1, 2.7f, 0.9f);
    cv::Mat ix(ih, iw, CV_32F, cv::Scalar(-1)), iy(ih, iw, CV_32F, cv::Scalar(-1));
    np_kernel::inverse_map(mapx, mapy, ix, iy);

    // A target (Y, X) hit by source pixel (i, j) holds j in ix and i in iy, and all others keep
    // -1. For example, source (0, 0) at (-0.5, 1.2) truncates toward zero to column 0, row 1.
    cv::Mat ex(ih, iw, CV_32F, cv::Scalar(-1)), ey(ih, iw, CV_32F, cv::Scalar(-1));
    auto hit = [&](int Y, int X, float j, float i) {
        ex.at<float>(Y, X) = j;
        ey.at<float>(Y, X) = i;
    };
    hit(1, 0, 0, 0);
    hit(1, iw - 1, 1, 0);
    hit(ih - 1, 3, 4, 0);
    // Sources (2, 5) and (3, 1) both truncate to row 0, column 2. The scan reaches (3, 1) later,
    // so its (1, 3) wins.
    hit(0, 2, 1, 3);
    EXPECT_EQ(cv::norm(ix, ex, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(iy, ey, cv::NORM_INF), 0.0);

    cv::Mat bad(3, 3, CV_32F);
    EXPECT_THROW(np_kernel::inverse_map(mapx, bad, ix, iy), ValueError);
}

// ---- back-end registry --------------------------------------------------------------------------

TEST(GridKernelRegistry, BoundNamesFollowTheSelectedBackEnd) {
    EXPECT_EQ(grid_kernels()->name, "cpu");

    int interp_calls = 0;
    // The counting back end copies the current kernels and replaces only interp, with a wrapper
    // that counts calls and then runs the np_kernel version.
    register_grid_kernels("counting", 10, [&interp_calls] {
        auto k = std::make_shared<GridKernels>(*grid_kernels());
        k->name = "counting";
        k->interp = [&interp_calls](cv::Mat& m, const cv::Mat& g, const cv::Mat& x,
                                    const cv::Mat& y, double xi, double yi) {
            ++interp_calls;
            np_kernel::interp(m, g, x, y, xi, yi);
        };
        return std::shared_ptr<const GridKernels>(k);
    });
    // A back end whose factory returns a null pointer is still listed, but selecting it raises
    // RuntimeError below.
    register_grid_kernels("absent", 20, [] { return std::shared_ptr<const GridKernels>(); });
    EXPECT_EQ(grid_kernel_backends(), (std::vector<std::string>{"absent", "counting", "cpu"}));

    // Registered after binding: used only once selected.
    Rectify r(3, 3, {40, 30});
    EXPECT_EQ(interp_calls, 0);
    use_grid_kernels("counting");
    // set() goes through the back end that is selected when it runs, so one call adds one interp
    // call.
    r.set();
    EXPECT_EQ(interp_calls, 1);

    // A failed selection, whether for a null back end or an unknown name, leaves counting
    // selected.
    EXPECT_THROW(use_grid_kernels("absent"), RuntimeError);
    EXPECT_THROW(use_grid_kernels("nonexistent"), KeyError);
    EXPECT_EQ(grid_kernels()->name, "counting");

    use_grid_kernels("cpu");
    r.set();
    EXPECT_EQ(interp_calls, 1);
    const cv::Mat n = compute_normals(kSquare, faces(3, {0, 1, 2}));
    EXPECT_FLOAT_EQ(n.at<float>(0, 2), 1.0f);
}

}  // namespace
}  // namespace tavex
