// Retakes a runner's reference image on a background timer while nothing presses the gel: every
// 30 s (the first check 1 s after start) it compares the current frame's marker-free image with
// the first reference it saw, and makes the frame the new reference when no element is brighter
// than that reference by 7/255 or more.
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <optional>

#include "utils/timer.h"

namespace tavex {

class DAGBase;

class AutoRefresher {
public:
    // Creates the timer, not started.
    explicit AutoRefresher(std::shared_ptr<DAGBase> dag_runner);
    // Stops the timer (release).
    ~AutoRefresher();
    AutoRefresher(const AutoRefresher&) = delete;
    AutoRefresher& operator=(const AutoRefresher&) = delete;

    void start();
    // Stops the timer, waiting up to 1 s for a running check; start() runs it again.
    void release();

    // One check. Holds the runner's request lock throughout, so requests on other threads wait
    // rather than see half a reference swap or share the engine. Errors are printed as
    // "Auto refresher error:<text>" and change nothing.
    void refreshReference();

    // The mean structural similarity of two images of equal shape (intensity range 0..255, 11 x 11
    // Gaussian window of sigma 1.5). Floating-point images are filtered in their own precision,
    // others in float64.
    static double calSSIM(const cv::Mat& ref_img, const cv::Mat& cur_img);

    const std::shared_ptr<DAGBase>& dag_runner() const { return dag_runner_; }
    double press_min_thresh() const { return press_min_thresh_; }
    // The first reference a check found; absent until then.
    std::optional<cv::Mat> original_ref() const;
    const Timer& timer() const { return timer_; }

private:
    std::shared_ptr<DAGBase> dag_runner_;
    double press_min_thresh_ = 0.99999;
    std::optional<cv::Mat> original_ref_;  // guarded by the runner's request lock
    Timer timer_;
};

}  // namespace tavex
