/*
 * Keeps a graph runner's reference image current by re-checking it on a timer. Each check takes
 * one camera frame, turns it into an inference-sized float image and then a marker-free image, and
 * compares that with the first reference the refresher saw. It calls resetReferenceImage only when
 * the comparison stays low. Every check holds the runner's request lock, which also guards
 * original_ref_. calSSIM is a separate static helper that refreshReference does not call.
 */
#include "tavexInterface/autoRefresher.h"

#include <opencv2/imgproc.hpp>

#include <exception>
#include <iostream>

#include "halo/camera.h"
#include "tavexInterface/DAGRunner.h"
#include "tavexInterface/dataProcessor.h"
#include "utils/errors.h"

namespace tavex {

namespace {

constexpr double kRefreshPeriodMs = 30.0 * 1000.0;
constexpr double kFirstCheckDelayMs = 1000.0;

}  // namespace

// The timer callback captures this, so the destructor must stop the timer before any member is
// destroyed.
AutoRefresher::AutoRefresher(std::shared_ptr<DAGBase> dag_runner)
    : dag_runner_(std::move(dag_runner)),
      timer_(
          kRefreshPeriodMs, [this] { refreshReference(); }, false, kFirstCheckDelayMs) {
    // This runs after timer_ is built, but the timer has not been started, so throwing here leaves
    // no callback running.
    if (!dag_runner_) throw ValueError("AutoRefresher needs a graph runner");
}

AutoRefresher::~AutoRefresher() { release(); }

void AutoRefresher::start() { timer_.start(); }

void AutoRefresher::release() { timer_.stop(); }

std::optional<cv::Mat> AutoRefresher::original_ref() const {
    // The lock is taken only to read original_ref_ consistently against a concurrent
    // refreshReference.
    auto lock = dag_runner_->lock_requests();
    return original_ref_;
}

void AutoRefresher::refreshReference() {
    auto lock = dag_runner_->lock_requests();
    const std::optional<cv::Mat> reference = dag_runner_->reference_image();
    // With no reference yet, the check does nothing and original_ref_ stays unset.
    if (!reference) return;
    try {
        // original_ref_ is filled only once, before any camera check, so it stays set even if this
        // check then fails.
        if (!original_ref_) original_ref_ = *reference;
        SensorAccess& sensor = dag_runner_->sensor();
        Camera* camera = sensor._real_camera();
        if (camera == nullptr) throw AttributeError("the sensor has no camera");
        const auto frame = camera->get_frame().second;
        if (!frame || frame->empty()) throw RuntimeError("the camera returned no frame");
        InferBase* engine = sensor._infer_engine();
        if (engine == nullptr) throw AttributeError("the sensor has no inference engine");

        const cv::Mat img_float = convertUint8ToInfer(*frame, sensor.infer_size());
        const cv::Mat img_ref = convertMarkerFree(*engine, img_float);
        double diff_max = 0.0;
        // minMaxLoc needs a single-channel matrix, so reshape(1) folds the channels into one. If
        // the largest element is 0.3, the frame becomes the new reference; if it is 0.6, nothing
        // changes.
        cv::minMaxLoc(convertObjectEnhance(img_ref, *original_ref_).reshape(1), nullptr, &diff_max);
        if (diff_max < 0.5) dag_runner_->resetReferenceImage(img_float, img_ref);
    } catch (const std::exception& e) {
        std::cout << "Auto refresher error:" << e.what() << std::endl;
    }
}

// For two identical images, num equals den at every pixel, so the map is all ones and the result
// is 1.0.
double AutoRefresher::calSSIM(const cv::Mat& ref_img, const cv::Mat& cur_img) {
    if (ref_img.size() != cur_img.size() || ref_img.type() != cur_img.type()) {
        throw ValueError("calSSIM: the images differ in shape or type");
    }
    // Both images are converted together, because the check above makes their types equal.
    cv::Mat a = ref_img, b = cur_img;
    if (a.depth() != CV_32F && a.depth() != CV_64F) {
        a.convertTo(a, CV_64F);
        b.convertTo(b, CV_64F);
    }
    const double C1 = (0.01 * 255) * (0.01 * 255);
    const double C2 = (0.03 * 255) * (0.03 * 255);
    // The 11 x 11 window is the outer product of a 1-D Gaussian with itself.
    const cv::Mat g = cv::getGaussianKernel(11, 1.5);
    const cv::Mat window = g * g.t();
    auto filter = [&](const cv::Mat& m) {
        cv::Mat out;
        // A ddepth of -1 keeps each filtered result in the depth of its input.
        cv::filter2D(m, out, -1, window);
        return out;
    };
    // Element by element on every channel (MatExpr would add a scalar to channel 0 only).
    auto product = [](const cv::Mat& x, const cv::Mat& y) {
        cv::Mat out;
        cv::multiply(x, y, out);
        return out;
    };
    auto affine = [](const cv::Mat& x, double scale, double shift) {
        cv::Mat out;
        x.convertTo(out, -1, scale, shift);
        return out;
    };
    auto sum = [](const cv::Mat& x, const cv::Mat& y) {
        cv::Mat out;
        cv::add(x, y, out);
        return out;
    };
    auto difference = [](const cv::Mat& x, const cv::Mat& y) {
        cv::Mat out;
        cv::subtract(x, y, out);
        return out;
    };
    const cv::Mat mu1 = filter(a), mu2 = filter(b);
    const cv::Mat mu1_sq = product(mu1, mu1), mu2_sq = product(mu2, mu2);
    const cv::Mat mu1_mu2 = product(mu1, mu2);
    const cv::Mat sigma1_sq = difference(filter(product(a, a)), mu1_sq);
    const cv::Mat sigma2_sq = difference(filter(product(b, b)), mu2_sq);
    const cv::Mat sigma12 = difference(filter(product(a, b)), mu1_mu2);
    const cv::Mat num = product(affine(mu1_mu2, 2, C1), affine(sigma12, 2, C2));
    const cv::Mat den =
        product(affine(sum(mu1_sq, mu2_sq), 1, C1), affine(sum(sigma1_sq, sigma2_sq), 1, C2));
    cv::Mat map;
    cv::divide(num, den, map);
    // The map is reshaped to one channel so the mean runs over every element of every channel.
    return cv::mean(map.reshape(1))[0];
}

}  // namespace tavex
