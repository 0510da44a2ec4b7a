/*
 * Implements Python-style call binding for layers built from description rows. CallArgs::from_row
 * splits a row's list into positional and keyword values, Signature::bind matches them against
 * named parameters, and BoundArgs holds the result for the typed from_value conversions to read.
 * Failures raise TypeError in Python's wording, naming the owner and, for a conversion, the
 * argument. The file also supplies floor division and modulo with Python's rounding, and the
 * IntOrSeq helpers that expand a scalar-or-sequence integer per dimension.
 */
#include "torchconf/base/signature.h"

#include <fmt/format.h>

#include <limits>

namespace torchconf {

using tavex::TypeError;
using tavex::Value;

// C++ division truncates, so the quotient is moved down by one when there is a remainder and the
// signs differ. For -7 / 2, C++ gives -3 with remainder -1; the signs differ, so the result is -4,
// while 7 / 2 stays 3.
int64_t floor_div(int64_t a, int64_t b) {
    if (b == 0) throw tavex::ZeroDivisionError("integer division or modulo by zero");
    // The one quotient an int64 cannot hold; the processor traps on it like on a zero divisor.
    if (b == -1 && a == std::numeric_limits<int64_t>::min())
        throw tavex::OverflowError("integer division result too large for an int64");
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Built on floor_div, so the result takes the divisor's sign and the same errors are raised:
// floor_mod(-7, 2) = -7 - (-4)(2) = 1, and floor_mod(7, -2) = 7 - (-4)(-2) = -1.
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

CallArgs CallArgs::from_row(const Value& row_args) {
    if (!row_args.is_sequence()) {
        throw TypeError("layer arguments must be a list, not " + row_args.type_name());
    }
    CallArgs call;
    // Positional values keep their relative order even with mappings between them; e.g. [3, {'k':
    // 1}, 5] gives args [3, 5] and kwargs [('k', 1)].
    for (const Value& item : row_args.items()) {
        if (!item.is_dict()) {
            call.args.push_back(item);
            continue;
        }
        for (const auto& [key, value] : item.as_dict().items) {
            if (!key.is_str()) throw TypeError("keywords must be strings");
            bool replaced = false;
            // The linear search keeps keywords in first-seen order, and a repeated key only
            // replaces its value. So [{'a': 1}, {'a': 2}] yields a single ('a', 2) in the first
            // one's place.
            for (auto& [name, old] : call.kwargs) {
                if (name == key.as_str()) {
                    old = value;
                    replaced = true;
                    break;
                }
            }
            if (!replaced) call.kwargs.emplace_back(key.as_str(), value);
        }
    }
    return call;
}

int64_t IntOrSeq::as_int() const {
    if (!scalar) throw TypeError("an integer is required, got the sequence " + to_string(*this));
    return values.at(0);
}

std::vector<int64_t> IntOrSeq::expand(std::size_t n) const {
    // For example, 3 with n = 2 gives {3, 3}, while [3, 5] with n = 3 raises "expected 3 values,
    // got [3, 5]".
    if (scalar) return std::vector<int64_t>(n, values.at(0));
    if (values.size() != n) {
        throw tavex::ValueError(fmt::format("expected {} values, got {}", n, to_string(*this)));
    }
    return values;
}

std::string to_string(const IntOrSeq& v) {
    if (v.scalar) return std::to_string(v.values.at(0));
    return fmt::format("[{}]", fmt::join(v.values, ", "));
}

Signature::Signature(std::string owner, std::vector<Param> params, bool var_args, bool var_kwargs)
    : owner_(std::move(owner)),
      params_(std::move(params)),
      var_args_(var_args),
      var_kwargs_(var_kwargs) {}

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
    // Python: 'a'; 'a' and 'b'; 'a', 'b', and 'c'
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

}  // namespace

BoundArgs Signature::bind(const CallArgs& call) const {
    BoundArgs bound;
    bound.owner_ = owner_;
    const std::size_t n_params = params_.size();
    // The count of positional values is checked before any keyword. When some parameters are
    // optional, the message gives a range; e.g. 1 required of 3 with 4 given reads "Owner() takes
    // from 1 to 3 positional arguments but 4 were given".
    if (call.args.size() > n_params && !var_args_) {
        std::size_t n_required = 0;
        for (const Param& p : params_) n_required += p.required ? 1 : 0;
        const std::string takes =
            n_required == n_params
                ? fmt::format("{} positional argument{}", n_params, n_params == 1 ? "" : "s")
                : fmt::format("from {} to {} positional arguments", n_required, n_params);
        throw TypeError(fmt::format("{}() takes {} but {} {} given", owner_, takes,
                                    call.args.size(), call.args.size() == 1 ? "was" : "were"));
    }
    // Positional values bind to parameters by index. Extras, which get past the check above only
    // with var_args, go to var_args in order.
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        if (i < n_params) {
            bound.values_.emplace_back(params_[i].name, call.args[i]);
        } else {
            bound.var_args_.push_back(call.args[i]);
        }
    }
    for (const auto& [name, value] : call.kwargs) {
        bool known = false;
        for (const Param& p : params_) known = known || p.name == name;
        if (!known) {
            if (!var_kwargs_) {
                throw TypeError(
                    fmt::format("{}() got an unexpected keyword argument '{}'", owner_, name));
            }
            bound.var_kwargs_.emplace_back(name, value);
            continue;
        }
        // A keyword that names a parameter already bound, whether positionally or by an earlier
        // keyword, raises "got multiple values".
        if (bound.find(name)) {
            throw TypeError(
                fmt::format("{}() got multiple values for argument '{}'", owner_, name));
        }
        bound.values_.emplace_back(name, value);
    }
    // Missing required parameters are collected in declaration order and reported together; e.g.
    // two missing give "missing 2 required positional arguments: 'a' and 'b'".
    std::vector<std::string> missing;
    for (const Param& p : params_) {
        if (p.required && !bound.find(p.name)) missing.push_back(p.name);
    }
    if (!missing.empty()) {
        throw TypeError(fmt::format("{}() missing {} required positional argument{}: {}", owner_,
                                    missing.size(), missing.size() == 1 ? "" : "s",
                                    quoted_list(missing)));
    }
    return bound;
}

// Searches only the parameters that were given, so a parameter left out returns null even when its
// options struct has a default.
const Value* BoundArgs::find(std::string_view name) const {
    for (const auto& [n, v] : values_) {
        if (n == name) return &v;
    }
    return nullptr;
}

std::string BoundArgs::where(std::string_view name) const {
    return fmt::format("{}() argument '{}'", owner_, name);
}

namespace {

[[noreturn]] void wrong_type(const Value& v, std::string_view where, std::string_view expected) {
    throw TypeError(fmt::format("{} must be {}, not {}", where, expected, v.type_name()));
}

}  // namespace

void from_value(const Value& v, int64_t& out, std::string_view where) {
    if (!v.is_int() && !v.is_bool()) wrong_type(v, where, "int");
    out = v.as_int();
}

void from_value(const Value& v, double& out, std::string_view where) {
    if (!v.is_number()) wrong_type(v, where, "float");
    out = v.as_float();
}

void from_value(const Value& v, bool& out, std::string_view where) {
    if (!v.is_bool() && !v.is_int()) wrong_type(v, where, "bool");
    out = v.truthy();
}

void from_value(const Value& v, std::string& out, std::string_view where) {
    if (!v.is_str()) wrong_type(v, where, "str");
    out = v.as_str();
}

void from_value(const Value& v, Value& out, std::string_view) { out = v; }

// A bare integer becomes a scalar, and a list or tuple becomes a sequence even at length one, so 3
// and [3] stay distinct. A bad item is reported with the argument's name and the item's own type.
void from_value(const Value& v, IntOrSeq& out, std::string_view where) {
    if (v.is_int() || v.is_bool()) {
        out = IntOrSeq(v.as_int());
        return;
    }
    if (!v.is_sequence()) wrong_type(v, where, "int or a sequence of ints");
    std::vector<int64_t> values;
    for (const Value& item : v.items()) {
        if (!item.is_int() && !item.is_bool()) wrong_type(item, where, "int or a sequence of ints");
        values.push_back(item.as_int());
    }
    out = IntOrSeq::seq(std::move(values));
}

// Reads through IntOrSeq and drops the scalar flag, so 3 becomes {3} and [3, 5] stays {3, 5}.
void from_value(const Value& v, std::vector<int64_t>& out, std::string_view where) {
    IntOrSeq seq;
    from_value(v, seq, where);
    out = seq.values;
}

void from_value(const Value& v, std::vector<double>& out, std::string_view where) {
    // out is filled by push_back, so it is cleared first to drop any earlier contents. A lone
    // number becomes a one-element list.
    out.clear();
    if (v.is_number()) {
        out.push_back(v.as_float());
        return;
    }
    if (!v.is_sequence()) wrong_type(v, where, "float or a sequence of floats");
    for (const Value& item : v.items()) {
        if (!item.is_number()) wrong_type(item, where, "float or a sequence of floats");
        out.push_back(item.as_float());
    }
}

}  // namespace torchconf
