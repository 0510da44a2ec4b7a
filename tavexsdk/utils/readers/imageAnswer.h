// What the image reader (imageReader.cpp) and the kit (imageFiles.cpp) say to each other, besides
// the frames every confined program uses (confinedFrames.h).
//
// The reader's arguments: "file FLAGS", the picture being the regular file on its input, read as
// cv::imread reads a file; or "bytes FLAGS SIZE", SIZE bytes sent on its input, read as
// cv::imdecode reads them. FLAGS are cv::imread's, as a decimal number.
//
// Its answer is one frame:
//   kPicture     int32 rows, int32 columns, int32 OpenCV type, then the rows, without gaps
//   kUnreadable  no decoder takes the data, or the one that does cannot decode it (no payload)
//   kTooLarge    OpenCV's bound on pixels (OPENCV_IO_MAX_IMAGE_PIXELS) refused the picture
//   kDicom       DICOM data, which is not decoded
#pragma once

#include <cstdint>

namespace tavex::image_reader {

inline constexpr char kPicture = 'P';
inline constexpr char kUnreadable = 'U';
inline constexpr char kTooLarge = 'L';
inline constexpr char kDicom = 'M';

inline constexpr std::uint64_t kPictureHeaderBytes = 3 * sizeof(std::int32_t);

}  // namespace tavex::image_reader
