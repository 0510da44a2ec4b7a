#include "utils/pickle.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "utils/boundedBuffer.h"
#include "utils/errors.h"
#include "utils/pytext.h"
#include "utils/utf8.h"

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
// A memo entry: its hash node and its share of the buckets, which rehashing doubles.
constexpr std::size_t kMemoEntryCost = 64;

// ---------------------------------------------------------------------------------------------
// Allow-list of kit classes

// A record class's declared fields, shared with every record the unpickler makes of it.
using FieldList = std::shared_ptr<const std::vector<std::string>>;

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::vector<std::pair<std::string, Value>>> enums;
    std::map<std::string, FieldList> records;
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

// The member of a registered enumeration with the given name, or with the given value when
// `name` is null.
std::optional<Value> find_enum_member(const std::string& path, const std::string* name,
                                      const Value* value) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.enums.find(path);
    if (it == r.enums.end()) return std::nullopt;
    for (const auto& [member, member_value] : it->second) {
        if (name ? member == *name : member_value == *value)
            return Value::enum_member(path, member, member_value);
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

// Protocol 0 text: latin-1 bytes with \uXXXX and \UXXXXXXXX escapes ("raw-unicode-escape").
std::string decode_raw_unicode_escape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i++]);
        if (c != '\\' || i >= s.size()) {
            utf8::append(out, c);
            continue;
        }
        const char kind = s[i++];
        const std::size_t count = kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
        if (count == 0) {  // a backslash pair or any other letter stays as it is
            out += '\\';
            utf8::append(out, static_cast<unsigned char>(kind));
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
        utf8::append(out, cp);
    }
    return out;
}

// Python 2 string literals (protocol 0's STRING), without their quotes.
std::string decode_escapes(std::string_view s) {
    static constexpr std::string_view kEscape = "\\'\"abfnrtv";
    static constexpr std::string_view kMeaning = "\\'\"\a\b\f\n\r\t\v";
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i++];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i >= s.size()) throw DecodeError("trailing backslash in pickled string");
        const char e = s[i++];
        if (const std::size_t k = kEscape.find(e); k != std::string_view::npos) {
            out += kMeaning[k];
        } else if (e == '\n') {
            // a line continuation
        } else if (e == 'x') {
            if (s.size() - i < 2 || hex_digit(s[i]) < 0 || hex_digit(s[i + 1]) < 0)
                throw DecodeError("malformed \\x escape in pickled string");
            out += static_cast<char>(hex_digit(s[i]) * 16 + hex_digit(s[i + 1]));
            i += 2;
        } else if (e >= '0' && e <= '7') {
            int v = e - '0';
            for (int k = 0; k < 2 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++k)
                v = v * 8 + (s[i++] - '0');
            out += static_cast<char>(v & 0xff);
        } else {  // unknown escapes stay as written
            out += '\\';
            out += e;
        }
    }
    return out;
}

// Python 3 reads Python 2 byte strings as ASCII text by default.
Value ascii_text(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            throw DecodeError("non-ASCII byte string in a pickle (written by Python 2)");
    return Value(Str{std::string(s)});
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

// Approximate memory of a value beyond its own slot; arrays share their buffer when copied.
std::size_t payload_size(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Str:
            return v.as_str().size();
        case Value::Kind::Bytes:
            return v.as_bytes().size();
        case Value::Kind::List:
        case Value::Kind::Tuple:
        case Value::Kind::Set: {
            std::size_t n = 0;
            for (const Value& item : v.items()) n += sizeof(Value) + payload_size(item);
            return n;
        }
        case Value::Kind::Dict: {
            std::size_t n = 0;
            for (const auto& [k, item] : v.as_dict().items)
                n += 2 * sizeof(Value) + payload_size(k) + payload_size(item);
            return n;
        }
        case Value::Kind::Array:  // the data is shared; every copy holds its own shape
            return v.as_array().shape().size() * sizeof(int64_t);
        case Value::Kind::Enum:
            return v.as_enum().value ? payload_size(*v.as_enum().value) : 0;
        case Value::Kind::Record: {
            std::size_t n = 0;
            for (const auto& [name, item] : v.as_record().fields)
                n += sizeof(Value) + name.size() + payload_size(item);
            return n;
        }
        default:
            return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// The unpickler's objects. Pickles share and later fill objects through the memo (a list is
// memoised empty and appended to afterwards), so the machine works on nodes with reference
// semantics and turns the result into a Value at the end.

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

struct Node;

struct ListNode {
    std::vector<Node*> items;
};
struct TupleNode {
    std::vector<Node*> items;
};
// The keys of a dict or set being decoded: each key's value, built when it is inserted, and the
// node it came from. Python finds a key by identity before equality and hashes NaN by identity, so
// the same NaN object used twice is one key, while distinct NaN objects are distinct keys that do
// not share a hash.
struct KeyTable {
    std::vector<Value> values;
    std::vector<Node*> nodes;
    std::unordered_multimap<std::size_t, std::size_t> index;  // hash -> position

    std::size_t size() const { return values.size(); }
    // The position of the key that equals `node` (whose value is `value` and hash `hash`), if any.
    std::optional<std::size_t> find(std::size_t hash, Node* node, const Value& value) const;
};
struct DictNode {
    KeyTable keys;
    std::vector<Node*> values;  // values[i] belongs to keys.values[i]
};
struct SetNode {
    KeyTable items;
    bool frozen = false;
};
// Globals are looked up once per path: Python's find_class gives the same object each time.
struct GlobalNode {
    Callable what;
    std::string path;
    FieldList fields;  // a record class's declared fields
};
struct DTypeNode {
    DType dtype;
    bool big_endian = false;  // numpy's '>' byte order: the data is swapped on reading
};
struct ArrayStub {};
// A tensor storage of a weight file: `numel` elements of `dtype` in `data`. `held` is the
// storage's own copy of `data`, made when a tensor first views a stretch of it in place.
struct StorageNode {
    DType dtype;
    std::string_view data;
    uint64_t numel = 0;
    std::shared_ptr<uint8_t> held;
};
struct RecordNode {
    const GlobalNode* cls;  // its class: path and declared fields
    // Attributes by name, and their names in the order they were first set (the map's own keys,
    // which stay in place as it grows).
    std::unordered_map<std::string, Node*> attrs;
    std::vector<const std::string*> order;
};

struct Node {
    std::variant<Value, ListNode, TupleNode, DictNode, SetNode, GlobalNode, DTypeNode, ArrayStub,
                 RecordNode, StorageNode>
        v;
    // References from containers, counted before the result is built: data that only one path of
    // the result reaches (large bytes, typically) is moved into it rather than copied.
    std::size_t refs = 0;
    // Its hash as a key, kept once worked out (a key's node no longer changes).
    std::size_t hash = 0;
    bool hashed = false;
    // Collection of the nodes the pickle can no longer reach (see Unpickler::collect): the last
    // collection that reached it.
    unsigned reached = 0;
    bool collected = false;
};

bool is_nan_leaf(const Node* n) {
    const auto* v = std::get_if<Value>(&n->v);
    return v && v->is_float() && std::isnan(v->as_float());
}

// The hash of a key whose value `v` was built from `n`, consistent with key_equal.
std::size_t key_hash(Node* n, const Value& v) {
    if (n->hashed) return n->hash;
    std::size_t h;
    if (auto* t = std::get_if<TupleNode>(&n->v)) {
        h = 3;
        for (std::size_t i = 0; i < t->items.size(); ++i)
            h = key_hash_combine(h, key_hash(t->items[i], v.items()[i]));
    } else if (auto* s = std::get_if<SetNode>(&n->v); s && s->frozen) {
        std::size_t sum = 0;  // order-independent, like the set's equality
        for (const auto& entry : s->items.index) sum += entry.first;
        h = key_hash_combine(4, sum);
    } else if (is_nan_leaf(n)) {
        h = std::hash<const void*>{}(n);
    } else {
        try {
            h = key_hash(v);
        } catch (const TypeError&) {  // as Python's unpickler fails on them too
            throw DecodeError("unhashable type in a pickled dict or set: '" + v.type_name() + "'");
        }
    }
    n->hash = h;
    n->hashed = true;
    return h;
}

// Python's key comparison: the same object, or equal values, where a NaN equals only itself.
bool key_equal(Node* a, const Value& va, Node* b, const Value& vb) {
    if (a == b) return true;
    const auto* ta = std::get_if<TupleNode>(&a->v);
    const auto* tb = std::get_if<TupleNode>(&b->v);
    if (ta && tb) {
        if (ta->items.size() != tb->items.size()) return false;
        for (std::size_t i = 0; i < ta->items.size(); ++i)
            if (!key_equal(ta->items[i], va.items()[i], tb->items[i], vb.items()[i])) return false;
        return true;
    }
    const auto* sa = std::get_if<SetNode>(&a->v);
    const auto* sb = std::get_if<SetNode>(&b->v);
    if (sa && sb) {
        if (sa->items.size() != sb->items.size()) return false;
        for (std::size_t i = 0; i < sa->items.size(); ++i) {
            Node* item = sa->items.nodes[i];
            const Value& value = sa->items.values[i];
            if (!sb->items.find(key_hash(item, value), item, value)) return false;
        }
        return true;
    }
    if (is_nan_leaf(a) || is_nan_leaf(b)) return false;
    return va == vb;
}

std::optional<std::size_t> KeyTable::find(std::size_t hash, Node* node, const Value& value) const {
    auto [lo, hi] = index.equal_range(hash);
    for (auto it = lo; it != hi; ++it)
        if (key_equal(nodes[it->second], values[it->second], node, value)) return it->second;
    return std::nullopt;
}

// What building a node's value costs (what the budget charges) and how deep the value nests,
// worked out before anything is built.
struct Expansion {
    std::size_t cost = 0;
    std::size_t height = 0;
};

template <class F>
void for_each_child(Node* n, F f) {
    if (auto* l = std::get_if<ListNode>(&n->v)) {
        for (Node* c : l->items) f(c);
    } else if (auto* t = std::get_if<TupleNode>(&n->v)) {
        for (Node* c : t->items) f(c);
    } else if (auto* d = std::get_if<DictNode>(&n->v)) {
        for (Node* c : d->values) f(c);
    } else if (auto* r = std::get_if<RecordNode>(&n->v)) {
        for (const auto& attr : r->attrs) f(attr.second);
    }
}

// Every node a node refers to: its children, and the nodes its keys came from.
template <class F>
void for_each_reference(Node* n, F f) {
    for_each_child(n, f);
    if (auto* d = std::get_if<DictNode>(&n->v)) {
        for (Node* k : d->keys.nodes) f(k);
    } else if (auto* s = std::get_if<SetNode>(&n->v)) {
        for (Node* k : s->items.nodes) f(k);
    }
}

void count_refs(Node* root) {
    root->refs = 1;
    std::vector<Node*> todo{root};
    while (!todo.empty()) {
        Node* n = todo.back();
        todo.pop_back();
        for_each_child(n, [&](Node* c) {
            if (c->refs++ == 0) todo.push_back(c);
        });
    }
}

template <class T>
T load_scalar(std::string_view bytes) {
    T v;
    std::memcpy(&v, bytes.data(), sizeof(T));
    return v;
}

Value scalar_value(DType dtype, std::string_view given, bool big_endian) {
    if (given.size() != dtype_size(dtype))
        throw DecodeError("pickled numpy scalar has the wrong number of bytes");
    std::string swapped;
    if (big_endian) {
        swapped.assign(given.rbegin(), given.rend());
        given = swapped;
    }
    const std::string_view bytes = given;
    switch (dtype) {
        case DType::Bool:
            return Value(bytes[0] != 0);
        case DType::U8:
            return Value(static_cast<int64_t>(load_scalar<uint8_t>(bytes)));
        case DType::I8:
            return Value(static_cast<int64_t>(load_scalar<int8_t>(bytes)));
        case DType::U16:
            return Value(static_cast<int64_t>(load_scalar<uint16_t>(bytes)));
        case DType::I16:
            return Value(static_cast<int64_t>(load_scalar<int16_t>(bytes)));
        case DType::I32:
            return Value(static_cast<int64_t>(load_scalar<int32_t>(bytes)));
        case DType::I64:
            return Value(load_scalar<int64_t>(bytes));
        case DType::U32:
            return Value(static_cast<int64_t>(load_scalar<uint32_t>(bytes)));
        case DType::U64: {
            const auto u = load_scalar<uint64_t>(bytes);
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                throw DecodeError("pickled numpy scalar does not fit in 64 bits");
            return Value(static_cast<int64_t>(u));
        }
        case DType::F16:
        case DType::F32:
        case DType::F64: {
            NdArray a(dtype, {});
            std::memcpy(a.data(), bytes.data(), bytes.size());
            return Value(a.at_flat(0));
        }
    }
    throw DecodeError("unsupported numpy scalar");
}

class Unpickler {
public:
    Unpickler(std::string_view data, const UnpickleLimits& limits,
              const TorchRecordFn* torch_records = nullptr, ByteBudget* budget = nullptr)
        : in_(data),
          limits_(limits),
          torch_records_(torch_records),
          own_budget_(limits.max_bytes),
          budget_(budget ? *budget : own_budget_),
          remaining_at_collect_(budget_.remaining()) {}

    Value load();

private:
    // Input. Reads inside a frame may not run past its end, as in CPython.
    std::string_view read(uint64_t n);
    uint8_t read_byte() { return static_cast<uint8_t>(read(1)[0]); }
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

    // Objects and the stack.
    template <class T>
    Node* make(T payload) {
        charge(sizeof(Node));
        if (free_.empty()) return &arena_.emplace_back(Node{std::move(payload)});
        Node* n = free_.back();
        free_.pop_back();
        *n = Node{std::move(payload)};
        return n;
    }
    // Frees what the nodes that the stack, the memo and the globals no longer reach hold, as
    // CPython frees an object once nothing refers to it: a pickle that makes and drops results
    // over and over holds only what it still refers to. The budget is not refunded, so the work
    // such a pickle can make stays bounded too.
    void collect();
    void collect_when_due() {
        if (remaining_at_collect_ - budget_.remaining() >= collect_after_) collect();
    }
    // The stacks and the memo are charged as they grow: a flood of MARK, DUP or MEMOIZE opcodes
    // builds no object, yet costs memory.
    template <class T>
    void make_room(std::vector<T>& v) {
        if (v.size() < v.capacity()) return;
        const std::size_t next = std::max<std::size_t>(2 * v.capacity(), 64);
        charge(next * sizeof(T));  // the new buffer; its predecessor is freed, never refunded
        v.reserve(next);
    }
    void push(Node* n) {
        make_room(stack_);
        stack_.push_back(n);
    }
    void push_mark() {
        make_room(marks_);
        marks_.push_back(stack_.size());
    }
    std::size_t base() const { return marks_.empty() ? 0 : marks_.back(); }
    Node* pop();
    Node*& top();
    std::vector<Node*> pop_mark();
    Node* memo_get(uint64_t index);
    void memo_put(uint64_t index);

    void charge(std::size_t n);
    // The value of a node. Its whole cost is charged, and its depth checked, before anything is
    // built: a memo reference repeated many times over costs its size on every path, and a small
    // pickle that fans out to gigabytes is refused at once. `unique`: the node is reached by a
    // single path of the result, so its data may be moved.
    Value materialise(Node* node, bool unique = false);
    Value key(Node* node) { return materialise(node); }
    Expansion expand(Node* node, std::size_t depth,
                     std::unordered_map<const Node*, Expansion>& done,
                     std::unordered_set<const Node*>& open);
    Value build_value(Node* node, std::size_t depth, bool unique);

    // Typed views of arguments from the input; each refuses anything else.
    const Value& value_arg(Node* n, const char* what);
    const std::string& str_arg(Node* n, const char* what);
    const std::string& bytes_arg(Node* n, const char* what);
    const std::vector<Node*>& seq_arg(Node* n, const char* what);
    const DTypeNode& dtype_arg(Node* n);
    std::vector<int64_t> shape_arg(Node* n);
    bool is_callable(Node* n, Callable c) const {
        auto* g = std::get_if<GlobalNode>(&n->v);
        return g && g->what == c;
    }

    Node* resolve_global(std::string module, std::string name);
    Node* global_node(std::string path, Callable what, FieldList fields = nullptr);
    Node* enum_member(const std::string& cls, const std::string* name, const Value* value);
    Node* call(Node* callable, const std::vector<Node*>& args);
    Node* new_object(Node* cls, Node* args);
    Node* instantiate(Node* cls, const std::vector<Node*>& args);
    void build(Node* obj, Node* state);
    NdArray make_array(const DTypeNode& dtype, const std::vector<int64_t>& shape, Node* data,
                       bool fortran);
    NdArray array_from_state(Node* state);
    Node* latin1_bytes(Node* text);
    void set_record_state(RecordNode& rec, Node* state);
    // Container growth, charged as it happens.
    void set_item(DictNode& dict, Node* key, Node* value);
    void set_items(DictNode& dict, const std::vector<Node*>& flat);
    void add_item(SetNode& set, Node* item);
    std::optional<std::size_t> insert_key(KeyTable& keys, Node* key);
    Value decode_long(std::string_view bytes);
    Node* torch_storage(Node* pid);
    Node* rebuild_tensor(const std::vector<Node*>& args);

    std::string_view in_;
    std::size_t pos_ = 0;
    bool in_frame_ = false;
    std::size_t frame_end_ = 0;
    UnpickleLimits limits_;
    const TorchRecordFn* torch_records_;  // weights mode when set
    // Weights mode: each storage once, by key, and each strided view copied once.
    std::unordered_map<std::string, Node*> storages_;
    std::map<std::tuple<const Node*, uint64_t, std::vector<int64_t>, std::vector<int64_t>>, NdArray>
        views_;
    ByteBudget own_budget_;
    ByteBudget& budget_;      // the caller's, shared with the stages around this decode, or our own
    std::deque<Node> arena_;  // stable addresses; nodes refer to each other by pointer
    std::vector<Node*> stack_;
    std::vector<std::size_t> marks_;
    std::unordered_map<uint64_t, Node*> memo_;
    std::unordered_map<std::string, Node*> globals_;  // by path, enum members included
    // What the allowed calls derive from an argument, made once per argument: however often a
    // pickle repeats a call on one memoised object, it holds one result.
    std::unordered_map<const Node*, Node*> latin1_;
    std::map<std::tuple<const Node*, std::size_t, std::vector<int64_t>>, NdArray> array_data_;
    std::vector<Node*> free_;  // collected nodes, reused by make()
    // A collection is due once the budget has been charged four times what the last one found
    // reachable (at least kCollectMin): its cost, which grows with that, stays in proportion to
    // the work done.
    static constexpr std::size_t kCollectMin = std::size_t{16} << 20;
    unsigned collections_ = 0;
    std::size_t remaining_at_collect_;
    std::size_t collect_after_ = kCollectMin;
};

void Unpickler::collect() {
    std::vector<Node*> todo(stack_.begin(), stack_.end());
    for (const auto& [index, n] : memo_) todo.push_back(n);
    for (const auto& [path, n] : globals_) todo.push_back(n);
    // A weight file's storages stay for the whole decode: later tensors name them by key, and the
    // strided views copied from them are found by their node.
    for (const auto& [key, n] : storages_) todo.push_back(n);
    std::size_t live = 0;  // what the reachable nodes hold, roughly
    const unsigned now = ++collections_;
    while (!todo.empty()) {
        Node* n = todo.back();
        todo.pop_back();
        if (n->reached == now) continue;
        n->reached = now;
        live += sizeof(Node);
        if (auto* v = std::get_if<Value>(&n->v)) live += payload_size(*v);
        for_each_reference(n, [&](Node* c) {
            live += sizeof(Value) + sizeof(Node*);
            if (c->reached != now) todo.push_back(c);
        });
    }
    // Results kept for an argument go with the argument (a node freed now may be remade).
    const auto gone = [now](const Node* n) { return n->reached != now; };
    std::erase_if(latin1_, [&](const auto& e) { return gone(e.first) || gone(e.second); });
    std::erase_if(array_data_, [&](const auto& e) { return gone(std::get<0>(e.first)); });
    for (Node& n : arena_) {
        if (n.reached == now || n.collected) continue;
        n = Node{Value()};
        n.collected = true;
        free_.push_back(&n);
    }
    remaining_at_collect_ = budget_.remaining();
    collect_after_ = std::max(kCollectMin, 4 * live);
}

std::string_view Unpickler::read(uint64_t n) {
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

Node* Unpickler::pop() {
    if (stack_.size() <= base()) throw DecodeError("unpickling stack underflow");
    Node* n = stack_.back();
    stack_.pop_back();
    return n;
}

Node*& Unpickler::top() {
    if (stack_.size() <= base()) throw DecodeError("unpickling stack underflow");
    return stack_.back();
}

std::vector<Node*> Unpickler::pop_mark() {
    if (marks_.empty()) throw DecodeError("could not find MARK");
    const std::size_t start = marks_.back();
    marks_.pop_back();
    charge((stack_.size() - start) * sizeof(Node*));
    std::vector<Node*> items(stack_.begin() + static_cast<std::ptrdiff_t>(start), stack_.end());
    stack_.resize(start);
    return items;
}

Node* Unpickler::memo_get(uint64_t index) {
    auto it = memo_.find(index);
    if (it == memo_.end())
        throw DecodeError("memo value not found at index " + std::to_string(index));
    return it->second;
}

void Unpickler::memo_put(uint64_t index) {
    Node* value = top();
    if (!memo_.count(index)) charge(kMemoEntryCost);
    memo_[index] = value;
}

void Unpickler::charge(std::size_t n) { budget_.charge(n, "pickle"); }

const Value& Unpickler::value_arg(Node* n, const char* what) {
    if (auto* v = std::get_if<Value>(&n->v)) return *v;
    throw DecodeError(std::string("unexpected object in a pickle: ") + what);
}

const std::string& Unpickler::str_arg(Node* n, const char* what) {
    const Value& v = value_arg(n, what);
    if (!v.is_str()) throw DecodeError(std::string("unexpected object in a pickle: ") + what);
    return v.as_str();
}

const std::string& Unpickler::bytes_arg(Node* n, const char* what) {
    const Value& v = value_arg(n, what);
    if (!v.is_bytes()) throw DecodeError(std::string("unexpected object in a pickle: ") + what);
    return v.as_bytes();
}

const std::vector<Node*>& Unpickler::seq_arg(Node* n, const char* what) {
    if (auto* t = std::get_if<TupleNode>(&n->v)) return t->items;
    if (auto* l = std::get_if<ListNode>(&n->v)) return l->items;
    throw DecodeError(std::string("unexpected object in a pickle: ") + what);
}

const DTypeNode& Unpickler::dtype_arg(Node* n) {
    if (auto* d = std::get_if<DTypeNode>(&n->v)) return *d;
    throw DecodeError("unexpected object in a pickle: a numpy dtype was expected");
}

std::vector<int64_t> Unpickler::shape_arg(Node* n) {
    const std::vector<Node*>& dims = seq_arg(n, "an array shape was expected");
    if (dims.size() > kMaxDims) throw DecodeError("pickled array has too many dimensions");
    std::vector<int64_t> shape;
    for (Node* d : dims) {
        const Value& v = value_arg(d, "an array dimension was expected");
        if (!v.is_int() || v.as_int() < 0) throw DecodeError("pickled array has a bad dimension");
        shape.push_back(v.as_int());
    }
    return shape;
}

namespace {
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

std::size_t add_saturated(std::size_t a, std::size_t b) {
    std::size_t sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::size_t>::max() : sum;
}
}  // namespace

Expansion Unpickler::expand(Node* node, std::size_t depth,
                            std::unordered_map<const Node*, Expansion>& done,
                            std::unordered_set<const Node*>& open) {
    const auto too_deep = [] { return DecodeError("pickle nesting exceeds the depth limit"); };
    if (depth > limits_.max_depth) throw too_deep();
    if (auto* v = std::get_if<Value>(&node->v)) return {sizeof(Value) + payload_size(*v), 0};
    if (auto it = done.find(node); it != done.end()) {
        if (depth + it->second.height > limits_.max_depth) throw too_deep();
        return it->second;
    }
    if (open.count(node)) throw too_deep();  // a container that holds itself never ends
    open.insert(node);
    Expansion e{sizeof(Value), 0};
    const auto child = [&](Node* c) {
        const Expansion sub = expand(c, depth + 1, done, open);
        e.cost = add_saturated(e.cost, sub.cost);
        e.height = std::max(e.height, sub.height + 1);
        // Past what is left of the budget the exact figure no longer matters.
        if (e.cost > budget_.remaining()) throw DecodeError("pickle exceeds the size limit");
    };
    if (auto* d = std::get_if<DictNode>(&node->v)) {
        for (std::size_t i = 0; i < d->values.size(); ++i) {
            e.cost = add_saturated(e.cost, sizeof(Value) + payload_size(d->keys.values[i]));
            child(d->values[i]);
        }
    } else if (auto* s = std::get_if<SetNode>(&node->v)) {
        for (const Value& item : s->items.values)
            e.cost = add_saturated(e.cost, sizeof(Value) + payload_size(item));
    } else if (auto* r = std::get_if<RecordNode>(&node->v)) {
        for (const auto& [name, item] : r->attrs) {
            e.cost = add_saturated(e.cost, sizeof(std::string) + name.size());
            child(item);
        }
    } else {
        for_each_child(node, child);
    }
    open.erase(node);
    done.emplace(node, e);
    return e;
}

Value Unpickler::materialise(Node* node, bool unique) {
    std::unordered_map<const Node*, Expansion> done;
    std::unordered_set<const Node*> open;
    charge(expand(node, 0, done, open).cost);
    return build_value(node, 0, unique);
}

Value Unpickler::build_value(Node* node, std::size_t depth, bool unique) {
    auto child = [&](Node* c) { return build_value(c, depth + 1, unique && c->refs == 1); };
    if (auto* v = std::get_if<Value>(&node->v)) return unique ? std::move(*v) : *v;
    if (auto* l = std::get_if<ListNode>(&node->v)) {
        List out;
        out.items.reserve(l->items.size());
        for (Node* item : l->items) out.items.push_back(child(item));
        return Value(std::move(out));
    }
    if (auto* t = std::get_if<TupleNode>(&node->v)) {
        Tuple out;
        out.items.reserve(t->items.size());
        for (Node* item : t->items) out.items.push_back(child(item));
        return Value(std::move(out));
    }
    if (auto* d = std::get_if<DictNode>(&node->v)) {
        Dict out;
        out.items.reserve(d->values.size());
        for (std::size_t i = 0; i < d->values.size(); ++i) {
            Value& k = d->keys.values[i];
            out.items.emplace_back(unique ? std::move(k) : k, child(d->values[i]));
        }
        return Value(std::move(out));
    }
    if (auto* s = std::get_if<SetNode>(&node->v)) {
        Set out;
        out.frozen = s->frozen;
        out.items.reserve(s->items.size());
        for (Value& item : s->items.values) out.items.push_back(unique ? std::move(item) : item);
        return Value(std::move(out));
    }
    if (auto* r = std::get_if<RecordNode>(&node->v)) {
        Record out{r->cls->path, {}};
        const std::vector<std::string>& declared = *r->cls->fields;
        for (const std::string& name : declared)
            if (auto it = r->attrs.find(name); it != r->attrs.end())
                out.fields.emplace_back(name, child(it->second));
        // Attributes the class does not declare (a newer writer) are kept after the declared ones.
        for (const std::string* name : r->order)
            if (std::find(declared.begin(), declared.end(), *name) == declared.end())
                out.fields.emplace_back(*name, child(r->attrs.at(*name)));
        return Value(std::move(out));
    }
    if (std::holds_alternative<ArrayStub>(node->v))
        throw DecodeError("pickled numpy array has no state");
    if (std::holds_alternative<StorageNode>(node->v))
        throw DecodeError("a weight file holds a storage outside a tensor");
    throw DecodeError("a pickled class, function or dtype cannot be a value");
}

Node* Unpickler::resolve_global(std::string module, std::string name) {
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
    std::string path = module + "." + name;
    if (auto it = globals_.find(path); it != globals_.end()) return it->second;
    if (auto it = kAllowed.find(path); it != kAllowed.end())
        return global_node(std::move(path), it->second);
    if (torch_records_) {
        static const std::map<std::string, Callable, std::less<>> kTorch = {
            {"torch._utils._rebuild_tensor_v2", Callable::RebuildTensor},
            {"torch._utils._rebuild_parameter", Callable::RebuildParam},
            {"torch.jit._pickle.restore_type_tag", Callable::RestoreTypeTag},
        };
        if (auto it = kTorch.find(path); it != kTorch.end())
            return global_node(std::move(path), it->second);
        if (torch_storage_dtype(path)) return global_node(std::move(path), Callable::TorchStorage);
    }
    if (is_enum_class(path)) return global_node(std::move(path), Callable::EnumClass);
    if (FieldList fields = record_fields(path))
        return global_node(std::move(path), Callable::RecordClass, std::move(fields));
    // A member named by its qualified name ("Class.Member"), as protocol 4 can write it.
    if (auto dot = name.rfind('.'); dot != std::string::npos) {
        const std::string member = name.substr(dot + 1);
        if (Node* n = enum_member(module + "." + name.substr(0, dot), &member, nullptr)) return n;
    }
    if (path.size() > 200) path = path.substr(0, 200) + "...";
    throw DecodeError("pickle refers to '" + path + "', which is not allowed");
}

Node* Unpickler::global_node(std::string path, Callable what, FieldList fields) {
    charge(kMemoEntryCost + path.size());
    Node* n = make(GlobalNode{what, path, std::move(fields)});
    globals_.emplace(std::move(path), n);
    return n;
}

// Enum members are singletons in Python: each is made once, under its qualified name.
Node* Unpickler::enum_member(const std::string& cls, const std::string* name, const Value* value) {
    std::optional<Value> member = find_enum_member(cls, name, value);
    if (!member) return nullptr;
    std::string path = cls + "." + member->as_enum().name;
    if (auto it = globals_.find(path); it != globals_.end()) return it->second;
    charge(kMemoEntryCost + 2 * path.size() + payload_size(*member));
    Node* n = make(std::move(*member));
    globals_.emplace(std::move(path), n);
    return n;
}

NdArray Unpickler::make_array(const DTypeNode& type, const std::vector<int64_t>& shape,
                              Node* data_node, bool fortran) {
    const std::string& data = bytes_arg(data_node, "numpy array data was expected");
    const DType dtype = type.dtype;
    uint64_t count = 1;
    for (int64_t d : shape)
        if (__builtin_mul_overflow(count, static_cast<uint64_t>(d), &count))
            throw DecodeError("pickled array is too large");
    uint64_t nbytes = 0;
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(dtype_size(dtype)), &nbytes) ||
        nbytes != data.size())
        throw DecodeError("pickled array data does not match its shape and dtype");
    // Arrays made from one bytes object share one copy of its data, as numpy's frombuffer gives
    // views of one buffer: however often a pickle makes an array of a memoised buffer, it holds
    // one copy. The copy depends on the array's layout only where elements move.
    const std::size_t item = dtype_size(dtype);
    const bool reorder = fortran && shape.size() > 1;
    auto key = std::make_tuple(static_cast<const Node*>(data_node),
                               (reorder || type.big_endian ? item : 0) * 2 + type.big_endian,
                               reorder ? shape : std::vector<int64_t>{});
    auto it = array_data_.find(key);
    if (it == array_data_.end()) {
        charge(add_saturated(static_cast<std::size_t>(nbytes),
                             kMemoEntryCost + shape.size() * sizeof(int64_t)));
        NdArray a(dtype, shape);
        const auto* src = reinterpret_cast<const uint8_t*>(data.data());
        if (reorder)
            copy_fortran_order(src, a.data(), item, shape);
        else if (nbytes)
            std::memcpy(a.data(), src, static_cast<std::size_t>(nbytes));
        if (type.big_endian) byteswap_elements(a.data(), static_cast<std::size_t>(count), item);
        it = array_data_.emplace(std::move(key), std::move(a)).first;
    }
    const NdArray& copy = it->second;
    if (copy.dtype() == dtype && copy.shape() == shape) return copy;
    return NdArray(dtype, shape, std::make_shared<NdArray>(copy), const_cast<void*>(copy.data()));
}

NdArray Unpickler::array_from_state(Node* state) {
    // (version, shape, dtype, is_fortran, data), or the older form without the version.
    const std::vector<Node*>& s = seq_arg(state, "a numpy array state was expected");
    if (s.size() != 5 && s.size() != 4)
        throw DecodeError("malformed numpy array state in a pickle");
    const std::size_t o = s.size() - 4;
    const Value& fortran = value_arg(s[o + 2], "a numpy array order was expected");
    if (!fortran.is_bool() && !fortran.is_int())
        throw DecodeError("malformed numpy array state in a pickle");
    const Value& data = value_arg(s[o + 3], "numpy array data was expected");
    if (!data.is_bytes()) throw DecodeError("numpy object arrays cannot be unpickled");
    return make_array(dtype_arg(s[o + 1]), shape_arg(s[o]), s[o + 3], fortran.as_int() != 0);
}

std::optional<std::size_t> Unpickler::insert_key(KeyTable& keys, Node* key_node) {
    Value k = key(key_node);
    const std::size_t h = key_hash(key_node, k);
    if (auto at = keys.find(h, key_node, k)) return at;
    make_room(keys.values);
    make_room(keys.nodes);
    charge(kMemoEntryCost);  // its index entry
    keys.index.emplace(h, keys.size());
    keys.values.push_back(std::move(k));
    keys.nodes.push_back(key_node);
    return std::nullopt;
}

// Python keeps the first key and the last value.
void Unpickler::set_item(DictNode& dict, Node* key_node, Node* value) {
    if (auto at = insert_key(dict.keys, key_node)) {
        dict.values[*at] = value;
        return;
    }
    make_room(dict.values);
    dict.values.push_back(value);
}

void Unpickler::set_items(DictNode& dict, const std::vector<Node*>& flat) {
    if (flat.size() % 2) throw DecodeError("odd number of items for a pickled dict");
    for (std::size_t i = 0; i < flat.size(); i += 2) set_item(dict, flat[i], flat[i + 1]);
}

void Unpickler::add_item(SetNode& set, Node* item) { insert_key(set.items, item); }

void Unpickler::set_record_state(RecordNode& rec, Node* state) {
    auto apply = [&](Node* part) {
        if (auto* v = std::get_if<Value>(&part->v); v && v->is_none()) return;
        auto* d = std::get_if<DictNode>(&part->v);
        if (!d) throw DecodeError("malformed record state in a pickle");
        for (std::size_t i = 0; i < d->values.size(); ++i) {
            const Value& k = d->keys.values[i];
            if (!k.is_str()) throw DecodeError("record attribute names must be text");
            auto it = rec.attrs.find(k.as_str());
            if (it == rec.attrs.end()) {
                make_room(rec.order);
                // Its map entry (a hash node like the memo's, the name and its heap block).
                charge(kMemoEntryCost + sizeof(std::string) + k.as_str().size() + 16);
                it = rec.attrs.emplace(k.as_str(), nullptr).first;
                rec.order.push_back(&it->first);
            }
            it->second = d->values[i];
        }
    };
    // A dict of attributes, or (dict or None, slot dict) for classes with slots.
    if (auto* t = std::get_if<TupleNode>(&state->v); t && t->items.size() == 2) {
        apply(t->items[0]);
        apply(t->items[1]);
    } else {
        apply(state);
    }
}

void Unpickler::build(Node* obj, Node* state) {
    if (std::holds_alternative<ArrayStub>(obj->v)) {
        obj->v = Value(array_from_state(state));
        return;
    }
    if (auto* dt = std::get_if<DTypeNode>(&obj->v)) {
        // (version, byte order, subarray, names, fields, elsize, alignment, flags[, metadata])
        const std::vector<Node*>& s = seq_arg(state, "a numpy dtype state was expected");
        if (s.size() < 5) throw DecodeError("malformed numpy dtype state in a pickle");
        for (std::size_t i = 2; i < 5; ++i)
            if (!value_arg(s[i], "a plain numpy dtype was expected").is_none())
                throw DecodeError("structured numpy dtypes cannot be unpickled");
        const std::string& order = str_arg(s[1], "a numpy byte order was expected");
        if (order != "<" && order != ">" && order != "|" && order != "=")
            throw DecodeError("malformed numpy byte order in a pickle");
        // The state's order is the dtype's own ('|' for one-byte types, '=' for this host's).
        if (order == ">" || order == "<")
            dt->big_endian = order == ">" && dtype_size(dt->dtype) > 1;
        return;
    }
    if (auto* rec = std::get_if<RecordNode>(&obj->v)) {
        set_record_state(*rec, state);
        return;
    }
    // A state dictionary's OrderedDict carries its _metadata (per-module versions) as state.
    if (torch_records_ && std::holds_alternative<DictNode>(obj->v) &&
        std::holds_alternative<DictNode>(state->v))
        return;
    // Python ignores an empty state on objects without __setstate__.
    if (auto* v = std::get_if<Value>(&state->v); v && v->is_none()) return;
    if (auto* d = std::get_if<DictNode>(&state->v); d && d->values.empty()) return;
    throw DecodeError("pickle sets the state of an object that takes none");
}

Node* Unpickler::call(Node* callable, const std::vector<Node*>& args) {
    auto* g = std::get_if<GlobalNode>(&callable->v);
    if (!g) throw DecodeError("pickle calls an object that is not an allowed class or function");
    auto want = [&](bool ok) {
        if (!ok) throw DecodeError("unexpected arguments for '" + g->path + "' in a pickle");
    };
    switch (g->what) {
        case Callable::Reconstruct:
            want(args.size() == 3 && is_callable(args[0], Callable::NdArrayType));
            return make(ArrayStub{});
        case Callable::DTypeType: {
            want(!args.empty() && args.size() <= 3);
            DTypeNode type{};
            type.dtype = dtype_from_descr(str_arg(args[0], "a numpy type string was expected"),
                                          &type.big_endian);
            return make(type);
        }
        case Callable::Scalar: {
            want(args.size() == 2);
            const DTypeNode& type = dtype_arg(args[0]);
            return make(scalar_value(type.dtype,
                                     bytes_arg(args[1], "numpy scalar bytes were expected"),
                                     type.big_endian));
        }
        case Callable::FromBuffer: {
            want(args.size() == 4);
            const std::string& order = str_arg(args[3], "a numpy array order was expected");
            want(order == "C" || order == "F");
            return make(
                Value(make_array(dtype_arg(args[1]), shape_arg(args[2]), args[0], order == "F")));
        }
        case Callable::OrderedDict: {
            want(args.size() <= 1);
            Node* n = make(DictNode{});
            if (!args.empty()) {
                for (Node* pair : seq_arg(args[0], "key-value pairs were expected")) {
                    const std::vector<Node*>& kv = seq_arg(pair, "a key-value pair was expected");
                    want(kv.size() == 2);
                    set_item(std::get<DictNode>(n->v), kv[0], kv[1]);
                }
            }
            return n;
        }
        case Callable::SetType:
        case Callable::FrozenSetType: {
            want(args.size() <= 1);
            Node* n = make(SetNode{{}, g->what == Callable::FrozenSetType});
            if (!args.empty())
                for (Node* item : seq_arg(args[0], "set items were expected"))
                    add_item(std::get<SetNode>(n->v), item);
            return n;
        }
        case Callable::ByteArray:
            if (args.empty()) return make(Value::bytes(""));
            // The kit reads a bytearray as bytes, which never change: the copy is the argument.
            if (args.size() == 1) {
                bytes_arg(args[0], "bytes were expected");
                return args[0];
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
            return make(Value::bytes(""));
        case Callable::Reconstructor: {
            want(args.size() == 3 && is_callable(args[0], Callable::RecordClass) &&
                 is_callable(args[1], Callable::ObjectType) &&
                 value_arg(args[2], "None was expected").is_none());
            return new_object(args[0], nullptr);
        }
        case Callable::GetAttr: {
            want(args.size() == 2 && is_callable(args[0], Callable::EnumClass));
            const std::string& cls = std::get<GlobalNode>(args[0]->v).path;
            const std::string& name = str_arg(args[1], "a member name was expected");
            if (Node* n = enum_member(cls, &name, nullptr)) return n;
            throw DecodeError("'" + cls + "' has no member '" + name + "'");
        }
        case Callable::RebuildTensor:
            return rebuild_tensor(args);
        case Callable::RebuildParam: {
            // (tensor, requires_grad, backward hooks): the tensor is all a weight needs.
            want(args.size() == 3);
            const Value& v = value_arg(args[0], "a tensor was expected");
            want(v.is_array());
            return args[0];
        }
        case Callable::RestoreTypeTag:
            want(args.size() == 2);
            str_arg(args[1], "a type text was expected");
            return args[0];
        case Callable::EnumClass: {
            want(args.size() == 1);
            const Value& value = value_arg(args[0], "an enumeration value was expected");
            if (Node* n = enum_member(g->path, nullptr, &value)) return n;
            throw DecodeError(py_repr(value) + " is not a valid " + g->path);
        }
        default:
            break;
    }
    throw DecodeError("pickle calls '" + g->path + "', which is not allowed");
}

Node* Unpickler::new_object(Node* cls, Node* args) {
    auto* g = std::get_if<GlobalNode>(&cls->v);
    if (!g || g->what != Callable::RecordClass)
        throw DecodeError("pickle creates an object of a class that is not allowed");
    if (args && !seq_arg(args, "constructor arguments were expected").empty())
        throw DecodeError("pickle passes arguments to a record's constructor");
    return make(RecordNode{g, {}, {}});
}

Node* Unpickler::latin1_bytes(Node* text_node) {
    const std::string& text = str_arg(text_node, "text was expected");
    if (auto it = latin1_.find(text_node); it != latin1_.end()) return it->second;
    charge(kMemoEntryCost + text.size());  // the bytes are at most as long as the text
    Node* n = make(Value::bytes(latin1_encode(text)));
    latin1_.emplace(text_node, n);
    return n;
}

Node* Unpickler::instantiate(Node* cls, const std::vector<Node*>& args) {
    if (args.empty() && is_callable(cls, Callable::RecordClass)) return new_object(cls, nullptr);
    return call(cls, args);
}

Node* Unpickler::torch_storage(Node* pid) {
    // ('storage', torch.<Type>Storage, key, location, numel)
    const std::vector<Node*>& t = seq_arg(pid, "a storage id was expected");
    if (t.size() != 5 || str_arg(t[0], "a storage id was expected") != "storage" ||
        !is_callable(t[1], Callable::TorchStorage))
        throw DecodeError("malformed storage id in a weight file");
    const std::string& key = str_arg(t[2], "a storage key was expected");
    if (key.empty() || key.size() > 20 || key.find_first_not_of("0123456789") != std::string::npos)
        throw DecodeError("malformed storage key in a weight file");
    str_arg(t[3], "a storage location was expected");
    const Value& numel = value_arg(t[4], "a storage size was expected");
    if (!numel.is_int() || numel.as_int() < 0)
        throw DecodeError("malformed storage size in a weight file");
    // A storage that many tensors view is named in each of them; as in the tensor library, the
    // first naming of a key is the storage.
    if (auto it = storages_.find(key); it != storages_.end()) return it->second;
    const DType dtype = *torch_storage_dtype(std::get<GlobalNode>(t[1]->v).path);
    std::string_view data = (*torch_records_)(key);
    uint64_t nbytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(numel.as_int()),
                               static_cast<uint64_t>(dtype_size(dtype)), &nbytes) ||
        nbytes != data.size())
        throw DecodeError("storage " + key + " of a weight file does not match its record");
    charge(kMemoEntryCost + key.size());
    Node* storage = make(StorageNode{dtype, data, static_cast<uint64_t>(numel.as_int()), {}});
    storages_.emplace(key, storage);
    return storage;
}

Node* Unpickler::rebuild_tensor(const std::vector<Node*>& args) {
    // (storage, offset, size, stride, requires_grad, backward_hooks[, metadata])
    if ((args.size() != 6 && args.size() != 7) || !std::holds_alternative<StorageNode>(args[0]->v))
        throw DecodeError("unexpected arguments for a tensor in a weight file");
    StorageNode& storage = std::get<StorageNode>(args[0]->v);
    const Value& offset_v = value_arg(args[1], "a storage offset was expected");
    std::vector<int64_t> shape = shape_arg(args[2]);
    std::vector<int64_t> strides = shape_arg(args[3]);
    if (!offset_v.is_int() || offset_v.as_int() < 0 || strides.size() != shape.size())
        throw DecodeError("malformed tensor in a weight file");
    if (auto* hooks = std::get_if<DictNode>(&args[5]->v); !hooks || !hooks->values.empty())
        throw DecodeError("a tensor of a weight file carries hooks");
    const auto offset = static_cast<uint64_t>(offset_v.as_int());
    uint64_t count = 1;
    uint64_t last = offset;  // the highest element index the view reaches
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (strides[i] < 0) throw DecodeError("malformed tensor in a weight file");
        if (__builtin_mul_overflow(count, static_cast<uint64_t>(shape[i]), &count))
            throw DecodeError("a tensor of a weight file is too large");
    }
    const std::size_t item = dtype_size(storage.dtype);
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
        if (last >= storage.numel)
            throw DecodeError("a tensor of a weight file lies outside its storage");
    }
    // The value's own shape, whatever its data costs.
    const std::size_t shape_bytes = shape.size() * sizeof(int64_t);
    if (count == 0) {
        charge(shape_bytes);
        return make(Value(NdArray(storage.dtype, std::move(shape))));
    }

    // A view of one stretch of its storage is the storage's own data, as in the tensor library:
    // a storage costs its bytes once, however many tensors (tied weights) view it.
    bool contiguous = true;
    int64_t step = 1;
    for (std::size_t i = shape.size(); i-- > 0 && contiguous;) {
        contiguous = shape[i] == 1 || strides[i] == step;
        step *= shape[i];
    }
    if (contiguous) {
        if (!storage.held) {
            charge(storage.data.size());
            storage.held.reset(new uint8_t[storage.data.size()], std::default_delete<uint8_t[]>());
            std::memcpy(storage.held.get(), storage.data.data(), storage.data.size());
        }
        charge(shape_bytes);
        return make(Value(NdArray(storage.dtype, std::move(shape), storage.held,
                                  storage.held.get() + offset * item)));
    }
    // Any other view is gathered into an array of its own: once for each distinct view, and
    // charged before it is allocated, however often its elements repeat (stride 0).
    auto view_key = std::make_tuple(static_cast<const Node*>(args[0]), offset, shape, strides);
    auto it = views_.find(view_key);
    if (it == views_.end()) {
        charge(static_cast<std::size_t>(nbytes) + kMemoEntryCost + 2 * shape_bytes);
        NdArray a(storage.dtype, shape);
        copy_strided(storage.data.data() + offset * item, a.data(), item, shape, strides);
        it = views_.emplace(std::move(view_key), std::move(a)).first;
    }
    charge(shape_bytes);
    return make(Value(it->second));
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
        collect_when_due();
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
            case kStop: {
                Node* result = pop();
                count_refs(result);
                return materialise(result, true);
            }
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
                pop_mark();
                break;
            case kDup: {
                Node* t = top();
                push(t);
                break;
            }

            case kNone:
                push(make(Value()));
                break;
            case kNewTrue:
                push(make(Value(true)));
                break;
            case kNewFalse:
                push(make(Value(false)));
                break;
            case kInt: {
                std::string_view line = read_line();
                if (line == "00" || line == "01")
                    push(make(Value(line == "01")));
                else
                    push(make(Value(parse_int(line))));
                break;
            }
            case kLong: {
                std::string_view line = read_line();
                if (!line.empty() && line.back() == 'L') line.remove_suffix(1);
                push(make(Value(parse_int(line))));
                break;
            }
            case kBinInt:
                push(make(Value(static_cast<int32_t>(read_le<uint32_t>()))));
                break;
            case kBinInt1:
                push(make(Value(static_cast<int64_t>(read_byte()))));
                break;
            case kBinInt2:
                push(make(Value(static_cast<int64_t>(read_le<uint16_t>()))));
                break;
            case kLong1:
                push(make(decode_long(read(read_byte()))));
                break;
            case kLong4:
                push(make(decode_long(read(read_signed_length("LONG4")))));
                break;
            case kFloat:
                push(make(Value(parse_float(read_line()))));
                break;
            case kBinFloat: {
                const uint64_t bits = [&] {
                    std::string_view b = read(8);
                    uint64_t v = 0;
                    for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
                    return v;
                }();
                double d;
                std::memcpy(&d, &bits, 8);
                push(make(Value(d)));
                break;
            }

            case kString: {
                std::string_view line = read_line();
                if (line.size() < 2 || line.front() != line.back() ||
                    (line.front() != '\'' && line.front() != '"'))
                    throw DecodeError("the STRING opcode argument must be quoted");
                push(make(ascii_text(decode_escapes(line.substr(1, line.size() - 2)))));
                break;
            }
            case kBinString:
                push(make(ascii_text(read(read_signed_length("BINSTRING")))));
                break;
            case kShortBinString:
                push(make(ascii_text(read(read_byte()))));
                break;
            case kUnicode:
                push(make(Value(Str{decode_raw_unicode_escape(read_line())})));
                break;
            case kShortBinUnicode:
            case kBinUnicode:
            case kBinUnicode8: {
                const uint64_t n = code == kShortBinUnicode ? read_byte()
                                   : code == kBinUnicode    ? read_le<uint32_t>()
                                                            : read_le<uint64_t>();
                std::string_view text = read(n);
                if (utf8::find_invalid(text) != std::string_view::npos)
                    throw DecodeError("pickled text is not valid UTF-8");
                push(make(Value(Str{std::string(text)})));
                break;
            }
            case kShortBinBytes:
                push(make(Value::bytes(std::string(read(read_byte())))));
                break;
            case kBinBytes:
                push(make(Value::bytes(std::string(read(read_le<uint32_t>())))));
                break;
            case kBinBytes8:
            case kByteArray8:
                push(make(Value::bytes(std::string(read(read_le<uint64_t>())))));
                break;

            case kEmptyList:
                push(make(ListNode{}));
                break;
            case kEmptyTuple:
                push(make(TupleNode{}));
                break;
            case kEmptyDict:
                push(make(DictNode{}));
                break;
            case kEmptySet:
                push(make(SetNode{}));
                break;
            case kList:
                push(make(ListNode{pop_mark()}));
                break;
            case kTuple:
                push(make(TupleNode{pop_mark()}));
                break;
            case kTuple1:
            case kTuple2:
            case kTuple3: {
                std::vector<Node*> items(static_cast<std::size_t>(code - kTuple1 + 1));
                for (std::size_t i = items.size(); i-- > 0;) items[i] = pop();
                push(make(TupleNode{std::move(items)}));
                break;
            }
            case kDict: {
                DictNode d;
                set_items(d, pop_mark());
                push(make(std::move(d)));
                break;
            }
            case kFrozenSet: {
                std::vector<Node*> items = pop_mark();
                Node* n = make(SetNode{{}, true});
                for (Node* item : items) add_item(std::get<SetNode>(n->v), item);
                push(n);
                break;
            }
            case kAppend:
            case kAppends: {
                std::vector<Node*> items = code == kAppend ? std::vector<Node*>{pop()} : pop_mark();
                auto* l = std::get_if<ListNode>(&top()->v);
                if (!l) throw DecodeError("pickle appends to an object that is not a list");
                for (Node* item : items) {
                    make_room(l->items);
                    l->items.push_back(item);
                }
                break;
            }
            case kSetItem:
            case kSetItems: {
                std::vector<Node*> flat;
                if (code == kSetItem) {
                    Node* v = pop();
                    Node* k = pop();
                    flat = {k, v};
                } else {
                    flat = pop_mark();
                }
                auto* d = std::get_if<DictNode>(&top()->v);
                if (!d) throw DecodeError("pickle sets items of an object that is not a dict");
                set_items(*d, flat);
                break;
            }
            case kAddItems: {
                std::vector<Node*> items = pop_mark();
                auto* s = std::get_if<SetNode>(&top()->v);
                if (!s || s->frozen)
                    throw DecodeError("pickle adds items to an object that is not a set");
                for (Node* item : items) add_item(*s, item);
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
                memo_put(memo_.size());
                break;

            case kGlobal: {
                std::string module(read_line());
                std::string name(read_line());
                push(resolve_global(std::move(module), std::move(name)));
                break;
            }
            case kStackGlobal: {
                Node* name = pop();
                Node* module = pop();
                push(resolve_global(str_arg(module, "a module name was expected"),
                                    str_arg(name, "a class name was expected")));
                break;
            }
            case kReduce: {
                Node* args = pop();
                Node*& f = top();
                auto* t = std::get_if<TupleNode>(&args->v);
                if (!t) throw DecodeError("REDUCE arguments must be a tuple");
                f = call(f, t->items);
                break;
            }
            case kNewObj: {
                Node* args = pop();
                Node* cls = pop();
                push(new_object(cls, args));
                break;
            }
            case kNewObjEx: {
                Node* kwargs = pop();
                Node* args = pop();
                Node* cls = pop();
                auto* d = std::get_if<DictNode>(&kwargs->v);
                if (!d || !d->values.empty())
                    throw DecodeError("pickle passes keyword arguments to a constructor");
                push(new_object(cls, args));
                break;
            }
            case kInst: {
                std::string module(read_line());
                std::string name(read_line());
                std::vector<Node*> args = pop_mark();
                push(instantiate(resolve_global(std::move(module), std::move(name)), args));
                break;
            }
            case kObj: {
                std::vector<Node*> args = pop_mark();
                if (args.empty()) throw DecodeError("OBJ without a class in a pickle");
                Node* cls = args.front();
                args.erase(args.begin());
                push(instantiate(cls, args));
                break;
            }
            case kBuild: {
                Node* state = pop();
                build(top(), state);
                break;
            }

            case kBinPersId:
                if (torch_records_) {
                    Node*& t = top();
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
        save_str(module);
        save_str(name);
        op(kStackGlobal);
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
    void save_array(const NdArray& a) {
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
                return;
            case Value::Kind::Bytes:
                save_bytes(v.as_bytes());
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
                save_array(v.as_array());
                return;
            case Value::Kind::Enum: {
                const EnumMember& e = v.as_enum();
                save_class(e.class_path);
                save(e.value ? *e.value : Value());
                op(kTuple1);
                op(kReduce);
                return;
            }
            case Value::Kind::Record: {
                const Record& r = v.as_record();
                save_class(r.class_path);
                op(kEmptyTuple);
                op(kNewObj);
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
};

}  // namespace

Value pickle_loads(std::string_view data, const UnpickleLimits& limits) {
    return Unpickler(data, limits).load();
}

Value torch_weights_loads(std::string_view data, const TorchRecordFn& record,
                          const UnpickleLimits& limits, ByteBudget* budget) {
    return Unpickler(data, limits, &record, budget).load();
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

void pickle_allow_record(const std::string& class_path, const std::vector<std::string>& fields) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.records[class_path] = std::make_shared<const std::vector<std::string>>(fields);
}

}  // namespace tavex
