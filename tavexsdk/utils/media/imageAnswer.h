// What the image reader (imageReader.cpp) and the kit (imageFiles.cpp) say to each other, besides
// the frames every confined program uses (confinedFrames.h).
//
// The reader's arguments: "file FLAGS", the picture being the regular file on its input, read as
// cv::imread reads a file; or "bytes FLAGS SIZE", SIZE bytes sent on its input, read as
// cv::imdecode reads them. FLAGS are cv::imread's, as a decimal number (negative ones too).
//
// Its answer is one frame:
//   kPicture     int32 rows, int32 columns, int32 OpenCV type, then the rows, without gaps
//   kUnreadable  no decoder takes the data, or the one that does cannot decode it: what OpenCV
//                said of it (at most kReasonBytes, possibly none)
//   kTooLarge    one of OpenCV's bounds refused the picture's size: the bound (kPixelBound,
//                kWidthBound, kHeightBound), then what OpenCV said (at most kReasonBytes)
//   kDicom       DICOM data, which is not decoded (no payload)
//   kCutShort    a JPEG whose data ends before its last row (no payload)
//   kScansMissing  a JPEG of several scans whose data ends before its last scan (no payload)
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavex::image_reader {

inline constexpr char kPicture = 'P';
inline constexpr char kUnreadable = 'U';
inline constexpr char kTooLarge = 'L';
inline constexpr char kDicom = 'M';
inline constexpr char kCutShort = 'C';
inline constexpr char kScansMissing = 'S';

inline constexpr std::uint64_t kPictureHeaderBytes = 3 * sizeof(std::int32_t);

// The bounds of kTooLarge: OPENCV_IO_MAX_IMAGE_PIXELS (set for the reader), and OpenCV's own
// limits on width and height (OPENCV_IO_MAX_IMAGE_WIDTH and _HEIGHT, 2^20 unless set).
inline constexpr char kPixelBound = 'P';
inline constexpr char kWidthBound = 'W';
inline constexpr char kHeightBound = 'H';

// The most of OpenCV's words an answer carries.
inline constexpr std::size_t kReasonBytes = 1024;

}  // namespace tavex::image_reader
