// Archives no zip writer makes, built from ones the kit's writer makes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "utils/archive/zip.h"

namespace tavex::testing {

// `archive` with the central record of member `index` listed `times` times: every copy points at
// the same local header and data. Archives without zip64 records only.
inline std::string relist_member(const std::string& archive, std::size_t index, int times) {
    auto u16 = [&](std::size_t at) {
        uint16_t v;
        std::memcpy(&v, archive.data() + at, 2);
        return v;
    };
    auto u32 = [&](std::size_t at) {
        uint32_t v;
        std::memcpy(&v, archive.data() + at, 4);
        return v;
    };
    const std::size_t end = archive.rfind("PK\x05\x06");
    if (end == std::string::npos) throw std::invalid_argument("no end record");
    const std::size_t cd = u32(end + 16), count = u16(end + 10);
    std::string directory;
    std::size_t pos = cd;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t record = 46 + u16(pos + 28) + u16(pos + 30) + u16(pos + 32);
        for (int k = 0; k < (i == index ? times : 1); ++k) directory += archive.substr(pos, record);
        pos += record;
    }
    std::string out = archive.substr(0, cd) + directory + archive.substr(end);
    const std::size_t new_end = cd + directory.size();
    const auto n = static_cast<uint16_t>(count + times - 1);
    const auto size = static_cast<uint32_t>(directory.size());
    std::memcpy(out.data() + new_end + 8, &n, 2);
    std::memcpy(out.data() + new_end + 10, &n, 2);
    std::memcpy(out.data() + new_end + 12, &size, 4);
    return out;
}

// `archive` with the size that its central directory gives member `name` (its uncompressed size,
// and for `both` its compressed size too) set to `size`; its local header keeps its own, as
// readers go by the directory. Archives without zip64 records only.
inline std::string declare_size(std::string archive, const std::string& name, uint32_t size,
                                bool both = false) {
    const auto u16 = [&](std::size_t at) {
        uint16_t v;
        std::memcpy(&v, archive.data() + at, 2);
        return v;
    };
    const std::size_t end = archive.rfind("PK\x05\x06");
    if (end == std::string::npos) throw std::invalid_argument("no end record");
    uint32_t cd;
    std::memcpy(&cd, archive.data() + end + 16, 4);
    for (std::size_t pos = cd, i = 0; i < u16(end + 10); ++i) {
        if (archive.compare(pos + 46, u16(pos + 28), name) == 0 && u16(pos + 28) == name.size()) {
            std::memcpy(archive.data() + pos + 24, &size, 4);
            if (both) std::memcpy(archive.data() + pos + 20, &size, 4);
            return archive;
        }
        pos += 46 + u16(pos + 28) + u16(pos + 30) + u16(pos + 32);
    }
    throw std::invalid_argument("no member " + name);
}

// An archive of `count` empty members named 0000000, 0000001, ...: the most directory per byte.
inline std::string empty_members(std::size_t count) {
    ZipWriter zip(false);
    char name[16];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "%07zu", i);
        zip.add(name, "");
    }
    return zip.finish();
}

}  // namespace tavex::testing
