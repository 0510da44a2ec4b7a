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

// The sequence number of an intact frame of `bytes` bytes, or -1.
inline int64_t intact_frame_sequence(const std::string& frame, std::size_t bytes) {
    if (frame.size() != bytes) return -1;
    for (std::size_t k = 8; k < bytes; ++k) {
        if (static_cast<uint8_t>(frame[k]) != large_frame_byte(k)) return -1;
    }
    int64_t sequence;
    std::memcpy(&sequence, frame.data(), sizeof sequence);
    return sequence;
}
