/*
 * Builds the remap tables that carry a marker grid onto a regular lattice, and implements the
 * transforms that use them. Both map builders convert the grid, derive the destination bounds and
 * hand the per-pixel fill to `build_maps`. They differ in the bounds formula and the interpolation
 * kernel: `cuda_interp` for the `_ti` version, `np_kernel::interp` for the `_raw_py` version.
 * `Rectify` and `Rectify2` keep grid, pad and maps in a `Snapshot`. Each setter edits a copy and
 * calls `rebuild` on it, and `operator()` remaps through whichever snapshot it fetched. `Diff`
 * keeps a float32 reference and dispatches on the input depth to a per-row kernel.
 */
#include "halo/transforms.h"

#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>
#include <functional>
#include <string>

#include "halo/kernels.h"
#include "halo/np_kernel.h"
#include "utils/errors.h"
#include "utils/linspace.h"

namespace tavex {
namespace {

using InterpFn =
    std::function<void(cv::Mat&, const cv::Mat&, const cv::Mat&, const cv::Mat&, double, double)>;

// A private float32 rows x cols CV_32FC2 copy of a marker grid.
cv::Mat to_grid(const cv::Mat& grid) {
    cv::Mat out;
    // A single-channel rows x cols x 2 array is reinterpreted in place as a rows x cols
    // two-channel header over the same bytes, e.g. a 26 x 14 x 2 float64 array becomes 26 x 14
    // CV_64FC2, then 26 x 14 CV_32FC2.
    if (grid.dims == 3 && grid.channels() == 1 && grid.size[2] == 2) {
        // The header built below assumes tightly packed rows at `data`, so a non-continuous input
        // is cloned first.
        const cv::Mat dense = grid.isContinuous() ? grid : grid.clone();
        cv::Mat(dense.size[0], dense.size[1], CV_MAKETYPE(dense.depth(), 2), dense.data)
            .convertTo(out, CV_32F);
    } else if (grid.dims == 2 && grid.channels() == 2) {
        // `convertTo` changes only the depth, so the two channels survive.
        grid.convertTo(out, CV_32F);
    } else {
        throw ValueError("marker grid must be a rows x cols x 2 array of (x, y) positions");
    }
    return out;
}

// numpy.linspace as a 1 x num float32 row.
cv::Mat linspace_row(double start, double stop, int num) {
    const std::vector<double> values = linspace(start, stop, num);
    cv::Mat out(1, num, CV_32F);
    for (int i = 0; i < num; ++i) out.at<float>(i) = static_cast<float>(values[i]);
    return out;
}

// int() of a real map extent, refusing what no array could have.
int to_extent(double v) {
    // Casting NaN, infinity or values beyond int range to int is undefined, so they are refused
    // first. Otherwise the cast truncates, e.g. 640 / 3 = 213.33 gives 213 columns.
    if (!std::isfinite(v) || v < 0.0 || v >= static_cast<double>(INT_MAX)) {
        throw ValueError("map size must be a non-negative finite number, got " + std::to_string(v));
    }
    return static_cast<int>(v);
}

struct Bounds {
    double x_min, x_max, y_min, y_max;
};

// `x_list` has one entry per grid column spread over x_min..x_max, and `x_interval` is the step
// between them. For example, wp = 640, no pad and 14 columns give 0..639 with a step of 639 / 13 ≈
// 49.15. Callers must have checked that rows and cols are at least 2.
RectifyMaps build_maps(const cv::Mat& grid, double wp, double hp, const Bounds& b,
                       const InterpFn& interp) {
    RectifyMaps m;
    m.x_list = linspace_row(b.x_min, b.x_max, grid.cols);
    m.y_list = linspace_row(b.y_min, b.y_max, grid.rows);
    // The map is hp rows by wp columns, one (x, y) pair per destination pixel, filled by `interp`
    // and then split into the two planes `cv::remap` takes.
    cv::Mat mapxy = cv::Mat::zeros(to_extent(hp), to_extent(wp), CV_32FC2);
    const double x_interval = (b.x_max - b.x_min) / (grid.cols - 1);
    const double y_interval = (b.y_max - b.y_min) / (grid.rows - 1);
    interp(mapxy, grid, m.x_list, m.y_list, x_interval, y_interval);
    cv::Mat planes[2];
    cv::split(mapxy, planes);
    m.mapx = planes[0];
    m.mapy = planes[1];
    return m;
}

void check_grid_extent(const cv::Mat& grid) {
    // With one row or column, the interval division in `build_maps` and the grid ratio would
    // divide by zero.
    if (grid.rows < 2 || grid.cols < 2) throw ZeroDivisionError("division by zero");
}

// The regular destination lattice: node (r, c) = (x_list[c], y_list[r]).
cv::Mat make_dst_grid(const RectifyMaps& m) {
    // The lattice takes its size from the list lengths, i.e. the grid's own columns and rows.
    const int rows = static_cast<int>(m.y_list.total()), cols = static_cast<int>(m.x_list.total());
    cv::Mat g(rows, cols, CV_32FC2);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c)
            g.at<cv::Vec2f>(r, c) = {m.x_list.at<float>(c), m.y_list.at<float>(r)};
    }
    return g;
}

// A copy of the grid with its node nearest to `pos` moved onto it; the first in row-major order
// wins ties. The node index is split with the grid's own column count.
cv::Mat move_nearest_node(const cv::Mat& grid, cv::Point2f pos) {
    // The grid is cloned because the published snapshot, which readers may still hold, shares this
    // data. Squared distance orders nodes like distance, and the strict `<` keeps the first node
    // on ties. An empty grid comes back unchanged.
    cv::Mat g = grid.clone();
    int best_r = 0, best_c = 0;
    float best = 0.0f;
    bool found = false;
    for (int r = 0; r < g.rows; ++r) {
        const cv::Vec2f* row = g.ptr<cv::Vec2f>(r);
        for (int c = 0; c < g.cols; ++c) {
            const float dx = row[c][0] - pos.x, dy = row[c][1] - pos.y;
            const float d = dx * dx + dy * dy;
            if (!found || d < best) {
                best = d;
                best_r = r;
                best_c = c;
                found = true;
            }
        }
    }
    if (found) g.at<cv::Vec2f>(best_r, best_c) = {pos.x, pos.y};
    return g;
}

RectifyMaps copy_maps(const RectifyMaps& m) {
    // `cv::Mat` copies share pixel data, so each array is cloned to keep callers from writing into
    // a snapshot.
    return {m.mapx.clone(), m.mapy.clone(), m.x_list.clone(), m.y_list.clone()};
}

cv::Mat remap_bilinear(const cv::Mat& img, const cv::Mat& mapx, const cv::Mat& mapy,
                       const cv::Scalar& border) {
    cv::Mat out;
    // Destination pixels whose source position falls outside `img` take `border`.
    cv::remap(img, out, mapx, mapy, cv::INTER_LINEAR, cv::BORDER_CONSTANT, border);
    return out;
}

}  // namespace

// ---- map construction ---------------------------------------------------------------------------

RectifyMaps init_marker_based_rectify_ti(const cv::Mat& marker_grids, double w, double h,
                                         double down_sample_rate, const Pad& pad) {
    const cv::Mat grid = to_grid(marker_grids);
    const double d = down_sample_rate;
    // The rate is checked before any division so that a zero rate raises rather than yielding
    // infinities.
    if (d == 0.0) throw ZeroDivisionError("float division by zero");
    check_grid_extent(grid);
    const double wp = w / d, hp = h / d;
    // ratio = (cols - 1) / (rows - 1), e.g. 14 columns and 26 rows give 13 / 25 = 0.52.
    const double ratio = static_cast<double>(grid.cols - 1) / (grid.rows - 1);
    const auto [top, bottom, left, right] = pad;
    // The right and bottom ends are wp - 1 and hp - 1, the last pixel index. With w = 640, h =
    // 480, rate 2 and top pad 10: hp = 240, and y_min = -10 / 0.52 / 2 ≈ -9.62.
    const Bounds b{0 - left / d, wp + right / d - 1, 0 - top / ratio / d,
                   hp + bottom / ratio / d - 1};
    return build_maps(grid, wp, hp, b, cuda_interp);
}

cv::Mat get_regular_grid(int row, int col, cv::Size imgsz) {
    // A negative count would make an invalid `cv::Mat` size.
    if (row < 0 || col < 0) throw ValueError("row and col must be non-negative");
    // The last point lies at the full width, e.g. col = 3 and width 640 give x = 0, 320 and 640.
    const cv::Mat xs = linspace_row(0, imgsz.width, col), ys = linspace_row(0, imgsz.height, row);
    cv::Mat g(row, col, CV_32FC2);
    for (int i = 0; i < row; ++i) {
        for (int j = 0; j < col; ++j) g.at<cv::Vec2f>(i, j) = {xs.at<float>(j), ys.at<float>(i)};
    }
    return g;
}

RectifyMaps init_marker_based_rectify_raw_py(const cv::Mat& marker_grids, double w, double h,
                                             double down_sample_rate, double pad) {
    const cv::Mat grid = to_grid(marker_grids);
    const double d = down_sample_rate;
    if (d == 0.0) throw ZeroDivisionError("float division by zero");
    const double wp = w / d, hp = h / d;
    // The checks run in this order: rate, then height, then a zero width, which makes ratio 0.
    if (hp == 0.0) throw ZeroDivisionError("float division by zero");
    const double ratio = wp / hp;
    if (ratio == 0.0) throw ZeroDivisionError("float division by zero");
    check_grid_extent(grid);
    // Here the pad is not divided by the rate. For 640 x 480 the ratio is 1.333, so pad 10 puts
    // y_min at -7.5.
    const Bounds b{0 - pad, wp + pad - 1, 0 - pad / ratio, hp + pad / ratio - 1};
    return build_maps(grid, wp, hp, b, np_kernel::interp);
}

// ---- Rectify ------------------------------------------------------------------------------------

struct Rectify::State {
    cv::Size img_sz;
    cv::Mat src_grid;
    Pad pad{};
    RectifyMaps maps;
    cv::Mat dst_grid;
};

Rectify::Rectify(int nrow, int ncol, cv::Size img_sz, const RectifyOptions& options)
    : nrow_(nrow),
      ncol_(ncol),
      downsample_(options.downsample),
      border_value_(options.border_value) {
    // Construction goes through the same edit path as `set`; an exception from `to_grid` or
    // `rebuild` leaves the constructor.
    state_.update([&](State& s) {
        s.img_sz = img_sz;
        s.src_grid =
            options.src_grid ? to_grid(*options.src_grid) : get_regular_grid(nrow, ncol, img_sz);
        s.pad = options.pad;
        rebuild(s);
    });
}

Rectify::~Rectify() = default;

// `rebuild` only writes the copy it is given, and derives `dst_grid` from the new maps so the two
// always match.
void Rectify::rebuild(State& s) const {
    s.maps = init_marker_based_rectify_ti(s.src_grid, s.img_sz.width, s.img_sz.height, downsample_,
                                          s.pad);
    s.dst_grid = make_dst_grid(s.maps);
}

cv::Mat Rectify::operator()(const cv::Mat& img) const {
    // Holding this pointer keeps the build alive even if a concurrent `set` publishes a new one
    // during the remap.
    const auto s = state_.get();
    return remap_bilinear(img, s->maps.mapx, s->maps.mapy, border_value_);
}

void Rectify::set(const RectifySetOptions& options) {
    // Unset fields keep their values, but the maps are rebuilt even when nothing is given.
    state_.update([&](State& s) {
        if (options.img_sz) s.img_sz = *options.img_sz;
        if (options.src_grid) s.src_grid = to_grid(*options.src_grid);
        if (options.pad) s.pad = *options.pad;
        rebuild(s);
    });
}

void Rectify::set_point(cv::Point2f pos) {
    state_.update([&](State& s) {
        s.src_grid = move_nearest_node(s.src_grid, pos);
        rebuild(s);
    });
}

cv::Size Rectify::img_sz() const { return state_.get()->img_sz; }
Pad Rectify::pad() const { return state_.get()->pad; }
cv::Mat Rectify::src_grid() const { return state_.get()->src_grid.clone(); }
cv::Mat Rectify::dst_grid() const { return state_.get()->dst_grid.clone(); }
RectifyMaps Rectify::maps() const { return copy_maps(state_.get()->maps); }

// ---- Diff ---------------------------------------------------------------------------------------

struct Diff::State {
    std::optional<cv::Mat> ref;  // float32, owned
    double scale = 1.5;
};

namespace {

std::optional<cv::Mat> float_copy(const std::optional<cv::Mat>& img) {
    if (!img) return std::nullopt;
    cv::Mat f;
    img->convertTo(f, CV_32F);
    return f;
}

template <class T>
void diff_rows(const cv::Mat& img, const cv::Mat& ref, float scale, cv::Mat& out) {
    // After `rows_of` each row is contiguous across columns and channels, so source, reference and
    // output share index k. With scale 1.5 and reference 100: source 200 gives 260, clipped to
    // 255; source 0 gives -40, clipped to 0; source 101 gives 111.5, stored as 111.
    const int n = img.cols * img.channels();
    for (int r = 0; r < img.rows; ++r) {
        const T* src = img.ptr<T>(r);
        const float* base = ref.ptr<float>(r);
        uchar* dst = out.ptr<uchar>(r);
        for (int k = 0; k < n; ++k) {
            float v = (static_cast<float>(src[k]) - base[k]) * scale + 110.0f;
            // Clip, then truncate toward zero (not round); NaN becomes 0.
            v = v > 0.0f ? (v < 255.0f ? v : 255.0f) : 0.0f;
            dst[k] = static_cast<uchar>(v);
        }
    }
}

}  // namespace

Diff::Diff(const std::optional<cv::Mat>& ref_img, double scale) {
    state_.update([&](State& s) { s = {float_copy(ref_img), scale}; });
}

Diff::~Diff() = default;

cv::Mat Diff::operator()(const cv::Mat& img) const {
    const auto s = state_.get();
    // Without a reference, the returned header shares the caller's pixels.
    if (!s->ref) return img;
    const cv::Mat& ref = *s->ref;
    if (img.dims != ref.dims || img.size != ref.size || img.channels() != ref.channels()) {
        throw ValueError("the image must have the shape of the reference image");
    }
    // Work on 2-D views (rows x cols*channels) so any number of dimensions is handled alike.
    auto rows_of = [](const cv::Mat& m) {
        // Two-dimensional mats are used as they are. Others are made continuous and reshaped to
        // size[0] rows, e.g. a 4 x 5 x 6 single-channel array becomes 4 x 30.
        cv::Mat c = m.dims == 2 ? m : (m.isContinuous() ? m : m.clone());
        return c.dims == 2 ? c : c.reshape(c.channels(), c.size[0]);
    };
    cv::Mat src = rows_of(img);
    // Half floats are converted because the depth table below has no entry for `CV_16F`.
    if (src.depth() == CV_16F) src.convertTo(src, CV_32F);
    const cv::Mat base = rows_of(ref);
    // The output has the reference's dimensions and channel count, with uint8 elements.
    cv::Mat out(ref.dims, ref.size.p, CV_8UC(ref.channels()));
    cv::Mat dst = rows_of(out);
    const float scale = static_cast<float>(s->scale);
    // Indexed by OpenCV depth: CV_8U, CV_8S, CV_16U, CV_16S, CV_32S, CV_32F, CV_64F.
    using RowsFn = void (*)(const cv::Mat&, const cv::Mat&, float, cv::Mat&);
    static constexpr RowsFn kByDepth[] = {diff_rows<uchar>, diff_rows<schar>, diff_rows<ushort>,
                                          diff_rows<short>, diff_rows<int>,   diff_rows<float>,
                                          diff_rows<double>};
    kByDepth[src.depth()](src, base, scale, dst);
    return out;
}

void Diff::set(const std::optional<cv::Mat>& ref_img, double scale) {
    state_.update([&](State& s) {
        // Passing no image keeps the old reference while the scale still changes.
        if (ref_img) s.ref = float_copy(ref_img);
        s.scale = scale;
    });
}

std::optional<cv::Mat> Diff::ref_img() const {
    const auto s = state_.get();
    if (!s->ref) return std::nullopt;
    return s->ref->clone();
}

double Diff::scale() const { return state_.get()->scale; }

// ---- GaussianBlur -------------------------------------------------------------------------------

cv::Mat GaussianBlur::operator()(const cv::Mat& img) const {
    // With `times` of zero or less, the input header itself is returned. Each pass writes to a
    // fresh `cv::Mat`, so the caller's image is never blurred in place.
    cv::Mat result = img;
    for (int i = 0; i < times_; ++i) {
        cv::Mat next;
        cv::GaussianBlur(result, next, ksize_, sigma_);
        result = next;
    }
    return result;
}

// ---- Rectify2 -----------------------------------------------------------------------------------

struct Rectify2::State {
    cv::Mat src_grid;
    Pad pad{};
    RectifyMaps maps;
    cv::Mat dst_grid;
    std::optional<cv::Mat> imapx, imapy;
};

Rectify2::Rectify2(cv::Size src_size, const cv::Mat& src_grid, cv::Size dst_size,
                   const Rectify2Options& options)
    : src_size_(src_size),
      dst_size_(dst_size),
      border_value_(options.border_value),
      super_resolution_(options.super_resolution),
      is_inverse_(options.is_inverse) {
    state_.update([&](State& s) {
        s.src_grid = to_grid(src_grid);
        s.pad = options.pad;
        rebuild(s);
    });
}

Rectify2::~Rectify2() = default;

void Rectify2::rebuild(State& next) const {
    next.maps =
        init_marker_based_rectify_ti(next.src_grid, dst_size_.width, dst_size_.height, 1, next.pad);
    next.dst_grid = make_dst_grid(next.maps);
    if (is_inverse_) {
        const int k = super_resolution_;
        // A zero factor is reported before negatives, and both are checked before any coarse sizes
        // are computed.
        if (k == 0) throw ZeroDivisionError("integer division or modulo by zero");
        if (k < 0 || src_size_.width < 0 || src_size_.height < 0) {
            throw ValueError("super_resolution and src_size must not be negative");
        }
        // Scatter on a source grid k times coarser; the values stay full-resolution
        // destination coordinates.
        auto divided = [k](const cv::Mat& m) {
            cv::Mat out = m.clone();
            // Dividing map values by k makes them index the coarse grid. For example, src 1280 x
            // 960 with k = 2 scatters into 640 x 480, and a source x of 800 lands at column 400.
            out.forEach<float>([k](float& v, const int*) { v /= static_cast<float>(k); });
            return out;
        };
        const cv::Mat mx = divided(next.maps.mapx), my = divided(next.maps.mapy);
        // Integer division truncates, e.g. a width of 1281 with k = 2 gives 640.
        const cv::Size coarse(src_size_.width / k, src_size_.height / k);
        // Both inverse maps start at -1 before `cuda_inverse_map` fills them from the divided
        // forward maps.
        cv::Mat ix(coarse, CV_32F, cv::Scalar(-1)), iy(coarse, CV_32F, cv::Scalar(-1));
        cuda_inverse_map(mx, my, ix, iy);
        // At k = 1 the coarse grid already has src_size, so no resize is needed.
        if (k != 1) {
            cv::resize(ix, ix, src_size_, 0, 0, cv::INTER_LINEAR);
            cv::resize(iy, iy, src_size_, 0, 0, cv::INTER_LINEAR);
        }
        next.imapx = ix;
        next.imapy = iy;
    }
}

cv::Mat Rectify2::operator()(const cv::Mat& img, const std::optional<cv::Scalar>& border_value,
                             bool inverse) const {
    const auto s = state_.get();
    const cv::Scalar border = border_value.value_or(border_value_);
    // A one-way object always maps forward, whatever `inverse` asks.
    const bool backward = is_inverse_ && inverse;
    const cv::Size in_size = backward ? dst_size_ : src_size_;
    cv::Mat src = img;
    // The input is resized only when its size differs from the one the chosen maps expect:
    // dst_size backward, src_size forward.
    if (img.rows != in_size.height || img.cols != in_size.width) {
        cv::resize(img, src, in_size, 0, 0, cv::INTER_LINEAR);
    }
    // The inverse maps exist on this path because `is_inverse_` made `rebuild` fill them.
    return backward ? remap_bilinear(src, *s->imapx, *s->imapy, border)
                    : remap_bilinear(src, s->maps.mapx, s->maps.mapy, border);
}

void Rectify2::set(const Rectify2SetOptions& options) {
    state_.update([&](State& s) {
        if (options.src_grid) s.src_grid = to_grid(*options.src_grid);
        if (options.pad) s.pad = *options.pad;
        // Every map, the inverse ones included, is rebuilt from the edited copy.
        rebuild(s);
    });
}

void Rectify2::set_point(cv::Point2f pos) {
    state_.update([&](State& s) {
        s.src_grid = move_nearest_node(s.src_grid, pos);
        // The inverse maps follow the moved node because `rebuild` recomputes them too.
        rebuild(s);
    });
}

Pad Rectify2::pad() const { return state_.get()->pad; }
cv::Mat Rectify2::src_grid() const { return state_.get()->src_grid.clone(); }
cv::Mat Rectify2::dst_grid() const { return state_.get()->dst_grid.clone(); }
RectifyMaps Rectify2::maps() const { return copy_maps(state_.get()->maps); }

std::optional<cv::Mat> Rectify2::imapx() const {
    const auto s = state_.get();
    // The stored map is cloned so callers cannot write into the snapshot; a one-way object returns
    // none.
    return s->imapx ? std::optional(s->imapx->clone()) : std::nullopt;
}

std::optional<cv::Mat> Rectify2::imapy() const {
    const auto s = state_.get();
    return s->imapy ? std::optional(s->imapy->clone()) : std::nullopt;
}

}  // namespace tavex
