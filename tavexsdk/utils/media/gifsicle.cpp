/*
 * Builds and runs the gifsicle command line and converts videos to GIFs. optimize_gif_command
 * checks the paths and assembles the argument vector. optimize_gif spawns that vector without a
 * shell and turns start failures and exit statuses into exceptions and warnings. crop_img turns a
 * fractional rectangle into a pixel view cut to the image. video2gif chains these: it sizes the
 * output from the first frame, streams cropped frames into a GifWriter that writes a temporary
 * file beside the target, commits that file, and then runs the optimiser into a second temporary.
 */
#include "utils/media/gifsicle.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>

#include <fmt/format.h>

#include "utils/container.h"
#include "utils/errors.h"
#include "utils/media/video_utils.h"
#include "utils/process.h"

namespace tavex::gif {

namespace fs = std::filesystem;

namespace {

constexpr int kBarWidth = 20;
constexpr const char* kCell = "\xE2\x96\x88";  // U+2588 FULL BLOCK

// Case-sensitive, so a path ending in ".GIF" is refused as not a GIF.
bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes past the inserted text, so a replacement that contains `from` is not
    // replaced again; "a.mp4/b.mp4" becomes "a.gif/b.gif".
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// trunc(value) as an int, refusing what an int cannot hold.
int truncate_to_int(double value, const char* what) {
    // Infinities, NaN and magnitudes at or beyond 2^31 - 1 are refused rather than cast. For
    // example, -3.7 gives -3 and 1e10 throws.
    if (!std::isfinite(value) || std::fabs(value) >= 2147483647.0) {
        throw ValueError(std::string("cannot convert ") + what +
                         " to an integer: " + fmt::format("{}", value));
    }
    return static_cast<int>(std::trunc(value));
}

// The filled cells of the progress bar: trunc(progress * 20), more than 20 past the end.
int filled_cells(double progress) {
    if (!std::isfinite(progress) || progress <= 0) return 0;
    // A progress of 0.5 fills 10 cells and 1.3 fills 26. The 1e6 ceiling keeps the cast within int
    // and the bar string bounded.
    return static_cast<int>(std::min(std::trunc(progress * kBarWidth), 1e6));
}

std::string cells(int n) {
    std::string bar;
    for (int i = 0; i < n; ++i) bar += kCell;
    return bar;
}

}  // namespace

std::vector<std::string> optimize_gif_command(const std::vector<fs::path>& sources,
                                              const OptimizeGifOptions& options) {
    if (sources.empty()) throw ValueError("No source path given.");
    std::vector<std::string> texts;
    for (const fs::path& source : sources) {
        const std::string text = source.string();
        std::error_code ec;
        // Checked with an error code, so a path whose existence cannot be determined is reported
        // as not existing instead of throwing.
        if (!fs::exists(source, ec)) {
            throw ValueError(fmt::format("Given source path `{}` does not exist.", text));
        }
        if (!ends_with(text, ".gif")) {
            throw ValueError(fmt::format("Given source path `{}` is not a gif image.", text));
        }
        texts.push_back(text);
    }
    const std::string destination = options.destination ? options.destination->string() : texts[0];
    if (!ends_with(destination, ".gif"))
        throw ValueError("Given destination path is not a gif image.");

    std::vector<std::string> argv{"gifsicle"};
    argv.insert(argv.end(), options.options.begin(), options.options.end());
    bool has_o3 = false;
    // Only an exact "-O3" entry counts, so another optimisation level among the options still gets
    // "-O3" added when optimize is set.
    for (const std::string& option : options.options) has_o3 = has_o3 || option == "-O3";
    if (options.optimize && !has_o3) argv.push_back("-O3");
    for (const std::string& text : texts) argv.push_back(text.front() == '-' ? "./" + text : text);
    argv.insert(argv.end(), {"--colors", std::to_string(options.colors), "--output", destination});
    return argv;
}

int optimize_gif(const std::vector<fs::path>& sources, const OptimizeGifOptions& options) {
    const std::vector<std::string> argv = optimize_gif_command(sources, options);
    pid_t pid = -1;
    const int err = spawn_process(argv, pid, {.search_path = true});
    // ENOENT from the spawn means the program was not found on the search path.
    if (err == ENOENT) {
        throw FileNotFoundError(
            "The gifsicle library was not found on your system.\n"
            "On macOS it is available from the usual package managers (for example Homebrew's "
            "gifsicle package).\n"
            "On other systems install it with the system's package manager (Debian: apt-get "
            "install gifsicle).\n"
            "See the gifsicle documentation to learn more; the program must be on the executable "
            "search path (PATH).");
    }
    if (err != 0) throw OSError(std::string("cannot start gifsicle: ") + std::strerror(err));
    const int status = wait_process(pid);
    // Positive statuses are exit codes and negative ones are signal numbers; both warn, and the
    // status is still returned rather than thrown.
    if (status > 0) {
        warn("RuntimeWarning", fmt::format("gifsicle failed with exit status {}", status));
    } else if (status < 0) {
        warn("RuntimeWarning", fmt::format("gifsicle was ended by signal {}", -status));
    }
    return status;
}

int optimize_gif(const fs::path& source, const OptimizeGifOptions& options) {
    return optimize_gif(std::vector<fs::path>{source}, options);
}

cv::Mat crop_img(const cv::Mat& img, const CropRect& rect) {
    const int H = img.rows;
    const int W = img.cols;
    // Each fraction is scaled by the full dimension and truncated. With W = 640, x = 0.25 and w =
    // 0.5 give columns 160 to 479.
    const int x = truncate_to_int(rect[0] * W, "the crop rectangle");
    const int y = truncate_to_int(rect[1] * H, "the crop rectangle");
    const int w = truncate_to_int(rect[2] * W, "the crop rectangle");
    const int h = truncate_to_int(rect[3] * H, "the crop rectangle");
    // Cut to the image: a rectangle reaching past an edge keeps the part inside.
    const auto span = [](long start, long length, int size) {
        // Computed in long so that start + length cannot overflow. Start -10 with length 50 on a
        // size of 30 gives indices 0 to 29, and a start past the edge gives an empty range.
        const long begin = std::clamp<long>(start, 0, size);
        const long end = std::clamp<long>(start + length, begin, size);
        return cv::Range(static_cast<int>(begin), static_cast<int>(end));
    };
    return img(span(y, h, H), span(x, w, W));
}

int video2gif(const fs::path& video_path, const Video2GifOptions& options) {
    // Checked before the video is opened, since fps / speed below divides by it.
    if (options.speed == 0) throw ZeroDivisionError("speed must not be 0");
    VideoReader reader(video_path);
    const auto [first, first_time] = reader.get_frame();
    // The first frame only sizes the output: its crop gives the default target size.
    if (!first) throw ValueError("cannot read a frame from " + video_path.string());
    const cv::Mat cropped = crop_img(*first, options.crop_rect);
    if (cropped.empty()) throw ValueError("the crop rectangle leaves nothing of the video");

    const auto [base_h, base_w] =
        options.img_shape.value_or(std::pair<int, int>{cropped.rows, cropped.cols});
    // A 480-row crop with shape_scale 0.5 gives a height of 240.
    const int height = truncate_to_int(base_h * options.shape_scale, "the GIF height");
    const int width = truncate_to_int(base_w * options.shape_scale, "the GIF width");

    const fs::path save_path =
        options.save_path.value_or(fs::path(replace_all(video_path.string(), ".mp4", ".gif")));
    std::error_code ec;
    // The ec overload of fs::equivalent gives false when the save path does not exist yet. The
    // plain comparison covers identical text, and equivalent catches other spellings of an
    // existing file.
    if (save_path == video_path || fs::equivalent(save_path, video_path, ec)) {
        throw ValueError("The gif would overwrite the video it is made from: " +
                         save_path.string());
    }

    // The GIF is written under a temporary name and appears only when it is complete: a
    // refused size or a video that fails half-way leaves no file behind.
    container::TempFileBeside encoded(save_path, save_path.extension().string());
    encoded.close();
    GifWriter writer(encoded.path(), cv::Size(width, height), options.fps);
    const double duration = reader.duration();
    int last_cells = 0;
    // With fps 12 and speed 2, the reader is asked for 6 frames per second of video time, and each
    // frame is cropped with the same rectangle as the first.
    for (const auto& [image, time] : reader.get_generator(options.fps / options.speed)) {
        writer.write(crop_img(image, options.crop_rect));
        // Progress is the frame's time over the video's duration. The line ends in a carriage
        // return so each update overwrites the last, and last_cells carries the final bar into the
        // closing line.
        const double progress = time / duration;
        last_cells = filled_cells(progress);
        std::cout << "Converting to gif: |" << cells(last_cells)
                  << std::string(static_cast<std::size_t>(std::max(kBarWidth - last_cells, 0)), ' ')
                  << "| " << fmt::format("{:.2f}", progress * 100) << "%\r" << std::flush;
    }
    std::cout << "Converting to gif: |" << cells(last_cells)
              << "| 100.00%, frames: " << writer.frames() << std::endl;
    writer.release();
    encoded.commit();

    // The optimiser writes beside the GIF too, and its output replaces the GIF only when it
    // succeeded: otherwise the complete unoptimised GIF stays.
    std::cout << "Optimizing gif..." << std::endl;
    container::TempFileBeside optimized(save_path, ".gif");
    optimized.close();
    const int status = optimize_gif(
        save_path, {.destination = optimized.path(), .options = options.optimize_options});
    if (status == 0) optimized.commit();
    return status;
}

void avalible_codecs() {
    for (const std::string& name : codec_names()) std::cout << name << '\n';
    std::cout << std::flush;
}

}  // namespace tavex::gif
