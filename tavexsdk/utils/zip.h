// Zip archives held in memory: the layer under .npz files and weight files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavex {

class ByteBudget;  // utils/boundedBuffer.h

// A member as the central directory lists it, with where its data starts.
struct ZipMember {
    std::string_view name;  // a view of the archive's bytes
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressed_size = 0;
    uint64_t size = 0;  // uncompressed, as declared
    uint64_t local_offset = 0;
    uint64_t data_offset = 0;
};

// Reads an archive without copying it (`bytes` must outlive the reader). Opening checks the
// structure only: the directory, every local header and every member's data lie inside the
// archive, and no two members share bytes (so one deflated member listed many times is refused).
// What the reader keeps per member (the directory, its index and a listing of its names) is
// charged against the budget given before it is allocated: an archive of many empty members
// costs what it holds. Data is produced only for the members read: stored ones are views of
// `bytes`, deflated ones are inflated once, after their declared size was charged against the
// budget given (one budget for all the members a decode reads). Sizes come from the central
// directory, so members written with data descriptors read too; CRCs are checked on reading.
// DecodeError on anything malformed or unsupported, or when the budget runs out.
class ZipReader {
public:
    ZipReader(std::string_view bytes, ByteBudget& budget);
    ZipReader(const ZipReader&) = delete;  // the members `find` hands out are its own
    ZipReader& operator=(const ZipReader&) = delete;

    // Every member, in directory order; a name may occur more than once.
    const std::vector<ZipMember>& members() const { return members_; }
    // The member of that name; of several, the last listed, which is the one Python's zipfile
    // reads. Null when there is none.
    const ZipMember* find(std::string_view name) const;
    // Each name once, in the order of its first listing.
    std::vector<std::string_view> names() const;

    // The member's data (a member of this reader), valid while the reader lives or until `take`.
    std::string_view read(const ZipMember& member, ByteBudget& budget);
    // What read() of the member charges a budget, when it is the first read of it.
    static std::size_t read_charge(const ZipMember& member);
    // The first `n` bytes of the member's data (fewer when it is shorter), without reading the
    // rest or charging a budget: what a reader that only works out what a read would need
    // looks at. Its CRC is not checked.
    std::string head(const ZipMember& member, std::size_t n) const;
    // Hands over what reading a deflated member inflated, still charged: the caller now holds it
    // (and refunds it when it frees it). Nothing for a stored member (its data is a view of the
    // archive) or one not read.
    std::optional<std::string> take(const ZipMember& member);

private:
    std::size_t index_of(const ZipMember& member) const;

    std::string_view bytes_;
    std::vector<ZipMember> members_;
    // Member indices ordered by name, then by place in the directory: the last of a run of equal
    // names is the member read under that name.
    std::vector<std::size_t> by_name_;
    std::vector<bool> checked_;                    // stored members whose CRC was checked
    std::map<std::size_t, std::string> inflated_;  // node-based: data stays where it is
};

// Writes an archive member by member, as Python's zipfile does (fixed time stamps, so the same
// members give the same bytes). Members whose sizes or offset reach `zip64_limit`, and the
// directory once it does, get zip64 records; tests lower the limit to reach them without
// writing gigabytes.
class ZipWriter {
public:
    explicit ZipWriter(bool deflate, uint64_t zip64_limit = 0xFFFFFFFF);
    void add(const std::string& name, std::string_view data);
    // Appends the central directory and the end records and hands the archive over.
    std::string finish();

private:
    struct Written {
        std::string name;
        uint16_t flags;
        uint32_t crc;
        uint64_t size, csize, offset;
    };
    void put_shared_fields(const Written& w, bool sizes64);

    bool deflate_;
    uint64_t zip64_limit_;
    std::vector<Written> written_;
    std::string out_;
};

namespace detail {

// Bounds-checked little-endian reads over untrusted bytes.
class LeReader {
public:
    LeReader(std::string_view bytes, const char* what) : bytes_(bytes), what_(what) {}

    void need(uint64_t offset, uint64_t length) const;
    template <class T>
    T get(uint64_t offset) const {
        need(offset, sizeof(T));
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            value |= static_cast<T>(static_cast<unsigned char>(bytes_[offset + i])) << (8 * i);
        return value;
    }
    std::string_view slice(uint64_t offset, uint64_t length) const {
        need(offset, length);
        return bytes_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }
    uint64_t size() const { return bytes_.size(); }

private:
    std::string_view bytes_;
    const char* what_;
};

template <class T>
void put_le(std::string& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF));
}

}  // namespace detail

}  // namespace tavex
