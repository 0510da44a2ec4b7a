// The restricted unpickler's machinery, shared by the files that make it up: pickleRead.cpp reads
// the opcodes into objects, pickleCalls.cpp builds the allowed classes and calls, pickleBudget.cpp
// charges the budget and checks the result, pickleCount.cpp counts what a refused pickle needs.
// Internal to the kit's pickle codec (pickle.h is its face).
#pragma once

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
#include "utils/pickle/pickle.h"
#include "utils/pickle/pickleOpcodes.h"
#include "utils/value/pytext.h"
#include "utils/value/utf8.h"

namespace tavex::pickling {

constexpr std::size_t kMaxDims = 64;  // numpy's own limit

// A record class's declared fields, shared with every record the unpickler makes of it.
using FieldList = std::shared_ptr<const std::vector<std::string>>;

// Text helpers (pickleRead.cpp).
using TextDecoder = std::size_t (*)(std::string_view line, std::string* out);
std::size_t latin1_size(std::string_view line, TextDecoder decode);
// Protocol 0 text as its line holds it, and how the line decodes.
struct Escaped {
    std::string_view line;
    TextDecoder decode = nullptr;
};
std::string shown_repr(const Value& v);
std::string latin1_encode(const std::string& text);
int64_t parse_int(std::string_view s);

// The allow-list of kit classes (pickleCalls.cpp).
bool is_enum_class(const std::string& path);
FieldList record_fields(const std::string& path);
bool record_compares_fields(const std::string& path);
// The member of a registered enumeration with the given name, or with the given value when
// `name` is null.
std::optional<Value> find_enum_member(std::string_view path, const std::string_view* name,
                                      const Value* value);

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
constexpr uint8_t kHashed = 4;       // a tuple, frozenset or record whose hash its block keeps
constexpr uint8_t kStub = 8;         // an array of numpy's _reconstruct, waiting for its state
constexpr uint8_t kReached = 16;     // reached from the result
// Marks of the count of what a read needs (see Unpickler::count):
constexpr uint8_t kPhantom = 32;    // text or bytes whose content was not copied
constexpr uint8_t kHasFolded = 64;  // a list or dict some of whose items were folded
constexpr uint8_t kMerged = 128;    // a dict whose folded values were merged into one
// The count's result is dropped, so the read's own mark on that bit (see pickleOpcodes.h) never
// meets it.
static_assert(kMerged == detail::kOneObjectInPickle);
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
// The block of text or bytes of n bytes (the longer ones keep their hash).
constexpr std::size_t text_body_cost(std::size_t n) {
    return body_cost(n < detail::kKeepsHashFrom ? sizeof(detail::StrBody)
                                                : sizeof(detail::LongStrBody));
}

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
// A tensor storage of a weight file: `numel` elements of `dtype` in `data`, its record read
// into it; the tensors that view a stretch of it share it. The count's storages hold no data.
struct StorageObject : Object {
    static constexpr Type kType = Type::Storage;
    StorageObject(DType d, std::shared_ptr<uint8_t> bytes, uint64_t n)
        : Object(kType), dtype(d), data(std::move(bytes)), numel(n) {}
    DType dtype;
    std::shared_ptr<uint8_t> data;
    uint64_t numel;
};

// What the count of a read's needs keeps of a finished part of the result that nothing but its
// container can reach any more: what the checks of the whole result find in it. A list keeps one
// for all its folded items, which then sum up there; a dict one per folded value.
struct FoldedObject : Object {
    static constexpr Type kType = Type::Folded;
    FoldedObject(uint8_t k, uint16_t h) : Object(kType), folded_kind(k), body_height(h) {}
    uint8_t folded_kind;     // of the container it stands for
    uint16_t body_height;    // that container's height as the reader noted it
    std::size_t height = 0;  // as measured
    std::size_t orders = 0;  // what putting records inside it in order takes
    std::size_t walk = 0;    // what a walk of the items it stands for visits (see measure)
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
inline bool holds_objects(const Body* b) {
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

inline std::size_t add_saturated(std::size_t a, std::size_t b) {
    std::size_t sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::size_t>::max() : sum;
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
extern thread_local Scratch t_scratch;
constexpr std::size_t kKeepAtMost = std::size_t{1} << 20;  // bytes of each

template <class T>
void keep(std::vector<T>& used, std::vector<T>& kept) {
    used.clear();
    if (used.capacity() * sizeof(T) <= kKeepAtMost && used.capacity() > kept.capacity())
        used.swap(kept);
}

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
    // What a walk of the value visits, where max_walk follows max_bytes (0: where it does not),
    // which is then part of what reading it needs.
    std::size_t walk = 0;
};

// Where a read's limits come from, for its refusals to name: the input (`what`), the struct whose
// max_bytes bounds it (`limits_name`), or a setting of the caller's own that its callers cannot
// change through that struct (`setting`, when not null). `walk_follows`: max_walk of that struct
// follows its max_bytes (a read with a budget of its own, not a caller's).
struct LimitNames {
    const char* what = "pickle";
    const char* limits_name = "UnpickleLimits";
    const char* setting = nullptr;
    bool walk_follows = true;
};
// Whether what a read needs passes `limit`, its memory or its walk: a walk that saturated its
// count passes any.
bool over(const Needs& needs, std::size_t limit);
// The refusal of a read whose exact need passes `limit`: for size or for its walk.
DecodeError exact_refusal(const Needs& needs, std::size_t limit, const LimitNames& names);
// The refusal of a value whose walk passes `limit`: a saturated walk is beyond any.
DecodeError walk_limit_error(std::size_t walk, std::size_t limit, const LimitNames& names,
                             bool follows_bytes);

// An opcode's argument (see Unpickler::read_arg).
struct Arg {
    uint64_t n = 0;          // a number, a memo index or a frame's length
    std::string_view text;   // the bytes, text or first line it carries
    std::string_view text2;  // GLOBAL's and INST's second line
};

class Unpickler {
public:
    // `counting`: the read is not made, only what it would charge worked out (see count()).
    Unpickler(std::string_view data, const UnpickleLimits& limits, const TorchRecords* records,
              ByteBudget* budget, const LimitNames& names, bool counting = false)
        : in_(data),
          limits_(limits),
          torch_records_(records),
          own_budget_(limits.max_bytes),
          budget_(budget && !counting ? *budget : own_budget_),
          names_(names),
          what_(names.what),
          counting_(counting),
          work_limit_(unpickle_work_bound(data.size())) {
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
    // An opcode's argument, read from the input: the one place that knows how each opcode lays
    // its argument out, for the read and for the count's look ahead at the memo's gets alike.
    [[gnu::always_inline]] Arg read_arg(uint8_t code) {
        Arg arg;
        switch (code) {
            case kProto:
            case kBinInt1:
            case kBinPut:
            case kBinGet:
            case kExt1:
                arg.n = read_byte();
                break;
            case kBinInt2:
            case kExt2:
                arg.n = read_le<uint16_t>();
                break;
            case kBinInt:
            case kLongBinPut:
            case kLongBinGet:
            case kExt4:
                arg.n = read_le<uint32_t>();
                break;
            case kFrame:
                // Its length is read outside the frame it may end.
                if (in_frame_ && pos_ != frame_end_)
                    throw DecodeError("beginning of a new frame before end of current frame");
                in_frame_ = false;
                arg.n = read_le<uint64_t>();
                break;
            case kBinFloat:
                arg.text = read(8);
                break;
            case kLong1:
            case kShortBinString:
            case kShortBinUnicode:
            case kShortBinBytes:
                arg.text = read(read_byte());
                break;
            case kLong4:
                arg.text = read(read_signed_length("LONG4"));
                break;
            case kBinString:
                arg.text = read(read_signed_length("BINSTRING"));
                break;
            case kBinUnicode:
            case kBinBytes:
                arg.text = read(read_le<uint32_t>());
                break;
            case kBinUnicode8:
            case kBinBytes8:
            case kByteArray8:
                arg.text = read(read_le<uint64_t>());
                break;
            case kInt:
            case kLong:
            case kFloat:
            case kString:
            case kUnicode:
            case kPersId:
                arg.text = read_line();
                break;
            case kGet:
            case kPut: {
                const int64_t i = parse_int(read_line());
                if (i < 0)
                    throw DecodeError(code == kGet ? "negative GET argument"
                                                   : "negative PUT argument");
                arg.n = static_cast<uint64_t>(i);
                break;
            }
            case kGlobal:
            case kInst:
                arg.text = read_line();
                arg.text2 = read_line();
                break;
            default:
                break;
        }
        return arg;
    }
    void start_frame(uint64_t length);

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
    // A step of work beyond reading an opcode (which the input's size bounds): an item gone
    // through. With the slots its indexes of keys probed, the keys compared, the containers gone
    // through and the bytes of keys hashed and compared (all that work_ counts), a read may take
    // no more than `work_limit_`, in proportion to the pickle's size; past it, it stops at once.
    void step(std::size_t n = 1) {
        work_.stepped += n;
        check_work();
    }
    void check_work() {
        if (work_.total() > work_limit_) [[unlikely]]
            over_work();
    }
    [[noreturn]] void over_work() const;
    [[noreturn]] void refuse_size(std::size_t needed);
    // Refuses what the whole read needs, worked out exactly (see exact_refusal).
    [[noreturn]] void refuse(const Needs& needs) const;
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
        charge(text_body_cost(s.size()) + text_cost(s.size()));
        return Access::adopt(Kind::Str, detail::new_text_body(Str{std::string(s)}));
    }
    // Protocol 0 text: its size worked out and charged first, then decoded once into a block of
    // that size, so that the line's length bounds what it costs.
    Value decoded_text(std::string_view line, TextDecoder decode) {
        const std::size_t n = decode(line, nullptr);
        if (counting_ && n > kUncopiedFrom) return uncopied(Kind::Str, n, {}, {line, decode});
        charge(text_body_cost(n) + text_cost(n));
        std::string s;
        s.reserve(n);
        decode(line, &s);
        return Value(Str{std::move(s)});
    }
    Value bytes(std::string_view s) {
        if (s.size() > kUncopiedFrom && counting_) return uncopied(Kind::Bytes, s.size(), {});
        charge(text_body_cost(s.size()) + text_cost(s.size()));
        return Value::bytes(std::string(s));
    }
    // Count mode: text or bytes charged as the read charges them, but only their size kept (and,
    // for text whose UTF-8 is the input's, where it is; for protocol 0 text, its line).
    Value uncopied(Kind kind, std::size_t size, std::string_view utf8, Escaped escaped = {}) {
        charge(text_body_cost(size));
        charge_uncopied(text_cost(size));
        return phantom(kind, size, utf8, escaped);
    }
    Value phantom(Kind kind, std::size_t size, std::string_view utf8, Escaped escaped = {}) {
        Value v = kind == Kind::Str ? Value(Str{}) : Value::bytes({});
        Body* b = Access::body(v);
        b->marks |= kPhantom;
        phantoms_[b] = {size, utf8, escaped};
        return v;
    }
    // What a walk of a block that holds no object visits beyond its slot: its bytes of text or
    // bytes, or the elements of an array as its repr shows them.
    static std::size_t walked_size(const Body* b) {
        if (b->kind == static_cast<uint8_t>(Kind::Str))
            return static_cast<const detail::StrBody*>(b)->value.text.size();
        if (b->kind == static_cast<uint8_t>(Kind::Bytes))
            return static_cast<const detail::BytesBody*>(b)->value.data.size();
        if (b->kind == static_cast<uint8_t>(Kind::Array))
            return repr_elements(static_cast<const detail::ArrayBody*>(b)->value);
        return 0;
    }
    // The size of text or bytes, kept or not.
    std::size_t content_size(const Value& v) const {
        const Body* b = Access::body(v);
        if (b->marks & kPhantom) return phantoms_.at(b).size;
        return v.kind() == Kind::Str ? Access::get<detail::StrBody>(v).text.size()
                                     : Access::get<detail::BytesBody>(v).data.size();
    }
    // Count mode (pickleCount.cpp): what the count does where the read goes, each nothing in a
    // read. A finished item just put into a list (from `from` on) or a dict (`slot`) is folded;
    // the items of a list some of which were folded, or the values of a dict merged into one,
    // are gone, and so is the content of text or bytes not copied: needed, the count stops.
    void fold_items_when_counting(const Value& list, std::size_t from) {
        if (!counting_) return;
        auto& items = block<detail::ListBody>(list).value.items;
        for (std::size_t i = from; i < items.size(); ++i) fold(list, items[i]);
    }
    void fold_when_counting(const Value& dict, Value& slot) {
        if (counting_) fold(dict, slot);
    }
    void need_unfolded(const Body* b) const {
        if (counting_ && (b->marks & kHasFolded)) throw CountStopped{};
    }
    void need_apart(const Body* b) const {
        if (counting_ && (b->marks & kMerged)) throw CountStopped{};
    }
    Value uncopied_latin1(const Body* text);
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
            return;
        }
        if (c->height == 0) c->height = 1;
        if (b)
            placed_text_ = add_saturated(
                placed_text_, (b->marks & kPhantom) ? phantoms_.at(b).size : walked_size(b));
    }
    [[gnu::always_inline]] void into_object(Body* c, const Value& container, Body* b) {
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
    // The memo and DUP give another path to an object, which the result holds once, as Python
    // does: to a container, the result may no longer be a tree.
    Value share(const Value& v) {
        if (const Body* b = Access::body(v); b && holds_objects(b)) tree_ = false;
        return Access::share_local(v);
    }
    std::size_t hash_key(const Value& key, std::size_t depth = 0);
    std::size_t hash_record(const Value& key, std::size_t depth);
    bool same_key(const Value& a, const Value& b, std::size_t depth = 0);
    static const std::string& text_of(const Value& v) {
        return v.kind() == Kind::Str ? Access::get<detail::StrBody>(v).text
                                     : Access::get<detail::BytesBody>(v).data;
    }
    bool same_long_text(const Value& a, const Value& b, const std::string& x, const std::string& y);
    bool same_items(const Value& a, const Value& b, std::size_t depth);
    // The hash a key's block keeps, or 0 where it keeps none.
    static std::size_t kept_hash(const Value& v) {
        const Body* b = Access::body(v);
        if (!b) return 0;
        if (v.kind() == Kind::Str || v.kind() == Kind::Bytes) {
            const auto* kept = detail::kept_text_hash(b);
            return kept ? kept->load(std::memory_order_relaxed) : 0;
        }
        return (b->marks & kHashed) ? kept_container_hash(v) : 0;
    }
    static std::size_t kept_container_hash(const Value& v);
    static bool known_hash_differs(const Value& v, std::size_t hash) {
        const std::size_t kept = kept_hash(v);
        return kept && kept != hash;
    }
    static bool hashes_differ(const Value& a, const Value& b) {
        const std::size_t kept = kept_hash(b);
        return kept && known_hash_differs(a, kept);
    }
    uint32_t equal_root(uint32_t at);
    bool known_equal(const Body* a, const Body* b);
    uint32_t held_entry(const Value& v);
    void note_equal(const Value& a, const Value& b);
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
    static void merge_into(FoldedObject& f, std::size_t height, std::size_t orders,
                           std::size_t walk);
    void merge_folds(const Value& dict);
    bool count_gets_ahead();
    void note_get(uint64_t index);
    uint32_t* gets_left(uint64_t index);
    void set_item(const Value& dict, Value key, Value value);
    void set_items(const Value& dict, std::size_t start);     // pairs from stack_[start] on
    void reserve_items(const Value& set, std::size_t extra);  // room for a batch of items
    void add_item(const Value& set, Value item);
    void set_attr(const Value& record, const Value& name, Value value);
    std::size_t name_hash(const std::string& name);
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

    // The result: its depth checked, records in their declared order, and the indexes of keys
    // freed. What it shares stays shared.
    Value finish(Value result);
    // A value's height, and its size as a walk sees it: the items it holds, each shared object at
    // each place it appears, and the bytes of the text and bytes objects at those places.
    struct Measured {
        std::size_t height = 0;
        std::size_t walk = 0;
    };
    Measured measure(const Value& v, std::size_t depth);
    // What a walk of the whole result visits (see UnpickleLimits::max_walk): one for its own slot,
    // and what it holds.
    std::size_t walk_size(const Value& result);
    std::size_t tree_walk_bound() const;
    void add_walk(std::size_t walk, Needs& needs) const;
    void check_walk(std::size_t walk) const;
    std::size_t list_room_cost() const;
    std::optional<std::vector<std::size_t>> record_order(detail::RecordBody& r);
    void put_in_declared_order(detail::RecordBody& r);
    // A record class's declared fields, and where each name stands among them (made when first
    // needed).
    struct Declared {
        FieldList fields;
        std::unordered_map<std::string_view, std::size_t, SeededHash> at;
    };
    Declared& declared_fields(const std::string& path);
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
    const TorchRecords* torch_records_;  // weights mode when set
    ByteBudget own_budget_;
    ByteBudget& budget_;  // the caller's, shared with the stages around this decode, or our own
    LimitNames names_;
    const char* what_;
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
    // Tuples, frozensets, records and long texts that comparing keys found equal, in classes
    // (union-find): each entry holds its block and the entry above it in its class (itself at the
    // root).
    struct EqualEntry {
        Value held;
        uint32_t up;
    };
    std::vector<EqualEntry> equal_;
    std::size_t equal_room_ = 0;
    std::unordered_map<const Body*, uint32_t> equal_at_;  // the entry of each block
    // Whether the objects read so far form a tree (no container reached twice, none holding a
    // class or storage, no record, no suspect), whose depth is known without walking it.
    bool tree_ = true;
    // Count mode (see count()).
    bool counting_;
    static constexpr std::size_t kUncopiedFrom = 1024;  // text and bytes longer are not copied
    struct Phantom {
        std::size_t size;
        std::string_view utf8;  // the text as the input holds it, when it does
        Escaped escaped;        // or as a line of protocol 0 holds it
    };
    std::unordered_map<const Body*, Phantom> phantoms_;  // by the blocks marked kPhantom
    // What it may hold; of what it charged, what it did not copy, and what it freed; its notes.
    std::size_t memory_ = 0, uncopied_ = 0, freed_ = 0, notes_ = 0;
    std::size_t work_limit_;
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
    std::unordered_map<const Body*, Measured> measured_;
    // The bytes of the text and bytes objects put into containers, and the elements their arrays
    // show, at each place: with the memory charged, a bound on what a walk of a tree visits
    // (every item costs a slot of 16 bytes, and text its bytes, but text the memo shares is
    // charged once, and an array's data too).
    std::size_t placed_text_ = 0;
    std::vector<Body*> shared_mutable_;         // lists, dicts and sets measured at several places
    std::vector<detail::RecordBody*> records_;  // reached, to be put in declared order
    std::vector<Body*> indexed_;                // reached, holding an index to free
    std::map<std::string, Declared, std::less<>> declared_;
    Declared* last_declared_ = nullptr;  // the class looked up last, and its path
    const std::string* last_declared_path_ = nullptr;
};

// A container's index of keys serves only while keys are added to it (pickleRead.cpp).
void free_index(Body* b);
// The count's arrays: their shapes only, over data nothing reads (pickleCalls.cpp).
NdArray uncopied_array(DType dtype, std::vector<int64_t> shape);

}  // namespace tavex::pickling
