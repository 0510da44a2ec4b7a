// Python-style argument binding for layers built from model-description rows.
//
// A row gives a layer's constructor arguments as a list of values in which mappings stand for
// keyword arguments. A Signature names a constructor's parameters in positional order and binds
// such a call the way Python binds *args/**kwargs: too many positional arguments, an unknown
// keyword, a parameter given twice or a required one left out raise TypeError with Python's
// wording. The layer then reads the arguments that were given through typed getters; parameters
// that were not given keep the defaults of the layer's C++ options, which are therefore the only
// place where defaults live.
//
// This header is free of LibTorch.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/errors.h"
#include "utils/value/value.h"

namespace torchconf {

using Kwargs = std::vector<std::pair<std::string, tavex::Value>>;

// A call: positional values and keyword values, in the order given.
struct CallArgs {
    std::vector<tavex::Value> args;
    Kwargs kwargs;

    // Splits a description row's argument list: every mapping's entries are merged into the
    // keywords (a later mapping's value replaces an earlier one for the same keyword, wherever the
    // mapping stands); every other element is appended to the positional values. A mapping key
    // that is not text raises TypeError. `row_args` must be a list or a tuple (TypeError).
    static CallArgs from_row(const tavex::Value& row_args);
};

// Python's // and % on integers (rounding toward negative infinity); ZeroDivisionError for 0,
// OverflowError for the quotient of INT64_MIN by -1, which no int64 holds.
int64_t floor_div(int64_t a, int64_t b);
int64_t floor_mod(int64_t a, int64_t b);

// An integer, or one integer per spatial dimension (kernel sizes, strides, paddings). `scalar`
// tells the two apart, since Python code distinguishes 3 from (3,) and (3, 3).
struct IntOrSeq {
    std::vector<int64_t> values;
    bool scalar = true;

    IntOrSeq() : values{0} {}
    IntOrSeq(int v) : values{v} {}
    IntOrSeq(int64_t v) : values{v} {}
    IntOrSeq(std::initializer_list<int64_t> v) : values(v), scalar(false) {}
    static IntOrSeq seq(std::vector<int64_t> v) {
        IntOrSeq r;
        r.values = std::move(v);
        r.scalar = false;
        return r;
    }
    bool is_int() const { return scalar; }
    int64_t as_int() const;  // TypeError for a sequence
    // The value for each of `n` dimensions: a scalar repeated, a sequence as it is (ValueError
    // when its length differs from n).
    std::vector<int64_t> expand(std::size_t n) const;
    bool operator==(const IntOrSeq& o) const = default;
};
std::string to_string(const IntOrSeq& v);  // 3 or [3, 5]

struct Param {
    std::string name;
    bool required = false;
};

class BoundArgs;

// A constructor's parameters in positional order. `var_args`/`var_kwargs` accept extra positional
// or keyword values (Python's *args/**kwargs) instead of refusing them.
class Signature {
public:
    Signature(std::string owner, std::vector<Param> params, bool var_args = false,
              bool var_kwargs = false);

    const std::string& owner() const { return owner_; }
    const std::vector<Param>& params() const { return params_; }

    BoundArgs bind(const CallArgs& call) const;

private:
    std::string owner_;
    std::vector<Param> params_;
    bool var_args_;
    bool var_kwargs_;
};

// Conversions of one argument value to a C++ type; a value of the wrong kind raises TypeError
// "Owner() argument 'name' must be int, not str". bool counts as int, int as float.
void from_value(const tavex::Value& v, int64_t& out, std::string_view where);
void from_value(const tavex::Value& v, double& out, std::string_view where);
void from_value(const tavex::Value& v, bool& out, std::string_view where);
void from_value(const tavex::Value& v, std::string& out, std::string_view where);
void from_value(const tavex::Value& v, tavex::Value& out, std::string_view where);
void from_value(const tavex::Value& v, IntOrSeq& out, std::string_view where);
void from_value(const tavex::Value& v, std::vector<int64_t>& out, std::string_view where);
void from_value(const tavex::Value& v, std::vector<double>& out, std::string_view where);
template <class T>
void from_value(const tavex::Value& v, std::optional<T>& out, std::string_view where) {
    if (v.is_none()) {
        out.reset();
        return;
    }
    T inner{};
    from_value(v, inner, where);
    out = std::move(inner);
}
// A pair of values (the two kernel sizes of a bottleneck): a sequence of at least two items,
// each converted; an integer raises TypeError ("'int' object is not subscriptable").
template <class T>
void from_value(const tavex::Value& v, std::pair<T, T>& out, std::string_view where) {
    if (!v.is_sequence()) {
        throw tavex::TypeError("'" + v.type_name() + "' object is not subscriptable");
    }
    const auto& items = v.items();
    if (items.size() < 2) throw tavex::IndexError("tuple index out of range");
    from_value(items[0], out.first, where);
    from_value(items[1], out.second, where);
}

// The result of binding: each parameter's value when the call gave it, plus the extras.
class BoundArgs {
public:
    const tavex::Value* find(std::string_view name) const;
    bool has(std::string_view name) const { return find(name) != nullptr; }

    // Converts the argument into `out` when it was given; leaves `out` alone otherwise.
    template <class T>
    bool get_to(std::string_view name, T& out) const {
        const tavex::Value* v = find(name);
        if (!v) return false;
        from_value(*v, out, where(name));
        return true;
    }
    // The argument of a required parameter (binding has checked that it is there).
    template <class T>
    T get(std::string_view name) const {
        T out{};
        if (!get_to(name, out))
            throw tavex::TypeError(owner_ + "() missing argument '" + std::string(name) + "'");
        return out;
    }

    const std::vector<tavex::Value>& var_args() const { return var_args_; }
    const Kwargs& var_kwargs() const { return var_kwargs_; }
    const std::string& owner() const { return owner_; }

private:
    friend class Signature;
    std::string where(std::string_view name) const;

    std::string owner_;
    std::vector<std::pair<std::string, tavex::Value>> values_;  // given parameters only
    std::vector<tavex::Value> var_args_;
    Kwargs var_kwargs_;
};

// A constructor taking some leading parameters and then an options struct: one table of the
// struct's fields (in Python's parameter order) gives both the Signature and the reading of bound
// arguments into the options, so the two cannot drift apart.
template <class Options>
class OptionsSignature {
public:
    struct Field {
        std::string name;
        std::function<void(const BoundArgs&, Options&)> read;
    };
    template <class T>
    static Field field(std::string name, T Options::*member) {
        return {name,
                [name, member](const BoundArgs& a, Options& o) { a.get_to(name, o.*member); }};
    }

    OptionsSignature(std::string owner, std::vector<Param> leading, std::vector<Field> fields)
        : fields_(std::move(fields)),
          signature_(std::move(owner), params_of(std::move(leading), fields_)) {}

    const Signature& signature() const { return signature_; }
    // The options with every given argument read in; the others keep the struct's defaults.
    Options read(const BoundArgs& args) const {
        Options options;
        for (const Field& f : fields_) f.read(args, options);
        return options;
    }

private:
    static std::vector<Param> params_of(std::vector<Param> leading,
                                        const std::vector<Field>& fields) {
        for (const Field& f : fields) leading.push_back(Param{f.name});
        return leading;
    }

    std::vector<Field> fields_;
    Signature signature_;
};

}  // namespace torchconf

// A field of an options struct whose member has the Python parameter's name.
#define TORCHCONF_ARG(Options, member) \
    ::torchconf::OptionsSignature<Options>::field(#member, &Options::member)
