// Copies `src_path` (made absolute against the working directory, links resolved): a file with its
// permission bits, or a folder tree with permission bits and times. Nothing outside the folder is
// read or followed, and the copy costs no more than the folder's own files: each file is copied
// once. Inside the tree, a link gives what it points to in the copy (a link to a file, or a second
// name of it, is a hard link to the file's copy; a link to a folder, a link to the folder's copy);
// a link back to a folder it lies in, a dangling link and anything but files and folders are left
// out; a link that leads outside the folder is left out with a warning (RuntimeWarning). A source
// that is missing or neither file nor folder throws ValueError "路径无效或不存在: <absolute
// path>". On any error the temporary directory is removed before the error reaches the caller;
// read-only folders of the copy are removed as well.
// Console colours, clipping, smoothing, file names and times, the package folder, and temporary
// copies of files: part of the general functions of the 3-D package (utils/functions.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "utils/functions_containers.h"

namespace tavex {

// ---------------------------------------------------------------------------------------------
// Console, clipping and application helpers

namespace detail {
std::string colorstr_parts(const std::vector<std::string>& input);

template <class T>
std::string to_text(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(value));
    } else {
        return item_text(value);
    }
}
}  // namespace detail

// ANSI-coloured text: colorstr("red", "bold", "x") is the codes of "red" and "bold", "x" and the
// reset code; with the text alone the names are "blue" and "bold". The last argument may be any
// printable value. Names: black, red, green, yellow, blue, magenta, cyan, white, their bright_
// forms, end, bold, underline; any other name throws KeyError.
template <class... Args>
std::string colorstr(const Args&... input) {
    return detail::colorstr_parts({detail::to_text(input)...});
}

// vmin when val < vmin, else vmax when val > vmax, else val (a NaN comes back unchanged).
template <class T>
T clip_scalar(T val, T vmin, T vmax) {
    if (val < vmin) return vmin;
    if (val > vmax) return vmax;
    return val;
}

// Limits every element to [vmin, vmax] (min(max(a, vmin), vmax), so vmin > vmax gives vmax); with
// one bound absent only the other applies, with both absent it throws ValueError. The result keeps
// the array's element type (integers saturate). With `out` the result is written there and
// returned.
cv::Mat clip_array(const cv::Mat& arr, std::optional<double> vmin, std::optional<double> vmax,
                   cv::Mat* out = nullptr);

// Exponential smoothing: data = (1 - alpha) * data + alpha * sample; the first sample passes
// through unchanged. T is a number or a cv::Mat (smoothed in float32 when the samples are float32,
// in float64 otherwise). data() is 0 until the first sample (a 1 x 1 zero for cv::Mat).
template <class T>
class Filter {
public:
    explicit Filter(std::optional<T> data = std::nullopt, double alpha = 0.2)
        : data_(std::move(data)), alpha_(alpha) {}

    void update(const T& new_data) {
        if constexpr (std::is_same_v<T, cv::Mat>) {
            const cv::Mat& old = data_ ? *data_ : new_data;
            int depth = new_data.depth() == CV_32F ? CV_32F : CV_64F;
            cv::Mat blended;
            cv::addWeighted(old, 1.0 - alpha_, new_data, alpha_, 0.0, blended, depth);
            data_ = blended;
        } else {
            const T old = data_ ? *data_ : new_data;
            data_ = (1 - alpha_) * old + alpha_ * new_data;
        }
    }

    T data() const {
        if (data_) return *data_;
        if constexpr (std::is_same_v<T, cv::Mat>) {
            return cv::Mat(1, 1, CV_64F, cv::Scalar(0));
        } else {
            return T(0);
        }
    }
    double alpha() const { return alpha_; }

private:
    std::optional<T> data_;
    double alpha_;
};

// The first free name stem + "_" + four-digit number + suffix (0000 to 9998) beside `path`, whose
// folder is created first. The path itself is never returned. Throws FileExistsError when every
// numbered name is taken. The name is only checked, not reserved.
std::string increment_path(const std::filesystem::path& path);

// The local date and time in strftime notation.
std::string now(const std::string& fmt = "%y_%m_%d_%H_%M_%S");

// The folder of the 3-D package (the package directory's "rova", with links resolved), under which
// its "resources" lie. Found once: TAVEX_PACKAGE_DIR when set, else the build tree's package
// folder.
std::filesystem::path get_path();

// ---------------------------------------------------------------------------------------------
// Path and text helpers

// True when the UTF-8 text holds a code point from U+4E00 to U+9FFF (malformed bytes never match).
bool has_chinese(std::string_view s);

// A copy of a file or folder in a fresh temporary directory, removed with everything in it when the
// guard ends. The copy is named "dst_path" whatever the source is called.
class [[nodiscard]] TempPathCopy {
public:
    TempPathCopy(TempPathCopy&& other) noexcept;
    TempPathCopy& operator=(TempPathCopy&& other) noexcept;
    ~TempPathCopy();

    // The copy: the temporary directory joined with "dst_path".
    const std::filesystem::path& path() const { return path_; }
    // Removes the temporary directory now; later calls do nothing.
    void release() noexcept;

private:
    friend TempPathCopy copy_to_temp_path(const std::filesystem::path& src_path);
    TempPathCopy(std::filesystem::path dir, std::filesystem::path path)
        : dir_(std::move(dir)), path_(std::move(path)) {}

    std::filesystem::path dir_;
    std::filesystem::path path_;
};

// Copies `src_path` (made absolute against the working directory, links resolved): a file with its
// permission bits, or a folder tree with permission bits and times. Nothing outside the tree is
// read or followed: each file is copied once (a second name of it, a link or a hard link, becomes
// a hard link in the copy), a link to a folder of the tree becomes a link to that folder's copy
// (one back to a folder it lies in is left out), and a link that leads outside the tree is left
// out with a warning; dangling links, links in circles and anything but files, folders and links
// are skipped. A source that is missing or neither file nor folder throws ValueError
// "路径无效或不存在: <absolute path>". On any error the temporary directory is removed before the
// error reaches the caller; read-only folders of the copy are removed as well.
TempPathCopy copy_to_temp_path(const std::filesystem::path& src_path);

}  // namespace tavex
