// The parameter tuner: a window that runs a caller's image function live on a frame source while
// the function's keyword parameters are changed in a form, shows the source and the result, times
// the call, records what it shows to numbered MP4 files and prints the final parameters on
// closing. Everything runs in the Qt GUI thread.
//
// C++ names that differ from the tuner's usual ones: the per-frame step is update_frame (update
// would hide QWidget::update, which repaints).
#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "rova/utils/QtTools.h"
#include "rova/utils/parameter_tuner_source.h"
#include "utils/functions.h"
#include "utils/media/video_utils.h"
#include "utils/value/value.h"

class QBoxLayout;
class QFrame;
class QLabel;
class QTimer;

namespace rova::tuner {

// ---------------------------------------------------------------------------------------------
// Control bar

// The tuner's transport bar: back, play/pause, forward and record buttons and a position label.
// It moves the source itself and tells the tuner through sigVideoChanged (the position moved) and
// sigRecordVideo (recording switched on or off).
class VideoControlWidget : public QWidget {
    Q_OBJECT
public:
    // `input_widget` may be null: the buttons then move nothing (the signals still go out).
    VideoControlWidget(QWidget* parent, std::shared_ptr<InputSource> input_widget);

    // Builds the buttons, the label and the row; called once by the constructor.
    void init_ui();
    // For a video source: "frame: " index "/" last frame number " | time:" stamp "/" duration,
    // formatted ">4d", ">4d", ">5.1f", ">5.1f". Other sources leave the label as it is.
    void update_stamp();
    // Clicks the play button, as the user would.
    void pause_toggle();

    std::shared_ptr<InputSource> input_widget;
    qttools::QPushButton* playButton = nullptr;  // checked: paused
    qttools::QPushButton* backButton = nullptr;
    qttools::QPushButton* forwardButton = nullptr;
    qttools::QPushButton* recordButton = nullptr;  // checked: recording requested
    QLabel* stamp_label = nullptr;
    QBoxLayout* hbox = nullptr;

public slots:
    // Run after Qt toggled the button: pause or resume the source, then show its state's icon.
    void on_play();
    // Move the source (one second, one frame), then emit sigVideoChanged(true).
    void on_back();
    void on_forward();
    void on_back_frame();
    void on_forward_frame();
    // Emit sigRecordVideo with the button's new state, then show its icon.
    void on_record();

signals:
    void sigRecordVideo(bool on);
    void sigVideoChanged(bool moved);

private:
    // Runs one transport step on the source (when there is one), then emits sigVideoChanged.
    void move_source(const std::function<void(InputSource&)>& step);
};

// ---------------------------------------------------------------------------------------------
// Tuner window

// What a tuned function gives to the result view's set_data: an image alone (implicitly from a
// cv::Mat), or the image, start points, stop points and the tab to show.
struct TunerResult {
    std::optional<cv::Mat> img;
    std::optional<cv::Mat> start_pts;
    std::optional<cv::Mat> stop_pts;
    std::optional<int> tab_index;

    TunerResult() = default;
    TunerResult(cv::Mat image) : img(std::move(image)) {}  // NOLINT: implicit on purpose
    TunerResult(std::optional<cv::Mat> image, std::optional<cv::Mat> start,
                std::optional<cv::Mat> stop = std::nullopt, std::optional<int> tab = std::nullopt)
        : img(std::move(image)),
          start_pts(std::move(start)),
          stop_pts(std::move(stop)),
          tab_index(tab) {}
};

// The tuned function: the (preprocessed) image and a dict of the caller's parameters by key, in
// the caller's order, with the form's current values.
using TuneFunction = std::function<TunerResult(const cv::Mat& img, const tavex::Value& params)>;
using Preprocess = std::function<cv::Mat(const cv::Mat& img)>;

class ParameterTuner : public QWidget {
    Q_OBJECT
public:
    // `params` is a table description (key -> [tag, ...], QTablePanel's format); TypeError naming
    // `params` otherwise. Its rows are merged into panel_config(): new keys after the fixed rows,
    // in the caller's order; a key already there keeps its place and takes the caller's row.
    // Without a source the window shows the form and processes nothing.
    explicit ParameterTuner(TuneFunction func, const tavex::Value& params = tavex::Value::dict(),
                            std::shared_ptr<InputSource> video = nullptr,
                            Preprocess preprocess = {});
    ~ParameterTuner() override;

    // Takes (or makes) the application, shows one tuner, runs the event loop and ends the
    // process with the loop's return code.
    [[noreturn]] static void tune(TuneFunction func, const tavex::Value& params,
                                  std::shared_ptr<InputSource> video, Preprocess preprocess = {});

    // The form's table of the process: the fixed rows ("spacer0", "Record Source Image", "Show
    // Source Image", "spacer1", "line1", "spacer2", "paramters: ") and every tuner's parameters
    // merged so far.
    static tavex::Value& panel_config();

    // Builds the widgets and layouts from a table description.
    void setup_ui(const tavex::Value& table);
    // Processes one frame: read, preprocess, show the source, call and time the function, show
    // the result, the rate, the position, then the recording step.
    void update_frame();
    // A dict of the caller's parameter keys to the form's current values.
    tavex::Value _get_params() const;
    // The recording step for one processed frame (state 1 opens, 2 writes, 3 closes).
    void _record_video(const cv::Mat& img, double stamp);
    // The recording state after the record button reported `on`: (0, on) -> 1, (1, off) -> 3,
    // (2, off) -> 3, and (3, on) cancels a pending stop (back to 2 with a file open, else to 1);
    // other pairs keep the state.
    void on_record_changed(bool on);

    TuneFunction func;
    std::shared_ptr<InputSource> video;
    Preprocess preprocess;
    std::vector<std::string> param_keys;
    tavex::Filter<double> fps{0.0};
    std::unique_ptr<tavex::VirableRateVideoWriter> video_writer;
    int record_flag = 0;  // 0 idle, 1 start requested, 2 recording, 3 stop requested
    std::map<std::pair<int, bool>, int> record_Transition;

    QFrame* left_frame = nullptr;
    QFrame* right_frame = nullptr;
    qttools::QImageViewWidget* src_img_widget = nullptr;
    QBoxLayout* hbox = nullptr;
    qttools::QTablePanel* panel = nullptr;
    QLabel* status_label = nullptr;
    QBoxLayout* left_vbox = nullptr;
    qttools::VisualizeWidget* vis_widget = nullptr;
    VideoControlWidget* vc_widget = nullptr;
    QBoxLayout* right_vbox = nullptr;
    QTimer* timer = nullptr;

public slots:
    // A timer tick: one frame while the source plays.
    void on_timeout();
    // A transport step: one frame while the source is paused (the timer shows it otherwise).
    void on_video_changed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};

// The status line for a smoothed rate: "fps:" rate " \" newline, twelve blanks, "frame time:"
// 1000 / rate "ms", the numbers formatted ">8.3f".
std::string tuner_status_text(double fps);

}  // namespace rova::tuner
