// The image representations of the processing graph and the conversions between them: the 8-bit
// rectified frame, the float image at inference size (CV_32FC3, 0..1), the marker-free and
// object-enhanced images, the binary marker image (H x W, one channel, exactly 0 or 1), depth, the
// marker flow field, the unordered marker centres and the marker lattice in the orientation of the
// finite-element model. All functions are stateless and leave their inputs unchanged.
//
// Sizes are (width, height) pairs handed to cv::resize unchanged. Images made here take their
// buffers from the kit's buffer pool (utils/media/bufferPool.h).
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

namespace tavex {

class InferBase;

// The object-enhancing gain and offset: equal images come out at 110/255.
inline constexpr float kObjectEnhanceGain = 2.5f;
inline constexpr float kObjectEnhanceOffset = 110.0f / 255.0f;

// The frame resized (bilinear) to `infer_size` and divided by 255 as float32: an 8-bit frame is
// resized first, in 8 bits; a frame of another depth is converted first.
cv::Mat convertUint8ToInfer(const cv::Mat& img_uint8, cv::Size infer_size);

// `img` resized (bilinear) to `src_size`, same element type.
cv::Mat convertOriginSize(const cv::Mat& img, cv::Size src_size);

// The engine's marker-free image of a float image.
cv::Mat convertMarkerFree(InferBase& infer_engine, const cv::Mat& img_float);

// clip((img_marker_free - ref_img) * 2.5 + 110/255, 0, 1), float32.
cv::Mat convertObjectEnhance(const cv::Mat& img_marker_free, const cv::Mat& ref_img);

// 1.0 where (img_float - img_marker_free) * 2 <= threshold in every channel, else 0.0: an H x W
// float32 image with one channel.
cv::Mat convertMarkerEnhance(const cv::Mat& img_float, const cv::Mat& img_marker_free,
                             double threshold = -0.025);

// The engine's depth map of an object-enhanced image.
cv::Mat convertDepth(InferBase& infer_engine, const cv::Mat& img_obj_enhance);

// The engine's marker flow field of a binary marker image against the reference's.
cv::Mat predictMarker(InferBase& infer_engine, const cv::Mat& img_marker_enhance,
                      const cv::Mat& img_ref_binary);

// The centres of the marker blobs of a binary marker image resized to `grid_coord_size`: an N x 2
// int32 array of (x, y), in the order of the kept blobs. An image without any blob gives the one
// row (0, 0); one whose blobs are all refused gives no rows.
cv::Mat detectMarker(const cv::Mat& img_marker_enhance, double min_area, cv::Size grid_coord_size);

// What the blob extraction finds: every outer contour of the mask (value > 0.3), and, aligned with
// each other, the bounding boxes (x, y, w, h) kept, their centres and their areas. A box is kept
// when its area w * h exceeds `min_area` and 0.25 < w / h < 4. Without any contour only `centres`
// is set, to the single point (0, 0).
struct MarkerRegions {
    std::optional<std::vector<std::vector<cv::Point>>> contours;
    std::optional<std::vector<cv::Rect>> boxes;
    std::vector<cv::Point> centres;
    std::optional<std::vector<int>> areas;
};
MarkerRegions _extractMarkerRegions(const cv::Mat& img_marker_enhance, double min_area = 60);

// The marker lattice (rows x cols, two channels (x, y)) mirrored left to right into the
// finite-element model's orientation: x' = width - x, columns reversed; a new float32 array.
cv::Mat convertMarkerToFem(const cv::Mat& marker, cv::Size grid_coord_size);

}  // namespace tavex
