// Frames of the kit's own recorder, decoded in this process at the speed a replay needs.
//
// The recorder writes each frame with cv::imencode (".jpg", quality 90): a baseline JPEG of 1 or
// 3 components, laid out as SOI, a JFIF APP0, one or two DQT, SOF0, two or four DHT, one scan of
// every component, EOI. A frame of exactly that layout, checked over all its bytes, is decoded
// here with the JPEG library driven directly (no marker saved, rows written straight into the
// picture, a few rows held besides); any other data goes to the image reader (imageFiles.h)
// unchanged, other JPEGs too.
#pragma once

#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace tavex {

// Decodes `bytes` as cv::imdecode does (`flags` as its flags; IMREAD_COLOR gives BGR) into `dst`
// (reused when it fits). A recorder's frame decodes here with cv::imdecode's pixels for the
// flags that keep its size (IMREAD_REDUCED_* go to the reader). Errors:
// - DecodeError beyond image_pixel_bound(), before anything is allocated;
// - DecodeError when the frame ends before its last row, or the JPEG library finds its data
//   damaged (where cv::imdecode would hand back rows it never wrote): the whole frame fails (a
//   frame that lacks only its EOI decodes whole, as cv::imread reads it from a file);
// - OSError "cannot identify image file '<name>'" where the library cannot decode it;
// - for any other data, decode_image's errors.
// `dst` is released on every error.
void decode_recorded_image(std::string_view bytes, int flags, const std::string& name,
                           cv::Mat& dst);

}  // namespace tavex
