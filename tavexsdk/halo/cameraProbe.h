// The camera probe: a fresh child process opens an FFmpeg input, asking for Motion-JPEG at the
// requested size, and reports whether it decoded a frame. A device that hangs in its driver then
// hangs the child, never the process that opens the sensor.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "halo/avInput.h"

namespace tavex {

// "/dev/video" followed by the device number; read through FFmpeg's "v4l2" input.
AvSource v4l2_source(int cam_id);
// "640x480" for (640, 480): width first.
std::string size_text(cv::Size size);
// The demuxer options of the probe and of the FFmpeg back end's first open.
AvOptions mjpeg_open_options(cv::Size size);

struct ProbeOptions {
    // The child program; the kit's probe helper beside the sensor library by default.
    std::optional<std::filesystem::path> program{};
    // How long a child that outlives its terminate signal is given before it is killed.
    double grace_sec = 0.5;
};

// Starts one child on `source` (no shell: the arguments go to the program as they are), waits up to
// `timeout_sec` for its report, terminates it if it is still running (killing it when it ignores
// that), and reaps it before returning.
ProbeReport probe_av_source(const AvSource& source, cv::Size img_size, double timeout_sec,
                            const ProbeOptions& options = {});

// Whether V4L2 device `cam_id` delivered a decodable Motion-JPEG frame within `timeout_sec`.
bool probe_camera_av(int cam_id, cv::Size img_size = {640, 480}, double timeout_sec = 3.0);

// The probe helper, "tavex_camera_probe" in the sensor library's own folder.
std::filesystem::path default_probe_program();

}  // namespace tavex
