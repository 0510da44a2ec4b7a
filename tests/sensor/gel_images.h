// Synthetic gel images for the inference tests and benchmarks.
#pragma once

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tavexInfer/markerTracker.h"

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

// The object-enhanced difference (channels B, G, R) of a gel whose surface has slope `slope`
// and depth `depth` mm everywhere, as the sample recording's lights shade it (grey levels per
// unit slope along each light, per mm of depth).
inline cv::Mat shaded_difference(cv::Point2d slope, double depth) {
    const cv::Point2d lights[3] = {{-1.0, 0.0}, {0.0, -1.0}, {0.9, 0.45}};
    cv::Vec3f v;
    for (int c = 0; c < 3; ++c) {
        const double levels = 48.0 * slope.dot(lights[c]) + 18.0 * depth;
        v[c] = static_cast<float>(110.0 / 255.0 + 2.5 * levels / 255.0);
    }
    return cv::Mat(240, 144, CV_32FC3, cv::Scalar(v[0], v[1], v[2]));
}

// A binary map of the marker tracker's rest lattice at the 144 x 240 input (the pixels within 2.3
// of a dot's centre), each dot moved by move(rest point) pixels of the 400 x 700 marker frame.
template <class Move>
cv::Mat lattice_map(Move move) {
    const FlowTracker tracker("Halo", cv::Size(400, 700));
    cv::Mat map = cv::Mat::zeros(240, 144, CV_32FC1);
    for (int i = 0; i < FlowTracker::kRows; ++i)
        for (int j = 0; j < FlowTracker::kCols; ++j) {
            const cv::Vec2i r = tracker.grid_init().at<cv::Vec2i>(i, j);
            const cv::Point2d p = cv::Point2d(r[0], r[1]) + move(cv::Point2d(r[0], r[1]));
            const cv::Point2d at((p.x + 0.5) * 144 / 400 - 0.5, (p.y + 0.5) * 240 / 700 - 0.5);
            for (int y = cvFloor(at.y) - 3; y <= cvCeil(at.y) + 3; ++y)
                for (int x = cvFloor(at.x) - 3; x <= cvCeil(at.x) + 3; ++x)
                    if (std::hypot(x - at.x, y - at.y) <= 2.3) map.at<float>(y, x) = 1.0f;
        }
    return map;
}

}  // namespace tavex::testing
