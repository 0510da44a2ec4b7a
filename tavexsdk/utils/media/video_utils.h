// Video files: a seekable frame reader and two writers (variable-rate H.264, fixed-rate MPEG-4).
// FFmpeg stays behind the implementation; callers see OpenCV images and plain numbers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace tavex {

// A decoded BGR image and its presentation time in seconds.
using StampedImage = std::pair<cv::Mat, double>;
// What a single read gives: the image and its time, or (absent, -1) when nothing could be read.
using FrameRead = std::pair<std::optional<cv::Mat>, double>;

class VideoFrameSequence;

// Reads the first video stream of a file as BGR images and moves within it. Positions are
// presentation time stamps (pts) in the stream's time base; times are seconds.
//
// One thread at a time. Sequences from `get_generator` share the reader's demuxer and decoder.
class VideoReader {
public:
    explicit VideoReader(const std::filesystem::path& video_path, double skip_time = 0);
    ~VideoReader();
    VideoReader(VideoReader&&) noexcept;
    VideoReader& operator=(VideoReader&&) noexcept;
    VideoReader(const VideoReader&) = delete;
    VideoReader& operator=(const VideoReader&) = delete;

    // The next frame, or (absent, -1) on any failure (end of stream, decoding or conversion).
    FrameRead get_frame();
    // The next frame; past the end it starts over at the start position.
    StampedImage get_loop_frame();
    // A lazy sequence of frames from the start position, at most `fps` frames per second
    // (every frame when `fps` <= 0). For evenly spaced frames the kept ones are the first whole
    // number of frame periods apart that reaches 1 / fps: every second frame of a 30 fps video
    // for 15 or 29 fps, every third for 10, 12 or 14.5, also where the times carry the rounding
    // of a time base as coarse as a millisecond (a Matroska recording remuxed to MP4). Otherwise
    // a frame is kept when it is at least 1 / fps after the last one kept, give or take that
    // rounding. The first frame read only sets the reference.
    VideoFrameSequence get_generator(double fps = 0);

    // Positions on `pts` (never before the start position): the frame at or just before it is
    // consumed, so the next read delivers the one after it. Past the end nothing is reported and
    // the next read gives nothing.
    void jump(double pts);
    // Positions on a key frame at least 10000 pts units before the current position; the next
    // read delivers that key frame.
    void back_key();
    // Steps back so that the next read delivers an earlier frame (two before the last one read
    // when frame lengths are whole pts units).
    void back_frame();
    void fast_back(double n);
    void fast_forward(double n);

    // Time in seconds and number of the frame last read or positioned on.
    double stamp() const;
    std::int64_t index() const;

    int width() const;
    int height() const;
    double average_rate() const;
    double time_base() const;
    double index_base() const;
    // The container's declared frame count minus one; -1 when it declares none.
    std::int64_t total_frames() const;
    double duration() const;
    std::int64_t pts_cur() const;
    std::int64_t pts_0() const;

    // Closes the file. Idempotent; the destructor calls it too.
    void release();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The lazy frame sequence of `VideoReader::get_generator`. Nothing is read until the first
// element is pulled. It shares the reader's position and stays valid after the reader moves.
class VideoFrameSequence {
public:
    // The next frame, or nothing at the end of the stream.
    std::optional<StampedImage> next();

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = StampedImage;
        using difference_type = std::ptrdiff_t;
        using pointer = const StampedImage*;
        using reference = const StampedImage&;

        iterator() = default;
        reference operator*() const { return *current_; }
        pointer operator->() const { return &*current_; }
        iterator& operator++() {
            current_ = seq_->next();
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(std::default_sentinel_t) const { return !current_.has_value(); }

    private:
        friend class VideoFrameSequence;
        explicit iterator(VideoFrameSequence* seq) : seq_(seq), current_(seq->next()) {}
        VideoFrameSequence* seq_ = nullptr;
        std::optional<StampedImage> current_;
    };
    iterator begin() { return iterator(this); }
    std::default_sentinel_t end() const { return {}; }

private:
    friend class VideoReader;
    VideoFrameSequence(std::shared_ptr<VideoReader::Impl> reader, std::optional<double> spacing)
        : reader_(std::move(reader)), spacing_(spacing) {}

    std::shared_ptr<VideoReader::Impl> reader_;
    std::optional<double> spacing_;  // minimum seconds between yielded frames, less the slack
    std::optional<std::int64_t> reference_;  // pts of the last frame kept, or of the first read
    bool started_ = false;
    bool finished_ = false;
};

struct VirableRateVideoWriterOptions {
    cv::Size img_shape{1280, 960};  // (width, height)
    bool auto_incr_stamp = true;
    std::int64_t bit_rate = 2048000;
    std::string pix_fmt = "yuv420p";
};

// Records H.264 (libx264) at a variable frame rate: each image brings its own time stamp, which
// becomes its presentation time in milliseconds.
class VirableRateVideoWriter {
public:
    explicit VirableRateVideoWriter(const std::filesystem::path& video_path,
                                    const VirableRateVideoWriterOptions& options = {});
    ~VirableRateVideoWriter();
    VirableRateVideoWriter(VirableRateVideoWriter&&) noexcept;
    VirableRateVideoWriter& operator=(VirableRateVideoWriter&&) noexcept;
    VirableRateVideoWriter(const VirableRateVideoWriter&) = delete;
    VirableRateVideoWriter& operator=(const VirableRateVideoWriter&) = delete;

    // Encodes one frame (BGR, or grey when the pixel format is "gray"), scaled to the writer's
    // size if it differs. A stamp not later than the last one (in seconds or in whole
    // milliseconds) is re-based one nominal frame after the last frame with `auto_incr_stamp`,
    // and refused with ValueError("stamp error") without it.
    void write(const cv::Mat& img, double stamp);
    // Flushes the encoder and finishes the file. Idempotent; the destructor calls it too.
    void release();

    const std::string& video_path() const;
    double time_base() const;  // seconds per pts unit: 1/1000
    std::optional<double> init_stamp() const;
    std::optional<double> last_stamp() const;
    bool auto_incr_stamp() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Writes an animated GIF with FFmpeg's GIF encoder, in the container the file name selects. Frames
// are stored in the fixed 3:3:2 red-green-blue palette ("rgb8"), scaled to the writer's size, and
// numbered in order: each is shown for 1/fps s (as far as the format's hundredths of a second
// allow).
class GifWriter {
public:
    // `size` is (width, height); `fps` must be positive (ValueError).
    GifWriter(const std::filesystem::path& path, cv::Size size, double fps);
    ~GifWriter();
    GifWriter(GifWriter&&) noexcept;
    GifWriter& operator=(GifWriter&&) noexcept;
    GifWriter(const GifWriter&) = delete;
    GifWriter& operator=(const GifWriter&) = delete;

    // Encodes one BGR uint8 image as the next frame.
    void write(const cv::Mat& img);
    // Drains the encoder and finishes the file, last frame and terminator included. Idempotent;
    // the destructor calls it too.
    void release();

    const std::string& path() const;
    // Frames written so far.
    std::int64_t frames() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The name of every codec (encoders and decoders) of the FFmpeg build, in the library's order.
std::vector<std::string> codec_names();

// Records MPEG-4 ("mp4v") at 30 frames per second through OpenCV, fitting every image to the
// frame size and turning grey images into BGR.
class CV2VideoWriter {
public:
    explicit CV2VideoWriter(const std::filesystem::path& video_path,
                            cv::Size img_shape = {1280, 960});
    ~CV2VideoWriter();
    CV2VideoWriter(CV2VideoWriter&&) noexcept = default;
    CV2VideoWriter& operator=(CV2VideoWriter&&) noexcept = default;

    void write(const cv::Mat& img);
    void release();

    cv::Size image_size() const { return image_size_; }

private:
    cv::Size image_size_;
    cv::VideoWriter out_;
};

}  // namespace tavex
