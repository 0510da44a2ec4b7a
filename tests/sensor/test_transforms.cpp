/*
 * Tests for the marker-based rectification transforms: the map builders, Rectify, Rectify2, Diff,
 * GaussianBlur and TransformBase. A marker grid is a rows x cols CV_32FC2 matrix of raw-frame node
 * positions. The builders turn a grid, an output size, a downsample rate and four pads into a
 * RectifyMaps: mapx and mapy for cv::remap, plus x_list and y_list, the evenly spaced destination
 * lattice lines. Rectify keeps one such build and applies it on each call; set and set_point
 * rebuild it, and a failed set must leave the old build whole, even while other threads are
 * calling. Rectify2 can also build inverse maps, imapx and imapy, scattered back onto the source,
 * in which -1 marks a hole.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "halo/transforms.h"
#include "utils/errors.h"

namespace tavex {
namespace {

// Element (r, c) holds the (x, y) raw-frame position that node returns, in the layout every
// builder here takes.
cv::Mat make_grid(int rows, int cols, const std::function<cv::Point2f(int, int)>& node) {
    cv::Mat g(rows, cols, CV_32FC2);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const cv::Point2f p = node(r, c);
            g.at<cv::Vec2f>(r, c) = {p.x, p.y};
        }
    }
    return g;
}

// A mildly irregular 12 x 7 marker grid in a 640 x 480 raw frame.
cv::Mat raw_grid() {
    // Nodes are 80 px apart in x and 40 px apart in y, starting at (60, 20), with a wobble of at
    // most 3 and 2 px. The last node lands near (540, 460), inside a 640 x 480 frame.
    return make_grid(12, 7, [](int r, int c) {
        return cv::Point2f(60 + 80 * c + 3 * std::sin(r * 0.7f),
                           20 + 40 * r + 2 * std::cos(c * 1.3f));
    });
}

float max_diff(const cv::Mat& a, const cv::Mat& b) {
    return static_cast<float>(cv::norm(a, b, cv::NORM_INF));
}

// The fixed seed makes each test's input the same on every run, so the tests can demand exact
// equality.
cv::Mat noise_image(cv::Size size, int type, int seed = 1) {
    cv::Mat img(size, type);
    cv::RNG rng(seed);
    rng.fill(img, cv::RNG::UNIFORM, 0, 255);
    return img;
}

// ---- map construction ---------------------------------------------------------------------------

TEST(RectifyMapBuild, BoundsSizesAndListsFollowPadsAndRate) {
    // Worked bounds for this 12 x 7 grid. x_max is w / d - 1 plus the last pad over d: 400 / 1 - 1
    // + 40 = 439. The first two pads scale by 11/6 in y: 10 * 11/6 = 55/3. With 401 x 701 at d =
    // 2, x_max is 401 / 2 - 1 = 199.5, while the map keeps 200 columns.
    struct Case {
        Pad pad;
        double d, w, h;
        double x_min, x_max, y_min, y_max;
        int rows, cols;
    } cases[] = {
        {{0, 0, 0, 0}, 1, 400, 700, 0, 399, 0, 699, 700, 400},
        {{10, 20, 30, 40}, 1, 400, 700, -30, 439, -55.0 / 3, 2207.0 / 3, 700, 400},
        {{10, 20, 30, 40}, 2, 400, 700, -15, 219, -55.0 / 6, 1102.0 / 3, 350, 200},
        {{-6, -6, -5, -5}, 1, 400, 700, 5, 394, 11, 688, 700, 400},
        {{0, 0, 0, 0}, 2, 401, 701, 0, 199.5, 0, 349.5, 350, 200},
    };
    const cv::Mat grid = raw_grid();
    for (const Case& c : cases) {
        // Every case has a different x_max, so it names the case that failed.
        SCOPED_TRACE(c.x_max);
        const RectifyMaps m = init_marker_based_rectify_ti(grid, c.w, c.h, c.d, c.pad);
        ASSERT_EQ(m.mapx.size(), cv::Size(c.cols, c.rows));
        ASSERT_EQ(m.mapy.size(), cv::Size(c.cols, c.rows));
        ASSERT_EQ(m.x_list.total(), 7u);
        ASSERT_EQ(m.y_list.total(), 12u);
        for (int k = 0; k < 7; ++k) {
            // The seven column lines are spaced evenly from x_min to x_max. For example, case 2
            // gives -30 + 3 * 469 / 6 = 204.5 at k = 3.
            EXPECT_NEAR(m.x_list.at<float>(k), c.x_min + k * (c.x_max - c.x_min) / 6, 1e-4);
        }
        for (int k = 0; k < 12; ++k) {
            EXPECT_NEAR(m.y_list.at<float>(k), c.y_min + k * (c.y_max - c.y_min) / 11, 1e-4);
        }
        // A source grid equal to the destination grid gives the identity, also where the
        // pads leave pixels outside the lattice.
        const cv::Mat same = make_grid(12, 7, [&](int r, int col) {
            return cv::Point2f(m.x_list.at<float>(col), m.y_list.at<float>(r));
        });
        // The source grid is built from the lists just returned, so every node maps to itself.
        // Pixels outside the lattice, such as those the negative pads of case 4 leave, must
        // extrapolate to the identity too.
        const RectifyMaps id = init_marker_based_rectify_ti(same, c.w, c.h, c.d, c.pad);
        // A stride of 7 samples the map sparsely and still reaches the rows and columns near the
        // edges.
        for (int i = 0; i < c.rows; i += 7) {
            for (int j = 0; j < c.cols; j += 7) {
                ASSERT_NEAR(id.mapx.at<float>(i, j), j, 2e-3);
                ASSERT_NEAR(id.mapy.at<float>(i, j), i, 2e-3);
            }
        }
    }
}

TEST(RectifyMapBuild, CornerNodesLandOnCornerPixelsWithZeroPads) {
    const cv::Mat grid = raw_grid();
    const RectifyMaps m = init_marker_based_rectify_ti(grid, 400, 700, 1, {0, 0, 0, 0});
    // With zero pads the columns span 0..399, so node column 1 lies at 399 / 6 = 66.5. Pixel
    // column 133 is exactly node column 2, which is why the last check below uses it.
    EXPECT_NEAR(m.x_list.at<float>(1), 66.5f, 1e-5);
    EXPECT_NEAR(m.mapx.at<float>(0, 0), grid.at<cv::Vec2f>(0, 0)[0], 1e-3);
    EXPECT_NEAR(m.mapy.at<float>(0, 0), grid.at<cv::Vec2f>(0, 0)[1], 1e-3);
    EXPECT_NEAR(m.mapx.at<float>(699, 399), grid.at<cv::Vec2f>(11, 6)[0], 1e-3);
    EXPECT_NEAR(m.mapy.at<float>(699, 399), grid.at<cv::Vec2f>(11, 6)[1], 1e-3);
    EXPECT_NEAR(m.mapx.at<float>(0, 133), grid.at<cv::Vec2f>(0, 2)[0], 1e-3);
}

TEST(RectifyMapBuild, RegularGridAndPerPixelForm) {
    // The 3 x 3 regular grid steps 320 px in x and 240 px in y, so its nodes cover a 640 x 480
    // frame from corner to corner.
    const cv::Mat g = get_regular_grid();
    ASSERT_EQ(g.size(), cv::Size(3, 3));
    EXPECT_EQ(g.at<cv::Vec2f>(2, 1), cv::Vec2f(320, 480));
    EXPECT_EQ(g.at<cv::Vec2f>(1, 2), cv::Vec2f(640, 240));

    const cv::Mat grid = raw_grid();
    // In this builder one pad of 5 applies on all sides, and in y it scales by h / w = 700 / 400 =
    // 1.75. That gives -8.75 and 699 + 8.75 = 707.75.
    const RectifyMaps raw = init_marker_based_rectify_raw_py(grid, 400, 700, 1, 5);
    EXPECT_NEAR(raw.x_list.at<float>(0), -5, 1e-5);
    EXPECT_NEAR(raw.x_list.at<float>(6), 404, 1e-4);
    EXPECT_NEAR(raw.y_list.at<float>(0), -8.75, 1e-5);
    EXPECT_NEAR(raw.y_list.at<float>(11), 707.75, 1e-4);

    // With zero pads both builders give the same maps, at any rate.
    for (double d : {1.0, 2.0}) {
        // This loop confirms that with zero pads the two builders agree to within 1e-3 px at both
        // rates.
        const RectifyMaps a = init_marker_based_rectify_raw_py(grid, 400, 700, d, 0);
        const RectifyMaps b = init_marker_based_rectify_ti(grid, 400, 700, d, {0, 0, 0, 0});
        EXPECT_LT(max_diff(a.mapx, b.mapx), 1e-3);
        EXPECT_LT(max_diff(a.mapy, b.mapy), 1e-3);
    }
}

TEST(RectifyMapBuild, RefusesDegenerateGridsAndRates) {
    const Pad zero{0, 0, 0, 0};
    // A grid with only one row, or only one column, has no spacing to divide by. A zero rate does
    // the same. A negative rate and a three-channel grid are refused as bad values instead.
    EXPECT_THROW(init_marker_based_rectify_ti(raw_grid().rowRange(0, 1), 400, 700, 1, zero),
                 ZeroDivisionError);
    EXPECT_THROW(init_marker_based_rectify_ti(raw_grid().colRange(0, 1), 400, 700, 1, zero),
                 ZeroDivisionError);
    EXPECT_THROW(init_marker_based_rectify_ti(raw_grid(), 400, 700, 0, zero), ZeroDivisionError);
    EXPECT_THROW(init_marker_based_rectify_ti(raw_grid(), 400, 700, -1, zero), ValueError);
    EXPECT_THROW(init_marker_based_rectify_ti(cv::Mat(4, 4, CV_32FC3), 400, 700, 1, zero),
                 ValueError);
    // A single-channel rows x cols x 2 array is a grid too.
    const int sizes[] = {12, 7, 2};
    cv::Mat as_double(3, sizes, CV_64F);
    // A plain 12 x 7 x 2 double array with the same values must give exactly the same maps as the
    // two-channel float grid.
    raw_grid().reshape(1, 3, sizes).convertTo(as_double, CV_64F);
    const RectifyMaps a = init_marker_based_rectify_ti(as_double, 40, 70, 1, zero);
    const RectifyMaps b = init_marker_based_rectify_ti(raw_grid(), 40, 70, 1, zero);
    EXPECT_EQ(max_diff(a.mapx, b.mapx), 0.0f);
}

// ---- Rectify ------------------------------------------------------------------------------------

TEST(Rectify, MapsListsAndDestinationGridFromTheSourceGrid) {
    // The first two arguments give the grid shape, and the size is the output width and height.
    Rectify r(12, 7, {400, 700}, {.src_grid = raw_grid()});
    const RectifyMaps m = r.maps();
    EXPECT_EQ(m.mapx.size(), cv::Size(400, 700));
    // This is column 3 of a 0..399 span over six gaps: 3 * 66.5 = 199.5.
    EXPECT_NEAR(m.x_list.at<float>(3), 199.5f, 1e-4);
    EXPECT_NEAR(m.y_list.at<float>(1), 699.0f / 11, 1e-4);
    const cv::Mat dst = r.dst_grid();
    ASSERT_EQ(dst.size(), cv::Size(7, 12));
    EXPECT_EQ(dst.at<cv::Vec2f>(5, 3), cv::Vec2f(m.x_list.at<float>(3), m.y_list.at<float>(5)));

    // The call is one bilinear remap through those maps, whatever the input's size.
    const cv::Mat img = noise_image({640, 480}, CV_8UC3);
    cv::Mat expected;
    // The 640 x 480 input differs from the 400 x 700 output. The maps alone decide where each
    // output pixel samples.
    cv::remap(img, expected, m.mapx, m.mapy, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    EXPECT_EQ(max_diff(r(img), expected), 0.0f);

    // set() without arguments rebuilds the same maps.
    r.set();
    EXPECT_EQ(max_diff(r.maps().mapx, m.mapx), 0.0f);
    EXPECT_EQ(max_diff(r.maps().mapy, m.mapy), 0.0f);
}

TEST(Rectify, DefaultGridIsANearIdentity) {
    const int w = 80, h = 60;
    // Without a src_grid, the nodes span the full w x h image. The destination lattice spans only
    // 0..w-1, so each map stretches by w / (w - 1).
    Rectify r(4, 5, {w, h});
    const RectifyMaps m = r.maps();
    for (int y = 0; y < h; y += 3) {
        for (int x = 0; x < w; x += 3) {
            // For example, x = 79 maps to 79 * 80 / 79 = 80, a full pixel past the destination's
            // last column.
            ASSERT_NEAR(m.mapx.at<float>(y, x), x * double(w) / (w - 1), 1e-3);
            ASSERT_NEAR(m.mapy.at<float>(y, x), y * double(h) / (h - 1), 1e-3);
        }
    }
    // Samples wholly outside the raw frame take the border value.
    const cv::Mat small(10, 10, CV_8UC3, cv::Scalar(200, 200, 200));
    const cv::Mat out = r(small);
    EXPECT_EQ(out.at<cv::Vec3b>(5, 5), cv::Vec3b(200, 200, 200));
    // Pixel (40, 40) samples about (40.5, 40.7), well outside the 10 x 10 image, so it gets the
    // default border of zeros. Pixel (5, 5) stays inside and reads 200.
    EXPECT_EQ(out.at<cv::Vec3b>(40, 40), cv::Vec3b(0, 0, 0));
    Rectify red(4, 5, {w, h}, {.border_value = {0, 0, 255}});
    EXPECT_EQ(red(small).at<cv::Vec3b>(40, 40), cv::Vec3b(0, 0, 255));
}

TEST(Rectify, OutputSizeFollowsImageSizeAndDownsample) {
    // Output sizes truncate: 400 / 3 = 133.3 gives 133, and 700 / 3 gives 233.
    struct Case {
        cv::Size img_sz;
        double downsample;
        cv::Size out;
    } cases[] = {{{400, 700}, 1, {400, 700}},
                 {{400, 700}, 2, {200, 350}},
                 {{400, 700}, 3, {133, 233}},
                 {{200, 350}, 1, {200, 350}}};
    const cv::Mat grid = raw_grid();
    const cv::Vec2f first = grid.at<cv::Vec2f>(0, 0), last = grid.at<cv::Vec2f>(11, 6);
    for (const Case& c : cases) {
        Rectify r(12, 7, c.img_sz, {.src_grid = grid, .downsample = c.downsample});
        const RectifyMaps m = r.maps();
        ASSERT_EQ(m.mapx.size(), c.out);
        ASSERT_EQ(r(noise_image({640, 480}, CV_8UC3)).size(), c.out);
        // The same part of the raw frame: the first grid node stays at the first pixel, and the
        // last at the last pixel where the size divides evenly.
        EXPECT_NEAR(m.mapx.at<float>(0, 0), first[0], 1e-3);
        EXPECT_NEAR(m.mapy.at<float>(0, 0), first[1], 1e-3);
        // downsample is a double, so this division is exact. Only sizes that divide evenly pass,
        // and for 400 / 3 the last pixel is not expected to hit the last node.
        if (c.img_sz.width / c.downsample == c.out.width) {
            EXPECT_NEAR(m.mapx.at<float>(c.out.height - 1, c.out.width - 1), last[0], 1e-3);
            EXPECT_NEAR(m.mapy.at<float>(c.out.height - 1, c.out.width - 1), last[1], 1e-3);
        }
    }
    // set with only img_sz: half the size over the same part of the raw frame.
    Rectify r(12, 7, {400, 700}, {.src_grid = grid});
    // Only the size changes. The grid stays, so the last node moves to the new last pixel (349,
    // 199).
    r.set({.img_sz = cv::Size(200, 350)});
    EXPECT_EQ(r.maps().mapx.size(), cv::Size(200, 350));
    EXPECT_NEAR(r.maps().mapx.at<float>(349, 199), last[0], 1e-3);
    EXPECT_EQ(max_diff(r.src_grid(), grid), 0.0f);
}

TEST(Rectify, SetPointMovesTheNearestNodeFirstInRowMajorOrder) {
    Rectify r(2, 2, {20, 20}, {.src_grid = make_grid(2, 2, [](int y, int x) {
                                   return cv::Point2f(10.0f * x, 10.0f * y);
                               })});
    // (5, 0) is 5 px from both (0, 0) and (10, 0). The first node in row-major order wins, and the
    // other node stays put.
    r.set_point({5, 0});  // as near to (0, 0) as to (10, 0)
    EXPECT_EQ(r.src_grid().at<cv::Vec2f>(0, 0), cv::Vec2f(5, 0));
    EXPECT_EQ(r.src_grid().at<cv::Vec2f>(0, 1), cv::Vec2f(10, 0));
    EXPECT_NEAR(r.maps().mapx.at<float>(0, 0), 5.0f, 1e-5);

    // After a grid of another column count is installed, the node index is split with the
    // grid's own columns, not the count given at construction.
    r.set({.src_grid =
               make_grid(3, 4, [](int y, int x) { return cv::Point2f(10.0f * x, 10.0f * y); })});
    // The nearest node to (21, 9) is (20, 10), at row 1 and column 2. Its flat index is 1 * 4 + 2
    // = 6. Split by the constructor's 2 columns, index 6 would point at row 3, which this 3-row
    // grid lacks.
    r.set_point({21, 9});
    const cv::Mat g = r.src_grid();
    EXPECT_EQ(g.at<cv::Vec2f>(1, 2), cv::Vec2f(21, 9));
    EXPECT_EQ(g.at<cv::Vec2f>(2, 2), cv::Vec2f(20, 20));
    // ncol still reports the count given at construction, not the installed grid's count.
    EXPECT_EQ(r.ncol(), 2);
}

TEST(Rectify, FailedSetChangesNothing) {
    const cv::Mat grid = raw_grid();
    Rectify r(12, 7, {400, 700}, {.src_grid = grid, .pad = Pad{1, 2, 3, 4}});
    const RectifyMaps before = r.maps();
    // The size and pad in this set are valid, but the one-row grid fails. None of the three may
    // stick.
    EXPECT_THROW(r.set({.src_grid = grid.rowRange(0, 1),
                        .pad = Pad{0, 0, 0, 0},
                        .img_sz = cv::Size(200, 350)}),
                 ZeroDivisionError);
    EXPECT_EQ(r.img_sz(), cv::Size(400, 700));
    EXPECT_EQ(r.pad(), (Pad{1, 2, 3, 4}));
    EXPECT_EQ(max_diff(r.src_grid(), grid), 0.0f);
    EXPECT_EQ(max_diff(r.maps().mapx, before.mapx), 0.0f);
    // The call keeps using the old maps and still gives a 400 x 700 image.
    EXPECT_EQ(r(noise_image({640, 480}, CV_8UC3)).size(), cv::Size(400, 700));

    // These constructor cases fail the same way as the builder: one grid row, or a zero
    // downsample.
    EXPECT_THROW(Rectify(1, 7, {400, 700}), ZeroDivisionError);
    EXPECT_THROW(Rectify(12, 7, {400, 700}, {.downsample = 0}), ZeroDivisionError);
}

TEST(Rectify, CallsDuringRetargetingSeeOneWholeBuild) {
    const cv::Mat grid_a = raw_grid();
    const cv::Mat grid_b = make_grid(
        3, 3, [](int r, int c) { return cv::Point2f(100 + 200 * c + 10 * r, 50 + 150 * r); });
    const cv::Size size_a(40, 70), size_b(30, 20);
    const cv::Mat img = noise_image({640, 480}, CV_8UC3);
    const cv::Mat expect_a = Rectify(12, 7, size_a, {.src_grid = grid_a})(img);
    const cv::Mat expect_b = Rectify(3, 3, size_b, {.src_grid = grid_b})(img);

    Rectify r(12, 7, size_a, {.src_grid = grid_a});
    // done stops the readers. torn counts outputs that match neither whole build, and calls counts
    // the calls made.
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, calls{0};
    auto reader = [&] {
        while (!done) {
            try {
                const cv::Mat out = r(img);
                const bool a = out.size() == expect_a.size() && max_diff(out, expect_a) == 0;
                const bool b = out.size() == expect_b.size() && max_diff(out, expect_b) == 0;
                // A result that matches neither reference counts as torn. That covers one build's
                // maps read together with another build's size. A cv::Exception, such as maps of
                // different sizes reaching remap, counts as torn as well.
                if (!a && !b) ++torn;
            } catch (const cv::Exception&) {
                ++torn;
            }
            ++calls;
        }
    };
    std::thread t1(reader), t2(reader);
    // Keep re-targeting until the readers have run a few times: on a busy machine the threads may
    // start only after a fixed number of rebuilds is over.
    for (int i = 0; i < 100 || calls.load() < 4; ++i) {
        // Each pass switches to the second configuration and back, so a reader can land on either
        // one, but should never see a mix.
        r.set({.src_grid = grid_b, .img_sz = size_b});
        r.set({.src_grid = grid_a, .img_sz = size_a});
    }
    // Both threads must be joined before torn and calls are read. Otherwise the checks would race
    // with the last calls.
    done = true;
    t1.join();
    t2.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(calls, 0);
}

TEST(TransformBase, ReturnsTheSameImage) {
    const cv::Mat img = noise_image({8, 8}, CV_8UC3);
    const TransformBase base;
    // The base transform returns the input itself, sharing its buffer, with no copy made.
    EXPECT_EQ(base(img).data, img.data);
}

// ---- rectifying a warped dot lattice back ---------------------------------------------------

// Blobs of sigma 2 px drawn at sub-pixel centres into a float image.
cv::Mat draw_dots(cv::Size size, const std::vector<cv::Point2d>& centres) {
    // The blobs add up, so dots that overlap sum rather than overwrite.
    cv::Mat img(size, CV_32F, cv::Scalar(0));
    for (const cv::Point2d& p : centres) {
        // The window is ±9 px, about 4.5 sigma, and is clipped to the image. At its edge a blob is
        // down to 255 * exp(-81 / 8), about 0.01.
        for (int y = std::max(0, int(p.y) - 9); y <= std::min(size.height - 1, int(p.y) + 9); ++y) {
            for (int x = std::max(0, int(p.x) - 9); x <= std::min(size.width - 1, int(p.x) + 9);
                 ++x) {
                const double d2 = (x - p.x) * (x - p.x) + (y - p.y) * (y - p.y);
                // exp(-d2 / 8) is exp(-d2 / (2 * sigma^2)) with sigma = 2, and each peak is 255.
                img.at<float>(y, x) += static_cast<float>(255 * std::exp(-d2 / 8));
            }
        }
    }
    return img;
}

cv::Point2d centroid(const cv::Mat& img, cv::Point2d near, int radius) {
    double sum = 0, sx = 0, sy = 0;
    // The window runs from int(near) - radius to int(near) + radius + 1. That makes it 2r + 2 px
    // wide, so a centre with a fractional part stays enclosed. The window must lie inside img,
    // because at<> is not clipped here.
    for (int y = int(near.y) - radius; y <= int(near.y) + radius + 1; ++y) {
        for (int x = int(near.x) - radius; x <= int(near.x) + radius + 1; ++x) {
            const double v = img.at<float>(y, x);
            sum += v;
            sx += v * x;
            sy += v * y;
        }
    }
    return {sx / sum, sy / sum};
}

TEST(Rectify, UndoesASmoothWarpOfADotLattice) {
    // The rectified geometry: a regular 12 x 7 lattice kept 24 px inside a 400 x 700 image by
    // negative pads. Dots sit on the lattice nodes and halfway between them.
    const double ratio = 6.0 / 11;
    // The builder scales the first two pads by 11/6, so -24 * 6/11 becomes -24 px. That keeps the
    // lattice 24 px in from every edge: x from 24 to 375 and y from 24 to 675.
    const Pad pad{-24 * ratio, -24 * ratio, -24, -24};
    // The spacing is xs = 351 / 6 = 58.5 and ys = 651 / 11, about 59.18. Those values match the
    // lists that the negative pads produce.
    const double x0 = 24, y0 = 24, xs = (375.0 - 24) / 6, ys = (675.0 - 24) / 11;
    auto warp = [](cv::Point2d p) {  // rectified -> raw, smooth and far from the identity
        return cv::Point2d(45 + 1.04 * p.x + 0.03 * p.y + 10 * std::sin(p.y / 220),
                           30 + 0.97 * p.y + 0.02 * p.x + 9 * std::sin(p.x / 150));
    };
    const cv::Mat grid = make_grid(12, 7, [&](int r, int c) {
        const cv::Point2d q = warp({x0 + c * xs, y0 + r * ys});
        return cv::Point2f(float(q.x), float(q.y));
    });
    std::vector<cv::Point2d> regular, warped;
    double moved = 0;
    // Using half steps gives 23 x 13 = 299 dots. Half of them sit between nodes, where only the
    // interpolation places them.
    for (int r = 0; r <= 22; ++r) {
        for (int c = 0; c <= 12; ++c) {
            regular.push_back({x0 + c * xs / 2, y0 + r * ys / 2});
            warped.push_back(warp(regular.back()));
            moved = std::max(moved, cv::norm(warped.back() - regular.back()));
        }
    }
    // This guards the test against a warp so close to the identity that rectification would have
    // nothing to undo.
    ASSERT_GT(moved, 30.0);
    // The largest warped position is about (465, 701), so 520 x 760 holds every dot with its blob
    // window.
    const cv::Mat raw = draw_dots({520, 760}, warped);

    Rectify r(12, 7, {400, 700}, {.src_grid = grid, .pad = pad});
    const cv::Mat rect = r(raw);
    ASSERT_EQ(rect.size(), cv::Size(400, 700));
    // This confirms that the y pads of -24 put the last lattice row at 699 - 24.
    EXPECT_NEAR(r.dst_grid().at<cv::Vec2f>(11, 6)[1], 675.0f, 1e-3);
    double worst = 0;
    for (const cv::Point2d& p : regular) {
        // A radius of 8 covers about 4 sigma of a blob. Neighbours are about 29 px away, so they
        // barely reach the window.
        const cv::Point2d found = centroid(rect, p, 8);
        worst = std::max(worst, cv::norm(found - p));
        EXPECT_LT(cv::norm(found - p), 0.5) << "dot at " << p;
    }
    RecordProperty("worst_dot_error_px", std::to_string(worst));
}

// ---- Diff and GaussianBlur ----------------------------------------------------------------------

TEST(Diff, CentresOn110ClipsAndTruncates) {
    // The rule is 110 + 1.5 * (img - ref), clipped to 0..255 and truncated. For example, +1 gives
    // 111.5, which becomes 111. -1 gives 108.5, which becomes 108. +97 gives 255.5, which clips to
    // 255. -73 gives 0.5, which becomes 0.
    struct Case {
        int diff, expected;
    } cases[] = {{0, 110},    {+1, 111}, {-1, 108}, {+96, 254}, {+97, 255},
                 {+127, 255}, {-72, 2},  {-73, 0},  {-128, 0}};
    const int n = static_cast<int>(std::size(cases));
    // Both rows hold the same values. Only row 1 is checked, so a result that leaks across rows
    // would still show.
    cv::Mat ref(2, n, CV_8UC3, cv::Scalar(128, 128, 128)), img(2, n, CV_8UC3);
    for (int k = 0; k < n; ++k) {
        const uchar v = static_cast<uchar>(128 + cases[k].diff);
        img.at<cv::Vec3b>(0, k) = img.at<cv::Vec3b>(1, k) = {v, v, v};
    }
    const Diff diff(ref);
    const cv::Mat out = diff(img);
    ASSERT_EQ(out.type(), CV_8UC3);
    for (int k = 0; k < n; ++k) {
        EXPECT_EQ(out.at<cv::Vec3b>(1, k), cv::Vec3b::all(cases[k].expected))
            << "difference " << cases[k].diff;
    }
    // Float frames go through the same rule.
    cv::Mat fimg;
    // 8-bit values convert exactly to float, so the float frame must give an identical 8-bit
    // result.
    img.convertTo(fimg, CV_32F);
    EXPECT_EQ(max_diff(diff(fimg), out), 0.0f);
}

TEST(Diff, ReferenceAndScaleLifecycle) {
    // Without a reference the very image comes back, whatever its type.
    Diff d;
    const cv::Mat f(4, 4, CV_32F, cv::Scalar(3.5));
    // Without a reference, the same buffer comes back and nothing is computed.
    EXPECT_EQ(d(f).data, f.data);
    EXPECT_FALSE(d.ref_img().has_value());

    cv::Mat ref(4, 4, CV_8UC1, cv::Scalar(100));
    d.set(ref, 2.0);
    ref.setTo(0);  // the caller's array is not the reference
    const cv::Mat frame(4, 4, CV_8UC1, cv::Scalar(101));
    // With scale 2, 110 + 2 * (101 - 100) = 112. It is not 111.5, because the scale set just above
    // applies.
    EXPECT_EQ(d(frame).at<uchar>(0, 0), 112);
    EXPECT_EQ(d.ref_img()->type(), CV_32F);

    // The stored reference of 100 stays, so 110 + 3 * 1 = 113.
    d.set(std::nullopt, 3.0);  // only the scale changes
    EXPECT_EQ(d(frame).at<uchar>(0, 0), 113);
    // The new reference is 99, and the scale returns to 1.5, so 110 + 1.5 * 2 = 113 again.
    d.set(cv::Mat(4, 4, CV_8UC1, cv::Scalar(99)));  // a set without a scale goes back to 1.5
    EXPECT_EQ(d.scale(), 1.5);
    EXPECT_EQ(d(frame).at<uchar>(0, 0), 113);

    // The frame must match the reference in both size and channel count.
    EXPECT_THROW(d(cv::Mat(4, 5, CV_8UC1)), ValueError);
    EXPECT_THROW(d(cv::Mat(4, 4, CV_8UC3)), ValueError);
}

TEST(GaussianBlur, RepeatsPassesOnThePreviousOutput) {
    const cv::Mat img = noise_image({60, 40}, CV_8UC3);
    // Zero passes hand back the input buffer unchanged.
    EXPECT_EQ(GaussianBlur({5, 5}, 2, 0)(img).data, img.data);
    const GaussianBlur once({7, 7}, 3, 1), twice({7, 7}, 3, 2);
    cv::Mat expected;
    cv::GaussianBlur(img, expected, {7, 7}, 3);
    EXPECT_EQ(max_diff(once(img), expected), 0.0f);
    // The second pass blurs the first pass's output, exactly as two cv::GaussianBlur calls in a
    // row would.
    cv::GaussianBlur(expected, expected, {7, 7}, 3);
    EXPECT_EQ(max_diff(twice(img), expected), 0.0f);
    EXPECT_GT(max_diff(twice(img), once(img)), 0.0f);
    // The error comes from OpenCV itself, which refuses an even kernel size.
    EXPECT_THROW(GaussianBlur({4, 4}, 2)(img), cv::Exception);
}

// ---- Rectify2 -----------------------------------------------------------------------------------

// Source 120 x 160; the lattice covers its middle, so the source border is not reached.
cv::Mat inner_grid() {
    // The nodes run from about x 20..98 and y 25..138, well inside the 120 x 160 source. This
    // leaves a margin of pixels that the inverse map cannot reach.
    return make_grid(5, 4, [](int r, int c) {
        return cv::Point2f(20 + 26.0f * c + 2 * std::sin(float(r)), 25 + 27.0f * r + 1.5f * c);
    });
}

// Channel 0 is x, channel 1 is y, and channel 2 is their mean. Sampling the ramp therefore shows
// which source position each output pixel read.
cv::Mat ramp(cv::Size size) {
    cv::Mat img(size, CV_32FC3);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            img.at<cv::Vec3f>(y, x) = {float(x), float(y), float(x + y) / 2};
        }
    }
    return img;
}

TEST(Rectify2, MapsBothWaysAndRoundTripsInsideTheLattice) {
    const cv::Size size(120, 160);
    Rectify2 two(size, inner_grid(), size, {.border_value = {7, 7, 7}});
    // is_inverse = false builds only the forward maps, so imapx stays empty.
    Rectify2 one(size, inner_grid(), size, {.is_inverse = false});
    EXPECT_FALSE(one.imapx().has_value());

    const cv::Mat src = ramp(size);
    // The third argument selects source -> destination for a two-way instance. A one-way instance
    // ignores it.
    const cv::Mat rect = one(src, std::nullopt, true);  // one-way: always source -> destination
    EXPECT_EQ(max_diff(rect, two(src, std::nullopt, false)), 0.0f);
    // A rectified ramp shows source positions: the top-left pixel shows the first node.
    EXPECT_NEAR(rect.at<cv::Vec3f>(0, 0)[0], inner_grid().at<cv::Vec2f>(0, 0)[0], 1e-3);

    const cv::Mat back = two(rect);  // default: destination -> source
    const cv::Mat imapx = *two.imapx();
    int holes = 0, checked = 0;
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            const cv::Vec3f v = back.at<cv::Vec3f>(y, x);
            // -1 in imapx marks a source pixel that no destination pixel reaches. Such pixels take
            // the border value of 7.
            if (imapx.at<float>(y, x) == -1) {
                ++holes;
                EXPECT_EQ(v, cv::Vec3f(7, 7, 7));
            } else if (x > 25 && x < 95 && y > 30 && y < 130) {
                ++checked;
                // The round trip is held to 1.5 px only well inside the lattice. The window x
                // 26..94, y 31..129 keeps clear of the scatter edges.
                ASSERT_NEAR(v[0], x, 1.5) << x << "," << y;
                ASSERT_NEAR(v[1], y, 1.5) << x << "," << y;
            }
        }
    }
    EXPECT_GT(holes, 1000);  // everything outside the lattice, e.g. the source corners
    EXPECT_EQ(back.at<cv::Vec3f>(0, 0), cv::Vec3f(7, 7, 7));
    EXPECT_GT(checked, 5000);

    // A call's border value serves that call only; one number serves one-channel depth maps.
    const cv::Mat depth(size, CV_32F, cv::Scalar(-2));
    // A border given with the call replaces the constructor's border for that call only. The next
    // line shows that 7 comes back afterwards.
    EXPECT_EQ(two(depth, cv::Scalar(0)).at<float>(0, 0), 0.0f);
    EXPECT_EQ(two(depth).at<float>(0, 0), 7.0f);
    EXPECT_EQ(two(depth).at<float>(80, 60), -2.0f);
}

TEST(Rectify2, ResizesInputsOfTheWrongSize) {
    // Destination inputs are expected at 200 x 350. Any other size is first resized to it with
    // INTER_LINEAR.
    Rectify2 two({120, 160}, inner_grid(), {200, 350});
    const cv::Mat big = noise_image({400, 700}, CV_8UC3);
    cv::Mat half;
    cv::resize(big, half, {200, 350}, 0, 0, cv::INTER_LINEAR);
    const cv::Mat out = two(big);
    EXPECT_EQ(out.size(), cv::Size(120, 160));
    // Matching the pre-halved input exactly shows that the only change is the same linear resize.
    EXPECT_EQ(max_diff(out, two(half)), 0.0f);
    EXPECT_EQ(two(big, std::nullopt, false).size(), cv::Size(200, 350));
}

TEST(Rectify2, SuperResolutionScattersOnACoarserSourceGrid) {
    for (const cv::Size src : {cv::Size(200, 350), cv::Size(201, 351)}) {
        const cv::Mat grid = make_grid(4, 3, [&](int r, int c) {
            return cv::Point2f(10 + 85.0f * c, 12 + 105.0f * r + 2 * c);
        });
        Rectify2 fine(src, grid, {200, 350});
        // super_resolution 2 scatters onto a half-size source grid. The inverse maps are still
        // returned at full source size, for both even and odd sizes.
        Rectify2 coarse(src, grid, {200, 350}, {.super_resolution = 2});
        const cv::Mat cx = *coarse.imapx(), fx = *fine.imapx(), fy = *fine.imapy();
        ASSERT_EQ(cx.size(), src);
        ASSERT_EQ(coarse.imapy()->size(), src);
        // Values stay full-resolution destination coordinates.
        for (const cv::Point p : {cv::Point(60, 100), cv::Point(150, 300)}) {
            // The coarse values stay within 3 px of the full-resolution ones and stay in
            // full-resolution destination units.
            EXPECT_NEAR(cx.at<float>(p), fx.at<float>(p), 3.0);
            EXPECT_NEAR(coarse.imapy()->at<float>(p), fy.at<float>(p), 3.0);
        }
    }
    EXPECT_THROW(Rectify2({200, 350}, inner_grid(), {200, 350}, {.super_resolution = 0}),
                 ZeroDivisionError);
}

TEST(Rectify2, SetKeepsWhatIsNotGivenAndFailsAsAWhole) {
    const cv::Size size(120, 160);
    const cv::Mat grid = inner_grid();
    Rectify2 two(size, grid, size);
    const cv::Mat imap0 = *two.imapx();

    two.set({.pad = Pad{-4, -4, -6, -6}});
    EXPECT_EQ(max_diff(two.src_grid(), grid), 0.0f);
    EXPECT_GT(max_diff(*two.imapx(), imap0), 1.0f);
    // The third pad of -6 moves x_min from 0 to 6, while the grid itself stays.
    EXPECT_NEAR(two.maps().x_list.at<float>(0), 6.0f, 1e-5);

    const cv::Mat shifted = grid + cv::Scalar(3, 0);
    two.set({.src_grid = shifted});
    EXPECT_EQ(two.pad(), (Pad{-4, -4, -6, -6}));
    // A grid shifted 3 px in x moves the mapped source positions by about that much. The 20 px
    // tolerance allows for interpolation across the changed pads.
    EXPECT_NEAR(two.maps().mapx.at<float>(80, 60), grid.at<cv::Vec2f>(2, 1)[0] + 3, 20.0);

    const RectifyMaps before = two.maps();
    // As with Rectify, a failing set changes neither the pad, the grid nor the maps.
    EXPECT_THROW(two.set({.src_grid = grid.rowRange(0, 1), .pad = Pad{0, 0, 0, 0}}),
                 ZeroDivisionError);
    EXPECT_EQ(two.pad(), (Pad{-4, -4, -6, -6}));
    EXPECT_EQ(max_diff(two.src_grid(), shifted), 0.0f);
    EXPECT_EQ(max_diff(two.maps().mapx, before.mapx), 0.0f);

    // Ties go to the first node in row-major order; the index splits by the grid's columns.
    two.set({.src_grid = make_grid(
                 5, 4, [](int r, int c) { return cv::Point2f(20 + 26.0f * c, 25 + 27.0f * r); })});
    const cv::Mat imap1 = *two.imapx();
    // The two nodes sit at x 46 and 72, so 59 is 13 px from each. The tie goes to row-major index
    // 1 * 4 + 1 = 5, which is node (1, 1).
    two.set_point({59, 52});  // as near to node (1, 1) as to node (1, 2)
    EXPECT_EQ(two.src_grid().at<cv::Vec2f>(1, 1), cv::Vec2f(59, 52));
    EXPECT_EQ(two.src_grid().at<cv::Vec2f>(1, 2), cv::Vec2f(72, 52));
    EXPECT_GT(max_diff(*two.imapx(), imap1), 0.0f);
}

TEST(Rectify2, CarriesFloatVectorsLikeAnImage) {
    const cv::Size size(120, 160);
    Rectify2 one(size, inner_grid(), {30, 40}, {.pad = Pad{5, 5, 5, 5}, .is_inverse = false});
    // Adding 1 keeps every carried value above the border value of 0, so a border pixel can never
    // pass for data.
    const cv::Mat xyz = ramp(size) + cv::Scalar(1, 1, 1);
    const cv::Mat out = one(xyz);
    ASSERT_EQ(out.type(), CV_32FC3);
    ASSERT_EQ(out.size(), cv::Size(30, 40));
    // Positive pads push the outer lattice lines out of the image, so the mapped area is inside.
    EXPECT_GT(out.at<cv::Vec3f>(0, 0)[0], 20.0f);
    // The grid moved 500 px right lies wholly outside the 120 px wide source, so every sample
    // takes the zero border.
    Rectify2 far(size, inner_grid() + cv::Scalar(500, 0), {30, 40}, {.is_inverse = false});
    EXPECT_EQ(far(xyz).at<cv::Vec3f>(10, 10), cv::Vec3f(0, 0, 0));
}

}  // namespace
}  // namespace tavex
