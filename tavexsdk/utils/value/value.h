// A Python-shaped value: what crosses the kit's codecs (pickle, JSON, YAML) and the middleware.
// Equality and repr follow Python, so values compare and print the way peers and users expect.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/value/ndarray.h"

namespace tavex {

class Value;

}  // namespace tavex

// Vectors of values (the items of lists, tuples and sets) take their buffers of a few values, as
// most tuples need, from the thread's store of freed ones (see Body): the allocator's own
// bookkeeping costs more than building such a tuple. Blocks are of the same size as before.
template <>
class std::allocator<tavex::Value> {
public:
    using value_type = tavex::Value;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using propagate_on_container_move_assignment = std::true_type;
    using is_always_equal = std::true_type;

    allocator() noexcept = default;
    allocator(const allocator&) noexcept = default;
    template <class U>
    allocator(const allocator<U>&) noexcept {}
    allocator& operator=(const allocator&) noexcept = default;

    [[nodiscard]] tavex::Value* allocate(std::size_t n);
    void deallocate(tavex::Value* p, std::size_t n) noexcept;

    friend bool operator==(const allocator&, const allocator&) noexcept { return true; }
};

namespace tavex {

struct Str {
    std::string text;  // UTF-8
};
struct Bytes {
    std::string data;  // raw bytes
};
struct List {
    std::vector<Value> items;
};
struct Tuple {
    std::vector<Value> items;
};
// Ordered like Python's dict; keys may be any hashable value. Lookup by key is linear, which is
// fine for the small mappings the kit exchanges; building a dict and comparing dicts are not.
struct Dict {
    std::vector<std::pair<Value, Value>> items;
};
struct Set {
    std::vector<Value> items;  // insertion order, no duplicates
    bool frozen = false;
};
// A member of a Python enumeration, e.g. {"tavexsdk.tavexInterface.sensorEnum.OutputType",
// "Depth", 3}. `name` may be empty when only the value is known (pickle stores the value).
struct EnumMember {
    std::string class_path;  // "module.QualName"
    std::string name;
    std::shared_ptr<const Value> value;
};
// An instance of a plain record class (dataclass-like) on the codec allow-list.
struct Record {
    std::string class_path;
    std::vector<std::pair<std::string, Value>> fields;  // in declaration order
    // Whether the class defines equality of its own (as a dataclass does). An instance of a
    // class that does not is equal only to itself (a copy of the same Value), as Python compares
    // objects by identity: under ==, as a dict key and as a set item alike. One of a class that
    // does is equal to another of equal declared fields.
    bool compares_fields = false;
    // The last `undeclared` fields are attributes the class does not declare (a newer writer's,
    // which the unpickler puts after the declared ones): kept, printed and written, but neither
    // compared nor hashed, as a dataclass compares and hashes its declared fields only. (Beside
    // the flag, in room the record has anyway.)
    std::uint32_t undeclared = 0;
    std::size_t declared() const;  // the number of the others, which come first
};

namespace detail {
struct Body;
struct ValueAccess;
}  // namespace detail

// Sixteen bytes: numbers are held in place; text, bytes, arrays and the other objects in a block
// of their own, which copies of a Value share, with a count of their holders: a copy costs a
// count, whatever it holds, and a container a pickle holds in many places is held once.
// A Value still behaves as an independent copy: a container (list, tuple, dict, set) is copied
// on write. A non-const accessor (items(), as_dict(), set()) first gives this Value a block of
// its own when others hold the block (a copy of its slots, whose items stay shared the same
// way), and a Value that has handed out such a reference is copied that way, rather than
// shared, by every later copy made of it: what is written through the reference reaches this
// Value alone, and a container put into itself is a copy, never a cycle.
class Value {
public:
    enum class Kind : uint8_t {
        None,
        Bool,
        Int,
        Float,
        Str,
        Bytes,
        List,
        Tuple,
        Dict,
        Set,
        Array,
        Enum,
        Record
    };

    Value() noexcept { u_.i = 0; }  // None
    Value(std::nullptr_t) noexcept : Value() {}
    Value(bool b) noexcept : kind_(Kind::Bool) { u_.i = b ? 1 : 0; }
    Value(int i) noexcept : kind_(Kind::Int) { u_.i = i; }
    Value(long i) noexcept : kind_(Kind::Int) { u_.i = i; }
    Value(long long i) noexcept : kind_(Kind::Int) { u_.i = static_cast<int64_t>(i); }
    Value(unsigned i) noexcept : kind_(Kind::Int) { u_.i = static_cast<int64_t>(i); }
    Value(double d) noexcept : kind_(Kind::Float) { u_.d = d; }
    Value(float d) noexcept : kind_(Kind::Float) { u_.d = static_cast<double>(d); }
    Value(const char* s) : Value(Str{s}) {}
    Value(std::string s) : Value(Str{std::move(s)}) {}
    Value(std::string_view s) : Value(Str{std::string(s)}) {}
    Value(Str s);
    Value(Bytes b);
    Value(List l);
    Value(Tuple t);
    Value(Dict d);
    Value(Set s);
    Value(NdArray a);
    Value(EnumMember e);
    Value(Record r);

    Value(const Value& other);
    Value(Value&& other) noexcept : kind_(other.kind_), flags_(other.flags_), u_(other.u_) {
        other.kind_ = Kind::None;
        other.flags_ = 0;
    }
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value() {
        if (flags_ & kInBlock) release(u_.p);
    }

    static Value bytes(std::string data) { return Value(Bytes{std::move(data)}); }
    static Value list(std::vector<Value> items = {}) { return Value(List{std::move(items)}); }
    static Value tuple(std::vector<Value> items = {}) { return Value(Tuple{std::move(items)}); }
    // Like Python's dict() and set(): a later value of an equal key wins, duplicates are dropped,
    // and an unhashable key or item throws TypeError.
    static Value dict(std::vector<std::pair<Value, Value>> items = {});
    static Value set(std::vector<Value> items = {}, bool frozen = false);
    static Value enum_member(std::string class_path, std::string name, Value value);

    Kind kind() const { return kind_; }
    bool is_none() const { return kind() == Kind::None; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_int() const { return kind() == Kind::Int; }
    bool is_float() const { return kind() == Kind::Float; }
    bool is_number() const { return is_bool() || is_int() || is_float(); }
    bool is_str() const { return kind() == Kind::Str; }
    bool is_bytes() const { return kind() == Kind::Bytes; }
    bool is_list() const { return kind() == Kind::List; }
    bool is_tuple() const { return kind() == Kind::Tuple; }
    bool is_sequence() const { return is_list() || is_tuple(); }
    bool is_dict() const { return kind() == Kind::Dict; }
    bool is_set() const { return kind() == Kind::Set; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_enum() const { return kind() == Kind::Enum; }
    bool is_record() const { return kind() == Kind::Record; }

    // Typed access; each throws TypeError naming the actual kind when it does not match.
    bool as_bool() const;
    int64_t as_int() const;   // bool counts as int, like Python
    double as_float() const;  // int and bool promote
    const std::string& as_str() const;
    const std::string& as_bytes() const;
    const std::vector<Value>& items() const;  // list, tuple or set
    std::vector<Value>& items();              // copied on write (see above)
    const Dict& as_dict() const;
    Dict& as_dict();  // copied on write
    const Set& as_set() const;
    const NdArray& as_array() const;
    const EnumMember& as_enum() const;
    const Record& as_record() const;

    // Mapping helpers (dict only). get() returns nullptr when absent; at() throws KeyError with
    // the key's repr; set() replaces an existing key in place or appends.
    const Value* get(const Value& key) const;
    const Value& at(const Value& key) const;
    void set(Value key, Value value);
    bool contains(const Value& key) const;
    std::size_t size() const;  // len(): str (code points), bytes, list, tuple, dict, set

    // Python truthiness (bool(x)); an array is true when it has exactly one non-zero element,
    // and ambiguous arrays throw ValueError like numpy.
    bool truthy() const;

    // Python ==: 1 == 1.0 == True, list != tuple, dicts ignore order, sets ignore order; arrays
    // compare by dtype, shape and bytes (a single truth value, unlike numpy); records by
    // identity unless their class compares fields (see Record). Blocks it finds equal are
    // remembered for the call, so that values sharing blocks at many places (a chain whose every
    // level holds the one below twice) compare in work in proportion to their blocks.
    friend bool operator==(const Value& a, const Value& b);
    friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

    // Python's type name of the value ("int", "str", "ndarray", the record's class name, ...).
    std::string type_name() const;

private:
    friend struct detail::ValueAccess;

    // flags_: the payload is a block (u_.p); for a float, a float of its own identity (the
    // unpickler's NaN objects); the codecs' own objects, which never leave them.
    static constexpr uint8_t kInBlock = 1;
    static constexpr uint8_t kCodecObject = 2;
    static constexpr uint8_t kAbsent = 4;
    // A container whose block this Value has let be written through a reference: copies of it
    // copy the block rather than share it.
    static constexpr uint8_t kWritten = 8;

    static void release(detail::Body* body) noexcept;
    // The block of a container this Value alone holds, to be written (see kWritten).
    detail::Body* written();

    Kind kind_ = Kind::None;
    uint8_t flags_ = 0;
    union Payload {
        int64_t i;
        double d;
        detail::Body* p;
    } u_;
};

inline std::size_t Record::declared() const {
    return undeclared < fields.size() ? fields.size() - undeclared : 0;
}

static_assert(sizeof(Value) == 16);

// A hash of a dict key or set item with Python's contract: values that compare equal as keys
// (key_equal) hash equal (1, 1.0 and True alike). Kinds Python cannot hash (list, dict, set,
// ndarray) throw TypeError "unhashable type: '<type>'". Like every hash of what outside data
// chooses, it takes the process's seed (see hash_bytes). A block held at several places is hashed
// once a call, and text or bytes of 16 bytes or more keep their hash once worked out, as CPython's
// str does (see detail::kKeepsHashFrom).
std::size_t key_hash(const Value& value);
// The step key_hash folds a tuple's item hashes with.
std::size_t key_hash_combine(std::size_t seed, std::size_t item);
// Python's comparison of dict keys and set items: the same object (copies of one Value, one NaN
// the unpickler read), or ==, whose one rule for records (identity unless their class compares
// fields) is the one key_hash follows.
bool key_equal(const Value& a, const Value& b);

// Hashes of what a sender chooses (keys, names, indices) take a seed drawn at random once per
// process: keys that collide under one seed are scattered under another, so that no set of keys
// chosen in advance can make a table compare each key with every other. Text and bytes are hashed
// with SipHash-1-3, a word through a mix keyed with the seed.
std::size_t hash_bytes(std::string_view data);
std::size_t hash_word(uint64_t word);
// For unordered containers keyed by outside data.
struct SeededHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return hash_bytes(s); }
    std::size_t operator()(const std::string& s) const { return hash_bytes(s); }
    std::size_t operator()(uint64_t word) const { return hash_word(word); }
};

// What finding keys by hash has cost this thread so far: hash-table slots looked at and keys
// compared, by Value::dict, Value::set, dict and set equality, and the unpickler's dicts and sets
// (the YAML and JSON readers build theirs with Value::dict), and the holders the unpickler's count
// looks at to fold a finished part of a result; the containers that ==, key_hash, key_equal and
// the unpickler's comparison and hashing of keys went through item by item; the bytes of text and
// bytes they hashed and compared as keys; and the items the unpickler stepped through beyond its
// opcodes. Tests read the growth to show that the work stays in proportion to the keys, whatever
// they are (NaN included) and however much they share. The unpickler bounds the sum of what a
// read adds (see kUnpickleWorkPerByte).
struct KeyWork {
    std::size_t probes = 0;
    std::size_t comparisons = 0;
    std::size_t walked = 0;
    std::size_t hashed = 0;    // bytes
    std::size_t compared = 0;  // bytes
    std::size_t stepped = 0;
    std::size_t total() const {
        return probes + comparisons + walked + hashed + compared + stepped;
    }
};
KeyWork key_work();

// repr() as Python writes it: None, True, 3, 0.1, 1e+16, inf, nan, 'a', "it's", b'\x00', [1, 2],
// (1,), {'a': 1}, set(), {1, 2}, frozenset({1}), array([...], dtype=float32) in numpy's short
// form, <OutputType.Depth: 3>, and Record(field=value, ...).
std::string py_repr(const Value& value);
// The elements py_repr shows of an array, as numpy's repr does: all of them, but of an array of
// more than 1000, whose axes longer than six show their first and last three.
std::size_t repr_elements(const NdArray& a);
// Python's str() of a value: text without quotes, everything else as its repr.
std::string py_str(const Value& value);
// Shortest round-trip form of a double as Python's repr writes it ("0.1", "1e+16", "inf").
std::string py_float_repr(double d);

namespace detail {

// The block behind a Value: a count of its holders, what it holds, and what the unpickler notes
// of the objects it builds (marks, and how deep a container nests). A text or bytes block, which
// never nests, holds kKeepsHash in `height` where it keeps its hash (TextBodyOf).
struct Body {
    explicit Body(uint8_t k) : kind(k) {}
    // Blocks of the small bodies (text, containers) come from a per-thread store of freed ones.
    static void* operator new(std::size_t n);
    static void operator delete(void* p, std::size_t n) noexcept;
    std::atomic<uint32_t> refs{1};
    uint8_t kind;  // Value::Kind, or kOpaque
    uint8_t marks = 0;
    uint16_t height = 0;
};
inline constexpr uint8_t kOpaque = 0xff;  // a codec's own object (OpaqueBody)
// The block size of the small bodies (text, bytes, list, tuple, dict): they all take one.
inline constexpr std::size_t kSmallBody = 40;

template <class T>
struct BodyOf : Body {
    template <class... A>
    explicit BodyOf(Value::Kind k, A&&... a)
        : Body(static_cast<uint8_t>(k)), value{std::forward<A>(a)...} {}
    T value;
};
// Text and bytes of this many bytes or more keep their hash as a key (key_hash) once worked out,
// as CPython's str keeps its hash: a text used as a key again and again, or held at many places
// of one, is hashed once. Shorter ones cost little more to hash than to look the hash up. Their
// blocks are TextBodyOf, marked kKeepsHash; text never changes once made.
inline constexpr std::size_t kKeepsHashFrom = 16;
inline constexpr uint16_t kKeepsHash = 1;
template <class T>
struct TextBodyOf : BodyOf<T> {
    using BodyOf<T>::BodyOf;
    mutable std::atomic<std::size_t> hash{0};  // 0: not worked out yet
};
using LongStrBody = TextBodyOf<Str>;
using LongBytesBody = TextBodyOf<Bytes>;
inline Body* new_text_body(Str&& s) {
    if (s.text.size() < kKeepsHashFrom) return new BodyOf<Str>(Value::Kind::Str, std::move(s));
    Body* b = new LongStrBody(Value::Kind::Str, std::move(s));
    b->height = kKeepsHash;
    return b;
}
inline Body* new_text_body(Bytes&& s) {
    if (s.data.size() < kKeepsHashFrom) return new BodyOf<Bytes>(Value::Kind::Bytes, std::move(s));
    Body* b = new LongBytesBody(Value::Kind::Bytes, std::move(s));
    b->height = kKeepsHash;
    return b;
}
// The hash slot of a text or bytes block, or null where it keeps none.
inline std::atomic<std::size_t>* kept_text_hash(const Body* b) {
    if (b->height != kKeepsHash) return nullptr;
    return b->kind == static_cast<uint8_t>(Value::Kind::Str)
               ? &static_cast<const LongStrBody*>(b)->hash
               : &static_cast<const LongBytesBody*>(b)->hash;
}
// key_hash of text or bytes, `hashed` grown by the bytes hashed where it was not kept.
std::size_t work_out_text_hash(const Body* b, std::size_t& hashed);
inline std::size_t text_key_hash(const Body* b, std::size_t& hashed) {
    if (b->height != kKeepsHash) {
        const bool str = b->kind == static_cast<uint8_t>(Value::Kind::Str);
        const std::string& text = str ? static_cast<const BodyOf<Str>*>(b)->value.text
                                      : static_cast<const BodyOf<Bytes>*>(b)->value.data;
        hashed += text.size();
        return key_hash_combine(str ? 1 : 2, hash_bytes(text));
    }
    if (const std::size_t h = kept_text_hash(b)->load(std::memory_order_relaxed)) return h;
    return work_out_text_hash(b, hashed);
}

class KeyIndex;
struct NoKeptHash {};
// Containers carry one more word: a dict's, set's or record's index of its keys while the
// unpickler fills it, a tuple's hash once worked out. A set and a record carry a second one, their
// hash as a key once worked out (the unpickler's keys): an index may be gone by then, or serve
// still.
template <class T>
struct ContainerOf : Body {
    template <class... A>
    explicit ContainerOf(Value::Kind k, A&&... a)
        : Body(static_cast<uint8_t>(k)), value{std::forward<A>(a)...} {}
    ~ContainerOf();
    union {
        KeyIndex* index = nullptr;
        std::size_t hash;
    };
    [[no_unique_address]] std::conditional_t<std::is_same_v<T, Set> || std::is_same_v<T, Record>,
                                             std::size_t, NoKeptHash>
        kept_hash{};
    T value;
};
// An object only a codec knows (the unpickler's classes, dtypes, storages), held by Values that
// never leave it.
struct OpaqueBody : Body {
    OpaqueBody() : Body(kOpaque) {}
    virtual ~OpaqueBody() = default;
};

using FloatBody = BodyOf<double>;
using StrBody = BodyOf<Str>;
using BytesBody = BodyOf<Bytes>;
using ArrayBody = BodyOf<NdArray>;
using EnumBody = BodyOf<EnumMember>;
using ListBody = ContainerOf<List>;
using TupleBody = ContainerOf<Tuple>;
using DictBody = ContainerOf<Dict>;
using SetBody = ContainerOf<Set>;
using RecordBody = ContainerOf<Record>;

void destroy(Body* body) noexcept;
// A new block of the same container, its slots copied (the items they hold shared).
Body* copy_container(const Body* body);

// What the codecs see of a Value beyond its public face.
struct ValueAccess {
    static Body* body(const Value& v) { return (v.flags_ & Value::kInBlock) ? v.u_.p : nullptr; }
    template <class B>
    static auto& get(const Value& v) {
        return static_cast<B*>(v.u_.p)->value;
    }
    // Another holder of the same block, containers included: the unpickler's memo and stack
    // refer to one list as Python's do.
    static Value share(const Value& v) {
        Value out;
        out.kind_ = v.kind_;
        out.flags_ = v.flags_ & static_cast<uint8_t>(~Value::kWritten);
        out.u_ = v.u_;
        if (v.flags_ & Value::kInBlock) v.u_.p->refs.fetch_add(1, std::memory_order_relaxed);
        return out;
    }
    // share() and release() for a block only this thread can reach (the unpickler's own, while
    // it builds them): the count changes without the atomic step.
    static Value share_local(const Value& v) {
        Value out;
        out.kind_ = v.kind_;
        out.flags_ = v.flags_ & static_cast<uint8_t>(~Value::kWritten);
        out.u_ = v.u_;
        if (v.flags_ & Value::kInBlock) {
            std::atomic<uint32_t>& refs = v.u_.p->refs;
            refs.store(refs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
        return out;
    }
    static void release_local(Value& v) {
        if (v.flags_ & Value::kInBlock) {
            std::atomic<uint32_t>& refs = v.u_.p->refs;
            const uint32_t n = refs.load(std::memory_order_relaxed);
            if (n > 1) {
                refs.store(n - 1, std::memory_order_relaxed);
                v.kind_ = Value::Kind::None;
                v.flags_ = 0;
            }
        }
        v = Value();
    }
    // Takes over a block made with new (its count already 1).
    static Value adopt(Value::Kind kind, Body* body, bool codec_object = false) {
        Value out;
        out.kind_ = kind;
        out.flags_ =
            static_cast<uint8_t>(Value::kInBlock | (codec_object ? Value::kCodecObject : 0));
        out.u_.p = body;
        return out;
    }
    // A float of its own identity (Python's NaN objects: one is equal only to itself).
    static Value boxed_float(double d) {
        return adopt(Value::Kind::Float, new FloatBody(Value::Kind::Float, d));
    }
    static bool is_codec_object(const Value& v) { return v.flags_ & Value::kCodecObject; }
    // The memo's empty slots.
    static Value absent() {
        Value out;
        out.flags_ = Value::kAbsent;
        return out;
    }
    static bool is_absent(const Value& v) { return v.flags_ & Value::kAbsent; }
};

// Keys by hash, for finding equal ones among n in linear time: slots of a 32-bit part of each
// (mixed) hash and the key's position, probed in turn.
class KeyIndex {
public:
    KeyIndex() = default;
    explicit KeyIndex(std::size_t expected) { grow_for(expected); }
    std::size_t size() const { return used_; }
    // The bytes of a table for `n` entries.
    static std::size_t table_bytes(std::size_t n) { return slots_for(n) * sizeof(Slot); }
    // The bytes of the new table that `n` entries need, or 0 when they fit this one.
    std::size_t bytes_for(std::size_t n) const {
        return 2 * n > slots_.size() ? table_bytes(n) : 0;
    }
    // Room for `n` entries.
    void grow_for(std::size_t n);
    // The position of an entry added with `hash` that `same(position)` accepts.
    template <class Same>
    std::optional<std::size_t> find(std::size_t hash, Same&& same, KeyWork& work) const {
        if (slots_.empty()) return std::nullopt;
        const uint32_t tag = mix(hash);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
            ++work.probes;
            const Slot& s = slots_[i];
            if (s.at == 0) return std::nullopt;
            if (s.tag == tag) {
                ++work.comparisons;
                if (same(std::size_t{s.at - 1})) return std::size_t{s.at - 1};
            }
        }
    }
    // find(), and when nothing is found, `position` added with `hash` in the same walk: the
    // room for it must have been made (grow_for).
    template <class Same>
    std::optional<std::size_t> find_or_add(std::size_t hash, Same&& same, std::size_t position,
                                           KeyWork& work) {
        const uint32_t tag = mix(hash);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
            ++work.probes;
            Slot& s = slots_[i];
            if (s.at == 0) {
                s = Slot{tag, static_cast<uint32_t>(position + 1)};
                ++used_;
                return std::nullopt;
            }
            if (s.tag == tag) {
                ++work.comparisons;
                if (same(std::size_t{s.at - 1})) return std::size_t{s.at - 1};
            }
        }
    }
    // Adds a position.
    void add(std::size_t hash, std::size_t position) {
        if (2 * (used_ + 1) > slots_.size()) grow_for(used_ + 1);
        const uint32_t tag = mix(hash);
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = tag & mask;
        while (slots_[i].at != 0) i = (i + 1) & mask;
        slots_[i] = Slot{tag, static_cast<uint32_t>(position + 1)};
        ++used_;
    }

private:
    struct Slot {
        uint32_t tag = 0;
        uint32_t at = 0;  // position + 1; 0 for an empty slot
    };
    static std::size_t slots_for(std::size_t n) {
        std::size_t want = 8;
        while (want < 2 * n) want *= 2;  // at most half full
        return want;
    }
    static uint32_t mix(std::size_t h) {
        uint64_t x = h;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return static_cast<uint32_t>(x);
    }
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// Adds what a KeyWork counted to this thread's totals.
void add_key_work(const KeyWork& work);

template <class T>
ContainerOf<T>::~ContainerOf() {
    if constexpr (!std::is_same_v<T, List> && !std::is_same_v<T, Tuple>) delete index;
}

}  // namespace detail

inline void Value::release(detail::Body* body) noexcept {
    // A sole holder frees without the atomic step: nobody else can reach the block.
    if (body->refs.load(std::memory_order_acquire) == 1 ||
        body->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        detail::destroy(body);
}

inline Value::Value(const Value& other) : kind_(other.kind_), flags_(other.flags_), u_(other.u_) {
    if (!(flags_ & kInBlock)) return;
    if (flags_ & kWritten) [[unlikely]] {
        flags_ &= static_cast<uint8_t>(~kWritten);
        u_.p = detail::copy_container(other.u_.p);
    } else {
        u_.p->refs.fetch_add(1, std::memory_order_relaxed);
    }
}

inline Value& Value::operator=(Value&& other) noexcept {
    if (this == &other) return *this;
    // Take the other first: it may live inside what this value releases.
    const Kind kind = other.kind_;
    const uint8_t flags = other.flags_;
    const Payload u = other.u_;
    other.kind_ = Kind::None;
    other.flags_ = 0;
    if (flags_ & kInBlock) release(u_.p);
    kind_ = kind;
    flags_ = flags;
    u_ = u;
    return *this;
}

inline Value& Value::operator=(const Value& other) {
    if (this != &other) *this = Value(other);
    return *this;
}

}  // namespace tavex
