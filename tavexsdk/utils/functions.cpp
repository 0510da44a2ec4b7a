#include "utils/functions.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <system_error>

#include "utils/errors.h"
#include "utils/value/utf8.h"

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

// Contents and permission bits (a single file given as the source).
void copy_file_with_mode(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::status(from).permissions());
}

[[noreturn]] void fail(const char* what, const fs::path& path, int err = errno) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Sets the permission bits and the modification time of `path` from `st`.
void set_mode_and_time(const fs::path& path, const struct stat& st) {
    const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        fail("cannot set the time of", path);
    if (::chmod(path.c_str(), st.st_mode & 07777) != 0) fail("cannot set the mode of", path);
}

// The copy of a folder tree. Nothing outside the folder is opened or followed: the folder is
// walked through descriptors without following links, and a link is resolved by hand, looking
// only at entries inside the folder. Each file is copied once; a second name of it in the copy
// (a link to it, a hard link) is a hard link to that copy, and a link to a folder of the tree is
// a link to that folder's copy, so that the copy costs no more than the folder's own files
// however its links multiply the paths through it.
class TreeCopy {
public:
    TreeCopy(fs::path root, fs::path dest) : root_(std::move(root)), dest_(std::move(dest)) {}

    void run() {
        Fd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.fd < 0) fail("cannot open", root_);
        copyDir(dir.fd, fs::path());
        for (const fs::path& link : links_) copyLink(link);
        // Last, so that nothing written into a folder changes its time, and a read-only folder
        // is filled before it becomes read-only; deepest first.
        for (const auto& [rel, st] : dirs_) set_mode_and_time(dest_ / rel, st);
    }

private:
    using FileKey = std::pair<dev_t, ino_t>;

    // The folder `rel` (open as `dirfd`): its files and folders copied, its links noted.
    void copyDir(int dirfd, const fs::path& rel) {
        const fs::path to = dest_ / rel;
        struct stat own {};
        if (::fstat(dirfd, &own) != 0) fail("cannot read", root_ / rel);
        if (::mkdir(to.c_str(), 0700) != 0 && !(rel.empty() && errno == EEXIST))
            fail("cannot create", to);
        std::vector<std::string> names;
        {
            const int listed = ::dup(dirfd);
            DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
            if (d == nullptr) {
                if (listed >= 0) ::close(listed);
                fail("cannot read", root_ / rel);
            }
            while (const dirent* e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.emplace_back(e->d_name);
            ::closedir(d);
        }
        for (const std::string& name : names) {
            struct stat st {};
            if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
            if (S_ISDIR(st.st_mode)) {
                Fd sub(
                    ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (sub.fd < 0) fail("cannot open", root_ / rel / name);
                copyDir(sub.fd, rel / name);
            } else if (S_ISREG(st.st_mode)) {
                copyFile(dirfd, name, st, rel / name);
            } else if (S_ISLNK(st.st_mode)) {
                links_.push_back(rel / name);
            }  // anything else (a FIFO, a socket, a device) is no model's file
        }
        dirs_.emplace_back(rel, own);
    }

    void copyFile(int dirfd, const std::string& name, const struct stat& st, const fs::path& rel) {
        const fs::path to = dest_ / rel;
        const FileKey key{st.st_dev, st.st_ino};
        if (const auto seen = copied_.find(key); seen != copied_.end()) {
            if (::link(seen->second.c_str(), to.c_str()) != 0) fail("cannot link", to);
            return;
        }
        Fd in(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (in.fd < 0 || ::fstat(in.fd, &opened) != 0) fail("cannot open", root_ / rel);
        if (!S_ISREG(opened.st_mode)) return;  // replaced since it was listed
        Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (out.fd < 0) fail("cannot create", to);
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("cannot read", root_ / rel);
            if (n == 0) break;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w =
                    ::write(out.fd, buffer + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) fail("cannot write", to);
                done += w;
            }
        }
        const timespec times[2] = {{0, UTIME_OMIT}, opened.st_mtim};
        if (::futimens(out.fd, times) != 0 || ::fchmod(out.fd, opened.st_mode & 07777) != 0)
            fail("cannot set the mode and time of", to);
        copied_.emplace(FileKey{opened.st_dev, opened.st_ino}, to);
    }

    // A link of the tree: what it leads to inside the tree, in the copy; a link that leads out
    // is left out with a warning, one that leads nowhere (or round in circles) quietly.
    void copyLink(const fs::path& rel) {
        bool outside = false;
        const std::optional<fs::path> target = resolve(rel, outside);
        if (outside) {
            warn("RuntimeWarning",
                 fmt::format("'{}' is not copied: it is a link that leads outside '{}'",
                             (root_ / rel).string(), root_.string()));
            return;
        }
        struct stat st {};
        if (!target || ::lstat((root_ / *target).c_str(), &st) != 0) return;
        const fs::path to = dest_ / rel;
        if (S_ISREG(st.st_mode)) {
            const auto seen = copied_.find(FileKey{st.st_dev, st.st_ino});
            if (seen != copied_.end() && ::link(seen->second.c_str(), to.c_str()) != 0)
                fail("cannot link", to);
        } else if (S_ISDIR(st.st_mode)) {
            // A link back to a folder it lies in is not entered again.
            const fs::path folder = rel.parent_path();
            const auto [end, ignored] =
                std::mismatch(target->begin(), target->end(), folder.begin(), folder.end());
            if (end == target->end()) return;
            const fs::path relative = (dest_ / *target).lexically_relative(dest_ / folder);
            if (::symlink(relative.c_str(), to.c_str()) != 0) fail("cannot link", to);
        }
    }

    // Where the link `rel` leads, as a path below the root: every step is taken by hand, and
    // only entries inside the tree are looked at. Nothing when it leads outside (`outside` set),
    // to nothing, or round in circles.
    std::optional<fs::path> resolve(const fs::path& rel, bool& outside) const {
        std::vector<fs::path> cur(rel.begin(), rel.end());  // components below the root
        cur.pop_back();
        std::deque<fs::path> todo;
        int hops = 0;
        // The components of a link's text, at the front of what is left to walk.
        const auto push = [&](const fs::path& text) {
            fs::path path = text;
            if (path.is_absolute()) {
                // Absolute: it must name the root, component by component, to stay inside.
                auto [r, t] = std::mismatch(root_.begin(), root_.end(), path.begin(), path.end());
                if (r != root_.end()) return false;
                cur.clear();
                todo.insert(todo.begin(), t, path.end());
                return true;
            }
            todo.insert(todo.begin(), path.begin(), path.end());
            return true;
        };
        char text[PATH_MAX];
        const auto readLink = [&](const fs::path& at) -> bool {
            if (++hops > 40) return false;
            const ssize_t n = ::readlink(at.c_str(), text, sizeof text);
            if (n < 0 || n == sizeof text) return false;
            if (!push(fs::path(std::string(text, static_cast<std::size_t>(n))))) {
                outside = true;
                return false;
            }
            return true;
        };
        const auto here = [&] {
            fs::path p;
            for (const fs::path& c : cur) p /= c;
            return p;
        };
        if (!readLink(root_ / rel)) return std::nullopt;
        while (!todo.empty()) {
            const fs::path c = todo.front();
            todo.pop_front();
            if (c.empty() || c == ".") continue;
            if (c == "..") {
                if (cur.empty()) {
                    outside = true;
                    return std::nullopt;
                }
                cur.pop_back();
                continue;
            }
            const fs::path next = here() / c;
            struct stat st {};
            if (::lstat((root_ / next).c_str(), &st) != 0) return std::nullopt;
            if (S_ISLNK(st.st_mode)) {
                if (!readLink(root_ / next)) return std::nullopt;
            } else if (S_ISDIR(st.st_mode)) {
                cur.push_back(c);
            } else {
                const bool last = std::all_of(todo.begin(), todo.end(), [](const fs::path& p) {
                    return p.empty() || p == ".";
                });
                if (!last) return std::nullopt;  // a file used as a folder
                cur.push_back(c);
            }
        }
        return here();
    }

    fs::path root_, dest_;
    std::map<FileKey, fs::path> copied_;
    std::vector<fs::path> links_;
    std::vector<std::pair<fs::path, struct stat>> dirs_;
};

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
        copy_file_with_mode(source, copy.path());
    } else if (fs::is_directory(status)) {
        TreeCopy(source, copy.path()).run();
    } else {
        throw ValueError("路径无效或不存在: " + source.string());
    }
    return copy;
}

}  // namespace tavex
