// Synthetic gel images for the inference tests and benchmarks.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace tavex::testing {

// A grey gel image (float, 0..1, BGR) with a lattice of dark marker dots of radius 2 every 16
// pixels from (20, 20), shifted by (dx, dy) pixels. Each dot then lies wholly inside one flow cell
// window of even index of the sample flow network.
inline cv::Mat gel_image(int h, int w, double dx = 0, double dy = 0) {
    cv::Mat img(h, w, CV_32FC3, cv::Scalar(0.55, 0.6, 0.65));
    for (int y = 20; y < h - 8; y += 16) {
        for (int x = 20; x < w - 8; x += 16) {
            cv::circle(img, cv::Point2d(x + dx, y + dy), 2, cv::Scalar(0.1, 0.1, 0.1), cv::FILLED);
        }
    }
    return img;
}

// The binary marker map of a gel image: 1 on the dots, 0 elsewhere (one channel).
inline cv::Mat marker_map(const cv::Mat& gel) {
    cv::Mat grey, map;
    cv::extractChannel(gel, grey, 0);
    cv::threshold(grey, map, 0.3, 1.0, cv::THRESH_BINARY_INV);
    return map;
}

}  // namespace tavex::testing
