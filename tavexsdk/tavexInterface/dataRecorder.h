// Records a live sensor to files: a timer asks the sensor for a list of outputs every 1000/30 ms
// and appends the rectified images (scrambled JPEG streams) and one time stamp per tick to an HDF5
// recording file, and the difference and depth images to MP4 videos beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "tavexInterface/sensorEnum.h"

namespace tavex {

class Timer;
class CV2VideoWriter;

// What the recorder needs of its sensor. The sensor answers a request through its own
// selectSensorInfo, so a derived sensor's override serves the recorder too.
class RecordSource {
public:
    virtual ~RecordSource() = default;
    // One request for `types`, in order: one image per type (an empty Mat for outputs that are no
    // image, such as a time stamp or a resultant).
    virtual std::vector<cv::Mat> recordRequest(const std::vector<OutputType>& types) = 0;
    // The serial number the file names carry ("None" when the sensor has none).
    virtual std::string recordSerialNumber() const = 0;
    // Rows and columns of the configured marker lattice.
    virtual std::pair<int, int> recordMarkerShape() const = 0;
};

// Refuses a serial number that cannot be part of a file name: empty text, ".", "..", path
// separators, characters that file systems refuse, and control characters (ValueError).
const std::string& checked_serial_for_file_name(const std::string& serial);

// The names of one recording's files for serial S and time text T.
std::string recording_file_name(std::string_view serial, std::string_view time_text);
std::string recording_video_name(std::string_view serial, std::string_view video,
                                 std::string_view time_text);

// The depth video frame: depth x 170 truncated toward zero and held to 0..255 (NaN gives 0), so
// that a depth of 1.5 is 255 and deeper presses stay white instead of wrapping around.
cv::Mat depth_video_frame(const cv::Mat& depth);
// The difference video frame: 8-bit images as they are; real values truncated and held to 0..255.
cv::Mat difference_video_frame(const cv::Mat& diff);

// One recording file: the root datasets "timestamps" (compound of "timestamp_ns", int64, and
// "frame_type", one ASCII byte) and, when asked for, "rectify_data" (variable-length uint8
// sequences) and "marker_data" (float32 rows x columns x frames), each created empty with an
// unlimited length. Also used by the sample-recording generator, so both write one format.
class RecordingFile {
public:
    struct Layout {
        bool rectify_data = true;
        std::optional<std::pair<int, int>> marker_shape{};  // (rows, columns) of "marker_data"
    };

    // Creates (truncating) the file; OSError "Unable to create file ..." when it cannot.
    RecordingFile(const std::filesystem::path& path, const Layout& layout);
    ~RecordingFile();
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // Appends the scrambled JPEG stream of a BGR image to "rectify_data".
    void append_rectify(const cv::Mat& image);
    // Appends one element to "timestamps"; the time is seconds since the epoch.
    void append_timestamp(double seconds, char frame_type = 'I');

    std::int64_t rectify_count() const;
    std::int64_t timestamp_count() const;
    // Flushes and closes; later calls do nothing. Errors are thrown after the file is closed.
    void close();
    bool is_open() const;

private:
    struct Handles;
    std::unique_ptr<Handles> h_;
};

// The timed recorder of one sensor. Start, stop and the recording state are called from the
// application's thread; the ticks run on the recorder's timer thread.
class DataRecorder {
public:
    // Tick period in milliseconds.
    static constexpr double kPeriodMs = 1000.0 / 30;
    // The videos, in this order: (output, file name part).
    static const std::vector<std::pair<OutputType, std::string>>& video_settings();

    explicit DataRecorder(RecordSource& sensor);
    ~DataRecorder();
    DataRecorder(const DataRecorder&) = delete;
    DataRecorder& operator=(const DataRecorder&) = delete;

    // Opens the files of a new recording in the existing folder `path` and starts the timer; the
    // first tick runs at once. Errors creating the files reach the caller and start no timer.
    void startRecord(const std::filesystem::path& path,
                     const std::vector<OutputType>& data_to_save);
    // Stops the timer, waits for a tick that is still running, then releases the videos and
    // flushes and closes the file. Harmless when nothing is recorded.
    void stopRecord();
    bool isRecording() const;

    // Creates the files of a recording (called by startRecord).
    void initDataPath(const std::filesystem::path& path,
                      const std::vector<OutputType>& data_to_save);
    // One tick: one request, then one element per written dataset and one frame per video.
    void collectionLoop();

    const std::vector<OutputType>& data_to_save() const { return data_to_save_; }
    // Paths of the current or last recording's files (recording file first, then the videos).
    const std::vector<std::filesystem::path>& files() const { return files_; }
    // Ticks written to the current or last recording, read from any thread.
    std::size_t ticks_written() const { return ticks_written_.load(); }

private:
    RecordSource& sensor_;
    std::unique_ptr<Timer> timer_;
    std::vector<OutputType> data_to_save_;
    std::unique_ptr<RecordingFile> h5file_;
    std::vector<std::pair<OutputType, std::unique_ptr<CV2VideoWriter>>> video_writers_;
    std::vector<std::filesystem::path> files_;
    // Held for a whole tick and while the files are opened or closed, so that a stop never
    // closes what a running tick still writes.
    std::mutex tick_lock_;
    std::atomic<std::size_t> ticks_written_{0};
};

}  // namespace tavex
