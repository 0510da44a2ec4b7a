// Five fixed colour maps of 128 entries that turn values normalised to 0..1 into red-green-blue
// colours (red first, unlike the kit's BGR images).
#pragma once

#include <string_view>

#include <opencv2/core.hpp>

namespace tavex {

// The lookup of every map: clip each value to [0, 1] in its own element type, multiply by 127 in
// that type, truncate, and take that table row; no interpolation. Integer input can only give entry
// 0 or 127. NaN gives entry 0.
//
// A Mat of any numeric depth gives a Mat of the same size whose channels are the input's channels
// times three (an H x W map gives H x W x 3); the element type is the table's: float for viridis,
// coolwarm, jet and autumn, double for yellow_red. A single number gives one colour.
class cm {
public:
    static cv::Mat viridis(const cv::Mat& data);
    static cv::Mat coolwarm(const cv::Mat& data);
    static cv::Mat jet(const cv::Mat& data);
    static cv::Mat autumn(const cv::Mat& data);
    static cv::Mat yellow_red(const cv::Mat& data);

    static cv::Vec3f viridis(double value);
    static cv::Vec3f coolwarm(double value);
    static cv::Vec3f jet(double value);
    static cv::Vec3f autumn(double value);
    static cv::Vec3d yellow_red(double value);

    using MapFunction = cv::Mat (*)(const cv::Mat&);
    // The map of that name ("viridis", "coolwarm", "jet", "autumn", "yellow_red"); AttributeError
    // for any other name.
    static MapFunction by_name(std::string_view name);
};

// The tables, 128 x 3 one-channel Mats (CV_32F, yellow_red CV_64F); each call returns a copy.
cv::Mat viridis_data();
cv::Mat coolwarm_data();
cv::Mat jet_data();
cv::Mat autumn_data();
cv::Mat yellow_red_data();

}  // namespace tavex
