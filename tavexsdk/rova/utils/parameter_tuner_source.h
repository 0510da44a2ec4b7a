// The parameter tuner's frame source: a video file played as an endless loop that can be paused,
// moved by seconds and stepped frame by frame, or one still image (a file or an image in memory).
// Plain C++: no Qt.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <opencv2/core.hpp>

#include "utils/media/video_utils.h"

namespace rova::tuner {

// Wall-clock time in seconds since the epoch: the stamp of still images, and the tuner's clock.
double wall_clock();

// The kinds of input; a source's kind is plain text compared by equality.
struct InputType {
    static constexpr const char* VIDEO = "video";
    static constexpr const char* IMAGE = "image";
};

// One source of frames. Every operation runs in the tuner's GUI thread; there is no lock.
class InputSource {
public:
    // A path (video or image file) or an image held in memory.
    using Source = std::variant<std::filesystem::path, cv::Mat>;

    // update_source(source, type); a kind other than the two leaves the source unconnected.
    InputSource(const Source& source, const std::string& type);

    // Video: a path whose text ends in ".jpg" or ".png" (case-sensitive) is refused
    // (AssertionError without message); otherwise a VideoReader on it (its errors propagate).
    // Image: the given image (shared, not copied: later changes to it show in the frames), or the
    // file read by OpenCV as 8-bit BGR; a file that cannot be read (or an empty image) fails with
    // AssertionError "[ERROR] Reading image failed" (the reader's error nested in it: not a
    // regular file, not an image, too many pixels) and leaves the source unconnected. Another
    // kind opens nothing. The kind is recorded unless a step failed. A reader that is replaced
    // is closed.
    void update_source(const Source& source, const std::string& type);

    // Whether a reader or an image is held.
    bool is_connected() const;
    // The next frame and its time in seconds: the held frame (a copy) while a video is paused,
    // else the reader's next frame, looping at the end; for an image a copy of it and the wall
    // clock. Nothing for a connected source of another kind. RuntimeError "[ERROR] Input source is
    // not connected" when unconnected.
    std::optional<tavex::StampedImage> get_frame();
    // Closes a video's reader; the source stays connected but must not be read.
    void release();

    // Video only (other kinds: nothing). Sets `paused` to `val` (flips it without a value), then
    // reads the next frame into the held frame, on pausing and resuming alike.
    void pause_toggle(std::optional<bool> val = std::nullopt);
    // `sec` seconds back or ahead (never before the start; past the end the next read starts
    // over); while paused the held frame becomes the next frame there.
    void back(double sec = 1);
    void forward(double sec = 1);
    // Reads `n` frames (at least 1: ValueError otherwise); while paused the last becomes the held
    // frame, while playing they are passed over.
    void forward_frame(int n = 1);
    // Steps the reader back (two frame periods before the last frame it took); while paused the
    // held frame becomes the next frame there.
    void back_frame();

    // The open reader of a video source, else nullptr.
    tavex::VideoReader* reader() const { return reader_.get(); }
    // The held image of an image source, else nothing.
    std::optional<cv::Mat> image() const { return image_; }

    std::string type;
    bool paused = false;
    std::optional<int> height;
    std::optional<int> width;
    cv::Mat img_curr;
    double stamp_curr = 0;

private:
    bool is_video() const { return type == InputType::VIDEO; }
    void hold_next();

    std::unique_ptr<tavex::VideoReader> reader_;
    std::optional<cv::Mat> image_;
};

}  // namespace rova::tuner
