// LZ4 frames as Python's lz4.frame writes them by default, with a cap on what decompression makes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavex {

std::string lz4_frame_compress(std::string_view data, int compression_level = 0);
// Decodes one or more concatenated frames; more than `max_output` bytes, or a malformed frame,
// throws DecodeError.
std::string lz4_frame_decompress(std::string_view frame,
                                 std::size_t max_output = std::size_t{1} << 30);
// The same, written over `out`, whose capacity is reused so that a caller keeping `out` across
// calls makes no fresh large buffer per frame. `data`/`frame` must not point into `out`; on error
// `out` holds unspecified bytes.
void lz4_frame_compress(std::string_view data, std::string& out, int compression_level = 0);
void lz4_frame_decompress(std::string_view frame, std::string& out,
                          std::size_t max_output = std::size_t{1} << 30);
bool lz4_frame_is_frame(std::string_view data);  // starts with the frame magic number

}  // namespace tavex
