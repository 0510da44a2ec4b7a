// Image transforms: rectification of raw frames through marker-grid maps (one-way `Rectify`,
// two-way `Rectify2`), the difference image against a reference (`Diff`) and repeated Gaussian
// blur (`GaussianBlur`), plus the construction of the marker-grid maps.
//
// Marker grids are rows x cols arrays of (x, y) raw-frame positions: a two-channel cv::Mat of
// rows x cols (any depth), or a single-channel rows x cols x 2 cv::Mat. Stored grids are float32
// CV_32FC2 copies. Pixel (row i, column j) stands at x = j, y = i.
//
// The rectifiers publish their settings and maps as one immutable snapshot: a rebuild works on
// copies and swaps the snapshot in only when it succeeds, so a call never pairs maps of two builds
// and a failed `set` changes nothing. Calls may run on several threads while another re-targets.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace tavex {

namespace detail {

// Settings and the arrays built from them, published as one immutable value: readers take the
// current value under a short lock (a pointer copy); writers, one at a time, edit a copy that is
// published only when the whole edit succeeds. (std::atomic<std::shared_ptr> would do the same,
// but GCC 12's is not race-free under ThreadSanitizer.)
template <class T>
class Snapshot {
public:
    std::shared_ptr<const T> get() const {
        std::lock_guard lock(swap_);
        return current_;
    }

    template <class Edit>
    void update(Edit&& edit) {
        std::lock_guard lock(writer_);
        const auto current = get();
        T next = current ? T(*current) : T{};
        edit(next);
        auto published = std::make_shared<const T>(std::move(next));
        std::lock_guard swap(swap_);
        current_.swap(published);
    }

private:
    std::mutex writer_;        // one edit at a time
    mutable std::mutex swap_;  // guards current_ itself
    std::shared_ptr<const T> current_;
};

}  // namespace detail

// Pads of the destination grid: top, bottom, left, right.
using Pad = std::array<double, 4>;

// Base of the image transforms: applied to an image, returns the transformed image. The base
// itself returns the very image it is given.
class TransformBase {
public:
    virtual ~TransformBase() = default;
    virtual cv::Mat operator()(const cv::Mat& x) const { return x; }
};

// Remapping maps for cv::remap and the destination position of each grid column and row.
struct RectifyMaps {
    cv::Mat mapx;    // H x W float32: source x of each destination pixel
    cv::Mat mapy;    // H x W float32: source y of each destination pixel
    cv::Mat x_list;  // 1 x cols float32: destination x of each grid column, evenly spaced
    cv::Mat y_list;  // 1 x rows float32: destination y of each grid row, evenly spaced
};

// Maps that carry `marker_grids` onto a regular grid over a w x h destination divided by
// `down_sample_rate`; the outer grid lines lie `pad` destination pixels beyond the image (top and
// bottom pads are further divided by the grid ratio (cols - 1) / (rows - 1)). The per-pixel work
// runs on the bound grid-kernel back end. A grid of fewer than 2 rows or columns, or a rate of 0,
// throws ZeroDivisionError.
RectifyMaps init_marker_based_rectify_ti(const cv::Mat& marker_grids, double w, double h,
                                         double down_sample_rate, const Pad& pad);

// `row` x `col` points spaced evenly over 0..width and 0..height, both ends included.
cv::Mat get_regular_grid(int row = 3, int col = 3, cv::Size imgsz = {640, 480});

// The plain CPU reference of the same maps, with one pad for all four sides (not divided by the
// rate; the top and bottom pad divided by the aspect ratio w / h).
RectifyMaps init_marker_based_rectify_raw_py(const cv::Mat& marker_grids, double w, double h,
                                             double down_sample_rate, double pad);

struct RectifyOptions {
    std::optional<cv::Mat> src_grid{};  // none: the regular grid of nrow x ncol over img_sz
    double downsample = 1;              // divisor of the output size, destination grid and pads
    Pad pad{0, 0, 0, 0};
    cv::Scalar border_value{0, 0, 0};
};

struct RectifySetOptions {
    std::optional<cv::Mat> src_grid{};
    std::optional<Pad> pad{};
    std::optional<cv::Size> img_sz{};
};

// Rectifies raw frames: one bilinear remap through maps built from the marker grid.
class Rectify : public TransformBase {
public:
    Rectify(int nrow, int ncol, cv::Size img_sz, const RectifyOptions& options = {});
    ~Rectify() override;
    Rectify(const Rectify&) = delete;
    Rectify& operator=(const Rectify&) = delete;

    // The rectified image, img_sz / downsample, with the input's type; samples outside the
    // input take the border value. The input may have any size.
    cv::Mat operator()(const cv::Mat& img) const override;

    // Replaces the given settings and rebuilds the maps; on failure nothing changes.
    void set(const RectifySetOptions& options = {});
    // Moves the grid node nearest to `pos` (the first in row-major order on ties) onto it.
    void set_point(cv::Point2f pos);

    int nrow() const { return nrow_; }
    int ncol() const { return ncol_; }
    double downsample() const { return downsample_; }
    cv::Scalar border_value() const { return border_value_; }
    cv::Size img_sz() const;
    Pad pad() const;
    // Copies of the current arrays, all from one build.
    cv::Mat src_grid() const;
    cv::Mat dst_grid() const;
    RectifyMaps maps() const;

private:
    struct State;
    void rebuild(State& s) const;

    int nrow_;
    int ncol_;
    double downsample_;
    cv::Scalar border_value_;
    detail::Snapshot<State> state_;
};

// The difference image against a reference: (img - reference) * scale + 110, clipped to 0..255
// and truncated to uint8. Without a reference the image passes through unchanged.
class Diff : public TransformBase {
public:
    explicit Diff(const std::optional<cv::Mat>& ref_img = std::nullopt, double scale = 1.5);
    ~Diff() override;
    Diff(const Diff&) = delete;
    Diff& operator=(const Diff&) = delete;

    cv::Mat operator()(const cv::Mat& img) const override;
    // Always sets the scale; replaces the reference only when an image is given.
    void set(const std::optional<cv::Mat>& ref_img = std::nullopt, double scale = 1.5);

    std::optional<cv::Mat> ref_img() const;  // a copy of the float32 reference
    double scale() const;

private:
    struct State;
    detail::Snapshot<State> state_;
};

// `times` successive Gaussian blurs with kernel `ksize` and sigma `sigma` in both directions.
class GaussianBlur : public TransformBase {
public:
    explicit GaussianBlur(cv::Size ksize = {41, 41}, double sigma = 20, int times = 1)
        : ksize_(ksize), sigma_(sigma), times_(times) {}

    cv::Mat operator()(const cv::Mat& img) const override;

    cv::Size ksize() const { return ksize_; }
    double sigma() const { return sigma_; }
    int times() const { return times_; }

private:
    cv::Size ksize_;
    double sigma_;
    int times_;
};

struct Rectify2Options {
    Pad pad{0, 0, 0, 0};
    cv::Scalar border_value{0, 0, 0};  // per channel; a single number serves one-channel data
    bool is_inverse = true;            // build inverse maps and map destination -> source
    int super_resolution = 1;  // the inverse maps are scattered on a source grid this much coarser
};

struct Rectify2SetOptions {
    std::optional<cv::Mat> src_grid{};
    std::optional<Pad> pad{};
};

// Maps images between a source geometry, where the marker lattice lies at `src_grid`, and a
// destination geometry, where it is a regular grid; sizes are (width, height).
class Rectify2 {
public:
    Rectify2(cv::Size src_size, const cv::Mat& src_grid, cv::Size dst_size,
             const Rectify2Options& options = {});
    ~Rectify2();
    Rectify2(const Rectify2&) = delete;
    Rectify2& operator=(const Rectify2&) = delete;

    // Destination -> source (an image of src_size) when the object is two-way and `inverse` is
    // true; source -> destination (dst_size) otherwise. An input of the wrong size is resized
    // bilinearly first. `border_value` overrides the object's for this call only.
    cv::Mat operator()(const cv::Mat& img, const std::optional<cv::Scalar>& border_value = {},
                       bool inverse = true) const;

    // Replaces the given settings and rebuilds every map; on failure nothing changes.
    void set(const Rectify2SetOptions& options = {});
    void set_point(cv::Point2f pos);

    cv::Size src_size() const { return src_size_; }
    cv::Size dst_size() const { return dst_size_; }
    cv::Scalar border_value() const { return border_value_; }
    bool is_inverse() const { return is_inverse_; }
    int super_resolution() const { return super_resolution_; }
    Pad pad() const;
    // Copies of the current arrays, all from one build.
    cv::Mat src_grid() const;
    cv::Mat dst_grid() const;
    RectifyMaps maps() const;
    // Inverse maps (src_size, float32; -1 where no destination pixel lands); none when one-way.
    std::optional<cv::Mat> imapx() const;
    std::optional<cv::Mat> imapy() const;

private:
    struct State;
    void rebuild(State& s) const;

    cv::Size src_size_;
    cv::Size dst_size_;
    cv::Scalar border_value_;
    int super_resolution_;
    bool is_inverse_;
    detail::Snapshot<State> state_;
};

}  // namespace tavex
