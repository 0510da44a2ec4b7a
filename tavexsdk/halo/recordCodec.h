// The frame encoding of recording files: each rectified image is stored as a JPEG stream whose
// first two blocks of kRecordScrambleBlock bytes have traded places. The recorder and the replaying
// camera both go through here, so the block length is defined once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace tavex {

// Far shorter than half of any JPEG stream the encoder writes (its tables alone exceed it).
inline constexpr std::size_t kRecordScrambleBlock = 128;

// Exchanges bytes [0, B) with bytes [B, 2B). Its own inverse. A stream shorter than two blocks is
// left alone and false is returned.
bool swap_record_blocks(std::vector<std::uint8_t>& bytes);

// JPEG (quality 90) of a BGR image, then scrambled.
std::vector<std::uint8_t> encode_record_frame(const cv::Mat& image);

// Unscrambles a stored element and decodes it as a 3-channel BGR image. Nothing when the element is
// shorter than two blocks or does not decode to an image; ReaderStartError when the image reader
// it needs cannot start.
std::optional<cv::Mat> decode_record_frame(std::vector<std::uint8_t> bytes);

}  // namespace tavex
