#include "utils/functions.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>
#include <system_error>

#include <stdlib.h>

#include "utils/utf8.h"

namespace tavex {

// ---- Reader-writer lock

void ReadWriteLock::take_write_side(Holder who) {
    std::unique_lock lock(write_mutex_);
    write_released_.wait(lock, [&] { return write_holder_ == Holder::None; });
    write_holder_ = who;
}

void ReadWriteLock::acquire_read() {
    std::lock_guard lock(read_lock_);
    if (++num_readers_ == 1) {
        try {
            take_write_side(Holder::Readers);
        } catch (...) {
            --num_readers_;
            throw;
        }
    }
}

void ReadWriteLock::release_read() {
    std::lock_guard lock(read_lock_);
    if (num_readers_ == 0) throw RuntimeError("release_read without a read hold");
    if (--num_readers_ == 0) {
        {
            std::lock_guard write_lock(write_mutex_);
            write_holder_ = Holder::None;
        }
        write_released_.notify_all();
    }
}

void ReadWriteLock::acquire_write() { take_write_side(Holder::Writer); }

void ReadWriteLock::release_write() {
    {
        std::lock_guard lock(write_mutex_);
        if (write_holder_ == Holder::None) throw RuntimeError("release unlocked lock");
        if (write_holder_ == Holder::Readers) {
            throw RuntimeError("release_write while readers hold the lock");
        }
        write_holder_ = Holder::None;
    }
    write_released_.notify_all();
}

// ---- Number pool and loop range

NumberPool::NumberPool(int64_t cnt) {
    for (int64_t n = 0; n <= cnt; ++n) pool_.push_back(n);
    std::make_heap(pool_.begin(), pool_.end(), std::greater<>());
    pool_copy_ = pool_;
}

int64_t NumberPool::gen_num() {
    std::lock_guard lock(pool_lock_);
    if (pool_.empty()) throw RuntimeError("No more numbers available");
    std::pop_heap(pool_.begin(), pool_.end(), std::greater<>());
    int64_t num = pool_.back();
    pool_.pop_back();
    return num;
}

void NumberPool::free_num(int64_t num) {
    std::lock_guard lock(pool_lock_);
    pool_.push_back(num);
    std::push_heap(pool_.begin(), pool_.end(), std::greater<>());
}

void NumberPool::free_all() {
    std::lock_guard lock(pool_lock_);
    pool_ = pool_copy_;
}

LoopRange::LoopRange(int64_t start, int64_t end, int64_t step)
    : start_(start), end_(end), step_(step < 1 ? 1 : step), current_(start) {}

int64_t LoopRange::next() {
    int64_t value = current_;
    int64_t advanced = 0;
    // A sum beyond the integer range is past any end.
    bool overflow = __builtin_add_overflow(current_, step_, &advanced);
    current_ = (overflow || advanced >= end_) ? start_ : advanced;
    return value;
}

// ---- Console, clipping and application helpers

namespace detail {

std::string colorstr_parts(const std::vector<std::string>& input) {
    static const std::pair<std::string_view, std::string_view> kColours[] = {
        {"black", "\033[30m"},        {"red", "\033[31m"},
        {"green", "\033[32m"},        {"yellow", "\033[33m"},
        {"blue", "\033[34m"},         {"magenta", "\033[35m"},
        {"cyan", "\033[36m"},         {"white", "\033[37m"},
        {"bright_black", "\033[90m"}, {"bright_red", "\033[91m"},
        {"bright_green", "\033[92m"}, {"bright_yellow", "\033[93m"},
        {"bright_blue", "\033[94m"},  {"bright_magenta", "\033[95m"},
        {"bright_cyan", "\033[96m"},  {"bright_white", "\033[97m"},
        {"end", "\033[0m"},           {"bold", "\033[1m"},
        {"underline", "\033[4m"},
    };
    auto code = [](std::string_view name) {
        for (const auto& [colour, escape] : kColours) {
            if (colour == name) return escape;
        }
        throw KeyError("'" + std::string(name) + "'");
    };
    if (input.empty()) throw IndexError("tuple index out of range");
    std::vector<std::string_view> names;
    if (input.size() == 1) {
        names = {"blue", "bold"};
    } else {
        names.assign(input.begin(), input.end() - 1);
    }
    std::string out;
    for (std::string_view name : names) out += code(name);
    return out + input.back() + std::string(code("end"));
}

}  // namespace detail

cv::Mat clip_array(const cv::Mat& arr, std::optional<double> vmin, std::optional<double> vmax,
                   cv::Mat* out) {
    if (!vmin && !vmax) throw ValueError("One of max or min must be given");
    cv::Mat result;
    if (!vmin) {
        cv::min(arr, *vmax, result);
    } else if (!vmax) {
        cv::max(arr, *vmin, result);
    } else {
        cv::max(arr, *vmin, result);
        cv::min(result, *vmax, result);
    }
    if (out == nullptr) return result;
    result.copyTo(*out);
    return *out;
}

std::string increment_path(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    fs::path parent = path.parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    const std::string stem = path.stem().string();
    const std::string suffix = path.extension().string();
    char number[8];
    for (int n = 0; n <= 9998; ++n) {
        std::snprintf(number, sizeof number, "%04d", n);
        fs::path candidate = parent / (stem + "_" + number + suffix);
        std::error_code ec;
        if (!fs::exists(candidate, ec) && !ec) return candidate.string();
    }
    throw FileExistsError("every numbered name beside '" + path.string() + "' is taken");
}

std::string now(const std::string& fmt) {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    std::vector<char> buffer(fmt.size() * 4 + 64);
    for (;;) {
        std::size_t n = std::strftime(buffer.data(), buffer.size(), fmt.c_str(), &local);
        if (n > 0 || fmt.empty()) return std::string(buffer.data(), n);
        if (buffer.size() > 65536) return {};  // a format that yields no text at all
        buffer.resize(buffer.size() * 2);
    }
}

std::filesystem::path get_path() {
    static const std::filesystem::path base_dir = [] {
        const char* env = std::getenv("TAVEX_PACKAGE_DIR");
        std::filesystem::path package =
            (env != nullptr && *env != '\0') ? env : TAVEX_DEFAULT_PACKAGE_DIR;
        return std::filesystem::weakly_canonical(std::filesystem::absolute(package / "rova"));
    }();
    return base_dir;
}

// ---- Path and text helpers

bool has_chinese(std::string_view s) {
    std::size_t pos = 0;
    char32_t cp = 0;
    while (pos < s.size()) {
        if (!utf8::next(s, pos, cp)) {
            ++pos;  // a malformed byte is no ideograph
        } else if (cp >= 0x4E00 && cp <= 0x9FFF) {
            return true;
        }
    }
    return false;
}

TempPathCopy::TempPathCopy(TempPathCopy&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), path_(std::exchange(other.path_, {})) {}

TempPathCopy& TempPathCopy::operator=(TempPathCopy&& other) noexcept {
    if (this != &other) {
        release();
        dir_ = std::exchange(other.dir_, {});
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempPathCopy::~TempPathCopy() { release(); }

namespace {

namespace fs = std::filesystem;

// The copy keeps the permission bits of its source, so a read-only folder in it cannot lose its
// entries: give every folder of the copy back to its owner before removing it.
void make_removable(const fs::path& dir) {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    // Each folder is opened to its owner before the iterator steps into it.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
}

}  // namespace

void TempPathCopy::release() noexcept {
    if (dir_.empty()) return;
    make_removable(dir_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
}

namespace {

// Contents and permission bits; times as well when asked (files inside a copied tree).
void copy_file_with_mode(const fs::path& from, const fs::path& to, bool with_times) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::status(from).permissions());
    if (with_times) fs::last_write_time(to, fs::last_write_time(from));
}

// `dir` is the canonical form of the folder being copied; `open` holds the folders on the way down
// from the root, so a link back to one of them is recognised as a loop.
void copy_tree(const fs::path& dir, const fs::path& dest, std::set<fs::path>& open) {
    fs::create_directory(dest);
    open.insert(dir);
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        fs::path source = entry.path();
        fs::path target = dest / source.filename();
        if (entry.is_symlink()) {
            std::error_code ec;
            fs::path resolved = fs::canonical(source, ec);
            if (ec) continue;   // dangling
            source = resolved;  // followed wherever it leads, as a copy of what it points to
        }
        fs::file_status status = fs::status(source);
        if (fs::is_directory(status)) {
            if (open.count(source) != 0) continue;  // a loop back to a folder being copied
            copy_tree(source, target, open);
        } else if (fs::is_regular_file(status)) {
            copy_file_with_mode(source, target, true);
        }
    }
    open.erase(dir);
    fs::permissions(dest, fs::status(dir).permissions());
    fs::last_write_time(dest, fs::last_write_time(dir));
}

}  // namespace

TempPathCopy copy_to_temp_path(const std::filesystem::path& src_path) {
    fs::path source = fs::weakly_canonical(fs::absolute(src_path));

    std::string pattern = (fs::temp_directory_path() / "tmpXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw OSError(std::string("cannot create a temporary directory: ") +
                      std::error_code(errno, std::generic_category()).message());
    }
    TempPathCopy copy(pattern, fs::path(pattern) / "dst_path");  // removes the folder on error
    fs::file_status status = fs::status(source);
    if (fs::is_regular_file(status)) {
        copy_file_with_mode(source, copy.path(), false);
    } else if (fs::is_directory(status)) {
        std::set<fs::path> open;
        copy_tree(source, copy.path(), open);
    } else {
        throw ValueError("路径无效或不存在: " + source.string());
    }
    return copy;
}

}  // namespace tavex
