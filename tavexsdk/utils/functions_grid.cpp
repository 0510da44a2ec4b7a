/*
 * Bilinear interpolation from a rectilinear source grid to arbitrary destination points, and
 * rendering of a two-dimensional array as an image of text cells. GridInterpolator's constructor
 * checks both axes, finds each destination point's cell once and stores four corner node indices
 * and four weights per point. interp then reuses them for any data laid out as (rows, cols[, m]),
 * handing the work to gather. Both draw_array_on_image overloads check their input's shape, then
 * pass draw_table a callback that gives each cell's text, either a formatted number or the string
 * itself.
 */
#include "utils/functions_grid.h"

#include <algorithm>
#include <string>

#include <opencv2/imgproc.hpp>

#include "utils/errors.h"
#include "utils/value/text.h"
#include "utils/value/value.h"

namespace tavex {
namespace {

// An array's shape as numpy would see it: the Mat's dimensions, then its channels when more than
// one.
std::vector<int> shape_of(const cv::Mat& mat) {
    // Channels count as a trailing dimension, so a 2-D Mat with 3 channels gives {rows, cols, 3}.
    std::vector<int> shape(mat.size.p, mat.size.p + mat.dims);
    if (mat.channels() > 1) shape.push_back(mat.channels());
    return shape;
}

// "(7, 12)", "(7,)"
std::string shape_text(const std::vector<int>& shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    // A single dimension keeps the trailing comma of a Python tuple: {7} gives "(7,)".
    return text + (shape.size() == 1 ? ",)" : ")");
}

// Flattens the coordinates of one axis to float, whatever their shape or type, and throws
// ValueError naming the axis unless there are at least two and they strictly increase. The clone
// makes the buffer continuous, so one pointer walk covers every element.
std::vector<float> axis_coordinates(cv::InputArray input, const char* name) {
    cv::Mat mat = input.getMat();
    std::vector<float> values;
    if (!mat.empty()) {
        cv::Mat as_float;
        mat.convertTo(as_float, CV_32F);
        as_float = as_float.isContinuous() ? as_float : as_float.clone();
        const float* p = as_float.ptr<float>();
        values.assign(p, p + as_float.total() * as_float.channels());
    }
    bool increasing = values.size() >= 2;
    for (std::size_t i = 0; increasing && i + 1 < values.size(); ++i) {
        increasing = values[i] < values[i + 1];  // also false for NaN
    }
    if (!increasing) {
        throw ValueError(std::string(name) +
                         " must hold at least 2 strictly increasing coordinates");
    }
    return values;
}

// The cell of coordinate v: (count of coordinates <= v) - 1, clamped to the cells that exist.
int cell_of(const std::vector<float>& grid, float v) {
    // Grid {0, 1, 2, 3}: v = 1.5 gives count 2, cell 1; v = -5 gives count 0, clamped to cell 0; v
    // = 10 gives count 4, clamped to cell 2. Points outside the grid therefore use the edge cell,
    // and their weights fall outside 0..1.
    int count = static_cast<int>(std::upper_bound(grid.begin(), grid.end(), v) - grid.begin());
    return std::clamp(count - 1, 0, static_cast<int>(grid.size()) - 2);
}

// For each point p and value j, writes the weighted sum of value j at its four corner nodes.
// `data` must be continuous, of type T, with m values per node in row-major node order; `idx` and
// `weights` hold four entries per point.
template <class T>
void gather(const cv::Mat& data, int m, const std::vector<int32_t>& idx,
            const std::vector<float>& weights, T* out) {
    const T* values = data.ptr<T>();
    const std::size_t points = idx.size() / 4;
    for (std::size_t p = 0; p < points; ++p) {
        const int32_t* corner = &idx[4 * p];
        const float* w = &weights[4 * p];
        for (int j = 0; j < m; ++j) {
            T sum = static_cast<T>(w[0]) * values[static_cast<std::size_t>(corner[0]) * m + j];
            sum += static_cast<T>(w[1]) * values[static_cast<std::size_t>(corner[1]) * m + j];
            sum += static_cast<T>(w[2]) * values[static_cast<std::size_t>(corner[2]) * m + j];
            sum += static_cast<T>(w[3]) * values[static_cast<std::size_t>(corner[3]) * m + j];
            out[p * m + j] = sum;
        }
    }
}

}  // namespace

GridInterpolator::GridInterpolator(cv::InputArray src_grid_x, cv::InputArray src_grid_y,
                                   cv::InputArray dst_pos) {
    cv::Mat points = dst_pos.getMat();
    const std::vector<int> shape = shape_of(points);
    // The 2 may be a trailing size-2 dimension or two channels, because shape_of appends channels.
    TAVEX_ASSERT(!shape.empty() && shape.back() == 2, "The last dimension of dst_pos must be 2");
    const std::vector<float> gx = axis_coordinates(src_grid_x, "src_grid_x");
    const std::vector<float> gy = axis_coordinates(src_grid_y, "src_grid_y");

    n_row_src_ = static_cast<int>(gy.size());
    n_col_src_ = static_cast<int>(gx.size());
    dst_shape_ = shape;
    // The trailing 2 is dropped: dst_pos of shape (5, 4, 2) gives point_shape_ (5, 4).
    point_shape_.assign(shape.begin(), shape.end() - 1);

    cv::Mat xy;
    points.convertTo(xy, CV_32F);
    xy = xy.isContinuous() ? xy : xy.clone();
    const float* p = xy.ptr<float>();
    const std::size_t count = xy.total() * xy.channels() / 2;
    dst_relate_idx_.resize(4 * count);
    dst_weights_.resize(4 * count);
    for (std::size_t i = 0; i < count; ++i) {
        const float x = p[2 * i];
        const float y = p[2 * i + 1];
        const int ix = cell_of(gx, x);
        const int iy = cell_of(gy, y);
        // Nodes are numbered row-major; the corners are stored in the order (ix, iy), (ix+1, iy),
        // (ix, iy+1), (ix+1, iy+1).
        const int32_t i00 = iy * n_col_src_ + ix;
        const int32_t i10 = (iy + 1) * n_col_src_ + ix;
        int32_t* idx = &dst_relate_idx_[4 * i];
        idx[0] = i00;
        idx[1] = i00 + 1;
        idx[2] = i10;
        idx[3] = i10 + 1;

        // Example: x1 = 0, x2 = 2, x = 0.5 and y1 = 0, y2 = 1, y = 0.25 give d = 2 and weights
        // 0.5625, 0.1875, 0.1875, 0.0625, which sum to 1. d is never zero because the axes
        // strictly increase.
        const float x1 = gx[ix], x2 = gx[ix + 1], y1 = gy[iy], y2 = gy[iy + 1];
        const float u1 = x - x1, u2 = x2 - x, v1 = y - y1, v2 = y2 - y;
        const float d = (x2 - x1) * (y2 - y1);
        float* w = &dst_weights_[4 * i];
        w[0] = (u2 * v2) / d;
        w[1] = (u1 * v2) / d;
        w[2] = (u2 * v1) / d;
        w[3] = (u1 * v1) / d;
    }
}

cv::Mat GridInterpolator::interp(const cv::Mat& src_data) const {
    const std::vector<int> shape = shape_of(src_data);
    TAVEX_ASSERT(shape.size() >= 2 && shape[0] == n_row_src_ && shape[1] == n_col_src_,
                 "The shape of src_data " + shape_text(shape) + " must be equal to src_grid " +
                     shape_text({n_row_src_, n_col_src_}));
    // m is the number of values per node: the channels of a 2-D Mat, or the third size of a
    // single-channel 3-D Mat.
    int m = 0;
    if (src_data.dims == 2) {
        m = src_data.channels();
    } else if (src_data.dims == 3 && src_data.channels() == 1) {
        m = src_data.size[2];
    } else {
        throw ValueError("cannot view src_data of shape " + shape_text(shape) + " as (" +
                         std::to_string(n_row_src_ * n_col_src_) + ", m)");
    }

    // 64-bit float and 32-bit integer data are interpolated in double; every other depth is
    // interpolated in float.
    const int depth = (src_data.depth() == CV_64F || src_data.depth() == CV_32S) ? CV_64F : CV_32F;
    cv::Mat values;
    src_data.convertTo(values, depth);
    values = values.isContinuous() ? values : values.clone();

    cv::Mat out;
    // One-dimensional points give an (n, m) single-channel result. Otherwise the result keeps the
    // point shape and carries m channels, which OpenCV caps at CV_CN_MAX.
    if (point_shape_.size() == 1) {
        out.create(point_shape_[0], m, CV_MAKETYPE(depth, 1));
    } else {
        if (m > CV_CN_MAX) throw ValueError("too many values per node for a multi-channel result");
        out.create(static_cast<int>(point_shape_.size()), point_shape_.data(),
                   CV_MAKETYPE(depth, m));
    }
    if (depth == CV_64F) {
        gather<double>(values, m, dst_relate_idx_, dst_weights_, out.ptr<double>());
    } else {
        gather<float>(values, m, dst_relate_idx_, dst_weights_, out.ptr<float>());
    }
    return out;
}

// ---- Array-to-image table

namespace {

template <class TextOf>
cv::Mat draw_table(int rows, int cols, const DrawArrayOptions& options, TextOf text_of) {
    int baseline = 0;
    const int text_height = cv::getTextSize(" ", cv::FONT_HERSHEY_SIMPLEX, options.font_scale,
                                            options.thickness, &baseline)
                                .height;
    // Each cell is the height of a space's text plus 10 pixels of padding.
    const int cell_height = text_height + 10;
    cv::Mat image = cv::Mat::zeros(rows * cell_height, cols * options.cell_width, CV_8UC1);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const cv::Point start(j * options.cell_width, i * cell_height);
            const cv::Point corner(start.x + options.cell_width, start.y + cell_height);
            // White fill first, then a one-pixel black border drawn over it; neighbouring cells
            // overlap on their shared edges.
            cv::rectangle(image, start, corner, cv::Scalar(255), cv::FILLED);
            cv::rectangle(image, start, corner, cv::Scalar(0), 1);
            // The text starts 5 pixels in from the left, with its baseline half the text height
            // below the cell's vertical centre.
            const cv::Point origin(start.x + 5, start.y + (cell_height + text_height) / 2);
            cv::putText(image, text_of(i, j), origin, cv::FONT_HERSHEY_SIMPLEX, options.font_scale,
                        cv::Scalar(0), options.thickness);
        }
    }
    return image;
}

// Integers print in decimal. 32-bit and 16-bit floats use the float32 repr and doubles use the
// Python float repr. Any other depth throws TypeError.
std::string element_text(const cv::Mat& array, int i, int j) {
    switch (array.depth()) {
        case CV_8U:
            return std::to_string(array.at<uint8_t>(i, j));
        case CV_8S:
            return std::to_string(array.at<int8_t>(i, j));
        case CV_16U:
            return std::to_string(array.at<uint16_t>(i, j));
        case CV_16S:
            return std::to_string(array.at<int16_t>(i, j));
        case CV_32S:
            return std::to_string(array.at<int32_t>(i, j));
        case CV_32F:
            return detail::float32_repr(array.at<float>(i, j));
        case CV_64F:
            return py_float_repr(array.at<double>(i, j));
        case CV_16F:
            return detail::float32_repr(static_cast<float>(array.at<cv::float16_t>(i, j)));
        default:
            throw TypeError("draw_array_on_image takes numbers or texts");
    }
}

}  // namespace

cv::Mat draw_array_on_image(const cv::Mat& array, const DrawArrayOptions& options) {
    if (array.dims != 2 || array.channels() != 1) {
        throw ValueError("draw_array_on_image needs a two-dimensional array, got shape " +
                         shape_text(shape_of(array)));
    }
    return draw_table(array.rows, array.cols, options,
                      [&](int i, int j) { return element_text(array, i, j); });
}

cv::Mat draw_array_on_image(const std::vector<std::vector<std::string>>& array,
                            const DrawArrayOptions& options) {
    const int rows = static_cast<int>(array.size());
    // An empty list gives a 0 by 0 image. Every row must match the first row's length.
    const int cols = rows > 0 ? static_cast<int>(array[0].size()) : 0;
    for (const auto& row : array) {
        if (static_cast<int>(row.size()) != cols) {
            throw ValueError("draw_array_on_image needs rows of equal length");
        }
    }
    return draw_table(rows, cols, options, [&](int i, int j) { return array[i][j]; });
}

}  // namespace tavex
