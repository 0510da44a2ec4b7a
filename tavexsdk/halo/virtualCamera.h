// The virtual camera: replays a video file, or the rectified frames of a recording file, in a loop,
// one frame per read on the caller's thread. Its frames are already rectified, so its rectifier
// passes them through.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "halo/camera.h"

namespace tavex {

class VirtualCamera : public Camera {
public:
    // Opens `data_path`: a recording when its suffix is ".h5" in any case, else a video (a video
    // that does not open gives failed reads). FileNotFoundError "Video file <path> not found." when
    // nothing exists there; for a recording, the HDF5 errors of opening the file or its
    // "rectify_data" dataset. The options are accepted and have no effect.
    explicit VirtualCamera(const std::string& data_path, const CameraOptions& options = {});
    ~VirtualCamera() override;

    // Releases, then opens `path` like the constructor, without its existence check; the frame
    // counter carries on. A camera index is a TypeError, raised after the release.
    void init(const CameraTarget& path, std::optional<cv::Size> size = std::nullopt,
              std::optional<CameraSource> api = std::nullopt) override;
    // The next frame; the one after the last is the first again. A video read that fails rewinds
    // and reads once more. A recording element that decodes to no image is a failed read.
    FrameResult get_raw_frame() override;
    FrameResult get_frame() override { return get_raw_frame(); }
    Rectify& rectify() override { return rectify_; }
    void set_diff_enabled(bool) override {}
    // Releases the video or closes the recording; harmless when called again.
    void release() override;
    void destroyFetchThread() override { release(); }

    std::string_view class_name() const override { return "VirtualCamera"; }

    const std::string& video_path() const { return video_path_; }
    // Index of the next recording element to serve.
    std::int64_t count() const;

    // Whether a path names a recording: the suffix of its final component is ".h5", any case.
    static bool is_recording_path(std::string_view path);

private:
    class Recording;
    void open(const std::string& path);
    FrameResult read_video();
    // The bytes of the next recording element, the counter moved on past it; under lock_.
    std::vector<std::uint8_t> take_element();

    std::string video_path_;
    VirtualRectify rectify_;
    // One video read at a time; the recording file and the counter. A recording element is
    // decoded outside it.
    mutable std::mutex lock_;
    std::unique_ptr<Recording> recording_;
    std::optional<cv::VideoCapture> video_;
    bool recording_source_ = false;
    std::int64_t count_ = 0;
};

}  // namespace tavex
