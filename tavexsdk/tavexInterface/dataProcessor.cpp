/*
 * Implements the conversions declared in the header: frames resized and scaled to the inference
 * input, per-pixel arithmetic for the object-enhanced and binary marker images, blob extraction
 * for marker centres, and mirroring of the marker lattice. The three engine functions pass their
 * images straight to InferBase. The pixel loops read float32 rows through as_float32, so an input
 * of another depth is converted once before its loop. Inputs are only read, and output images are
 * taken from the kit's buffer pool.
 */
#include "tavexInterface/dataProcessor.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <string>

#include "tavexInfer/inference.h"
#include "utils/errors.h"
#include "utils/media/bufferPool.h"

namespace tavex {

namespace {

// float32 x / 255 for every byte value: the same numbers as dividing in float32, at the cost of a
// table lookup.
const cv::Mat& uint8_to_unit_table() {
    // Built on the first call only: a 1 x 256 float table that cv::LUT indexes by byte value, so
    // byte 51 maps to 51 / 255 = 0.2.
    static const cv::Mat table = [] {
        cv::Mat t(1, 256, CV_32F);
        for (int i = 0; i < 256; ++i) t.at<float>(i) = static_cast<float>(i) / 255.0f;
        return t;
    }();
    return table;
}

cv::Mat as_float32(const cv::Mat& m) {
    // A float32 input is returned as the same Mat header sharing its data, so callers must only
    // read the result.
    if (m.depth() == CV_32F) return m;
    cv::Mat f;
    m.convertTo(f, CV_32F);
    return f;
}

void require_same_shape(const cv::Mat& a, const cv::Mat& b, const char* what) {
    // Depth is not compared, because both images pass through as_float32 before their values are
    // combined.
    if (a.size() != b.size() || a.channels() != b.channels()) {
        throw ValueError(std::string(what) + ": the images differ in shape");
    }
}

}  // namespace

cv::Mat convertUint8ToInfer(const cv::Mat& img_uint8, cv::Size infer_size) {
    cv::Mat out = pooled_output();
    // For a 400 x 700 three-channel frame resized to 144 x 240, LUT maps 103,680 values instead of
    // 840,000.
    if (img_uint8.depth() == CV_8U) {
        // Resized in 8 bits before the conversion, which then has an eighth of the values to
        // convert; the resize's rounding to whole grey levels (half a level at most) is far below
        // what the networks resolve.
        cv::Mat small = pooled_output();
        cv::resize(img_uint8, small, infer_size, 0, 0, cv::INTER_LINEAR);
        cv::LUT(small, uint8_to_unit_table(), out);
        return out;
    }
    cv::Mat unit = pooled_output();
    // Other depths are converted and divided at full size, then resized in float.
    img_uint8.convertTo(unit, CV_32F);
    unit /= 255.0f;
    cv::resize(unit, out, infer_size, 0, 0, cv::INTER_LINEAR);
    return out;
}

cv::Mat convertOriginSize(const cv::Mat& img, cv::Size src_size) {
    cv::Mat out = pooled_output();
    cv::resize(img, out, src_size, 0, 0, cv::INTER_LINEAR);
    return out;
}

// These three functions add no processing of their own: the engine decides sizes, types and
// failures.
cv::Mat convertMarkerFree(InferBase& infer_engine, const cv::Mat& img_float) {
    return infer_engine.inferDiff(img_float);
}

cv::Mat convertDepth(InferBase& infer_engine, const cv::Mat& img_obj_enhance) {
    return infer_engine.inferDepth(img_obj_enhance);
}

cv::Mat predictMarker(InferBase& infer_engine, const cv::Mat& img_marker_enhance,
                      const cv::Mat& img_ref_binary) {
    return infer_engine.inferMarker(img_marker_enhance, img_ref_binary);
}

cv::Mat convertObjectEnhance(const cv::Mat& img_marker_free, const cv::Mat& ref_img) {
    require_same_shape(img_marker_free, ref_img, "convertObjectEnhance");
    const cv::Mat a = as_float32(img_marker_free);
    const cv::Mat b = as_float32(ref_img);
    cv::Mat out = pooled_mat(a.size(), CV_MAKETYPE(CV_32F, a.channels()));
    // Each row holds cols * channels interleaved floats, all treated alike; reading row pointers
    // one row at a time also handles Mats whose rows are not contiguous.
    const int n = a.cols * a.channels();
    for (int r = 0; r < a.rows; ++r) {
        const float* pa = a.ptr<float>(r);
        const float* pb = b.ptr<float>(r);
        float* po = out.ptr<float>(r);
        for (int i = 0; i < n; ++i) {
            // Same operations and order as in float32 arithmetic elsewhere: subtract, scale, shift.
            const float v = (pa[i] - pb[i]) * kObjectEnhanceGain + kObjectEnhanceOffset;
            po[i] = std::clamp(v, 0.0f, 1.0f);
        }
    }
    return out;
}

cv::Mat convertMarkerEnhance(const cv::Mat& img_float, const cv::Mat& img_marker_free,
                             double threshold) {
    require_same_shape(img_float, img_marker_free, "convertMarkerEnhance");
    const cv::Mat a = as_float32(img_float);
    const cv::Mat b = as_float32(img_marker_free);
    const float thr = static_cast<float>(threshold);  // compared in the images' precision
    const int ch = a.channels();
    // One channel whatever the input has, because a pixel's channels collapse into a single flag.
    cv::Mat out = pooled_mat(a.size(), CV_32F);
    for (int r = 0; r < a.rows; ++r) {
        const float* pa = a.ptr<float>(r);
        const float* pb = b.ptr<float>(r);
        float* po = out.ptr<float>(r);
        for (int c = 0; c < a.cols; ++c) {
            bool marker = true;
            for (int k = 0; k < ch; ++k) {
                const int i = c * ch + k;
                // With the default threshold -0.025, a pixel 0.02 darker than the marker-free
                // image in every channel gives -0.04 <= -0.025 and so 1; one channel only 0.01
                // darker gives -0.02 and the pixel is 0.
                marker = marker && (pa[i] - pb[i]) * 2.0f <= thr;
            }
            po[c] = marker ? 1.0f : 0.0f;
        }
    }
    return out;
}

MarkerRegions _extractMarkerRegions(const cv::Mat& img_marker_enhance, double min_area) {
    const cv::Mat img = as_float32(img_marker_enhance);
    cv::Mat mask = pooled_mat(img.size(), CV_MAKETYPE(CV_8U, img.channels()));
    const int n = img.cols * img.channels();
    for (int r = 0; r < img.rows; ++r) {
        const float* p = img.ptr<float>(r);
        uint8_t* m = mask.ptr<uint8_t>(r);
        // Each channel value is thresholded separately, so the mask keeps the input's channel
        // count.
        for (int i = 0; i < n; ++i) m[i] = p[i] > 0.3f ? 255 : 0;
    }

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);

    MarkerRegions regions;
    // Without any contour, contours, boxes and areas stay nullopt; with contours that are all
    // refused, they are set to empty vectors and centres is empty.
    if (contours.empty()) {
        regions.centres = {cv::Point(0, 0)};
        return regions;
    }
    std::vector<cv::Rect> boxes;
    std::vector<int> areas;
    for (const auto& contour : contours) {
        const cv::Rect box = cv::boundingRect(contour);
        const int area = box.width * box.height;
        // A 20 x 6 box has area 120 > 60 and ratio 3.33 and is kept; a 30 x 5 box has ratio 6 and
        // is refused. The centre uses integer halves: x 10, width 7 gives 13.
        const double ratio = static_cast<double>(box.width) / box.height;
        if (area > min_area && ratio < 4 && ratio > 0.25) {
            boxes.push_back(box);
            areas.push_back(area);
            regions.centres.emplace_back(box.x + box.width / 2, box.y + box.height / 2);
        }
    }
    // Contours keeps every outer contour, refused ones included, while boxes, areas and centres
    // hold only the kept blobs.
    regions.contours = std::move(contours);
    regions.boxes = std::move(boxes);
    regions.areas = std::move(areas);
    return regions;
}

cv::Mat detectMarker(const cv::Mat& img_marker_enhance, double min_area, cv::Size grid_coord_size) {
    cv::Mat resized = pooled_output();
    // Resizing first puts the centres in grid_coord_size pixels and measures min_area there; the
    // bilinear values between 0 and 1 are then split at 0.3.
    cv::resize(img_marker_enhance, resized, grid_coord_size, 0, 0, cv::INTER_LINEAR);
    const MarkerRegions regions = _extractMarkerRegions(resized, min_area);
    cv::Mat centres(static_cast<int>(regions.centres.size()), 2, CV_32S);
    for (int i = 0; i < centres.rows; ++i) {
        centres.at<int>(i, 0) = regions.centres[i].x;
        centres.at<int>(i, 1) = regions.centres[i].y;
    }
    return centres;
}

cv::Mat convertMarkerToFem(const cv::Mat& marker, cv::Size grid_coord_size) {
    if (marker.channels() != 2) {
        throw ValueError("convertMarkerToFem: the lattice must hold (x, y) pairs");
    }
    const cv::Mat m = as_float32(marker);
    const float width = static_cast<float>(grid_coord_size.width);
    cv::Mat out(m.size(), CV_32FC2);
    for (int r = 0; r < m.rows; ++r) {
        const cv::Vec2f* src = m.ptr<cv::Vec2f>(r);
        cv::Vec2f* dst = out.ptr<cv::Vec2f>(r);
        for (int c = 0; c < m.cols; ++c) {
            // With width 400 and three columns, output column 0 takes source column 2, and its
            // point (350, 100) becomes (50, 100).
            const cv::Vec2f p = src[m.cols - 1 - c];
            dst[c] = cv::Vec2f(width - p[0], p[1]);
        }
    }
    return out;
}

}  // namespace tavex
