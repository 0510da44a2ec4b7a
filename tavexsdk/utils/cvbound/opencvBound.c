/* Gives OpenCV's image decoders the kit's bound on the pixels of a picture.
 *
 * OpenCV (4.6) reads OPENCV_IO_MAX_IMAGE_PIXELS once, while its image codec library is being
 * initialised, before main() runs: setting it later has no effect. The loader initialises a
 * library before those loaded ahead of it that it has no tie to, so this library, which the kit's
 * utility library lists after OpenCV's, runs first: linking the kit is enough. A program that
 * loads OpenCV's codecs before the kit (dlopen) keeps OpenCV's own default; the kit's reader then
 * finds the bound missing and refuses the formats it does not parse itself. */
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "utils/imageBound.h"

static const char kVariable[] = "OPENCV_IO_MAX_IMAGE_PIXELS";
static unsigned long long bound;

/* The value as OpenCV reads it: decimal digits, then nothing, "KB", "Kb" or "kb" (times 2^10),
   or "MB", "Mb" or "mb" (times 2^20). OpenCV stops the program at load on anything else. */
static int parse_opencv_size(const char* text, unsigned long long* value) {
    size_t digits = 0;
    while (isdigit((unsigned char)text[digits])) ++digits;
    if (digits == 0) return 0;
    errno = 0;
    char* end = NULL;
    const unsigned long long number = strtoull(text, &end, 10);
    if (errno == ERANGE) return 0;
    const char* suffix = text + digits;
    unsigned long long unit = 1;
    if (!strcmp(suffix, "KB") || !strcmp(suffix, "Kb") || !strcmp(suffix, "kb"))
        unit = 1ULL << 10;
    else if (!strcmp(suffix, "MB") || !strcmp(suffix, "Mb") || !strcmp(suffix, "mb"))
        unit = 1ULL << 20;
    else if (*suffix != '\0')
        return 0;
    *value = number * unit; /* wraps as OpenCV's size_t does */
    return 1;
}

__attribute__((constructor)) static void bound_opencv_decoding(void) {
    const char* set = getenv(kVariable);
    unsigned long long value = 0;
    if (set && parse_opencv_size(set, &value) && value <= TAVEX_MAX_IMAGE_PIXELS) {
        bound = value; /* the user's stricter bound stays */
        return;
    }
    char text[24];
    snprintf(text, sizeof text, "%llu", TAVEX_MAX_IMAGE_PIXELS);
    bound = setenv(kVariable, text, 1) == 0 ? TAVEX_MAX_IMAGE_PIXELS : ~0ULL;
}

unsigned long long tavex_opencv_pixel_bound(void) { return bound; }
