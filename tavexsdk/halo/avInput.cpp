/*
 * Opens a video source through FFmpeg, decodes its stream 0 frame by frame and turns each frame
 * into an 8-bit BGR cv::Mat with libswscale. Impl owns the container, the decoder, one packet and
 * one frame reused for every read, and the cached scale converter. Callers loop on next_frame
 * until it returns false and call frame_bgr after each true result; frame_bgr reads the frame
 * next_frame last filled. _probe_worker uses the same class to report whether a source yields one
 * frame.
 */
#include "halo/avInput.h"

#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "utils/errors.h"

namespace tavex {

namespace {

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    // av_strerror writes the message for an FFmpeg error code into buf, kept within its size.
    av_strerror(err, buf, sizeof buf);
    return buf;
}

}  // namespace

void register_av_devices() {
    static std::once_flag once;
    // call_once makes device registration run a single time even when several threads open inputs
    // at once.
    std::call_once(once, [] { avdevice_register_all(); });
}

struct AvInput::Impl {
    AVFormatContext* container = nullptr;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* sws = nullptr;
    bool full_range = false;  // the range the converter was last set up for
    // Set once reading has ended and the decoder has been flushed; after that, a frame that is not
    // ready ends decoding.
    bool draining = false;

    // The FFmpeg free functions accept null, so an Impl left half-built by a throwing constructor
    // is still released.
    ~Impl() {
        sws_freeContext(sws);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        avformat_close_input(&container);
    }
};

AvInput::AvInput(const AvSource& source, const AvOptions& options)
    : impl_(std::make_unique<Impl>()) {
    register_av_devices();
    // A null format lets FFmpeg probe the input type itself.
    const AVInputFormat* format = nullptr;
    if (!source.format.empty()) {
        format = av_find_input_format(source.format.c_str());
        if (!format) throw RuntimeError("unknown input format '" + source.format + "'");
    }
    AVDictionary* dict = nullptr;
    for (const auto& [key, value] : options) av_dict_set(&dict, key.c_str(), value.c_str(), 0);
    int err = avformat_open_input(&impl_->container, source.url.c_str(), format, &dict);
    // The dictionary is freed right away; entries the demuxer did not use are dropped with it.
    av_dict_free(&dict);
    if (err < 0) throw RuntimeError("cannot open " + source.url + ": " + av_error_text(err));

    err = avformat_find_stream_info(impl_->container, nullptr);
    if (err < 0)
        throw RuntimeError("no stream information in " + source.url + ": " + av_error_text(err));
    if (impl_->container->nb_streams < 1) throw RuntimeError("no stream in " + source.url);
    const AVCodecParameters* par = impl_->container->streams[0]->codecpar;
    // Only stream 0 is ever considered; a source whose first stream is audio is refused.
    if (par->codec_type != AVMEDIA_TYPE_VIDEO) throw RuntimeError("stream 0 is not video");
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) throw RuntimeError("no decoder for stream 0 of " + source.url);
    impl_->decoder = avcodec_alloc_context3(codec);
    if (!impl_->decoder) throw RuntimeError("out of memory");
    // Short-circuit order: err holds the code of whichever call failed, and the decoder is opened
    // only if the parameters were copied.
    if ((err = avcodec_parameters_to_context(impl_->decoder, par)) < 0 ||
        (err = avcodec_open2(impl_->decoder, codec, nullptr)) < 0) {
        throw RuntimeError("cannot open the decoder: " + av_error_text(err));
    }
    impl_->packet = av_packet_alloc();
    impl_->frame = av_frame_alloc();
    if (!impl_->packet || !impl_->frame) throw RuntimeError("out of memory");
}

AvInput::~AvInput() = default;

bool AvInput::next_frame() {
    Impl& s = *impl_;
    for (;;) {
        // EAGAIN means the decoder needs another packet before it can return a frame.
        int err = avcodec_receive_frame(s.decoder, s.frame);
        if (err == 0) return true;
        if (err != AVERROR(EAGAIN) || s.draining) return false;
        // Any read error, end of input included, starts draining instead of returning at once.
        err = av_read_frame(s.container, s.packet);
        if (err < 0) {
            // End of input: let the decoder hand out what it still holds.
            s.draining = true;
            // A null packet tells the decoder that input has ended, so it returns its buffered
            // frames before reporting end of stream.
            avcodec_send_packet(s.decoder, nullptr);
            continue;
        }
        // Packets of other streams are not sent; err keeps the read result, 0, for them.
        if (s.packet->stream_index == 0) err = avcodec_send_packet(s.decoder, s.packet);
        av_packet_unref(s.packet);
        // Errors other than EAGAIN end decoding with false.
        if (err < 0 && err != AVERROR(EAGAIN)) return false;
    }
}

cv::Mat AvInput::frame_bgr() {
    Impl& s = *impl_;
    const AVFrame& f = *s.frame;
    // Before any frame is decoded the frame has zero size, so calling frame_bgr first throws.
    if (f.width <= 0 || f.height <= 0) throw RuntimeError("no decoded frame");
    // Motion-JPEG decodes to the old full-range "J" formats; the converter wants their plain
    // counterparts with the range given separately (and warns on every frame otherwise).
    AVPixelFormat format = static_cast<AVPixelFormat>(f.format);
    bool full_range = f.color_range == AVCOL_RANGE_JPEG;
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
            format = AV_PIX_FMT_YUV420P;
            full_range = true;
            break;
        case AV_PIX_FMT_YUVJ422P:
            format = AV_PIX_FMT_YUV422P;
            full_range = true;
            break;
        case AV_PIX_FMT_YUVJ444P:
            format = AV_PIX_FMT_YUV444P;
            full_range = true;
            break;
        case AV_PIX_FMT_YUVJ440P:
            format = AV_PIX_FMT_YUV440P;
            full_range = true;
            break;
        case AV_PIX_FMT_YUVJ411P:
            format = AV_PIX_FMT_YUV411P;
            full_range = true;
            break;
        default:
            break;
    }
    // The previous pointer tells whether sws_getCachedContext kept the old converter or made a new
    // one.
    SwsContext* previous = s.sws;
    s.sws = sws_getCachedContext(s.sws, f.width, f.height, format, f.width, f.height,
                                 AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!s.sws) throw RuntimeError("cannot convert the frame to BGR");
    // Colour details are set only on a new converter or a changed range, not on every frame.
    if (s.sws != previous || full_range != s.full_range) {
        const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
        // The output is full range; brightness 0 and contrast and saturation 1 << 16, the
        // fixed-point 1.0.
        sws_setColorspaceDetails(s.sws, coefficients, full_range ? 1 : 0, coefficients, 1, 0,
                                 1 << 16, 1 << 16);
        s.full_range = full_range;
    }
    // A new Mat is made per call, so returned frames never share a buffer.
    cv::Mat bgr(f.height, f.width, CV_8UC3);
    uint8_t* dst[4] = {bgr.data, nullptr, nullptr, nullptr};
    int dst_stride[4] = {static_cast<int>(bgr.step[0]), 0, 0, 0};
    sws_scale(s.sws, f.data, f.linesize, 0, f.height, dst, dst_stride);
    return bgr;
}

std::string AvInput::codec_tag() const {
    char buf[AV_FOURCC_MAX_STRING_SIZE] = {0};
    av_fourcc_make_string(buf, impl_->container->streams[0]->codecpar->codec_tag);
    return buf;
}

cv::Size AvInput::stream_size() const {
    const AVCodecParameters* par = impl_->container->streams[0]->codecpar;
    return {par->width, par->height};
}

}  // namespace tavex

namespace tavex {

// Every exception from opening or decoding becomes a "fail" report with its message; the input is
// closed when the try block exits.
ProbeReport _probe_worker(const AvSource& source, const AvOptions& options) {
    try {
        AvInput input(source, options);
        if (input.next_frame()) return {"ok", std::nullopt};
        return {"fail", "no frame decoded"};
    } catch (const std::exception& e) {
        return {"fail", e.what()};
    }
}

}  // namespace tavex
