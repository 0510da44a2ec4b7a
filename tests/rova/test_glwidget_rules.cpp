// The viewer widgets' arithmetic, without a display: colour lookup by name, the point cloud's
// sampling grid, the arrows' colour by length and the channel choice.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "rova/GLWidgets.h"
#include "utils/errors.h"
#include "utils/media/colormap.h"

namespace {

cv::Vec3f table_row(const cv::Mat& table, int row) {
    return {table.at<float>(row, 0), table.at<float>(row, 1), table.at<float>(row, 2)};
}

cv::Vec3f row_of(const cv::Mat& colours, int row) { return table_row(colours, row); }

TEST(GetColor, OneRowPerElementFromTheNamedTable) {
    const cv::Mat table = tavex::coolwarm_data();
    // -0.5 and 1.5 clip to the first and the last row; 1 is the last row; 0.5 is row 63.
    const cv::Mat values = (cv::Mat_<double>(2, 3) << -0.5, 1.5, 1.0, 0.5, 0.0, 0.999);
    const cv::Mat colours = rova::get_color(values);
    ASSERT_EQ(colours.size(), cv::Size(3, 6));
    const int expected_rows[] = {0, 127, 127, 63, 0, 126};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(row_of(colours, i), table_row(table, expected_rows[i])) << i;
    EXPECT_EQ(cv::norm(colours, rova::get_color(values, "coolwarm"), cv::NORM_INF), 0.0);

    // Every element of a three-channel image is coloured, pixel by pixel, channel by channel.
    cv::Mat img(2, 4, CV_32FC3, cv::Scalar(0.0, 1.0, 0.5));
    const cv::Mat jet = rova::get_color(img, "jet");
    ASSERT_EQ(jet.rows, 24);
    EXPECT_EQ(row_of(jet, 23), table_row(tavex::jet_data(), 63));
    EXPECT_EQ(row_of(jet, 21), table_row(tavex::jet_data(), 0));
    EXPECT_EQ(row_of(jet, 4), table_row(tavex::jet_data(), 127));

    EXPECT_THROW(rova::get_color(values, "hot"), tavex::AttributeError);
}

TEST(SampleIndices, SpreadEvenlyWithTheLastOnTheEdge) {
    const std::vector<int> cols = rova::sample_indices(640, 40);
    ASSERT_EQ(cols.size(), 40u);
    EXPECT_EQ(std::vector<int>(cols.begin(), cols.begin() + 4), (std::vector<int>{0, 16, 32, 49}));
    // 13 * (639 / 39) is just below 213 in double precision.
    EXPECT_EQ(cols[13], 212);
    EXPECT_EQ(cols[26], 425);
    EXPECT_EQ(cols.back(), 639);

    EXPECT_EQ(rova::sample_indices(3, 5), (std::vector<int>{0, 0, 1, 1, 2}));  // repeats
    EXPECT_EQ(rova::sample_indices(640, 1), std::vector<int>{0});
    EXPECT_TRUE(rova::sample_indices(640, 0).empty());
    EXPECT_THROW(rova::sample_indices(640, -1), tavex::ValueError);
}

TEST(ArrowColors, AutumnByTheFullLength) {
    const cv::Mat table = tavex::autumn_data();
    // Lengths 0, 15, 40, 80 and 15 along z alone: 0.8 - L / 50 gives rows 101, 63, 0, 0, 63.
    const cv::Mat start = cv::Mat::zeros(5, 3, CV_64F) + 7;
    cv::Mat end = start.clone();
    end.at<double>(1, 0) += 9;
    end.at<double>(1, 1) += 12;
    end.at<double>(2, 1) += 40;
    end.at<double>(3, 0) -= 80;
    end.at<double>(4, 2) += 15;
    const cv::Mat colours = rova::arrow_colors(start, end);
    ASSERT_EQ(colours.size(), cv::Size(3, 5));
    const int expected_rows[] = {101, 63, 0, 0, 63};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(row_of(colours, i), table_row(table, expected_rows[i])) << i;

    // Points as one three-channel column of float work the same.
    const cv::Mat packed = start.reshape(3, 5);
    cv::Mat packed_f;
    packed.convertTo(packed_f, CV_32F);
    EXPECT_EQ(row_of(rova::arrow_colors(packed_f, end), 1), table_row(table, 63));

    EXPECT_THROW(rova::arrow_colors(start, end.rowRange(0, 4)), tavex::ValueError);
    EXPECT_THROW(rova::arrow_colors(cv::Mat::zeros(2, 2, CV_64F), end), tavex::ValueError);
}

TEST(PickChannel, APlaneOfAnImageOrTheMapItself) {
    cv::Mat img(2, 5, CV_16UC3, cv::Scalar(1, 2, 3));
    const cv::Mat third = rova::pick_channel(img, 2);
    ASSERT_EQ(third.channels(), 1);
    EXPECT_EQ(third.at<uint16_t>(1, 4), 3);
    EXPECT_EQ(rova::pick_channel(img, -3).at<uint16_t>(0, 0), 1);
    EXPECT_THROW(rova::pick_channel(img, 3), tavex::IndexError);

    const cv::Mat map(4, 5, CV_32F, cv::Scalar(9));
    EXPECT_EQ(rova::pick_channel(map, 2).data, map.data);  // channel unused, nothing copied
    // A map three wide reads as three-channel pixels; its plane is no map.
    EXPECT_THROW(rova::pick_channel(cv::Mat(4, 3, CV_32F), 0), tavex::ValueError);
    EXPECT_THROW(rova::pick_channel(cv::Mat(4, 4, CV_32FC2), 0), tavex::ValueError);
}

}  // namespace
