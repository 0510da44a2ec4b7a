// The digest decode_probe gives the pixels of a picture it read, so that a test can compare them
// with a picture of its own: FNV-1a over the pixels, row by row, in hex.
#pragma once

#include <cstdint>
#include <cstdio>
#include <opencv2/core.hpp>
#include <string>

namespace tavex::testing {

inline std::string picture_digest(const cv::Mat& m) {
    std::uint64_t h = 14695981039346656037ULL;
    const std::size_t row = m.cols * m.elemSize();
    for (int y = 0; y < m.rows; ++y)
        for (std::size_t i = 0; i < row; ++i)
            h = (h ^ m.ptr<unsigned char>(y)[i]) * 1099511628211ULL;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

}  // namespace tavex::testing
