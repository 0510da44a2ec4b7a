// Where files named inside assets may be read from. A model file names its material library and
// textures, a robot description its meshes; such names are outside input, so they are read only
// when they lead into the asset folders the caller allowed (the asset's own folder by default).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rova {

// The files the names of one asset lead to. Each name is taken relative to `base`, Windows
// separators ("tex\a.png") read as '/', and followed on the disk one part at a time, as the
// system would open it: links followed where they are met (at most 40), ".." the real parent of
// where the name has led, each part (".." and "." included) looked up only in a folder the
// process may search, and a name that ends in '/' (or a link whose text does) leading to a
// folder only. Nothing when the name is absolute (a drive letter or a leading separator
// included), when a part before the last is missing or not a folder (no file can be there), when
// the system would refuse it, or when it leads outside every root. The last part may be missing:
// the importer says what it misses.
//
// The base and the roots are resolved once. A name then costs time in proportion to its length
// and the links it follows, whose text may add no more than 2 x PATH_MAX bytes to walk (a name
// past that leads nowhere). ".." takes no look at the disk: the folders a name has walked are
// known, and above the base its real path is; each folder a name walks into is looked at once
// in that name, however often the name comes back to it, and whether it may be searched is
// asked once in all the resolver's names. What one resolver's names may cost in all is bounded
// where `bounded` (one load's names in the program: kMostNameBytes bytes of names and link text
// walked, and kMostCalls system calls); past that no name leads anywhere. (The model reader,
// under limits of its own, follows every name the importer asks about, however often.) A name
// holding a NUL byte is no file's. One thread at a time.
class AssetResolver {
public:
    static constexpr std::uint64_t kMostNameBytes = std::uint64_t{1} << 24;
    static constexpr std::uint64_t kMostCalls = std::uint64_t{1} << 18;

    AssetResolver(const std::filesystem::path& base,
                  const std::vector<std::filesystem::path>& roots, bool bounded = true);
    ~AssetResolver();
    AssetResolver(const AssetResolver&) = delete;
    AssetResolver& operator=(const AssetResolver&) = delete;

    // `found`, when given and a path is returned: what the system said of the file there as the
    // walk looked at it (st_mode 0: the last part is missing; a folder the walk knew without a
    // look gives only its type).
    // `taken`: the caller took the name's bytes already (take_bytes), for its own work on it;
    // they are not taken again.
    std::optional<std::filesystem::path> resolve(std::string_view name,
                                                 struct stat* found = nullptr,
                                                 bool taken = false) const;

    // Takes `bytes` of names from what this resolver's names may cost: false when that is spent
    // (for a caller's own work on the names, such as telling repeated ones apart).
    bool take_bytes(std::uint64_t bytes) const;

private:
    class Walk;
    bool takeCall() const;  // a system call from what is left: false when that is spent
    int rootFd() const;

    std::string base_;                // absolute, links resolved, without a trailing '/'
    std::vector<std::string> roots_;  // likewise
    // The lengths of base_'s ancestors' paths in it, the root's ("") first, base_'s own last.
    std::vector<std::size_t> chain_;
    mutable int base_fd_ = -1, root_fd_ = -1;  // opened as the first name needs them
    mutable std::uint64_t bytes_left_ = kMostNameBytes, calls_left_ = kMostCalls;
    // Whether each folder may be searched, as the system answered once: base_'s ancestors by
    // their depth (-1 not asked yet), the folders below them by device and inode.
    mutable std::vector<signed char> chain_search_;
    mutable std::map<std::pair<dev_t, ino_t>, bool> search_;
};

// What resolving names has cost this thread so far: the names resolved, the parts of them walked
// (links' own included), the bytes of them taken and the system calls made. Tests read its growth
// to show that the work stays in proportion to the names.
struct ResolveWork {
    std::uint64_t names = 0, parts = 0, bytes = 0, calls = 0;
};
ResolveWork& resolve_work();

// One name, as AssetResolver resolves it.
std::optional<std::filesystem::path> resolve_asset_path(
    const std::filesystem::path& base, std::string name,
    const std::vector<std::filesystem::path>& roots);

}  // namespace rova
