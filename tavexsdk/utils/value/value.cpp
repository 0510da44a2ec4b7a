#include "utils/value/value.h"

#include <sys/random.h>
#include <unistd.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include <chrono>
#include <fstream>
#include <unordered_map>

#include "utils/errors.h"
#include "utils/processWide.h"
#include "utils/sanitizers.h"
#include "utils/value/hashSeedForTests.h"
#include "utils/value/valueBlocks.h"

namespace tavex {

namespace {

using Access = detail::ValueAccess;

thread_local KeyWork t_key_work;

uint64_t mix64(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

struct HashSeed {
    uint64_t k0, k1;
};

// From the kernel's generator; where that fails, from /dev/urandom; where that fails too, from
// the clock and the address space's layout, which a sender cannot see either.
HashSeed draw_seed() {
    HashSeed s{};
    if (::getrandom(&s, sizeof s, 0) == static_cast<ssize_t>(sizeof s)) return s;
    if (std::ifstream in{"/dev/urandom", std::ios::binary};
        in.read(reinterpret_cast<char*>(&s), sizeof s))
        return s;
    const auto now =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    s.k0 = mix64(now ^ reinterpret_cast<uintptr_t>(&s));
    s.k1 = mix64(s.k0 ^ static_cast<uint64_t>(::getpid()));
    return s;
}

// Drawn as the library loads: a child forked at any moment finds it drawn.
struct Seed {
    HashSeed keys = draw_seed();
};
const ProcessWide<Seed> seed_made_at_load;

HashSeed& seed() { return ProcessWide<Seed>::get().keys; }

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

// SipHash with one compression and three finalisation rounds.
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data) {
    uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
    uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size(), whole = n & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) {
        uint64_t m;
        std::memcpy(&m, p + i, 8);  // little-endian hosts only, as the kit's targets are
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The last 0 to 7 bytes in two loads at most (overlapping ones OR the same bytes twice):
    // most keys are that short.
    uint64_t last = static_cast<uint64_t>(n) << 56;
    const unsigned char* tail = p + whole;
    const std::size_t rest = n - whole;
    if (rest >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, tail, 4);
        std::memcpy(&hi, tail + rest - 4, 4);
        last |= lo | (static_cast<uint64_t>(hi) << (8 * (rest - 4)));
    } else if (rest > 0) {
        last |= tail[0] | (static_cast<uint64_t>(tail[rest / 2]) << (8 * (rest / 2))) |
                (static_cast<uint64_t>(tail[rest - 1]) << (8 * (rest - 1)));
    }
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

// Distinct kinds of key that never compare equal start from distinct values.
constexpr uint64_t kFloatBits = 0x9e3779b97f4a7c15ULL;

// Order-independent, like the set's equality; each item's hash mixed first, so that sets of
// different items rarely share a sum.
template <class Hash>
std::size_t frozenset_hash(const std::vector<Value>& items, Hash hash) {
    std::size_t sum = 0;
    for (const Value& item : items) sum += mix64(hash(item));
    return key_hash_combine(4, sum);
}

const char* kind_name(Value::Kind k) {
    switch (k) {
        case Value::Kind::None:
            return "NoneType";
        case Value::Kind::Bool:
            return "bool";
        case Value::Kind::Int:
            return "int";
        case Value::Kind::Float:
            return "float";
        case Value::Kind::Str:
            return "str";
        case Value::Kind::Bytes:
            return "bytes";
        case Value::Kind::List:
            return "list";
        case Value::Kind::Tuple:
            return "tuple";
        case Value::Kind::Dict:
            return "dict";
        case Value::Kind::Set:
            return "set";
        case Value::Kind::Array:
            return "ndarray";
        case Value::Kind::Enum:
            return "enum";
        case Value::Kind::Record:
            return "record";
    }
    return "?";
}

[[noreturn]] void type_mismatch(const Value& v, const char* wanted) {
    throw TypeError(std::string("expected ") + wanted + ", got " + v.type_name());
}

std::string last_component(const std::string& path) {
    auto pos = path.rfind('.');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Exact comparison of an int with a float, as Python does (no rounding through double).
bool int_equals_float(int64_t i, double d) {
    if (!std::isfinite(d) || d != std::trunc(d)) return false;
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    return static_cast<int64_t>(d) == i;
}

void repr_str_into(std::string& out, const std::string& s, bool is_bytes) {
    bool has_single = s.find('\'') != std::string::npos;
    bool has_double = s.find('"') != std::string::npos;
    char quote = (has_single && !has_double) ? '"' : '\'';
    if (is_bytes) out += 'b';
    out += quote;
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : s) {
        if (c == static_cast<unsigned char>(quote) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f || (is_bytes && c >= 0x80)) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += quote;
}

// numpy's print options: arrays of more than 1000 elements show only the first and last three
// entries of every axis longer than six, with "..." in between.
constexpr std::size_t kSummaryThreshold = 1000;
constexpr int64_t kEdgeItems = 3;

void repr_array_elem(std::string& out, const NdArray& a, std::size_t flat) {
    const double v = a.at_flat(flat);
    switch (a.dtype()) {
        case DType::Bool:
            out += v != 0 ? "True" : "False";
            break;
        case DType::F16:
        case DType::F32:
        case DType::F64: {
            std::string r = py_float_repr(v);
            if (r.size() > 2 && r.compare(r.size() - 2, 2, ".0") == 0) r.pop_back();
            out += r;
            break;
        }
        default: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.0f", v);
            out += buf;
        }
    }
}

void repr_array_elems(std::string& out, const NdArray& a, std::size_t dim, std::size_t offset,
                      bool summarise) {
    out += '[';
    const int64_t n = a.shape()[dim];
    std::size_t inner = 1;
    for (std::size_t d = dim + 1; d < a.shape().size(); ++d)
        inner *= static_cast<std::size_t>(a.shape()[d]);
    const bool last_axis = dim + 1 == a.shape().size();
    // Blocks of three and more axes stand apart by blank lines, as numpy lays them out.
    const std::string separator =
        last_axis
            ? ", "
            : ",\n" + std::string(a.shape().size() - dim - 2, '\n') + std::string(dim + 7, ' ');
    const bool elide = summarise && n > 2 * kEdgeItems;
    for (int64_t i = 0; i < n; ++i) {
        if (elide && i == kEdgeItems) {
            out += separator;
            out += "...";
            i = n - kEdgeItems;
        }
        if (i) out += separator;
        const std::size_t at = offset + static_cast<std::size_t>(i) * inner;
        if (last_axis) {
            repr_array_elem(out, a, at);
        } else {
            repr_array_elems(out, a, dim + 1, at, summarise);
        }
    }
    out += ']';
}

void repr_into(std::string& out, const Value& v);

void repr_seq_into(std::string& out, const std::vector<Value>& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        repr_into(out, items[i]);
    }
}

void repr_into(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::None:
            out += "None";
            return;
        case Value::Kind::Bool:
            out += v.as_bool() ? "True" : "False";
            return;
        case Value::Kind::Int:
            out += std::to_string(v.as_int());
            return;
        case Value::Kind::Float:
            out += py_float_repr(v.as_float());
            return;
        case Value::Kind::Str:
            repr_str_into(out, v.as_str(), false);
            return;
        case Value::Kind::Bytes:
            repr_str_into(out, v.as_bytes(), true);
            return;
        case Value::Kind::List:
            out += '[';
            repr_seq_into(out, v.items());
            out += ']';
            return;
        case Value::Kind::Tuple:
            out += '(';
            repr_seq_into(out, v.items());
            if (v.items().size() == 1) out += ',';
            out += ')';
            return;
        case Value::Kind::Dict: {
            out += '{';
            bool first = true;
            for (const auto& [k, val] : v.as_dict().items) {
                if (!first) out += ", ";
                first = false;
                repr_into(out, k);
                out += ": ";
                repr_into(out, val);
            }
            out += '}';
            return;
        }
        case Value::Kind::Set: {
            const Set& set = v.as_set();
            if (set.items.empty()) {
                out += set.frozen ? "frozenset()" : "set()";
                return;
            }
            if (set.frozen) out += "frozenset(";
            out += '{';
            repr_seq_into(out, set.items);
            out += '}';
            if (set.frozen) out += ')';
            return;
        }
        case Value::Kind::Array: {
            const NdArray& a = v.as_array();
            out += "array(";
            if (a.ndim() == 0) {
                Value scalar =
                    a.dtype() == DType::F16 || a.dtype() == DType::F32 || a.dtype() == DType::F64
                        ? Value(a.at_flat(0))
                        : Value(static_cast<int64_t>(a.at_flat(0)));
                repr_into(out, scalar);
            } else if (a.size() == 0) {
                out += "[]";
            } else {
                repr_array_elems(out, a, 0, 0, a.size() > kSummaryThreshold);
            }
            // numpy leaves out the default dtypes of Python numbers.
            if (a.dtype() != DType::F64 && a.dtype() != DType::I64 && a.dtype() != DType::Bool) {
                out += ", dtype=";
                out += dtype_name(a.dtype());
            } else if (a.size() == 0) {
                out += ", dtype=";
                out += dtype_name(a.dtype());
            }
            out += ')';
            return;
        }
        case Value::Kind::Enum: {
            const EnumMember& e = v.as_enum();
            out += '<';
            out += last_component(e.class_path);
            if (!e.name.empty()) {
                out += '.';
                out += e.name;
            }
            out += ": ";
            repr_into(out, e.value ? *e.value : Value());
            out += '>';
            return;
        }
        case Value::Kind::Record: {
            const Record& r = v.as_record();
            out += last_component(r.class_path);
            out += '(';
            bool first = true;
            for (const auto& [name, val] : r.fields) {
                if (!first) out += ", ";
                first = false;
                out += name;
                out += '=';
                repr_into(out, val);
            }
            out += ')';
            return;
        }
    }
}

// Python compares the items of containers, and dict keys, by identity first: one object (a NaN
// the unpickler read, a container copies share) is equal to itself there.
bool same_object(const Value& a, const Value& b) {
    const detail::Body* body = Access::body(a);
    return body && body == Access::body(b);
}

// A block more than one holder refers to, which a walk of a value may meet at many places.
bool held_apart(const detail::Body* b) { return b && b->refs.load(std::memory_order_relaxed) > 1; }

// Whether a value holds no other (a number, None, text or bytes).
bool plain(const Value& v) { return v.kind() <= Value::Kind::Bytes; }

// Adds containers gone through item by item, and bytes of text hashed and compared, to what this
// thread's KeyWork counts.
void add_work(std::size_t walked, std::size_t hashed, std::size_t compared) {
    if (!(walked | hashed | compared)) return;
    KeyWork work;
    work.walked = walked;
    work.hashed = hashed;
    work.compared = compared;
    detail::add_key_work(work);
}

// key_hash of a plain value; `hashed` grows by the bytes of text hashed.
std::size_t plain_key_hash(const Value& v, std::size_t& hashed) {
    switch (v.kind()) {
        case Value::Kind::None:
            return hash_word(0x6e6f6e65) ^ kFloatBits;
        case Value::Kind::Bool:
        case Value::Kind::Int:
            return hash_word(static_cast<uint64_t>(v.as_int()));
        case Value::Kind::Float: {
            const double d = v.as_float();
            // A NaN object equals only itself.
            if (std::isnan(d) && Access::body(v))
                return hash_word(reinterpret_cast<uintptr_t>(Access::body(v)));
            if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
                d < 9223372036854775808.0)
                return hash_word(static_cast<uint64_t>(static_cast<int64_t>(d)));
            uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            return hash_word(bits) ^ kFloatBits;
        }
        default:  // text and bytes
            return detail::text_key_hash(Access::body(v), hashed);
    }
}

// Hashes dict keys and set items as key_hash does, and tells whether one holds a NaN without an
// identity of its own, in one walk that goes through a block held at several places once: a
// chain of tuples, each holding the one below twice, takes a step a level, not 2^levels.
class KeyHasher {
public:
    // A key's hash, and whether it holds a NaN without identity (not an object the unpickler
    // read), which equals nothing, and so does a tuple or frozenset that holds one, but for the
    // same object.
    struct Key {
        std::size_t hash;
        bool nan;
    };

    KeyHasher() = default;
    KeyHasher(const KeyHasher&) = delete;
    KeyHasher& operator=(const KeyHasher&) = delete;
    ~KeyHasher() { add_work(walked_, hashed_, 0); }

    // TypeError for what Python cannot hash.
    Key of(const Value& v) {
        if (plain(v))
            return {plain_key_hash(v, hashed_),
                    v.is_float() && std::isnan(v.as_float()) && !Access::body(v)};
        const detail::Body* b = Access::body(v);
        const bool note = held_apart(b);
        if (note)
            if (const auto it = keys_.find(b); it != keys_.end()) return it->second;
        Key k{0, false};
        const auto item = [&](const Value& i) {
            const Key got = of(i);
            k.nan = k.nan || got.nan;
            return got.hash;
        };
        switch (v.kind()) {
            case Value::Kind::Tuple:
                ++walked_;
                k.hash = hash_word(3);
                for (const Value& i : v.items()) k.hash = key_hash_combine(k.hash, item(i));
                break;
            case Value::Kind::Set:
                if (!v.as_set().frozen) unhashable(v);
                ++walked_;
                k.hash = frozenset_hash(v.items(), item);
                break;
            case Value::Kind::Enum: {
                const EnumMember& e = v.as_enum();
                k.hash =
                    key_hash_combine(hash_bytes(e.class_path), e.value ? of(*e.value).hash : 0);
                break;
            }
            case Value::Kind::Record: {
                const Record& r = v.as_record();
                if (!r.compares_fields)  // by identity
                    return {hash_word(reinterpret_cast<uintptr_t>(b)), false};
                ++walked_;
                k.hash = hash_bytes(r.class_path);
                for (std::size_t i = 0; i < r.declared(); ++i)
                    k.hash = key_hash_combine(k.hash, of(r.fields[i].second).hash);
                break;
            }
            default:
                unhashable(v);
        }
        if (note) keys_.emplace(b, k);
        return k;
    }

private:
    [[noreturn]] static void unhashable(const Value& v) {
        throw TypeError("unhashable type: '" + v.type_name() + "'");
    }

    std::unordered_map<const detail::Body*, Key> keys_;
    std::size_t walked_ = 0, hashed_ = 0;
};

// Keys that hold a NaN without identity equal no key but the same object: sharing a hash, they
// would all be compared with each other, so they are found by identity alone.
class NanKeys {
public:
    // The position kept for the same object as `key`, or nothing when `key` is kept at `position`
    // (a key without a block of its own is never found).
    std::optional<std::size_t> find_or_keep(const Value& key, std::size_t position) {
        const detail::Body* b = Access::body(key);
        if (!b) return std::nullopt;
        const auto [at, added] = kept_.try_emplace(b, position);
        if (added) return std::nullopt;
        return at->second;
    }
    std::optional<std::size_t> find(const Value& key) const {
        const auto at = kept_.find(Access::body(key));
        if (at == kept_.end()) return std::nullopt;
        return at->second;
    }

private:
    std::unordered_map<const detail::Body*, std::size_t> kept_;
};

const std::string& text_of(const Value& v) {
    return v.is_str() ? Access::get<detail::StrBody>(v).text
                      : Access::get<detail::BytesBody>(v).data;
}

// Whether two texts (or two bytes) are known to differ without comparing them: by their sizes, or
// by the hashes they keep.
bool texts_differ(const Value& a, const Value& b) {
    const detail::Body* ba = Access::body(a);
    const detail::Body* bb = Access::body(b);
    if (text_of(a).size() != text_of(b).size()) return true;
    const auto* x = detail::kept_text_hash(ba);
    const auto* y = detail::kept_text_hash(bb);
    if (!x || !y) return false;
    const std::size_t hx = x->load(std::memory_order_relaxed);
    const std::size_t hy = y->load(std::memory_order_relaxed);
    return hx && hy && hx != hy;
}

// Python's == of the values that hold no other value (numbers, None, text, bytes) and of values
// of different kinds; nothing for two containers, arrays, enum members or records of one kind.
std::optional<bool> plain_equal(const Value& a, const Value& b) {
    using K = Value::Kind;
    const K ka = a.kind(), kb = b.kind();
    if (a.is_number() && b.is_number()) {
        if (ka == K::Float || kb == K::Float) {
            if (ka == K::Float && kb == K::Float) return a.as_float() == b.as_float();
            const Value& f = ka == K::Float ? a : b;
            const Value& i = ka == K::Float ? b : a;
            return int_equals_float(i.as_int(), f.as_float());
        }
        return a.as_int() == b.as_int();
    }
    if (ka != kb) return false;
    switch (ka) {
        case K::None:
            return true;
        case K::Str:
        case K::Bytes:
            return texts_differ(a, b) ? false : text_of(a) == text_of(b);
        default:
            return std::nullopt;
    }
}

// Python's == of two values. The blocks it finds equal are noted in classes of equal blocks
// (union-find), so that a pair it meets again, or two blocks each found equal to a third, take a
// step: two chains of tuples built apart, each level holding the one below twice, compare in a
// step a level, not 2^levels. Only blocks held at several places are noted: any other is met
// no more often than its one holder.
class Comparer {
public:
    Comparer() = default;
    Comparer(const Comparer&) = delete;
    Comparer& operator=(const Comparer&) = delete;
    ~Comparer() { add_work(walked_, 0, compared_); }

    bool equal(const Value& a, const Value& b);
    // The comparison of dict keys, set items and the items of containers: identity first.
    bool item_equal(const Value& a, const Value& b) { return same_object(a, b) || equal(a, b); }
    KeyHasher& hasher() { return hasher_; }

private:
    bool texts_equal(const Value& a, const Value& b);
    bool containers_equal(const Value& a, const Value& b);
    bool seq_equal(const std::vector<Value>& a, const std::vector<Value>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!item_equal(a[i], b[i])) return false;
        return true;
    }
    template <class AKey, class BKey, class Same>
    bool keys_match(std::size_t size, AKey a_key, BKey b_key, Same same);
    const detail::Body* root(const detail::Body* b) {
        for (;;) {
            const auto it = parent_.find(b);
            if (it == parent_.end()) return b;
            const auto up = parent_.find(it->second);
            if (up != parent_.end()) it->second = up->second;  // halves the path
            b = it->second;
        }
    }

    std::unordered_map<const detail::Body*, const detail::Body*> parent_;
    KeyHasher hasher_;
    std::size_t walked_ = 0, compared_ = 0;
};

// Whether every key of `a` has an equal key in `b` (of the same size) whose items satisfy `same`
// (given the positions in `a` and `b`). Keys that cannot be hashed are compared one by one; keys
// that hold a NaN are found by identity (see NanKeys).
template <class AKey, class BKey, class Same>
bool Comparer::keys_match(std::size_t size, AKey a_key, BKey b_key, Same same) {
    detail::KeyIndex index(size);
    NanKeys nan_keys;
    KeyWork work;
    std::vector<KeyHasher::Key> keys(size);
    try {
        for (std::size_t i = 0; i < size; ++i) {
            keys[i] = hasher_.of(a_key(i));
            const KeyHasher::Key b = hasher_.of(b_key(i));
            if (b.nan)
                nan_keys.find_or_keep(b_key(i), i);
            else
                index.add(b.hash, i);
        }
    } catch (const TypeError&) {
        for (std::size_t i = 0; i < size; ++i) {
            bool found = false;
            for (std::size_t j = 0; j < size && !found; ++j) {
                ++work.comparisons;
                found = item_equal(a_key(i), b_key(j)) && same(i, j);
            }
            if (!found) {
                detail::add_key_work(work);
                return false;
            }
        }
        detail::add_key_work(work);
        return true;
    }
    bool all = true;
    for (std::size_t i = 0; i < size && all; ++i) {
        const Value& key = a_key(i);
        std::optional<std::size_t> j;
        if (keys[i].nan)
            j = nan_keys.find(key);
        else
            j = index.find(
                keys[i].hash, [&](std::size_t at) { return item_equal(b_key(at), key); }, work);
        all = j && same(i, *j);
    }
    detail::add_key_work(work);
    return all;
}

std::size_t utf8_length(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}

}  // namespace

namespace detail {

namespace {

// The blocks of freed small bodies (text and containers take one each) and of the buffers of a
// few values (most tuples' items), kept by the thread that freed them for the next ones it makes:
// cheaper than the allocator's own bookkeeping for blocks made and freed by the hundred thousand.
// What all threads keep together is bounded: a thread draws room from the process's allowance in
// steps, gives a step back once it keeps much less than it drew, and all of it when it ends.
// Under the sanitizers every block goes back to the allocator, which watches its use.
constexpr std::size_t kSmallBlock = kSmallBody;
constexpr std::size_t kProcessKept = kSanitized ? 0 : std::size_t{4} << 20;
constexpr std::size_t kRoomStep = std::size_t{64} << 10;
static_assert(sizeof(StrBody) <= kSmallBlock && sizeof(ListBody) <= kSmallBlock &&
              sizeof(DictBody) <= kSmallBlock);
// Size 0: the small bodies; size n (1 to kKeptValues): buffers of n values.
constexpr std::size_t kKeptValues = 4;
constexpr std::size_t block_bytes(std::size_t size) {
    return size == 0 ? kSmallBlock : size * sizeof(Value);
}

std::atomic<std::size_t> g_kept_room{0};  // drawn by all threads

void free_block(void* p, [[maybe_unused]] std::size_t n) noexcept {
#ifdef __cpp_sized_deallocation
    ::operator delete(p, n);
#else
    ::operator delete(p);
#endif
}

// Plain data, so that it can still be read once the thread's other objects are gone (values that
// statics hold are freed after them): the blocks then go straight back to the allocator.
struct KeptBlocks {
    struct Free {
        Free* next;
    };
    struct {
        Free* head;
    } lists[kKeptValues + 1];
    std::size_t bytes;   // of the blocks kept
    std::size_t room;    // drawn from the process's allowance
    const void* closer;  // the closer below, once set up for this thread
    bool closed;
};
// Initial-exec: read at every block made and freed, without a call to find the thread's copy.
[[gnu::tls_model("initial-exec")]] thread_local KeptBlocks t_kept{};

void give_back_room(KeptBlocks& kept, std::size_t n) noexcept {
    kept.room -= n;
    g_kept_room.fetch_sub(n, std::memory_order_relaxed);
}

struct KeptBlocksCloser {
    ~KeptBlocksCloser() {
        for (std::size_t size = 0; size <= kKeptValues; ++size) {
            auto& list = t_kept.lists[size];
            while (list.head)
                free_block(std::exchange(list.head, list.head->next), block_bytes(size));
        }
        t_kept.bytes = 0;
        give_back_room(t_kept, t_kept.room);
        t_kept.closed = true;
    }
};
thread_local KeptBlocksCloser t_closer;

void* take_block(std::size_t size) {
    KeptBlocks& kept = t_kept;
    auto& list = kept.lists[size];
    if (!list.head) return ::operator new(block_bytes(size));
    kept.bytes -= block_bytes(size);
    if (kept.room - kept.bytes >= 2 * kRoomStep) give_back_room(kept, kRoomStep);
    return std::exchange(list.head, list.head->next);
}

// Room for `n` more bytes of blocks, drawn from the process's allowance when this thread's is
// used up: false when the allowance is spent.
bool make_room(KeptBlocks& kept, std::size_t n) noexcept {
    if (kept.bytes + n <= kept.room) return true;
    std::size_t drawn = g_kept_room.load(std::memory_order_relaxed);
    do {
        if (drawn + kRoomStep > kProcessKept) return false;
    } while (
        !g_kept_room.compare_exchange_weak(drawn, drawn + kRoomStep, std::memory_order_relaxed));
    if (!kept.closer) kept.closer = &t_closer;  // set up, so that it runs at the thread's end
    kept.room += kRoomStep;
    return true;
}

void keep_block(void* p, std::size_t size) noexcept {
    KeptBlocks& kept = t_kept;
    if (kept.closed || !make_room(kept, block_bytes(size))) return free_block(p, block_bytes(size));
    auto& list = kept.lists[size];
    list.head = new (p) KeptBlocks::Free{list.head};
    kept.bytes += block_bytes(size);
}

}  // namespace

std::size_t kept_block_room() { return g_kept_room.load(std::memory_order_relaxed); }

void* Body::operator new(std::size_t n) {
    return n > kSmallBlock ? ::operator new(n) : take_block(0);
}

void Body::operator delete(void* p, std::size_t n) noexcept {
    if (n > kSmallBlock) return free_block(p, n);
    keep_block(p, 0);
}

namespace {

template <class B>
void delete_as(Body* body) {
    delete static_cast<B*>(body);
}
template <class T>
void delete_text(Body* body) {
    if (body->height == kKeepsHash) return delete_as<TextBodyOf<T>>(body);
    delete_as<BodyOf<T>>(body);
}

void delete_body(Body* body) noexcept {
    switch (body->kind) {
        case static_cast<uint8_t>(Value::Kind::Float):
            return delete_as<FloatBody>(body);
        case static_cast<uint8_t>(Value::Kind::Str):
            return delete_text<Str>(body);
        case static_cast<uint8_t>(Value::Kind::Bytes):
            return delete_text<Bytes>(body);
        case static_cast<uint8_t>(Value::Kind::List):
            return delete_as<ListBody>(body);
        case static_cast<uint8_t>(Value::Kind::Tuple):
            return delete_as<TupleBody>(body);
        case static_cast<uint8_t>(Value::Kind::Dict):
            return delete_as<DictBody>(body);
        case static_cast<uint8_t>(Value::Kind::Set):
            return delete_as<SetBody>(body);
        case static_cast<uint8_t>(Value::Kind::Array):
            return delete_as<ArrayBody>(body);
        case static_cast<uint8_t>(Value::Kind::Enum):
            return delete_as<EnumBody>(body);
        case static_cast<uint8_t>(Value::Kind::Record):
            return delete_as<RecordBody>(body);
        case kOpaque:
            delete static_cast<OpaqueBody*>(body);
            return;
        default:
            return;
    }
}

}  // namespace

namespace {

[[gnu::tls_model("initial-exec")]] thread_local std::size_t* t_freed = nullptr;

// What the unpickler charged for a body and its buffers (the allocator's block sizes).
constexpr std::size_t charged_block(std::size_t n) {
    return n == 0 ? 0 : std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15});
}
std::size_t charged_text(const std::string& s) {
    return s.capacity() > 15 ? charged_block(s.capacity() + 1) : 0;
}
std::size_t charged_index(const KeyIndex* index) {
    return index ? charged_block(sizeof(KeyIndex)) +
                       charged_block(KeyIndex::table_bytes(index->size()))
                 : 0;
}

std::size_t footprint(const Body* body) {
    const auto small = [](std::size_t n) { return charged_block(std::max(n, kSmallBody)); };
    switch (body->kind) {
        case static_cast<uint8_t>(Value::Kind::Float):
            return small(sizeof(FloatBody));
        case static_cast<uint8_t>(Value::Kind::Str):
            return small(body->height == kKeepsHash ? sizeof(LongStrBody) : sizeof(StrBody)) +
                   charged_text(static_cast<const StrBody*>(body)->value.text);
        case static_cast<uint8_t>(Value::Kind::Bytes):
            return small(body->height == kKeepsHash ? sizeof(LongBytesBody) : sizeof(BytesBody)) +
                   charged_text(static_cast<const BytesBody*>(body)->value.data);
        case static_cast<uint8_t>(Value::Kind::List):
            return small(sizeof(ListBody)) +
                   charged_block(static_cast<const ListBody*>(body)->value.items.capacity() *
                                 sizeof(Value));
        case static_cast<uint8_t>(Value::Kind::Tuple):
            return small(sizeof(TupleBody)) +
                   charged_block(static_cast<const TupleBody*>(body)->value.items.capacity() *
                                 sizeof(Value));
        case static_cast<uint8_t>(Value::Kind::Dict): {
            const auto* d = static_cast<const DictBody*>(body);
            return small(sizeof(DictBody)) +
                   charged_block(d->value.items.capacity() * 2 * sizeof(Value)) +
                   charged_index(d->index);
        }
        case static_cast<uint8_t>(Value::Kind::Set): {
            const auto* s = static_cast<const SetBody*>(body);
            return small(sizeof(SetBody)) +
                   charged_block(s->value.items.capacity() * sizeof(Value)) +
                   charged_index(s->index);
        }
        case static_cast<uint8_t>(Value::Kind::Array):
            return small(sizeof(ArrayBody)) +
                   charged_block(static_cast<const ArrayBody*>(body)->value.shape().size() *
                                 sizeof(int64_t));
        case static_cast<uint8_t>(Value::Kind::Record): {
            const auto* r = static_cast<const RecordBody*>(body);
            std::size_t n = small(sizeof(RecordBody)) + charged_text(r->value.class_path) +
                            charged_block(r->value.fields.capacity() * sizeof(r->value.fields[0])) +
                            charged_index(r->index);
            for (const auto& field : r->value.fields) n += charged_text(field.first);
            return n;
        }
        default:
            return small(64);
    }
}

}  // namespace

void count_freed_blocks(std::size_t* counter) { t_freed = counter; }

void destroy(Body* body) noexcept {
    if (t_freed) *t_freed += footprint(body);
    switch (body->kind) {
        case static_cast<uint8_t>(Value::Kind::Float):
            return delete_as<FloatBody>(body);
        case static_cast<uint8_t>(Value::Kind::Str):
            return delete_text<Str>(body);
        case static_cast<uint8_t>(Value::Kind::Bytes):
            return delete_text<Bytes>(body);
        default:
            break;
    }
    // Freeing a container frees what it holds, and so on down: past a few hundred levels the
    // blocks wait in a list that the outermost call works through, so that a value nested
    // however deep is freed without running out of stack.
    constexpr int kMaxNesting = 256;
    [[gnu::tls_model("initial-exec")]] thread_local int nesting = 0;
    thread_local std::vector<Body*> waiting;
    if (nesting >= kMaxNesting) {
        waiting.push_back(body);
        return;
    }
    ++nesting;
    delete_body(body);
    if (nesting == 1) {
        while (!waiting.empty()) {
            Body* next = waiting.back();
            waiting.pop_back();
            delete_body(next);
        }
    }
    --nesting;
}

Body* copy_container(const Body* body) {
    switch (body->kind) {
        case static_cast<uint8_t>(Value::Kind::List):
            return new ListBody(Value::Kind::List, static_cast<const ListBody*>(body)->value);
        case static_cast<uint8_t>(Value::Kind::Tuple):
            return new TupleBody(Value::Kind::Tuple, static_cast<const TupleBody*>(body)->value);
        case static_cast<uint8_t>(Value::Kind::Dict):
            return new DictBody(Value::Kind::Dict, static_cast<const DictBody*>(body)->value);
        case static_cast<uint8_t>(Value::Kind::Set):
            return new SetBody(Value::Kind::Set, static_cast<const SetBody*>(body)->value);
        default:
            return nullptr;
    }
}

}  // namespace detail
}  // namespace tavex

tavex::Value* std::allocator<tavex::Value>::allocate(std::size_t n) {
    if (n - 1 < tavex::detail::kKeptValues)
        return static_cast<tavex::Value*>(tavex::detail::take_block(n));
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(tavex::Value))
        throw std::bad_array_new_length();
    return static_cast<tavex::Value*>(::operator new(n * sizeof(tavex::Value)));
}

void std::allocator<tavex::Value>::deallocate(tavex::Value* p, std::size_t n) noexcept {
    if (n - 1 < tavex::detail::kKeptValues) return tavex::detail::keep_block(p, n);
    tavex::detail::free_block(p, n * sizeof(tavex::Value));
}

namespace tavex {
namespace detail {

void KeyIndex::grow_for(std::size_t n) {
    const std::size_t want = slots_for(n);
    if (want <= slots_.size()) return;
    std::vector<Slot> next(want);
    const std::size_t mask = want - 1;
    for (const Slot& s : slots_) {
        if (s.at == 0) continue;
        std::size_t i = s.tag & mask;
        while (next[i].at != 0) i = (i + 1) & mask;
        next[i] = s;
    }
    slots_.swap(next);
}

void add_key_work(const KeyWork& work) {
    t_key_work.probes += work.probes;
    t_key_work.comparisons += work.comparisons;
    t_key_work.walked += work.walked;
    t_key_work.hashed += work.hashed;
    t_key_work.compared += work.compared;
    t_key_work.stepped += work.stepped;
}

std::size_t work_out_text_hash(const Body* b, std::size_t& hashed) {
    const bool str = b->kind == static_cast<uint8_t>(Value::Kind::Str);
    const std::string& text = str ? static_cast<const StrBody*>(b)->value.text
                                  : static_cast<const BytesBody*>(b)->value.data;
    hashed += text.size();
    const std::size_t h = key_hash_combine(str ? 1 : 2, hash_bytes(text));
    if (auto* kept = kept_text_hash(b)) kept->store(h, std::memory_order_relaxed);
    return h;
}

}  // namespace detail

KeyWork key_work() { return t_key_work; }

std::size_t hash_bytes(std::string_view data) {
    const HashSeed& s = seed();
    return siphash13(s.k0, s.k1, data);
}

std::size_t hash_word(uint64_t word) {
    const HashSeed& s = seed();
    return mix64(mix64(word ^ s.k0) ^ s.k1);
}

void set_hash_seed(uint64_t k0, uint64_t k1) { seed() = HashSeed{k0, k1}; }

std::size_t key_hash_combine(std::size_t seed, std::size_t item) {
    return seed ^ (item + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t key_hash(const Value& v) {
    if (plain(v)) {
        std::size_t hashed = 0;
        const std::size_t h = plain_key_hash(v, hashed);
        add_work(0, hashed, 0);
        return h;
    }
    return KeyHasher().of(v).hash;
}

namespace {

// Finds keys among those kept so far: by comparing with each when few are expected, else
// through an index of their hashes. Its keys are hashed and compared with one KeyHasher and one
// Comparer, so that what they share is gone through once for them all.
class KeyFinder {
public:
    explicit KeyFinder(std::size_t expected) : expected_(expected) {}
    ~KeyFinder() { detail::add_key_work(work_); }
    KeyHasher::Key of(const Value& key) { return compare_.hasher().of(key); }
    // The position of a kept key that `at` (position -> key) gives equal to `key` (`k` what
    // of(key) gave); else `key` is kept at `position`.
    template <class At>
    std::optional<std::size_t> find_or_keep(const Value& key, KeyHasher::Key k,
                                            std::size_t position, At at) {
        if (k.nan) return nan_keys_.find_or_keep(key, position);
        if (expected_ <= kFew) {
            for (std::size_t i : kept_) {
                ++work_.comparisons;
                if (compare_.item_equal(at(i), key)) return i;
            }
            kept_.push_back(position);
            return std::nullopt;
        }
        if (auto found = index_.find(
                k.hash, [&](std::size_t i) { return compare_.item_equal(at(i), key); }, work_))
            return found;
        index_.add(k.hash, position);
        return std::nullopt;
    }

private:
    static constexpr std::size_t kFew = 8;
    std::size_t expected_;
    std::vector<std::size_t> kept_;
    detail::KeyIndex index_;
    NanKeys nan_keys_;
    Comparer compare_;
    KeyWork work_;
};

}  // namespace

Value Value::dict(std::vector<std::pair<Value, Value>> items) {
    Dict d;
    d.items.reserve(items.size());
    KeyFinder keys(items.size());
    const auto key_at = [&](std::size_t i) -> const Value& { return d.items[i].first; };
    for (auto& [k, v] : items) {
        if (auto at = keys.find_or_keep(k, keys.of(k), d.items.size(), key_at)) {
            d.items[*at].second = std::move(v);
            continue;
        }
        d.items.emplace_back(std::move(k), std::move(v));
    }
    return Value(std::move(d));
}

Value Value::set(std::vector<Value> items, bool frozen) {
    Set s;
    s.frozen = frozen;
    s.items.reserve(items.size());
    KeyFinder keys(items.size());
    const auto item_at = [&](std::size_t i) -> const Value& { return s.items[i]; };
    for (auto& v : items) {
        if (keys.find_or_keep(v, keys.of(v), s.items.size(), item_at)) continue;
        s.items.push_back(std::move(v));
    }
    return Value(std::move(s));
}

Value Value::enum_member(std::string class_path, std::string name, Value value) {
    return Value(EnumMember{std::move(class_path), std::move(name),
                            std::make_shared<const Value>(std::move(value))});
}

Value::Value(Str s) : kind_(Kind::Str), flags_(kInBlock) {
    u_.p = detail::new_text_body(std::move(s));
}
Value::Value(Bytes b) : kind_(Kind::Bytes), flags_(kInBlock) {
    u_.p = detail::new_text_body(std::move(b));
}
Value::Value(List l) : kind_(Kind::List), flags_(kInBlock) {
    u_.p = new detail::ListBody(kind_, std::move(l));
}
Value::Value(Tuple t) : kind_(Kind::Tuple), flags_(kInBlock) {
    u_.p = new detail::TupleBody(kind_, std::move(t));
}
Value::Value(Dict d) : kind_(Kind::Dict), flags_(kInBlock) {
    u_.p = new detail::DictBody(kind_, std::move(d));
}
Value::Value(Set s) : kind_(Kind::Set), flags_(kInBlock) {
    u_.p = new detail::SetBody(kind_, std::move(s));
}
Value::Value(NdArray a) : kind_(Kind::Array), flags_(kInBlock) {
    u_.p = new detail::ArrayBody(kind_, std::move(a));
}
Value::Value(EnumMember e) : kind_(Kind::Enum), flags_(kInBlock) {
    u_.p = new detail::EnumBody(kind_, std::move(e));
}
Value::Value(Record r) : kind_(Kind::Record), flags_(kInBlock) {
    u_.p = new detail::RecordBody(kind_, std::move(r));
}

bool Value::as_bool() const {
    if (kind_ == Kind::Bool) return u_.i != 0;
    type_mismatch(*this, "bool");
}

int64_t Value::as_int() const {
    if (kind_ == Kind::Int || kind_ == Kind::Bool) return u_.i;
    type_mismatch(*this, "int");
}

double Value::as_float() const {
    if (kind_ == Kind::Float)
        return (flags_ & kInBlock) ? Access::get<detail::FloatBody>(*this) : u_.d;
    if (kind_ == Kind::Int || kind_ == Kind::Bool) return static_cast<double>(u_.i);
    type_mismatch(*this, "float");
}

const std::string& Value::as_str() const {
    if (kind_ == Kind::Str) return Access::get<detail::StrBody>(*this).text;
    type_mismatch(*this, "str");
}

const std::string& Value::as_bytes() const {
    if (kind_ == Kind::Bytes) return Access::get<detail::BytesBody>(*this).data;
    type_mismatch(*this, "bytes");
}

const std::vector<Value>& Value::items() const {
    if (kind_ == Kind::List) return Access::get<detail::ListBody>(*this).items;
    if (kind_ == Kind::Tuple) return Access::get<detail::TupleBody>(*this).items;
    if (kind_ == Kind::Set) return Access::get<detail::SetBody>(*this).items;
    type_mismatch(*this, "list, tuple or set");
}

detail::Body* Value::written() {
    // Only this Value's holder can reach it here, so a count of 1 stays 1: the others that
    // held the block have let it go.
    if (u_.p->refs.load(std::memory_order_acquire) > 1) {
        detail::Body* own = detail::copy_container(u_.p);
        release(u_.p);
        u_.p = own;
    }
    flags_ |= kWritten;
    return u_.p;
}

std::vector<Value>& Value::items() {
    std::as_const(*this).items();  // checks the kind
    written();
    return const_cast<std::vector<Value>&>(std::as_const(*this).items());
}

const Dict& Value::as_dict() const {
    if (kind_ == Kind::Dict) return Access::get<detail::DictBody>(*this);
    type_mismatch(*this, "dict");
}

Dict& Value::as_dict() {
    std::as_const(*this).as_dict();  // checks the kind
    written();
    return Access::get<detail::DictBody>(*this);
}

const Set& Value::as_set() const {
    if (kind_ == Kind::Set) return Access::get<detail::SetBody>(*this);
    type_mismatch(*this, "set");
}

const NdArray& Value::as_array() const {
    if (kind_ == Kind::Array) return Access::get<detail::ArrayBody>(*this);
    type_mismatch(*this, "ndarray");
}

const EnumMember& Value::as_enum() const {
    if (kind_ == Kind::Enum) return Access::get<detail::EnumBody>(*this);
    type_mismatch(*this, "enum member");
}

const Record& Value::as_record() const {
    if (kind_ == Kind::Record) return Access::get<detail::RecordBody>(*this);
    type_mismatch(*this, "record");
}

const Value* Value::get(const Value& key) const {
    for (const auto& [k, v] : as_dict().items)
        if (key_equal(k, key)) return &v;
    return nullptr;
}

const Value& Value::at(const Value& key) const {
    if (const Value* v = get(key)) return *v;
    throw KeyError(py_repr(key));
}

void Value::set(Value key, Value value) {
    Dict& d = as_dict();
    for (auto& [k, v] : d.items) {
        if (key_equal(k, key)) {
            v = std::move(value);
            return;
        }
    }
    d.items.emplace_back(std::move(key), std::move(value));
}

bool Value::contains(const Value& key) const { return get(key) != nullptr; }

std::size_t Value::size() const {
    switch (kind()) {
        case Kind::Str:
            return utf8_length(as_str());
        case Kind::Bytes:
            return as_bytes().size();
        case Kind::List:
        case Kind::Tuple:
        case Kind::Set:
            return items().size();
        case Kind::Dict:
            return as_dict().items.size();
        case Kind::Array: {
            const NdArray& a = as_array();
            if (a.ndim() == 0) throw TypeError("len() of unsized object");
            return static_cast<std::size_t>(a.shape()[0]);
        }
        default:
            throw TypeError("object of type '" + type_name() + "' has no len()");
    }
}

bool Value::truthy() const {
    switch (kind()) {
        case Kind::None:
            return false;
        case Kind::Bool:
            return as_bool();
        case Kind::Int:
            return as_int() != 0;
        case Kind::Float:
            return as_float() != 0.0;
        case Kind::Str:
            return !as_str().empty();
        case Kind::Bytes:
            return !as_bytes().empty();
        case Kind::List:
        case Kind::Tuple:
        case Kind::Set:
            return !items().empty();
        case Kind::Dict:
            return !as_dict().items.empty();
        case Kind::Array: {
            const NdArray& a = as_array();
            if (a.size() != 1)
                throw ValueError(
                    "The truth value of an array with more than one element is ambiguous. Use "
                    "a.any() or a.all()");
            return a.at_flat(0) != 0.0;
        }
        case Kind::Enum:
        case Kind::Record:
            return true;
    }
    return true;
}

namespace {

bool Comparer::equal(const Value& a, const Value& b) {
    if (a.kind() == b.kind() && (a.is_str() || a.is_bytes())) return texts_equal(a, b);
    if (const auto plain = plain_equal(a, b)) return *plain;
    // One object (copies share it until written) is equal to itself, as Python compares the
    // items of containers: by identity first.
    const detail::Body* ba = Access::body(a);
    const detail::Body* bb = Access::body(b);
    if (ba == bb) return true;
    const bool note = held_apart(ba) || held_apart(bb);
    if (note && root(ba) == root(bb)) return true;
    if (!containers_equal(a, b)) return false;
    if (note) parent_[root(ba)] = root(bb);
    return true;
}

// Texts that keep their hash and are held at several places are noted when found equal, as
// containers are: two keys, each many references to its own long text, the two texts equal but
// made apart, compare the texts once.
bool Comparer::texts_equal(const Value& a, const Value& b) {
    const detail::Body* ba = Access::body(a);
    const detail::Body* bb = Access::body(b);
    if (ba == bb) return true;
    if (texts_differ(a, b)) return false;
    const bool note = ba->height == detail::kKeepsHash && (held_apart(ba) || held_apart(bb));
    if (note && root(ba) == root(bb)) return true;
    compared_ += text_of(a).size();
    if (text_of(a) != text_of(b)) return false;
    if (note) parent_[root(ba)] = root(bb);
    return true;
}

bool Comparer::containers_equal(const Value& a, const Value& b) {
    using K = Value::Kind;
    switch (a.kind()) {
        case K::List:
        case K::Tuple:
            ++walked_;
            return seq_equal(a.items(), b.items());
        case K::Set: {
            const std::size_t n = a.items().size();
            if (n != b.items().size()) return false;
            ++walked_;
            return keys_match(
                n, [&](std::size_t i) -> const Value& { return a.items()[i]; },
                [&](std::size_t i) -> const Value& { return b.items()[i]; },
                [](std::size_t, std::size_t) { return true; });
        }
        case K::Dict: {
            const Dict& da = a.as_dict();
            const Dict& db = b.as_dict();
            if (da.items.size() != db.items.size()) return false;
            ++walked_;
            return keys_match(
                da.items.size(), [&](std::size_t i) -> const Value& { return da.items[i].first; },
                [&](std::size_t i) -> const Value& { return db.items[i].first; },
                [&](std::size_t i, std::size_t j) {
                    return item_equal(da.items[i].second, db.items[j].second);
                });
        }
        case K::Array:
            return a.as_array().equals(b.as_array());
        case K::Enum: {
            const EnumMember& ea = a.as_enum();
            const EnumMember& eb = b.as_enum();
            if (ea.class_path != eb.class_path) return false;
            Value va = ea.value ? *ea.value : Value(), vb = eb.value ? *eb.value : Value();
            return equal(va, vb);
        }
        case K::Record: {
            const Record& ra = a.as_record();
            const Record& rb = b.as_record();
            // By identity unless both classes compare fields, as key_hash hashes them: their
            // declared fields.
            if (!ra.compares_fields || !rb.compares_fields) return false;
            if (ra.class_path != rb.class_path || ra.declared() != rb.declared()) return false;
            ++walked_;
            for (std::size_t i = 0; i < ra.declared(); ++i)
                if (ra.fields[i].first != rb.fields[i].first ||
                    !item_equal(ra.fields[i].second, rb.fields[i].second))
                    return false;
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
    if (const auto plain = plain_equal(a, b)) return *plain;
    return Comparer().equal(a, b);
}

bool key_equal(const Value& a, const Value& b) { return same_object(a, b) || a == b; }

std::string Value::type_name() const {
    if (is_set() && as_set().frozen) return "frozenset";
    if (is_enum()) return last_component(as_enum().class_path);
    if (is_record()) return last_component(as_record().class_path);
    return kind_name(kind());
}

std::string py_float_repr(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    // Shortest round-trip digits in scientific form, then laid out with Python's rules: plain
    // notation for exponents -5 < e < 16, otherwise d.ddde+XX.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out = sign;
    if (exp < -4 || exp >= 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += ebuf;
    } else if (exp < 0) {
        out += "0.";
        out += std::string(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    } else {
        std::size_t int_len = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= int_len) {
            out += digits + std::string(int_len - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, int_len) + "." + digits.substr(int_len);
        }
    }
    return out;
}

std::string py_repr(const Value& value) {
    std::string out;
    repr_into(out, value);
    return out;
}

std::size_t repr_elements(const NdArray& a) {
    std::size_t size = 1, shown = 1;
    for (const int64_t n : a.shape()) {
        size *= static_cast<std::size_t>(n);
        shown *= static_cast<std::size_t>(n > 2 * kEdgeItems ? 2 * kEdgeItems : n);
    }
    return size <= kSummaryThreshold ? size : shown;
}

std::string py_str(const Value& value) { return value.is_str() ? value.as_str() : py_repr(value); }

}  // namespace tavex
