/* The kit's bound on decoded pictures, for C and C++ alike (the OpenCV bound library is C). */
#ifndef TAVEX_UTILS_IMAGE_BOUND_H
#define TAVEX_UTILS_IMAGE_BOUND_H

/* Pictures larger than this many pixels (8192 x 8192) are not decoded. */
#define TAVEX_MAX_IMAGE_PIXELS 67108864ULL

/* The pixel bound left in the environment for OpenCV when the program started: the kit's, or a
   stricter one the user had set (opencvBound.c). */
#ifdef __cplusplus
extern "C"
#endif
    unsigned long long
    tavex_opencv_pixel_bound(void);

#endif
