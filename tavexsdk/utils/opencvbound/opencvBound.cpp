// OpenCV's image decoders check a picture's size against their own bound on pixels, which OpenCV
// (4.6) reads from OPENCV_IO_MAX_IMAGE_PIXELS (default 2^30) once, while its codec library starts,
// before main() runs: setting the variable from the program comes too late, and the loader's order
// of library start-up cannot be relied on. It reads every such setting through the function below,
// exported by OpenCV's core. This library defines it too and comes first among the libraries each
// of the kit's passes on, so the loader, which binds a symbol to the first library that has it,
// binds OpenCV's calls here: the setting is read by OpenCV's own function, and the pixel bound
// lowered to the kit's. A stricter bound the user set stays; a value OpenCV cannot read (which
// would stop the program as it loads) gives the kit's. OpenCV's bounds on width and height (2^20
// each) stay as they are: they only refuse more.
//
// A program that lists OpenCV ahead of the kit when it links keeps OpenCV's default; the kit's
// image reader then sees that, and refuses the formats it does not check itself (imageFiles.cpp).
#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "utils/imageFiles.h"

namespace cv::utils {
std::size_t getConfigurationParameterSizeT(const char* name, std::size_t default_value);
}

// Called while OpenCV's libraries start, before the kit's own has: it may use nothing that needs
// the kit's start-up.
std::size_t cv::utils::getConfigurationParameterSizeT(const char* name, std::size_t default_value) {
    using Reader = std::size_t (*)(const char*, std::size_t);
    static const auto opencv = reinterpret_cast<Reader>(
        ::dlsym(RTLD_NEXT, "_ZN2cv5utils30getConfigurationParameterSizeTEPKcm"));
    if (std::strcmp(name, "OPENCV_IO_MAX_IMAGE_PIXELS") != 0)
        return opencv ? opencv(name, default_value) : default_value;
    std::size_t value = tavex::kMaxImagePixels;
    try {
        if (opencv) value = opencv(name, default_value);
    } catch (...) {
        value = tavex::kMaxImagePixels;
    }
    return std::min<std::size_t>(value, tavex::kMaxImagePixels);
}
