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
bool lz4_frame_is_frame(std::string_view data);  // starts with the frame magic number

}  // namespace tavex
