// Frames of a given size for the large-sample tests: an 8-byte sequence number followed by bytes
// that follow from their position alone, so that a receiver can check every byte it got.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

inline uint8_t large_frame_byte(std::size_t k) {
    return static_cast<uint8_t>((k * 2654435761u) >> 11);
}

inline std::string large_frame(std::size_t bytes) {
    std::string frame(bytes, '\0');
    for (std::size_t k = 8; k < bytes; ++k) frame[k] = static_cast<char>(large_frame_byte(k));
    return frame;
}

inline void set_frame_sequence(std::string& frame, int64_t sequence) {
    std::memcpy(frame.data(), &sequence, sizeof sequence);
}

// The sequence number of `frame` when it is intact (equal to `expected`, a large_frame() of the
// same size, past the sequence number), or -1.
inline int64_t intact_frame_sequence(const std::string& frame, const std::string& expected) {
    if (frame.size() != expected.size() ||
        std::memcmp(frame.data() + 8, expected.data() + 8, frame.size() - 8) != 0) {
        return -1;
    }
    int64_t sequence;
    std::memcpy(&sequence, frame.data(), sizeof sequence);
    return sequence;
}
