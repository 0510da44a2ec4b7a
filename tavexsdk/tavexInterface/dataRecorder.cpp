/*
 * Records a sensor's outputs: on each timer tick frames are pulled from a RecordSource, encoded
 * rectified frames and one time stamp are appended to an HDF5 file, and difference and depth
 * frames go to MP4 writers. RecordingFile owns the HDF5 file, its datasets and types through H5Id
 * handles, each closed with its own function. DataRecorder creates the file and writers in
 * initDataPath, fills them from collectionLoop and closes them in stopRecord. tick_lock_
 * serialises these three, so a stop waits for a running tick and a tick after the stop finds the
 * file closed. File names join the serial number, which must be a plain file name, and the local
 * time.
 */
#include "tavexInterface/dataRecorder.h"

#include <hdf5.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

#include "halo/recordCodec.h"
#include "utils/errors.h"
#include "utils/functions.h"
#include "utils/media/video_utils.h"
#include "utils/paths.h"
#include "utils/timer.h"
#include "utils/value/value.h"

namespace tavex {

namespace {

namespace fs = std::filesystem;

// Owns one HDF5 identifier and closes it with the matching function.
class H5Id {
public:
    using Closer = herr_t (*)(hid_t);
    H5Id() = default;
    H5Id(hid_t id, Closer closer) : id_(id), closer_(closer) {}
    // The moved-from owner is left invalid, so exactly one owner ever calls the closer. Declaring
    // the move members also removes the implicit copies.
    H5Id(H5Id&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)), closer_(o.closer_) {}
    H5Id& operator=(H5Id&& o) noexcept {
        if (this != &o) {
            reset();
            id_ = std::exchange(o.id_, H5I_INVALID_HID);
            closer_ = o.closer_;
        }
        return *this;
    }
    ~H5Id() { reset(); }
    // The closer's status is returned so close() can report a failed file close; H5I_INVALID_HID
    // is negative, which is why valid() tests id_ >= 0.
    herr_t reset() {
        herr_t status = 0;
        if (id_ >= 0 && closer_) status = closer_(id_);
        id_ = H5I_INVALID_HID;
        return status;
    }
    hid_t get() const { return id_; }
    bool valid() const { return id_ >= 0; }

private:
    hid_t id_ = H5I_INVALID_HID;
    Closer closer_ = nullptr;
};

// Keeps the library's own error printing off while the recorder reports errors itself.
class QuietH5 {
public:
    // Saves the current automatic error handler and switches printing off; the destructor puts the
    // saved handler back, so the quiet period lasts one scope.
    QuietH5() {
        H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~QuietH5() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }

private:
    H5E_auto2_t func_ = nullptr;
    void* data_ = nullptr;
};

// The identifier is wrapped only when HDF5 returned a valid one; a negative one throws OSError
// carrying `what`.
H5Id check(hid_t id, H5Id::Closer closer, const std::string& what) {
    if (id < 0) throw OSError(what);
    return H5Id(id, closer);
}

void check(herr_t status, const std::string& what) {
    if (status < 0) throw OSError(what);
}

// A 1-D dataset created empty with an unlimited length.
H5Id create_growing(hid_t file, const char* name, hid_t type, int rank, const hsize_t* dims,
                    const hsize_t* max_dims, const hsize_t* chunk) {
    // The space and property list are closed when this function returns; only the dataset handle
    // leaves it. HDF5 requires a chunked layout for a dataset with an unlimited dimension.
    H5Id space = check(H5Screate_simple(rank, dims, max_dims), H5Sclose,
                       std::string("cannot create the space of ") + name);
    H5Id plist = check(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "cannot create a property list");
    check(H5Pset_chunk(plist.get(), rank, chunk), "cannot set the chunk shape");
    return check(H5Dcreate2(file, name, type, space.get(), H5P_DEFAULT, plist.get(), H5P_DEFAULT),
                 H5Dclose, std::string("Unable to create dataset '") + name + "'");
}

std::int64_t length_of(hid_t dataset) {
    H5Id space = check(H5Dget_space(dataset), H5Sclose, "cannot read a dataset's space");
    hsize_t n = 0;
    // The call returns the rank, so anything other than one dimension is refused; the
    // three-dimensional marker_data is never passed here.
    if (H5Sget_simple_extent_dims(space.get(), &n, nullptr) != 1) {
        throw OSError("a growing dataset is not one-dimensional");
    }
    return static_cast<std::int64_t>(n);
}

// Grows a 1-D dataset by one element and writes `data` (in `mem_type`) there.
void append_one(hid_t dataset, hid_t mem_type, const void* data) {
    // The dataset grows by one element for each call: after three stamps n is 3, the extent
    // becomes 4, and index 3 is selected in the file and written from a one-element memory space.
    const hsize_t n = static_cast<hsize_t>(length_of(dataset));
    const hsize_t grown = n + 1;
    check(H5Dset_extent(dataset, &grown), "cannot grow a dataset");
    H5Id fspace = check(H5Dget_space(dataset), H5Sclose, "cannot read a dataset's space");
    const hsize_t one = 1;
    check(H5Sselect_hyperslab(fspace.get(), H5S_SELECT_SET, &n, nullptr, &one, nullptr),
          "cannot select the new element");
    H5Id mspace = check(H5Screate_simple(1, &one, nullptr), H5Sclose, "cannot create a space");
    check(H5Dwrite(dataset, mem_type, mspace.get(), fspace.get(), H5P_DEFAULT, data),
          "cannot write the new element");
}

bool contains(const std::vector<OutputType>& types, OutputType t) {
    return std::find(types.begin(), types.end(), t) != types.end();
}

// Real values truncated toward zero and held to 0..255; NaN becomes 0.
cv::Mat to_u8_saturated(const cv::Mat& src, double scale) {
    // An 8-bit input with scale 1 is returned as it is, sharing its data.
    if (src.depth() == CV_8U && scale == 1.0) return src;
    cv::Mat real;
    src.convertTo(real, CV_64F, scale);
    cv::Mat out(real.size(), CV_MAKETYPE(CV_8U, real.channels()));
    const int n = real.cols * real.channels();
    for (int r = 0; r < real.rows; ++r) {
        const double* in = real.ptr<double>(r);
        std::uint8_t* o = out.ptr<std::uint8_t>(r);
        for (int i = 0; i < n; ++i) {
            const double v = in[i];
            // NaN fails v > 0 and becomes 0. With scale 170, a depth of 1.2 gives 204, 2.0 gives
            // 340 and is held at 255, 0.004 gives 0.68 and truncates to 0, and -0.1 gives 0.
            o[i] = v > 0 ? static_cast<std::uint8_t>(std::min(v, 255.0)) : 0;
        }
    }
    return out;
}

}  // namespace

const std::string& checked_serial_for_file_name(const std::string& serial) {
    if (!is_plain_file_name(serial)) {
        // The same reference is returned, so the check can wrap the value where it is used.
        throw ValueError("Serial number cannot be part of a file name: " + py_repr(Value(serial)));
    }
    return serial;
}

std::string recording_file_name(std::string_view serial, std::string_view time_text) {
    // For example sensor_<serial>_stamped_data_<time>.h5; the video names follow the same pattern
    // with the video's name inserted.
    return "sensor_" + std::string(serial) + "_stamped_data_" + std::string(time_text) + ".h5";
}

std::string recording_video_name(std::string_view serial, std::string_view video,
                                 std::string_view time_text) {
    return "sensor_" + std::string(serial) + "_" + std::string(video) + "_" +
           std::string(time_text) + ".mp4";
}

// Depth is scaled by 170 before saturating to bytes; the difference image is saturated unscaled.
cv::Mat depth_video_frame(const cv::Mat& depth) { return to_u8_saturated(depth, 170.0); }

cv::Mat difference_video_frame(const cv::Mat& diff) { return to_u8_saturated(diff, 1.0); }

// ---- RecordingFile ----

struct RecordingFile::Handles {
    H5Id file;
    // Timestamps is always created; rectify and marker are created only when the layout asks, and
    // otherwise stay invalid.
    H5Id timestamps;
    H5Id rectify;
    H5Id marker;
    H5Id stamp_type;  // file and memory layout of one "timestamps" element (9 bytes)
    H5Id bytes_type;  // variable-length uint8
};

RecordingFile::RecordingFile(const fs::path& path, const Layout& layout)
    : h_(std::make_unique<Handles>()) {
    // H5F_ACC_TRUNC replaces an existing file at that path. If a later step throws, the handles
    // already made are closed as h_ is destroyed.
    QuietH5 quiet;
    h_->file = H5Id(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
    if (!h_->file.valid()) {
        throw OSError("Unable to create file (unable to open file: name = '" + path.string() +
                      "')");
    }
    H5Id text = check(H5Tcopy(H5T_C_S1), H5Tclose, "cannot create a string type");
    check(H5Tset_size(text.get(), 1), "cannot size a string type");
    check(H5Tset_strpad(text.get(), H5T_STR_NULLPAD), "cannot pad a string type");
    check(H5Tset_cset(text.get(), H5T_CSET_ASCII), "cannot set a character set");
    // A packed 9-byte element with no padding: the little-endian int64 at offset 0 and a
    // one-character string at offset 8.
    h_->stamp_type = check(H5Tcreate(H5T_COMPOUND, 9), H5Tclose, "cannot create a compound type");
    check(H5Tinsert(h_->stamp_type.get(), "timestamp_ns", 0, H5T_STD_I64LE),
          "cannot build the time stamp type");
    check(H5Tinsert(h_->stamp_type.get(), "frame_type", 8, text.get()),
          "cannot build the time stamp type");
    h_->bytes_type = check(H5Tvlen_create(H5T_NATIVE_UINT8), H5Tclose, "cannot create a type");

    const hsize_t empty = 0;
    const hsize_t unlimited = H5S_UNLIMITED;
    if (layout.marker_shape) {
        const auto [rows, cols] = *layout.marker_shape;
        const std::array<hsize_t, 3> dims{static_cast<hsize_t>(rows), static_cast<hsize_t>(cols),
                                          0};
        const std::array<hsize_t, 3> max_dims{dims[0], dims[1], H5S_UNLIMITED};
        // Frames grow along the third axis in chunks of 16; max(..., 1) keeps every chunk
        // dimension positive when the lattice shape has a zero.
        const std::array<hsize_t, 3> chunk{std::max<hsize_t>(dims[0], 1),
                                           std::max<hsize_t>(dims[1], 1), 16};
        h_->marker = create_growing(h_->file.get(), "marker_data", H5T_IEEE_F32LE, 3, dims.data(),
                                    max_dims.data(), chunk.data());
    }
    if (layout.rectify_data) {
        const hsize_t chunk = 8;
        // The file stores little-endian byte sequences while writes use the native uint8 sequence
        // type in bytes_type; this file type is closed once the dataset exists.
        H5Id file_type = check(H5Tvlen_create(H5T_STD_U8LE), H5Tclose, "cannot create a type");
        h_->rectify = create_growing(h_->file.get(), "rectify_data", file_type.get(), 1, &empty,
                                     &unlimited, &chunk);
    }
    const hsize_t chunk = 256;
    h_->timestamps = create_growing(h_->file.get(), "timestamps", h_->stamp_type.get(), 1, &empty,
                                    &unlimited, &chunk);
}

RecordingFile::~RecordingFile() {
    try {
        close();
    } catch (...) {
        // A destructor cannot report; close() is called explicitly where errors matter.
    }
}

bool RecordingFile::is_open() const { return h_->file.valid(); }

void RecordingFile::append_rectify(const cv::Mat& image) {
    // KeyError when the layout asked for no rectified frames. The hvl_t points into `stream`,
    // which lives until the write is done.
    if (!h_->rectify.valid()) throw KeyError("'rectify_data'");
    std::vector<std::uint8_t> stream = encode_record_frame(image);
    hvl_t element{stream.size(), stream.data()};
    QuietH5 quiet;
    append_one(h_->rectify.get(), h_->bytes_type.get(), &element);
}

void RecordingFile::append_timestamp(double seconds, char frame_type) {
    if (!h_->timestamps.valid()) throw KeyError("'timestamps'");
    // 1.5 s becomes 1,500,000,000 ns; the bounds sit just inside the int64 range of about
    // ±9.22e18, NaN fails both comparisons, and the cast truncates toward zero.
    const double ns = seconds * 1e9;
    // Out-of-range or NaN times cannot be held by an int64; refuse them rather than wrap.
    if (!(ns > -9.2e18 && ns < 9.2e18)) throw ValueError("time stamp out of range");
    const std::int64_t value = static_cast<std::int64_t>(ns);
    std::array<unsigned char, 9> element{};
    std::memcpy(element.data(), &value, sizeof value);  // the kit runs on little-endian hosts
    element[8] = static_cast<unsigned char>(frame_type);
    QuietH5 quiet;
    append_one(h_->timestamps.get(), h_->stamp_type.get(), element.data());
}

std::int64_t RecordingFile::rectify_count() const {
    return h_->rectify.valid() ? length_of(h_->rectify.get()) : 0;
}

std::int64_t RecordingFile::timestamp_count() const {
    return h_->timestamps.valid() ? length_of(h_->timestamps.get()) : 0;
}

void RecordingFile::close() {
    // A second call returns at once, because the file handle is invalid after the first.
    if (!h_->file.valid()) return;
    QuietH5 quiet;
    // Datasets and types are closed before the file, and the error is thrown only after every
    // handle is released, so nothing stays open when close() fails.
    const herr_t flushed = H5Fflush(h_->file.get(), H5F_SCOPE_LOCAL);
    h_->timestamps.reset();
    h_->rectify.reset();
    h_->marker.reset();
    h_->stamp_type.reset();
    h_->bytes_type.reset();
    const herr_t closed = h_->file.reset();
    if (flushed < 0 || closed < 0) throw OSError("cannot flush and close the recording file");
}

// ---- DataRecorder ----

const std::vector<std::pair<OutputType, std::string>>& DataRecorder::video_settings() {
    // This order sets the order of the writers and video files: difference first, then depth.
    static const std::vector<std::pair<OutputType, std::string>> settings{
        {OutputType::Difference, "diff_video"},
        {OutputType::Depth, "depth_video"},
    };
    return settings;
}

DataRecorder::DataRecorder(RecordSource& sensor) : sensor_(sensor) {}

DataRecorder::~DataRecorder() {
    try {
        stopRecord();
    } catch (...) {
        // Nothing can be reported from a destructor; the files are closed either way.
    }
}

void DataRecorder::startRecord(const fs::path& path, const std::vector<OutputType>& data_to_save) {
    // The files exist before the timer does, so the first tick already has somewhere to write.
    initDataPath(path, data_to_save);
    timer_ = std::make_unique<Timer>(
        kPeriodMs, [this] { collectionLoop(); }, false, 0);
    timer_->start();
}

void DataRecorder::initDataPath(const fs::path& path, const std::vector<OutputType>& data_to_save) {
    // The lock keeps a tick of an earlier recording from running while the members are replaced.
    std::lock_guard lock(tick_lock_);
    data_to_save_ = data_to_save;
    const std::string serial = checked_serial_for_file_name(sensor_.recordSerialNumber());
    const std::string time_text = now("%Y_%m_%d_%H_%M_%S");

    RecordingFile::Layout layout;
    layout.rectify_data = contains(data_to_save_, OutputType::Rectify);
    if (contains(data_to_save_, OutputType::Marker2D)) {
        // The lattice shape is asked of the sensor only when Marker2D is requested.
        layout.marker_shape = sensor_.recordMarkerShape();
    }
    std::vector<fs::path> files{path / recording_file_name(serial, time_text)};
    // Everything is built in locals first, so a failing constructor leaves the previous members as
    // they were.
    auto file = std::make_unique<RecordingFile>(files.front(), layout);

    std::vector<std::pair<OutputType, std::unique_ptr<CV2VideoWriter>>> writers;
    for (const auto& [output, name] : video_settings()) {
        if (!contains(data_to_save_, output)) continue;
        files.push_back(path / recording_video_name(serial, name, time_text));
        writers.emplace_back(output,
                             std::make_unique<CV2VideoWriter>(files.back(), cv::Size(400, 700)));
    }
    // Replacing h5file_ destroys any earlier RecordingFile, whose destructor closes it and drops
    // errors.
    h5file_ = std::move(file);
    video_writers_ = std::move(writers);
    files_ = std::move(files);
    ticks_written_ = 0;
}

void DataRecorder::collectionLoop() {
    std::lock_guard lock(tick_lock_);
    // A tick that starts after a stop closed the files has nothing to write to.
    if (!h5file_ || !h5file_->is_open()) return;
    // One Mat is expected per entry of data_to_save_, in the same order; pick uses the first
    // position of a type, and .at throws std::out_of_range when the result is shorter.
    const std::vector<cv::Mat> fetched = sensor_.recordRequest(data_to_save_);
    const double t =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    auto pick = [&](OutputType output) -> const cv::Mat& {
        const auto at = std::find(data_to_save_.begin(), data_to_save_.end(), output);
        return fetched.at(static_cast<std::size_t>(at - data_to_save_.begin()));
    };
    for (auto& [output, writer] : video_writers_) {
        if (!contains(data_to_save_, output)) continue;
        const cv::Mat& frame = pick(output);
        if (output == OutputType::Depth) {
            writer->write(depth_video_frame(frame));
        } else {
            writer->write(difference_video_frame(frame));
        }
    }
    if (contains(data_to_save_, OutputType::Rectify))
        h5file_->append_rectify(pick(OutputType::Rectify));
    // One stamp per tick even when no rectified frames are saved, so timestamp_count counts the
    // ticks written; a throw in an append skips the increment of ticks_written_.
    h5file_->append_timestamp(t);
    ++ticks_written_;
}

void DataRecorder::stopRecord() {
    // Stopping the timer first keeps new ticks from starting before the lock is taken.
    if (timer_) timer_->stop();
    // The timer waits a bounded time only; the lock waits for the end of a tick still running.
    std::lock_guard lock(tick_lock_);
    for (auto& [output, writer] : video_writers_) writer->release();
    if (h5file_) {
        // The file is moved out of h5file_ before closing, so even if close() throws, later ticks
        // find no file and return.
        std::unique_ptr<RecordingFile> file = std::move(h5file_);
        file->close();
    }
}

// Only the timer is consulted: the state of the files is not checked.
bool DataRecorder::isRecording() const { return timer_ && timer_->alive(); }

}  // namespace tavex
