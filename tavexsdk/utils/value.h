// A Python-shaped value: what crosses the kit's codecs (pickle, JSON, YAML) and the middleware.
// Equality and repr follow Python, so values compare and print the way peers and users expect.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/ndarray.h"

namespace tavex {

class Value;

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
};

class Value {
public:
    enum class Kind {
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

    Value() = default;  // None
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<int64_t>(i)) {}
    Value(long i) : v_(static_cast<int64_t>(i)) {}
    Value(long long i) : v_(static_cast<int64_t>(i)) {}
    Value(unsigned i) : v_(static_cast<int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(float d) : v_(static_cast<double>(d)) {}
    Value(const char* s) : v_(Str{s}) {}
    Value(std::string s) : v_(Str{std::move(s)}) {}
    Value(std::string_view s) : v_(Str{std::string(s)}) {}
    Value(Str s) : v_(std::move(s)) {}
    Value(Bytes b) : v_(std::move(b)) {}
    Value(List l) : v_(std::move(l)) {}
    Value(Tuple t) : v_(std::move(t)) {}
    Value(Dict d) : v_(std::move(d)) {}
    Value(Set s) : v_(std::move(s)) {}
    Value(NdArray a) : v_(std::move(a)) {}
    Value(EnumMember e) : v_(std::move(e)) {}
    Value(Record r) : v_(std::move(r)) {}

    static Value bytes(std::string data) { return Value(Bytes{std::move(data)}); }
    static Value list(std::vector<Value> items = {}) { return Value(List{std::move(items)}); }
    static Value tuple(std::vector<Value> items = {}) { return Value(Tuple{std::move(items)}); }
    // Like Python's dict() and set(): a later value of an equal key wins, duplicates are dropped,
    // and an unhashable key or item throws TypeError.
    static Value dict(std::vector<std::pair<Value, Value>> items = {});
    static Value set(std::vector<Value> items = {}, bool frozen = false);
    static Value enum_member(std::string class_path, std::string name, Value value);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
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
    std::vector<Value>& items();
    const Dict& as_dict() const;
    Dict& as_dict();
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
    // compare by dtype, shape and bytes (a single truth value, unlike numpy).
    friend bool operator==(const Value& a, const Value& b);
    friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

    // Python's type name of the value ("int", "str", "ndarray", the record's class name, ...).
    std::string type_name() const;

private:
    std::variant<std::monostate, bool, int64_t, double, Str, Bytes, List, Tuple, Dict, Set, NdArray,
                 EnumMember, Record>
        v_;
};

// A hash of a dict key or set item with Python's contract: values that compare equal hash equal
// (1, 1.0 and True alike). Kinds Python cannot hash (list, dict, set, ndarray) throw TypeError
// "unhashable type: '<type>'".
std::size_t key_hash(const Value& value);
// The step key_hash folds a tuple's item hashes with.
std::size_t key_hash_combine(std::size_t seed, std::size_t item);

// repr() as Python writes it: None, True, 3, 0.1, 1e+16, inf, nan, 'a', "it's", b'\x00', [1, 2],
// (1,), {'a': 1}, set(), {1, 2}, frozenset({1}), array([...], dtype=float32) in numpy's short
// form, <OutputType.Depth: 3>, and Record(field=value, ...).
std::string py_repr(const Value& value);
// Python's str() of a value: text without quotes, everything else as its repr.
std::string py_str(const Value& value);
// Shortest round-trip form of a double as Python's repr writes it ("0.1", "1e+16", "inf").
std::string py_float_repr(double d);

}  // namespace tavex
