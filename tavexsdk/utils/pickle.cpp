#include "utils/pickle.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "utils/boundedBuffer.h"
#include "utils/errors.h"
#include "utils/pytext.h"
#include "utils/utf8.h"
#include "utils/valueBlocks.h"

namespace tavex {

namespace {

// Opcodes of protocols 0 to 5.
enum Op : uint8_t {
    kMark = '(',
    kStop = '.',
    kPop = '0',
    kPopMark = '1',
    kDup = '2',
    kFloat = 'F',
    kInt = 'I',
    kBinInt = 'J',
    kBinInt1 = 'K',
    kLong = 'L',
    kBinInt2 = 'M',
    kNone = 'N',
    kPersId = 'P',
    kBinPersId = 'Q',
    kReduce = 'R',
    kString = 'S',
    kBinString = 'T',
    kShortBinString = 'U',
    kUnicode = 'V',
    kBinUnicode = 'X',
    kAppend = 'a',
    kBuild = 'b',
    kGlobal = 'c',
    kDict = 'd',
    kEmptyDict = '}',
    kAppends = 'e',
    kGet = 'g',
    kBinGet = 'h',
    kInst = 'i',
    kLongBinGet = 'j',
    kList = 'l',
    kEmptyList = ']',
    kObj = 'o',
    kPut = 'p',
    kBinPut = 'q',
    kLongBinPut = 'r',
    kSetItem = 's',
    kTuple = 't',
    kEmptyTuple = ')',
    kSetItems = 'u',
    kBinFloat = 'G',
    kBinBytes = 'B',
    kShortBinBytes = 'C',
    kProto = 0x80,
    kNewObj = 0x81,
    kExt1 = 0x82,
    kExt2 = 0x83,
    kExt4 = 0x84,
    kTuple1 = 0x85,
    kTuple2 = 0x86,
    kTuple3 = 0x87,
    kNewTrue = 0x88,
    kNewFalse = 0x89,
    kLong1 = 0x8a,
    kLong4 = 0x8b,
    kShortBinUnicode = 0x8c,
    kBinUnicode8 = 0x8d,
    kBinBytes8 = 0x8e,
    kEmptySet = 0x8f,
    kAddItems = 0x90,
    kFrozenSet = 0x91,
    kNewObjEx = 0x92,
    kStackGlobal = 0x93,
    kMemoize = 0x94,
    kFrame = 0x95,
    kByteArray8 = 0x96,
    kNextBuffer = 0x97,
    kReadonlyBuffer = 0x98,
};

constexpr int kHighestProtocol = 5;
constexpr std::size_t kMaxDims = 64;  // numpy's own limit

// ---------------------------------------------------------------------------------------------
// Allow-list of kit classes

// A record class's declared fields, shared with every record the unpickler makes of it.
using FieldList = std::shared_ptr<const std::vector<std::string>>;

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::vector<std::pair<std::string, Value>>, std::less<>> enums;
    std::map<std::string, FieldList> records;
    std::set<std::string> compare_fields;  // record classes that define equality
};

Registry& registry() {
    static Registry r;
    return r;
}

bool is_enum_class(const std::string& path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.enums.count(path) != 0;
}

FieldList record_fields(const std::string& path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.records.find(path);
    return it == r.records.end() ? nullptr : it->second;
}

bool record_compares_fields(const std::string& path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.compare_fields.count(path) != 0;
}

// The member of a registered enumeration with the given name, or with the given value when
// `name` is null.
std::optional<Value> find_enum_member(std::string_view path, const std::string_view* name,
                                      const Value* value) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.enums.find(path);
    if (it == r.enums.end()) return std::nullopt;
    for (const auto& [member, member_value] : it->second) {
        if (name ? member == *name : member_value == *value)
            return Value::enum_member(std::string(path), member, member_value);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Text helpers

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::size_t utf8_size(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Protocol 0 text: latin-1 bytes with \uXXXX and \UXXXXXXXX escapes ("raw-unicode-escape"). The
// size of the UTF-8 text, which is written to `out` when given: a first call without it checks
// the text and tells what to charge and reserve before anything is allocated.
std::size_t decode_raw_unicode_escape(std::string_view s, std::string* out) {
    std::size_t n = 0;
    const auto put = [&](char32_t cp) {
        n += utf8_size(cp);
        if (out) utf8::append(*out, cp);
    };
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

// ---------------------------------------------------------------------------------------------
// The unpickler's objects. A Python object is a Value whose block is shared as Python shares the
// object: the memo, the stack and the containers that hold one list hold the same block, so a
// list memoised empty and appended to afterwards is seen filled by all of them, and an object
// nothing refers to any more is freed at once. Classes, dtypes and storages are blocks of the
// unpickler's own, which a result may not hold.

using Access = detail::ValueAccess;
using detail::Body;
using Kind = Value::Kind;

// Marks on the blocks the unpickler builds.
constexpr uint8_t kInContainer = 1;  // put into a container at least once
constexpr uint8_t kSuspect = 2;      // a container that may close a cycle: one of suspects_
constexpr uint8_t kHashed = 4;       // a tuple or frozenset whose hash its block keeps
constexpr uint8_t kStub = 8;         // an array of numpy's _reconstruct, waiting for its state
constexpr uint8_t kReached = 16;     // reached from the result
// Marks of the count of what a read needs (see Unpickler::count):
constexpr uint8_t kPhantom = 32;    // text or bytes whose content was not copied
constexpr uint8_t kHasFolded = 64;  // a list or dict some of whose items were folded
constexpr uint8_t kMerged = 128;    // a dict whose folded values were merged into one
constexpr uint8_t kNoFold = kStub;  // a container a fold went through and failed (stubs hold none)

// Containers of more keys than this find them through an index of their hashes.
constexpr std::size_t kIndexFrom = 8;

// What the allocator takes for a block of n bytes (glibc: a word of header, 16-byte steps, at
// least 32): what the budget charges for each block the unpickler allocates.
constexpr std::size_t block_cost(std::size_t n) {
    return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15});
}
// What a body of n bytes takes (the small ones share one block size).
constexpr std::size_t body_cost(std::size_t n) {
    return block_cost(n <= detail::kSmallBody ? detail::kSmallBody : n);
}
// The heap part of a string of n bytes (short ones live inside the string).
constexpr std::size_t text_cost(std::size_t n) { return n > 15 ? block_cost(n + 1) : 0; }

enum class Callable {
    Reconstruct,    // numpy's _reconstruct(ndarray, shape, typecode), filled by BUILD
    NdArrayType,    // numpy.ndarray, only as _reconstruct's argument
    DTypeType,      // numpy.dtype(descr, align, copy)
    Scalar,         // numpy's scalar(dtype, bytes)
    FromBuffer,     // numpy's _frombuffer(buffer, dtype, shape, order), protocol 5
    OrderedDict,    // collections.OrderedDict
    SetType,        // set(iterable), protocols < 4
    FrozenSetType,  // frozenset(iterable), protocols < 4
    ByteArray,      // bytearray(...), protocols < 5
    BytesType,      // bytes(), empty bytes in protocols < 3
    CodecsEncode,   // _codecs.encode(text, "latin1"), bytes in protocols < 3
    Reconstructor,  // copyreg._reconstructor(cls, object, None), instances in protocols < 2
    ObjectType,     // builtins.object, only as _reconstructor's argument
    GetAttr,        // getattr(EnumClass, "Member"), enum members as recent Pythons write them
    EnumClass,      // a registered enumeration: Class(value)
    RecordClass,    // a registered record class: NEWOBJ, then BUILD
    // Weights mode only:
    TorchStorage,    // torch.<Type>Storage, only inside a storage's persistent id
    RebuildTensor,   // torch._utils._rebuild_tensor_v2(storage, offset, size, stride, ...)
    RebuildParam,    // torch._utils._rebuild_parameter(tensor, requires_grad, hooks)
    RestoreTypeTag,  // torch.jit._pickle.restore_type_tag(value, type text)
};

struct Object : detail::OpaqueBody {
    enum class Type { Global, DType, Storage, Folded };
    explicit Object(Type t) : type(t) {}
    const Type type;
};
// A class or function the pickle names; looked up once per path, as Python's find_class gives
// the same object each time.
struct GlobalObject : Object {
    static constexpr Type kType = Type::Global;
    GlobalObject(Callable c, std::string p, FieldList f)
        : Object(kType),
          what(c),
          path(std::move(p)),
          fields(std::move(f)),
          compares_fields(what == Callable::RecordClass && record_compares_fields(path)) {}
    Callable what;
    std::string path;
    FieldList fields;  // a record class's declared fields
    bool compares_fields;
};
struct DTypeObject : Object {
    static constexpr Type kType = Type::DType;
    explicit DTypeObject(DType d, bool big) : Object(kType), dtype(d), big_endian(big) {}
    DType dtype;
    bool big_endian;  // numpy's '>' byte order: the data is swapped on reading
};
// A tensor storage of a weight file: `numel` elements of `dtype` in `data`. `held` is the
// storage's own copy of `data`, made when a tensor first views a stretch of it in place.
struct StorageObject : Object {
    static constexpr Type kType = Type::Storage;
    StorageObject(DType d, std::string_view bytes, uint64_t n)
        : Object(kType), dtype(d), data(bytes), numel(n) {}
    DType dtype;
    std::string_view data;
    uint64_t numel;
    std::shared_ptr<uint8_t> held;
    bool counted = false;  // the count's: its copy was charged
};

// What the count of a read's needs keeps of a finished part of the result that nothing but its
// container can reach any more: what the checks of the whole result find in it. A list keeps one
// for all its folded items, which then sum up there; a dict one per folded value.
struct FoldedObject : Object {
    static constexpr Type kType = Type::Folded;
    FoldedObject(uint8_t k, uint16_t h) : Object(kType), folded_kind(k), body_height(h) {}
    uint8_t folded_kind;   // of the container it stands for
    uint16_t body_height;  // that container's height as the reader noted it
    std::size_t logical = 0, copy = 0, height = 0;  // its measure (logical less one slot each)
    std::size_t settle = 0;  // what copying shared containers inside it takes
    std::size_t orders = 0;  // what putting records inside it in order takes
    bool any_shared = false;
};

template <class T>
T* object_as(const Value& v) {
    if (!Access::is_codec_object(v)) return nullptr;
    auto* o = static_cast<Object*>(Access::body(v));
    return o->type == T::kType ? static_cast<T*>(o) : nullptr;
}

template <class B>
B& block(const Value& v) {
    return *static_cast<B*>(Access::body(v));
}

// Kinds whose blocks hold other objects, and so may be part of a cycle.
bool holds_objects(const Body* b) {
    return b->kind >= static_cast<uint8_t>(Kind::List) &&
           b->kind <= static_cast<uint8_t>(Kind::Record) &&
           b->kind != static_cast<uint8_t>(Kind::Array) &&
           b->kind != static_cast<uint8_t>(Kind::Enum);
}

template <class T>
T load_scalar(std::string_view bytes) {
    T v;
    std::memcpy(&v, bytes.data(), sizeof(T));
    return v;
}

// numpy's float16 scalar as the float CPython reads it: widened bit by bit, as numpy widens it,
// so that a NaN keeps its payload and a signalling NaN stays signalling (a conversion through
// the processor's float sets its quiet bit).
double half_to_double(uint16_t h) {
    const uint64_t sign = static_cast<uint64_t>(h & 0x8000u) << 48;
    const uint32_t exp = (h >> 10) & 0x1f;
    uint64_t mant = h & 0x3ffu;
    uint64_t bits = sign;
    if (exp == 0x1f) {
        bits |= 0x7ff0000000000000ULL | (mant << 42);
    } else if (exp != 0) {
        bits |= (static_cast<uint64_t>(exp + 1023 - 15) << 52) | (mant << 42);
    } else if (mant != 0) {  // subnormal: normalised
        int e = -1;
        do {
            ++e;
            mant <<= 1;
        } while ((mant & 0x400u) == 0);
        bits |= (static_cast<uint64_t>(1023 - 15 - e) << 52) | ((mant & 0x3ffu) << 42);
    }
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

double scalar_float(DType dtype, std::string_view bytes) {
    if (dtype == DType::F16) return half_to_double(load_scalar<uint16_t>(bytes));
    NdArray a(dtype, {});
    std::memcpy(a.data(), bytes.data(), bytes.size());
    return a.at_flat(0);
}

std::size_t add_saturated(std::size_t a, std::size_t b) {
    std::size_t sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::size_t>::max() : sum;
}

// The element type of a tensor library's typed storage class, by its path.
std::optional<DType> torch_storage_dtype(std::string_view path) {
    static const std::map<std::string, DType, std::less<>> kStorages = {
        {"torch.FloatStorage", DType::F32}, {"torch.DoubleStorage", DType::F64},
        {"torch.HalfStorage", DType::F16},  {"torch.LongStorage", DType::I64},
        {"torch.IntStorage", DType::I32},   {"torch.ShortStorage", DType::I16},
        {"torch.CharStorage", DType::I8},   {"torch.ByteStorage", DType::U8},
        {"torch.BoolStorage", DType::Bool},
    };
    if (auto it = kStorages.find(path); it != kStorages.end()) return it->second;
    return std::nullopt;
}

// The unpickler's stack: its slots stay made (None when free), so that a push moves a value into
// place.
class Stack {
public:
    std::size_t size() const { return size_; }
    Value& operator[](std::size_t i) { return slots_[i]; }
    Value& back() { return slots_[size_ - 1]; }
    Value* begin() { return slots_.data(); }
    Value* end() { return slots_.data() + size_; }
    std::size_t room() const { return slots_.size(); }
    void make_room(std::size_t n) {
        if (slots_.size() < n) slots_.resize(n);
    }
    void push(Value&& v) { slots_[size_++] = std::move(v); }
    Value take_back() { return std::move(slots_[--size_]); }
    void pop_back() { slots_[--size_] = Value(); }
    void resize(std::size_t n) {  // n <= size()
        while (size_ > n) slots_[--size_] = Value();
    }
    void clear() { resize(0); }
    std::vector<Value>& slots() { return slots_; }

private:
    std::vector<Value> slots_;
    std::size_t size_ = 0;
};

// The stack, mark stack and memo of the last read on a thread, emptied and kept for the next
// read there: their memory stays the process's, so that a thread that reads message after message
// does not get fresh pages from the system for them each time. Only room of ordinary messages is
// kept: a thread that once read a large pickle gives its room back after that read, as no budget
// sees what it keeps. What a read charges for them does not depend on what was kept.
struct Scratch {
    std::vector<Value> stack, memo, list;
    std::vector<std::size_t> marks;
};
thread_local Scratch t_scratch;
constexpr std::size_t kKeepAtMost = std::size_t{1} << 20;  // bytes of each

template <class T>
void keep(std::vector<T>& used, std::vector<T>& kept) {
    used.clear();
    if (used.capacity() * sizeof(T) <= kKeepAtMost && used.capacity() > kept.capacity())
        used.swap(kept);
}

// What the result stands for (each reference to a shared object counted in full, as the value
// reads to whoever walks it), what copying its shared containers would allocate, and how deep
// it nests.
struct Extent {
    std::size_t logical = 0;
    std::size_t copy = 0;
    std::size_t height = 0;
};

// A read refused for size while it reads: what it would have reached.
struct OverBudget {
    std::size_t needed;
};
// The count of what a read needs stopped short: its work or its own memory ran out, or it met
// what it cannot count without the content it does not keep, or the pickle is malformed.
struct CountStopped {};

// What a count of a read's needs found.
struct Needs {
    std::size_t bytes = 0;
    bool exact = false;  // false: at least `bytes`
    const char* why = "reading it needs";
};

class Unpickler {
public:
    // `counting`: the read is not made, only what it would charge worked out (see count()).
    Unpickler(std::string_view data, const UnpickleLimits& limits, const TorchRecordFn* records,
              const TorchRecordSizeFn* record_sizes, ByteBudget* budget, const char* what,
              const char* limits_name, bool counting = false)
        : in_(data),
          limits_(limits),
          torch_records_(records),
          record_sizes_(record_sizes),
          own_budget_(limits.max_bytes),
          budget_(budget && !counting ? *budget : own_budget_),
          what_(what),
          limits_name_(limits_name),
          counting_(counting) {
        stack_.slots().swap(t_scratch.stack);
        marks_.swap(t_scratch.marks);
        memo_.swap(t_scratch.memo);
        list_room_.swap(t_scratch.list);
    }
    ~Unpickler();
    Unpickler(const Unpickler&) = delete;
    Unpickler& operator=(const Unpickler&) = delete;

    Value load();
    // What a read of the whole pickle with no limit would charge (the figure a read at that
    // limit needs), worked out without making the read: the same steps, charged alike, but
    // text, bytes and arrays of any size are not copied, memo entries go once no later opcode
    // gets them, and a finished part of the result that only its container reaches is folded
    // into what the checks of the whole need of it. So its memory stays within `memory` and its
    // steps within `work`; past either, or on what it cannot count, it stops with what it
    // counted so far.
    Needs count(std::size_t memory, std::size_t work);

private:
    // Input. Reads inside a frame may not run past its end, as in CPython.
    std::string_view read(uint64_t n) {
        const std::size_t end = in_frame_ ? frame_end_ : in_.size();
        if (pos_ < end && n <= end - pos_) {
            std::string_view out(in_.data() + pos_, static_cast<std::size_t>(n));
            pos_ += static_cast<std::size_t>(n);
            return out;
        }
        return read_at_end(n);
    }
    // A read that meets the end of the frame or of the data.
    std::string_view read_at_end(uint64_t n) {
        if (in_frame_) {
            if (pos_ == frame_end_) {
                in_frame_ = false;  // the frame is used up; what follows is unframed
            } else if (n > frame_end_ - pos_) {
                throw DecodeError("pickle exhausted before end of frame");
            }
        }
        if (n > in_.size() - pos_) throw DecodeError("pickle data was truncated");
        std::string_view out = in_.substr(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return out;
    }
    uint8_t read_byte() {
        if (pos_ < (in_frame_ ? frame_end_ : in_.size())) return static_cast<uint8_t>(in_[pos_++]);
        return static_cast<uint8_t>(read(1)[0]);
    }
    template <class T>
    T read_le() {
        std::string_view b = read(sizeof(T));
        T v = 0;
        for (std::size_t i = sizeof(T); i-- > 0;)
            v = static_cast<T>((v << 8) | static_cast<uint8_t>(b[i]));
        return v;
    }
    // The 4-byte lengths of the oldest opcodes are signed.
    uint64_t read_signed_length(const char* opcode) {
        const auto n = static_cast<int32_t>(read_le<uint32_t>());
        if (n < 0) throw DecodeError(std::string(opcode) + " pickle has negative byte count");
        return static_cast<uint64_t>(n);
    }
    std::string_view read_line();
    void start_frame();

    // Memory. Everything the unpickler allocates is charged before it is allocated, and nothing
    // is refunded when it is freed, so that what a pickle makes and drops is bounded too.
    void charge(std::size_t n) {
        if (n > budget_.remaining()) [[unlikely]]
            over_budget(n);
        budget_.charge(n, what_);
    }
    // Refuses the charge. In count mode, its budget ends where what the count holds would pass
    // `memory_`, and is moved on as far as what it has freed since allows.
    void over_budget(std::size_t n) {
        if (!counting_) refuse_size(add_saturated(budget_.used(), n));
        const std::size_t used = budget_.used();
        if (add_saturated(used, n) > count_limit()) throw CountStopped{};
        own_budget_ = ByteBudget(count_limit());
        own_budget_.charge(used, what_);
    }
    // Count mode: what it holds is what it charged, but for what it did not copy and what it
    // freed, and with its own notes (see hold), which the read does not have.
    std::size_t count_limit() const {
        const std::size_t room = add_saturated(add_saturated(memory_, uncopied_), freed_);
        return room > notes_ ? room - notes_ : 0;
    }
    void hold(std::size_t n) {
        notes_ = add_saturated(notes_, n);
        if (budget_.used() > count_limit()) throw CountStopped{};
    }
    // A charge for content that the count does not copy.
    void charge_uncopied(std::size_t n) {
        if (!counting_) return charge(n);
        uncopied_ = add_saturated(uncopied_, n);
        charge(n);
    }
    // Count mode: a buffer given up for a larger one.
    void regrown(std::size_t bytes) {
        if (counting_) freed_ += bytes;
    }
    // Count mode: a step of work beyond reading an opcode (which the input's size bounds), of
    // which there may be no more than `step_limit_`, the slots its indexes of keys probed
    // included (every key hashed or compared is a step of its own).
    void step(std::size_t n = 1) {
        if (counting_ && add_saturated(steps_ += n, work_.probes) > step_limit_)
            throw CountStopped{};
    }
    [[noreturn]] void refuse_size(std::size_t needed, const char* why = "reading it needs",
                                  bool exact = false);
    // The stacks and the memo grow as the pickle asks: a flood of MARK, DUP or MEMOIZE opcodes
    // builds no object, yet costs memory. `charged`: the room charged so far, which the vector
    // may have had already (kept from an earlier read).
    template <class T>
    void make_room(std::vector<T>& v, std::size_t& charged) {
        if (v.size() < charged) return;
        const std::size_t next = std::max<std::size_t>(2 * charged, 16);
        charge(block_cost(next * sizeof(T)));  // the new buffer; its predecessor is freed
        if (charged) regrown(block_cost(charged * sizeof(T)));
        charged = next;
        if (v.capacity() < next) v.reserve(next);
    }
    // Room for `extra` more items in a container, grown geometrically from its real size.
    template <class T>
    void grow(std::vector<T>& v, std::size_t extra) {
        const std::size_t need = v.size() + extra;
        if (need <= v.capacity()) return;
        const std::size_t next = std::max(need, 2 * v.capacity());
        charge(block_cost(next * sizeof(T)));
        if (v.capacity()) regrown(block_cost(v.capacity() * sizeof(T)));
        v.reserve(next);
    }

    void grow_list(const Value& list, std::vector<Value>& items, std::size_t extra);
    void return_list_room();

    // New objects, charged.
    Value text(std::string_view s) {
        if (s.size() > kUncopiedFrom && counting_) return uncopied(Kind::Str, s.size(), s);
        charge(body_cost(sizeof(detail::StrBody)) + text_cost(s.size()));
        return Access::adopt(Kind::Str, new detail::StrBody(Kind::Str, std::string(s)));
    }
    // Protocol 0 text: its size worked out and charged first, then decoded once into a block of
    // that size, so that the line's length bounds what it costs.
    Value decoded_text(std::string_view line,
                       std::size_t (*decode)(std::string_view, std::string*)) {
        const std::size_t n = decode(line, nullptr);
        if (counting_ && n > kUncopiedFrom) return uncopied(Kind::Str, n, {});
        charge(body_cost(sizeof(detail::StrBody)) + text_cost(n));
        std::string s;
        s.reserve(n);
        decode(line, &s);
        return Value(Str{std::move(s)});
    }
    Value bytes(std::string_view s) {
        if (s.size() > kUncopiedFrom && counting_) return uncopied(Kind::Bytes, s.size(), {});
        charge(body_cost(sizeof(detail::BytesBody)) + text_cost(s.size()));
        return Value::bytes(std::string(s));
    }
    // Count mode: text or bytes charged as the read charges them, but only their size kept (and,
    // for text whose UTF-8 is the input's, where it is).
    Value uncopied(Kind kind, std::size_t size, std::string_view utf8) {
        charge(body_cost(sizeof(detail::StrBody)));
        charge_uncopied(text_cost(size));
        return phantom(kind, size, utf8);
    }
    Value phantom(Kind kind, std::size_t size, std::string_view utf8) {
        Value v = kind == Kind::Str ? Value(Str{}) : Value::bytes({});
        Body* b = Access::body(v);
        b->marks |= kPhantom;
        phantoms_[b] = {size, utf8};
        return v;
    }
    // The size of text or bytes, kept or not.
    std::size_t content_size(const Value& v) const {
        const Body* b = Access::body(v);
        if (b->marks & kPhantom) return phantoms_.at(b).size;
        return v.kind() == Kind::Str ? Access::get<detail::StrBody>(v).text.size()
                                     : Access::get<detail::BytesBody>(v).data.size();
    }
    // Count mode: the content of text or bytes is needed, which the count may not have kept.
    void need_content(const Value& v) const {
        if (counting_ && Access::body(v) && (Access::body(v)->marks & kPhantom))
            throw CountStopped{};
    }
    // A float; a NaN is an object of its own, equal only to itself as a key.
    Value number(double d) {
        if (!std::isnan(d)) return Value(d);
        charge(body_cost(sizeof(detail::FloatBody)));
        return Access::boxed_float(d);
    }
    Value new_list(std::vector<Value> items = {}) {
        charge(body_cost(sizeof(detail::ListBody)));
        return Value(List{std::move(items)});
    }
    Value new_tuple(std::vector<Value> items) {
        charge(body_cost(sizeof(detail::TupleBody)));
        return Value(Tuple{std::move(items)});
    }
    Value new_dict() {
        charge(body_cost(sizeof(detail::DictBody)));
        return Value(Dict{});
    }
    Value new_set(bool frozen) {
        charge(body_cost(sizeof(detail::SetBody)));
        return Value(Set{{}, frozen});
    }
    Value new_array(NdArray a) {
        charge(body_cost(sizeof(detail::ArrayBody)) +
               block_cost(a.shape().size() * sizeof(int64_t)));
        return Value(std::move(a));
    }
    template <class T, class... A>
    Value new_object(A&&... args) {
        charge(body_cost(sizeof(T)));
        return Access::adopt(Kind::None, new T(std::forward<A>(args)...), true);
    }

    // The stack.
    [[gnu::always_inline]] void push(Value&& v) {
        if (stack_.size() == stack_room_) grow_stack();
        stack_.push(std::move(v));
    }
    void grow_stack() {
        const std::size_t next = std::max<std::size_t>(2 * stack_room_, 16);
        charge(block_cost(next * sizeof(Value)));
        if (stack_room_) regrown(block_cost(stack_room_ * sizeof(Value)));
        stack_room_ = next;
        stack_.make_room(next);
    }
    void push_mark() {
        make_room(marks_, marks_room_);
        marks_.push_back(stack_.size());
    }
    std::size_t base() const { return marks_.empty() ? 0 : marks_.back(); }
    Value pop();
    Value& top();
    // The start of the items above the last mark, which is dropped (the items stay).
    std::size_t pop_mark();
    // The items from `start` on, moved out of the stack.
    std::vector<Value> take_from(std::size_t start);
    Value memo_get(uint64_t index);
    void clear_memo() {
        for (Value& v : memo_) Access::release_local(v);
        for (auto& [index, v] : far_memo_) Access::release_local(v);
        memo_.clear();
        far_memo_.clear();
    }
    void memo_put(uint64_t index) {
        memo_store(index);
        if (scanned_) [[unlikely]]
            forget_if_unused(index);
    }
    void memo_store(uint64_t index);
    void forget_if_unused(uint64_t index);

    // Containers. A container that gets an item is marked a suspect when that item may reach it:
    // only then can a cycle close, which the kit refuses, and which must be broken to be freed.
    // Also notes how deep the container nests, and what its value needs looked at once read.
    [[gnu::always_inline]] void into(const Value& container, const Value& item) {
        Body* c = Access::body(container);
        Body* b = Access::body(item);
        if (b && (holds_objects(b) || Access::is_codec_object(item) || (b->marks & kStub))) {
            into_object(c, container, b);
        } else if (c->height == 0) {
            c->height = 1;
        }
    }
    void into_object(Body* c, const Value& container, Body* b) {
        uint16_t height = 1;
        if (holds_objects(b)) {
            into_container(container, b);
            height = b->height == UINT16_MAX ? b->height : static_cast<uint16_t>(b->height + 1);
        } else if (const auto* f = folded(b)) {  // as the container it stands for
            into_container(container, b);
            height = f->body_height == UINT16_MAX ? f->body_height
                                                  : static_cast<uint16_t>(f->body_height + 1);
        } else {
            tree_ = false;  // classes, storages or unbuilt arrays in a container: looked at
        }
        if (c->height < height) c->height = height;
    }
    void into_container(const Value& container, Body* item);
    // The memo and DUP give another path to an object: to a container, the result may no
    // longer be a tree; to text, bytes or an array, the value grows by what the object stands for.
    Value share(const Value& v) {
        if (const Body* b = Access::body(v)) {
            if (holds_objects(b)) {
                tree_ = false;
            } else {
                std::size_t stands_for = sizeof(Value);
                if (v.kind() == Kind::Str || v.kind() == Kind::Bytes)
                    stands_for += content_size(v);
                else if (v.kind() == Kind::Array)
                    stands_for += v.as_array().shape().size() * sizeof(int64_t);
                shared_ = add_saturated(shared_, stands_for);
            }
        }
        return Access::share_local(v);
    }
    std::size_t hash_key(const Value& key, std::size_t depth = 0);
    bool same_key(const Value& a, const Value& b, std::size_t depth = 0);
    static bool known_hash_differs(const Value& v, std::size_t hash);
    template <class Items, class KeyOf>
    std::optional<std::size_t> find_key(const detail::KeyIndex* index, const Items& items,
                                        std::size_t hash, const Value& key, KeyOf key_of);
    template <class B, class KeyOf>
    void reserve_index(B& body, std::size_t n, std::size_t known, KeyOf key_of);
    template <class B, class KeyOf>
    void index_key(B& body, std::size_t hash, KeyOf key_of);
    static const FoldedObject* folded(const Body* b) {
        if (b->kind != detail::kOpaque) return nullptr;
        const auto* o = static_cast<const Object*>(static_cast<const detail::OpaqueBody*>(b));
        return o->type == Object::Type::Folded ? static_cast<const FoldedObject*>(o) : nullptr;
    }
    void fold(const Value& container, Value& slot);
    static void merge_into(FoldedObject& f, std::size_t logical, std::size_t copy,
                           std::size_t height, std::size_t settle, std::size_t orders,
                           bool any_shared);
    void merge_folds(const Value& dict);
    bool scan_gets();
    uint32_t* gets_left(uint64_t index);
    void set_item(const Value& dict, Value key, Value value);
    void set_items(const Value& dict, std::size_t start);     // pairs from stack_[start] on
    void reserve_items(const Value& set, std::size_t extra);  // room for a batch of items
    void add_item(const Value& set, Value item);
    void set_attr(const Value& record, const std::string& name, Value value);
    void set_record_state(const Value& record, const Value& state);
    void check_key_depth(std::size_t depth);

    // Typed views of arguments from the input; each refuses anything else.
    const std::string& str_arg(const Value& v, const char* what);
    const std::string& bytes_arg(const Value& v, const char* what);
    const std::vector<Value>& seq_arg(const Value& v, const char* what);
    const DTypeObject& dtype_arg(const Value& v);
    std::vector<int64_t> shape_arg(const Value& v);
    bool is_callable(const Value& v, Callable c) const {
        const auto* g = object_as<GlobalObject>(v);
        return g && g->what == c;
    }

    Value resolve_global(std::string_view module, std::string_view name);
    Value global_object(std::string path, Callable what, FieldList fields = nullptr);
    Value enum_member(std::string_view cls, const std::string_view* name, const Value* value);
    Value call(const Value& callable, const std::vector<Value>& args);
    Value new_record(const Value& cls, const Value* args);
    Value instantiate(const Value& cls, const std::vector<Value>& args);
    void build(Value& obj, const Value& state);
    NdArray make_array(const DTypeObject& dtype, const std::vector<int64_t>& shape,
                       const Value& data, bool fortran);
    NdArray array_from_state(const Value& state);
    Value latin1_bytes(const Value& text);
    Value decode_long(std::string_view bytes);
    Value torch_storage(const Value& pid);
    Value rebuild_tensor(const std::vector<Value>& args);

    // The result: its extent checked, its shared containers copied, records in their declared
    // order, and the indexes of keys freed.
    Value finish(Value result);
    Extent measure(const Value& v, std::size_t depth);
    void settle(Value& v);
    std::size_t settle_cost(const Value& v, std::unordered_map<const Body*, uint32_t>& refs_left,
                            std::unordered_set<const Body*>& records);
    std::size_t list_room_cost() const;
    std::optional<std::vector<std::size_t>> record_order(const detail::RecordBody& r);
    FieldList declared_fields(const std::string& path);
    void break_cycles(bool keep_reached);
    // Breaks the cycles nothing refers to any more, as they pile up: a pickle that makes and
    // drops them over and over holds little, as it does in CPython, whose collector frees them.
    void collect_cycles_when_due() {
        if (budget_.used() - used_at_collect_ >= collect_after_) collect_cycles();
    }
    void collect_cycles();

    std::string_view in_;
    std::size_t pos_ = 0;
    bool in_frame_ = false;
    std::size_t frame_end_ = 0;
    UnpickleLimits limits_;
    const TorchRecordFn* torch_records_;  // weights mode when set
    const TorchRecordSizeFn* record_sizes_;
    ByteBudget own_budget_;
    ByteBudget& budget_;  // the caller's, shared with the stages around this decode, or our own
    const char* what_;
    const char* limits_name_;
    KeyWork work_;

    Stack stack_;
    std::vector<std::size_t> marks_;
    std::vector<Value> memo_;  // by index, absent where never set
    std::size_t stack_room_ = 0, marks_room_ = 0, memo_room_ = 0, suspects_room_ = 0;
    // A long list grows in the room kept from the last read instead of in fresh blocks of twice
    // its size, time and again (each of whose pages the system hands over anew); once read, it
    // is copied into a block of its own size, and the room kept again.
    static constexpr std::size_t kLongList = 4096;
    std::vector<Value> list_room_;
    Value long_list_;                    // the list that has the room, if any
    std::size_t long_list_charged_ = 0;  // the room charged for it, as if it grew by doubling
    std::unordered_map<uint64_t, Value, SeededHash> far_memo_;  // indices far beyond the others
    std::size_t memo_count_ = 0;                                // entries set, for MEMOIZE
    // By path, enum members included.
    std::unordered_map<std::string, Value, SeededHash, std::equal_to<>> globals_;
    std::vector<Value> suspects_;
    // A collection of cycles is due once the budget has been charged four times what the last
    // one found reachable (at least kCollectMin): its cost stays in proportion to the work done.
    static constexpr std::size_t kCollectMin = std::size_t{16} << 20;
    std::size_t used_at_collect_ = 0;
    std::size_t collect_after_ = kCollectMin;
    // What the allowed calls derive from an argument, made once per argument: however often a
    // pickle repeats a call on one memoised object, it holds one result. Each entry holds its
    // argument, so no other object takes its place.
    std::unordered_map<const Body*, std::pair<Value, Value>> latin1_;
    std::map<std::tuple<const Body*, std::size_t, std::vector<int64_t>>, std::pair<Value, NdArray>>
        array_data_;
    // Weights mode: each storage once, by key, and each strided view copied once. Storages stay
    // for the whole decode: later tensors name them by key.
    std::unordered_map<std::string, Value, SeededHash> storages_;
    std::map<std::tuple<const Body*, uint64_t, std::vector<int64_t>, std::vector<int64_t>>, NdArray>
        views_;
    // Whether the objects read so far form a tree (no container reached twice, none holding a
    // class or storage, no record, no suspect), whose measure is known without walking it; and
    // what the shared text, bytes and arrays add to the result's measure.
    bool tree_ = true;
    std::size_t shared_ = 0;
    // Count mode (see count()).
    bool counting_;
    static constexpr std::size_t kUncopiedFrom = 1024;  // text and bytes longer are not copied
    struct Phantom {
        std::size_t size;
        std::string_view utf8;  // the text as the input holds it, when it does
    };
    std::unordered_map<const Body*, Phantom> phantoms_;  // by the blocks marked kPhantom
    // What it may hold; of what it charged, what it did not copy, and what it freed; its notes.
    std::size_t memory_ = 0, uncopied_ = 0, freed_ = 0, notes_ = 0;
    std::size_t steps_ = 0, step_limit_ = 0;
    // How many gets of each memo index are still to come, once the input was scanned for them.
    bool scanned_ = false;
    std::vector<uint32_t> gets_left_;
    std::unordered_map<uint64_t, uint32_t, SeededHash> far_gets_left_;
    // The object each list with folded items, and each dict marked kMerged, keeps them in; the
    // folded values of the other dicts marked kHasFolded.
    std::unordered_map<const Body*, FoldedObject*> folds_;
    std::unordered_map<const Body*, std::size_t> dict_folds_;
    static constexpr std::size_t kMergeFrom = 64;
    std::size_t folded_orders_ = 0;  // what putting the records of folded parts in order takes
    std::size_t suspects_made_ = 0;  // all suspects ever, whose room the count charges
    Needs counted_;
    // The result's shared containers, measured once each.
    std::unordered_map<const Body*, Extent> measured_;
    bool any_shared_ = false;
    std::vector<detail::RecordBody*> records_;  // reached, to be put in declared order
    std::vector<Body*> indexed_;                // reached, holding an index to free
    std::unordered_set<const Body*> settled_;   // shared records
    std::map<std::string, FieldList, std::less<>> declared_;
};

Unpickler::~Unpickler() {
    stack_.clear();
    clear_memo();
    Access::release_local(long_list_);
    break_cycles(false);
    detail::add_key_work(work_);
    keep(stack_.slots(), t_scratch.stack);
    keep(marks_, t_scratch.marks);
    keep(memo_, t_scratch.memo);
    keep(list_room_, t_scratch.list);
}

// Every cycle closed with an object put into a container that was already inside another (or
// into itself), and so runs through a suspect: emptying the suspects nothing else holds frees
// the cycles that a refused or dropped value left.
void Unpickler::break_cycles(bool keep_reached) {
    for (Value& s : suspects_) {
        if (keep_reached && (Access::body(s)->marks & kReached)) continue;
        switch (s.kind()) {
            case Kind::List:
                block<detail::ListBody>(s).value.items.clear();
                break;
            case Kind::Dict:
                block<detail::DictBody>(s).value.items.clear();
                break;
            case Kind::Set:
                block<detail::SetBody>(s).value.items.clear();
                break;
            case Kind::Record:
                block<detail::RecordBody>(s).value.fields.clear();
                break;
            default:
                break;
        }
    }
    suspects_.clear();
}

void Unpickler::collect_cycles() {
    // Marks what the stack, the memo and the kept results reach, then empties the suspects it
    // did not reach.
    std::unordered_set<const Body*> reached;
    std::vector<const Value*> todo;
    for (const Value& v : stack_) todo.push_back(&v);
    for (const Value& v : memo_) todo.push_back(&v);
    for (const auto& [index, v] : far_memo_) todo.push_back(&v);
    while (!todo.empty()) {
        const Value& v = *todo.back();
        todo.pop_back();
        const Body* b = Access::body(v);
        if (!b || !holds_objects(b) || !reached.insert(b).second) continue;
        step();
        switch (v.kind()) {
            case Kind::Dict:
                for (const auto& [k, c] : v.as_dict().items) {
                    todo.push_back(&k);
                    todo.push_back(&c);
                }
                break;
            case Kind::Record:
                for (const auto& [name, c] : v.as_record().fields) todo.push_back(&c);
                break;
            default:
                for (const Value& c : v.items()) todo.push_back(&c);
                break;
        }
    }
    std::vector<Value> dropped;
    std::erase_if(suspects_, [&](Value& s) {
        if (reached.count(Access::body(s))) return false;
        dropped.push_back(std::move(s));
        return true;
    });
    suspects_.swap(dropped);
    break_cycles(false);  // the dropped ones
    suspects_.swap(dropped);
    used_at_collect_ = budget_.used();
    collect_after_ = std::max(kCollectMin, 4 * 64 * reached.size());
}

void Unpickler::refuse_size(std::size_t needed, const char* why, bool exact) {
    if (counting_) throw CountStopped{};
    if (!exact) throw OverBudget{needed};  // what the whole pickle needs is counted apart
    throw size_limit_error(what_, why, needed, budget_.used() + budget_.remaining(), limits_name_,
                           exact);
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

void Unpickler::start_frame() {
    if (in_frame_ && pos_ != frame_end_)
        throw DecodeError("beginning of a new frame before end of current frame");
    in_frame_ = false;
    const auto len = read_le<uint64_t>();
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

// The count of gets of `index` still to come; null when there are none.
uint32_t* Unpickler::gets_left(uint64_t index) {
    if (index < gets_left_.size()) return &gets_left_[index];
    auto it = far_gets_left_.find(index);
    return it == far_gets_left_.end() ? nullptr : &it->second;
}

// The memo indices the pickle gets, and how often, read ahead of the count so that it can let
// a memo entry go once no get of it is left: the memo of CPython's pickles holds every object
// they make, most of them never got. False when the input ends before its STOP.
bool Unpickler::scan_gets() {
    std::size_t at = 0;
    const auto has = [&](uint64_t n) { return n <= in_.size() - at; };
    const auto le = [&](std::size_t n) {
        uint64_t v = 0;
        for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(in_[at + i]);
        at += n;
        return v;
    };
    const auto skip_line = [&] {
        const std::size_t nl = in_.find('\n', at);
        if (nl == std::string_view::npos) return false;
        at = nl + 1;
        return true;
    };
    const auto got = [&](uint64_t index) {
        step();
        if (index < in_.size() + 1024) {
            if (index >= gets_left_.size()) {
                const std::size_t next = std::max<std::size_t>(index + 1, 2 * gets_left_.size());
                hold(block_cost(next * sizeof(uint32_t)));
                gets_left_.resize(next);
            }
            ++gets_left_[index];
        } else {
            hold(64);
            ++far_gets_left_[index];
        }
    };
    while (at < in_.size()) {
        step();
        const uint8_t code = static_cast<uint8_t>(in_[at++]);
        std::size_t fixed = 0, counted = 0;
        switch (code) {
            case kStop:
                return true;
            case kFloat:
            case kInt:
            case kLong:
            case kString:
            case kUnicode:
            case kPersId:
            case kPut:
                if (!skip_line()) return false;
                break;
            case kGlobal:
            case kInst:
                if (!skip_line() || !skip_line()) return false;
                break;
            case kGet: {
                const std::size_t start = at;
                if (!skip_line()) return false;
                int64_t index = 0;
                try {
                    index = parse_int(in_.substr(start, at - 1 - start));
                } catch (const DecodeError&) {
                    return false;
                }
                if (index < 0) return false;
                got(static_cast<uint64_t>(index));
                break;
            }
            case kBinGet:
                if (!has(1)) return false;
                got(le(1));
                break;
            case kLongBinGet:
                if (!has(4)) return false;
                got(le(4));
                break;
            case kBinInt1:
            case kBinPut:
            case kProto:
            case kExt1:
                fixed = 1;
                break;
            case kBinInt2:
            case kExt2:
                fixed = 2;
                break;
            case kBinInt:
            case kLongBinPut:
            case kExt4:
                fixed = 4;
                break;
            case kBinFloat:
            case kFrame:
                fixed = 8;
                break;
            case kLong1:
            case kShortBinString:
            case kShortBinUnicode:
            case kShortBinBytes:
                counted = 1;
                break;
            case kLong4:
            case kBinString:
            case kBinUnicode:
            case kBinBytes:
                counted = 4;
                break;
            case kBinUnicode8:
            case kBinBytes8:
            case kByteArray8:
                counted = 8;
                break;
            default:
                break;
        }
        if (counted) {
            if (!has(counted)) return false;
            fixed = le(counted);
        }
        if (!has(fixed)) return false;
        at += fixed;
    }
    return false;
}

// The count: an entry no get is left for holds nothing. It stays an entry (not absent), as the
// read's does.
void Unpickler::forget_if_unused(uint64_t index) {
    if (const uint32_t* left = gets_left(index); left && *left) return;
    if (index < memo_.size())
        Access::release_local(memo_[index]);
    else
        Access::release_local(far_memo_.at(index));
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
// same_key.
std::size_t Unpickler::hash_key(const Value& key, std::size_t depth) {
    if (key.kind() == Kind::Str) {  // as key_hash does it
        need_content(key);
        return key_hash_combine(1, hash_bytes(Access::get<detail::StrBody>(key).text));
    }
    check_key_depth(depth);
    Body* b = Access::body(key);
    switch (key.kind()) {
        case Kind::Float:
            if (b) return hash_word(reinterpret_cast<uintptr_t>(b));
            break;
        case Kind::Tuple: {
            auto& t = block<detail::TupleBody>(key);
            if (t.marks & kHashed) return t.hash;
            step(t.value.items.size());
            std::size_t h = hash_word(3);  // as key_hash does it
            for (const Value& item : t.value.items)
                h = key_hash_combine(h, hash_key(item, depth + 1));
            t.hash = h;
            t.marks |= kHashed;
            return h;
        }
        case Kind::Set: {
            // Worked out once, as CPython caches a frozenset's hash: a set used as a key again
            // and again is not hashed item by item each time.
            auto& s = block<detail::SetBody>(key);
            if (!s.value.frozen) break;
            if (s.marks & kHashed) return s.set_hash;
            step(s.value.items.size());
            std::size_t sum = 0;  // order-independent, like the set's equality
            for (const Value& item : s.value.items) {
                uint64_t x = hash_key(item, depth + 1);
                x ^= x >> 33;
                x *= 0xff51afd7ed558ccdULL;
                x ^= x >> 33;
                sum += x;
            }
            s.set_hash = key_hash_combine(4, sum);
            s.marks |= kHashed;
            return s.set_hash;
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

// Python's key comparison: the same object, or equal values, where a NaN equals only itself.
bool Unpickler::same_key(const Value& a, const Value& b, std::size_t depth) {
    check_key_depth(depth);
    const Body* ba = Access::body(a);
    const Body* bb = Access::body(b);
    if (ba && ba == bb) return true;
    step();
    need_content(a);
    need_content(b);
    const Kind ka = a.kind(), kb = b.kind();
    if (ka == Kind::Str) return kb == Kind::Str && a.as_str() == b.as_str();
    if ((ka == Kind::Float && ba) || (kb == Kind::Float && bb)) return false;
    if (ka == Kind::Tuple && kb == Kind::Tuple) {
        const auto& x = a.items();
        const auto& y = b.items();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!same_key(x[i], y[i], depth + 1)) return false;
        return true;
    }
    if (ka == Kind::Set && kb == Kind::Set) {
        // Linear, as CPython's: each item of one looked up in the other's index of keys, which a
        // frozenset keeps while the pickle is read; sets of other hashes are not equal.
        const auto& sb = block<detail::SetBody>(b);
        const auto& x = a.items();
        const auto& y = sb.value.items;
        if (x.size() != y.size() || a.as_set().frozen != sb.value.frozen) return false;
        if (sb.value.frozen && hash_key(a, depth) != hash_key(b, depth)) return false;
        for (const Value& item : x) {
            const auto at = find_key(sb.index, y, hash_key(item, depth + 1), item,
                                     [](const Value& v) -> const Value& { return v; });
            if (!at) return false;
        }
        return true;
    }
    return key_equal(a, b);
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

// Whether `v` is a tuple or frozenset whose kept hash is not `hash`: then it is not equal to the
// key of that hash, and nothing inside it need be compared.
bool Unpickler::known_hash_differs(const Value& v, std::size_t hash) {
    const Body* b = Access::body(v);
    if (!b || !(b->marks & kHashed)) return false;
    if (v.kind() == Kind::Tuple) return block<detail::TupleBody>(v).hash != hash;
    if (v.kind() == Kind::Set) return block<detail::SetBody>(v).set_hash != hash;
    return false;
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
        if (counting_ && (d.marks & kMerged)) throw CountStopped{};  // its value is merged
        into(dict, value);
        items[*at].second = std::move(value);
        if (counting_) fold(dict, items[*at].second);
        return;
    }
    grow(items, 1);
    into(dict, key);
    into(dict, value);
    const bool indexed = d.index != nullptr;
    items.emplace_back(std::move(key), std::move(value));
    if (!indexed) index_key(d, h, hash_of);
    if (counting_) fold(dict, items.back().second);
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

void Unpickler::set_attr(const Value& record, const std::string& name, Value value) {
    auto& r = block<detail::RecordBody>(record);
    auto& fields = r.value.fields;
    const std::size_t h = hash_bytes(name);
    const auto find = [&]() -> std::optional<std::size_t> {
        if (r.index)
            return r.index->find(
                h, [&](std::size_t i) { return fields[i].first == name; }, work_);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            ++work_.comparisons;
            if (fields[i].first == name) return i;
        }
        return std::nullopt;
    };
    if (const auto at = find()) {
        into(record, value);
        fields[*at].second = std::move(value);
        return;
    }
    grow(fields, 1);
    charge(text_cost(name.size()));
    into(record, value);
    fields.emplace_back(name, std::move(value));
    index_key(r, h, [](const std::pair<std::string, Value>& f) { return hash_bytes(f.first); });
}

void Unpickler::set_record_state(const Value& record, const Value& state) {
    auto apply = [&](const Value& part) {
        if (part.is_none() && !Access::is_codec_object(part)) return;
        if (!part.is_dict() || Access::is_codec_object(part))
            throw DecodeError("malformed record state in a pickle");
        if (counting_ && (Access::body(part)->marks & kMerged)) throw CountStopped{};
        for (const auto& [k, v] : part.as_dict().items) {
            if (!k.is_str()) throw DecodeError("record attribute names must be text");
            need_content(k);
            step();
            set_attr(record, k.as_str(), Access::share(v));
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

const std::string& Unpickler::str_arg(const Value& v, const char* what) {
    if (!v.is_str()) throw DecodeError(std::string("unexpected object in a pickle: ") + what);
    need_content(v);
    return v.as_str();
}

const std::string& Unpickler::bytes_arg(const Value& v, const char* what) {
    if (!v.is_bytes()) throw DecodeError(std::string("unexpected object in a pickle: ") + what);
    need_content(v);
    return v.as_bytes();
}

const std::vector<Value>& Unpickler::seq_arg(const Value& v, const char* what) {
    if (!v.is_sequence()) throw DecodeError(std::string("unexpected object in a pickle: ") + what);
    // The count: the items of a list some of which were folded are gone.
    if (counting_ && (Access::body(v)->marks & kHasFolded)) throw CountStopped{};
    step(v.items().size());
    return v.items();
}

const DTypeObject& Unpickler::dtype_arg(const Value& v) {
    if (const auto* d = object_as<DTypeObject>(v)) return *d;
    throw DecodeError("unexpected object in a pickle: a numpy dtype was expected");
}

std::vector<int64_t> Unpickler::shape_arg(const Value& v) {
    const std::vector<Value>& dims = seq_arg(v, "an array shape was expected");
    if (dims.size() > kMaxDims) throw DecodeError("pickled array has too many dimensions");
    std::vector<int64_t> shape;
    shape.reserve(dims.size());
    for (const Value& d : dims) {
        if (!d.is_int() || d.as_int() < 0) throw DecodeError("pickled array has a bad dimension");
        shape.push_back(d.as_int());
    }
    return shape;
}

Value Unpickler::resolve_global(std::string_view module, std::string_view name) {
    // Python 2 names, which CPython also writes for protocols < 3.
    if (module == "__builtin__") module = "builtins";
    if (module == "copy_reg") module = "copyreg";
    static const std::map<std::string, Callable, std::less<>> kAllowed = {
        {"numpy.core.multiarray._reconstruct", Callable::Reconstruct},
        {"numpy._core.multiarray._reconstruct", Callable::Reconstruct},
        {"numpy.ndarray", Callable::NdArrayType},
        {"numpy.dtype", Callable::DTypeType},
        {"numpy.core.multiarray.scalar", Callable::Scalar},
        {"numpy._core.multiarray.scalar", Callable::Scalar},
        {"numpy.core.numeric._frombuffer", Callable::FromBuffer},
        {"numpy._core.numeric._frombuffer", Callable::FromBuffer},
        {"collections.OrderedDict", Callable::OrderedDict},
        {"builtins.set", Callable::SetType},
        {"builtins.frozenset", Callable::FrozenSetType},
        {"builtins.bytearray", Callable::ByteArray},
        {"builtins.bytes", Callable::BytesType},
        {"_codecs.encode", Callable::CodecsEncode},
        {"copyreg._reconstructor", Callable::Reconstructor},
        {"builtins.object", Callable::ObjectType},
        {"builtins.getattr", Callable::GetAttr},
    };
    // The one copy of the names, charged before it is made: however long they are, they cost
    // their length once.
    charge(text_cost(module.size() + 1 + name.size()));
    std::string path;
    path.reserve(module.size() + 1 + name.size());
    path.append(module).append(".").append(name);
    if (auto it = globals_.find(path); it != globals_.end()) return Access::share(it->second);
    if (auto it = kAllowed.find(path); it != kAllowed.end())
        return global_object(std::move(path), it->second);
    if (torch_records_) {
        static const std::map<std::string, Callable, std::less<>> kTorch = {
            {"torch._utils._rebuild_tensor_v2", Callable::RebuildTensor},
            {"torch._utils._rebuild_parameter", Callable::RebuildParam},
            {"torch.jit._pickle.restore_type_tag", Callable::RestoreTypeTag},
        };
        if (auto it = kTorch.find(path); it != kTorch.end())
            return global_object(std::move(path), it->second);
        if (torch_storage_dtype(path))
            return global_object(std::move(path), Callable::TorchStorage);
    }
    if (is_enum_class(path)) return global_object(std::move(path), Callable::EnumClass);
    if (FieldList fields = record_fields(path))
        return global_object(std::move(path), Callable::RecordClass, std::move(fields));
    // A member named by its qualified name ("Class.Member"), as protocol 4 can write it.
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
        const std::string_view member = name.substr(dot + 1);
        Value v = enum_member(std::string_view(path).substr(0, module.size() + 1 + dot), &member,
                              nullptr);
        if (!v.is_none()) return v;
    }
    throw DecodeError("pickle refers to '" + quoted_start(path) + "', which is not allowed");
}

// `path` was charged as it was made; the object holds a copy of it.
Value Unpickler::global_object(std::string path, Callable what, FieldList fields) {
    charge(64 + text_cost(path.size()));  // its entry in globals_, and the copy
    Value v = new_object<GlobalObject>(what, path, std::move(fields));
    globals_.emplace(std::move(path), Access::share(v));
    return v;
}

// Enum members are singletons in Python: each is made once, under its qualified name. None when
// the class has no such member.
Value Unpickler::enum_member(std::string_view cls, const std::string_view* name,
                             const Value* value) {
    std::optional<Value> member = find_enum_member(cls, name, value);
    if (!member) return Value();
    const EnumMember& e = member->as_enum();
    std::string path = e.class_path + "." + e.name;
    if (auto it = globals_.find(path); it != globals_.end()) return Access::share(it->second);
    charge(64 + 2 * text_cost(path.size()) + body_cost(sizeof(detail::EnumBody)) +
           text_cost(member->as_enum().class_path.size()) +
           text_cost(member->as_enum().name.size()) + 64);
    globals_.emplace(std::move(path), Access::share(*member));
    return std::move(*member);
}

// The count's arrays: their shapes only, over data nothing reads.
NdArray uncopied_array(DType dtype, std::vector<int64_t> shape) {
    static char nothing;
    return NdArray(dtype, std::move(shape), nullptr, &nothing);
}

NdArray Unpickler::make_array(const DTypeObject& type, const std::vector<int64_t>& shape,
                              const Value& data_value, bool fortran) {
    if (!data_value.is_bytes())
        throw DecodeError("unexpected object in a pickle: numpy array data was expected");
    const std::size_t data_size = content_size(data_value);
    const DType dtype = type.dtype;
    uint64_t count = 1;
    for (int64_t d : shape)
        if (__builtin_mul_overflow(count, static_cast<uint64_t>(d), &count))
            throw DecodeError("pickled array is too large");
    uint64_t nbytes = 0;
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(dtype_size(dtype)), &nbytes) ||
        nbytes != data_size)
        throw DecodeError("pickled array data does not match its shape and dtype");
    // Arrays made from one bytes object share one copy of its data, as numpy's frombuffer gives
    // views of one buffer: however often a pickle makes an array of a memoised buffer, it holds
    // one copy. The copy depends on the array's layout only where elements move.
    const std::size_t item = dtype_size(dtype);
    const bool reorder = fortran && shape.size() > 1;
    auto key = std::make_tuple(static_cast<const Body*>(Access::body(data_value)),
                               (reorder || type.big_endian ? item : 0) * 2 + type.big_endian,
                               reorder ? shape : std::vector<int64_t>{});
    auto it = array_data_.find(key);
    if (it == array_data_.end() && counting_) {
        charge_uncopied(block_cost(static_cast<std::size_t>(nbytes)));
        charge(128 + 2 * block_cost(shape.size() * sizeof(int64_t)));
        it = array_data_
                 .emplace(std::move(key),
                          std::make_pair(Access::share(data_value), uncopied_array(dtype, shape)))
                 .first;
    }
    if (it == array_data_.end()) {
        charge(add_saturated(block_cost(static_cast<std::size_t>(nbytes)),
                             128 + 2 * block_cost(shape.size() * sizeof(int64_t))));
        NdArray a(dtype, shape);
        const auto* src = reinterpret_cast<const uint8_t*>(data_value.as_bytes().data());
        if (reorder)
            copy_fortran_order(src, a.data(), item, shape);
        else if (nbytes)
            std::memcpy(a.data(), src, static_cast<std::size_t>(nbytes));
        if (type.big_endian) byteswap_elements(a.data(), static_cast<std::size_t>(count), item);
        it = array_data_
                 .emplace(std::move(key), std::make_pair(Access::share(data_value), std::move(a)))
                 .first;
    }
    const NdArray& copy = it->second.second;
    if (copy.dtype() == dtype && copy.shape() == shape) return copy;
    return NdArray(dtype, shape, std::make_shared<NdArray>(copy), const_cast<void*>(copy.data()));
}

NdArray Unpickler::array_from_state(const Value& state) {
    // (version, shape, dtype, is_fortran, data), or the older form without the version.
    const std::vector<Value>& s = seq_arg(state, "a numpy array state was expected");
    if (s.size() != 5 && s.size() != 4)
        throw DecodeError("malformed numpy array state in a pickle");
    const std::size_t o = s.size() - 4;
    const Value& fortran = s[o + 2];
    if ((!fortran.is_bool() && !fortran.is_int()) || Access::is_codec_object(fortran))
        throw DecodeError("malformed numpy array state in a pickle");
    const Value& data = s[o + 3];
    if (!data.is_bytes()) throw DecodeError("numpy object arrays cannot be unpickled");
    return make_array(dtype_arg(s[o + 1]), shape_arg(s[o]), data, fortran.as_int() != 0);
}

void Unpickler::build(Value& obj, const Value& state) {
    if (obj.is_array() && (Access::body(obj)->marks & kStub)) {
        auto& a = block<detail::ArrayBody>(obj);
        NdArray built = array_from_state(state);
        charge(block_cost(built.shape().size() * sizeof(int64_t)));
        a.value = std::move(built);
        a.marks &= static_cast<uint8_t>(~kStub);
        return;
    }
    if (auto* dt = object_as<DTypeObject>(obj)) {
        // (version, byte order, subarray, names, fields, elsize, alignment, flags[, metadata])
        const std::vector<Value>& s = seq_arg(state, "a numpy dtype state was expected");
        if (s.size() < 5) throw DecodeError("malformed numpy dtype state in a pickle");
        for (std::size_t i = 2; i < 5; ++i)
            if (!s[i].is_none() || Access::is_codec_object(s[i]))
                throw DecodeError("structured numpy dtypes cannot be unpickled");
        const std::string& order = str_arg(s[1], "a numpy byte order was expected");
        if (order != "<" && order != ">" && order != "|" && order != "=")
            throw DecodeError("malformed numpy byte order in a pickle");
        // The state's order is the dtype's own ('|' for one-byte types, '=' for this host's).
        if (order == ">" || order == "<")
            dt->big_endian = order == ">" && dtype_size(dt->dtype) > 1;
        return;
    }
    if (obj.is_record()) {
        set_record_state(obj, state);
        return;
    }
    // A state dictionary's OrderedDict carries its _metadata (per-module versions) as state.
    if (torch_records_ && obj.is_dict() && state.is_dict()) return;
    // Python ignores an empty state on objects without __setstate__.
    if (!Access::is_codec_object(state)) {
        if (state.is_none()) return;
        if (state.is_dict() && state.as_dict().items.empty()) return;
    }
    throw DecodeError("pickle sets the state of an object that takes none");
}

Value Unpickler::call(const Value& callable, const std::vector<Value>& args) {
    const auto* g = object_as<GlobalObject>(callable);
    if (!g) throw DecodeError("pickle calls an object that is not an allowed class or function");
    auto want = [&](bool ok) {
        if (!ok) throw DecodeError("unexpected arguments for '" + g->path + "' in a pickle");
    };
    switch (g->what) {
        case Callable::Reconstruct: {
            want(args.size() == 3 && is_callable(args[0], Callable::NdArrayType));
            Value stub = new_array(NdArray());
            Access::body(stub)->marks |= kStub;
            return stub;
        }
        case Callable::DTypeType: {
            want(!args.empty() && args.size() <= 3);
            bool big_endian = false;
            const DType dtype =
                dtype_from_descr(str_arg(args[0], "a numpy type string was expected"), &big_endian);
            return new_object<DTypeObject>(dtype, big_endian);
        }
        case Callable::Scalar: {
            want(args.size() == 2);
            const DTypeObject& type = dtype_arg(args[0]);
            std::string_view given = bytes_arg(args[1], "numpy scalar bytes were expected");
            if (given.size() != dtype_size(type.dtype))
                throw DecodeError("pickled numpy scalar has the wrong number of bytes");
            std::string swapped;
            if (type.big_endian) {
                swapped.assign(given.rbegin(), given.rend());
                given = swapped;
            }
            switch (type.dtype) {
                case DType::Bool:
                    return Value(given[0] != 0);
                case DType::U8:
                    return Value(static_cast<int64_t>(load_scalar<uint8_t>(given)));
                case DType::I8:
                    return Value(static_cast<int64_t>(load_scalar<int8_t>(given)));
                case DType::U16:
                    return Value(static_cast<int64_t>(load_scalar<uint16_t>(given)));
                case DType::I16:
                    return Value(static_cast<int64_t>(load_scalar<int16_t>(given)));
                case DType::I32:
                    return Value(static_cast<int64_t>(load_scalar<int32_t>(given)));
                case DType::I64:
                    return Value(load_scalar<int64_t>(given));
                case DType::U32:
                    return Value(static_cast<int64_t>(load_scalar<uint32_t>(given)));
                case DType::U64: {
                    const auto u = load_scalar<uint64_t>(given);
                    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                        throw DecodeError("pickled numpy scalar does not fit in 64 bits");
                    return Value(static_cast<int64_t>(u));
                }
                case DType::F16:
                case DType::F32:
                case DType::F64:
                    return number(scalar_float(type.dtype, given));
            }
            throw DecodeError("unsupported numpy scalar");
        }
        case Callable::FromBuffer: {
            want(args.size() == 4);
            const std::string& order = str_arg(args[3], "a numpy array order was expected");
            want(order == "C" || order == "F");
            return new_array(
                make_array(dtype_arg(args[1]), shape_arg(args[2]), args[0], order == "F"));
        }
        case Callable::OrderedDict: {
            want(args.size() <= 1);
            Value d = new_dict();
            if (!args.empty()) {
                const std::vector<Value>& pairs = seq_arg(args[0], "key-value pairs were expected");
                grow(block<detail::DictBody>(d).value.items, pairs.size());
                for (const Value& pair : pairs) {
                    const std::vector<Value>& kv = seq_arg(pair, "a key-value pair was expected");
                    want(kv.size() == 2);
                    set_item(d, Access::share(kv[0]), Access::share(kv[1]));
                }
            }
            return d;
        }
        case Callable::SetType:
        case Callable::FrozenSetType: {
            want(args.size() <= 1);
            Value s = new_set(g->what == Callable::FrozenSetType);
            if (!args.empty()) {
                const std::vector<Value>& items = seq_arg(args[0], "set items were expected");
                grow(block<detail::SetBody>(s).value.items, items.size());
                for (const Value& item : items) add_item(s, Access::share(item));
            }
            return s;
        }
        case Callable::ByteArray:
            if (args.empty()) return bytes("");
            // The kit reads a bytearray as bytes, which never change: the copy is the argument.
            if (args.size() == 1) {
                if (!args[0].is_bytes())
                    throw DecodeError("unexpected object in a pickle: bytes were expected");
                return Access::share(args[0]);
            }
            [[fallthrough]];
        case Callable::CodecsEncode: {
            want(args.size() == 2);
            const std::string& encoding = str_arg(args[1], "an encoding name was expected");
            want(encoding == "latin1" || encoding == "latin-1");
            return latin1_bytes(args[0]);
        }
        case Callable::BytesType:
            want(args.empty());
            return bytes("");
        case Callable::Reconstructor: {
            want(args.size() == 3 && is_callable(args[0], Callable::RecordClass) &&
                 is_callable(args[1], Callable::ObjectType) && args[2].is_none() &&
                 !Access::is_codec_object(args[2]));
            return new_record(args[0], nullptr);
        }
        case Callable::GetAttr: {
            want(args.size() == 2 && is_callable(args[0], Callable::EnumClass));
            const std::string& cls = object_as<GlobalObject>(args[0])->path;
            const std::string_view name = str_arg(args[1], "a member name was expected");
            Value v = enum_member(cls, &name, nullptr);
            if (!v.is_none()) return v;
            throw DecodeError("'" + cls + "' has no member '" + quoted_start(name) + "'");
        }
        case Callable::RebuildTensor:
            return rebuild_tensor(args);
        case Callable::RebuildParam:
            // (tensor, requires_grad, backward hooks): the tensor is all a weight needs.
            want(args.size() == 3 && args[0].is_array());
            return Access::share(args[0]);
        case Callable::RestoreTypeTag:
            want(args.size() == 2);
            str_arg(args[1], "a type text was expected");
            return Access::share(args[0]);
        case Callable::EnumClass: {
            want(args.size() == 1);
            const Value& value = args[0];
            if (Access::is_codec_object(value))
                throw DecodeError(
                    "unexpected object in a pickle: an enumeration value was expected");
            need_content(value);
            Value v = enum_member(g->path, nullptr, &value);
            if (!v.is_none()) return v;
            throw DecodeError(shown_repr(value) + " is not a valid " + g->path);
        }
        default:
            break;
    }
    throw DecodeError("pickle calls '" + g->path + "', which is not allowed");
}

Value Unpickler::new_record(const Value& cls, const Value* args) {
    const auto* g = object_as<GlobalObject>(cls);
    if (!g || g->what != Callable::RecordClass)
        throw DecodeError("pickle creates an object of a class that is not allowed");
    if (args && !seq_arg(*args, "constructor arguments were expected").empty())
        throw DecodeError("pickle passes arguments to a record's constructor");
    charge(body_cost(sizeof(detail::RecordBody)) + text_cost(g->path.size()));
    tree_ = false;  // its attributes go in their declared order once read
    return Value(Record{g->path, {}, g->compares_fields});
}

Value Unpickler::latin1_bytes(const Value& text_value) {
    if (!text_value.is_str()) throw DecodeError("unexpected object in a pickle: text was expected");
    const Body* key = Access::body(text_value);
    if (auto it = latin1_.find(key); it != latin1_.end()) return Access::share(it->second.second);
    Value out;
    if (counting_ && (key->marks & kPhantom)) {
        // Text not copied, but where the input holds it: checked and sized there.
        const Phantom& p = phantoms_.at(key);
        if (p.utf8.size() != p.size) throw CountStopped{};
        std::size_t n = 0;
        char32_t cp;
        for (std::size_t i = 0; i < p.utf8.size(); ++n) {
            if (!utf8::next(p.utf8, i, cp) || cp > 0xff)
                throw DecodeError("pickled bytes hold a character beyond latin-1");
        }
        charge(64 + body_cost(sizeof(detail::BytesBody)));
        charge_uncopied(text_cost(p.size));
        out = phantom(Kind::Bytes, n, {});
        latin1_.emplace(key, std::make_pair(Access::share(text_value), Access::share(out)));
        return out;
    }
    const std::string& text = str_arg(text_value, "text was expected");
    charge(64 + body_cost(sizeof(detail::BytesBody)) + text_cost(text.size()));
    out = Value::bytes(latin1_encode(text));
    latin1_.emplace(key, std::make_pair(Access::share(text_value), Access::share(out)));
    return out;
}

Value Unpickler::instantiate(const Value& cls, const std::vector<Value>& args) {
    if (args.empty() && is_callable(cls, Callable::RecordClass)) return new_record(cls, nullptr);
    return call(cls, args);
}

Value Unpickler::torch_storage(const Value& pid) {
    // ('storage', torch.<Type>Storage, key, location, numel)
    const std::vector<Value>& t = seq_arg(pid, "a storage id was expected");
    if (t.size() != 5 || str_arg(t[0], "a storage id was expected") != "storage" ||
        !is_callable(t[1], Callable::TorchStorage))
        throw DecodeError("malformed storage id in a weight file");
    const std::string& key = str_arg(t[2], "a storage key was expected");
    if (key.empty() || key.size() > 20 || key.find_first_not_of("0123456789") != std::string::npos)
        throw DecodeError("malformed storage key in a weight file");
    str_arg(t[3], "a storage location was expected");
    const Value& numel = t[4];
    if (!numel.is_int() || numel.as_int() < 0 || Access::is_codec_object(numel))
        throw DecodeError("malformed storage size in a weight file");
    // A storage that many tensors view is named in each of them; as in the tensor library, the
    // first naming of a key is the storage.
    if (auto it = storages_.find(key); it != storages_.end()) return Access::share(it->second);
    const DType dtype = *torch_storage_dtype(object_as<GlobalObject>(t[1])->path);
    std::string_view data;
    std::size_t data_size = 0;
    if (counting_ && record_sizes_) {
        // What reading the record would charge (inflating it), counted without reading it.
        const TorchRecordSize size = (*record_sizes_)(key);
        charge_uncopied(size.cost);
        data_size = size.bytes;
    } else {
        data = (*torch_records_)(key);
        data_size = data.size();
    }
    uint64_t nbytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(numel.as_int()),
                               static_cast<uint64_t>(dtype_size(dtype)), &nbytes) ||
        nbytes != data_size)
        throw DecodeError("storage " + key + " of a weight file does not match its record");
    charge(64 + text_cost(key.size()));
    Value storage = new_object<StorageObject>(dtype, data, static_cast<uint64_t>(numel.as_int()));
    storages_.emplace(key, Access::share(storage));
    return storage;
}

Value Unpickler::rebuild_tensor(const std::vector<Value>& args) {
    // (storage, offset, size, stride, requires_grad, backward_hooks[, metadata])
    StorageObject* storage = args.empty() ? nullptr : object_as<StorageObject>(args[0]);
    if ((args.size() != 6 && args.size() != 7) || !storage)
        throw DecodeError("unexpected arguments for a tensor in a weight file");
    const Value& offset_v = args[1];
    std::vector<int64_t> shape = shape_arg(args[2]);
    std::vector<int64_t> strides = shape_arg(args[3]);
    if (!offset_v.is_int() || offset_v.as_int() < 0 || Access::is_codec_object(offset_v) ||
        strides.size() != shape.size())
        throw DecodeError("malformed tensor in a weight file");
    if (!args[5].is_dict() || !args[5].as_dict().items.empty())
        throw DecodeError("a tensor of a weight file carries hooks");
    const auto offset = static_cast<uint64_t>(offset_v.as_int());
    uint64_t count = 1;
    uint64_t last = offset;  // the highest element index the view reaches
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (strides[i] < 0) throw DecodeError("malformed tensor in a weight file");
        if (__builtin_mul_overflow(count, static_cast<uint64_t>(shape[i]), &count))
            throw DecodeError("a tensor of a weight file is too large");
    }
    const std::size_t item = dtype_size(storage->dtype);
    uint64_t nbytes = 0;
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(item), &nbytes))
        throw DecodeError("a tensor of a weight file is too large");
    if (count > 0) {
        for (std::size_t i = 0; i < shape.size(); ++i) {
            uint64_t reach = 0;
            if (__builtin_mul_overflow(static_cast<uint64_t>(shape[i] - 1),
                                       static_cast<uint64_t>(strides[i]), &reach) ||
                __builtin_add_overflow(last, reach, &last))
                throw DecodeError("a tensor of a weight file lies outside its storage");
        }
        if (last >= storage->numel)
            throw DecodeError("a tensor of a weight file lies outside its storage");
    }
    if (count == 0) return new_array(NdArray(storage->dtype, std::move(shape)));

    // A view of one stretch of its storage is the storage's own data, as in the tensor library:
    // a storage costs its bytes once, however many tensors (tied weights) view it.
    bool contiguous = true;
    int64_t step = 1;
    for (std::size_t i = shape.size(); i-- > 0 && contiguous;) {
        contiguous = shape[i] == 1 || strides[i] == step;
        step *= shape[i];
    }
    if (contiguous) {
        const std::size_t size = static_cast<std::size_t>(storage->numel) * item;
        if (counting_) {
            if (!storage->counted) charge_uncopied(block_cost(size));
            storage->counted = true;
            return new_array(uncopied_array(storage->dtype, std::move(shape)));
        }
        if (!storage->held) {
            charge(block_cost(size));
            storage->held.reset(new uint8_t[size], std::default_delete<uint8_t[]>());
            std::memcpy(storage->held.get(), storage->data.data(), size);
        }
        return new_array(NdArray(storage->dtype, std::move(shape), storage->held,
                                 storage->held.get() + offset * item));
    }
    // Any other view is gathered into an array of its own: once for each distinct view, and
    // charged before it is allocated, however often its elements repeat (stride 0).
    auto view_key = std::make_tuple(static_cast<const Body*>(storage), offset, shape, strides);
    auto it = views_.find(view_key);
    if (it == views_.end() && counting_) {
        if (nbytes > SIZE_MAX / 2) throw CountStopped{};
        charge_uncopied(block_cost(static_cast<std::size_t>(nbytes)));
        charge(128 + 4 * block_cost(shape.size() * sizeof(int64_t)));
        it = views_.emplace(std::move(view_key), uncopied_array(storage->dtype, shape)).first;
    }
    if (it == views_.end()) {
        charge(add_saturated(block_cost(static_cast<std::size_t>(nbytes)),
                             128 + 4 * block_cost(shape.size() * sizeof(int64_t))));
        NdArray a(storage->dtype, shape);
        copy_strided(storage->data.data() + offset * item, a.data(), item, shape, strides);
        it = views_.emplace(std::move(view_key), std::move(a)).first;
    }
    return new_array(it->second);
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

// ---------------------------------------------------------------------------------------------
// The result

Extent Unpickler::measure(const Value& v, std::size_t depth) {
    const auto too_deep = [] { return DecodeError("pickle nesting exceeds the depth limit"); };
    if (depth > limits_.max_depth) throw too_deep();
    Body* b = Access::body(v);
    if (!b) return {sizeof(Value), 0, 0};
    if (const FoldedObject* f = folded(b)) {  // as measuring what it stands for found
        if (depth + f->height > limits_.max_depth) throw too_deep();
        const bool shared = b->refs.load(std::memory_order_relaxed) > 1;
        if (shared) {
            if (auto it = measured_.find(b); it != measured_.end()) {
                if (f->folded_kind != static_cast<uint8_t>(Kind::Record)) any_shared_ = true;
                return it->second;
            }
        }
        if (!(b->marks & kReached)) {
            b->marks |= kReached;
            folded_orders_ = add_saturated(folded_orders_, f->orders);
            any_shared_ = any_shared_ || f->any_shared;
        }
        const Extent e{add_saturated(sizeof(Value), f->logical), f->copy, f->height};
        if (shared) measured_.emplace(b, e);
        return e;
    }
    if (Access::is_codec_object(v)) {
        if (object_as<StorageObject>(v))
            throw DecodeError("a weight file holds a storage outside a tensor");
        throw DecodeError("a pickled class, function or dtype cannot be a value");
    }
    switch (v.kind()) {
        case Kind::Str:
        case Kind::Bytes:
            return {sizeof(Value) + content_size(v), 0, 0};
        case Kind::Array:
            if (b->marks & kStub) throw DecodeError("pickled numpy array has no state");
            // The data is shared; every copy holds its own shape.
            return {sizeof(Value) + v.as_array().shape().size() * sizeof(int64_t), 0, 0};
        case Kind::List:
        case Kind::Tuple:
        case Kind::Dict:
        case Kind::Set:
        case Kind::Record:
            break;
        default:
            return {sizeof(Value), 0, 0};
    }
    const bool shared = b->refs.load(std::memory_order_relaxed) > 1;
    if (shared) {
        if (auto it = measured_.find(b); it != measured_.end()) {
            if (depth + it->second.height > limits_.max_depth) throw too_deep();
            if (v.kind() != Kind::Record) any_shared_ = true;  // a second path: copied
            return it->second;
        }
    }
    Extent e{sizeof(Value) + body_cost(sizeof(detail::DictBody)), 0, 0};
    const auto child = [&](const Value& c, std::size_t extra) {
        // Numbers and text, the most of most values, are measured here.
        Extent sub{sizeof(Value), 0, 0};
        if (Access::body(c) && c.kind() != Kind::Str) {
            sub = measure(c, depth + 1);
        } else {
            if (depth + 1 > limits_.max_depth) throw too_deep();
            if (c.kind() == Kind::Str) sub.logical += content_size(c);
        }
        e.logical = add_saturated(e.logical, add_saturated(sub.logical, extra));
        e.copy = add_saturated(e.copy, sub.copy);
        e.height = std::max(e.height, sub.height + 1);
    };
    std::size_t slots = 0;
    switch (v.kind()) {
        case Kind::List:
        case Kind::Tuple:
        case Kind::Set: {
            const auto& items = v.items();
            for (const Value& c : items) child(c, 0);
            slots = items.size() * sizeof(Value);
            break;
        }
        case Kind::Dict: {
            const auto& items = v.as_dict().items;
            for (const auto& [k, c] : items) {
                child(k, 0);
                child(c, 0);
            }
            slots = items.size() * 2 * sizeof(Value);
            break;
        }
        case Kind::Record: {
            auto& r = block<detail::RecordBody>(v);
            for (const auto& [name, c] : r.value.fields)
                child(c, sizeof(std::string) + name.size());
            if (!(b->marks & kReached)) records_.push_back(&r);
            break;
        }
        default:
            break;
    }
    if (v.kind() != Kind::Record)
        e.copy = add_saturated(e.copy, body_cost(sizeof(detail::DictBody)) + block_cost(slots));
    if (!(b->marks & kReached)) {
        b->marks |= kReached;
        const bool indexed = (v.kind() == Kind::Dict && block<detail::DictBody>(v).index) ||
                             (v.kind() == Kind::Set && block<detail::SetBody>(v).index) ||
                             (v.kind() == Kind::Record && block<detail::RecordBody>(v).index);
        if (indexed) indexed_.push_back(b);
    }
    if (shared) measured_.emplace(b, e);
    return e;
}

// The count: folds the item just put at `slot` of `container` (a list's item, a dict's value)
// when nothing but the container reaches it and nothing outside it reaches what it holds. What
// the checks of the whole result find in it (its measure, the copies of containers it shares
// inside, its records put in order) is worked out now, once, and it is freed.
void Unpickler::fold(const Value& container, Value& slot) {
    Body* root = Access::body(slot);
    if (!root || !holds_objects(root) || (root->marks & kNoFold) ||
        root->refs.load(std::memory_order_relaxed) != 1)
        return;
    // A tuple, frozenset or record of plain items is left whole: it may yet be a set item or a
    // dict key built from the list (set([...]), as protocols below 4 write sets), and it holds
    // little more than its place in the list. An empty one, which a pickle makes in a byte, is
    // folded.
    if (root->height == 1 &&
        (root->kind == static_cast<uint8_t>(Kind::Tuple) ||
         root->kind == static_cast<uint8_t>(Kind::Record) ||
         (root->kind == static_cast<uint8_t>(Kind::Set) && slot.as_set().frozen)))
        return;
    // The holders found inside, which must be all the holders there are.
    std::unordered_map<const Body*, uint32_t> inside;
    std::vector<const Value*> todo{&slot};
    std::vector<Body*> walked;
    bool closed = true;
    const auto visit = [&](const Value& item) {
        step();
        Body* b = Access::body(item);
        if (!b) return;
        ++work_.probes;
        if (folded(b)) {
            ++inside[b];
        } else if (Access::is_codec_object(item) || (b->marks & (kStub | kNoFold))) {
            // Refused or still to be built: left to the read's own checks. Or gone through by a
            // fold that failed: each enclosing container's fold would go through it again.
            closed = false;
        } else if (holds_objects(b) && inside[b]++ == 0) {
            todo.push_back(&item);
        }
    };
    // A failed fold marks what it went through, so that no fold goes through it again.
    const auto failed = [&] {
        for (Body* b : walked) b->marks |= kNoFold;
    };
    while (!todo.empty() && closed) {
        const Value& v = *todo.back();
        todo.pop_back();
        walked.push_back(Access::body(v));
        if (v.kind() == Kind::Dict) {
            for (const auto& [k, c] : v.as_dict().items) {
                visit(k);
                visit(c);
            }
        } else if (v.kind() == Kind::Record) {
            for (const auto& [name, c] : v.as_record().fields) visit(c);
        } else {
            for (const Value& c : v.items()) visit(c);
        }
    }
    if (!closed) return failed();
    for (const auto& [b, n] : inside)
        if (b->refs.load(std::memory_order_relaxed) != n) return failed();

    // Measured as the result's checks measure it, with their notes kept apart.
    std::unordered_map<const Body*, Extent> measured;
    std::vector<detail::RecordBody*> records;
    std::vector<Body*> indexed;
    bool any_shared = false;
    std::size_t orders = 0;
    const auto swap_notes = [&] {
        measured_.swap(measured);
        records_.swap(records);
        indexed_.swap(indexed);
        std::swap(any_shared_, any_shared);
        std::swap(folded_orders_, orders);
    };
    swap_notes();
    Extent e;
    std::size_t settle = 0;
    try {
        e = measure(slot, 0);
        for (detail::RecordBody* r : records_)
            if (record_order(*r))
                folded_orders_ =
                    add_saturated(folded_orders_,
                                  block_cost(r->value.fields.size() * sizeof(r->value.fields[0])));
        std::unordered_map<const Body*, uint32_t> refs_left;
        std::unordered_set<const Body*> seen;
        settle = settle_cost(slot, refs_left, seen);
    } catch (...) {
        swap_notes();
        throw CountStopped{};  // too deep: what the read would refuse, were it the result
    }
    swap_notes();

    const auto kind = static_cast<uint8_t>(slot.kind());
    const uint16_t height = root->height;
    Body* c = Access::body(container);
    const bool list = container.kind() == Kind::List;
    FoldedObject* f = nullptr;
    if ((list && (c->marks & kHasFolded)) || (c->marks & kMerged)) {
        f = folds_.at(c);
        f->body_height = std::max(f->body_height, height);
        slot = Value();
    } else {
        hold(body_cost(sizeof(FoldedObject)));
        f = new FoldedObject(kind, height);
        f->marks |= kInContainer;
        slot = Access::adopt(Kind::None, f, true);
        if (list) {
            folds_[c] = f;
        } else {
            std::size_t& n = dict_folds_[c];
            if (!(c->marks & kHasFolded)) n = 0;
            ++n;
        }
        c->marks |= kHasFolded;
    }
    merge_into(*f, e.logical - sizeof(Value), e.copy, e.height, settle, orders, any_shared);
    if (!list && !(c->marks & kMerged) && dict_folds_.at(c) >= kMergeFrom) merge_folds(container);
}

void Unpickler::merge_into(FoldedObject& f, std::size_t logical, std::size_t copy,
                           std::size_t height, std::size_t settle, std::size_t orders,
                           bool any_shared) {
    f.logical = add_saturated(f.logical, logical);
    f.copy = add_saturated(f.copy, copy);
    f.height = std::max(f.height, height);
    f.settle = add_saturated(f.settle, settle);
    f.orders = add_saturated(f.orders, orders);
    f.any_shared = f.any_shared || any_shared;
}

// A dict of many folded values keeps them in one, as a list does: its first folded value. Only
// a later value set under the same key (which no writer makes) or a record's state taken from it
// would need them apart, and then the count stops.
void Unpickler::merge_folds(const Value& dict) {
    FoldedObject* all = nullptr;
    for (auto& [k, v] : block<detail::DictBody>(dict).value.items) {
        step();
        Body* b = Access::body(v);
        const FoldedObject* f = b ? folded(b) : nullptr;
        if (!f || b->refs.load(std::memory_order_relaxed) != 1) continue;
        if (!all) {
            all = const_cast<FoldedObject*>(f);
            continue;
        }
        all->body_height = std::max(all->body_height, f->body_height);
        merge_into(*all, f->logical, f->copy, f->height, f->settle, f->orders, f->any_shared);
        v = Value();
    }
    Body* c = Access::body(dict);
    folds_[c] = all;
    c->marks |= kMerged;
}

Needs Unpickler::count(std::size_t memory, std::size_t work) {
    memory_ = memory;
    own_budget_ = ByteBudget(memory);
    step_limit_ = work;
    struct Freed {
        explicit Freed(std::size_t* counter) { detail::count_freed_blocks(counter); }
        ~Freed() { detail::count_freed_blocks(nullptr); }
    } freed(&freed_);
    try {
        scanned_ = scan_gets();
        load();
        return counted_;
    } catch (const CountStopped&) {
    } catch (const std::exception&) {  // malformed: the read will say so, past this limit
    }
    return {budget_.used(), false};
}

// Copies the containers the result reaches by more than one path (a Value owns its containers),
// the last path keeping the original. Records are shared, as their Values share them.
void Unpickler::settle(Value& v) {
    Body* b = Access::body(v);
    if (!b) return;
    switch (v.kind()) {
        case Kind::List:
        case Kind::Tuple:
        case Kind::Dict:
        case Kind::Set:
            if (b->refs.load(std::memory_order_relaxed) > 1) {
                charge(measured_.at(b).copy);
                v = Value(v);  // fresh containers throughout
                return;
            }
            break;
        case Kind::Record:
            if (b->refs.load(std::memory_order_relaxed) > 1 && !settled_.insert(b).second) return;
            break;
        default:
            return;
    }
    if (v.kind() == Kind::Record) {
        for (auto& [name, c] : block<detail::RecordBody>(v).value.fields) settle(c);
    } else if (v.kind() == Kind::Dict) {
        for (auto& [k, c] : v.as_dict().items) {
            settle(k);
            settle(c);
        }
    } else {
        for (Value& c : v.items()) settle(c);
    }
}

// What settle() will charge, worked out by the same walk without copying: each path to a shared
// container but its last copies it.
std::size_t Unpickler::settle_cost(const Value& v,
                                   std::unordered_map<const Body*, uint32_t>& refs_left,
                                   std::unordered_set<const Body*>& records) {
    const Body* b = Access::body(v);
    if (!b) return 0;
    uint32_t refs = b->refs.load(std::memory_order_relaxed);
    if (!long_list_.is_none() && b == Access::body(long_list_)) --refs;  // given back before
    if (const FoldedObject* f = folded(b)) {  // as the container it stands for
        if (f->folded_kind == static_cast<uint8_t>(Kind::Record))
            return refs > 1 && !records.insert(b).second ? 0 : f->settle;
        if (refs > 1) {
            uint32_t& left = refs_left.try_emplace(b, refs).first->second;
            if (left > 1) {
                --left;
                return f->copy;
            }
        }
        return f->settle;
    }
    switch (v.kind()) {
        case Kind::List:
        case Kind::Tuple:
        case Kind::Dict:
        case Kind::Set:
            if (refs > 1) {
                uint32_t& left = refs_left.try_emplace(b, refs).first->second;
                if (left > 1) {
                    --left;
                    return measured_.at(b).copy;
                }
            }
            break;
        case Kind::Record:
            if (refs > 1 && !records.insert(b).second) return 0;
            break;
        default:
            return 0;
    }
    std::size_t sum = 0;
    const auto add = [&](const Value& c) {
        sum = add_saturated(sum, settle_cost(c, refs_left, records));
    };
    if (v.kind() == Kind::Record) {
        for (const auto& [name, c] : v.as_record().fields) add(c);
    } else if (v.kind() == Kind::Dict) {
        for (const auto& [k, c] : v.as_dict().items) {
            add(k);
            add(c);
        }
    } else {
        for (const Value& c : v.items()) add(c);
    }
    return sum;
}

FieldList Unpickler::declared_fields(const std::string& path) {
    auto it = declared_.find(path);
    if (it == declared_.end()) it = declared_.emplace(path, record_fields(path)).first;
    return it->second;
}

// Declared attributes first, in the declared order; attributes the class does not declare (a
// newer writer) after them, in the order they were set. The positions in that order, or nothing
// when they are in it already.
std::optional<std::vector<std::size_t>> Unpickler::record_order(const detail::RecordBody& r) {
    const auto& fields = r.value.fields;
    const FieldList declared = declared_fields(r.value.class_path);
    if (!declared || fields.size() < 2) return std::nullopt;
    std::vector<std::size_t> order;
    std::vector<bool> placed(fields.size(), false);
    order.reserve(fields.size());
    for (const std::string& name : *declared) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            ++work_.comparisons;
            if (!placed[i] && fields[i].first == name) {
                placed[i] = true;
                order.push_back(i);
                break;
            }
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!placed[i]) order.push_back(i);
    bool in_order = true;
    for (std::size_t i = 0; i < order.size() && in_order; ++i) in_order = order[i] == i;
    if (in_order) return std::nullopt;
    return order;
}

Value Unpickler::finish(Value result) {
    // The result is all that is left: what the memo and the stack held goes, but for the room of
    // a long list, whose copy is charged with the rest below.
    stack_.clear();
    clear_memo();
    latin1_.clear();
    array_data_.clear();
    // A tree nests as deep as its root's height, and takes no more than was charged for it and
    // for the text, bytes and arrays it holds more than once.
    Body* root = Access::body(result);
    const bool tree = tree_ && root && holds_objects(root) && root->height < UINT16_MAX &&
                      root->height <= limits_.max_depth;
    // A tree reads when what was charged, its long list's copy and what its shared text stands
    // for fit; failing that, as anything else does.
    const std::size_t as_tree =
        tree ? add_saturated(add_saturated(budget_.used(), list_room_cost()), shared_) : SIZE_MAX;
    if (tree && !counting_ && as_tree <= budget_.used() + budget_.remaining()) {
        return_list_room();
        free_index(root);
        return result;
    }
    // What the rest needs is worked out whole before any of it is charged, so that a refusal
    // names what reading the pickle needs in all: a retry with that limit reads it.
    const std::size_t logical = measure(result, 0).logical;
    std::size_t rest = list_room_cost();
    // The records out of order, whose orders are worked out again one at a time when applied:
    // all of them at once would hold as much as their fields, uncharged.
    std::vector<bool> out_of_order(records_.size(), false);
    for (std::size_t i = 0; i < records_.size(); ++i) {
        const auto& fields = records_[i]->value.fields;
        if (!record_order(*records_[i])) continue;
        out_of_order[i] = true;
        rest = add_saturated(rest, block_cost(fields.size() * sizeof(fields[0])));
    }
    rest = add_saturated(rest, folded_orders_);
    if (any_shared_) {
        std::unordered_map<const Body*, uint32_t> refs_left;
        std::unordered_set<const Body*> records;
        rest = add_saturated(rest, settle_cost(result, refs_left, records));
    }
    const std::size_t limit = budget_.used() + budget_.remaining();
    const std::size_t needed = std::max(add_saturated(budget_.used(), rest), logical);
    const char* why = logical > add_saturated(budget_.used(), rest)
                          ? "its value, each shared object counted at each use, takes"
                          : "reading it needs";
    if (counting_) {
        counted_ = as_tree <= needed ? Needs{as_tree, true} : Needs{needed, true, why};
        return Value();
    }
    if (needed > limit) refuse_size(needed, why, true);
    return_list_room();
    break_cycles(true);  // what is not reached: cycles the pickle dropped
    for (std::size_t i = 0; i < records_.size(); ++i) {
        if (!out_of_order[i]) continue;
        auto& fields = records_[i]->value.fields;
        charge(block_cost(fields.size() * sizeof(fields[0])));
        const std::optional<std::vector<std::size_t>> order = record_order(*records_[i]);
        std::vector<std::pair<std::string, Value>> out;
        out.reserve(fields.size());
        for (std::size_t at : *order) out.push_back(std::move(fields[at]));
        fields.swap(out);
    }
    for (Body* b : indexed_) free_index(b);
    if (any_shared_) settle(result);
    return result;
}

Value Unpickler::load() {
    for (;;) {
        if (!suspects_.empty()) collect_cycles_when_due();
        const uint8_t code = read_byte();
        switch (code) {
            case kProto: {
                const uint8_t proto = read_byte();
                if (proto > kHighestProtocol)
                    throw DecodeError("unsupported pickle protocol: " + std::to_string(proto));
                break;
            }
            case kFrame:
                start_frame();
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
                std::string_view line = read_line();
                if (line == "00" || line == "01")
                    push(Value(line == "01"));
                else
                    push(Value(parse_int(line)));
                break;
            }
            case kLong: {
                std::string_view line = read_line();
                if (!line.empty() && line.back() == 'L') line.remove_suffix(1);
                push(Value(parse_int(line)));
                break;
            }
            case kBinInt:
                push(Value(static_cast<int32_t>(read_le<uint32_t>())));
                break;
            case kBinInt1:
                push(Value(static_cast<int64_t>(read_byte())));
                break;
            case kBinInt2:
                push(Value(static_cast<int64_t>(read_le<uint16_t>())));
                break;
            case kLong1:
                push(decode_long(read(read_byte())));
                break;
            case kLong4:
                push(decode_long(read(read_signed_length("LONG4"))));
                break;
            case kFloat:
                push(number(parse_float(read_line())));
                break;
            case kBinFloat: {
                uint64_t bits;
                std::memcpy(&bits, read(8).data(), 8);
                bits = __builtin_bswap64(bits);  // big-endian
                double d;
                std::memcpy(&d, &bits, 8);
                push(number(d));
                break;
            }

            case kString: {
                std::string_view line = read_line();
                if (line.size() < 2 || line.front() != line.back() ||
                    (line.front() != '\'' && line.front() != '"'))
                    throw DecodeError("the STRING opcode argument must be quoted");
                push(decoded_text(line.substr(1, line.size() - 2), decode_escapes));
                break;
            }
            case kBinString:
            case kShortBinString: {
                std::string_view s =
                    read(code == kBinString ? read_signed_length("BINSTRING") : read_byte());
                ascii_only(s);
                push(text(s));
                break;
            }
            case kUnicode: {
                std::string_view line = read_line();
                if (ascii(line) && line.find('\\') == std::string_view::npos)
                    push(text(line));  // as it stands
                else
                    push(decoded_text(line, decode_raw_unicode_escape));
                break;
            }
            case kShortBinUnicode:
            case kBinUnicode:
            case kBinUnicode8: {
                const uint64_t n = code == kShortBinUnicode ? read_byte()
                                   : code == kBinUnicode    ? read_le<uint32_t>()
                                                            : read_le<uint64_t>();
                std::string_view s = read(n);
                if (!ascii(s) && utf8::find_invalid(s) != std::string_view::npos)
                    throw DecodeError("pickled text is not valid UTF-8");
                push(text(s));
                break;
            }
            case kShortBinBytes:
                push(bytes(read(read_byte())));
                break;
            case kBinBytes:
                push(bytes(read(read_le<uint32_t>())));
                break;
            case kBinBytes8:
            case kByteArray8:
                push(bytes(read(read_le<uint64_t>())));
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
                for (const Value& item : c.items()) into(c, item);
                if (counting_ && code == kList)
                    for (Value& item : c.items()) fold(c, item);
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
                for (const Value& item : t.items()) into(t, item);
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
                if (counting_)
                    for (std::size_t i = had; i < items.size(); ++i) fold(target, items[i]);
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
                const int64_t i = parse_int(read_line());
                if (i < 0) throw DecodeError("negative GET argument");
                push(memo_get(static_cast<uint64_t>(i)));
                break;
            }
            case kBinGet:
                push(memo_get(read_byte()));
                break;
            case kLongBinGet:
                push(memo_get(read_le<uint32_t>()));
                break;
            case kPut: {
                const int64_t i = parse_int(read_line());
                if (i < 0) throw DecodeError("negative PUT argument");
                memo_put(static_cast<uint64_t>(i));
                break;
            }
            case kBinPut:
                memo_put(read_byte());
                break;
            case kLongBinPut:
                memo_put(read_le<uint32_t>());
                break;
            case kMemoize:
                memo_put(memo_count_);
                break;

            case kGlobal: {
                std::string_view module = read_line();
                push(resolve_global(module, read_line()));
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
                f = call(f, args.items());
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
                    !kwargs.as_dict().items.empty())
                    throw DecodeError("pickle passes keyword arguments to a constructor");
                push(new_record(cls, &args));
                break;
            }
            case kInst: {
                std::string_view module = read_line();
                std::string_view name = read_line();
                std::vector<Value> args = take_from(pop_mark());
                push(instantiate(resolve_global(module, name), args));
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

// ---------------------------------------------------------------------------------------------
// Writer

class Pickler {
public:
    explicit Pickler(std::string& out) : out_(out) {}

    void dump(const Value& value) {
        out_.clear();
        out_ += static_cast<char>(kProto);
        out_ += static_cast<char>(4);
        count_uses(value);
        save(value);
        op(kStop);
        commit_frame(true);
    }

private:
    // CPython's framing: frames of about 64 KiB closed between objects, tiny frames left unframed,
    // and large strings written outside frames.
    static constexpr std::size_t kFrameTarget = 64 * 1024;
    static constexpr std::size_t kFrameMin = 4;
    static constexpr std::size_t kBatch = 1000;

    void write(std::string_view s) { frame_ += s; }
    void op(uint8_t code) { frame_ += static_cast<char>(code); }
    template <class T>
    static void append_le(std::string& out, T v) {
        for (std::size_t i = 0; i < sizeof(T); ++i)
            out += static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff);
    }
    void commit_frame(bool force) {
        if (frame_.empty() || (!force && frame_.size() < kFrameTarget)) return;
        if (frame_.size() >= kFrameMin) {
            out_ += static_cast<char>(kFrame);
            append_le<uint64_t>(out_, frame_.size());
        }
        out_ += frame_;
        frame_.clear();
    }
    // A length-prefixed string: SHORT form, 4-byte form, or 8-byte form, large ones unframed.
    void save_sized(uint8_t short_op, uint8_t op4, uint8_t op8, std::string_view data) {
        const std::size_t n = data.size();
        std::string header(1, static_cast<char>(short_op));
        if (n <= 0xff) {
            header += static_cast<char>(n);
            write(header);
            write(data);
            return;
        }
        if (n > 0xffffffffu) {
            header[0] = static_cast<char>(op8);
            append_le<uint64_t>(header, n);
        } else {
            header[0] = static_cast<char>(op4);
            append_le<uint32_t>(header, static_cast<uint32_t>(n));
        }
        if (n >= kFrameTarget) {
            commit_frame(true);
            out_ += header;
            out_ += data;
        } else {
            write(header);
            write(data);
        }
    }
    void save_str(std::string_view s) {
        if (utf8::find_invalid(s) != std::string_view::npos)
            throw ValueError("cannot pickle a str that is not valid UTF-8");
        save_sized(kShortBinUnicode, kBinUnicode, kBinUnicode8, s);
    }
    void save_bytes(std::string_view b) { save_sized(kShortBinBytes, kBinBytes, kBinBytes8, b); }
    void save_int(int64_t v) {
        if (v >= 0 && v <= 0xff) {
            op(kBinInt1);
            frame_ += static_cast<char>(v);
        } else if (v >= 0 && v <= 0xffff) {
            op(kBinInt2);
            append_le<uint16_t>(frame_, static_cast<uint16_t>(v));
        } else if (v >= std::numeric_limits<int32_t>::min() &&
                   v <= std::numeric_limits<int32_t>::max()) {
            op(kBinInt);
            append_le<uint32_t>(frame_, static_cast<uint32_t>(v));
        } else {
            // Shortest two's complement, as Python's encode_long.
            std::string bytes;
            append_le<uint64_t>(bytes, static_cast<uint64_t>(v));
            while (bytes.size() > 1) {
                const auto last = static_cast<uint8_t>(bytes.back());
                const bool high = static_cast<uint8_t>(bytes[bytes.size() - 2]) & 0x80;
                if ((last == 0 && !high) || (last == 0xff && high))
                    bytes.pop_back();
                else
                    break;
            }
            op(kLong1);
            frame_ += static_cast<char>(bytes.size());
            write(bytes);
        }
    }
    void save_float(double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        op(kBinFloat);
        for (int i = 7; i >= 0; --i) frame_ += static_cast<char>((bits >> (8 * i)) & 0xff);
    }
    void save_global(std::string_view module, std::string_view name) {
        std::string path;
        path.reserve(module.size() + 1 + name.size());
        path.append(module).append(".").append(name);
        if (get_global(path)) return;
        save_str(module);
        save_str(name);
        op(kStackGlobal);
        memoize_global(path);
    }
    void save_class(const std::string& class_path) {
        const std::size_t dot = class_path.rfind('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == class_path.size())
            throw ValueError("cannot pickle an instance of '" + class_path +
                             "': a 'module.Class' path is needed");
        save_global(std::string_view(class_path).substr(0, dot),
                    std::string_view(class_path).substr(dot + 1));
    }
    // Batches of MARK ... op; a container of one item is written without MARK (`single` op), as
    // CPython does.
    template <class Items, class SaveOne>
    void batched(const Items& items, uint8_t many, uint8_t single, SaveOne save_one) {
        if (items.size() == 1) {
            save_one(items[0]);
            op(single);
            return;
        }
        for (std::size_t start = 0; start < items.size(); start += kBatch) {
            const std::size_t end = std::min(items.size(), start + kBatch);
            op(kMark);
            for (std::size_t i = start; i < end; ++i) save_one(items[i]);
            op(many);
        }
    }
    // The memo, as CPython's writer keeps it: an object that the value holds in more than one
    // place (a record in a list and as a dict key, text or an array shared by copies of one
    // Value) is written once and got again, so that what is one object stays one for whoever
    // reads it; the classes and functions of several objects are named once. Only what is used
    // again is memoised, as CPython's optimised pickles do.
    std::size_t global_uses(std::string_view module, std::string_view name) {
        std::string path;
        path.reserve(module.size() + 1 + name.size());
        path.append(module).append(".").append(name);
        return ++global_uses_[path];
    }
    void count_class(const std::string& class_path) {
        const std::size_t dot = class_path.rfind('.');
        if (dot != std::string::npos)
            global_uses(std::string_view(class_path).substr(0, dot),
                        std::string_view(class_path).substr(dot + 1));
    }
    // How often each object shared by copies, and each global, is written: an object's own
    // items are written once, where it is first written.
    void count_uses(const Value& v) {
        const Body* b = Access::body(v);
        if (!b) return;
        switch (v.kind()) {
            case Kind::List:
            case Kind::Tuple:
            case Kind::Set:
                for (const Value& x : v.items()) count_uses(x);
                return;
            case Kind::Dict:
                for (const auto& [k, x] : v.as_dict().items) {
                    count_uses(k);
                    count_uses(x);
                }
                return;
            default:
                break;
        }
        if (b->refs.load(std::memory_order_relaxed) > 1 && uses_[b]++ > 0) return;
        switch (v.kind()) {
            case Kind::Array:
                global_uses("numpy.core.multiarray", "_reconstruct");
                global_uses("numpy", "ndarray");
                global_uses("numpy", "dtype");
                return;
            case Kind::Enum:
                count_class(v.as_enum().class_path);
                if (v.as_enum().value) count_uses(*v.as_enum().value);
                return;
            case Kind::Record:
                count_class(v.as_record().class_path);
                for (const auto& [name, x] : v.as_record().fields) count_uses(x);
                return;
            default:
                return;
        }
    }
    void get(std::size_t index) {
        if (index <= 0xff) {
            op(kBinGet);
            frame_ += static_cast<char>(index);
        } else {
            op(kLongBinGet);
            append_le<uint32_t>(frame_, static_cast<uint32_t>(index));
        }
    }
    // A shared object written before: got from the memo.
    bool get_object(const Body* b) {
        if (!b || b->refs.load(std::memory_order_relaxed) < 2) return false;
        const auto it = memo_.find(b);
        if (it == memo_.end()) return false;
        get(it->second);
        return true;
    }
    // The object just written, memoised when it is written again.
    void memoize_object(const Body* b) {
        if (!b || b->refs.load(std::memory_order_relaxed) < 2) return;
        const auto it = uses_.find(b);
        if (it == uses_.end() || it->second < 2) return;
        op(kMemoize);
        memo_.emplace(b, next_memo_++);
    }
    bool get_global(const std::string& path) {
        const auto it = global_memo_.find(path);
        if (it == global_memo_.end()) return false;
        get(it->second);
        return true;
    }
    void memoize_global(const std::string& path) {
        const auto it = global_uses_.find(path);
        if (it == global_uses_.end() || it->second < 2) return;
        op(kMemoize);
        global_memo_.emplace(path, next_memo_++);
    }

    void save_array(const NdArray& a, const Body* body) {
        // numpy.core.multiarray._reconstruct(numpy.ndarray, (0,), b'b'), then BUILD with
        // (1, shape, dtype, is_fortran, data): what numpy's __reduce__ gives, readable by numpy 1.x
        // and 2.x alike.
        save_global("numpy.core.multiarray", "_reconstruct");
        save_global("numpy", "ndarray");
        save_int(0);
        op(kTuple1);
        save_bytes("b");
        op(kTuple3);
        op(kReduce);
        memoize_object(body);
        op(kMark);
        save_int(1);
        std::vector<Value> dims(a.shape().begin(), a.shape().end());
        save(Value::tuple(std::move(dims)));
        save_global("numpy", "dtype");
        const std::string descr = dtype_descr(a.dtype());
        save_str(std::string_view(descr).substr(1));
        op(kNewFalse);
        op(kNewTrue);
        op(kTuple3);
        op(kReduce);
        op(kMark);
        save_int(3);
        save_str(descr.substr(0, 1));
        op(kNone);
        op(kNone);
        op(kNone);
        save_int(-1);
        save_int(-1);
        save_int(0);
        op(kTuple);
        op(kBuild);
        op(kNewFalse);
        save_bytes(std::string_view(static_cast<const char*>(a.data()), a.nbytes()));
        op(kTuple);
        op(kBuild);
    }

    void save(const Value& v) {
        commit_frame(false);
        const Body* body = Access::body(v);
        if (get_object(body)) return;
        switch (v.kind()) {
            case Value::Kind::None:
                op(kNone);
                return;
            case Value::Kind::Bool:
                op(v.as_bool() ? kNewTrue : kNewFalse);
                return;
            case Value::Kind::Int:
                save_int(v.as_int());
                return;
            case Value::Kind::Float:
                save_float(v.as_float());
                return;
            case Value::Kind::Str:
                save_str(v.as_str());
                memoize_object(body);
                return;
            case Value::Kind::Bytes:
                save_bytes(v.as_bytes());
                memoize_object(body);
                return;
            case Value::Kind::List:
                op(kEmptyList);
                batched(v.items(), kAppends, kAppend, [&](const Value& x) { save(x); });
                return;
            case Value::Kind::Tuple: {
                const auto& items = v.items();
                if (items.empty()) {
                    op(kEmptyTuple);
                    return;
                }
                if (items.size() > 3) op(kMark);
                for (const Value& x : items) save(x);
                op(items.size() > 3 ? static_cast<uint8_t>(kTuple)
                                    : static_cast<uint8_t>(kTuple1 + items.size() - 1));
                return;
            }
            case Value::Kind::Dict:
                op(kEmptyDict);
                batched(v.as_dict().items, kSetItems, kSetItem, [&](const auto& kv) {
                    save(kv.first);
                    save(kv.second);
                });
                return;
            case Value::Kind::Set: {
                const Set& s = v.as_set();
                if (s.frozen) {
                    op(kMark);
                    for (const Value& x : s.items) save(x);
                    op(kFrozenSet);
                    return;
                }
                op(kEmptySet);
                for (std::size_t start = 0; start < s.items.size(); start += kBatch) {
                    op(kMark);
                    for (std::size_t i = start; i < std::min(s.items.size(), start + kBatch); ++i)
                        save(s.items[i]);
                    op(kAddItems);
                }
                return;
            }
            case Value::Kind::Array:
                save_array(v.as_array(), body);
                return;
            case Value::Kind::Enum: {
                const EnumMember& e = v.as_enum();
                save_class(e.class_path);
                save(e.value ? *e.value : Value());
                op(kTuple1);
                op(kReduce);
                memoize_object(body);
                return;
            }
            case Value::Kind::Record: {
                const Record& r = v.as_record();
                save_class(r.class_path);
                op(kEmptyTuple);
                op(kNewObj);
                memoize_object(body);          // before its state, as CPython memoises it
                if (r.fields.empty()) return;  // CPython writes no state for an empty __dict__
                op(kEmptyDict);
                batched(r.fields, kSetItems, kSetItem, [&](const auto& field) {
                    save_str(field.first);
                    save(field.second);
                });
                op(kBuild);
                return;
            }
        }
    }

    std::string& out_;
    std::string frame_;
    std::unordered_map<const Body*, std::size_t> uses_, memo_;
    std::unordered_map<std::string, std::size_t, SeededHash> global_uses_, global_memo_;
    std::size_t next_memo_ = 0;
};

}  // namespace

DecodeError size_limit_error(const char* what, const char* why, std::size_t needed,
                             std::size_t limit, const char* limits_name, bool exact) {
    // Enough for what was asked, with room for the little that follows it.
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const std::size_t raise_to = add_saturated(needed, 2 * kMiB - 1) / kMiB * kMiB;
    return DecodeError(std::string(what) + " exceeds the size limit: " + why +
                       (exact ? " " : " at least ") + std::to_string(needed) + " bytes, " +
                       std::to_string(needed > limit ? needed - limit : 0) + " more than the " +
                       std::to_string(limit) + " allowed; raise max_bytes of the " + limits_name +
                       " to " + std::to_string(raise_to) + " or more");
}

namespace {

// Reads a pickle. A read refused for size on its way is followed by a count of what the whole
// pickle needs, which the refusal names, so that one retry with that limit reads it.
Value unpickle(std::string_view data, const UnpickleLimits& limits, const TorchRecordFn* records,
               const TorchRecordSizeFn* record_sizes, ByteBudget* budget, const char* what,
               const char* limits_name) {
    const std::size_t before = budget ? budget->used() : 0;  // charged by the stages before
    const std::size_t limit = budget ? budget->used() + budget->remaining() : limits.max_bytes;
    std::size_t reached = 0;
    try {
        return Unpickler(data, limits, records, record_sizes, budget, what, limits_name).load();
    } catch (const OverBudget& e) {
        reached = e.needed;
    } catch (const BudgetExceeded& e) {  // a stage reading the records for it
        if (!budget) throw;
        reached = e.needed();
    }
    // The count holds what the read would hold less the content of text, bytes and arrays, and
    // less the finished parts it folds: what each byte adds to that is bounded (a tuple of an
    // item in four bytes, its place in a list, some 30 bytes a byte; a MARK's place, 8), so its
    // memory is bounded by the pickle's own size, not by the limit, and a refusal names what
    // the whole pickle needs however far beyond the limit that is (a flood of objects that stay
    // on the stack, up to 100 bytes a byte, is counted "at least"). Its steps are in proportion
    // to the pickle too, every key hashed or compared counted: the pickles writers make take a
    // few a byte, a count that needs more (calls that copy a container again and again) stops,
    // and the refusal says "at least".
    constexpr std::size_t kCountMemoryMin = std::size_t{16} << 20;
    constexpr std::size_t kCountMemoryPerByte = 64;
    constexpr std::size_t kCountStepsPerByte = 64;
    const std::size_t memory =
        std::max(kCountMemoryMin,
                 std::min(data.size(), SIZE_MAX / kCountMemoryPerByte) * kCountMemoryPerByte);
    const std::size_t work =
        add_saturated(std::size_t{1} << 20,
                      std::min(data.size(), SIZE_MAX / kCountStepsPerByte) * kCountStepsPerByte);
    Needs needs = Unpickler(data, limits, records, record_sizes, nullptr, what, limits_name, true)
                      .count(memory, work);
    needs.bytes = add_saturated(needs.bytes, before);
    if (!needs.exact || needs.bytes <= limit) {
        needs.exact = false;
        needs.why = "reading it needs";
        needs.bytes = std::max(needs.bytes, reached);
    }
    throw size_limit_error(what, needs.why, needs.bytes, limit, limits_name, needs.exact);
}

}  // namespace

Value pickle_loads(std::string_view data, const UnpickleLimits& limits) {
    return unpickle(data, limits, nullptr, nullptr, nullptr, "pickle", "UnpickleLimits");
}

Value torch_weights_loads(std::string_view data, const TorchRecordFn& record,
                          const UnpickleLimits& limits, ByteBudget* budget, const char* what,
                          const char* limits_name, const TorchRecordSizeFn* record_sizes) {
    return unpickle(data, limits, &record, record_sizes, budget, what, limits_name);
}

std::string pickle_dumps(const Value& value) {
    std::string out;
    pickle_dumps(value, out);
    return out;
}

void pickle_dumps(const Value& value, std::string& out) { Pickler(out).dump(value); }

void pickle_allow_enum(const std::string& class_path,
                       const std::vector<std::pair<std::string, Value>>& members) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.enums[class_path] = members;
}

void pickle_allow_record(const std::string& class_path, const std::vector<std::string>& fields,
                         bool compares_fields) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.records[class_path] = std::make_shared<const std::vector<std::string>>(fields);
    if (compares_fields)
        r.compare_fields.insert(class_path);
    else
        r.compare_fields.erase(class_path);
}

}  // namespace tavex
