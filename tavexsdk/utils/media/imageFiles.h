// Decoding pictures that outside input names or sends (textures, still images for the tuner,
// frames of a recording). OpenCV's codecs do not decode them in the program: the kit's image
// reader (`tavex_image_reader`, in the package folder's lib/<platform>/) does, in workers forked
// from a server started once (one per processor at most), under limits of their own
// (confinedProcess.h):
//   TAVEX_IMAGE_MEMORY_MIB       the memory it holds, MiB (from 256); by default 4096 MiB and
//                                twice the input's bytes, at most half the machine's memory
//                                (but never below 4096 MiB)
//   TAVEX_IMAGE_CPU_SECONDS      its processor time, s (default 60)
//   TAVEX_IMAGE_TIMEOUT_SECONDS  how long a picture waits for it, s (default 120)
// read from the environment at each picture. In the reader's environment only,
// OPENCV_IO_MAX_IMAGE_PIXELS is kMaxImagePixels, or the program's own setting where that is
// stricter: OpenCV's own header reading enforces it. The program's OpenCV is left as it is.
//
// Every format OpenCV reads is read, with OpenCV's pixels for the same bytes and flags (any int),
// but DICOM data, which is refused, and GDAL, which is never used: where cv::imread would hand a
// file to GDAL (IMREAD_LOAD_GDAL), OpenCV's own decoders read it, as cv::imdecode does.
// A PAM read with another number of channels than it stores is decoded as stored and converted
// by the reader, as OpenCV 4.6's decoder gets that conversion wrong.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace tavex {

// Pictures larger than this many pixels are not decoded.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 26;

// The bound that applies: kMaxImagePixels, or the program's own OPENCV_IO_MAX_IMAGE_PIXELS where
// that is stricter (read once, as OpenCV reads it).
std::uint64_t image_pixel_bound();

// Decodes image bytes as cv::imdecode does (`flags` as its flags) into `dst` (reused when it
// fits). `name` names the data in messages. Data of no format OpenCV reads, or that cannot be
// decoded: OSError "cannot identify image file '<name>'". A picture beyond the pixel bound or
// OpenCV's limits on width and height, a JPEG whose data ends before its last row (where
// cv::imdecode would fill the rows left with others; one that lacks only its end marker reads
// whole, as cv::imread reads it from a file), DICOM data, or the reader's own failure (a
// crash, a limit reached, no answer in time): DecodeError "image '<name>' ..." saying which. A
// refusal ends with what OpenCV said of it, where it said something: " (OpenCV says: ...)". A
// reader that cannot start (its program missing, no process or descriptor left, a server that
// stopped answering): ReaderStartError "image '<name>' cannot be read: ..." saying why; the next
// picture tries again.
void decode_image(std::string_view bytes, int flags, const std::string& name, cv::Mat& dst);

// An image file read as cv::imread reads it, errors as decode_image's (and first those of
// opening a regular file: RegularFile).
cv::Mat read_image_file(const std::filesystem::path& path, int flags);

}  // namespace tavex
