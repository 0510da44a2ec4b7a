#include "rova/items/assetPath.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace fs = std::filesystem;

namespace rova {

namespace {

fs::path resolved(const fs::path& path) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(path.empty() ? fs::path(".") : path, ec);
    return ec ? fs::absolute(path, ec).lexically_normal() : p;
}

// A resolved folder as text: no trailing '/', the root itself as "".
std::string folderText(const fs::path& path) {
    std::string text = resolved(path).string();
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// A descriptor closed when it is replaced or goes.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// As the system: links followed at most this often in one name.
constexpr int kMostLinks = 40;

}  // namespace

ResolveWork& resolve_work() {
    thread_local ResolveWork work;
    return work;
}

AssetResolver::AssetResolver(const fs::path& base, const std::vector<fs::path>& roots)
    : base_(folderText(base.empty() ? fs::path(".") : base)) {
    roots_.reserve(roots.size());
    for (const fs::path& root : roots) roots_.push_back(folderText(root));
}

std::optional<fs::path> AssetResolver::resolve(std::string_view given) const {
    const bool drive =
        given.size() >= 2 && given[1] == ':' &&
        ((given[0] >= 'A' && given[0] <= 'Z') || (given[0] >= 'a' && given[0] <= 'z'));
    // A name longer than the system opens is no file's.
    if (given.empty() || drive || given[0] == '/' || given[0] == '\\' || given.size() >= PATH_MAX ||
        given.find('\0') != std::string_view::npos)
        return std::nullopt;
    ResolveWork& work = resolve_work();
    ++work.names;
    work.bytes += given.size();
    std::string rest(given);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    // Where the name has led: the folder open as `dir`, and its path as text (the root as "").
    std::string path = base_;
    Descriptor dir(::open(path.empty() ? "/" : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::nullopt;
    int links = 0;
    std::size_t link_text = 0;  // what links added to walk, at most 2 x PATH_MAX
    std::size_t at = 0;
    while (at < rest.size()) {
        ++work.parts;
        const std::size_t end = std::min(rest.find('/', at), rest.size());
        const std::string part = rest.substr(at, end - at);
        at = std::min(rest.find_first_not_of('/', end), rest.size());
        const bool last = at == rest.size();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // The real parent of where the name has led, links resolved already.
            const int up = ::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (up < 0) return std::nullopt;
            dir.reset(up);
            path.erase(std::min(path.rfind('/'), path.size()));
            continue;
        }
        struct stat st {};
        if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !last) return std::nullopt;
            path += '/';
            path += part;  // missing: the importer says so
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMostLinks) return std::nullopt;
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(dir.get(), part.c_str(), target.data(), target.size());
            if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
            target.resize(static_cast<std::size_t>(n));
            link_text += target.size();
            if (link_text > 2 * std::size_t{PATH_MAX}) return std::nullopt;
            if (target[0] == '/') {
                dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (dir.get() < 0) return std::nullopt;
                path.clear();
            }
            // The link's own text, then what the name has left.
            if (!last) target.append("/").append(rest, at, std::string::npos);
            work.bytes += target.size();
            rest = std::move(target);
            at = 0;
            continue;
        }
        path += '/';
        path += part;
        if (last) break;
        if (!S_ISDIR(st.st_mode)) return std::nullopt;  // no file lies below it
        const int next =
            ::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return std::nullopt;
        dir.reset(next);
    }
    const bool inside = std::any_of(roots_.begin(), roots_.end(), [&](const std::string& root) {
        return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
               (path.size() == root.size() || path[root.size()] == '/');
    });
    if (!inside) return std::nullopt;
    return fs::path(path.empty() ? "/" : path);
}

std::optional<fs::path> resolve_asset_path(const fs::path& base, std::string name,
                                           const std::vector<fs::path>& roots) {
    return AssetResolver(base, roots).resolve(name);
}

}  // namespace rova
