#include "rova/items/assetPath.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace fs = std::filesystem;

namespace rova {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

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

// As the system: links followed at most this often in one name.
constexpr int kMostLinks = 40;

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

ResolveWork& resolve_work() {
    thread_local ResolveWork work;
    return work;
}

// One name's walk. Where it has led is a folder, `at_`. The folders it walks are nodes: the root,
// base_'s ancestors and base_ itself first (their ids are their depths, their paths base_'s
// beginnings), then each folder the name walks into below one of them, with its parent and the
// length of its path. ".." goes to the parent node: where the name has led is a real folder, whose
// parent is the one its path names. A folder walked into before in this name, and an ancestor of
// base_ walked back into, is known without a look at the disk. A look at a folder's entries takes
// the folder open: base_'s and the root's stay open for the resolver; another is opened from the
// nearest of those and the one opened last, by the steps between them (each ".." there the
// system's own step to a real parent), so that the system's steps add up to no more than the
// name's. A part is looked up only in a folder the system lets the process search (as it would,
// "." and ".." included): a folder below base_'s ancestors is asked about as the name walks into
// it (one the name walks on from; nodes_ holds no other), each of base_'s ancestors the first
// time a part is looked up in it; the answers are kept for the resolver's other names.
class AssetResolver::Walk {
public:
    explicit Walk(const AssetResolver& r)
        : r_(r),
          work_(resolve_work()),
          chain_(static_cast<std::uint32_t>(r.chain_.size())),
          path_(r.base_),
          at_(chain_ - 1),
          held_(at_) {}
    ~Walk() {
        if (cursor_fd_ >= 0) ::close(cursor_fd_);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // The path the name leads to, `found` as AssetResolver::resolve says.
    std::optional<std::string> run(std::string name, struct stat* found);

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    struct Node {
        std::uint32_t parent, depth;
        std::size_t text;       // the length of its path
        std::string_view name;  // below base_'s nodes: its name (a key of entries_)
    };
    // What a look at an entry of a folder found: a folder (its node) or a link (its text).
    struct Entry {
        std::uint32_t node = kNone;
        std::string link;
    };
    // Entries by folder and name, ordered by the names' bytes (no hash of what the file chose).
    struct Less {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return a.first != b.first ? a.first < b.first
                                      : std::string_view(a.second) < std::string_view(b.second);
        }
    };

    Node node(std::uint32_t id) const {
        if (id < chain_) return {id == 0 ? 0 : id - 1, id, r_.chain_[id], {}};
        return nodes_[id - chain_];
    }
    int fdOfHere();
    bool searchHere();
    bool searchable(int dir, char* entry, std::size_t length, const struct stat& st);
    std::optional<std::uint32_t> stepsFrom(std::uint32_t from, std::uint32_t cap, std::uint32_t& up,
                                           std::uint32_t& lca) const;
    // The path of where the name has led.
    std::string& here() {
        path_.resize(node(at_).text);
        held_ = at_;
        return path_;
    }
    // Into folder `id`, named `part`, of where the name has led.
    void enter(std::uint32_t id, std::string_view part) {
        if (id != held_) extend(part);
        at_ = held_ = id;
    }
    [[gnu::noinline]] void extend(std::string_view part) { here().append(1, '/').append(part); }

    const AssetResolver& r_;
    ResolveWork& work_;
    const std::uint32_t chain_;  // the number of base_'s nodes, its ancestors' included
    std::string path_;  // the path of `held_`, where the name has led or below it (".." leaves it)
    std::uint32_t at_, held_;
    // The folder ".." left last and where it led: the next part is often its name again.
    std::uint32_t left_ = kNone, left_for_ = kNone;
    std::vector<Node> nodes_;
    std::map<std::pair<std::uint32_t, std::string>, Entry, Less> entries_;
    std::uint32_t cursor_ = kNone;  // the folder opened last, and its descriptor
    int cursor_fd_ = -1;
};

// The steps from node `from` to where the name is (up to their common ancestor `lca`, then
// down), when no more than `cap`.
std::optional<std::uint32_t> AssetResolver::Walk::stepsFrom(std::uint32_t from, std::uint32_t cap,
                                                            std::uint32_t& up,
                                                            std::uint32_t& lca) const {
    std::uint32_t x = from, y = at_, steps = 0;
    Node nx = node(x), ny = node(y);
    up = 0;
    while (x != y) {
        if (++steps > cap) return std::nullopt;
        if (nx.depth >= ny.depth) {
            x = nx.parent;
            nx = node(x);
            ++up;
        } else {
            y = ny.parent;
            ny = node(y);
        }
    }
    lca = x;
    return steps;
}

// The folder where the name has led, open: -1 when it cannot be opened or the resolver's calls
// are spent.
int AssetResolver::Walk::fdOfHere() {
    if (at_ == chain_ - 1) return r_.base_fd_;
    if (at_ == 0) return r_.rootFd();
    if (cursor_ == at_) return cursor_fd_;
    // From the nearest open folder: the root (by the path down), base_ or the one opened last.
    std::uint32_t from = 0, up = 0, lca = 0, best = node(at_).depth;
    for (const std::uint32_t candidate : {chain_ - 1, cursor_}) {
        std::uint32_t u = 0, l = 0;
        if (candidate == kNone) continue;
        if (const auto steps = stepsFrom(candidate, best - 1, u, l)) {
            from = candidate;
            best = *steps;
            up = u;
            lca = l;
        }
    }
    const std::string& path = here();
    std::string steps;
    steps.reserve(3 * up + path.size());
    for (std::uint32_t i = 0; i < up; ++i) steps += "../";
    const std::size_t below = node(lca).text;
    if (below < path.size()) {
        steps.append(path, below + 1);
    } else if (!steps.empty()) {
        steps.pop_back();  // where the name is lies above `from`
    }
    const int from_fd = from == 0 ? r_.rootFd() : from == cursor_ ? cursor_fd_ : r_.base_fd_;
    if (from_fd < 0 || !r_.takeCall()) return -1;
    const int fd = ::openat(from_fd, steps.c_str(), kFolderFlags);
    if (fd < 0) return -1;
    if (cursor_fd_ >= 0) ::close(cursor_fd_);
    cursor_ = at_;
    cursor_fd_ = fd;
    return fd;
}

// Whether a part may be looked up where the name has led: a folder below base_'s ancestors was
// asked about as the name walked into it; an ancestor is asked about once for the resolver (the
// lookup of "." in it needs its search permission and nothing else).
bool AssetResolver::Walk::searchHere() {
    if (at_ >= chain_) return true;
    signed char& known = r_.chain_search_[at_];
    if (known < 0) {
        const int fd = fdOfHere();
        if (fd < 0 || !r_.takeCall()) return false;
        struct stat st {};
        const int got = ::fstatat(fd, ".", &st, 0);
        if (got != 0 && errno != EACCES) return false;
        known = got == 0 ? 1 : 0;
    }
    return known == 1;
}

// Whether folder `entry` (of `length` bytes, in a buffer of NAME_MAX + 3) of `dir`, found as
// `st`, may be searched: "entry/." looked up in `dir`, once for the resolver by device and inode.
bool AssetResolver::Walk::searchable(int dir, char* entry, std::size_t length,
                                     const struct stat& st) {
    const std::pair key{st.st_dev, st.st_ino};
    if (const auto known = r_.search_.find(key); known != r_.search_.end()) return known->second;
    if (!r_.takeCall()) return false;
    std::memcpy(entry + length, "/.", 3);
    struct stat in {};
    const int got = ::fstatat(dir, entry, &in, AT_SYMLINK_NOFOLLOW);
    const int error = errno;
    entry[length] = '\0';
    // A folder put in its place since the look is not the one asked about.
    if (got == 0 && (in.st_dev != st.st_dev || in.st_ino != st.st_ino)) return false;
    if (got == 0 || error == EACCES) r_.search_.emplace(key, got == 0);
    return got == 0;
}

std::optional<std::string> AssetResolver::Walk::run(std::string name, struct stat* found) {
    if (name.find('\\') != std::string::npos) std::replace(name.begin(), name.end(), '\\', '/');
    // What is left to walk: the name, and above it the text of each link met, each from `at`
    // (never at a '/': separators are passed as a part is taken).
    struct Text {
        std::string text;
        std::size_t at;
    };
    std::vector<Text> left;
    left.push_back({std::move(name), 0});
    int links = 0;
    std::size_t link_text = 0;  // what links added to walk, at most 2 x PATH_MAX
    // A '/' after the last part: the name leads to a folder or nowhere ("a.mtl/" is refused as
    // not a folder). A link it follows leads likewise.
    bool folder_only = false;
    char entry[NAME_MAX + 3];  // a part, with room for "/." after it
    struct stat st {};
    const auto folder = [&] {  // where the name ends is a folder it walked to
        if (found != nullptr) {
            *found = {};
            found->st_mode = S_IFDIR;
        }
        return std::optional<std::string>(here());
    };
    // The parts walked, counted as the walk ends.
    struct Parts {
        std::uint64_t& counted;
        std::uint64_t walked = 0;
        ~Parts() { counted += walked; }
    } parts{work_.parts};
    while (!left.empty()) {
        Text& top = left.back();
        const char* const text = top.text.data();
        const char* const stop = text + top.text.size();
        const bool bottom = left.size() == 1;
        std::string link;  // a link met: its text is walked next
        const char* end = text + top.at;
        while (end != stop) {
            ++parts.walked;
            if (!searchHere()) return std::nullopt;
            // "." and "..": no look at the disk (and the most frequent parts of a long name, often
            // one after another: "../" taken three bytes at once).
            if (end[0] == '.' && (end + 1 == stop || end[1] == '/' ||
                                  (end[1] == '.' && (end + 2 == stop || end[2] == '/')))) {
                if (end + 1 != stop && end[1] == '.') {
                    // The real parent: where the name has led is a real folder.
                    for (;;) {
                        left_ = at_;
                        at_ = at_ < chain_ ? (at_ == 0 ? 0 : at_ - 1) : nodes_[at_ - chain_].parent;
                        end += 2;
                        if (stop - end < 4 || end[1] != '.' || end[2] != '.' || end[3] != '/' ||
                            end[0] != '/')
                            break;
                        ++end;
                        ++parts.walked;
                        if (!searchHere()) return std::nullopt;
                    }
                    left_for_ = at_;
                } else {
                    ++end;
                }
                while (end != stop && *end == '/') ++end;
                continue;
            }
            const char* const from = end;
            while (end != stop && *end != '/') ++end;
            const auto length = static_cast<std::size_t>(end - from);
            while (end != stop && *end == '/') ++end;
            const bool last = end == stop && bottom;
            if (last && from + length != stop) folder_only = true;
            if (length > NAME_MAX) return std::nullopt;  // no entry has such a name
            const std::string_view part(from, length);
            // An ancestor of base_ walked back into.
            if (at_ + 1 < chain_ && r_.chain_[at_] + 1 + length == r_.chain_[at_ + 1] &&
                r_.base_.compare(r_.chain_[at_] + 1, length, part) == 0) {
                enter(at_ + 1, part);
                if (last) return folder();
                continue;
            }
            // The folder ".." left last, entered again (names compared here: most are short).
            if (at_ == left_for_ && left_ >= chain_ &&
                sameName(nodes_[left_ - chain_].name, part)) {
                enter(left_, part);
                if (last) return folder();
                continue;
            }
            const auto seen = entries_.find(std::pair{at_, part});
            if (seen != entries_.end()) {
                if (seen->second.node != kNone) {
                    enter(seen->second.node, part);
                    if (last) return folder();
                    continue;
                }
                link = seen->second.link;
                break;
            }
            const int dir = fdOfHere();
            if (dir < 0 || !r_.takeCall()) return std::nullopt;
            std::memcpy(entry, from, length);
            entry[length] = '\0';
            if (::fstatat(dir, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT || !last || folder_only) return std::nullopt;
                if (found != nullptr) *found = {};
                return here() + "/" + std::string(part);  // missing: the importer says so
            }
            if (S_ISDIR(st.st_mode)) {
                // A folder the name walks on from: the next part is looked up in it.
                if (!last && !searchable(dir, entry, length, st)) return std::nullopt;
                const Node folder = node(at_);
                const auto id = static_cast<std::uint32_t>(chain_ + nodes_.size());
                const auto made =
                    entries_.emplace(std::pair{at_, std::string(part)}, Entry{id, {}});
                nodes_.push_back(
                    {at_, folder.depth + 1, folder.text + 1 + length, made.first->first.second});
                enter(id, part);
                if (!last) continue;
                if (found != nullptr) *found = st;
                return here();
            }
            if (!S_ISLNK(st.st_mode)) {
                if (!last || folder_only) return std::nullopt;  // no file lies below it
                if (found != nullptr) *found = st;
                return here() + "/" + std::string(part);
            }
            link.resize(PATH_MAX);
            if (!r_.takeCall()) return std::nullopt;
            const ssize_t n = ::readlinkat(dir, entry, link.data(), link.size());
            if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) return std::nullopt;
            link.resize(static_cast<std::size_t>(n));
            entries_.emplace(std::pair{at_, std::string(part)}, Entry{kNone, link});
            break;
        }
        // What this text has left is walked after the link's (a text walked to its end goes).
        top.at = static_cast<std::size_t>(end - text);
        if (end == stop) left.pop_back();  // (`top` goes with it)
        if (link.empty()) continue;
        // A link: its own text, from its folder (or the root), then what the name has left.
        if (++links > kMostLinks) return std::nullopt;
        link_text += link.size();
        if (link_text > 2 * std::size_t{PATH_MAX} || !r_.take_bytes(link.size()))
            return std::nullopt;
        work_.bytes += link.size();
        if (link[0] == '/') at_ = 0;
        const std::size_t at = std::min(link.find_first_not_of('/'), link.size());
        left.push_back({std::move(link), at});
    }
    return folder();
}

AssetResolver::AssetResolver(const fs::path& base, const std::vector<fs::path>& roots, bool bounded)
    : base_(folderText(base.empty() ? fs::path(".") : base)) {
    if (!bounded) bytes_left_ = calls_left_ = UINT64_MAX;
    roots_.reserve(roots.size());
    for (const fs::path& root : roots) roots_.push_back(folderText(root));
    chain_.push_back(0);
    for (std::size_t at = base_.find('/', 1); at != std::string::npos; at = base_.find('/', at + 1))
        chain_.push_back(at);
    if (!base_.empty()) chain_.push_back(base_.size());
    chain_search_.assign(chain_.size(), -1);
}

AssetResolver::~AssetResolver() {
    if (base_fd_ >= 0) ::close(base_fd_);
    if (root_fd_ >= 0) ::close(root_fd_);
}

bool AssetResolver::takeCall() const {
    if (calls_left_ == 0) return false;
    --calls_left_;
    ++resolve_work().calls;
    return true;
}

int AssetResolver::rootFd() const {
    if (root_fd_ < 0 && takeCall()) root_fd_ = ::open("/", kFolderFlags);
    return root_fd_;
}

bool AssetResolver::take_bytes(std::uint64_t bytes) const {
    if (bytes > bytes_left_) {
        bytes_left_ = 0;  // past it, no name leads anywhere
        return false;
    }
    bytes_left_ -= bytes;
    return true;
}

std::optional<fs::path> AssetResolver::resolve(std::string_view given, struct stat* found,
                                               bool taken) const {
    const bool drive =
        given.size() >= 2 && given[1] == ':' &&
        ((given[0] >= 'A' && given[0] <= 'Z') || (given[0] >= 'a' && given[0] <= 'z'));
    // A name longer than the system opens is no file's.
    if (given.empty() || drive || given[0] == '/' || given[0] == '\\' || given.size() >= PATH_MAX ||
        given.find('\0') != std::string_view::npos || (!taken && !take_bytes(given.size())))
        return std::nullopt;
    ResolveWork& work = resolve_work();
    ++work.names;
    work.bytes += given.size();
    if (base_fd_ < 0) {
        if (!takeCall()) return std::nullopt;
        base_fd_ = ::open(base_.empty() ? "/" : base_.c_str(), kFolderFlags);
        if (base_fd_ < 0) return std::nullopt;
    }
    const std::optional<std::string> path = Walk(*this).run(std::string(given), found);
    if (!path) return std::nullopt;
    const bool inside = std::any_of(roots_.begin(), roots_.end(), [&](const std::string& root) {
        return path->size() >= root.size() && path->compare(0, root.size(), root) == 0 &&
               (path->size() == root.size() || (*path)[root.size()] == '/');
    });
    if (!inside) return std::nullopt;
    return fs::path(path->empty() ? "/" : *path);
}

std::optional<fs::path> resolve_asset_path(const fs::path& base, std::string name,
                                           const std::vector<fs::path>& roots) {
    return AssetResolver(base, roots).resolve(name);
}

}  // namespace rova
