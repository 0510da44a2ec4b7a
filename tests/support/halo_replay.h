// The demo's per-frame data flow into a halo item, on a replayed synthetic recording: the sensor's
// depth, 3-D markers, resultant and force field, drawn the way the demo draws them.
#pragma once

#include <opencv2/core.hpp>

#include <filesystem>
#include <memory>
#include <vector>

#include "halo/GLHaloItem.h"
#include "syntheticGel.h"
#include "tavexInterface/TavexSensor.h"
#include "tavexInterface/sensorCache.h"
#include "utils/media/colormap.h"

namespace tavex::testing {

struct HaloFrame {
    cv::Mat depth, marker3d, force, resultant, mesh_init;
};

inline std::shared_ptr<Sensor> open_halo_replay(const std::filesystem::path& recording) {
    samplegen::write_sample_recording(recording, {.frames = 40, .rest_frames = 10});
    return Sensor::create(
        {.cam_id = std::nullopt, .use_gpu = false, .video_path = recording.string()});
}

inline HaloFrame next_halo_frame(Sensor& sensor) {
    using OT = OutputType;
    const auto v = sensor.selectSensorInfo(
        {OT::Depth, OT::Marker3D, OT::Force, OT::ForceResultant, OT::Mesh3DInit});
    const auto& resultant = std::get<std::vector<double>>(v[3]);
    return {value_mat(v[0]).clone(), value_mat(v[1]).clone(), value_mat(v[2]).clone(),
            cv::Mat(resultant, true), value_mat(v[4]).clone()};
}

// Rows of three values, float32.
inline cv::Mat xyz_rows(const cv::Mat& m, double scale = 1.0) {
    cv::Mat c = m.isContinuous() ? m : m.clone();
    cv::Mat out;
    c.reshape(1, static_cast<int>(c.total() * c.channels() / 3)).convertTo(out, CV_32F, scale);
    return out;
}

// Inner part of a 35 x 20 grid of rows (outermost rows and columns dropped), as (33 * 18, 3).
inline NdArray inner_nodes(const cv::Mat& rows) {
    cv::Mat inner = rows.reshape(3, 35)(cv::Rect(1, 1, 18, 33)).clone();
    return NdArray::from_mat(inner.reshape(1, 33 * 18));
}

// What the demo does with one frame.
inline void show_halo_frame(HaloSensorItem& item, const HaloFrame& f) {
    item.set_depth(f.depth);
    item.set_3d_marker(NdArray::from_mat(xyz_rows(f.marker3d, 0.1)));
    const cv::Mat r = xyz_rows(f.resultant);  // two rows: force, torque
    item.set_force(cv::Vec3d(r.at<float>(0, 0), r.at<float>(0, 1), r.at<float>(0, 2)),
                   {r.at<float>(1, 0), r.at<float>(1, 1), r.at<float>(1, 2)});
    const cv::Mat start = xyz_rows(f.mesh_init, 0.1);
    cv::Mat field = xyz_rows(f.force);
    for (int i = 0; i < field.rows; ++i) {  // the demo drops forces too small to show
        if (4 * cv::norm(field.row(i)) < 0.05) field.row(i).setTo(0);
    }
    const cv::Mat end = start + xyz_rows(item.process_force_for_show(field));
    cv::Mat colour(start.rows, 3, CV_32F);
    for (int i = 0; i < start.rows; ++i) {
        const cv::Vec3d c = cm::yellow_red(cv::norm(field.row(i)) / 2);
        for (int k = 0; k < 3; ++k) colour.at<float>(i, k) = static_cast<float>(c[k]);
    }
    item.set_3d_arrow(inner_nodes(start), inner_nodes(end), inner_nodes(colour));
}

}  // namespace tavex::testing
