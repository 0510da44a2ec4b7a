#include "utils/archive/zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "utils/boundedBuffer.h"
#include "utils/errors.h"
#include "utils/outsideFiles.h"
#include "utils/sanitizers.h"

namespace tavex {

using detail::LeReader;
using detail::put_le;

void LeReader::need(uint64_t offset, uint64_t length) const {
    if (offset > bytes_.size() || length > bytes_.size() - offset)
        throw DecodeError(std::string(what_) + ": truncated or bad offset");
}

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;  // fixed stamp: reproducible files
constexpr uint32_t kExternalAttr = 0600u << 16;             // what zipfile gives written entries
constexpr uint64_t kLocalFixed = 30;
constexpr uint64_t kCentralFixed = 46;
// Deflate cannot expand data by more than about 1032:1; larger claims are refused up front.
constexpr uint64_t kMaxDeflateRatio = 1032;
constexpr std::size_t kZlibChunk = std::size_t{1} << 30;
// What a stream reads of a deflated member in a file at a time.
constexpr std::size_t kFileInput = std::size_t{1} << 20;
// What a reader of a file reads ahead for a piece smaller than half of it: local headers, npy
// headers and small members lie close together, and one system call per window costs far less
// than one per piece. The window doubles while the pieces follow each other, and falls back where
// they jump (the headers of large members), so that little is read that is not used.
constexpr std::size_t kWindowMin = std::size_t{16} << 10;
constexpr std::size_t kWindowMax = std::size_t{256} << 10;
// A read smaller than this, of a deflated member or of a stored one in a file, is made ahead (a
// header, then the data of a small member), and its CRC taken of the whole: each call to inflate
// or to the CRC has a fixed cost, which one call over the whole pays once.
constexpr std::size_t kStage = std::size_t{8} << 10;
// The most room of a reader's listing that is kept for the next reader.
constexpr std::size_t kKeptListingBytes = std::size_t{16} << 20;
// What the reader holds per member: the member, its place in the name index, and its slot in a
// listing of the names.
constexpr std::size_t kMemberCost =
    sizeof(ZipMember) + sizeof(std::size_t) + sizeof(std::string_view) + 1;

uint32_t crc32_of(std::string_view data) {
    return static_cast<uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// zlib counts in 32-bit units; hand it the input in pieces.
void feed_input(z_stream& zs, std::string_view in, std::size_t& in_pos) {
    if (zs.avail_in == 0 && in_pos < in.size()) {
        std::size_t n = std::min(kZlibChunk, in.size() - in_pos);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + in_pos));
        zs.avail_in = static_cast<uInt>(n);
        in_pos += n;
    }
}

std::string deflate_raw(std::string_view in) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw RuntimeError("zlib: cannot start deflate");
    }
    std::string out;
    std::size_t in_pos = 0;
    int rc = Z_OK;
    char buffer[1 << 16];
    while (rc != Z_STREAM_END) {
        feed_input(zs, in, in_pos);
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        rc = deflate(&zs, in_pos == in.size() ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) {
            deflateEnd(&zs);
            throw RuntimeError("zlib: deflate failed");
        }
        out.append(buffer, sizeof buffer - zs.avail_out);
    }
    deflateEnd(&zs);
    return out;
}

// Fills the fields that the fixed record marks as 0xFFFFFFFF from the zip64 extra field, in the
// order the format gives them.
void apply_zip64_extra(std::string_view extra, ZipMember& member, bool size64, bool csize64,
                       bool offset64) {
    LeReader r(extra, "zip: zip64 extra field");
    uint64_t pos = 0;
    while (pos + 4 <= r.size()) {
        uint16_t id = r.get<uint16_t>(pos);
        uint16_t len = r.get<uint16_t>(pos + 2);
        r.need(pos + 4, len);
        if (id == kZip64ExtraId) {
            uint64_t p = pos + 4, end = pos + 4 + len;
            auto next = [&](uint64_t& field) {
                if (p + 8 > end) throw DecodeError("zip: zip64 extra field too short");
                field = r.get<uint64_t>(p);
                p += 8;
            };
            if (size64) next(member.size);
            if (csize64) next(member.compressed_size);
            if (offset64) next(member.local_offset);
            return;
        }
        pos += 4 + len;
    }
    if (size64 || csize64 || offset64) throw DecodeError("zip: zip64 extra field missing");
}

struct EndRecord {
    uint64_t count = 0;
    uint64_t cd_size = 0;
    uint64_t cd_offset = 0;
    uint64_t cd_limit = 0;  // where the central directory must end
};

// `fetch(offset, length, scratch)` gives the archive's bytes there (see ZipReader::fetch).
template <class Fetch>
EndRecord find_end_record(uint64_t size, const Fetch& fetch) {
    constexpr uint64_t kEndSize = 22;
    if (size < kEndSize) throw DecodeError("zip: not a zip archive");
    // The end record and its comment lie in the last 64 KiB and some.
    const uint64_t lowest = size >= kEndSize + 0xFFFF ? size - kEndSize - 0xFFFF : 0;
    std::string tail_scratch, scratch;
    const LeReader tail(fetch(lowest, size - lowest, tail_scratch), "zip");
    for (uint64_t at = size - lowest - kEndSize + 1; at-- > 0;) {
        if (tail.get<uint32_t>(at) != kEndSig) continue;
        const uint64_t pos = lowest + at;
        uint16_t comment = tail.get<uint16_t>(at + 20);
        if (pos + kEndSize + comment > size) continue;
        EndRecord end;
        if (tail.get<uint16_t>(at + 4) != 0 || tail.get<uint16_t>(at + 6) != 0) {
            throw DecodeError("zip: multi-disk archives are not supported");
        }
        end.count = tail.get<uint16_t>(at + 10);
        end.cd_size = tail.get<uint32_t>(at + 12);
        end.cd_offset = tail.get<uint32_t>(at + 16);
        end.cd_limit = pos;
        // A zip64 locator right before the end record points at the full-width values.
        const LeReader locator(pos >= 20 ? fetch(pos - 20, 20, scratch) : "", "zip");
        if (pos >= 20 && locator.get<uint32_t>(0) == kZip64LocatorSig) {
            const uint64_t rec = locator.get<uint64_t>(8);
            if (rec > pos - 20 ||
                LeReader(fetch(rec, 4, scratch), "zip").get<uint32_t>(0) != kZip64EndSig) {
                throw DecodeError("zip: bad zip64 end record");
            }
            const LeReader r(fetch(rec, 56, scratch), "zip");
            end.count = r.get<uint64_t>(32);
            end.cd_size = r.get<uint64_t>(40);
            end.cd_offset = r.get<uint64_t>(48);
            end.cd_limit = rec;
        }
        if (end.cd_offset > end.cd_limit || end.cd_size > end.cd_limit - end.cd_offset) {
            throw DecodeError("zip: central directory out of bounds");
        }
        return end;
    }
    throw DecodeError("zip: not a zip archive (no end record)");
}

// `directory` is the central directory's bytes; the members' names are views of them.
void read_central_directory(std::string_view directory, uint64_t count, ByteBudget& budget,
                            std::vector<ZipMember>& members) {
    const LeReader r(directory, "zip");
    if (count > directory.size() / kCentralFixed) throw DecodeError("zip: bad entry count");
    budget.charge(static_cast<std::size_t>(count) * kMemberCost, "zip: the directory");
    members.clear();
    members.reserve(static_cast<std::size_t>(count));
    const uint64_t cd_end = directory.size();
    uint64_t pos = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (pos + kCentralFixed > cd_end || r.get<uint32_t>(pos) != kCentralSig) {
            throw DecodeError("zip: bad central directory");
        }
        ZipMember m;
        m.flags = r.get<uint16_t>(pos + 8);
        m.method = r.get<uint16_t>(pos + 10);
        m.crc = r.get<uint32_t>(pos + 16);
        uint32_t csize = r.get<uint32_t>(pos + 20);
        uint32_t size = r.get<uint32_t>(pos + 24);
        uint16_t name_len = r.get<uint16_t>(pos + 28);
        uint16_t extra_len = r.get<uint16_t>(pos + 30);
        uint16_t comment_len = r.get<uint16_t>(pos + 32);
        uint32_t offset = r.get<uint32_t>(pos + 42);
        uint64_t record = kCentralFixed + name_len + extra_len + comment_len;
        if (pos + record > cd_end) throw DecodeError("zip: bad central directory");
        m.name = r.slice(pos + kCentralFixed, name_len);
        m.compressed_size = csize;
        m.size = size;
        m.local_offset = offset;
        apply_zip64_extra(r.slice(pos + kCentralFixed + name_len, extra_len), m, size == 0xFFFFFFFF,
                          csize == 0xFFFFFFFF, offset == 0xFFFFFFFF);
        members.push_back(std::move(m));
        pos += record;
    }
}

// Finds where the member's data starts, from its local header, and checks that header and data
// lie before the central directory.
template <class Fetch>
void locate_data(const Fetch& fetch, ZipMember& m, uint64_t data_limit, std::string& scratch) {
    const uint64_t pos = m.local_offset;
    const bool inside = pos <= data_limit && kLocalFixed <= data_limit - pos;
    const LeReader header(inside ? fetch(pos, kLocalFixed, scratch) : std::string_view(), "zip");
    if (!inside || header.get<uint32_t>(0) != kLocalSig) {
        throw DecodeError("zip: bad local header for '" + std::string(m.name) + "'");
    }
    uint16_t name_len = header.get<uint16_t>(26);
    uint16_t extra_len = header.get<uint16_t>(28);
    if (fetch(pos + kLocalFixed, name_len, scratch) != m.name) {
        throw DecodeError("zip: local and central names differ for '" + std::string(m.name) + "'");
    }
    m.data_offset = pos + kLocalFixed + name_len + extra_len;
    if (m.data_offset > data_limit || m.compressed_size > data_limit - m.data_offset) {
        throw DecodeError("zip: entry '" + std::string(m.name) + "' out of bounds");
    }
}

// Members whose header and data share bytes with another's: a way to make a small archive
// produce its one large member many times over; no writer makes such archives. `order` is any
// permutation of the member indices; it is left sorted by offset.
void refuse_overlaps(const std::vector<ZipMember>& members, std::vector<std::size_t>& order) {
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return members[a].local_offset < members[b].local_offset;
    });
    for (std::size_t i = 1; i < order.size(); ++i) {
        const ZipMember& before = members[order[i - 1]];
        const ZipMember& after = members[order[i]];
        if (before.data_offset + before.compressed_size > after.local_offset)
            throw DecodeError("zip: entries '" + std::string(before.name) + "' and '" +
                              std::string(after.name) + "' overlap");
    }
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading

std::atomic<ZipReader::Listing*> ZipReader::spare_listing_{nullptr};
std::atomic<ZipReader::Cursor*> ZipReader::spare_cursor_{nullptr};

ZipReader::ZipReader(std::string_view bytes, ByteBudget& budget)
    : bytes_(bytes), size_(bytes.size()), listing_(take_listing()) {
    open_archive(budget);
}

ZipReader::ZipReader(RegularFile file, ByteBudget& budget)
    : file_(std::make_unique<RegularFile>(std::move(file))),
      size_(file_->size()),
      listing_(take_listing()) {
    open_archive(budget);
}

ZipReader::~ZipReader() {
    // Left for the next reader, emptied; where another reader's came back first, dropped.
    Listing& l = *listing_;
    l.directory.clear();
    l.members.clear();
    l.by_name.clear();
    l.checked.clear();
    const std::size_t held = l.directory.capacity() + l.members.capacity() * sizeof(ZipMember) +
                             l.by_name.capacity() * sizeof(std::size_t) + l.checked.capacity() / 8;
    Listing* no_listing = nullptr;
    // (Under the sanitizers none is kept: the allocator watches every block's use.)
    if (!kSanitized && held <= kKeptListingBytes &&
        spare_listing_.compare_exchange_strong(no_listing, listing_.get(),
                                               std::memory_order_acq_rel))
        listing_.release();
    std::unique_ptr<Cursor> idle(idle_.load(std::memory_order_acquire));
    if (idle && !kSanitized) {
        idle->at = 0;  // (its window held this archive's bytes)
        idle->size = 0;
        idle->cap = 0;
        Cursor* no_cursor = nullptr;
        if (spare_cursor_.compare_exchange_strong(no_cursor, idle.get(), std::memory_order_acq_rel))
            idle.release();
    }
}

std::unique_ptr<ZipReader::Listing> ZipReader::take_listing() {
    Listing* spare = spare_listing_.exchange(nullptr, std::memory_order_acquire);
    return spare ? std::unique_ptr<Listing>(spare) : std::make_unique<Listing>();
}

std::unique_ptr<ZipReader::Cursor> ZipReader::take_cursor() const {
    Cursor* idle = idle_.exchange(nullptr, std::memory_order_acquire);
    if (!idle) idle = spare_cursor_.exchange(nullptr, std::memory_order_acquire);
    return idle ? std::unique_ptr<Cursor>(idle) : std::make_unique<Cursor>();
}

void ZipReader::give_back(std::unique_ptr<Cursor> cursor) const {
    // Where another stream's cursor came back first, this one is dropped.
    Cursor* none = nullptr;
    if (idle_.compare_exchange_strong(none, cursor.get(), std::memory_order_acq_rel))
        cursor.release();
}

std::string_view ZipReader::fetch(uint64_t offset, uint64_t length, std::string& scratch,
                                  Cursor& cursor) const {
    if (offset > size_ || length > size_ - offset)
        throw DecodeError("zip: truncated or bad offset");
    if (!file_)
        return bytes_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    scratch.resize(static_cast<std::size_t>(length));
    copy(offset, scratch.data(), scratch.size(), cursor);
    return scratch;
}

void ZipReader::copy(uint64_t offset, char* out, std::size_t n, Cursor& cursor) const {
    if (n == 0) return;
    if (!file_) {
        std::memcpy(out, bytes_.data() + offset, n);
        return;
    }
    const auto ended = [] {
        return DecodeError("zip: the file ended early (changed while it was read?)");
    };
    Cursor& c = cursor;
    if (offset < c.at || offset - c.at > c.size || n > c.size - (offset - c.at)) {
        const bool follows = c.size > 0 && offset >= c.at && offset <= c.at + c.size + c.cap;
        c.cap = follows ? std::min(2 * c.cap, kWindowMax) : kWindowMin;
        if (n >= c.cap / 2) {
            if (file_->read_at(out, n, offset) != n) throw ended();
            return;
        }
        if (!c.window) c.window = std::make_unique_for_overwrite<char[]>(kWindowMax);
        c.size = 0;
        c.at = offset;
        c.size = file_->read_at(c.window.get(),
                                static_cast<std::size_t>(
                                    std::min<uint64_t>(c.cap, size_ > offset ? size_ - offset : 0)),
                                offset);
        if (c.size < n) throw ended();
    }
    std::memcpy(out, c.window.get() + (offset - c.at), n);
}

void ZipReader::open_archive(ByteBudget& budget) {
    // Its window is left to the first stream.
    std::unique_ptr<Cursor> cursor = take_cursor();
    const auto fetch = [&](uint64_t offset, uint64_t length, std::string& scratch) {
        return this->fetch(offset, length, scratch, *cursor);
    };
    std::string head;
    check_zip_start(fetch(0, std::min<uint64_t>(4, size_), head));
    const EndRecord end = find_end_record(size_, fetch);
    std::string_view directory;
    if (file_) {
        if (end.count > end.cd_size / kCentralFixed) throw DecodeError("zip: bad entry count");
        budget.charge(static_cast<std::size_t>(end.cd_size), "zip: the directory");
        directory = fetch(end.cd_offset, end.cd_size, directory_);
    } else {
        directory = bytes_.substr(static_cast<std::size_t>(end.cd_offset),
                                  static_cast<std::size_t>(end.cd_size));
    }
    read_central_directory(directory, end.count, budget, members_);
    std::string scratch;
    for (ZipMember& m : members_) locate_data(fetch, m, end.cd_offset, scratch);
    by_name_.resize(members_.size());
    for (std::size_t i = 0; i < by_name_.size(); ++i) by_name_[i] = i;
    refuse_overlaps(members_, by_name_);
    std::sort(by_name_.begin(), by_name_.end(), [&](std::size_t a, std::size_t b) {
        const int c = members_[a].name.compare(members_[b].name);
        return c < 0 || (c == 0 && a < b);
    });
    checked_.assign(members_.size(), false);
    give_back(std::move(cursor));
}

const ZipMember* ZipReader::find(std::string_view name) const {
    // The first index past the run of that name; the run's last is the member.
    const auto it =
        std::upper_bound(by_name_.begin(), by_name_.end(), name,
                         [&](std::string_view n, std::size_t i) { return n < members_[i].name; });
    if (it == by_name_.begin() || members_[*(it - 1)].name != name) return nullptr;
    return &members_[*(it - 1)];
}

std::vector<std::string_view> ZipReader::names() const {
    // The first of each run of equal names is the name's first listing.
    std::vector<bool> first(members_.size(), false);
    for (std::size_t k = 0; k < by_name_.size(); ++k)
        if (k == 0 || members_[by_name_[k]].name != members_[by_name_[k - 1]].name)
            first[by_name_[k]] = true;
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < members_.size(); ++i)
        if (first[i]) out.push_back(members_[i].name);
    return out;
}

std::size_t ZipReader::index_of(const ZipMember& member) const {
    if (members_.empty() || &member < members_.data() || &member > &members_.back())
        throw ValueError("zip: the member is not one of this archive's");
    return static_cast<std::size_t>(&member - members_.data());
}

std::string_view ZipReader::read(const ZipMember& m, ByteBudget& budget) {
    const std::size_t index = index_of(m);
    if (file_) throw ValueError("zip: read() takes an archive in memory; open() reads a file's");
    if (m.method == kMethodStored) {
        open(m);  // the checks of the member's kind
        const std::string_view raw = bytes_.substr(static_cast<std::size_t>(m.data_offset),
                                                   static_cast<std::size_t>(m.size));
        if (!checked_[index] && crc32_of(raw) != m.crc)
            throw DecodeError("zip: CRC mismatch in '" + std::string(m.name) + "'");
        checked_[index] = true;
        return raw;
    }
    if (auto it = inflated_.find(index); it != inflated_.end()) return it->second;
    Stream data = open(m);
    budget.charge(read_charge(m), ("zip: entry '" + std::string(m.name) + "'").c_str());
    // The declared size is only a claim: room grows with what the data inflates to, up to it.
    const std::size_t expected = static_cast<std::size_t>(m.size);
    std::string out;
    while (data.remaining() > 0) {
        if (out.size() == out.capacity()) {
            const std::size_t room = std::max<std::size_t>(2 * out.size(), std::size_t{1} << 16);
            reserve_bounded(out, std::min(expected, room), expected);
        }
        const std::size_t n = static_cast<std::size_t>(
            std::min<uint64_t>(out.capacity() - out.size(), data.remaining()));
        out.resize(out.size() + n);
        data.read(out.data() + out.size() - n, n);
    }
    data.finish();
    return inflated_.emplace(index, std::move(out)).first->second;
}

ZipReader::Stream ZipReader::open(const ZipMember& m) const {
    check(m);
    return Stream(*this, m);
}

void ZipReader::check(const ZipMember& m) const {
    index_of(m);
    if (m.flags & kFlagEncrypted) throw DecodeError("zip: encrypted entries are not supported");
    if (m.method == kMethodStored) {
        if (m.compressed_size != m.size) throw DecodeError("zip: bad stored entry sizes");
    } else if (m.method != kMethodDeflate) {
        throw DecodeError("zip: unsupported compression method " + std::to_string(m.method));
    } else if (m.size > m.compressed_size * kMaxDeflateRatio + 1024) {
        throw DecodeError("zip: implausible size for entry '" + std::string(m.name) + "'");
    }
}

std::size_t ZipReader::read_charge(const ZipMember& member) {
    return member.method == kMethodStored ? 0 : static_cast<std::size_t>(member.size);
}

ZipReader::Stream::Stream(const ZipReader& zip, const ZipMember& member)
    : zip_(&zip), member_(&member) {
    if (member.method != kMethodDeflate && !zip.file_)
        return;  // copied straight from memory, its CRC taken at finish()
    cursor_ = zip.take_cursor();
    if (member.method == kMethodDeflate) {
        // The last stream's inflater, reset (and the input it was left with dropped): its state
        // and window are not allocated anew for each member.
        Cursor& c = *cursor_;
        if (c.inflater && inflateReset(c.inflater.get()) != Z_OK) c.inflater.reset();
        if (!c.inflater) {
            auto fresh = std::make_unique<z_stream>();
            if (inflateInit2(fresh.get(), -MAX_WBITS) != Z_OK)
                throw RuntimeError("zlib: cannot start inflate");
            c.inflater.reset(fresh.release());
        }
        zs_ = c.inflater.get();
        zs_->next_in = nullptr;
        zs_->avail_in = 0;
    }
    // Sized to the member: the last stream's buffer where it is large enough (many small members
    // then share one), a fresh one, not zeroed, where not.
    input_size_ =
        zs_ && zip.file_
            ? static_cast<std::size_t>(std::clamp<uint64_t>(member.compressed_size, 1, kFileInput))
            : 0;
    stage_size_ = static_cast<std::size_t>(std::clamp<uint64_t>(member.size, 1, kStage));
    if (cursor_->buffer_size < input_size_ + stage_size_) {
        cursor_->buffer.reset();
        cursor_->buffer_size = input_size_ + stage_size_;
        cursor_->buffer = std::make_unique_for_overwrite<char[]>(cursor_->buffer_size);
    }
    input_ = cursor_->buffer.get();
    stage_ = cursor_->buffer.get() + input_size_;
}

ZipReader::Stream::Stream(Stream&&) noexcept = default;

ZipReader::Stream::~Stream() {
    if (cursor_) zip_->give_back(std::move(cursor_));
}

void ZipReader::InflaterEnd::operator()(z_stream_s* zs) const {
    inflateEnd(zs);
    delete zs;
}

uint64_t ZipReader::Stream::remaining() const { return member_->size - out_pos_; }

void ZipReader::Stream::feed() {
    const ZipMember& m = *member_;
    if (zs_->avail_in > 0 || in_pos_ == m.compressed_size) return;
    const uint64_t start = m.data_offset + in_pos_;
    std::size_t n = 0;
    if (!zip_->file_) {
        // zlib counts in 32-bit units; hand it the input in pieces.
        n = static_cast<std::size_t>(std::min<uint64_t>(kZlibChunk, m.compressed_size - in_pos_));
        zs_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip_->bytes_.data() + start));
    } else {
        n = static_cast<std::size_t>(std::min<uint64_t>(input_size_, m.compressed_size - in_pos_));
        zip_->copy(start, input_, n, *cursor_);
        zs_->next_in = reinterpret_cast<Bytef*>(input_);
    }
    zs_->avail_in = static_cast<uInt>(n);
    in_pos_ += n;
}

std::size_t ZipReader::Stream::inflate_into(char* out, std::size_t room) {
    feed();
    zs_->next_out = reinterpret_cast<Bytef*>(out);
    zs_->avail_out = static_cast<uInt>(room);
    const int rc = inflate(zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
        ended_ = true;
    } else if (rc == Z_BUF_ERROR && zs_->avail_in == 0 && in_pos_ == member_->compressed_size) {
        throw DecodeError("zip: deflate data cut short");
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        throw DecodeError("zip: corrupt deflate data");
    }
    return room - zs_->avail_out;
}

std::size_t ZipReader::Stream::produce(char* out, std::size_t room) {
    std::size_t made = room;
    if (zs_) {
        made = inflate_into(out, std::min(kZlibChunk, room));
    } else {
        zip_->copy(member_->data_offset + produced_, out, room, *cursor_);
    }
    crc_ = static_cast<uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(out), made));
    produced_ += made;
    return made;
}

std::size_t ZipReader::Stream::stage() {
    staged_from_ = 0;
    staged_to_ = produce(stage_, static_cast<std::size_t>(
                                     std::min<uint64_t>(stage_size_, member_->size - produced_)));
    return staged_to_;
}

void ZipReader::Stream::read(char* out, std::size_t n) {
    if (n > remaining()) throw ValueError("zip: read past a member's data");
    if (!cursor_) {
        std::memcpy(out, zip_->bytes_.data() + member_->data_offset + out_pos_, n);
        out_pos_ += n;
        return;
    }
    for (std::size_t done = 0; done < n;) {
        if (staged_from_ < staged_to_) {
            const std::size_t take = std::min(n - done, staged_to_ - staged_from_);
            std::memcpy(out + done, stage_ + staged_from_, take);
            staged_from_ += take;
            done += take;
        } else if (ended_) {
            throw DecodeError("zip: entry is shorter than its declared size");
        } else if (n - done >= stage_size_) {
            done += produce(out + done, n - done);
        } else {
            // Nothing is staged, so all that was made was handed out: the stage takes up to what
            // the member still declares.
            stage();
        }
    }
    out_pos_ += n;
}

void ZipReader::Stream::finish() {
    if (!cursor_) {
        out_pos_ = member_->size;
        crc_ = crc32_of(zip_->bytes_.substr(static_cast<std::size_t>(member_->data_offset),
                                            static_cast<std::size_t>(member_->size)));
    } else {
        // The rest is made in the stage and dropped.
        while (produced_ < member_->size) {
            if (ended_) throw DecodeError("zip: entry is shorter than its declared size");
            stage();
        }
        out_pos_ = member_->size;
        // Once the declared size is filled, a deflate stream may still end but must not produce a
        // byte more: a one-byte probe catches that.
        while (zs_ && !ended_) {
            char probe = 0;
            if (inflate_into(&probe, 1) > 0)
                throw DecodeError("zip: entry inflates beyond its declared size");
        }
    }
    if (crc_ != member_->crc)
        throw DecodeError("zip: CRC mismatch in '" + std::string(member_->name) + "'");
}

// ---------------------------------------------------------------------------------------------
// Writing

ZipWriter::ZipWriter(bool deflate, uint64_t zip64_limit)
    : deflate_(deflate), zip64_limit_(zip64_limit) {}

// The run of fields that local and central headers share, from the flags to the name length.
void ZipWriter::put_shared_fields(const Written& w, bool sizes64) {
    put_le<uint16_t>(out_, w.flags);
    put_le<uint16_t>(out_, deflate_ ? kMethodDeflate : kMethodStored);
    put_le<uint16_t>(out_, 0);  // time
    put_le<uint16_t>(out_, kDosDate1980);
    put_le<uint32_t>(out_, w.crc);
    put_le<uint32_t>(out_, sizes64 ? 0xFFFFFFFF : static_cast<uint32_t>(w.csize));
    put_le<uint32_t>(out_, sizes64 ? 0xFFFFFFFF : static_cast<uint32_t>(w.size));
    put_le<uint16_t>(out_, static_cast<uint16_t>(w.name.size()));
}

void ZipWriter::add(const std::string& name, std::string_view data) {
    if (name.size() > 0xFFFF) throw ValueError("zip: member name too long");
    const std::string packed = deflate_ ? deflate_raw(data) : std::string();
    const std::string_view body = deflate_ ? std::string_view(packed) : data;
    Written w{name,           static_cast<uint16_t>(is_ascii(name) ? 0 : kFlagUtf8),
              crc32_of(data), data.size(),
              body.size(),    out_.size()};
    const bool sizes64 = w.size >= zip64_limit_ || w.csize >= zip64_limit_;

    put_le<uint32_t>(out_, kLocalSig);
    put_le<uint16_t>(out_, sizes64 ? 45 : 20);
    put_shared_fields(w, sizes64);
    put_le<uint16_t>(out_, sizes64 ? 20 : 0);
    out_ += name;
    if (sizes64) {
        put_le<uint16_t>(out_, kZip64ExtraId);
        put_le<uint16_t>(out_, 16);
        put_le<uint64_t>(out_, w.size);
        put_le<uint64_t>(out_, w.csize);
    }
    out_ += body;
    written_.push_back(std::move(w));
}

std::string ZipWriter::finish() {
    const uint64_t cd_offset = out_.size();
    for (const Written& w : written_) {
        const bool sizes64 = w.size >= zip64_limit_ || w.csize >= zip64_limit_;
        const bool offset64 = w.offset >= zip64_limit_;
        std::string extra;
        if (sizes64 || offset64) {
            put_le<uint16_t>(extra, kZip64ExtraId);
            put_le<uint16_t>(extra, static_cast<uint16_t>((sizes64 ? 16 : 0) + (offset64 ? 8 : 0)));
            if (sizes64) {
                put_le<uint64_t>(extra, w.size);
                put_le<uint64_t>(extra, w.csize);
            }
            if (offset64) put_le<uint64_t>(extra, w.offset);
        }
        const uint16_t version = extra.empty() ? 20 : 45;
        put_le<uint32_t>(out_, kCentralSig);
        put_le<uint16_t>(out_, static_cast<uint16_t>((3 << 8) | version));  // made on Unix
        put_le<uint16_t>(out_, version);
        put_shared_fields(w, sizes64);
        put_le<uint16_t>(out_, static_cast<uint16_t>(extra.size()));
        put_le<uint16_t>(out_, 0);  // comment
        put_le<uint16_t>(out_, 0);  // disk
        put_le<uint16_t>(out_, 0);  // internal attributes
        put_le<uint32_t>(out_, kExternalAttr);
        put_le<uint32_t>(out_, offset64 ? 0xFFFFFFFF : static_cast<uint32_t>(w.offset));
        out_ += w.name;
        out_ += extra;
    }
    const uint64_t cd_size = out_.size() - cd_offset;
    const uint64_t count = written_.size();

    if (count >= 0xFFFF || cd_offset >= zip64_limit_ || cd_size >= zip64_limit_) {
        const uint64_t rec = out_.size();
        put_le<uint32_t>(out_, kZip64EndSig);
        put_le<uint64_t>(out_, 44);  // size of the rest of this record
        put_le<uint16_t>(out_, (3 << 8) | 45);
        put_le<uint16_t>(out_, 45);
        put_le<uint32_t>(out_, 0);
        put_le<uint32_t>(out_, 0);
        put_le<uint64_t>(out_, count);
        put_le<uint64_t>(out_, count);
        put_le<uint64_t>(out_, cd_size);
        put_le<uint64_t>(out_, cd_offset);
        put_le<uint32_t>(out_, kZip64LocatorSig);
        put_le<uint32_t>(out_, 0);
        put_le<uint64_t>(out_, rec);
        put_le<uint32_t>(out_, 1);
    }
    put_le<uint32_t>(out_, kEndSig);
    put_le<uint16_t>(out_, 0);
    put_le<uint16_t>(out_, 0);
    put_le<uint16_t>(out_, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
    put_le<uint16_t>(out_, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
    put_le<uint32_t>(out_, static_cast<uint32_t>(std::min<uint64_t>(cd_size, 0xFFFFFFFF)));
    put_le<uint32_t>(out_, static_cast<uint32_t>(std::min<uint64_t>(cd_offset, 0xFFFFFFFF)));
    put_le<uint16_t>(out_, 0);
    written_.clear();
    return std::move(out_);
}

// Every writer starts an archive with its first member's local header, or an empty one with the
// end record; numpy and the tensor library judge a file by these four bytes before reading on.
constexpr std::string_view kZipStarts[] = {"PK\x03\x04", "PK\x05\x06"};

void check_zip_start(std::string_view head) {
    const std::string_view start = head.substr(0, 4);
    if (start != kZipStarts[0] && start != kZipStarts[1])
        throw DecodeError("zip: not a zip archive (it does not start with a zip header)");
}

bool judge_zip_start(std::string_view head) {
    const std::string_view start = head.substr(0, 4);
    for (const std::string_view magic : kZipStarts)
        if (magic.starts_with(start)) return start.size() == magic.size();
    check_zip_start(head);  // throws
    return true;
}

bool read_at_offsets(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    return ec || std::filesystem::is_regular_file(status) || std::filesystem::is_directory(status);
}

std::string read_unseekable(const std::filesystem::path& path, ByteBudget& budget, const char* what,
                            bool (*judge)(std::string_view head)) {
    SequentialFile in(path);
    // A read of more would wait for bytes a writer may never send: the first ones come one at a
    // time, each judged as it arrives.
    std::string bytes;
    for (char c = 0; !judge(bytes) && in.read(&c, 1) == 1;) bytes.push_back(c);
    for (;;) {
        if (bytes.size() == bytes.capacity()) {
            const std::size_t room = std::max<std::size_t>(std::size_t{1} << 16, 2 * bytes.size());
            budget.charge(room - bytes.capacity(), what);
            bytes.reserve(room);
        }
        const std::size_t at = bytes.size();
        bytes.resize(bytes.capacity());
        bytes.resize(at + in.read(bytes.data() + at, bytes.size() - at));
        if (bytes.size() < bytes.capacity()) break;  // the file ended
    }
    return bytes;
}

}  // namespace tavex
