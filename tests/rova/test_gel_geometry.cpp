// Grid geometry and neighbour smoothing of the gel items, against tables worked out by hand.
#include <gtest/gtest.h>

#include <cmath>

#include "halo/kernels.h"
#include "rova/experimental/gelGeometry.h"
#include "utils/errors.h"

namespace ex = rova::experimental;

namespace {

// Turns an int matrix into its values in row-major order: reshape(1, 1) views it as one
// single-channel row, and the clone gives the iterators a buffer of their own.
std::vector<int> flat(const cv::Mat& m) {
    cv::Mat c = m.reshape(1, 1).clone();
    return std::vector<int>(c.begin<int>(), c.end<int>());
}

}  // namespace

TEST(GelGeometry, SurfaceIndicesTables) {
    // Vertices are numbered row by row as r * cols + c, and each cell gives two triangles. The 2 x
    // 2 cell 0, 1, 2, 3 yields (0, 2, 1) and (2, 3, 1). The four cells of the 3 x 3 grid give
    // eight triangles, 24 indices.
    EXPECT_EQ(flat(ex::surface_indices(2, 2)), (std::vector<int>{0, 2, 1, 2, 3, 1}));
    EXPECT_EQ(
        flat(ex::surface_indices(3, 3)),
        (std::vector<int>{0, 3, 1, 1, 4, 2, 3, 4, 1, 4, 5, 2, 3, 6, 4, 4, 7, 5, 6, 7, 4, 7, 8, 5}));
    // A side below 2 leaves no cell, so 1 x 5, 5 x 1 and 0 x 0 all throw.
    for (auto [r, c] : {std::pair{1, 5}, {5, 1}, {0, 0}})
        EXPECT_THROW(ex::surface_indices(r, c), tavex::RuntimeError) << r << "x" << c;
}

TEST(GelGeometry, SurfaceVertexesAndEllipseParameters) {
    // Three rows and two columns give six (u, v, z) rows. u steps across the columns over {0, 1},
    // v steps down the rows over {0, 2}, and z is read from the map, all zero here.
    const cv::Mat v = ex::surface_vertexes(cv::Mat::zeros(10, 10, CV_32F), {0, 1}, {0, 2}, 3, 2);
    const std::vector<float> want = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 2, 0, 1, 2, 0};
    cv::Mat got = v.reshape(1, 1);
    EXPECT_EQ(std::vector<float>(got.begin<float>(), got.end<float>()), want);
    // A 4 x 7 double map of 0.25, sampled on a 5 x 3 grid, still puts 0.25 as float in every
    // vertex's third column.
    const cv::Mat c =
        ex::surface_vertexes(cv::Mat(4, 7, CV_64F, cv::Scalar(0.25)), {0, 1}, {0, 1}, 5, 3);
    for (int i = 0; i < c.rows; ++i) EXPECT_FLOAT_EQ(c.at<float>(i, 2), 0.25f);

    const double a = 1.8, b = 1.1, t = 0.1, pi = CV_PI;
    struct Case {
        double phi, theta, t;
        cv::Vec3d xyz;
    };
    // Each row is (phi, theta, t). theta = 0 gives (0, a, 0) whatever phi is. theta = pi / 2 gives
    // (-b, 0, 0) at phi = 0 and (0, 0, b) at phi = pi / 2. In both cases t adds to the radius.
    const cv::Mat pts = (cv::Mat_<double>(5, 3) << 0.7, 0, 0, 0, pi / 2, 0, pi / 2, pi / 2, 0, 1.0,
                         0, t, 0, pi / 2, t);
    const std::vector<cv::Vec3d> want3 = {
        {0, a, 0}, {-b, 0, 0}, {0, 0, b}, {0, a + t, 0}, {-(b + t), 0, 0}};
    const cv::Mat out = ex::ellipse_param_func(pts, a, b);
    ASSERT_EQ(out.type(), CV_32F);
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(out.at<float>(i, k), want3[i][k], 1e-6) << i;
}

TEST(GelGeometry, RestGeometryIsTheDrawnGelsOwnNumbers) {
    // The force model's rest surface and a gel built from the three functions agree bit for bit.
    const cv::Mat zmap(175, 100, CV_32F, cv::Scalar(0.01));
    const auto g =
        tavex::ellipse_rest_geometry({1.1, 1.8}, {0, CV_PI / 2}, cv::Size(100, 175), zmap);
    const cv::Mat params = ex::surface_vertexes(zmap, {0, CV_PI}, {0, CV_PI / 2}, 175, 100);
    const cv::Mat verts = ex::ellipse_param_func(params, 1.8, 1.1);
    const cv::Mat norms = tavex::compute_normals(verts, ex::surface_indices(175, 100));
    // A NORM_INF of exactly 0 asks for identical floats, not close ones.
    EXPECT_EQ(cv::norm(g.vertices, verts, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(g.normals, norms, cv::NORM_INF), 0.0);
}

TEST(GelGeometry, NeighbourTablesAndSmoothing) {
    const cv::Mat grid = ex::surface_indices(3, 3);
    const cv::Mat nb = ex::make_neighbors(9, grid);
    // cv::Size is (width, height), so this means six neighbour slots for each of the nine
    // vertices.
    ASSERT_EQ(nb.size(), cv::Size(6, 9));
    for (int v = 0; v < 9; ++v) {
        const std::vector<int> row = flat(nb.row(v));
        // Only the centre has six neighbours in this triangulation: 1, 2, 3, 5, 6, 7, with no 0 or
        // 8 on the other diagonal. Every other row is padded with its own index, which leaves it
        // unsmoothed.
        if (v == 4)
            EXPECT_EQ(row, (std::vector<int>{1, 2, 3, 5, 6, 7}));
        else
            EXPECT_EQ(row, std::vector<int>(6, v)) << v;
    }
    cv::Mat data(9, 2, CV_32F);
    for (int v = 0; v < 9; ++v)
        data.at<float>(v, 0) = float(v * v), data.at<float>(v, 1) = float(v);
    // Mean of v * v over the centre's neighbours: 124 / 6, about 20.67.
    const float centre = (1 + 4 + 9 + 25 + 36 + 49) / 6.0f;
    ex::MeshSmoother smoother(9, grid);
    const cv::Mat once = smoother.smooth(data);
    // Only the centre changes, and it reads only padded, unchanged rows, so a second pass repeats
    // the first.
    const cv::Mat twice = smoother.smooth(data, 2);
    EXPECT_FLOAT_EQ(once.at<float>(4, 0), centre);
    EXPECT_EQ(cv::norm(once, twice, cv::NORM_INF), 0.0);  // the centre does not read itself
    EXPECT_EQ(once.at<float>(8, 0), 64.0f);
    EXPECT_EQ(smoother.smooth(data, 0).data, data.data);  // the same buffer

    // Four neighbours: the edge midpoints are smoothed, the corners kept, the centre keeps four.
    ex::MeshSmoother four(9, grid, 4);
    // With four slots, edge midpoint 1 has exactly four neighbours and fills its row. Corner 0 has
    // two and still pads with itself. The centre keeps the first four of its six.
    EXPECT_EQ(flat(four.neighbors.row(1)), (std::vector<int>{0, 2, 3, 4}));
    EXPECT_EQ(flat(four.neighbors.row(0)), std::vector<int>(4, 0));
    EXPECT_EQ(flat(four.neighbors.row(4)), (std::vector<int>{1, 2, 3, 5}));
    // A lone triangle: nobody is smoothed; an index past the vertices is refused.
    const cv::Mat tri = (cv::Mat_<int>(1, 3) << 0, 1, 2);
    // Each vertex of a single triangle has just two neighbours, fewer than six, so every row is
    // its own index.
    EXPECT_EQ(flat(ex::make_neighbors(3, tri)),
              (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2}));
    // Index 2 names a third vertex when only two are declared.
    EXPECT_THROW(ex::make_neighbors(2, tri), tavex::IndexError);
}
