// Marker flow tracker and the marker drawing functions.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

#include "tavexInfer/markerTracker.h"
#include "utils/errors.h"

using tavex::FlowTracker;

namespace {
// Constant two-channel float flow. cv::Size is width then height, so the default is 50 columns by
// 80 rows.
cv::Mat flow_of(float fx, float fy, cv::Size size = {50, 80}) {
    return cv::Mat(size, CV_32FC2, cv::Scalar(fx, fy));
}
// Exact equality requires the same size, the same type and no element that differs; NORM_INF
// covers both channels.
bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}
}  // namespace

// A 400 x 700 image gets 14 columns and 26 rows of markers, stored as integer (x, y) pairs.
TEST(FlowTracker, RestLattice) {
    FlowTracker t("Halo", {400, 700});
    const cv::Mat& g = t.grid_init();
    ASSERT_EQ(g.type(), CV_32SC2);
    ASSERT_EQ(g.size(), cv::Size(14, 26));
    const int xs[] = {46, 70, 93, 117, 140, 164, 187, 211, 234, 258, 281, 305, 328, 352};
    const int ys[] = {48,  72,  96,  120, 144, 168, 192, 216, 241, 265, 289, 313, 337,
                      361, 385, 409, 433, 457, 482, 506, 530, 554, 578, 602, 626, 650};
    for (int i = 0; i < 26; ++i)
        for (int j = 0; j < 14; ++j) ASSERT_EQ(g.at<cv::Vec2i>(i, j), cv::Vec2i(xs[j], ys[i]));
    EXPECT_TRUE(same(t.grid_curr(), g));
    EXPECT_NE(t.grid_curr().data, g.data);  // a separate array

    // With border 0 the expected columns run from 0 to 399. They match 13 equal steps of 399 / 13
    // ≈ 30.69 cut to integers: 30, 61, …, 368, 399. The rows end at 699.
    FlowTracker b0("Pellix", {400, 700}, 0);
    EXPECT_EQ(b0.grid_init().at<cv::Vec2i>(0, 0), cv::Vec2i(0, 0));
    EXPECT_EQ(b0.grid_init().at<cv::Vec2i>(0, 1), cv::Vec2i(30, 0));
    EXPECT_EQ(b0.grid_init().at<cv::Vec2i>(0, 2), cv::Vec2i(61, 0));
    EXPECT_EQ(b0.grid_init().at<cv::Vec2i>(25, 12), cv::Vec2i(368, 699));
    EXPECT_EQ(b0.grid_init().at<cv::Vec2i>(25, 13), cv::Vec2i(399, 699));

    // The sensor type does not matter.
    EXPECT_TRUE(same(FlowTracker("Thimble", {400, 700}).grid_init(), g));
}

TEST(FlowTracker, UpdateTruncatesAndDoesNotAccumulate) {
    FlowTracker t("Halo", {400, 700});
    const cv::Mat rest = t.grid_init().clone();
    struct Case {
        float fx, fy;
        int dx, dy;
    };
    // Flow is scaled by 60 and truncated toward zero. So 0.5 gives 30, 0.99 gives 59.4 -> 59,
    // -0.03 gives -1.8 -> -1 (not -2), and -0.01 and 0.005 give 0. Each case runs twice to show
    // the result is rest plus displacement, not added to the last lattice.
    const Case cases[] = {
        {0, 0, 0, 0}, {0.5f, -0.5f, 30, -30}, {0.99f, -0.03f, 59, -1}, {-0.01f, 0.005f, 0, 0}};
    for (const auto& c : cases) {
        for (int rep = 0; rep < 2; ++rep) {
            const cv::Mat& out = t.update(flow_of(c.fx, c.fy));
            EXPECT_EQ(&out, &t.grid_curr());
            for (int i = 0; i < 26; ++i)
                for (int j = 0; j < 14; ++j)
                    ASSERT_EQ(out.at<cv::Vec2i>(i, j),
                              rest.at<cv::Vec2i>(i, j) + cv::Vec2i(c.dx, c.dy))
                        << c.fx << " " << c.fy;
        }
    }
    t.reset();
    EXPECT_TRUE(same(t.grid_curr(), rest));
    EXPECT_TRUE(same(t.grid_init(), rest));  // the rest lattice never changes
}

TEST(FlowTracker, UpdateSamplesTheFieldAtLatticeSize) {
    // A field that grows along x moves markers on the right further than those on the left.
    cv::Mat flow(26, 14, CV_32FC2);
    // Column j holds j / 60 + 1e-4. Times the scale 60 this is j + 0.006, which truncates to
    // exactly j, whereas float rounding of j / 60 * 60 alone could land just below j.
    for (int i = 0; i < 26; ++i)
        for (int j = 0; j < 14; ++j) flow.at<cv::Vec2f>(i, j) = cv::Vec2f(j / 60.0f + 1e-4f, 0);
    FlowTracker t("Halo", {400, 700});
    const cv::Mat& out = t.update(flow, 60);
    for (int j = 0; j < 14; ++j)
        EXPECT_EQ(out.at<cv::Vec2i>(3, j)[0] - t.grid_init().at<cv::Vec2i>(3, j)[0], j);
    // A 64-bit field works as well.
    cv::Mat f64;
    // The 50 x 80 CV_64F field is sampled down to the lattice, and 0.5 and 0.25 times 60 give 30
    // and 15.
    flow_of(0.5f, 0.25f).convertTo(f64, CV_64F);
    EXPECT_EQ(t.update(f64).at<cv::Vec2i>(0, 0),
              t.grid_init().at<cv::Vec2i>(0, 0) + cv::Vec2i(30, 15));
}

TEST(FlowTracker, NonFiniteAndHugeFlowGiveSaneLattices) {
    FlowTracker t("Halo", {400, 700});
    // The field matches the lattice size, so each entry drives one marker.
    cv::Mat flow = flow_of(0.5f, 0.5f, {14, 26});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    flow.at<cv::Vec2f>(0, 0) = cv::Vec2f(nan, inf);
    flow.at<cv::Vec2f>(5, 5) = cv::Vec2f(-inf, 1e30f);
    const cv::Mat& out = t.update(flow);
    const cv::Mat& rest = t.grid_init();
    // NaN and infinite components leave that coordinate at rest. A huge finite one, 1e30 * 60,
    // saturates at the int32 maximum.
    EXPECT_EQ(out.at<cv::Vec2i>(0, 0), rest.at<cv::Vec2i>(0, 0));  // stays at rest
    EXPECT_EQ(out.at<cv::Vec2i>(5, 5)[0], rest.at<cv::Vec2i>(5, 5)[0]);
    EXPECT_EQ(out.at<cv::Vec2i>(5, 5)[1], std::numeric_limits<int32_t>::max());  // saturates
    EXPECT_EQ(out.at<cv::Vec2i>(1, 1), rest.at<cv::Vec2i>(1, 1) + cv::Vec2i(30, 30));
}

TEST(FlowTracker, UpdateRefusesAFieldWithoutTwoChannelsAndKeepsTheLattice) {
    FlowTracker t("Halo", {400, 700});
    t.update(flow_of(0.5f, 0.5f));
    const cv::Mat before = t.grid_curr().clone();
    // Three-channel and one-channel fields are refused before the lattice is touched, so it keeps
    // the previous update.
    EXPECT_THROW(t.update(cv::Mat(10, 10, CV_32FC3, cv::Scalar::all(0))), tavex::ValueError);
    EXPECT_THROW(t.update(cv::Mat(10, 10, CV_32F, cv::Scalar::all(0))), tavex::ValueError);
    EXPECT_TRUE(same(t.grid_curr(), before));
}

TEST(FlowTracker, CurrentLatticeCanBeReplaced) {
    FlowTracker t("Halo", {400, 700});
    // 364 rows = 26 x 14 markers, each an (x, y) float pair; row 0 becomes marker (0, 0) and the
    // last row becomes marker (25, 13). Values truncate toward zero: 12.9 -> 12 and -3.7 -> -3.
    cv::Mat received(364, 2, CV_32F, cv::Scalar(12.9f));
    received.at<float>(0, 1) = -3.7f;
    t.set_grid_curr(received);
    EXPECT_EQ(t.grid_curr().type(), CV_32SC2);
    EXPECT_EQ(t.grid_curr().at<cv::Vec2i>(0, 0), cv::Vec2i(12, -3));
    EXPECT_EQ(t.grid_curr().at<cv::Vec2i>(25, 13), cv::Vec2i(12, 12));
    // A row count other than 364 is refused.
    EXPECT_THROW(t.set_grid_curr(cv::Mat(10, 2, CV_32F)), tavex::ValueError);
    t.reset();
    EXPECT_TRUE(same(t.grid_curr(), t.grid_init()));
}

TEST(FlowTracker, DrawingResizesAndLeavesTheInputAlone) {
    FlowTracker t("Halo", {400, 700});
    const cv::Mat grey(700, 400, CV_8U, cv::Scalar(0));
    const cv::Mat small(350, 200, CV_8UC3, cv::Scalar(0, 0, 0));
    // A grey full-size input and a half-size colour input both come back as 400 x 700
    // three-channel images, and neither input is modified.
    for (const cv::Mat& in : {grey, small}) {
        const cv::Mat keep = in.clone();
        const cv::Mat m = t.draw_marker(in, t.grid_init());
        const cv::Mat v = t.draw_move(in);
        for (const cv::Mat& out : {m, v}) {
            EXPECT_EQ(out.size(), cv::Size(400, 700));
            EXPECT_EQ(out.type(), CV_8UC3);
        }
        EXPECT_TRUE(same(in, keep));
    }
    // A marker is drawn at its (truncated) position.
    const cv::Mat m =
        t.draw_marker(grey, cv::Mat(1, 2, CV_64F, cv::Scalar(100.9)), {0, 0, 255}, 3, -1);
    // Position 100.9 truncates to pixel (100, 100). With radius 3 and thickness -1 the disc is
    // filled, and (110, 110) stays black.
    EXPECT_EQ(m.at<cv::Vec3b>(100, 100), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(m.at<cv::Vec3b>(110, 110), cv::Vec3b(0, 0, 0));
}

TEST(FlowTracker, DrawMoveBlendsByAlpha) {
    FlowTracker t("Halo", {400, 700});
    const cv::Mat black(700, 400, CV_8UC3, cv::Scalar::all(0));
    const cv::Vec2i p = t.grid_curr().at<cv::Vec2i>(10, 5);
    // On black, the marker colour (3, 253, 253) is scaled by alpha: 0.8 x 253 = 202.4 -> 202 and
    // 0.8 x 3 = 2.4 -> 2.
    EXPECT_EQ(t.draw_move(black, 1.0).at<cv::Vec3b>(p[1], p[0]), cv::Vec3b(3, 253, 253));
    EXPECT_EQ(t.draw_move(black, 0.8).at<cv::Vec3b>(p[1], p[0]), cv::Vec3b(2, 202, 202));

    // Arrows run from the rest to the current position; labels sit 30 px below the marker.
    t.update(flow_of(0, 0.5f));
    const cv::Mat plain = t.draw_move(black, 1.0, false, false);
    const cv::Mat arrows = t.draw_move(black, 1.0, true, false);
    const cv::Mat text = t.draw_move(black, 1.0, false, true);
    const cv::Vec2i q = t.grid_init().at<cv::Vec2i>(10, 5), c = t.grid_curr().at<cv::Vec2i>(10, 5);
    const int mid_y = (q[1] + c[1]) / 2;
    EXPECT_EQ(plain.at<cv::Vec3b>(mid_y, q[0]), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(arrows.at<cv::Vec3b>(mid_y, q[0]), cv::Vec3b(3, 253, 253));
    EXPECT_GT(cv::countNonZero(cv::Mat(text != plain).reshape(1)), 0);
    const cv::Rect below(c[0] + 6, c[1] + 20, 12, 11);  // clear of the neighbouring markers
    EXPECT_GT(cv::countNonZero(text(below).reshape(1)), 0);
    EXPECT_EQ(cv::countNonZero(plain(below).reshape(1)), 0);
}

// ---------------------------------------------------------------------------------------------

TEST(MarkerDrawing, GridLines) {
    // With n = 0 nothing is drawn, and the same image is returned.
    cv::Mat img(700, 400, CV_8UC3, cv::Scalar::all(0));
    EXPECT_EQ(&tavex::draw_grid(img, 0), &img);
    EXPECT_EQ(cv::countNonZero(img.reshape(1)), 0);
    struct Case {
        int n;
        std::vector<int> xs, ys;
    };
    // n lines split each side into n + 1 equal parts, truncated: 400 / 4 = 100 and 700 / 4 = 175
    // for n = 3, and 400 / 3 = 133.3 -> 133 for n = 2. Lines are one pixel wide and white, and
    // each crossing is subtracted once from the total.
    for (const Case& c :
         {Case{3, {100, 200, 300}, {175, 350, 525}}, Case{2, {133, 266}, {233, 466}}}) {
        cv::Mat im(700, 400, CV_8UC3, cv::Scalar::all(0));
        EXPECT_EQ(&tavex::draw_grid(im, c.n), &im);
        cv::Mat white;
        cv::inRange(im, cv::Scalar::all(255), cv::Scalar::all(255), white);
        for (int x : c.xs) EXPECT_EQ(cv::countNonZero(white.col(x)), 700) << x;
        for (int y : c.ys) EXPECT_EQ(cv::countNonZero(white.row(y)), 400) << y;
        EXPECT_EQ(cv::countNonZero(white),
                  700 * int(c.xs.size()) + 400 * int(c.ys.size()) - int(c.xs.size() * c.ys.size()));
    }
}

TEST(MarkerDrawing, TrackConfigDrawsDiscsAndWindows) {
    for (int win : {30, 31}) {
        cv::Mat img(700, 400, CV_8UC3, cv::Scalar::all(0));
        // The expected pixels put the first disc centre at x = 27, y = 59, with columns 43 apart
        // and rows 36 apart. So 9 columns and 18 rows end at (371, 671) and give 18 x 9 = 162
        // separate red discs.
        EXPECT_EQ(&tavex::draw_marker_track_config(img, 18, 9, 27, 59, 43, 36, win), &img);
        cv::Mat red, yellow;
        cv::inRange(img, cv::Scalar(3, 3, 253), cv::Scalar(3, 3, 253), red);
        cv::inRange(img, cv::Scalar(3, 253, 253), cv::Scalar(3, 253, 253), yellow);
        EXPECT_EQ(red.at<uint8_t>(59, 27), 255);
        EXPECT_EQ(red.at<uint8_t>(671, 371), 255);
        EXPECT_EQ(red.at<uint8_t>(59 + 36, 27 + 43), 255);
        EXPECT_EQ(red.at<uint8_t>(59 + 18, 27 + 20), 0);  // between discs
        EXPECT_EQ(yellow.at<uint8_t>(59, 27 + 15), 255);  // window radius 15 for 30 and 31
        EXPECT_EQ(yellow.at<uint8_t>(59 + 15, 27), 255);
        std::vector<std::vector<cv::Point>> blobs;
        cv::findContours(red, blobs, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        EXPECT_EQ(blobs.size(), 162u);
    }
}

TEST(MarkerDrawing, MarkersAndArrowsOnCopies) {
    // A one-channel 640 x 480 image of value 7 becomes a three-channel copy with 7 in every
    // channel. The point (10.9, 20.2) truncates to column 10, row 20.
    const cv::Mat grey(480, 640, CV_8U, cv::Scalar(7));
    const cv::Mat keep = grey.clone();
    const cv::Mat pts = (cv::Mat_<float>(2, 2) << 10.9f, 20.2f, 300, 200);
    const cv::Mat m = tavex::draw_marker(grey, pts, {0, 0, 255}, 1, -1);
    EXPECT_EQ(m.size(), grey.size());
    EXPECT_EQ(m.type(), CV_8UC3);
    EXPECT_EQ(m.at<cv::Vec3b>(20, 10), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(m.at<cv::Vec3b>(0, 0), cv::Vec3b(7, 7, 7));
    EXPECT_TRUE(same(grey, keep));

    // There are two arrows: one from (100, 100) to (160.7, 100), and a zero-length one at (200,
    // 200). The start and end matrices may differ in depth.
    const cv::Mat start = (cv::Mat_<int>(2, 2) << 100, 100, 200, 200);
    const cv::Mat end = (cv::Mat_<double>(2, 2) << 160.7, 100, 200, 200);
    const cv::Mat a = tavex::draw_arrow(grey, start, end, {0, 0, 255}, false);
    EXPECT_EQ(a.at<cv::Vec3b>(100, 130), cv::Vec3b(0, 0, 255));  // along the shaft
    EXPECT_NE(a.at<cv::Vec3b>(200, 200), cv::Vec3b(7, 7, 7));    // zero-length arrow: a dot
    const cv::Mat b = tavex::draw_arrow(grey, start, end);
    // The default draw_arrow also rings each start point in (0, 220, 220); passing false leaves
    // the rings out.
    cv::Mat ring_a, ring_b;  // the start circles
    cv::inRange(a, cv::Scalar(0, 220, 220), cv::Scalar(0, 220, 220), ring_a);
    cv::inRange(b, cv::Scalar(0, 220, 220), cv::Scalar(0, 220, 220), ring_b);
    EXPECT_EQ(cv::countNonZero(ring_a), 0);
    EXPECT_GT(cv::countNonZero(ring_b(cv::Rect(96, 96, 9, 9))), 0);
    EXPECT_GT(cv::countNonZero(ring_b(cv::Rect(196, 196, 9, 9))), 0);
    // An end list with fewer rows than start is refused.
    EXPECT_THROW(tavex::draw_arrow(grey, start, end.row(0)), tavex::ValueError);
    EXPECT_TRUE(same(grey, keep));
}
