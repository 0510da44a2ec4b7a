/*
 * Implements the looping replay camera. The source is a video read through OpenCV, or an HDF5
 * recording whose one-dimensional "rectify_data" dataset holds one variable-length byte element
 * per frame. open chooses the source from the path's suffix and sets recording_source_, which
 * get_raw_frame uses to pick the read path. Both reads run under lock_, which also guards the
 * recording element counter, and a recording element is decoded after the lock is released. Every
 * HDF5 call runs inside a QuietHdf5 scope, and any HDF5 failure becomes an exception that carries
 * hdf5_detail's text.
 */
#include "halo/virtualCamera.h"

#include <hdf5.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "halo/recordCodec.h"
#include "utils/errors.h"

namespace tavex {

namespace {

// Keeps the HDF5 library from printing its error stack on this thread while a call runs; the
// errors are reported as exceptions instead.
class QuietHdf5 {
public:
    // Saves the thread's current automatic error handler before switching it off, so the
    // destructor can put it back.
    QuietHdf5() {
        H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~QuietHdf5() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }
    QuietHdf5(const QuietHdf5&) = delete;
    QuietHdf5& operator=(const QuietHdf5&) = delete;

private:
    H5E_auto2_t func_ = nullptr;
    void* data_ = nullptr;
};

// The innermost description on the library's error stack.
std::string hdf5_detail() {
    std::string detail;
    // The callback is a lambda with no captures, so it converts to the plain function pointer the
    // C API expects. Returning 0 lets the walk continue. Only the entry with walk index 0 is kept.
    H5Ewalk2(
        H5E_DEFAULT, H5E_WALK_DOWNWARD,
        [](unsigned n, const H5E_error2_t* err, void* out) -> herr_t {
            if (n == 0 && err->desc) *static_cast<std::string*>(out) = err->desc;
            return 0;
        },
        &detail);
    // Clears the stack so that the next failure's text starts from an empty stack.
    H5Eclear2(H5E_DEFAULT);
    return detail;
}

// Move-only owner of an HDF5 identifier. -1 means no identifier, and the closer runs once when the
// handle is reset, destroyed or overwritten. Declaring the move operations removes the copy
// operations, so an identifier is never closed twice.
class Handle {
public:
    using Closer = herr_t (*)(hid_t);
    Handle() = default;
    Handle(hid_t id, Closer closer) : id_(id), closer_(closer) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : id_(std::exchange(other.id_, -1)), closer_(other.closer_) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            // Closes the identifier currently held before taking over the other one, so that
            // identifier is not leaked.
            reset();
            id_ = std::exchange(other.id_, -1);
            closer_ = other.closer_;
        }
        return *this;
    }
    hid_t get() const { return id_; }
    bool valid() const { return id_ >= 0; }
    void reset() {
        if (id_ >= 0 && closer_) closer_(id_);
        id_ = -1;
    }

private:
    hid_t id_ = -1;
    Closer closer_ = nullptr;
};

}  // namespace

// The open recording file and its "rectify_data" dataset, read-only.
class VirtualCamera::Recording {
public:
    explicit Recording(const std::string& path) {
        QuietHdf5 quiet;
        // If a later step throws, file_ and any handles already assigned are still destroyed, so
        // they are closed.
        file_ = Handle(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
        if (!file_.valid()) {
            throw OSError("Unable to open file (" + hdf5_detail() + "): '" + path + "'");
        }
        dataset_ = Handle(H5Dopen2(file_.get(), "rectify_data", H5P_DEFAULT), H5Dclose);
        if (!dataset_.valid()) {
            throw KeyError("Unable to open object 'rectify_data' (" + hdf5_detail() + ")");
        }
        Handle space(H5Dget_space(dataset_.get()), H5Sclose);
        if (!space.valid() || H5Sget_simple_extent_ndims(space.get()) != 1) {
            throw ValueError("'rectify_data' is not a one-dimensional dataset");
        }
        // The memory type for reads: a variable-length sequence of unsigned bytes, created once
        // and reused by each element call.
        memtype_ = Handle(H5Tvlen_create(H5T_NATIVE_UINT8), H5Tclose);
    }

    std::int64_t length() const {
        QuietHdf5 quiet;
        // The length is read from the dataset each time it is needed rather than stored.
        Handle space(H5Dget_space(dataset_.get()), H5Sclose);
        hsize_t n = 0;
        // get_simple_extent_dims returns the rank, so anything other than 1 is treated as a
        // failure.
        if (!space.valid() || H5Sget_simple_extent_dims(space.get(), &n, nullptr) != 1) {
            throw OSError("cannot read the length of 'rectify_data' (" + hdf5_detail() + ")");
        }
        return static_cast<std::int64_t>(n);
    }

    std::vector<std::uint8_t> element(std::int64_t index) const {
        QuietHdf5 quiet;
        Handle fspace(H5Dget_space(dataset_.get()), H5Sclose);
        // index is not checked here. take_element checks it against length before calling, because
        // a negative value would cast to a huge hsize_t.
        const hsize_t start = static_cast<hsize_t>(index), one = 1;
        Handle mspace(H5Screate_simple(1, &one, nullptr), H5Sclose);
        if (!fspace.valid() || !mspace.valid() ||
            H5Sselect_hyperslab(fspace.get(), H5S_SELECT_SET, &start, nullptr, &one, nullptr) < 0) {
            throw OSError("cannot select element " + std::to_string(index) + " (" + hdf5_detail() +
                          ")");
        }
        hvl_t data{0, nullptr};
        if (H5Dread(dataset_.get(), memtype_.get(), mspace.get(), fspace.get(), H5P_DEFAULT,
                    &data) < 0) {
            throw OSError("cannot read element " + std::to_string(index) + " of 'rectify_data' (" +
                          hdf5_detail() + ")");
        }
        const auto* bytes = static_cast<const std::uint8_t*>(data.p);
        // The bytes are copied into a vector before the buffer that HDF5 allocated is handed back
        // through H5Dvlen_reclaim.
        std::vector<std::uint8_t> out(bytes, bytes + data.len);
        H5Dvlen_reclaim(memtype_.get(), mspace.get(), H5P_DEFAULT, &data);
        return out;
    }

private:
    // Members are destroyed in reverse order, so memtype_ and dataset_ are closed before file_.
    Handle file_;
    Handle dataset_;
    Handle memtype_;
};

bool VirtualCamera::is_recording_path(std::string_view path) {
    // Only the final path component counts. "clip.H5" gives ".h5" and is a recording, while
    // "a.tar.h5" is also one because rfind finds the last dot.
    const std::string name = std::filesystem::path(path).filename().string();
    const auto dot = name.rfind('.');
    // A leading dot names a hidden file, a trailing one no suffix at all.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
    std::string suffix = name.substr(dot);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return suffix == ".h5";
}

VirtualCamera::VirtualCamera(const std::string& data_path, const CameraOptions&)
    : rectify_(2, 2, cv::Size(400, 700)) {
    std::error_code ec;
    // The error_code overload does not throw. A filesystem error makes exists return false, which
    // is reported as FileNotFoundError.
    if (!std::filesystem::exists(data_path, ec)) {
        throw FileNotFoundError("Video file " + data_path + " not found.");
    }
    video_path_ = data_path;
    open(data_path);
}

VirtualCamera::~VirtualCamera() = default;

void VirtualCamera::open(const std::string& path) {
    if (is_recording_path(path)) {
        recording_ = std::make_unique<Recording>(path);
        recording_source_ = true;
    } else {
        video_.emplace(path);  // OpenCV picks the reader; a failed open shows in the reads
        recording_source_ = false;
    }
}

void VirtualCamera::init(const CameraTarget& path, std::optional<cv::Size>,
                         std::optional<CameraSource>) {
    // release takes lock_ itself and std::mutex is not recursive, so release must run before the
    // lock below is taken.
    release();
    const std::string* text = std::get_if<std::string>(&path);
    // The check comes after release, so a camera index leaves the camera released.
    if (!text) throw TypeError("expected str, bytes or os.PathLike object, not int");
    std::lock_guard lock(lock_);
    open(*text);
}

FrameResult VirtualCamera::get_raw_frame() {
    std::vector<std::uint8_t> element;
    {
        std::lock_guard lock(lock_);
        // A video frame is read and returned while the lock is held.
        if (!recording_source_) return read_video();
        element = take_element();
    }
    // Decoded outside the lock: the bytes are this call's own, and a frame that goes to the image
    // reader may take it seconds, while release(), count() and other readers carry on.
    std::optional<cv::Mat> image = decode_record_frame(std::move(element));
    if (!image) return {false, std::nullopt};
    return {true, std::move(*image)};
}

FrameResult VirtualCamera::read_video() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A camera whose source is a recording has no video_, so this path reports a failed read.
    if (!video_) return {false, std::nullopt};
    cv::Mat frame;
    bool ok = video_->read(frame);
    if (!ok) {
        // End of the video (or a failed read): play it again from the start.
        video_->set(cv::CAP_PROP_POS_FRAMES, 0);
        ok = video_->read(frame);
    }
    if (!ok || frame.empty()) return {false, std::nullopt};
    return {true, frame};
}

std::vector<std::uint8_t> VirtualCamera::take_element() {
    if (!recording_) throw RuntimeError("the recording file is closed");
    const std::int64_t n = recording_->length();
    if (count_ < 0 || count_ >= n) {
        throw IndexError("Index (" + std::to_string(count_) + ") out of range for (0-" +
                         std::to_string(n - 1) + ")");
    }
    std::vector<std::uint8_t> element = recording_->element(count_);
    // Served whether it decodes or not, so one bad frame does not stall the replay.
    if (++count_ == n) count_ = 0;
    return element;
}

void VirtualCamera::release() {
    std::lock_guard lock(lock_);
    // video_ stays engaged after its release, so later reads fail instead of finding no capture.
    if (video_) video_->release();
    recording_.reset();
}

// Locked, so a reader never sees the counter in the middle of an update by take_element.
std::int64_t VirtualCamera::count() const {
    std::lock_guard lock(lock_);
    return count_;
}

}  // namespace tavex
