// Videos turned into animated GIFs, and GIF files shrunk by the external optimiser "gifsicle".
// Everything runs in the caller's thread and blocks until the encoder, the file and the child
// process are done.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace tavex::gif {

struct OptimizeGifOptions {
    // The file written; the first source when not given.
    std::optional<std::filesystem::path> destination{};
    // Adds "-O3" to the options unless they hold it already.
    bool optimize = false;
    int colors = 256;
    // Options passed to the optimiser before the sources.
    std::vector<std::string> options{};
};

// The optimiser's command line, after checking the paths: "gifsicle", the options, the sources,
// "--colors", the number of colours, "--output", the destination. Every source must exist
// (ValueError "Given source path `{}` does not exist.") and end in ".gif" (ValueError "Given
// source path `{}` is not a gif image."), the destination too (ValueError "Given destination path
// is not a gif image."); no source at all is refused (ValueError). A relative source beginning
// with "-" is written "./" + source, so that it cannot be read as an option.
std::vector<std::string> optimize_gif_command(const std::vector<std::filesystem::path>& sources,
                                              const OptimizeGifOptions& options = {});

// Runs the optimiser on the sources (the command line above; no shell), in the caller's console,
// and waits for it. Returns its exit status (minus the signal number when a signal ended it) and
// warns ("RuntimeWarning") when it failed. FileNotFoundError when the program is not on the
// executable search path; other failures to start it are OSError.
int optimize_gif(const std::vector<std::filesystem::path>& sources,
                 const OptimizeGifOptions& options = {});
int optimize_gif(const std::filesystem::path& source, const OptimizeGifOptions& options = {});

// A crop rectangle (x, y, w, h) in fractions of the image: x and w of the width, y and h of the
// height; (0, 0, 1, 1) is the whole image.
using CropRect = std::array<double, 4>;

// The part of `img` (height and width its first two dimensions) inside the rectangle: columns
// trunc(x W) to trunc(x W) + trunc(w W) - 1 and rows trunc(y H) to trunc(y H) + trunc(h H) - 1,
// cut to the image (possibly empty). The result shares the image's pixels. ValueError for a
// rectangle that is not finite.
cv::Mat crop_img(const cv::Mat& img, const CropRect& rect);

struct Video2GifOptions {
    // The GIF written; by default the video's path with every ".mp4" replaced by ".gif".
    std::optional<std::filesystem::path> save_path{};
    // Playback speed-up; not 0 (ZeroDivisionError).
    double speed = 1;
    // Frames per second of the GIF.
    double fps = 12;
    double shape_scale = 1;
    // Target size (height, width) before `shape_scale`; the cropped frame's size by default.
    std::optional<std::pair<int, int>> img_shape{};
    std::vector<std::string> optimize_options{"-O3"};
    CropRect crop_rect{0, 0, 1, 1};
};

// Converts a video into a GIF: frames thinned to at most fps / speed per second of video time,
// cropped, scaled to the target size and shown at `fps` frames per second; a progress bar is
// printed on the console; then the GIF is optimised (optimize_gif with `optimize_options`), whose
// exit status is returned. Refused before any file is written: a speed of 0, a non-positive fps,
// an empty crop, a video without a first frame, and an output path that is the video itself (the
// default one is when the path holds no ".mp4"). The GIF appears only when it is complete (a
// failed conversion leaves no file), and the optimiser's output replaces it only when the
// optimiser succeeded.
int video2gif(const std::filesystem::path& video_path, const Video2GifOptions& options = {});

// Prints the name of every codec of the FFmpeg build, one per line.
void avalible_codecs();

}  // namespace tavex::gif
