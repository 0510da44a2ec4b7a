/*
 * Implements the tuner window and its transport bar. A 5 ms timer calls update_frame while the
 * source plays, and the transport buttons and keys move the source and emit sigVideoChanged so
 * that a paused source is redrawn. Each frame is read, preprocessed and shown, then passed with
 * the form's current values to the caller's function; the call is timed, and the result, rate and
 * position are displayed. After that the frame goes to the recording state machine: the record
 * button only changes record_flag, and the next processed frame opens, writes to or closes the
 * writer. Slot and event bodies run inside guarded_call.
 */
#include "rova/utils/parameter_tuner.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QStyle>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "utils/errors.h"

namespace rova::tuner {

namespace {

// Connects a signal to a member call that may throw: the error is printed and goes no further
// than the slot.
template <class Sender, class Signal, class Receiver, class Call>
void connect_guarded(Sender* sender, Signal signal, Receiver* receiver, Call call) {
    // The lambda keeps receiver and call by value because it outlives this function; args are
    // whatever the signal carries, such as the bool from clicked.
    QObject::connect(sender, signal, receiver, [receiver, call](auto... args) {
        guarded_call([&] { call(receiver, args...); });
    });
}

// What the video writer takes: three 8-bit channels.
cv::Mat as_bgr(const cv::Mat& img) {
    cv::Mat bgr;
    // Gray and BGRA images are converted to three channels; every other type, including 8-bit BGR,
    // is returned as the same Mat, which shares its data with img.
    if (img.type() == CV_8UC1) {
        cv::cvtColor(img, bgr, cv::COLOR_GRAY2BGR);
        return bgr;
    }
    if (img.type() == CV_8UC4) {
        cv::cvtColor(img, bgr, cv::COLOR_BGRA2BGR);
        return bgr;
    }
    return img;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Control bar

VideoControlWidget::VideoControlWidget(QWidget* parent, std::shared_ptr<InputSource> input_widget)
    : QWidget(parent), input_widget(std::move(input_widget)) {
    init_ui();
}

void VideoControlWidget::init_ui() {
    // Each button's clicked signal is routed through connect_guarded to a member-function pointer,
    // and clicked's bool is dropped.
    const auto make_button = [this](const char* text, bool checkable, int max_width,
                                    QStyle::StandardPixmap icon,
                                    void (VideoControlWidget::*slot)()) {
        auto* button = new qttools::QPushButton(this, text, false, checkable);
        button->setMaximumWidth(max_width);
        button->setIcon(style()->standardIcon(icon));
        connect_guarded(button, &::QPushButton::clicked, this,
                        [slot](VideoControlWidget* bar, bool) { (bar->*slot)(); });
        return button;
    };
    // Play and record are checkable because on_play and on_record read the checked state that Qt
    // has just toggled.
    playButton = make_button("", true, 100, QStyle::SP_MediaPlay, &VideoControlWidget::on_play);
    backButton =
        make_button("", false, 100, QStyle::SP_MediaSeekBackward, &VideoControlWidget::on_back);
    forwardButton =
        make_button("", false, 100, QStyle::SP_MediaSeekForward, &VideoControlWidget::on_forward);
    recordButton =
        make_button("record", true, 120, QStyle::SP_DialogNoButton, &VideoControlWidget::on_record);
    stamp_label = new QLabel(this);
    hbox = qttools::create_layout(
        this, {.type = "h",
               .widgets = {backButton, playButton, forwardButton, recordButton, stamp_label},
               .stretchs = {1, 1, 1, 1, 1},
               .spacing = 10});
}

void VideoControlWidget::on_play() {
    // When clicked fires, Qt has already flipped the check state, so checked means the user has
    // just asked to pause.
    const bool paused = playButton->isChecked();
    if (input_widget) input_widget->pause_toggle(paused);
    playButton->setIcon(
        style()->standardIcon(paused ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
}

void VideoControlWidget::move_source(const std::function<void(InputSource&)>& step) {
    if (input_widget) step(*input_widget);
    // Emitted even without a source; the tuner redraws on it only while the source is paused,
    // since the next timer tick picks up a playing source.
    emit sigVideoChanged(true);
}

void VideoControlWidget::on_back() {
    move_source([](InputSource& source) { source.back(); });
}
void VideoControlWidget::on_forward() {
    move_source([](InputSource& source) { source.forward(); });
}
void VideoControlWidget::on_back_frame() {
    move_source([](InputSource& source) { source.back_frame(); });
}
void VideoControlWidget::on_forward_frame() {
    move_source([](InputSource& source) { source.forward_frame(); });
}

void VideoControlWidget::on_record() {
    const bool on = recordButton->isChecked();
    // The tuner's handler only changes the recording state; the file is opened or closed while the
    // next frame is processed.
    emit sigRecordVideo(on);
    recordButton->setIcon(
        style()->standardIcon(on ? QStyle::SP_DialogYesButton : QStyle::SP_DialogNoButton));
}

void VideoControlWidget::update_stamp() {
    // Only a video source with a reader gets a position; for other sources the label keeps its
    // last text.
    if (!input_widget || input_widget->type != InputType::VIDEO) return;
    const tavex::VideoReader* v = input_widget->reader();
    if (!v) return;
    stamp_label->setText(QString::fromStdString(
        fmt::format("frame: {:>4d}/{:>4d} | time:{:>5.1f}/{:>5.1f}", v->index(), v->total_frames(),
                    v->stamp(), v->duration())));
}

// click() toggles the check state and emits clicked, so on_play runs and the space key stays in
// step with the button.
void VideoControlWidget::pause_toggle() { playButton->click(); }

// ---------------------------------------------------------------------------------------------
// Tuner window

std::string tuner_status_text(double fps) {
    // For example, fps 50 gives frame time 20.000ms; with fps 0, the double division gives
    // infinity rather than an error.
    return fmt::format("fps:{:>8.3f} \\\n            frame time:{:>8.3f}ms", fps, 1000.0 / fps);
}

tavex::Value& ParameterTuner::panel_config() {
    // A function-local static is built on the first call and shared by every tuner in the process,
    // so rows merged by one constructor stay for later ones.
    static tavex::Value config = tavex::Value::dict({
        {"spacer0", tavex::Value::list({"spacer", 20})},
        {"Record Source Image", tavex::Value::list({"bool", 0})},
        {"Show Source Image", tavex::Value::list({"bool", 1})},
        {"spacer1", tavex::Value::list({"spacer", 20})},
        {"line1", tavex::Value::list({"line"})},
        {"spacer2", tavex::Value::list({"spacer", 20})},
        {"paramters: ", tavex::Value::list({"label"})},
    });
    return config;
}

ParameterTuner::ParameterTuner(TuneFunction func, const tavex::Value& params,
                               std::shared_ptr<InputSource> video, Preprocess preprocess)
    : QWidget(nullptr),
      func(std::move(func)),
      video(std::move(video)),
      preprocess(std::move(preprocess)) {
    // The check runs before any merge, so a params value that is not a dict leaves the shared
    // table untouched.
    if (!params.is_dict()) {
        throw tavex::TypeError("params must be a dict, not " + params.type_name());
    }
    // The merge goes into the process-wide table, so later tuners show these rows too.
    for (const auto& [key, row] : params.as_dict().items) {
        // Only the caller's keys are kept, in the caller's order, so fixed rows such as "Show
        // Source Image" never reach the tuned function.
        param_keys.push_back(key.as_str());
        panel_config().set(key, row);
    }
    // A start request not yet acted on (1) that is switched off goes to 3, and case 3 then finds
    // no writer and only returns to idle.
    record_Transition = {{{0, true}, 1}, {{1, false}, 3}, {{2, false}, 3}};
    // The panel is built after the merge so that it shows the caller's rows.
    setup_ui(panel_config());

    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { guarded_call([this] { on_timeout(); }); });
    // Each tick processes at most one frame on the GUI thread, so the rate is bounded by the 5 ms
    // interval and by the cost of func.
    timer->start(5);
    // These connections come after setup_ui because vc_widget exists only from then on.
    connect_guarded(vc_widget, &VideoControlWidget::sigRecordVideo, this,
                    [](ParameterTuner* t, bool on) { t->on_record_changed(on); });
    connect_guarded(vc_widget, &VideoControlWidget::sigVideoChanged, this,
                    [](ParameterTuner* t, bool) { t->on_video_changed(); });
}

ParameterTuner::~ParameterTuner() = default;

void ParameterTuner::tune(TuneFunction func, const tavex::Value& params,
                          std::shared_ptr<InputSource> video, Preprocess preprocess) {
    QApplication* app = ensure_application();
    auto tuner = std::make_unique<ParameterTuner>(std::move(func), params, std::move(video),
                                                  std::move(preprocess));
    tuner->show();
    const int code = app->exec();
    // The tuner is destroyed while the application still exists, because std::exit does not run
    // destructors of local objects.
    tuner.reset();
    std::exit(code);
}

void ParameterTuner::setup_ui(const tavex::Value& table) {
    // The stretches 1:4:4 give the form a ninth of the width and split the rest between the result
    // view and the source view.
    resize(1565, 995);
    setWindowTitle("Parameter Tuner");
    left_frame = new QFrame(this);
    right_frame = new QFrame(this);
    src_img_widget = new qttools::QImageViewWidget(this);
    src_img_widget->setMinimumWidth(150);
    hbox = qttools::create_layout(
        this,
        {.type = "h", .widgets = {left_frame, right_frame, src_img_widget}, .stretchs = {1, 4, 4}});
    panel = new qttools::QTablePanel(this, table);
    status_label = new QLabel(this);
    left_vbox = qttools::create_layout(
        left_frame, {.type = "v", .widgets = {panel, status_label}, .stretchs = {10, 1}});
    vis_widget = new qttools::VisualizeWidget(this);
    vc_widget = new VideoControlWidget(this, video);
    right_vbox = qttools::create_layout(
        right_frame, {.type = "v", .widgets = {vis_widget, vc_widget}, .stretchs = {15, 1}});
}

void ParameterTuner::on_timeout() {
    // Only a playing source advances here; a paused one is redrawn by on_video_changed.
    if (video && !video->paused) update_frame();
}

void ParameterTuner::on_video_changed() {
    if (video && video->paused) update_frame();
}

tavex::Value ParameterTuner::_get_params() const {
    tavex::Value params = tavex::Value::dict();
    // The panel lookup returns each widget's current value, so edits take effect on the next
    // frame.
    for (const std::string& key : param_keys) params.set(key, (*panel)[key]);
    return params;
}

void ParameterTuner::update_frame() {
    if (!video) return;
    std::optional<tavex::StampedImage> frame = video->get_frame();
    if (!frame) return;  // a connected source of no known kind
    cv::Mat img = std::move(frame->first);
    const double stamp = frame->second;
    if (preprocess) img = preprocess(img);
    // Read on every frame, so toggling the checkbox shows or hides the source view from the next
    // frame on.
    if ((*panel)["Show Source Image"].truthy()) {
        src_img_widget->setVisible(true);
        src_img_widget->setData(img);
    } else {
        src_img_widget->setVisible(false);
    }

    const tavex::Value params = _get_params();
    const double t0 = wall_clock();
    const TunerResult result = func(img, params);
    const double t1 = wall_clock();
    // Only the call to func is timed; the 0.00001 s term keeps equal clock readings from dividing
    // by zero. For example, 0.02 s gives about 49.975 fps before smoothing.
    fps.update(1.0 / (t1 - t0 + 0.00001));

    vis_widget->set_data(result.img, result.start_pts, result.stop_pts, result.tab_index);
    status_label->setText(QString::fromStdString(tuner_status_text(fps.data())));
    vc_widget->update_stamp();
    // Recording comes after the result is displayed, so a grab of the view captures this frame's
    // result.
    _record_video(img, stamp);
}

void ParameterTuner::on_record_changed(bool on) {
    // This is checked before the table, which has no (3, on) entry.
    if (record_flag == 3 && on) {
        record_flag = video_writer ? 2 : 1;
        return;
    }
    // Pairs that are not in the table, such as (2, on) or (0, off), leave the state unchanged.
    const auto next = record_Transition.find({record_flag, on});
    if (next != record_Transition.end()) record_flag = next->second;
}

void ParameterTuner::_record_video(const cv::Mat& img, double stamp) {
    const auto record_source = [this] { return (*panel)["Record Source Image"].truthy(); };
    switch (record_flag) {
        case 1: {
            std::cout << "[INFO] Start recording video" << std::endl;
            // The name comes from increment_path applied to video.mp4 in the current directory.
            const std::string path =
                tavex::increment_path(std::filesystem::current_path() / "video.mp4");
            int w = 0, h = 0;
            // The size is fixed when the file opens: either the source image's size or the result
            // view's rectangle at that moment.
            if (record_source()) {
                w = img.cols;
                h = img.rows;
            } else {
                const QRect rect = vis_widget->qrect();
                w = rect.width();
                h = rect.height();
            }
            // H.264 in yuv420p needs an even size.
            w -= w % 2;
            // For example, a 641x481 view is opened as 640x480.
            h -= h % 2;
            video_writer = std::make_unique<tavex::VirableRateVideoWriter>(
                path, tavex::VirableRateVideoWriterOptions{
                          .img_shape = {w, h}, .auto_incr_stamp = true, .bit_rate = 2048000});
            // The writer goes straight to 2, and the frame that opened it is not written.
            record_flag = 2;
            break;
        }
        case 2: {
            // A writer released by closing the window leaves nothing to write to.
            if (!video_writer) break;
            if (record_source()) {
                video_writer->write(as_bgr(img), stamp);
            } else if (const std::optional<cv::Mat> view = vis_widget->grab_frame()) {
                video_writer->write(as_bgr(*view), stamp);
            }
            break;
        }
        case 3: {
            // There is no writer when a stop follows a start that was never acted on (1 to 3).
            if (video_writer) {
                video_writer->release();
                std::cout << "[INFO] Video saved at " << video_writer->video_path() << std::endl;
                video_writer.reset();
            }
            // Back to idle, so the next press of record opens a new file.
            record_flag = 0;
            break;
        }
        default:
            break;
    }
}

void ParameterTuner::keyPressEvent(QKeyEvent* event) {
    guarded_call([&] {
        // Escape closes the window through closeEvent.
        if (event->key() == Qt::Key_Escape) close();
        const QString text = event->text();
        // Letter keys are matched by text in both cases: a and d seek, f and b step one frame.
        // They go through vc_widget so that sigVideoChanged redraws a paused source.
        if (text == "a" || text == "A") {
            vc_widget->on_back();
        } else if (text == "d" || text == "D") {
            vc_widget->on_forward();
        } else if (text == "f" || text == "F") {
            vc_widget->on_forward_frame();
        } else if (text == "b" || text == "B") {
            vc_widget->on_back_frame();
        } else if (event->key() == Qt::Key_Space) {
            vc_widget->pause_toggle();
        } else if (event->key() == Qt::Key_J) {
            if (!video) return;
            // The saved image is a new frame from get_frame before preprocessing, not the image
            // currently shown.
            const std::optional<tavex::StampedImage> frame = video->get_frame();
            if (!frame) return;
            if (!cv::imwrite("./sample.jpg", frame->first)) {
                // The throw is caught by the surrounding guarded_call.
                throw tavex::OSError("cannot write ./sample.jpg");
            }
            std::cout << "save sample.jpg" << std::endl;
        }
    });
}

void ParameterTuner::closeEvent(QCloseEvent* event) {
    guarded_call([&] {
        std::cout << "Final Parameters:" << std::endl;
        // Only the caller's keys are printed, with the form's values at closing time.
        std::cout << tavex::py_repr(_get_params()) << std::endl;
    });
    if (video_writer) {
        // The release is guarded separately so that a throw from it still leaves the pointer reset
        // and the close goes ahead.
        guarded_call([&] { video_writer->release(); });
        video_writer.reset();
    }
    // The base handler runs last and accepts the event, closing the window.
    QWidget::closeEvent(event);
}

}  // namespace rova::tuner
