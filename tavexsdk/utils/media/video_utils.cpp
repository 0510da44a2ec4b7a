#include "utils/media/video_utils.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/rational.h>
#include <libswscale/swscale.h>
}

#include "utils/errors.h"

namespace tavex {
namespace {

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// Errors of opening a file keep their OS category so callers can tell a missing file apart.
[[noreturn]] void throw_open_error(int err, const std::string& what, const std::string& path) {
    const std::string message = what + " " + path + ": " + av_error_text(err);
    if (err == AVERROR(ENOENT)) throw FileNotFoundError(message);
    if (err == AVERROR(EACCES)) throw PermissionError(message);
    if (err == AVERROR_INVALIDDATA) throw DecodeError(message);
    throw OSError(message);
}

// A double position or stamp as a whole number, truncated toward zero; NaN, infinities and values
// beyond 64 bits are refused rather than left to an undefined cast.
std::int64_t truncate_to_int(double value, const char* what) {
    constexpr double kLimit = 9.2e18;
    if (!std::isfinite(value) || std::fabs(value) >= kLimit) {
        throw ValueError(std::string("cannot convert ") + what +
                         " to an integer: " + std::to_string(value));
    }
    return static_cast<std::int64_t>(std::trunc(value));
}

// Exact rational times to double with one rounding, so frame times match pts * time base exactly.
// Wide enough for the difference of any two pts.
double rational_time(__int128 pts, AVRational tb) {
    return static_cast<double>(pts * tb.num) / static_cast<double>(tb.den);
}

// The least time difference between a kept frame and the reference when thinning to `spacing`
// seconds a stream of `rate` frames per second whose time base tick is `tick` seconds.
//
// Frame times may carry the rounding of a coarser time base than the stream's: a Matroska
// recording's milliseconds stay in its stamps after a remux to MP4, where one period of 30 fps is
// 33 or 34 ms. So a time may be off by up to a millisecond, or a tick of the stream's own time
// base if that is coarser, and a difference of two by as much. Frames k periods apart must be
// kept, k the first whole number of periods that reaches the spacing, and frames k - 1 periods
// apart skipped, however the rounding fell: the spacing is moved into the band between the two,
// a rounding's width clear of each. It stays where it is inside that band, so irregularly spaced
// frames are still judged against the spacing, and a rate just under a multiple of the period
// (29 fps of a 30 fps video) still needs the next multiple.
double thinning_threshold(double spacing, double rate, double tick) {
    if (!(rate > 0) || !std::isfinite(spacing)) return spacing;
    const double period = 1.0 / rate;
    // Past 0.4 periods of rounding the counts of periods could no longer be told apart.
    const double rounding = std::min(std::max(1e-3, tick), 0.4 * period);
    // A spacing a hair above a multiple counts as that multiple: double rounding, and a rate
    // that is an average comes from a rounded duration (64000/2133 for a 30 fps remux).
    constexpr double kRateError = 0.01;  // of a period
    const double periods = std::max(1.0, std::ceil(spacing / period - kRateError));
    constexpr double kDoubleRounding = 1e-9;  // seconds
    const double low = (periods - 1) * period + rounding + kDoubleRounding;
    const double high = periods * period - rounding - kDoubleRounding;
    // No band at absurd rates or spacings (a declared rate of a billion frames per second).
    if (!(low <= high)) return spacing;
    return std::clamp(spacing, low, high);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// VideoReader

struct VideoReader::Impl {
    std::string path;
    AVFormatContext* container = nullptr;
    AVStream* stream = nullptr;
    AVCodecContext* decoder = nullptr;
    SwsContext* sws = nullptr;
    bool sws_full_range = false;

    // The decoded sequence: packets of the stream read ahead by a seek, frames taken from the
    // decoder but not yet delivered, and how far demuxing and decoding have come.
    std::deque<PacketPtr> packets;
    std::deque<FramePtr> pending;
    bool demux_ended = false;
    bool draining = false;
    bool exhausted = false;
    std::optional<std::int64_t> last_decoded_pts;

    int width = 0;
    int height = 0;
    double average_rate = 0;
    // The rate whose frame period thinning counts in: the base rate FFmpeg finds in the stamps
    // when it agrees with the average within 10%, as the average of a short clip is skewed by its
    // last frame's duration (1/24 s after frames of 1/30 in the kit's own recordings, 29.69 fps
    // for 20 frames of 30) and a remux's by its rounded duration. Streams whose base rate is far
    // off (variable rates, a base rate of 1000 fps; interlaced fields) keep their average.
    double period_rate = 0;
    double time_base = 0;
    double index_base = 0;
    std::int64_t total_frames = -1;
    double duration = 0;
    std::int64_t pts_cur = 0;
    std::int64_t pts_0 = 0;

    ~Impl() { close(); }

    void open(const std::filesystem::path& video_path, double skip_time);
    void close();
    void check_open() const {
        if (!container) throw RuntimeError("the video reader was released: " + path);
    }

    PacketPtr read_packet();
    FramePtr next_frame();
    void seek(std::int64_t goal);
    bool seek_attempt(std::int64_t target, std::int64_t goal, bool from_start);
    double frame_time(const AVFrame& frame) const {
        return rational_time(frame.pts, stream->time_base);
    }
    cv::Mat to_bgr(const AVFrame& frame);
    std::optional<StampedImage> read_one();

    void jump(double pts);
    void back_key();
    void back_frame();
};

void VideoReader::Impl::open(const std::filesystem::path& video_path, double skip_time) {
    path = video_path.string();
    int err = avformat_open_input(&container, path.c_str(), nullptr, nullptr);
    if (err < 0) {
        container = nullptr;
        throw_open_error(err, "cannot open video file", path);
    }
    err = avformat_find_stream_info(container, nullptr);
    if (err < 0) throw_open_error(err, "cannot read the streams of", path);
    for (unsigned i = 0; i < container->nb_streams && !stream; ++i) {
        if (container->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            stream = container->streams[i];
        }
    }
    if (!stream) throw ValueError("no video stream in " + path);

    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) throw ValueError("no decoder for the video stream of " + path);
    decoder = avcodec_alloc_context3(codec);
    if (!decoder) throw std::bad_alloc();
    err = avcodec_parameters_to_context(decoder, stream->codecpar);
    if (err >= 0) {
        decoder->pkt_timebase = stream->time_base;
        err = avcodec_open2(decoder, codec, nullptr);
    }
    if (err < 0)
        throw DecodeError("cannot open the video decoder of " + path + ": " + av_error_text(err));

    width = decoder->width;
    height = decoder->height;
    // A stream without an average rate falls back to its base rate, the best guess FFmpeg has.
    AVRational rate = stream->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
    average_rate = (rate.num > 0 && rate.den > 0) ? av_q2d(rate) : 0.0;
    time_base = av_q2d(stream->time_base);
    index_base = time_base * average_rate;
    const AVRational base = stream->r_frame_rate;
    const double base_rate = (base.num > 0 && base.den > 0) ? av_q2d(base) : 0.0;
    constexpr double kRatesAgree = 0.1;
    period_rate = average_rate > 0 && std::fabs(base_rate / average_rate - 1) <= kRatesAgree
                      ? base_rate
                      : average_rate;
    total_frames = stream->nb_frames - 1;
    if (stream->duration != AV_NOPTS_VALUE) {
        duration = static_cast<double>(stream->duration) * time_base;
    } else if (container->duration != AV_NOPTS_VALUE) {
        duration = static_cast<double>(container->duration) / AV_TIME_BASE;
    }
    pts_cur = 0;
    pts_0 = std::max<std::int64_t>(truncate_to_int(skip_time / time_base, "skip_time"), 0);
    if (pts_0 != 0) jump(static_cast<double>(pts_0));
}

void VideoReader::Impl::close() {
    packets.clear();
    pending.clear();
    exhausted = true;
    sws_freeContext(sws);
    sws = nullptr;
    avcodec_free_context(&decoder);
    if (container) avformat_close_input(&container);
    stream = nullptr;
}

// The next packet of the stream from the demuxer; nothing at the end of the file (a read error
// ends it too).
PacketPtr VideoReader::Impl::read_packet() {
    if (demux_ended) return nullptr;
    PacketPtr packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    for (;;) {
        if (av_read_frame(container, packet.get()) < 0) {
            demux_ended = true;
            return nullptr;
        }
        if (packet->stream_index == stream->index) return packet;
        av_packet_unref(packet.get());
    }
}

FramePtr VideoReader::Impl::next_frame() {
    if (!pending.empty()) {
        FramePtr frame = std::move(pending.front());
        pending.pop_front();
        return frame;
    }
    if (!container || exhausted) return nullptr;

    FramePtr frame(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    for (;;) {
        int err = avcodec_receive_frame(decoder, frame.get());
        if (err >= 0) break;
        if (err == AVERROR_EOF || (err == AVERROR(EAGAIN) && draining)) {
            exhausted = true;
            return nullptr;
        }
        if (err != AVERROR(EAGAIN)) {
            exhausted = true;
            throw DecodeError("cannot decode " + path + ": " + av_error_text(err));
        }
        PacketPtr packet;
        if (!packets.empty()) {
            packet = std::move(packets.front());
            packets.pop_front();
        } else {
            packet = read_packet();
        }
        if (!packet) {
            // End of file: hand out what the decoder still holds.
            draining = true;
            avcodec_send_packet(decoder, nullptr);
            continue;
        }
        err = avcodec_send_packet(decoder, packet.get());
        if (err < 0) {
            exhausted = true;
            throw DecodeError("cannot decode " + path + ": " + av_error_text(err));
        }
    }
    // Positions are pts: a frame that lacks one takes the decoder's estimate, or else follows the
    // previous frame by one frame length.
    if (frame->pts == AV_NOPTS_VALUE) frame->pts = frame->best_effort_timestamp;
    if (frame->pts == AV_NOPTS_VALUE) {
        const double step = index_base > 0 ? std::max(1.0, std::round(1.0 / index_base)) : 1.0;
        frame->pts = last_decoded_pts ? *last_decoded_pts + static_cast<std::int64_t>(step) : 0;
    }
    last_decoded_pts = frame->pts;
    return frame;
}

// Restarts decoding at the last key frame at or before `goal`. Demuxers without an index (MPEG
// transport streams among them) land anywhere near the target, so the landing is checked: the
// packets from there on are read until the goal is passed, and decoding starts at the last key
// frame seen up to the goal. When none was seen the demuxer landed too late, and an earlier
// target is tried, down to the start of the stream.
void VideoReader::Impl::seek(std::int64_t goal) {
    check_open();
    const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    const std::int64_t second = std::max<std::int64_t>(1, std::llround(1.0 / time_base));
    std::int64_t back = 0;
    for (;;) {
        const bool from_start = goal - back <= start;
        if (from_start) {
            // Some demuxers refuse targets before the first frame, others land late on the
            // start time itself.
            if (seek_attempt(start - second, goal, true) || seek_attempt(start, goal, true)) return;
            throw OSError("cannot seek in " + path);
        }
        if (seek_attempt(goal - back, goal, false)) return;
        back = back == 0 ? second : back * 2;
    }
}

bool VideoReader::Impl::seek_attempt(std::int64_t target, std::int64_t goal, bool from_start) {
    const int err = av_seek_frame(container, stream->index, target, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(decoder);
    packets.clear();
    pending.clear();
    demux_ended = false;
    draining = false;
    exhausted = false;
    last_decoded_pts.reset();
    if (err < 0) return false;

    // Past the start, packets before the first key frame cannot be decoded and are dropped.
    bool found_key = false;
    constexpr std::size_t kMaxLookAhead = 1 << 16;
    while (PacketPtr packet = read_packet()) {
        const std::int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        const bool known = ts != AV_NOPTS_VALUE;
        if ((packet->flags & AV_PKT_FLAG_KEY) && known && ts <= goal) {
            packets.clear();
            found_key = true;
        }
        if (found_key || from_start) packets.push_back(std::move(packet));
        // Later packets cannot hold a key frame at or before the goal once one is past it.
        if ((known && ts > goal) || packets.size() >= kMaxLookAhead) break;
    }
    return found_key || from_start;
}

cv::Mat VideoReader::Impl::to_bgr(const AVFrame& frame) {
    SwsContext* previous = sws;
    sws = sws_getCachedContext(sws, frame.width, frame.height,
                               static_cast<AVPixelFormat>(frame.format), frame.width, frame.height,
                               AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) throw ValueError("cannot convert decoded frames of " + path + " to BGR");
    // The converter assumes limited-range luma unless told otherwise; frames flagged as full
    // range (grey recordings among them) would come out with stretched levels.
    const bool full_range = frame.color_range == AVCOL_RANGE_JPEG;
    if (sws != previous || full_range != sws_full_range) {
        int *inv_table = nullptr, *table = nullptr;
        int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
        if (sws_getColorspaceDetails(sws, &inv_table, &src_range, &table, &dst_range, &brightness,
                                     &contrast, &saturation) >= 0) {
            sws_setColorspaceDetails(sws, inv_table, full_range ? 1 : src_range, table, dst_range,
                                     brightness, contrast, saturation);
        }
        sws_full_range = full_range;
    }
    cv::Mat image(frame.height, frame.width, CV_8UC3);
    std::uint8_t* dst[1] = {image.data};
    const int dst_stride[1] = {static_cast<int>(image.step)};
    sws_scale(sws, frame.data, frame.linesize, 0, frame.height, dst, dst_stride);
    return image;
}

// One frame from the decoded sequence as (image, time); nothing at its end.
std::optional<StampedImage> VideoReader::Impl::read_one() {
    FramePtr frame = next_frame();
    if (!frame) return std::nullopt;
    cv::Mat image = to_bgr(*frame);
    pts_cur = frame->pts;
    return StampedImage{std::move(image), frame_time(*frame)};
}

void VideoReader::Impl::jump(double pts) {
    const std::int64_t goal = std::max(truncate_to_int(pts, "pts"), pts_0);
    seek(goal);
    const double frame_length = 1.0 / index_base;
    while (FramePtr frame = next_frame()) {
        if (static_cast<double>(goal - frame->pts) <= frame_length) {
            pts_cur = frame->pts;
            return;
        }
    }
}

void VideoReader::Impl::back_key() {
    const std::int64_t goal = std::max<std::int64_t>(pts_cur - 10000, pts_0);
    seek(goal);
    FramePtr frame = next_frame();
    if (!frame) throw EOFError("no frame after the seek position in " + path);
    pts_cur = frame->pts;
    pending.push_front(std::move(frame));
}

void VideoReader::Impl::back_frame() {
    const std::int64_t p = pts_cur;
    back_key();
    // Three frame lengths: the decoder may deliver the frame just before p late, so stopping one
    // short of it keeps the step backward.
    const double limit = static_cast<double>(p) - 3.0 / index_base;
    while (static_cast<double>(pts_cur) < limit) {
        FramePtr frame = next_frame();
        if (!frame) throw EOFError("the video ended while stepping back in " + path);
        pts_cur = frame->pts;
    }
}

VideoReader::VideoReader(const std::filesystem::path& video_path, double skip_time)
    : impl_(std::make_shared<Impl>()) {
    impl_->open(video_path, skip_time);
}

// The implementation closes the file when its last owner (reader or frame sequence) goes.
VideoReader::~VideoReader() = default;
VideoReader::VideoReader(VideoReader&&) noexcept = default;
VideoReader& VideoReader::operator=(VideoReader&&) noexcept = default;

FrameRead VideoReader::get_frame() {
    try {
        if (auto frame = impl_->read_one()) return {std::move(frame->first), frame->second};
    } catch (const std::exception&) {
        // Every failure to read reads as "no frame"; the position stays.
    }
    return {std::nullopt, -1.0};
}

StampedImage VideoReader::get_loop_frame() {
    try {
        if (auto frame = impl_->read_one()) return std::move(*frame);
    } catch (const std::exception&) {
        // Start over below.
    }
    impl_->jump(static_cast<double>(impl_->pts_0));
    if (auto frame = impl_->read_one()) return std::move(*frame);
    throw EOFError("no frame at the start position of " + impl_->path);
}

VideoFrameSequence VideoReader::get_generator(double fps) {
    std::optional<double> spacing;
    if (fps > 0) {
        // Never asked for closer together than the stream's own rate.
        const double rate = impl_->period_rate;
        spacing = thinning_threshold(1.0 / std::min(fps, rate), rate, impl_->time_base);
    }
    return VideoFrameSequence(impl_, spacing);
}

void VideoReader::jump(double pts) { impl_->jump(pts); }
void VideoReader::back_key() { impl_->back_key(); }
void VideoReader::back_frame() { impl_->back_frame(); }
void VideoReader::fast_back(double n) {
    impl_->jump(static_cast<double>(impl_->pts_cur) - n / impl_->time_base);
}
void VideoReader::fast_forward(double n) {
    impl_->jump(static_cast<double>(impl_->pts_cur) + n / impl_->time_base);
}

double VideoReader::stamp() const { return static_cast<double>(impl_->pts_cur) * impl_->time_base; }
std::int64_t VideoReader::index() const {
    return truncate_to_int(static_cast<double>(impl_->pts_cur) * impl_->index_base, "index");
}
int VideoReader::width() const { return impl_->width; }
int VideoReader::height() const { return impl_->height; }
double VideoReader::average_rate() const { return impl_->average_rate; }
double VideoReader::time_base() const { return impl_->time_base; }
double VideoReader::index_base() const { return impl_->index_base; }
std::int64_t VideoReader::total_frames() const { return impl_->total_frames; }
double VideoReader::duration() const { return impl_->duration; }
std::int64_t VideoReader::pts_cur() const { return impl_->pts_cur; }
std::int64_t VideoReader::pts_0() const { return impl_->pts_0; }

void VideoReader::release() {
    if (impl_) impl_->close();
}

std::optional<StampedImage> VideoFrameSequence::next() {
    if (finished_) return std::nullopt;
    VideoReader::Impl& reader = *reader_;
    if (!started_) {
        started_ = true;
        reference_.reset();
        reader.jump(static_cast<double>(reader.pts_0));
    }
    while (FramePtr frame = reader.next_frame()) {
        const double t = reader.frame_time(*frame);
        if (spacing_) {
            if (!reference_) {
                reference_ = frame->pts;
                continue;
            }
            // The difference of whole ticks, rounded once, however far into the video.
            const __int128 ticks = static_cast<__int128>(frame->pts) - *reference_;
            if (!(rational_time(ticks, reader.stream->time_base) >= *spacing_)) continue;
            reference_ = frame->pts;
        }
        return StampedImage{reader.to_bgr(*frame), t};
    }
    finished_ = true;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// One encoded video stream in an output file: what the variable-rate writer and the GIF writer
// share. Images are converted (and scaled) to the stream's pixel format and size on the way in.

namespace {

struct StreamSettings {
    const char* codec;
    cv::Size size;
    AVPixelFormat pix_fmt;
    AVRational time_base;
    AVRational frame_rate;
    std::int64_t bit_rate = 0;  // 0: the encoder's default
    std::vector<std::pair<const char*, const char*>> codec_options{};
    bool full_range = false;
};

class EncodedOutput {
public:
    EncodedOutput() = default;
    EncodedOutput(const EncodedOutput&) = delete;
    EncodedOutput& operator=(const EncodedOutput&) = delete;
    ~EncodedOutput() { free_all(); }

    void open(const std::filesystem::path& path, const StreamSettings& settings);
    // Converts `img` (8-bit, in `src_fmt`) to the stream's format and size and encodes it at `pts`
    // (in the stream's time base).
    void write(const cv::Mat& img, AVPixelFormat src_fmt, std::int64_t pts);
    // Drains the encoder, writes the trailer and closes the file. Idempotent.
    void release();
    bool released() const { return released_; }
    const std::string& path() const { return path_; }
    AVPixelFormat pix_fmt() const { return encoder_->pix_fmt; }

private:
    void encode(const AVFrame* input);
    void free_all();

    std::string path_;
    AVFormatContext* container_ = nullptr;
    AVStream* stream_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* sws_ = nullptr;
    bool header_written_ = false;
    bool released_ = false;
};

void EncodedOutput::open(const std::filesystem::path& path, const StreamSettings& settings) {
    path_ = path.string();
    if (settings.size.width <= 0 || settings.size.height <= 0) {
        throw ValueError("image size must be positive");
    }
    int err = avformat_alloc_output_context2(&container_, nullptr, nullptr, path_.c_str());
    if (err < 0 || !container_) {
        container_ = nullptr;
        throw ValueError("cannot choose an output format for " + path_ + ": " + av_error_text(err));
    }
    const AVCodec* codec = avcodec_find_encoder_by_name(settings.codec);
    if (!codec)
        throw RuntimeError(std::string("the ") + settings.codec + " encoder is not available");
    stream_ = avformat_new_stream(container_, nullptr);
    encoder_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!stream_ || !encoder_ || !frame_ || !packet_) throw std::bad_alloc();

    encoder_->framerate = settings.frame_rate;
    stream_->avg_frame_rate = settings.frame_rate;
    encoder_->width = settings.size.width;
    encoder_->height = settings.size.height;
    encoder_->pix_fmt = settings.pix_fmt;
    if (settings.full_range) encoder_->color_range = AVCOL_RANGE_JPEG;
    if (settings.bit_rate > 0) encoder_->bit_rate = settings.bit_rate;
    encoder_->time_base = settings.time_base;
    stream_->time_base = settings.time_base;
    if (container_->oformat->flags & AVFMT_GLOBALHEADER)
        encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    AVDictionary* codec_options = nullptr;
    for (const auto& [key, value] : settings.codec_options)
        av_dict_set(&codec_options, key, value, 0);
    err = avcodec_open2(encoder_, codec, &codec_options);
    av_dict_free(&codec_options);
    if (err < 0) {
        throw ValueError(std::string("cannot open the ") + settings.codec +
                         " encoder: " + av_error_text(err));
    }
    err = avcodec_parameters_from_context(stream_->codecpar, encoder_);
    if (err < 0) throw RuntimeError("cannot set up the video stream: " + av_error_text(err));

    frame_->format = settings.pix_fmt;
    frame_->width = encoder_->width;
    frame_->height = encoder_->height;
    err = av_frame_get_buffer(frame_, 0);
    if (err < 0) throw std::bad_alloc();

    // The file is made only once the encoder took the settings: a refused size leaves none.
    if (!(container_->oformat->flags & AVFMT_NOFILE)) {
        err = avio_open(&container_->pb, path_.c_str(), AVIO_FLAG_WRITE);
        if (err < 0) throw_open_error(err, "cannot open video file for writing", path_);
    }
    err = avformat_write_header(container_, nullptr);
    if (err < 0) throw OSError("cannot write the header of " + path_ + ": " + av_error_text(err));
    header_written_ = true;
}

void EncodedOutput::write(const cv::Mat& img, AVPixelFormat src_fmt, std::int64_t pts) {
    int err = av_frame_make_writable(frame_);
    if (err < 0) throw RuntimeError("cannot prepare a video frame: " + av_error_text(err));
    sws_ = sws_getCachedContext(sws_, img.cols, img.rows, src_fmt, frame_->width, frame_->height,
                                static_cast<AVPixelFormat>(frame_->format), SWS_BILINEAR, nullptr,
                                nullptr, nullptr);
    if (!sws_) {
        throw ValueError("cannot convert images to " +
                         std::string(av_get_pix_fmt_name(encoder_->pix_fmt)));
    }
    const std::uint8_t* src[1] = {img.data};
    const int src_stride[1] = {static_cast<int>(img.step[0])};
    sws_scale(sws_, src, src_stride, 0, img.rows, frame_->data, frame_->linesize);
    frame_->pts = pts;
    encode(frame_);
}

// Sends one frame (or the end of input) and muxes every packet the encoder has ready.
void EncodedOutput::encode(const AVFrame* input) {
    int err = avcodec_send_frame(encoder_, input);
    if (err < 0) throw RuntimeError("cannot encode " + path_ + ": " + av_error_text(err));
    for (;;) {
        err = avcodec_receive_packet(encoder_, packet_);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
        if (err < 0) throw RuntimeError("cannot encode " + path_ + ": " + av_error_text(err));
        av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
        packet_->stream_index = stream_->index;
        err = av_interleaved_write_frame(container_, packet_);
        if (err < 0) throw OSError("cannot write " + path_ + ": " + av_error_text(err));
    }
}

// Muxers that hold a packet back until the next one (the GIF muxer needs the next time stamp
// for a frame's delay) write the last one in the trailer, so both the drain and the trailer are
// needed for a complete file.
void EncodedOutput::release() {
    if (released_) return;
    released_ = true;
    try {
        if (header_written_) {
            encode(nullptr);
            const int err = av_write_trailer(container_);
            if (err < 0) throw OSError("cannot finish " + path_ + ": " + av_error_text(err));
        }
    } catch (...) {
        free_all();
        throw;
    }
    free_all();
}

void EncodedOutput::free_all() {
    sws_freeContext(sws_);
    sws_ = nullptr;
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&encoder_);
    if (container_) {
        if (!(container_->oformat->flags & AVFMT_NOFILE)) avio_closep(&container_->pb);
        avformat_free_context(container_);
        container_ = nullptr;
    }
    stream_ = nullptr;
}

// For destructors and move assignment, which cannot report: release() explicitly to see errors.
void release_quietly(EncodedOutput& out) noexcept {
    try {
        out.release();
    } catch (const std::exception&) {
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// VirableRateVideoWriter

struct VirableRateVideoWriter::Impl {
    EncodedOutput out;
    bool gray = false;

    static constexpr AVRational kTimeBase{1, 1000};
    static constexpr int kFrameRate = 24;
    std::optional<double> init_stamp;
    std::optional<double> last_stamp;
    std::optional<std::int64_t> last_pts;
    bool auto_incr_stamp = true;

    void open(const std::filesystem::path& path, const VirableRateVideoWriterOptions& options);
    void write(const cv::Mat& img, double stamp);

    std::int64_t pts_of(double stamp) const {
        return truncate_to_int((stamp - *init_stamp) / av_q2d(kTimeBase), "stamp");
    }
};

void VirableRateVideoWriter::Impl::open(const std::filesystem::path& path,
                                        const VirableRateVideoWriterOptions& options) {
    const AVPixelFormat pix_fmt = av_get_pix_fmt(options.pix_fmt.c_str());
    if (pix_fmt == AV_PIX_FMT_NONE) throw ValueError("unknown pixel format: " + options.pix_fmt);
    gray = options.pix_fmt == "gray";
    // Grey images are stored as they are, so the stream says their levels span the full range.
    out.open(path, {.codec = "libx264",
                    .size = options.img_shape,
                    .pix_fmt = pix_fmt,
                    .time_base = kTimeBase,
                    .frame_rate = AVRational{kFrameRate, 1},
                    .bit_rate = options.bit_rate,
                    .codec_options = {{"q:v", "0"}},
                    .full_range = gray});
    auto_incr_stamp = options.auto_incr_stamp;
}

void VirableRateVideoWriter::Impl::write(const cv::Mat& img, double stamp) {
    if (out.released()) throw RuntimeError("the video writer was released: " + out.path());
    const int expected = gray ? CV_8UC1 : CV_8UC3;
    if (img.empty() || img.dims != 2 || img.type() != expected) {
        throw ValueError(gray ? "expected a grey uint8 image" : "expected a BGR uint8 image");
    }
    if (!std::isfinite(stamp)) throw ValueError("stamp error");

    if (!init_stamp) init_stamp = stamp;
    std::int64_t pts = pts_of(stamp);
    // Not later means not later in seconds nor in whole milliseconds: two frames on one
    // millisecond would stop the muxer in the middle of a recording.
    if (last_stamp && (*last_stamp >= stamp || pts <= *last_pts)) {
        if (!auto_incr_stamp) throw ValueError("stamp error");
        const double d = *last_stamp - *init_stamp;
        init_stamp = stamp - 1.0 / kFrameRate - d;
        pts = pts_of(stamp);
    }
    last_stamp = stamp;
    last_pts = pts;
    out.write(img, gray ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_BGR24, pts);
}

VirableRateVideoWriter::VirableRateVideoWriter(const std::filesystem::path& video_path,
                                               const VirableRateVideoWriterOptions& options)
    : impl_(std::make_unique<Impl>()) {
    impl_->open(video_path, options);
}

VirableRateVideoWriter::~VirableRateVideoWriter() {
    if (impl_) release_quietly(impl_->out);
}

VirableRateVideoWriter::VirableRateVideoWriter(VirableRateVideoWriter&&) noexcept = default;
VirableRateVideoWriter& VirableRateVideoWriter::operator=(VirableRateVideoWriter&& other) noexcept {
    if (this != &other) {
        if (impl_) release_quietly(impl_->out);  // finishes the file it held
        impl_ = std::move(other.impl_);
    }
    return *this;
}

void VirableRateVideoWriter::write(const cv::Mat& img, double stamp) { impl_->write(img, stamp); }
void VirableRateVideoWriter::release() { impl_->out.release(); }
const std::string& VirableRateVideoWriter::video_path() const { return impl_->out.path(); }
double VirableRateVideoWriter::time_base() const { return av_q2d(Impl::kTimeBase); }
std::optional<double> VirableRateVideoWriter::init_stamp() const { return impl_->init_stamp; }
std::optional<double> VirableRateVideoWriter::last_stamp() const { return impl_->last_stamp; }
bool VirableRateVideoWriter::auto_incr_stamp() const { return impl_->auto_incr_stamp; }

// ---------------------------------------------------------------------------------------------
// GifWriter

struct GifWriter::Impl {
    EncodedOutput out;
    std::int64_t frames = 0;
};

GifWriter::GifWriter(const std::filesystem::path& path, cv::Size size, double fps)
    : impl_(std::make_unique<Impl>()) {
    if (!(fps > 0) || !std::isfinite(fps)) {
        throw ValueError("the GIF frame rate must be a positive number");
    }
    const AVRational rate = av_d2q(fps, 1 << 16);
    impl_->out.open(path, {.codec = "gif",
                           .size = size,
                           .pix_fmt = AV_PIX_FMT_RGB8,
                           .time_base = av_inv_q(rate),
                           .frame_rate = rate});
}

GifWriter::~GifWriter() {
    if (impl_) release_quietly(impl_->out);
}

GifWriter::GifWriter(GifWriter&&) noexcept = default;
GifWriter& GifWriter::operator=(GifWriter&& other) noexcept {
    if (this != &other) {
        if (impl_) release_quietly(impl_->out);  // finishes the file it held
        impl_ = std::move(other.impl_);
    }
    return *this;
}

void GifWriter::write(const cv::Mat& img) {
    if (impl_->out.released()) throw RuntimeError("the GIF writer was released: " + path());
    if (img.empty() || img.dims != 2 || img.type() != CV_8UC3) {
        throw ValueError("expected a BGR uint8 image");
    }
    impl_->out.write(img, AV_PIX_FMT_BGR24, impl_->frames);
    ++impl_->frames;
}

void GifWriter::release() { impl_->out.release(); }
const std::string& GifWriter::path() const { return impl_->out.path(); }
std::int64_t GifWriter::frames() const { return impl_->frames; }

std::vector<std::string> codec_names() {
    std::vector<std::string> names;
    void* state = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&state)) names.emplace_back(codec->name);
    return names;
}

// ---------------------------------------------------------------------------------------------
// CV2VideoWriter

CV2VideoWriter::CV2VideoWriter(const std::filesystem::path& video_path, cv::Size img_shape)
    : image_size_(img_shape) {
    out_.open(video_path.string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 30.0, img_shape);
    if (!out_.isOpened()) {
        throw OSError("cannot open video file for writing: " + video_path.string());
    }
}

CV2VideoWriter::~CV2VideoWriter() { out_.release(); }

void CV2VideoWriter::write(const cv::Mat& img) {
    cv::Mat frame = img;
    if (frame.rows != image_size_.height || frame.cols != image_size_.width) {
        cv::resize(frame, frame, image_size_);
    }
    if (frame.channels() == 1) cv::cvtColor(frame, frame, cv::COLOR_GRAY2BGR);
    out_.write(frame);
}

void CV2VideoWriter::release() { out_.release(); }

}  // namespace tavex
