/*
 * Implements Value, a variant of Python-like kinds, with Python's rules for equality, hashing,
 * truth, length and repr. Hashing and equality work as a pair: every pair of equal values, 1, 1.0
 * and True included, gets the same hash, so a hash index in KeyIndex can find equal keys. The dict
 * and set constructors drop duplicates through that index, and set and dict equality use it
 * through keys_match. Repr writes into one growing string, recursing through repr_into, with
 * numpy's layout for arrays.
 */
#include "utils/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include "utils/errors.h"

namespace tavex {

namespace {

// Python's type names for each kind; type_name uses them except for frozen sets, enums and
// records.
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

// Builds messages such as "expected int, got str"; being noreturn, it lets the accessors end
// without a return.
[[noreturn]] void type_mismatch(const Value& v, const char* wanted) {
    throw TypeError(std::string("expected ") + wanted + ", got " + v.type_name());
}

// "pkg.mod.Color" gives "Color"; a path without a dot is returned whole.
std::string last_component(const std::string& path) {
    auto pos = path.rfind('.');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Exact comparison of an int with a float, as Python does (no rounding through double).
bool int_equals_float(int64_t i, double d) {
    // A non-finite or fractional float equals no int.
    if (!std::isfinite(d) || d != std::trunc(d)) return false;
    // The range [-2^63, 2^63) keeps the cast defined. Example: the int 2^53 + 1 and the float 2^53
    // differ here, though widening the int to double would round it to 2^53 and call them equal.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    return static_cast<int64_t>(d) == i;
}

void repr_str_into(std::string& out, const std::string& s, bool is_bytes) {
    bool has_single = s.find('\'') != std::string::npos;
    bool has_double = s.find('"') != std::string::npos;
    // Single quotes unless the text holds a single quote and no double one, so "it's" prints with
    // double quotes.
    char quote = (has_single && !has_double) ? '"' : '\'';
    if (is_bytes) out += 'b';
    out += quote;
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : s) {
        // Only the chosen quote and backslashes need escaping.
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
    // Every dtype is read as a double.
    const double v = a.at_flat(flat);
    switch (a.dtype()) {
        case DType::Bool:
            out += v != 0 ? "True" : "False";
            break;
        case DType::F16:
        case DType::F32:
        case DType::F64: {
            std::string r = py_float_repr(v);
            // numpy prints a whole float as "1." rather than "1.0"; the size check leaves
            // two-character texts alone.
            if (r.size() > 2 && r.compare(r.size() - 2, 2, ".0") == 0) r.pop_back();
            out += r;
            break;
        }
        default: {
            char buf[32];
            // Integer dtypes are printed as the double with no decimals.
            std::snprintf(buf, sizeof buf, "%.0f", v);
            out += buf;
        }
    }
}

// Prints one axis of the block starting at flat index offset; inner is the product of the later
// axes. For shape (2, 3, 4), row i of axis 0 starts at offset + 12 i.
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
    // Only axes longer than 2 * 3 are cut.
    const bool elide = summarise && n > 2 * kEdgeItems;
    for (int64_t i = 0; i < n; ++i) {
        if (elide && i == kEdgeItems) {
            out += separator;
            out += "...";
            // Example n = 10: entries 0, 1 and 2, then ", ...", then a jump to 7, so entries 7, 8
            // and 9 follow with their separators.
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

// Declared ahead because sequence printing and repr_into call each other.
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
            // A one-element tuple needs its trailing comma, as in "(1,)".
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
                // An empty set prints as set() because {} would read as a dict.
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
                // A 0-d array prints its one value as a scalar, so a float keeps its ".0", as in
                // "array(1.0)".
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
            // A member without a name prints as "<Color: 1>"; a null value prints as None.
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
            // Example: "Point(x=1, y=2)", with fields in their stored order.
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

bool seq_equal(const std::vector<Value>& a, const std::vector<Value>& b) {
    if (a.size() != b.size()) return false;
    // operator== per item, so [1] equals [1.0].
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// A NaN equals nothing, itself included, and so does a tuple or frozenset that holds one.
bool holds_nan(const Value& v) {
    if (v.is_float()) return std::isnan(v.as_float());
    // Looks inside tuples and sets of either kind, at any depth.
    if (v.is_tuple() || v.is_set()) {
        for (const Value& item : v.items())
            if (holds_nan(item)) return true;
    }
    return false;
}

// Keys (or items) by hash, so that finding equal ones among n takes linear time, not n^2
// comparisons. Keys that hold a NaN equal no other, so they are never looked up: sharing a hash,
// they would otherwise all be compared with each other.
class KeyIndex {
public:
    // The position added for a key equal to `key` (`at` gives the key added at a position).
    template <class At>
    std::optional<std::size_t> find(const Value& key, std::size_t hash, At at) const {
        // A key holding a NaN is never found, so a dict or set keeps every such key as a separate
        // entry.
        if (holds_nan(key)) return std::nullopt;
        // Entries that share the hash are compared with ==, so a collision costs one comparison
        // and never gives a false match.
        auto [lo, hi] = index_.equal_range(hash);
        for (auto it = lo; it != hi; ++it)
            if (at(it->second) == key) return it->second;
        return std::nullopt;
    }
    void add(const Value& key, std::size_t hash, std::size_t position) {
        if (!holds_nan(key)) index_.emplace(hash, position);
    }

private:
    std::unordered_multimap<std::size_t, std::size_t> index_;
};

// Whether every key of `a` has an equal key in `b` (of the same size) whose items satisfy `same`
// (given the positions in `a` and `b`). Keys that cannot be hashed are compared one by one.
template <class AKey, class BKey, class Same>
bool keys_match(std::size_t size, AKey a_key, BKey b_key, Same same) {
    KeyIndex index;
    // The hashes of a are taken first so that an unhashable key raises before any lookup is done.
    std::vector<std::size_t> hashes(size);
    try {
        for (std::size_t i = 0; i < size; ++i) {
            hashes[i] = key_hash(a_key(i));
            index.add(b_key(i), key_hash(b_key(i)), i);
        }
    } catch (const TypeError&) {
        for (std::size_t i = 0; i < size; ++i) {
            bool found = false;
            for (std::size_t j = 0; j < size && !found; ++j)
                found = a_key(i) == b_key(j) && same(i, j);
            if (!found) return false;
        }
        return true;
    }
    for (std::size_t i = 0; i < size; ++i) {
        // Looks up a's key in the index built from b, using a's hash.
        auto j = index.find(a_key(i), hashes[i], b_key);
        if (!j || !same(i, *j)) return false;
    }
    return true;
}

std::size_t utf8_length(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}

}  // namespace

std::size_t key_hash_combine(std::size_t seed, std::size_t item) {
    // Mixes item into seed in a way that depends on order, so (1, 2) and (2, 1) hash differently.
    return seed ^ (item + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t key_hash(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::None:
            return 0x6e6f6e65;
        case Value::Kind::Bool:
        case Value::Kind::Int:
            // True and 1 compare equal, so Bool shares the int hash.
            return std::hash<int64_t>{}(v.as_int());
        case Value::Kind::Float: {
            const double d = v.as_float();
            // An integral float in int64 range hashes as that int, so 2.0 and 2, which compare
            // equal, land together.
            if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
                d < 9223372036854775808.0)
                return std::hash<int64_t>{}(static_cast<int64_t>(d));
            return std::hash<double>{}(d);
        }
        case Value::Kind::Str:
            // The seeds 1 and 2 keep a str and a bytes value with the same content apart.
            return key_hash_combine(1, std::hash<std::string>{}(v.as_str()));
        case Value::Kind::Bytes:
            return key_hash_combine(2, std::hash<std::string>{}(v.as_bytes()));
        case Value::Kind::Tuple: {
            std::size_t h = 3;
            for (const Value& item : v.items()) h = key_hash_combine(h, key_hash(item));
            return h;
        }
        case Value::Kind::Set: {
            if (!v.as_set().frozen) break;
            // Unfrozen sets break out to the unhashable error below.
            std::size_t sum = 0;  // order-independent, like the set's equality
            for (const Value& item : v.items()) sum += key_hash(item);
            return key_hash_combine(4, sum);
        }
        case Value::Kind::Enum: {
            const EnumMember& e = v.as_enum();
            return key_hash_combine(std::hash<std::string>{}(e.class_path),
                                    e.value ? key_hash(*e.value) : 0);
        }
        case Value::Kind::Record:
            // Only the class path is hashed; records with equal paths but different fields share a
            // hash, and == tells them apart.
            return std::hash<std::string>{}(v.as_record().class_path);
        default:
            break;
    }
    // Example: "unhashable type: 'list'".
    throw TypeError("unhashable type: '" + v.type_name() + "'");
}

Value Value::dict(std::vector<std::pair<Value, Value>> items) {
    Dict d;
    KeyIndex index;
    const auto key_at = [&](std::size_t i) -> const Value& { return d.items[i].first; };
    for (auto& [k, v] : items) {
        // An unhashable key makes this throw TypeError, and no dict is built.
        const std::size_t h = key_hash(k);
        // A repeated key keeps its first key and position and takes the later value, so 1 then 1.0
        // gives {1: second value}.
        if (auto at = index.find(k, h, key_at)) {
            d.items[*at].second = std::move(v);
            continue;
        }
        index.add(k, h, d.items.size());
        d.items.emplace_back(std::move(k), std::move(v));
    }
    return Value(std::move(d));
}

Value Value::set(std::vector<Value> items, bool frozen) {
    Set s;
    s.frozen = frozen;
    KeyIndex index;
    const auto item_at = [&](std::size_t i) -> const Value& { return s.items[i]; };
    for (auto& v : items) {
        const std::size_t h = key_hash(v);
        // The first of equal items wins: 1 then 1.0 gives {1}.
        if (index.find(v, h, item_at)) continue;
        index.add(v, h, s.items.size());
        s.items.push_back(std::move(v));
    }
    return Value(std::move(s));
}

Value Value::enum_member(std::string class_path, std::string name, Value value) {
    return Value(EnumMember{std::move(class_path), std::move(name),
                            std::make_shared<const Value>(std::move(value))});
}

bool Value::as_bool() const {
    if (auto* b = std::get_if<bool>(&v_)) return *b;
    type_mismatch(*this, "bool");
}

int64_t Value::as_int() const {
    if (auto* i = std::get_if<int64_t>(&v_)) return *i;
    // as_int also accepts a bool, and as_float below accepts an int or a bool; as_bool takes only
    // a bool.
    if (auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
    type_mismatch(*this, "int");
}

double Value::as_float() const {
    if (auto* d = std::get_if<double>(&v_)) return *d;
    if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
    if (auto* b = std::get_if<bool>(&v_)) return *b ? 1.0 : 0.0;
    type_mismatch(*this, "float");
}

const std::string& Value::as_str() const {
    if (auto* s = std::get_if<Str>(&v_)) return s->text;
    type_mismatch(*this, "str");
}

const std::string& Value::as_bytes() const {
    if (auto* b = std::get_if<Bytes>(&v_)) return b->data;
    type_mismatch(*this, "bytes");
}

const std::vector<Value>& Value::items() const { return const_cast<Value*>(this)->items(); }

// One accessor for the three sequence kinds; a dict's pairs are reached through as_dict.
std::vector<Value>& Value::items() {
    if (auto* l = std::get_if<List>(&v_)) return l->items;
    if (auto* t = std::get_if<Tuple>(&v_)) return t->items;
    if (auto* s = std::get_if<Set>(&v_)) return s->items;
    type_mismatch(*this, "list, tuple or set");
}

const Dict& Value::as_dict() const { return const_cast<Value*>(this)->as_dict(); }

Dict& Value::as_dict() {
    if (auto* d = std::get_if<Dict>(&v_)) return *d;
    type_mismatch(*this, "dict");
}

const Set& Value::as_set() const {
    if (auto* s = std::get_if<Set>(&v_)) return *s;
    type_mismatch(*this, "set");
}

const NdArray& Value::as_array() const {
    if (auto* a = std::get_if<NdArray>(&v_)) return *a;
    type_mismatch(*this, "ndarray");
}

const EnumMember& Value::as_enum() const {
    if (auto* e = std::get_if<EnumMember>(&v_)) return *e;
    type_mismatch(*this, "enum member");
}

const Record& Value::as_record() const {
    if (auto* r = std::get_if<Record>(&v_)) return *r;
    type_mismatch(*this, "record");
}

// A linear scan with ==, so a key of 1.0 finds an entry stored under 1; a value that is not a dict
// throws TypeError.
const Value* Value::get(const Value& key) const {
    for (const auto& [k, v] : as_dict().items)
        if (k == key) return &v;
    return nullptr;
}

const Value& Value::at(const Value& key) const {
    if (const Value* v = get(key)) return *v;
    // The message is the key's repr, e.g. 'a' with its quotes.
    throw KeyError(py_repr(key));
}

// Replaces the value of the first equal key in place, keeping that key and its position, and
// appends otherwise.
void Value::set(Value key, Value value) {
    Dict& d = as_dict();
    for (auto& [k, v] : d.items) {
        if (k == key) {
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
            // A str's length is its number of code points, not bytes.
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
            // The length of an array is its first axis, as in numpy.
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
            // Only a one-element array has a truth value, which is that element being non-zero.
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

bool operator==(const Value& a, const Value& b) {
    using K = Value::Kind;
    K ka = a.kind(), kb = b.kind();
    // Bool, Int and Float compare by value across kinds, so True == 1.0 is true.
    if (a.is_number() && b.is_number()) {
        if (ka == K::Float || kb == K::Float) {
            if (ka == K::Float && kb == K::Float) return a.as_float() == b.as_float();
            const Value& f = ka == K::Float ? a : b;
            const Value& i = ka == K::Float ? b : a;
            return int_equals_float(i.as_int(), f.as_float());
        }
        return a.as_int() == b.as_int();
    }
    // Other kinds never match across kinds: [1] and (1,) differ.
    if (ka != kb) return false;
    switch (ka) {
        case K::None:
            return true;
        case K::Str:
            return a.as_str() == b.as_str();
        case K::Bytes:
            return a.as_bytes() == b.as_bytes();
        case K::List:
        case K::Tuple:
            return seq_equal(a.items(), b.items());
        case K::Set: {
            const std::size_t n = a.items().size();
            if (n != b.items().size()) return false;
            // Sets compare without regard to order; the item check always passes because a matched
            // key is the whole item.
            return keys_match(
                n, [&](std::size_t i) -> const Value& { return a.items()[i]; },
                [&](std::size_t i) -> const Value& { return b.items()[i]; },
                [](std::size_t, std::size_t) { return true; });
        }
        case K::Dict: {
            const Dict& da = a.as_dict();
            const Dict& db = b.as_dict();
            if (da.items.size() != db.items.size()) return false;
            // Dicts match when each key of a has an equal key in b whose value is equal too; order
            // is ignored.
            return keys_match(
                da.items.size(), [&](std::size_t i) -> const Value& { return da.items[i].first; },
                [&](std::size_t i) -> const Value& { return db.items[i].first; },
                [&](std::size_t i, std::size_t j) {
                    return da.items[i].second == db.items[j].second;
                });
        }
        case K::Array:
            return a.as_array().equals(b.as_array());
        case K::Enum: {
            const EnumMember& ea = a.as_enum();
            const EnumMember& eb = b.as_enum();
            if (ea.class_path != eb.class_path) return false;
            // Enum names are not compared: class path and value decide.
            Value va = ea.value ? *ea.value : Value(), vb = eb.value ? *eb.value : Value();
            return va == vb;
        }
        case K::Record: {
            const Record& ra = a.as_record();
            const Record& rb = b.as_record();
            if (ra.class_path != rb.class_path || ra.fields.size() != rb.fields.size())
                return false;
            // Record fields compare in order, names and values both.
            for (std::size_t i = 0; i < ra.fields.size(); ++i)
                if (ra.fields[i].first != rb.fields[i].first ||
                    ra.fields[i].second != rb.fields[i].second)
                    return false;
            return true;
        }
        default:
            return false;
    }
}

std::string Value::type_name() const {
    // A frozen set, an enum or a record reports its own name in place of the kind's.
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
    // Example: 12.5 comes back as "1.25e+01", so mant is "1.25" and exp 1.
    int exp = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out = sign;
    // Example: 1e16 gives "1e+16", and 1e-05 gives "1e-05" through the two-digit exponent.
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
        // Example: 0.0001 has exp -4, so "0." is followed by three zeros and then "1".
        out += std::string(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    } else {
        std::size_t int_len = static_cast<std::size_t>(exp) + 1;
        // Example: 123.0 has digits "123" and int_len 3, giving "123.0"; 12.5 splits as "12" and
        // "5", giving "12.5".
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

// A str prints bare, without quotes; every other kind prints as its repr.
std::string py_str(const Value& value) { return value.is_str() ? value.as_str() : py_repr(value); }

}  // namespace tavex
