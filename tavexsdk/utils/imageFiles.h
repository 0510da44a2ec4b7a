// Decoding pictures that outside input names or sends (textures, still images for the tuner,
// frames of a recording) within the kit's size bound. For every format the kit lets OpenCV decode
// (PNG, JPEG, BMP, TIFF and BigTIFF, WebP, PNM, PAM, PFM, Radiance HDR, Sun raster, JPEG 2000 as a
// bare codestream or a JP2 file, OpenEXR), the kit reads the header itself, as the decoder OpenCV
// will pick for the bytes reads it, and decodes only after checking the size it declares. The
// kit changes no setting of OpenCV: its bound is its own, and a program's own reads keep
// OpenCV's. DICOM data is refused, as its decoder unpacks embedded pictures of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace tavex {

// Pictures larger than this many pixels are not decoded.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 26;

// Progressive JPEGs with more scans than this are not decoded: each scan is a pass over the whole
// picture, so 3,000 empty scans (30 KB) cost 8192^2-pixel pictures 21 s. Encoders write about ten:
// the usual progression has 10 scans for a colour picture and 6 per component for others (60 for
// the 10 components a decoder takes at most).
inline constexpr unsigned kMaxJpegScans = 100;

struct ImageSize {
    std::uint64_t width, height;
};
// The picture size that the header of the data declares, read as the decoder OpenCV picks for the
// data reads it; nothing for data no decoder takes (or DICOM data), or a header cut short or one
// that decoder refuses.
std::optional<ImageSize> image_header_size(std::string_view bytes);

// Decodes image bytes with OpenCV (`flags` as cv::imdecode's, but never through GDAL) into `dst`
// (reused when it fits). `name` names the data in messages. Data of no format OpenCV reads, or
// that cannot be decoded: OSError "cannot identify image file '<name>'"; a picture beyond
// kMaxImagePixels or kMaxJpegScans, a header of a shape that would make the decoder allocate past
// that bound (or that the kit cannot read as the decoder does), or DICOM data: DecodeError.
// A PAM read with another number of channels than it stores is decoded as stored and converted
// here, as OpenCV's decoder gets that conversion wrong (see the source).
void decode_image(std::string_view bytes, int flags, const std::string& name, cv::Mat& dst);
// An image file decoded as decode_image does (errors of read_regular_file first).
cv::Mat read_image_file(const std::filesystem::path& path, int flags);

}  // namespace tavex
