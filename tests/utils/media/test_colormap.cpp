/*
 * Tests the colour maps: each value is clipped to [0, 1], multiplied by 127 and truncated to pick
 * one of 128 table rows, so negatives and NaN land on entry 0. Each map turns an n-channel matrix
 * into 3n float channels, and by_name resolves a name to the map function, throwing for an unknown
 * one. The stored tables are also checked directly, by their shape and some known rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utils/errors.h"
#include "utils/media/colormap.h"

namespace tavex {
namespace {

// Converts byte components to the [0, 1] floats the maps return; EXPECT_EQ compares exactly, so
// this relies on the same float division as the table entries.
cv::Vec3f rgb255(int r, int g, int b) {
    return cv::Vec3f(static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f,
                     static_cast<float>(b) / 255.0f);
}

// Reads one table row of three float columns as a colour.
cv::Vec3f row_of(const cv::Mat& table, int i) {
    return cv::Vec3f(table.at<float>(i, 0), table.at<float>(i, 1), table.at<float>(i, 2));
}

TEST(ColourMaps, ValuesPickTruncatedEntriesOfTheStoredTables) {
    struct Case {
        cm::MapFunction map;
        double value;
        cv::Vec3f expected;
    };
    // Examples: 0.5 × 127 = 63.5 truncates to entry 63, -3 clips to entry 0 and 5 to entry 127;
    // autumn at 33/127 lands on entry 33, whose green is 65, one of the off-by-one rows checked
    // below.
    for (const Case& c : {
             Case{cm::by_name("viridis"), 0.0, rgb255(0x44, 0x01, 0x54)},
             Case{cm::by_name("viridis"), -3.0, rgb255(0x44, 0x01, 0x54)},
             Case{cm::by_name("viridis"), 1.0, rgb255(0xFD, 0xE7, 0x24)},
             Case{cm::by_name("jet"), 0.0, rgb255(0, 0, 0x7F)},
             Case{cm::by_name("jet"), 5.0, rgb255(0x7F, 0, 0)},
             Case{cm::by_name("coolwarm"), 0.5, rgb255(0xDB, 0xDC, 0xDE)},  // 63.5 -> entry 63
             Case{cm::by_name("coolwarm"), 0.999,
                  rgb255(0xB6, 0x0D, 0x28)},  // 126.873 -> entry 126
             Case{cm::by_name("autumn"), 33.0 / 127, rgb255(0xFF, 65, 0)},
             Case{cm::by_name("jet"), std::numeric_limits<double>::quiet_NaN(), rgb255(0, 0, 0x7F)},
         }) {
        cv::Mat one(1, 1, CV_64F, cv::Scalar(c.value));
        cv::Mat out = c.map(one);
        ASSERT_EQ(out.type(), CV_32FC3);
        EXPECT_EQ(out.at<cv::Vec3f>(0, 0), c.expected) << c.value;
    }
    EXPECT_EQ(cm::viridis(1.0), rgb255(0xFD, 0xE7, 0x24));
    EXPECT_EQ(cm::jet(0.0), rgb255(0, 0, 0x7F));
}

TEST(ColourMaps, EveryStepOfOneOver127HitsItsEntry) {
    for (auto [name, table] :
         {std::pair{"viridis", viridis_data()}, std::pair{"coolwarm", coolwarm_data()},
          std::pair{"jet", jet_data()}, std::pair{"autumn", autumn_data()}}) {
        cm::MapFunction map = cm::by_name(name);
        cv::Mat values(1, 128, CV_64F);
        // The test expects each k/127, multiplied back by 127, to land on entry k and not one
        // below it.
        for (int k = 0; k < 128; ++k) values.at<double>(0, k) = k / 127.0;
        cv::Mat out = map(values);
        for (int k = 0; k < 128; ++k) EXPECT_EQ(out.at<cv::Vec3f>(0, k), row_of(table, k)) << k;
    }
}

TEST(ColourMaps, TablesHoldTheirKnownShape) {
    cv::Mat autumn = autumn_data();
    ASSERT_EQ(autumn.rows, 128);
    ASSERT_EQ(autumn.cols, 3);
    for (int i = 0; i < 128; ++i) {
        // Rows 33, 37, …, 61 have a green one under 2i; rows from 64 on have 2i + 1. For example,
        // i = 37 gives 73 and i = 64 gives 129.
        bool off_by_one = i < 64 && i % 4 == 1 && i >= 33;
        int green = i < 64 ? 2 * i - (off_by_one ? 1 : 0) : 2 * i + 1;
        EXPECT_EQ(row_of(autumn, i), rgb255(255, green, 0)) << i;
    }
    EXPECT_EQ(row_of(coolwarm_data(), 64), rgb255(0xDE, 0xDB, 0xDA));
    EXPECT_EQ(row_of(jet_data(), 47), rgb255(0x0F, 0xF8, 0xE7));
    EXPECT_EQ(row_of(viridis_data(), 100), rgb255(0x72, 0xCF, 0x55));
    EXPECT_EQ(viridis_data().at<float>(127, 0) * 255.0f, 253.0f);
}

TEST(ColourMaps, YellowRedIsADoubleRamp) {
    EXPECT_EQ(cm::yellow_red(0.0), cv::Vec3d(1, 1, 0));
    EXPECT_EQ(cm::yellow_red(1.0), cv::Vec3d(1, 0, 0));
    cv::Vec3d half = cm::yellow_red(0.5);
    EXPECT_EQ(half[0], 1.0);
    // 0.5 gives 64/127 rather than 0.5, consistent with entry 63 of a 128-step ramp whose green is
    // (127 − i)/127.
    EXPECT_DOUBLE_EQ(half[1], 64.0 / 127.0);
    EXPECT_EQ(half[2], 0.0);
    // Matrix input to yellow_red gives CV_64FC3, not the CV_32FC3 of the tables' maps.
    EXPECT_EQ(cm::yellow_red(cv::Mat(2, 2, CV_32F, cv::Scalar(0.2f))).type(), CV_64FC3);
}

TEST(ColourMaps, ShapesAndElementTypes) {
    cv::Mat depth(4, 5, CV_32F, cv::Scalar(0.25f));
    cv::Mat colours = cm::coolwarm(depth);
    EXPECT_EQ(colours.size(), cv::Size(5, 4));
    EXPECT_EQ(colours.type(), CV_32FC3);

    // Integer input is clipped as integers: only entries 0 and 127.
    cv::Mat ints = (cv::Mat_<int>(1, 5) << -3, 0, 1, 2, 100);
    cv::Mat out = cm::jet(ints);
    EXPECT_EQ(out.type(), CV_32FC3);
    EXPECT_EQ(out.at<cv::Vec3f>(0, 0), cm::jet(0.0));
    EXPECT_EQ(out.at<cv::Vec3f>(0, 1), cm::jet(0.0));
    for (int i = 2; i < 5; ++i) EXPECT_EQ(out.at<cv::Vec3f>(0, i), cm::jet(1.0));

    // A two-channel map gives three colour components per channel, channel by channel.
    cv::Mat two(1, 1, CV_64FC2, cv::Scalar(0.0, 1.0));
    cv::Mat pair = cm::viridis(two);
    ASSERT_EQ(pair.type(), CV_32FC(6));
    cv::Vec<float, 6> both = pair.at<cv::Vec<float, 6>>(0, 0);
    EXPECT_EQ(both[0], cm::viridis(0.0)[0]);
    EXPECT_EQ(both[3], cm::viridis(1.0)[0]);

    EXPECT_TRUE(cm::viridis(cv::Mat(0, 1, CV_32F)).empty());
    // by_name returns a plain function pointer, equal to the address of the named map.
    EXPECT_EQ(cm::by_name("jet"), static_cast<cm::MapFunction>(&cm::jet));
    EXPECT_THROW(cm::by_name("plasma"), AttributeError);
}

}  // namespace
}  // namespace tavex
