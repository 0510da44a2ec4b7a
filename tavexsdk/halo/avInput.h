// One FFmpeg demuxing input (a V4L2 device, or a file in tests and tools) and the decoder of its
// first stream. FFmpeg stays behind the implementation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace tavex {

// Where an FFmpeg input is read from: the input format's short name ("v4l2", "mjpeg"; empty lets
// FFmpeg guess) and the device path or file name.
struct AvSource {
    std::string format;
    std::string url;
};

using AvOptions = std::vector<std::pair<std::string, std::string>>;

class AvInput {
public:
    // Opens `source` with the demuxer `options` and prepares the decoder of stream 0. Throws
    // RuntimeError with FFmpeg's description when the input or its decoder cannot be opened.
    AvInput(const AvSource& source, const AvOptions& options);
    ~AvInput();
    AvInput(const AvInput&) = delete;
    AvInput& operator=(const AvInput&) = delete;

    // Reads packets until the decoder delivers the next frame of stream 0. False at the end of the
    // input and on any read or decoding error.
    bool next_frame();
    // The frame of the last successful next_frame as packed 8-bit BGR (height x width x 3).
    cv::Mat frame_bgr();

    // Stream 0's codec tag as four characters, and its coded size.
    std::string codec_tag() const;
    cv::Size stream_size() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What a probe child reports: status "ok" or "fail" (with a description); its parent makes
// "timeout" with "probe timeout" itself when no report came in time.
struct ProbeReport {
    std::string status;
    std::optional<std::string> info;
};

// The body of the probe child: opens `source` with `options` and decodes the first frame of
// stream 0. Never throws: errors become a "fail" report.
ProbeReport _probe_worker(const AvSource& source, const AvOptions& options);

// Makes FFmpeg's device inputs (v4l2) known; idempotent and thread-safe.
void register_av_devices();

}  // namespace tavex
