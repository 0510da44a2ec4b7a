/*
 * Serves the tuner's frames from either a looping video reader or a single held image, behind one
 * get_frame call. update_source decides which of the two is held and resets the other, so
 * is_connected and get_frame see only one; the recorded type string then picks the branch in every
 * other method. For a video, pausing keeps a frame in img_curr/stamp_curr, and each seek or step
 * method refreshes it while paused, so get_frame keeps returning the frame at the new position.
 * The navigation methods return at once unless the type is video and a reader is open.
 */
#include "rova/utils/parameter_tuner_source.h"

#include <chrono>
#include <exception>
#include <opencv2/imgcodecs.hpp>

#include "utils/errors.h"
#include "utils/media/imageFiles.h"

namespace rova::tuner {

double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

InputSource::InputSource(const Source& source, const std::string& type) : type(type) {
    update_source(source, type);
    paused = false;
}

void InputSource::update_source(const Source& source, const std::string& kind) {
    if (kind == InputType::VIDEO) {
        const auto* path = std::get_if<std::filesystem::path>(&source);
        if (!path) throw tavex::TypeError("a video source must be a path");
        // Only the piece after the last "." counts, compared case-sensitively.
        const std::string text = path->string();
        const std::size_t dot = text.rfind('.');
        // Example: "/data/run.v2.mp4" gives "mp4" and is accepted; a path with no dot compares its
        // whole text against the two suffixes.
        const std::string last = dot == std::string::npos ? text : text.substr(dot + 1);
        TAVEX_ASSERT(last != "jpg" && last != "png", "");
        auto reader = std::make_unique<tavex::VideoReader>(*path);
        height = reader->height();
        width = reader->width();
        reader_ = std::move(reader);  // a replaced reader closes here
        // Dropping a held image leaves the video as the only thing is_connected and get_frame can
        // see.
        image_.reset();
    } else if (kind == InputType::IMAGE) {
        // A failed read leaves the source unconnected; the reader's error is kept as the cause.
        const auto failed = [this] {
            reader_.reset();
            image_.reset();
            return tavex::AssertionError("[ERROR] Reading image failed");
        };
        cv::Mat img;
        if (const auto* array = std::get_if<cv::Mat>(&source)) {
            img = *array;
        } else {
            try {
                img = tavex::read_image_file(std::get<std::filesystem::path>(source),
                                             cv::IMREAD_COLOR);
            } catch (const std::exception&) {
                std::throw_with_nested(failed());
            }
        }
        if (img.empty()) throw failed();
        height = img.rows;
        width = img.cols;
        image_ = img;
        reader_.reset();
    }
    // Reached only when no step threw, so a failed update keeps the previous kind.
    type = kind;
}

bool InputSource::is_connected() const { return reader_ != nullptr || image_.has_value(); }

std::optional<tavex::StampedImage> InputSource::get_frame() {
    if (!is_connected()) throw tavex::RuntimeError("[ERROR] Input source is not connected");
    if (is_video() && reader_) {
        // A copy, so a caller that draws on the frame leaves the held one unchanged for the next
        // call.
        if (paused) return tavex::StampedImage{img_curr.clone(), stamp_curr};
        return reader_->get_loop_frame();
    }
    if (type == InputType::IMAGE && image_)
        return tavex::StampedImage{image_->clone(), wall_clock()};
    return std::nullopt;
}

void InputSource::release() {
    if (is_video() && reader_) reader_->release();
}

void InputSource::hold_next() {
    auto [img, stamp] = reader_->get_loop_frame();
    img_curr = std::move(img);
    stamp_curr = stamp;
}

void InputSource::pause_toggle(std::optional<bool> val) {
    if (!(is_video() && reader_)) return;
    paused = val.value_or(!paused);
    // The read happens on resuming as well, so playback goes on one frame past the one that was
    // held.
    hold_next();
}

void InputSource::back(double sec) {
    if (!(is_video() && reader_)) return;
    reader_->fast_back(sec);
    if (paused) hold_next();
}

void InputSource::forward(double sec) {
    if (!(is_video() && reader_)) return;
    reader_->fast_forward(sec);
    if (paused) hold_next();
}

void InputSource::forward_frame(int n) {
    if (!(is_video() && reader_)) return;
    if (n < 1)
        throw tavex::ValueError("forward_frame needs at least one frame, got " + std::to_string(n));
    tavex::StampedImage last;
    // n is at least 1 here, so last always holds a frame by the time it is used.
    for (int i = 0; i < n; ++i) last = reader_->get_loop_frame();
    if (paused) {
        img_curr = std::move(last.first);
        stamp_curr = last.second;
    }
}

void InputSource::back_frame() {
    if (!(is_video() && reader_)) return;
    reader_->back_frame();
    if (paused) hold_next();
}

}  // namespace rova::tuner
