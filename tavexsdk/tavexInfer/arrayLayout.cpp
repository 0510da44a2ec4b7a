/*
 * Converts between OpenCV images, which interleave channels per pixel, and the planar, batch-first
 * arrays of the inference runtimes. Inputs go out either as a float16 copy split into channel
 * planes or as a reshaped view of the image. Outputs come back by first dropping every axis of
 * length 1 and then, for channels-last results, interleaving the planes into an H x W x C matrix.
 * Buffers from the pool hold the converted data.
 */
#include "tavexInfer/arrayLayout.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "utils/errors.h"
#include "utils/media/bufferPool.h"

namespace tavex::infer {

namespace {

// e.g. {1, 3, 256} gives "(1, 3, 256)"; a single axis keeps its separator, so {3} gives "(3, )".
std::string shape_text(const std::vector<int64_t>& shape) {
    std::string out = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        out += std::to_string(shape[i]);
        if (shape.size() == 1 || i + 1 < shape.size()) out += ", ";
    }
    return out + ")";
}

void check_image(const cv::Mat& image) {
    // A multi-channel image still has two dimensions in cv::Mat, so only empty or
    // higher-dimensional matrices fail.
    if (image.empty() || image.dims != 2) {
        throw ValueError("expected an image of H x W x C, got " +
                         (image.empty() ? std::string("an empty matrix")
                                        : std::to_string(image.dims) + " dimensions"));
    }
}

// Moves raw elements of a given width, so any element type of that width passes unchanged; e.g.
// with 3 channels and 4 pixels, plane 1 starts at in + 4 and its pixel 2 goes to out[2 * 3 + 1] =
// out[7].
template <class T>
void planar_to_interleaved(const void* src, void* dst, std::size_t channels, std::size_t pixels) {
    const T* in = static_cast<const T*>(src);
    T* out = static_cast<T*>(dst);
    for (std::size_t c = 0; c < channels; ++c) {
        const T* plane = in + c * pixels;
        for (std::size_t i = 0; i < pixels; ++i) out[i * channels + c] = plane[i];
    }
}

}  // namespace

NdArray to_nchw_half(const cv::Mat& image) {
    check_image(image);
    const int channels = image.channels();
    const int h = image.rows, w = image.cols;
    // Converted to float16 in place, then dealt out to the planes of the tensor; both buffers
    // come from the pool, the tensor's kept alive by the array.
    cv::Mat half = pooled_output();
    // convertTo keeps the channel count, giving an interleaved float16 image of the same size.
    image.convertTo(half, CV_16F);
    // The tensor is a single-channel matrix of channel planes stacked by rows; e.g. with h of 480,
    // plane 1 is rows 480 to 959.
    auto tensor = std::make_shared<cv::Mat>(pooled_mat(channels * h, w, CV_16FC1));
    std::vector<cv::Mat> planes;
    for (int c = 0; c < channels; ++c) planes.push_back(tensor->rowRange(c * h, (c + 1) * h));
    // The row ranges share the tensor's memory, so split writes straight into it.
    cv::split(half, planes);
    // The aliasing shared_ptr points at the pixel data while keeping the matrix, and so its pooled
    // buffer, alive.
    return NdArray(DType::F16, {1, channels, h, w}, std::shared_ptr<void>(tensor, tensor->data),
                   tensor->data);
}

NdArray to_nhwc_view(const cv::Mat& image) {
    check_image(image);
    NdArray array = NdArray::from_mat(image);
    // Only a batch axis of 1 is added in front of height, width and channels.
    return array.reshape({1, image.rows, image.cols, image.channels()});
}

cv::Mat squeezed_to_mat(const NdArray& output, bool channels_last) {
    std::vector<int64_t> shape;
    for (int64_t d : output.shape()) {
        // Dropping length-1 axes also drops a height, width or channel count of 1, which changes
        // the axis count checked below.
        if (d != 1) shape.push_back(d);
    }
    const std::size_t want = channels_last ? 3 : 2;
    if (shape.size() != want) {
        throw ValueError("network output of shape " + shape_text(output.shape()) + " has " +
                         std::to_string(shape.size()) + " axes longer than 1, expected " +
                         std::to_string(want));
    }
    if (!channels_last) return output.reshape(shape).to_mat();

    // e.g. an output of (1, 3, 256, 256) squeezes to (3, 256, 256): 3 channels of 65536 pixels,
    // giving a 256 x 256 x 3 matrix.
    const auto channels = static_cast<std::size_t>(shape[0]);
    const auto pixels = static_cast<std::size_t>(shape[1] * shape[2]);
    NdArray hwc(output.dtype(), {shape[1], shape[2], shape[0]});
    // Copying by element width moves float and integer types alike without converting them.
    switch (output.itemsize()) {
        case 1:
            planar_to_interleaved<uint8_t>(output.data(), hwc.data(), channels, pixels);
            break;
        case 2:
            planar_to_interleaved<uint16_t>(output.data(), hwc.data(), channels, pixels);
            break;
        case 4:
            planar_to_interleaved<uint32_t>(output.data(), hwc.data(), channels, pixels);
            break;
        case 8:
            planar_to_interleaved<uint64_t>(output.data(), hwc.data(), channels, pixels);
            break;
        default:
            throw TypeError("unsupported element size");
    }
    return hwc.to_mat();
}

cv::Mat squeezed_to_float(const NdArray& output, bool channels_last) {
    std::vector<int64_t> shape;
    for (int64_t d : output.shape()) {
        if (d != 1) shape.push_back(d);
    }
    const std::size_t want = channels_last ? 3 : 2;
    const int depth = dtype_cv_depth(output.dtype());
    if (shape.size() != want || depth < 0) {
        // squeezed_to_mat gives the error of a wrong shape; an element type OpenCV lacks is
        // rearranged first.
        cv::Mat out = pooled_output();
        squeezed_to_mat(output, channels_last).convertTo(out, CV_32F);
        return out;
    }
    const int channels = channels_last ? static_cast<int>(shape[0]) : 1;
    // Without channels_last the two squeezed axes are height and width, so the last two positions
    // are read in both cases.
    const int h = static_cast<int>(shape[want - 2]), w = static_cast<int>(shape[want - 1]);
    // The planes as matrices over the runtime's buffer, merged and widened into pooled buffers.
    auto* base = static_cast<uchar*>(const_cast<void*>(output.data()));
    // e.g. a float16 output of 256 x 256 has planes of 256 * 256 * 2 = 131072 bytes.
    const std::size_t plane_bytes = static_cast<std::size_t>(h) * w * output.itemsize();
    std::vector<cv::Mat> planes;
    for (int c = 0; c < channels; ++c) {
        planes.emplace_back(h, w, CV_MAKETYPE(depth, 1), base + c * plane_bytes);
    }
    cv::Mat out = pooled_output();
    if (channels == 1) {
        // A single plane needs no merge and is widened straight into the pooled output.
        planes[0].convertTo(out, CV_32F);
        return out;
    }
    cv::Mat merged = pooled_output();
    // merge interleaves the planes before they are widened to float32.
    cv::merge(planes, merged);
    merged.convertTo(out, CV_32F);
    return out;
}

}  // namespace tavex::infer
