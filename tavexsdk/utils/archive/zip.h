// Zip archives, held in memory or read from a file a piece at a time: the layer under .npz files
// and weight files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct z_stream_s;  // zlib.h

namespace tavex {

class ByteBudget;   // utils/boundedBuffer.h
class RegularFile;  // utils/outsideFiles.h

// A member as the central directory lists it, with where its data starts.
struct ZipMember {
    std::string_view name;  // a view of the archive's bytes (of its directory, read from a file)
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressed_size = 0;
    uint64_t size = 0;  // uncompressed, as declared
    uint64_t local_offset = 0;
    uint64_t data_offset = 0;
};

// Reads an archive without copying it: from memory (`bytes` must outlive the reader), or from a
// regular file, of which it reads the directory and then only what is asked, a piece at a time
// (small pieces through a window of up to 256 KiB that it reads ahead, so that an archive of
// many small members costs a read of the file per window, not per member). The archive must start
// as every writer starts one, with a member's local header (or, empty, with the end record): its
// first bytes are judged before anything else is read, as numpy and the tensor library judge
// them. Opening checks the structure only: the directory, every local header and every member's
// data lie inside the archive, and no two members share bytes (so one deflated member listed many
// times is refused). What the reader keeps per member (the directory, its index and a listing of
// its names, and for a file the directory's bytes) is charged against the budget given before it
// is allocated: an archive of many empty members costs what it holds. Data is produced only for
// the members read: `open` hands a member's data out in pieces into the caller's buffers (nothing
// of it held by the reader); `read`, for an archive in memory, gives stored ones as views of
// `bytes` and inflates deflated ones once, after their declared size was charged against the
// budget given (one budget for all the members a decode reads). Sizes come from the central
// directory, so members written with data descriptors read too; CRCs are checked on reading.
// DecodeError on anything malformed or unsupported, or when the budget runs out. Its `const`
// members may be called from several threads at once: each stream reads through a window and
// buffers of its own, taken from the reader, which keeps those of the last stream that ended for
// the next one. read() keeps what it inflates: one thread at a time calls it.
class ZipReader {
public:
    class Stream;

    ZipReader(std::string_view bytes, ByteBudget& budget);
    // The archive in `file`, which the reader keeps open.
    ZipReader(RegularFile file, ByteBudget& budget);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;  // the members `find` hands out are its own
    ZipReader& operator=(const ZipReader&) = delete;

    // Every member, in directory order; a name may occur more than once.
    const std::vector<ZipMember>& members() const { return members_; }
    // The member of that name; of several, the last listed, which is the one Python's zipfile
    // reads. Null when there is none.
    const ZipMember* find(std::string_view name) const;
    // Each name once, in the order of its first listing.
    std::vector<std::string_view> names() const;

    // The member's data (a member of this reader), valid while the reader lives. An archive in
    // memory only (ValueError otherwise).
    std::string_view read(const ZipMember& member, ByteBudget& budget);
    // What read() of the member charges a budget, when it is the first read of it.
    static std::size_t read_charge(const ZipMember& member);
    // The member's data from its start, a piece at a time, checked as it goes (see Stream). A
    // deflated member's input from a file, and the small reads of it, go through buffers sized
    // to the member (up to 1 MiB and some KiB) that the reader keeps for the next one, charged
    // to no budget (as its window is not); the data goes where the caller puts it. Valid while
    // the reader lives.
    Stream open(const ZipMember& member) const;
    // DecodeError where open() refuses the member (encrypted, compressed by another method than
    // deflate, or declaring a size its data cannot have): judged from the directory alone, so
    // that a caller can judge a member before it charges the size the member declares.
    void check(const ZipMember& member) const;

private:
    struct InflaterEnd {
        void operator()(z_stream_s* zs) const;
    };
    // What one reader of the archive holds while it reads: for a file, the bytes at `at` read
    // ahead (`size` of them, of `cap` asked for); the buffer a stream's input and stage lie in;
    // and the inflater of the last deflated member. A stream takes one for itself and gives it
    // back when it ends.
    struct Cursor {
        std::unique_ptr<z_stream_s, InflaterEnd> inflater;
        std::unique_ptr<char[]> window;
        uint64_t at = 0;
        std::size_t size = 0, cap = 0;
        std::unique_ptr<char[]> buffer;
        std::size_t buffer_size = 0;
    };
    // What the reader keeps per member. A reader that goes hands it (and its last cursor) to the
    // next reader of the program, emptied, for the room it holds: a program that reads archive
    // after archive then reuses that room, where the heap would give it back to the system and
    // fault it in again (at most kKeptListingBytes of it, and one cursor, are kept).
    struct Listing {
        std::string directory;  // for a file: its central directory, which names view
        std::vector<ZipMember> members;
        // Member indices ordered by name, then by place in the directory: the last of a run of
        // equal names is the member read under that name.
        std::vector<std::size_t> by_name;
        std::vector<bool> checked;  // stored members whose CRC was checked
    };
    static std::unique_ptr<Listing> take_listing();
    // What the last reader of the program left for the next (owned; null while none is left).
    static std::atomic<Listing*> spare_listing_;
    static std::atomic<Cursor*> spare_cursor_;
    // The cursor the last stream left, or the last reader's, or a fresh one.
    std::unique_ptr<Cursor> take_cursor() const;
    void give_back(std::unique_ptr<Cursor> cursor) const;

    std::size_t index_of(const ZipMember& member) const;
    // The `length` bytes at `offset`, a view of `bytes_` or read through `cursor` into
    // `scratch`; DecodeError where they pass the archive's end.
    std::string_view fetch(uint64_t offset, uint64_t length, std::string& scratch,
                           Cursor& cursor) const;
    // Copies the `n` bytes at `offset` (inside the archive) into `out`, through `cursor`'s window.
    void copy(uint64_t offset, char* out, std::size_t n, Cursor& cursor) const;
    void open_archive(ByteBudget& budget);

    std::string_view bytes_;
    std::unique_ptr<RegularFile> file_;  // or the archive's file,
    uint64_t size_ = 0;                  // of this many bytes
    // The cursor of the last stream that ended (owned; null while a stream holds it), handed to
    // the next: one thread's streams read on through one window and reuse one buffer.
    mutable std::atomic<Cursor*> idle_{nullptr};
    std::unique_ptr<Listing> listing_;  // (before the names of its parts, which it binds)
    std::string& directory_ = listing_->directory;
    std::vector<ZipMember>& members_ = listing_->members;
    std::vector<std::size_t>& by_name_ = listing_->by_name;
    std::vector<bool>& checked_ = listing_->checked;
    std::map<std::size_t, std::string> inflated_;  // node-based: data stays where it is
};

// Whether `path` is read at offsets, a piece at a time: a regular file (or a folder, or a path
// whose status cannot be read, which opening it then refuses with the reason), not a pipe.
bool read_at_offsets(const std::filesystem::path& path);
// DecodeError, in ZipReader's words, where `head` (a file's first bytes, 4 or more, or all there
// are) does not start as an archive does.
void check_zip_start(std::string_view head);
// The judge of read_unseekable for an archive: DecodeError as check_zip_start's where `head`
// can no longer start an archive, true once it does (4 bytes).
bool judge_zip_start(std::string_view head);
// The bytes of a file that cannot be read at offsets (a pipe, a device), read whole, the room for
// them charged to `budget` (as `what`) as it grows. Its first bytes are read one at a time, and
// `judge` sees each longer run of them until it returns true (they start the kind of file
// wanted) or the file ends: it throws as soon as they can no longer start such a file, so that a
// device of zeros, or a pipe that sends a few other bytes and stays open, is refused at once. A
// path that cannot be opened throws as container::read_file does.
std::string read_unseekable(const std::filesystem::path& path, ByteBudget& budget, const char* what,
                            bool (*judge)(std::string_view head));

// A member's data in order: a stored member copied straight from the archive, a deflated one
// inflated in bounded pieces straight into the caller's buffer (a read of less than some KiB, of
// a deflated member or of a stored one in a file, is made ahead into a buffer of the stream's, so
// that reading a header, then the data, of a small member takes one inflate or copy, and one
// CRC). It checks that the data is what the directory declares: not a byte short of its size
// (DecodeError on the read that finds it), and, at finish(), not a byte more, with its CRC.
class ZipReader::Stream {
public:
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) = delete;
    ~Stream();

    // Bytes of the data not handed out yet.
    uint64_t remaining() const;
    // The next `n` bytes of the data (n <= remaining()) into `out`.
    void read(char* out, std::size_t n);
    // Reads what is left (into a small buffer) and checks the whole.
    void finish();

private:
    friend class ZipReader;
    Stream(const ZipReader& zip, const ZipMember& member);
    void feed();  // hands the inflater the next piece of the member's compressed data
    // One inflate into the `room` bytes at `out`, fed first: what it produced. The stream's end
    // is noted; data cut short or corrupt is refused.
    std::size_t inflate_into(char* out, std::size_t room);
    // The next data, up to `room` bytes of it, inflated or copied into `out` and taken into the
    // CRC: how much.
    std::size_t produce(char* out, std::size_t room);
    // Makes the next data in the stage, as much as it holds: how much.
    std::size_t stage();

    const ZipReader* zip_;
    const ZipMember* member_;
    uint64_t in_pos_ = 0;    // bytes of compressed data handed to the inflater
    uint64_t produced_ = 0;  // bytes of data made (inflated, or copied from a file)
    uint64_t out_pos_ = 0;   // bytes of data handed out
    uint32_t crc_ = 0;
    bool ended_ = false;        // the deflate stream has ended
    z_stream_s* zs_ = nullptr;  // a deflated member's inflater, its cursor's
    // The cursor taken from the reader, for a deflated member or a stored one in a file (none: a
    // stored member in memory): its window, and in its buffer a deflated member's input read
    // from a file and the stage small reads are made ahead into, of which
    // [staged_from_, staged_to_) is not handed out.
    std::unique_ptr<Cursor> cursor_;
    char* input_ = nullptr;
    std::size_t input_size_ = 0;
    char* stage_ = nullptr;
    std::size_t stage_size_ = 0, staged_from_ = 0, staged_to_ = 0;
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
