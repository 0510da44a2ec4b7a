// Stand-ins for camera hardware, shared by the camera tests and benchmarks: scripted and
// file-fed capture back ends registered in place of the kit's, a package folder with camera
// parameter files, and generated videos, Motion-JPEG streams and recordings.
#pragma once

#include <hdf5.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "halo/cameraBackend.h"
#include "halo/recordCodec.h"
#include "utils/crypt/encrypt.h"
#include "utils/settings.h"
#include "utils/value/value.h"

namespace tavex::testing {

// A frame whose every pixel carries `tag` in its blue channel, so reads can be told apart.
inline cv::Mat tagged_frame(int tag, cv::Size size = {640, 480}) {
    return cv::Mat(size, CV_8UC3, cv::Scalar(tag % 256, 40, 200));
}

inline int frame_tag(const cv::Mat& frame) { return frame.at<cv::Vec3b>(0, 0)[0]; }

// A read that answered (false, nothing).
inline bool no_frame(const FrameResult& result) { return !result.first && !result.second; }

// What a scripted device does on each read, shared between the test and the back end so the test
// can change it while the fetch thread reads.
struct DeviceScript {
    std::mutex mutex;
    // Results of the next reads, in order; when empty, `otherwise` answers.
    std::deque<std::function<FrameResult()>> queue;
    std::function<FrameResult()> otherwise = [] { return FrameResult{false, std::nullopt}; };
    std::chrono::milliseconds read_delay{0};

    std::atomic<int> reads{0};
    std::atomic<int> releases{0};
    std::atomic<int> opened{0};
    std::atomic<bool> in_read{false};
    std::atomic<bool> overlap{false};  // a release came while a read was running

    void push_frames(int count, int first_tag = 1) {
        std::lock_guard lock(mutex);
        for (int i = 0; i < count; ++i) {
            const int tag = first_tag + i;
            queue.push_back([tag] { return FrameResult{true, tagged_frame(tag)}; });
        }
    }
    void push_failures(int count) {
        std::lock_guard lock(mutex);
        for (int i = 0; i < count; ++i)
            queue.push_back([] { return FrameResult{false, std::nullopt}; });
    }
    void set_read_delay(std::chrono::milliseconds delay) {
        std::lock_guard lock(mutex);
        read_delay = delay;
    }
    void set_otherwise(std::function<FrameResult()> f) {
        std::lock_guard lock(mutex);
        otherwise = std::move(f);
    }
    FrameResult next() {
        std::function<FrameResult()> step;
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(mutex);
            if (!queue.empty()) {
                step = std::move(queue.front());
                queue.pop_front();
            } else {
                step = otherwise;
            }
            delay = read_delay;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        return step();
    }
};

class ScriptedBackend : public CameraBackend {
public:
    ScriptedBackend(int cam_id, cv::Size size, SensorType type,
                    std::shared_ptr<DeviceScript> script)
        : CameraBackend(cam_id, size, type), script_(std::move(script)) {}

    void init() override { script_->opened++; }
    FrameResult _read() override {
        script_->in_read = true;
        script_->reads++;
        struct Done {
            DeviceScript& s;
            ~Done() { s.in_read = false; }
        } done{*script_};
        return script_->next();
    }
    void setProperty(const std::string&, const Value&) override {}
    double getProperty(const PropertyKey&) override { return 0; }
    void release() override {
        if (script_->in_read) script_->overlap = true;
        script_->releases++;
    }

private:
    std::shared_ptr<DeviceScript> script_;
};

// Replaces the maker of `api` for the guard's lifetime, then puts the kit's own back end back.
class BackendOverride {
public:
    BackendOverride(CameraSource api, CameraBackendFactory::Maker maker) : api_(api) {
        CameraBackendFactory::register_backend(api, std::move(maker));
    }
    ~BackendOverride() {
        switch (api_) {
            case CameraSource::CV2_DSHOW:
                CameraBackendFactory::register_backend<WinCV2DSHOWBackend>(api_);
                break;
            case CameraSource::CV2_MSMF:
                CameraBackendFactory::register_backend<WinCV2MSMFBackend>(api_);
                break;
            case CameraSource::CV2_V4L2:
                CameraBackendFactory::register_backend<LinuxCV2V4L2Backend>(api_);
                break;
            case CameraSource::AV_V4L2:
                CameraBackendFactory::register_backend<LinuxAVBackend>(api_);
                break;
        }
    }
    BackendOverride(const BackendOverride&) = delete;
    BackendOverride& operator=(const BackendOverride&) = delete;

private:
    CameraSource api_;
};

// Registers a scripted device under `api` (the local camera's default source by default).
class ScriptedDevice {
public:
    explicit ScriptedDevice(CameraSource api = CameraSource::CV2_V4L2)
        : script(std::make_shared<DeviceScript>()),
          override_(api, [s = script](int cam_id, cv::Size size, const SensorType& type) {
              return CameraBackend::open<ScriptedBackend>(cam_id, size, type, s);
          }) {}

    std::shared_ptr<DeviceScript> script;

private:
    BackendOverride override_;
};

// A capture device fed by a video file that plays in a loop, one frame per read.
class FileBackend : public CameraBackend {
public:
    FileBackend(int cam_id, cv::Size size, SensorType type, std::string path)
        : CameraBackend(cam_id, size, type), path_(std::move(path)) {}
    void init() override { capture_.open(path_); }
    FrameResult _read() override {
        cv::Mat frame;
        if (!capture_.read(frame)) {
            capture_.set(cv::CAP_PROP_POS_FRAMES, 0);
            if (!capture_.read(frame)) return {false, std::nullopt};
        }
        return {true, frame};
    }
    void setProperty(const std::string&, const Value&) override {}
    double getProperty(const PropertyKey&) override { return 0; }
    void release() override { capture_.release(); }

private:
    std::string path_;
    cv::VideoCapture capture_;
};

// ---- files -----------------------------------------------------------------------------------

// A camera parameter file's content with the given presets.
inline Value camera_file(Value linux_preset, Value win_preset) {
    return Value::dict(
        {{Value("prefix"), Value("HL")},
         {Value("raw_size"),
          Value::dict({{Value("width"), Value(640)}, {Value("height"), Value(480)}})},
         {Value("cam_params"), Value::dict({{Value("linux"), std::move(linux_preset)},
                                            {Value("win"), std::move(win_preset)}})}});
}

inline void write_camera_file(const std::filesystem::path& path, const Value& content) {
    const std::string sealed = *encrypt_config(content, std::nullopt, camfile_password(), "json");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(sealed.data(), static_cast<std::streamsize>(sealed.size()));
}

// Points the kit's package folder at a private one holding halo/config/Halo and Pellix, made once
// per process; call it before the first use of SensorType.
inline const std::filesystem::path& camera_test_package() {
    static const std::filesystem::path dir = [] {
        const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                           ("tavex_camera_pkg_" + std::to_string(::getpid()));
        std::filesystem::create_directories(root / "halo" / "config");
        write_camera_file(root / "halo" / "config" / "Halo",
                          camera_file(Value::dict({{Value("exposure"), Value(-6)}}),
                                      Value::dict({{Value("exposure"), Value(-7)}})));
        write_camera_file(root / "halo" / "config" / "Pellix",
                          camera_file(Value::dict(), Value::dict()));
        ::setenv("TAVEX_PACKAGE_DIR", root.c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                            ("tavex_camera_pkg_" + std::to_string(::getpid())),
                                        ec);
        });
        return root;
    }();
    return dir;
}

// Writes `frames` as a video OpenCV can read back (Motion-JPEG in AVI).
inline void write_video(const std::filesystem::path& path, const std::vector<cv::Mat>& frames,
                        double fps = 30) {
    cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps,
                           frames.at(0).size());
    if (!writer.isOpened()) throw std::runtime_error("cannot write " + path.string());
    for (const cv::Mat& f : frames) writer.write(f);
}

// A raw Motion-JPEG stream: the JPEG images one after the other.
inline void write_mjpeg(const std::filesystem::path& path, const std::vector<cv::Mat>& frames) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const cv::Mat& f : frames) {
        std::vector<uchar> jpeg;
        cv::imencode(".jpg", f, jpeg);
        out.write(reinterpret_cast<const char*>(jpeg.data()),
                  static_cast<std::streamsize>(jpeg.size()));
    }
}

// A recording file as the kit's recorder writes it: "rectify_data", a growable one-dimensional
// dataset of byte sequences, one stored element per entry of `elements`.
inline void write_recording(const std::filesystem::path& path,
                            const std::vector<std::vector<std::uint8_t>>& elements) {
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    if (file < 0) throw std::runtime_error("cannot create " + path.string());
    const hsize_t zero = 0, unlimited = H5S_UNLIMITED, chunk = 16;
    const hid_t space = H5Screate_simple(1, &zero, &unlimited);
    const hid_t props = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(props, 1, &chunk);
    const hid_t type = H5Tvlen_create(H5T_NATIVE_UINT8);
    const hid_t dataset =
        H5Dcreate2(file, "rectify_data", type, space, H5P_DEFAULT, props, H5P_DEFAULT);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const hsize_t size = i + 1, start = i, one = 1;
        H5Dset_extent(dataset, &size);
        const hid_t fspace = H5Dget_space(dataset);
        H5Sselect_hyperslab(fspace, H5S_SELECT_SET, &start, nullptr, &one, nullptr);
        const hid_t mspace = H5Screate_simple(1, &one, nullptr);
        hvl_t data{elements[i].size(), const_cast<std::uint8_t*>(elements[i].data())};
        H5Dwrite(dataset, type, mspace, fspace, H5P_DEFAULT, &data);
        H5Sclose(mspace);
        H5Sclose(fspace);
    }
    H5Dclose(dataset);
    H5Tclose(type);
    H5Pclose(props);
    H5Sclose(space);
    H5Fclose(file);
}

inline void write_recording(const std::filesystem::path& path, const std::vector<cv::Mat>& frames) {
    std::vector<std::vector<std::uint8_t>> elements;
    for (const cv::Mat& f : frames) elements.push_back(encode_record_frame(f));
    write_recording(path, elements);
}

}  // namespace tavex::testing
