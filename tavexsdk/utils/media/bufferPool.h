// Image buffers that come back to the kit when the last matrix using them is released and are
// handed out again for the next matrix of the same byte size.
//
// A sensor request makes the same set of full-size images for every frame. Taking their buffers
// from here keeps the heap from growing and shrinking with every request, and the pages from
// being mapped in afresh, whether the caller keeps the results or drops them. A buffer is only
// reused once no matrix refers to it: a result handed to a caller stays the caller's for as long
// as the caller holds it. Buffers below kPoolMinBytes go to the heap as usual, and at most
// kPoolMaxFreeBytes of released buffers are kept.
#pragma once

#include <cstddef>

#include <opencv2/core.hpp>

namespace tavex {

inline constexpr std::size_t kPoolMinBytes = 64 * 1024;
inline constexpr std::size_t kPoolMaxFreeBytes = 64 * 1024 * 1024;

// The pool's allocator: set it as a matrix's `allocator` before an OpenCV function creates that
// matrix, and the buffer comes from the pool. Process-wide, never destroyed (matrices may outlive
// everything else).
cv::MatAllocator* pool_allocator();

// A new matrix of that size and type with a pooled buffer; its contents are undefined.
cv::Mat pooled_mat(int rows, int cols, int type);
inline cv::Mat pooled_mat(cv::Size size, int type) {
    return pooled_mat(size.height, size.width, type);
}
// An empty matrix that takes its buffer from the pool when it is created (as an output).
cv::Mat pooled_output();

// Bytes of released buffers kept for reuse.
std::size_t pooled_free_bytes();

}  // namespace tavex
