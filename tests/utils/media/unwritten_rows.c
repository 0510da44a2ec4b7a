// Preloaded (LD_PRELOAD) into the image reader by the image tests: a stand-in for a decoder that
// hands over a picture of rows it never wrote, so that the tests see what the reader's workers
// make of that. The JPEG library decodes every JPEG as ever, but for those of three widths:
//   61 pixels: the rows decoded are not handed over (OpenCV's row buffer keeps what it held);
//   62 pixels: the rows handed over hold bytes from deep in the stack, where no frame of the
//              decoding has been;
//   63 pixels: those stack bytes are written first, as a decoder that uses much stack leaves them.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <jpeglib.h>

enum { kUnwritten = 61, kFromStack = 62, kDirtiesStack = 63 };

// Below the caller's frame by kDepth, kSpan bytes: within the stack a worker starts with.
enum { kDepth = 24 << 10, kSpan = 8 << 10 };

// `n` bytes from the deepest end of the stack below (or, without `out`, that span written).
__attribute__((noinline)) static void deep_stack(unsigned char* out, size_t n) {
    volatile unsigned char below[kDepth + kSpan];  // below[0] lies deepest
    if (out == NULL) {
        for (size_t i = 0; i < kSpan; ++i) below[i] = (unsigned char)(0x5A + i % 7);
    } else {
        for (size_t i = 0; i < n && i < kSpan; ++i) out[i] = below[i];
    }
}

JDIMENSION jpeg_read_scanlines(j_decompress_ptr cinfo, JSAMPARRAY rows, JDIMENSION most) {
    typedef JDIMENSION (*Read)(j_decompress_ptr, JSAMPARRAY, JDIMENSION);
    static Read read;
    if (read == NULL) read = (Read)dlsym(RTLD_NEXT, "jpeg_read_scanlines");
    const JDIMENSION width = cinfo->output_width;
    const size_t row = (size_t)width * (size_t)cinfo->output_components;
    if (width == kUnwritten && row <= 4096) {
        static unsigned char scratch[16][4096];
        JSAMPROW elsewhere[16];
        if (most > 16) most = 16;
        for (JDIMENSION i = 0; i < most; ++i) elsewhere[i] = scratch[i];
        return read(cinfo, elsewhere, most);
    }
    const JDIMENSION got = read(cinfo, rows, most);
    if (width == kFromStack) {
        for (JDIMENSION i = 0; i < got; ++i) deep_stack(rows[i], row);
    } else if (width == kDirtiesStack) {
        deep_stack(NULL, 0);
    }
    return got;
}
