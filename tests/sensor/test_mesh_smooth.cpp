#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "halo/utils.h"
#include "utils/errors.h"

namespace tavex {
namespace {

cv::Mat table(int width, std::vector<int> idx) {
    return cv::Mat(static_cast<int>(idx.size()) / width, width, CV_32S, idx.data()).clone();
}

std::vector<int> row(const cv::Mat& t, int r) { return {t.ptr<int>(r), t.ptr<int>(r) + t.cols}; }

std::vector<int> self_row(int i) { return std::vector<int>(6, i); }

// rows x cols vertices, two triangles per cell split along the same diagonal.
cv::Mat grid_faces(int rows, int cols) {
    std::vector<int> f;
    for (int r = 0; r + 1 < rows; ++r) {
        for (int c = 0; c + 1 < cols; ++c) {
            const int k = r * cols + c;
            f.insert(f.end(), {k, k + cols, k + 1, k + cols, k + cols + 1, k + 1});
        }
    }
    return table(3, f);
}

TEST(MeshSmooth, GridInteriorAveragesItsSixNeighboursBorderStays) {
    const int rows = 4, cols = 5, n = rows * cols;
    const cv::Mat verts(n, 3, CV_32F);
    const cv::Mat nb = make_neighbors(verts, grid_faces(rows, cols));
    ASSERT_EQ(nb.size(), cv::Size(6, n));
    ASSERT_EQ(nb.type(), CV_32S);

    cv::Mat data(n, 3, CV_32F);
    cv::RNG(3).fill(data, cv::RNG::UNIFORM, -10, 10);
    const cv::Mat out = smooth(nb, data);
    ASSERT_EQ(out.type(), CV_32F);
    ASSERT_EQ(out.size(), data.size());
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const int k = r * cols + c;
            const bool border = r == 0 || c == 0 || r == rows - 1 || c == cols - 1;
            std::vector<int> expected =
                border ? self_row(k) : std::vector<int>{k - cols, k - cols + 1, k - 1,
                                                        k + 1,    k + cols - 1, k + cols};
            std::vector<int> got = row(nb, k);
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, expected) << "vertex " << k;
            for (int ch = 0; ch < 3; ++ch) {
                float mean = 0;
                for (int m : expected) mean += data.at<float>(m, ch) / 6;
                EXPECT_NEAR(out.at<float>(k, ch), mean, 1e-5);
            }
        }
    }
}

TEST(MeshSmooth, RowsHoldSixDistinctNeighboursOrTheVertexItself) {
    // In every case only vertex 0 can have six neighbours; all others stand for themselves.
    struct Case {
        const char* what;
        int n, width;
        std::vector<int> faces;
        std::vector<int> row0;  // empty: vertex 0 stands for itself too
    } cases[] = {
        {"single triangle", 3, 3, {0, 1, 2}, {}},
        {"vertex in no face", 4, 3, {1, 2, 3}, {}},
        // A fan around 0 with repeated faces: 0 meets 1..6 once each.
        {"repeated faces",
         7,
         3,
         {0, 1, 2, 0, 3, 4, 0, 5, 6, 0, 2, 1, 0, 1, 2, 0, 6, 1},
         {1, 2, 3, 4, 5, 6}},
        // Quad rows: only the first three corners count, so 3 is a neighbour of nothing.
        {"quads", 8, 4, {0, 1, 2, 3, 0, 4, 5, 3, 0, 6, 7, 3}, {1, 2, 4, 5, 6, 7}},
        // Eight distinct neighbours: six of them are kept (the six smallest).
        {"seven or more", 9, 3, {0, 8, 7, 0, 6, 5, 0, 4, 3, 0, 2, 1}, {1, 2, 3, 4, 5, 6}},
        {"empty", 0, 3, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const cv::Mat nb = make_neighbors(cv::Mat(c.n, 3, CV_32F), table(c.width, c.faces));
        ASSERT_EQ(nb.rows, c.n);
        ASSERT_EQ(nb.cols, 6);
        for (int i = 0; i < c.n; ++i) {
            std::vector<int> got = row(nb, i);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, i == 0 && !c.row0.empty() ? c.row0 : self_row(i)) << "vertex " << i;
        }
    }
    // A row of the vertex's own index keeps its value exactly, in double precision too.
    cv::Mat data = (cv::Mat_<double>(3, 2) << 1.5, -2, 3, 4, 5, 6);
    const cv::Mat out = smooth(make_neighbors(cv::Mat(3, 3, CV_32F), table(3, {0, 1, 2})), data);
    EXPECT_EQ(out.type(), CV_64F);
    EXPECT_EQ(cv::norm(out, data, cv::NORM_INF), 0.0);
}

TEST(MeshSmooth, IndicesOutsideTheDataAreRefused) {
    const cv::Mat verts(3, 3, CV_32F);
    EXPECT_THROW(make_neighbors(verts, table(3, {0, 1, 3})), IndexError);
    EXPECT_THROW(make_neighbors(verts, table(3, {0, -1, 2})), IndexError);  // no wrap-around
    EXPECT_THROW(make_neighbors(verts, table(2, {0, 1})), ValueError);

    const cv::Mat data(3, 3, CV_32F, cv::Scalar(1));
    EXPECT_THROW(smooth(table(6, {0, 1, 2, 0, 1, 3}), data), IndexError);
    EXPECT_THROW(smooth(table(6, {0, 1, 2, 0, 1, -1}), data), IndexError);
    const int sizes[] = {3, 3, 3};
    EXPECT_THROW(smooth(table(6, {0, 0, 0, 0, 0, 0}), cv::Mat(3, sizes, CV_32F)), ValueError);
}

}  // namespace
}  // namespace tavex
