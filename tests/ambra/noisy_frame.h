// Camera-like frames for the encoding tests: gradients plus noise, so that LZ4 output sizes vary
// with the content, and every byte follows from the seed.
#pragma once

#include <cstdint>
#include <random>

#include "utils/value/ndarray.h"

inline tavex::NdArray noisy_frame(int64_t rows, uint32_t seed) {
    tavex::NdArray image(tavex::DType::U8, {rows, 400, 3});
    std::mt19937 rng(seed);
    uint8_t* p = image.ptr<uint8_t>();
    for (int64_t y = 0; y < rows; ++y) {
        for (int64_t x = 0; x < 400; ++x) {
            for (int c = 0; c < 3; ++c)
                *p++ = static_cast<uint8_t>(x / 2 + y / 3 + c * 40 + rng() % 8);
        }
    }
    return image;
}
