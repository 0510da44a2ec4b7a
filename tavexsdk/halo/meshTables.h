// Helpers shared by the mesh kernels: mesh arrays arrive as n x k tables, either k columns of one
// channel or one column of k channels, and face indices come from outside data, so each one is
// range-checked before it is used to address a vertex.
#pragma once

#include <opencv2/core.hpp>

#include <string>

#include "utils/errors.h"

namespace tavex::detail {

// The array as a continuous single-channel table of a.rows rows.
inline cv::Mat table_rows(const cv::Mat& a, const char* name) {
    if (a.dims > 2) {
        throw ValueError(std::string(name) + " must be a two-dimensional array");
    }
    cv::Mat t = a.isContinuous() ? a : a.clone();
    return t.empty() ? cv::Mat(a.rows, a.cols * a.channels(), a.depth()) : t.reshape(1, a.rows);
}

// The first `used` columns of an integer index table must each name one of `count` rows; negative
// values are refused rather than wrapped around. Returns the table as int32.
inline cv::Mat index_table(const cv::Mat& indices, int min_cols, int used, int count,
                           const char* name) {
    cv::Mat t = table_rows(indices, name);
    if (t.rows == 0) return cv::Mat(0, std::max(t.cols, min_cols), CV_32S);
    if (t.cols < min_cols) {
        throw ValueError(std::string(name) + " must have at least " + std::to_string(min_cols) +
                         " columns");
    }
    if (t.depth() == CV_32F || t.depth() == CV_64F || t.depth() == CV_16F) {
        throw TypeError(std::string(name) + " must hold integers");
    }
    if (t.depth() != CV_32S) t.convertTo(t, CV_32S);
    for (int r = 0; r < t.rows; ++r) {
        const int* row = t.ptr<int>(r);
        for (int k = 0; k < used; ++k) {
            if (row[k] < 0 || row[k] >= count) {
                throw IndexError("index " + std::to_string(row[k]) +
                                 " is out of bounds for axis 0 with size " + std::to_string(count));
            }
        }
    }
    return t;
}

}  // namespace tavex::detail
