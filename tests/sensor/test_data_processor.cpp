// The graph's image conversions: float boundaries of the enhancing and thresholding steps, the blob
// filter of the marker extraction, and the mirrored lattice of the force model.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "tavexInterface/dataProcessor.h"

using namespace tavex;

namespace {

// Builds a float matrix with every element of every channel set to value; the defaults give 4
// rows, 5 columns and 3 channels.
cv::Mat filled(float value, int rows = 4, int cols = 5, int channels = 3) {
    return cv::Mat(rows, cols, CV_32FC(channels), cv::Scalar::all(value));
}

}  // namespace

// The target size is width by height, so cv::Size(144, 240) gives 240 rows of 144 columns; each
// 8-bit channel is divided by 255, 51 becoming 0.2, and the uniform source keeps every resized
// pixel at those values.
TEST(Conversions, Uint8ToInferScalesThenResizesToWidthHeight) {
    cv::Mat img(700, 400, CV_8UC3, cv::Scalar(0, 255, 51));
    const cv::Mat f = convertUint8ToInfer(img, cv::Size(144, 240));
    EXPECT_EQ(f.type(), CV_32FC3);
    EXPECT_EQ(f.rows, 240);
    EXPECT_EQ(f.cols, 144);
    const cv::Vec3f px = f.at<cv::Vec3f>(100, 70);
    EXPECT_EQ(px[0], 0.0f);
    EXPECT_EQ(px[1], 1.0f);
    EXPECT_EQ(px[2], 51.0f / 255.0f);

    // Resizing back takes cv::Size(400, 700), again width first, and keeps the float type.
    const cv::Mat back = convertOriginSize(f, cv::Size(400, 700));
    EXPECT_EQ(back.type(), CV_32FC3);
    EXPECT_EQ(back.size(), cv::Size(400, 700));
}

// The cases fit (image − base) × 2.5 + 110/255 clipped to [0, 1]: a difference of 0.04 gives 0.1 +
// 0.431. Solving 2.5d = 145/255 gives the upper saturation point d = 58/255, and 2.5d = −110/255
// gives the lower one, d = −44/255.
TEST(Conversions, ObjectEnhanceOffsetsScalesAndClips) {
    const float base = 0.4f;
    struct Case {
        float diff;
        float expected;
    } cases[] = {
        {0.0f, 110.0f / 255.0f},  // equal images
        {0.04f, 0.04f * 2.5f + 110.0f / 255.0f},
        {0.3f, 1.0f},   // brighter by more than 58/255: saturated
        {-0.3f, 0.0f},  // darker by more than 44/255: saturated
    };
    for (const auto& c : cases) {
        const cv::Mat out = convertObjectEnhance(filled(base + c.diff), filled(base));
        EXPECT_EQ(out.type(), CV_32FC3);
        EXPECT_NEAR(out.at<cv::Vec3f>(1, 1)[2], c.expected, 1e-6) << c.diff;
    }
    // Right at the saturation points the value reaches the bound without passing it.
    const cv::Mat hi = convertObjectEnhance(filled(base + 58.0f / 255.0f), filled(base));
    const cv::Mat lo = convertObjectEnhance(filled(base - 44.0f / 255.0f), filled(base));
    // Each bound is checked both as near in value and as not passed, so float rounding in the
    // scale cannot leave a clipped pixel outside [0, 1].
    EXPECT_NEAR(hi.at<cv::Vec3f>(0, 0)[0], 1.0f, 1e-6);
    EXPECT_LE(hi.at<cv::Vec3f>(0, 0)[0], 1.0f);
    EXPECT_NEAR(lo.at<cv::Vec3f>(0, 0)[0], 0.0f, 1e-6);
    EXPECT_GE(lo.at<cv::Vec3f>(0, 0)[0], 0.0f);

    // Images of 5 and 6 columns are refused; only the std::exception base is asserted.
    EXPECT_THROW(convertObjectEnhance(filled(0.5f, 4, 5), filled(0.5f, 4, 6)), std::exception);
}

TEST(Conversions, MarkerEnhanceNeedsEveryChannelDarker) {
    cv::Mat img = filled(0.5f, 2, 4);
    const cv::Mat free = filled(0.5f, 2, 4);
    img.at<cv::Vec3f>(0, 0) = cv::Vec3f(0.48f, 0.48f, 0.48f);  // all three 0.02 darker: d = -0.04
    img.at<cv::Vec3f>(0, 1) = cv::Vec3f(0.48f, 0.48f, 0.5f);   // only two darker
    img.at<cv::Vec3f>(0, 2) = cv::Vec3f(0.6f, 0.6f, 0.6f);     // brighter
    img.at<cv::Vec3f>(1, 3) = cv::Vec3f(0.2f, 0.2f, 0.2f);

    // The mask has one float channel and keeps the 4 columns and 2 rows; a pixel is 1 only where
    // all three channels are darker than the marker-free image by enough, so the two-channel and
    // brighter pixels stay 0.
    const cv::Mat bin = convertMarkerEnhance(img, free);
    EXPECT_EQ(bin.type(), CV_32FC1);
    EXPECT_EQ(bin.size(), cv::Size(4, 2));
    EXPECT_EQ(bin.at<float>(0, 0), 1.0f);
    EXPECT_EQ(bin.at<float>(0, 1), 0.0f);
    EXPECT_EQ(bin.at<float>(0, 2), 0.0f);
    EXPECT_EQ(bin.at<float>(0, 3), 0.0f);  // equal
    EXPECT_EQ(bin.at<float>(1, 3), 1.0f);

    // The comparison includes the threshold itself.
    const cv::Mat at = convertMarkerEnhance(filled(0.25f, 1, 1), filled(0.5f, 1, 1), -0.5);
    // Following the d = −0.04 figure above, channels 0.25 below the reference give d = −0.5, equal
    // to this threshold, and still count; against −0.6 the same pixel does not.
    EXPECT_EQ(at.at<float>(0, 0), 1.0f);
    const cv::Mat above = convertMarkerEnhance(filled(0.25f, 1, 1), filled(0.5f, 1, 1), -0.6);
    EXPECT_EQ(above.at<float>(0, 0), 0.0f);
}

// With no blob the optional outputs stay empty but the centre list still holds one (0, 0), and
// detectMarker turns that into a single zero row.
TEST(MarkerRegions, NoBlobGivesTheOriginAlone) {
    const cv::Mat empty = cv::Mat::zeros(60, 40, CV_32F);
    const MarkerRegions r = _extractMarkerRegions(empty);
    EXPECT_FALSE(r.contours);
    EXPECT_FALSE(r.boxes);
    EXPECT_FALSE(r.areas);
    ASSERT_EQ(r.centres.size(), 1u);
    EXPECT_EQ(r.centres[0], cv::Point(0, 0));

    const cv::Mat centres = detectMarker(empty, 80, cv::Size(40, 60));
    ASSERT_EQ(centres.rows, 1);
    EXPECT_EQ(centres.at<int>(0, 0), 0);
    EXPECT_EQ(centres.at<int>(0, 1), 0);

    // A value of exactly 0.3 is not part of the mask; just above it is.
    cv::Mat faint = cv::Mat::zeros(60, 40, CV_32F);
    faint(cv::Rect(10, 10, 10, 10)).setTo(0.3f);
    // The second argument is the minimum area; with 1, only the strict greater-than-0.3 mask test
    // decides whether the square is seen.
    EXPECT_FALSE(_extractMarkerRegions(faint, 1).contours);
    faint(cv::Rect(10, 10, 10, 10)).setTo(0.3001f);
    EXPECT_EQ(_extractMarkerRegions(faint, 1).centres.size(), 1u);
}

// A box is kept only if its area is strictly above min_area and neither side reaches four times
// the other; refused boxes still count among the contours, while centres and areas follow the kept
// boxes.
TEST(MarkerRegions, BoxFilterIsStrict) {
    struct Case {
        cv::Rect box;
        double min_area;
        bool kept;
    } cases[] = {
        {{10, 20, 5, 4}, 19, true},    // 20 > 19
        {{10, 20, 5, 4}, 20, false},   // area equal to min_area
        {{10, 20, 20, 5}, 10, false},  // exactly four times as wide as high
        {{10, 20, 19, 5}, 10, true},
        {{10, 20, 5, 20}, 10, false},  // exactly four times as high as wide
        {{10, 20, 5, 19}, 10, true},
    };
    for (const auto& c : cases) {
        cv::Mat img = cv::Mat::zeros(80, 60, CV_32F);
        img(c.box).setTo(1.0f);
        const MarkerRegions r = _extractMarkerRegions(img, c.min_area);
        ASSERT_TRUE(r.contours) << c.box;
        EXPECT_EQ(r.contours->size(), 1u);
        EXPECT_EQ(r.boxes->size(), c.kept ? 1u : 0u) << c.box << " min_area " << c.min_area;
        EXPECT_EQ(r.centres.size(), r.boxes->size());
        EXPECT_EQ(r.areas->size(), r.boxes->size());
        if (c.kept) {
            EXPECT_EQ(r.areas->front(), c.box.area());
        }
    }
    cv::Mat img = cv::Mat::zeros(80, 60, CV_32F);
    img(cv::Rect(10, 20, 5, 4)).setTo(1.0f);
    // The 5 × 4 blob covers x 10 to 14 and y 20 to 23, and its centre comes out as (12, 22).
    EXPECT_EQ(_extractMarkerRegions(img, 1).centres.at(0), cv::Point(12, 22));
}

TEST(MarkerRegions, DetectMarkerResizesAndReturnsRows) {
    // Two blobs in a 24 x 12 image, detected in a frame twice as large.
    cv::Mat bin = cv::Mat::zeros(24, 12, CV_32F);
    bin(cv::Rect(2, 2, 4, 4)).setTo(1.0f);
    bin(cv::Rect(6, 14, 4, 4)).setTo(1.0f);
    // The mask is 12 wide and 24 high and cv::Size(24, 48) doubles both, so blob centres near (4,
    // 4) and (8, 16) land near (8, 8) and (16, 32); the 1.5-pixel tolerance absorbs rounding and
    // either row order passes.
    const cv::Mat centres = detectMarker(bin, 10, cv::Size(24, 48));
    EXPECT_EQ(centres.type(), CV_32S);
    ASSERT_EQ(centres.rows, 2);
    ASSERT_EQ(centres.cols, 2);
    std::vector<cv::Point> found{{centres.at<int>(0, 0), centres.at<int>(0, 1)},
                                 {centres.at<int>(1, 0), centres.at<int>(1, 1)}};
    for (const cv::Point expected : {cv::Point(8, 8), cv::Point(16, 32)}) {
        bool near = false;
        for (const auto& p : found) near = near || cv::norm(p - expected) <= 1.5;
        EXPECT_TRUE(near) << expected;
    }
    // Every blob refused: no rows at all.
    EXPECT_EQ(detectMarker(bin, 1000, cv::Size(24, 48)).rows, 0);
}

// Output column c takes input column 2 − c with x replaced by width − x and y kept, so the x = 0
// point of input column 0 becomes (400, 100) in column 2; the input lattice is left untouched.
TEST(Conversions, MarkerToFemMirrorsCoordinatesAndColumns) {
    cv::Mat lattice(2, 3, CV_32SC2);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) lattice.at<cv::Vec2i>(r, c) = cv::Vec2i(c * 10, 100 + r);
    const cv::Mat before = lattice.clone();

    const cv::Mat fem = convertMarkerToFem(lattice, cv::Size(400, 700));
    EXPECT_EQ(fem.type(), CV_32FC2);
    EXPECT_EQ(fem.size(), lattice.size());
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 3; ++c) {
            const cv::Vec2i src = lattice.at<cv::Vec2i>(r, 2 - c);
            EXPECT_EQ(fem.at<cv::Vec2f>(r, c), cv::Vec2f(400.0f - src[0], src[1]));
        }
    }
    EXPECT_EQ(fem.at<cv::Vec2f>(0, 2), cv::Vec2f(400.0f, 100.0f));  // x = 0 in column 0
    EXPECT_EQ(cv::norm(lattice, before, cv::NORM_INF), 0.0);
}
