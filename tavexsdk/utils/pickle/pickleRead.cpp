// Reading a pickle's opcodes into objects: the input and its frames, the stack and the memo, the
// containers and their keys, and the loop that runs the opcodes.
#include <cmath>
#include <cstring>
#include <utility>

#include "utils/pickle/unpickler.h"

namespace tavex::pickling {

// Text helpers

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::size_t utf8_size(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Protocol 0 text: latin-1 bytes with \uXXXX and \UXXXXXXXX escapes ("raw-unicode-escape"),
// given to `put` code point by code point.
template <class Put>
void walk_raw_unicode_escape(std::string_view s, Put&& put) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i++]);
        if (c != '\\' || i >= s.size()) {
            put(c);
            continue;
        }
        const char kind = s[i++];
        const std::size_t count = kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
        if (count == 0) {  // a backslash pair or any other letter stays as it is
            put('\\');
            put(static_cast<unsigned char>(kind));
            continue;
        }
        if (s.size() - i < count) throw DecodeError("truncated \\u escape in pickled text");
        char32_t cp = 0;
        for (std::size_t k = 0; k < count; ++k) {
            const int d = hex_digit(s[i + k]);
            if (d < 0) throw DecodeError("malformed \\u escape in pickled text");
            cp = (cp << 4) | static_cast<char32_t>(d);
        }
        // Lone surrogates have no UTF-8 form; the kit's text is strict UTF-8.
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            throw DecodeError("\\u escape outside Unicode scalar values in pickled text");
        i += count;
        put(cp);
    }
}

// The size of the UTF-8 text, which is written to `out` when given: a first call without it checks
// the text and tells what to charge and reserve before anything is allocated.
std::size_t decode_raw_unicode_escape(std::string_view s, std::string* out) {
    std::size_t n = 0;
    walk_raw_unicode_escape(s, [&](char32_t cp) {
        n += utf8_size(cp);
        if (out) utf8::append(*out, cp);
    });
    return n;
}

// Python 2 string literals (protocol 0's STRING), without their quotes, which Python 3 reads as
// ASCII text. Sized and written as decode_raw_unicode_escape does.
std::size_t decode_escapes(std::string_view s, std::string* out) {
    static constexpr std::string_view kEscape = "\\'\"abfnrtv";
    static constexpr std::string_view kMeaning = "\\'\"\a\b\f\n\r\t\v";
    std::size_t n = 0;
    const auto put = [&](char c) {
        if (static_cast<unsigned char>(c) >= 0x80)
            throw DecodeError("non-ASCII byte string in a pickle (written by Python 2)");
        ++n;
        if (out) *out += c;
    };
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i++];
        if (c != '\\') {
            put(c);
            continue;
        }
        if (i >= s.size()) throw DecodeError("trailing backslash in pickled string");
        const char e = s[i++];
        if (const std::size_t k = kEscape.find(e); k != std::string_view::npos) {
            put(kMeaning[k]);
        } else if (e == '\n') {
            // a line continuation
        } else if (e == 'x') {
            if (s.size() - i < 2 || hex_digit(s[i]) < 0 || hex_digit(s[i + 1]) < 0)
                throw DecodeError("malformed \\x escape in pickled string");
            put(static_cast<char>(hex_digit(s[i]) * 16 + hex_digit(s[i + 1])));
            i += 2;
        } else if (e >= '0' && e <= '7') {
            int v = e - '0';
            for (int k = 0; k < 2 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++k)
                v = v * 8 + (s[i++] - '0');
            put(static_cast<char>(v & 0xff));
        } else {  // unknown escapes stay as written
            put('\\');
            put(e);
        }
    }
    return n;
}

// The size of the latin-1 bytes of protocol 0 text, worked out from the line that holds it.
std::size_t latin1_size(std::string_view line,
                        std::size_t (*decode)(std::string_view, std::string*)) {
    if (decode != decode_raw_unicode_escape) return decode(line, nullptr);  // ASCII
    std::size_t n = 0;
    walk_raw_unicode_escape(line, [&](char32_t cp) {
        if (cp > 0xff) throw DecodeError("pickled bytes hold a character beyond latin-1");
        ++n;
    });
    return n;
}

// A value as an error message shows it: numbers in full, text and bytes by their start, and
// containers by their type.
std::string shown_repr(const Value& v) {
    if (v.is_str()) return quoted_start(py_repr(Value(quoted_start(v.as_str()))));
    if (v.is_bytes()) return quoted_start(py_repr(Value::bytes(quoted_start(v.as_bytes()))));
    if (v.is_number() || v.is_none() || v.is_enum()) return py_repr(v);
    return "a " + v.type_name();
}

bool ascii(std::string_view s) {
    uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        high |= w;
    }
    for (; i < s.size(); ++i) high |= static_cast<uint8_t>(s[i]);
    return (high & 0x8080808080808080ULL) == 0;
}

// Python 3 reads Python 2 byte strings as ASCII text by default.
void ascii_only(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            throw DecodeError("non-ASCII byte string in a pickle (written by Python 2)");
}

std::string latin1_encode(const std::string& text) {
    std::string out;
    char32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        if (!utf8::next(text, i, cp) || cp > 0xff)
            throw DecodeError("pickled bytes hold a character beyond latin-1");
        out += static_cast<char>(cp);
    }
    return out;
}

// Protocol 0's decimal numbers, read like Python's int() and float().
int64_t parse_int(std::string_view s) {
    try {
        return parse_py_int(s);
    } catch (const OverflowError&) {
        throw DecodeError("pickled integer does not fit in 64 bits");
    } catch (const ValueError&) {
        throw DecodeError("malformed integer in a pickle");
    }
}

double parse_float(std::string_view s) {
    if (auto d = parse_py_float(s)) return *d;
    throw DecodeError("malformed float in a pickle");
}

std::string_view Unpickler::read_line() {
    if (in_frame_ && pos_ == frame_end_) in_frame_ = false;
    const std::size_t limit = in_frame_ ? frame_end_ : in_.size();
    const std::size_t nl = in_.substr(0, limit).find('\n', pos_);
    if (nl == std::string_view::npos)
        throw DecodeError(in_frame_ ? "pickle exhausted before end of frame"
                                    : "pickle data was truncated");
    std::string_view line = in_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    return line;
}

void Unpickler::start_frame(uint64_t len) {
    if (len > in_.size() - pos_) throw DecodeError("pickle frame is longer than the data");
    in_frame_ = true;
    frame_end_ = pos_ + static_cast<std::size_t>(len);
}

Value Unpickler::pop() {
    if (stack_.size() <= base()) throw DecodeError("unpickling stack underflow");
    return stack_.take_back();
}

Value& Unpickler::top() {
    if (stack_.size() <= base()) throw DecodeError("unpickling stack underflow");
    return stack_.back();
}

std::size_t Unpickler::pop_mark() {
    if (marks_.empty()) throw DecodeError("could not find MARK");
    const std::size_t start = marks_.back();
    marks_.pop_back();
    return start;
}

std::vector<Value> Unpickler::take_from(std::size_t start) {
    charge(block_cost((stack_.size() - start) * sizeof(Value)));
    std::vector<Value> items(std::make_move_iterator(stack_.begin() + start),
                             std::make_move_iterator(stack_.end()));
    stack_.resize(start);
    return items;
}

Value Unpickler::memo_get(uint64_t index) {
    Value* entry = nullptr;
    if (index < memo_.size() && !Access::is_absent(memo_[index]))
        entry = &memo_[index];
    else if (auto it = far_memo_.find(index); it != far_memo_.end())
        entry = &it->second;
    if (!entry) throw DecodeError("memo value not found at index " + std::to_string(index));
    Value v = share(*entry);
    if (scanned_) {  // the count: the entry goes with its last get
        uint32_t* left = gets_left(index);
        if (!left || *left == 0) throw CountStopped{};  // a get the scan did not see
        if (--*left == 0) Access::release_local(*entry);
    }
    return v;
}

void Unpickler::memo_store(uint64_t index) {
    Value v = Access::share_local(top());
    if (index == memo_.size() && index < memo_room_) {  // the common case
        memo_.push_back(std::move(v));
        ++memo_count_;
        return;
    }
    if (index < memo_.size()) {
        if (Access::is_absent(memo_[index])) ++memo_count_;
        Access::release_local(memo_[index]);
        memo_[index] = std::move(v);
        return;
    }
    // Indices come in order from CPython's writers; one far beyond the others gets an entry of
    // its own rather than a table reaching it.
    if (index <= 2 * memo_.size() + 1024) {
        if (index >= memo_room_) {
            const std::size_t next = std::max<std::size_t>(index + 1, 2 * memo_room_);
            charge(block_cost(next * sizeof(Value)));
            if (memo_room_) regrown(block_cost(memo_room_ * sizeof(Value)));
            memo_room_ = next;
            if (memo_.capacity() < next) memo_.reserve(next);
        }
        memo_.resize(static_cast<std::size_t>(index) + 1, Access::absent());
        memo_[index] = std::move(v);
        ++memo_count_;
        return;
    }
    auto it = far_memo_.find(index);
    if (it == far_memo_.end()) {
        charge(64);  // its hash node and its share of the buckets
        far_memo_.emplace(index, std::move(v));
        ++memo_count_;
    } else {
        Access::release_local(it->second);
        it->second = std::move(v);
    }
}

void Unpickler::grow_list(const Value& list, std::vector<Value>& items, std::size_t extra) {
    const std::size_t need = items.size() + extra;
    const bool long_list = !long_list_.is_none() && Access::body(long_list_) == Access::body(list);
    if (long_list) {
        // Charged as if it grew by doubling, whatever room it has.
        if (need > long_list_charged_) {
            const std::size_t next = std::max(need, 2 * long_list_charged_);
            charge(block_cost(next * sizeof(Value)));
            long_list_charged_ = next;
        }
        if (need > items.capacity()) items.reserve(std::max(need, 2 * items.capacity()));
        return;
    }
    if (need <= items.capacity()) return;
    if (items.size() < kLongList || !long_list_.is_none()) {
        grow(items, extra);
        return;
    }
    const std::size_t next = std::max(need, 2 * items.capacity());
    charge(block_cost(next * sizeof(Value)));
    if (list_room_.capacity() < next) list_room_.reserve(next);
    list_room_.insert(list_room_.end(), std::make_move_iterator(items.begin()),
                      std::make_move_iterator(items.end()));
    items.swap(list_room_);
    list_room_ = std::vector<Value>();  // its own block, now empty
    long_list_ = Access::share_local(list);
    long_list_charged_ = next;
}

// Gives the long list a block of its own size back and keeps the room; a list nothing else
// holds any more gives its room back whole.
std::size_t Unpickler::list_room_cost() const {
    if (long_list_.is_none() || Access::body(long_list_)->refs.load(std::memory_order_relaxed) <= 1)
        return 0;
    return block_cost(block<detail::ListBody>(long_list_).value.items.size() * sizeof(Value));
}

void Unpickler::return_list_room() {
    if (long_list_.is_none()) return;
    auto& items = block<detail::ListBody>(long_list_).value.items;
    std::vector<Value> own;
    if (Access::body(long_list_)->refs.load(std::memory_order_relaxed) > 1) {
        charge(list_room_cost());
        own.reserve(items.size());
        own.insert(own.end(), std::make_move_iterator(items.begin()),
                   std::make_move_iterator(items.end()));
    }
    items.swap(own);
    own.clear();
    if (own.capacity() * sizeof(Value) <= kKeepAtMost) list_room_.swap(own);
    Access::release_local(long_list_);
}

// A container's index of keys serves only while keys are added to it.
void free_index(Body* b) {
    switch (b->kind) {
        case static_cast<uint8_t>(Kind::Dict):
            delete std::exchange(static_cast<detail::DictBody*>(b)->index, nullptr);
            break;
        case static_cast<uint8_t>(Kind::Set):
            delete std::exchange(static_cast<detail::SetBody*>(b)->index, nullptr);
            break;
        case static_cast<uint8_t>(Kind::Record):
            delete std::exchange(static_cast<detail::RecordBody*>(b)->index, nullptr);
            break;
        default:
            break;
    }
}

void Unpickler::into_container(const Value& container, Body* b) {
    // In a tree, a container put into another is complete: nothing else reaches it to add keys.
    // A frozenset keeps its index while the pickle is read, for comparing it with equal ones as
    // a key; the result's checks then free it.
    if (b->kind == static_cast<uint8_t>(Kind::Set) &&
        static_cast<detail::SetBody*>(b)->value.frozen && static_cast<detail::SetBody*>(b)->index)
        tree_ = false;
    else if (tree_)
        free_index(b);
    Body* c = Access::body(container);
    // The item reaches the container only through a container holding it, or by being it.
    if ((b == c || (c->marks & kInContainer)) && !(c->marks & kSuspect)) {
        tree_ = false;
        c->marks |= kSuspect;
        if (suspects_.empty()) used_at_collect_ = budget_.used();
        if (counting_) {
            // The room the read charges depends on how many suspects its collections have
            // dropped, which the count (its memo emptier) may not see alike: charged as if none
            // was ever dropped, it is never less.
            if (suspects_made_ == suspects_room_) {
                const std::size_t next = std::max<std::size_t>(2 * suspects_room_, 16);
                charge(block_cost(next * sizeof(Value)));
                suspects_room_ = next;
            }
            ++suspects_made_;
        } else {
            make_room(suspects_, suspects_room_);
        }
        suspects_.push_back(Access::share(container));
    }
    b->marks |= kInContainer;
}

void Unpickler::check_key_depth(std::size_t depth) {
    if (depth > limits_.max_depth) throw DecodeError("pickle nesting exceeds the depth limit");
}

// Keys hash as Python hashes them: by value, but a NaN object by its identity; consistent with
// same_key. Text and bytes of 16 bytes or more keep their hash in their block, as CPython's str
// does; a tuple, frozenset or record whose class compares its fields keeps it too once worked out,
// as CPython keeps a frozenset's: a key used again and again, or held at many places of one, is
// hashed item by item once. A record's fields may not change after that (see set_attr).
std::size_t Unpickler::hash_key(const Value& key, std::size_t depth) {
    if (key.kind() == Kind::Str) {  // as key_hash does it
        need_content(key);
        const std::size_t h = detail::text_key_hash(Access::body(key), work_.hashed);
        check_work();
        return h;
    }
    check_key_depth(depth);
    Body* b = Access::body(key);
    switch (key.kind()) {
        case Kind::Float:
            if (b) return hash_word(reinterpret_cast<uintptr_t>(b));
            break;
        case Kind::Bytes: {
            need_content(key);
            const std::size_t h = detail::text_key_hash(b, work_.hashed);
            check_work();
            return h;
        }
        case Kind::Tuple: {
            auto& t = block<detail::TupleBody>(key);
            if (t.marks & kHashed) return t.hash;
            step(t.value.items.size());
            ++work_.walked;
            std::size_t h = hash_word(3);  // as key_hash does it
            for (const Value& item : t.value.items)
                h = key_hash_combine(h, hash_key(item, depth + 1));
            t.hash = h;
            t.marks |= kHashed;
            return h;
        }
        case Kind::Set: {
            auto& s = block<detail::SetBody>(key);
            if (!s.value.frozen) break;
            if (s.marks & kHashed) return s.kept_hash;
            step(s.value.items.size());
            ++work_.walked;
            std::size_t sum = 0;  // order-independent, like the set's equality
            for (const Value& item : s.value.items) {
                uint64_t x = hash_key(item, depth + 1);
                x ^= x >> 33;
                x *= 0xff51afd7ed558ccdULL;
                x ^= x >> 33;
                sum += x;
            }
            s.kept_hash = key_hash_combine(4, sum);
            s.marks |= kHashed;
            return s.kept_hash;
        }
        case Kind::Record: {
            auto& r = block<detail::RecordBody>(key);
            if (r.marks & kHashed) return r.kept_hash;
            if (!r.value.compares_fields) return hash_word(reinterpret_cast<uintptr_t>(b));
            return hash_record(key, depth);
        }
        default:
            break;
    }
    if (Access::is_codec_object(key))
        throw DecodeError("a pickled class, function or dtype cannot be a dict key or set item");
    need_content(key);
    step();
    try {
        return key_hash(key);
    } catch (const TypeError&) {  // as Python's unpickler fails on them too
        throw DecodeError("unhashable type in a pickled dict or set: '" + key.type_name() + "'");
    }
}

// A record whose class compares its fields, hashed as key_hash hashes it: its declared fields in
// the order the record keeps them, its class's declared order (where its state may have listed
// them in another), which they are put in first. Its fields stay as they are from then on.
[[gnu::noinline]] std::size_t Unpickler::hash_record(const Value& key, std::size_t depth) {
    auto& r = block<detail::RecordBody>(key);
    put_in_declared_order(r);
    const Record& record = r.value;
    const std::size_t declared = record.declared();
    step(declared);
    ++work_.walked;
    work_.hashed += record.class_path.size();
    std::size_t h = hash_bytes(record.class_path);
    for (std::size_t i = 0; i < declared; ++i)
        h = key_hash_combine(h, hash_key(record.fields[i].second, depth + 1));
    r.kept_hash = h;
    r.marks |= kHashed;
    return h;
}

// The hash a tuple, frozenset or record marked kHashed keeps.
std::size_t Unpickler::kept_container_hash(const Value& v) {
    switch (v.kind()) {
        case Kind::Tuple:
            return block<detail::TupleBody>(v).hash;
        case Kind::Set:
            return block<detail::SetBody>(v).kept_hash;
        case Kind::Record:
            return block<detail::RecordBody>(v).kept_hash;
        default:
            return 0;
    }
}

// Python's key comparison: the same object, or equal values, where a NaN equals only itself.
// Tuples, frozensets, records and texts that keep their hash found equal are noted as such (see
// equal_root), so that a comparison goes through each pair of them once, however often the keys
// hold them: two chains of tuples built apart, each level the pair of the one below, compare in a
// step a level, not 2^levels; two keys, each many references to its own long text, the texts
// equal but made apart, compare the texts once.
bool Unpickler::same_key(const Value& a, const Value& b, std::size_t depth) {
    check_key_depth(depth);
    const Body* ba = Access::body(a);
    const Body* bb = Access::body(b);
    if (ba && ba == bb) return true;
    step();
    need_content(a);
    need_content(b);
    const Kind ka = a.kind(), kb = b.kind();
    if (ka == Kind::Str || ka == Kind::Bytes) {
        if (kb != ka) return false;
        const std::string& x = text_of(a);
        const std::string& y = text_of(b);
        if (x.size() != y.size()) return false;
        if (x.size() < detail::kKeepsHashFrom) return x == y;
        return same_long_text(a, b, x, y);
    }
    if ((ka == Kind::Float && ba) || (kb == Kind::Float && bb)) return false;
    if (ka == kb && (ka == Kind::Tuple || ka == Kind::Set || ka == Kind::Record))
        return same_items(a, b, depth);
    return key_equal(a, b);
}

// same_key of two texts or two bytes of one size that keep their hash: their bytes compared, but
// where their kept hashes differ, or they were found equal before.
bool Unpickler::same_long_text(const Value& a, const Value& b, const std::string& x,
                               const std::string& y) {
    if (hashes_differ(a, b)) return false;
    if (known_equal(Access::body(a), Access::body(b))) return true;
    work_.compared += x.size();
    check_work();
    if (x != y) return false;
    note_equal(a, b);
    return true;
}

// same_key of two tuples, two sets or two records: their items compared.
[[gnu::noinline]] bool Unpickler::same_items(const Value& a, const Value& b, std::size_t depth) {
    const Body* ba = Access::body(a);
    const Body* bb = Access::body(b);
    if (a.kind() == Kind::Tuple) {
        const auto& x = a.items();
        const auto& y = b.items();
        if (x.size() != y.size() || hashes_differ(a, b)) return false;
        if (known_equal(ba, bb)) return true;
        ++work_.walked;
        // A few numbers or texts compare again in a few steps (long texts are noted themselves):
        // such pairs are not noted.
        bool few = x.size() <= kIndexFrom;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!same_key(x[i], y[i], depth + 1)) return false;
            few = few && x[i].kind() <= Kind::Bytes;
        }
        if (!few) note_equal(a, b);
        return true;
    }
    if (a.kind() == Kind::Set) {
        // Linear, as CPython's: each item of one looked up in the other's index of keys, which a
        // frozenset keeps while the pickle is read; sets of other hashes are not equal.
        const auto& sb = block<detail::SetBody>(b);
        const auto& x = a.items();
        const auto& y = sb.value.items;
        if (x.size() != y.size() || a.as_set().frozen != sb.value.frozen) return false;
        if (sb.value.frozen && hash_key(a, depth) != hash_key(b, depth)) return false;
        if (known_equal(ba, bb)) return true;
        ++work_.walked;
        for (const Value& item : x) {
            const auto at = find_key(sb.index, y, hash_key(item, depth + 1), item,
                                     [](const Value& v) -> const Value& { return v; });
            if (!at) return false;
        }
        if (sb.value.frozen) note_equal(a, b);
        return true;
    }
    // Records: by identity unless both classes compare fields (as ==), their declared fields, in
    // their declared order, compared as keys. Both are hashed first (their fields then stay as they
    // are, the declared ones first), and records of other hashes are not equal.
    const Record& x = a.as_record();
    const Record& y = b.as_record();
    if (!x.compares_fields || !y.compares_fields || x.class_path != y.class_path ||
        hash_key(a, depth) != hash_key(b, depth) || x.declared() != y.declared())
        return false;
    if (known_equal(ba, bb)) return true;
    ++work_.walked;
    for (std::size_t i = 0; i < x.declared(); ++i) {
        const std::string& name = x.fields[i].first;
        work_.compared += name.size();
        if (name != y.fields[i].first ||
            !same_key(x.fields[i].second, y.fields[i].second, depth + 1))
            return false;
    }
    note_equal(a, b);
    return true;
}

// The class of blocks found equal that `at` is in: its root, the paths to which are halved on
// the way.
uint32_t Unpickler::equal_root(uint32_t at) {
    while (equal_[at].up != at) {
        equal_[at].up = equal_[equal_[at].up].up;
        at = equal_[at].up;
    }
    return at;
}

bool Unpickler::known_equal(const Body* a, const Body* b) {
    if (equal_.empty()) return false;
    const auto x = equal_at_.find(a);
    if (x == equal_at_.end()) return false;
    const auto y = equal_at_.find(b);
    return y != equal_at_.end() && equal_root(x->second) == equal_root(y->second);
}

// The entry of a block that comparing keys took note of: held while the read lasts, so that no
// other block takes its address, and charged (the memo charges its far entries so).
uint32_t Unpickler::held_entry(const Value& v) {
    const Body* body = Access::body(v);
    if (const auto it = equal_at_.find(body); it != equal_at_.end()) return it->second;
    if (equal_.size() == UINT32_MAX) throw DecodeError("too many keys in a pickle");
    make_room(equal_, equal_room_);
    charge(64);  // its hash node and its share of the buckets
    const auto at = static_cast<uint32_t>(equal_.size());
    equal_.push_back({Access::share_local(v), at});
    equal_at_.emplace(body, at);
    return at;
}

// Notes two blocks found equal as one class.
void Unpickler::note_equal(const Value& a, const Value& b) {
    const uint32_t x = equal_root(held_entry(a));
    const uint32_t y = equal_root(held_entry(b));
    if (x != y) equal_[x].up = y;
}

template <class Items, class KeyOf>
std::optional<std::size_t> Unpickler::find_key(const detail::KeyIndex* index, const Items& items,
                                               std::size_t hash, const Value& key, KeyOf key_of) {
    if (index)
        return index->find(
            hash, [&](std::size_t i) { return same_key(key_of(items[i]), key); }, work_);
    for (std::size_t i = 0; i < items.size(); ++i) {
        ++work_.comparisons;
        const Value& other = key_of(items[i]);
        if (known_hash_differs(other, hash)) continue;
        if (same_key(other, key)) return i;
    }
    return std::nullopt;
}

// Room in a container's index for `n` keys, made once it holds more than a few (with its first
// `known` keys): a batch of keys grows it once.
template <class B, class KeyOf>
void Unpickler::reserve_index(B& body, std::size_t n, std::size_t known, KeyOf key_of) {
    if (n <= kIndexFrom) return;
    if (!body.index) {
        const auto& items = [&]() -> const auto& {
            if constexpr (std::is_same_v<B, detail::RecordBody>)
                return body.value.fields;
            else
                return body.value.items;
        }
        ();
        charge(block_cost(sizeof(detail::KeyIndex)) + block_cost(detail::KeyIndex::table_bytes(n)));
        body.index = new detail::KeyIndex(n);
        for (std::size_t i = 0; i < known; ++i) body.index->add(key_of(items[i]), i);
    } else if (const std::size_t bytes = body.index->bytes_for(n)) {
        charge(block_cost(bytes));
        regrown(block_cost(detail::KeyIndex::table_bytes(body.index->size())));
        body.index->grow_for(n);
    }
}

// Adds the last key of a container to its index, made once it holds more than a few keys.
template <class B, class KeyOf>
void Unpickler::index_key(B& body, std::size_t hash, KeyOf key_of) {
    const std::size_t size = [&] {
        if constexpr (std::is_same_v<B, detail::RecordBody>)
            return body.value.fields.size();
        else
            return body.value.items.size();
    }();
    if (!body.index && size <= kIndexFrom) return;
    // A new index has room to grow.
    reserve_index(body, body.index ? size : 2 * size, size - 1, key_of);
    body.index->add(hash, size - 1);
}

// Python keeps the first key and the last value.
void Unpickler::set_item(const Value& dict, Value key, Value value) {
    auto& d = block<detail::DictBody>(dict);
    auto& items = d.value.items;
    const std::size_t h = hash_key(key);
    const auto hash_of = [&](const std::pair<Value, Value>& e) { return hash_key(e.first); };
    std::optional<std::size_t> at;
    if (d.index) {
        // One walk of the index finds the key or takes its place, the room for both made first.
        grow(items, 1);
        reserve_index(d, items.size() + 1, items.size(), hash_of);
        at = d.index->find_or_add(
            h, [&](std::size_t i) { return same_key(items[i].first, key); }, items.size(), work_);
    } else {
        const auto first = [](const std::pair<Value, Value>& e) -> const Value& { return e.first; };
        at = find_key(nullptr, items, h, key, first);
    }
    if (at) {
        need_apart(&d);
        into(dict, value);
        items[*at].second = std::move(value);
        fold_when_counting(dict, items[*at].second);
        return;
    }
    grow(items, 1);
    into(dict, key);
    into(dict, value);
    const bool indexed = d.index != nullptr;
    items.emplace_back(std::move(key), std::move(value));
    if (!indexed) index_key(d, h, hash_of);
    fold_when_counting(dict, items.back().second);
}

void Unpickler::set_items(const Value& dict, std::size_t start) {
    if ((stack_.size() - start) % 2) throw DecodeError("odd number of items for a pickled dict");
    if (!dict.is_dict()) throw DecodeError("pickle sets items of an object that is not a dict");
    auto& d = block<detail::DictBody>(dict);
    const std::size_t pairs = (stack_.size() - start) / 2;
    grow(d.value.items, pairs);
    reserve_index(d, d.value.items.size() + pairs, d.value.items.size(),
                  [&](const std::pair<Value, Value>& e) { return hash_key(e.first); });
    for (std::size_t i = start; i < stack_.size(); i += 2)
        set_item(dict, std::move(stack_[i]), std::move(stack_[i + 1]));
    stack_.resize(start);
}

void Unpickler::reserve_items(const Value& set, std::size_t extra) {
    auto& s = block<detail::SetBody>(set);
    grow(s.value.items, extra);
    reserve_index(s, s.value.items.size() + extra, s.value.items.size(),
                  [&](const Value& v) { return hash_key(v); });
}

void Unpickler::add_item(const Value& set, Value item) {
    auto& s = block<detail::SetBody>(set);
    auto& items = s.value.items;
    const std::size_t h = hash_key(item);
    if (find_key(s.index, items, h, item, [](const Value& v) -> const Value& { return v; })) return;
    grow(items, 1);
    into(set, item);
    items.push_back(std::move(item));
    index_key(s, h, [&](const Value& v) { return hash_key(v); });
}

void Unpickler::set_attr(const Value& record, const Value& name_text, Value value) {
    auto& r = block<detail::RecordBody>(record);
    // A key's hash and what it was found equal to are kept: its fields stay as they were. (CPython
    // hashes a record used as a key before its state is set through its class's defaults, which
    // the kit does not know.)
    if (r.marks & kHashed)
        throw DecodeError("a record used as a key is changed afterwards in a pickle");
    const std::string& name = name_text.as_str();
    auto& fields = r.value.fields;
    const std::size_t h = hash_key(name_text);  // as name_hash works it out
    const auto find = [&]() -> std::optional<std::size_t> {
        const auto same = [&](std::size_t i) {
            if (fields[i].first.size() != name.size()) return false;
            work_.compared += name.size();
            return fields[i].first == name;
        };
        if (r.index) return r.index->find(h, same, work_);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            ++work_.comparisons;
            if (same(i)) return i;
        }
        return std::nullopt;
    };
    const auto at = find();
    check_work();
    if (at) {
        into(record, value);
        fields[*at].second = std::move(value);
        return;
    }
    grow(fields, 1);
    charge(text_cost(name.size()));
    into(record, value);
    fields.emplace_back(name, std::move(value));
    index_key(r, h, [&](const std::pair<std::string, Value>& f) { return name_hash(f.first); });
}

// The hash of a field's name, as hash_key hashes it as text.
std::size_t Unpickler::name_hash(const std::string& name) {
    work_.hashed += name.size();
    return key_hash_combine(1, hash_bytes(name));
}

void Unpickler::set_record_state(const Value& record, const Value& state) {
    auto apply = [&](const Value& part) {
        if (part.is_none() && !Access::is_codec_object(part)) return;
        if (!part.is_dict() || Access::is_codec_object(part))
            throw DecodeError("malformed record state in a pickle");
        need_apart(Access::body(part));
        for (const auto& [k, v] : part.as_dict().items) {
            if (!k.is_str()) throw DecodeError("record attribute names must be text");
            need_content(k);
            step();
            set_attr(record, k, Access::share(v));
        }
    };
    // A dict of attributes, or (dict or None, slot dict) for classes with slots.
    if (state.is_tuple() && state.items().size() == 2) {
        apply(state.items()[0]);
        apply(state.items()[1]);
    } else {
        apply(state);
    }
}

Value Unpickler::decode_long(std::string_view b) {
    if (b.empty()) return Value(0);
    // Bytes beyond the eighth must only extend the sign.
    const uint8_t sign =
        (static_cast<uint8_t>(b[std::min<std::size_t>(b.size(), 8) - 1]) & 0x80) ? 0xff : 0;
    for (std::size_t i = 8; i < b.size(); ++i)
        if (static_cast<uint8_t>(b[i]) != sign)
            throw DecodeError("pickled integer does not fit in 64 bits");
    uint64_t u = sign ? ~uint64_t{0} : 0;
    for (std::size_t i = std::min<std::size_t>(b.size(), 8); i-- > 0;)
        u = (u << 8) | static_cast<uint8_t>(b[i]);
    return Value(static_cast<int64_t>(u));
}

Value Unpickler::load() {
    for (;;) {
        if (!suspects_.empty()) collect_cycles_when_due();
        const uint8_t code = read_byte();
        const Arg arg = read_arg(code);
        switch (code) {
            case kProto: {
                const uint64_t proto = arg.n;
                if (proto > kHighestProtocol)
                    throw DecodeError("unsupported pickle protocol: " + std::to_string(proto));
                break;
            }
            case kFrame:
                start_frame(arg.n);
                break;
            case kStop:
                return finish(pop());
            case kMark:
                push_mark();
                break;
            case kPop:
                if (stack_.size() > base())
                    stack_.pop_back();
                else
                    pop_mark();
                break;
            case kPopMark:
                stack_.resize(pop_mark());
                break;
            case kDup:
                push(share(top()));
                break;

            case kNone:
                push(Value());
                break;
            case kNewTrue:
                push(Value(true));
                break;
            case kNewFalse:
                push(Value(false));
                break;
            case kInt: {
                std::string_view line = arg.text;
                if (line == "00" || line == "01")
                    push(Value(line == "01"));
                else
                    push(Value(parse_int(line)));
                break;
            }
            case kLong: {
                std::string_view line = arg.text;
                if (!line.empty() && line.back() == 'L') line.remove_suffix(1);
                push(Value(parse_int(line)));
                break;
            }
            case kBinInt:
                push(Value(static_cast<int32_t>(static_cast<uint32_t>(arg.n))));
                break;
            case kBinInt1:
                push(Value(static_cast<int64_t>(arg.n)));
                break;
            case kBinInt2:
                push(Value(static_cast<int64_t>(arg.n)));
                break;
            case kLong1:
                push(decode_long(arg.text));
                break;
            case kLong4:
                push(decode_long(arg.text));
                break;
            case kFloat:
                push(number(parse_float(arg.text)));
                break;
            case kBinFloat: {
                uint64_t bits;
                std::memcpy(&bits, arg.text.data(), 8);
                bits = __builtin_bswap64(bits);  // big-endian
                double d;
                std::memcpy(&d, &bits, 8);
                push(number(d));
                break;
            }

            case kString: {
                std::string_view line = arg.text;
                if (line.size() < 2 || line.front() != line.back() ||
                    (line.front() != '\'' && line.front() != '"'))
                    throw DecodeError("the STRING opcode argument must be quoted");
                push(decoded_text(line.substr(1, line.size() - 2), decode_escapes));
                break;
            }
            case kBinString:
            case kShortBinString: {
                std::string_view s = arg.text;
                ascii_only(s);
                push(text(s));
                break;
            }
            case kUnicode: {
                std::string_view line = arg.text;
                if (ascii(line) && line.find('\\') == std::string_view::npos)
                    push(text(line));  // as it stands
                else
                    push(decoded_text(line, decode_raw_unicode_escape));
                break;
            }
            case kShortBinUnicode:
            case kBinUnicode:
            case kBinUnicode8: {
                std::string_view s = arg.text;
                if (!ascii(s) && utf8::find_invalid(s) != std::string_view::npos)
                    throw DecodeError("pickled text is not valid UTF-8");
                push(text(s));
                break;
            }
            case kShortBinBytes:
                push(bytes(arg.text));
                break;
            case kBinBytes:
                push(bytes(arg.text));
                break;
            case kBinBytes8:
            case kByteArray8:
                push(bytes(arg.text));
                break;

            case kEmptyList:
                push(new_list());
                break;
            case kEmptyTuple:
                push(new_tuple({}));
                break;
            case kEmptyDict:
                push(new_dict());
                break;
            case kEmptySet:
                push(new_set(false));
                break;
            case kList:
            case kTuple: {
                std::vector<Value> items = take_from(pop_mark());
                Value c = code == kList ? new_list(std::move(items)) : new_tuple(std::move(items));
                for (const Value& item : std::as_const(c).items()) into(c, item);
                if (code == kList) fold_items_when_counting(c, 0);
                push(std::move(c));
                break;
            }
            case kTuple1:
            case kTuple2:
            case kTuple3: {
                const std::size_t n = static_cast<std::size_t>(code - kTuple1 + 1);
                if (stack_.size() < base() + n) throw DecodeError("unpickling stack underflow");
                charge(block_cost(n * sizeof(Value)));
                Value* const first = stack_.end() - n;
                std::vector<Value> items(std::make_move_iterator(first),
                                         std::make_move_iterator(stack_.end()));
                for (std::size_t i = 0; i < n; ++i) stack_.pop_back();
                Value t = new_tuple(std::move(items));
                for (const Value& item : std::as_const(t).items()) into(t, item);
                push(std::move(t));
                break;
            }
            case kDict: {
                const std::size_t start = pop_mark();
                Value d = new_dict();
                set_items(d, start);
                push(std::move(d));
                break;
            }
            case kFrozenSet: {
                const std::size_t start = pop_mark();
                Value s = new_set(true);
                reserve_items(s, stack_.size() - start);
                for (std::size_t i = start; i < stack_.size(); ++i)
                    add_item(s, std::move(stack_[i]));
                stack_.resize(start);
                push(std::move(s));
                break;
            }
            case kAppend:
            case kAppends: {
                const std::size_t start = code == kAppend ? stack_.size() - 1 : pop_mark();
                if (code == kAppend) top();  // the item must be above the mark
                if (start == 0 || start - 1 < base())
                    throw DecodeError("unpickling stack underflow");
                const Value& target = stack_[start - 1];
                if (!target.is_list() || Access::is_codec_object(target))
                    throw DecodeError("pickle appends to an object that is not a list");
                auto& items = block<detail::ListBody>(target).value.items;
                grow_list(target, items, stack_.size() - start);
                Value* const first = stack_.begin() + start;
                for (Value* it = first; it != stack_.end(); ++it) into(target, *it);
                const std::size_t had = items.size();
                items.insert(items.end(), std::make_move_iterator(first),
                             std::make_move_iterator(stack_.end()));
                stack_.resize(start);
                fold_items_when_counting(target, had);
                break;
            }
            case kSetItem:
            case kSetItems: {
                const std::size_t start = code == kSetItem ? stack_.size() - 2 : pop_mark();
                if (code == kSetItem && (stack_.size() < 2 || stack_.size() - 2 < base()))
                    throw DecodeError("unpickling stack underflow");
                if (start == 0 || start - 1 < base())
                    throw DecodeError("unpickling stack underflow");
                set_items(stack_[start - 1], start);
                break;
            }
            case kAddItems: {
                const std::size_t start = pop_mark();
                if (start == 0 || start - 1 < base())
                    throw DecodeError("unpickling stack underflow");
                const Value& target = stack_[start - 1];
                if (!target.is_set() || target.as_set().frozen || Access::is_codec_object(target))
                    throw DecodeError("pickle adds items to an object that is not a set");
                reserve_items(target, stack_.size() - start);
                for (std::size_t i = start; i < stack_.size(); ++i)
                    add_item(target, std::move(stack_[i]));
                stack_.resize(start);
                break;
            }

            case kGet: {
                push(memo_get(arg.n));
                break;
            }
            case kBinGet:
                push(memo_get(arg.n));
                break;
            case kLongBinGet:
                push(memo_get(arg.n));
                break;
            case kPut: {
                memo_put(arg.n);
                break;
            }
            case kBinPut:
                memo_put(arg.n);
                break;
            case kLongBinPut:
                memo_put(arg.n);
                break;
            case kMemoize:
                memo_put(memo_count_);
                break;

            case kGlobal: {
                push(resolve_global(arg.text, arg.text2));
                break;
            }
            case kStackGlobal: {
                Value name = pop();
                Value module = pop();
                push(resolve_global(str_arg(module, "a module name was expected"),
                                    str_arg(name, "a class name was expected")));
                break;
            }
            case kReduce: {
                Value args = pop();
                Value& f = top();
                if (!args.is_tuple() || Access::is_codec_object(args))
                    throw DecodeError("REDUCE arguments must be a tuple");
                f = call(f, std::as_const(args).items());
                break;
            }
            case kNewObj: {
                Value args = pop();
                Value cls = pop();
                push(new_record(cls, &args));
                break;
            }
            case kNewObjEx: {
                Value kwargs = pop();
                Value args = pop();
                Value cls = pop();
                if (!kwargs.is_dict() || Access::is_codec_object(kwargs) ||
                    !std::as_const(kwargs).as_dict().items.empty())
                    throw DecodeError("pickle passes keyword arguments to a constructor");
                push(new_record(cls, &args));
                break;
            }
            case kInst: {
                std::vector<Value> args = take_from(pop_mark());
                push(instantiate(resolve_global(arg.text, arg.text2), args));
                break;
            }
            case kObj: {
                std::vector<Value> args = take_from(pop_mark());
                if (args.empty()) throw DecodeError("OBJ without a class in a pickle");
                Value cls = std::move(args.front());
                args.erase(args.begin());
                push(instantiate(cls, args));
                break;
            }
            case kBuild: {
                Value state = pop();
                build(top(), state);
                break;
            }

            case kBinPersId:
                if (torch_records_) {
                    Value& t = top();
                    t = torch_storage(t);
                    break;
                }
                [[fallthrough]];
            case kPersId:
                throw DecodeError("pickle uses persistent ids, which are not supported");
            case kExt1:
            case kExt2:
            case kExt4:
                throw DecodeError("pickle uses the extension registry, which is not allowed");
            case kNextBuffer:
            case kReadonlyBuffer:
                throw DecodeError("pickle uses out-of-band buffers, which are not supported");
            default: {
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%02x", code);
                throw DecodeError(std::string("invalid pickle opcode ") + hex);
            }
        }
    }
}

}  // namespace tavex::pickling
