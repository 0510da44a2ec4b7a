// The kit's error types. They follow Python's exception categories because callers (and a planned
// Python binding) distinguish failures by category; each one also derives from the matching
// standard exception so plain C++ code can catch it as usual.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavex {

// Common interface of every kit error: the Python category name, for messages and bindings.
class PyException {
public:
    virtual ~PyException() = default;
    virtual const char* py_type() const noexcept = 0;
};

#define TAVEX_DEFINE_ERROR(Name, Base)                                  \
    class Name : public Base {                                          \
    public:                                                             \
        explicit Name(const std::string& message) : Base(message) {}    \
        const char* py_type() const noexcept override { return #Name; } \
    }

namespace detail {
template <class Std>
class PyBase : public Std, public PyException {
public:
    explicit PyBase(const std::string& message) : Std(message) {}
};
}  // namespace detail

TAVEX_DEFINE_ERROR(ValueError, detail::PyBase<std::invalid_argument>);
TAVEX_DEFINE_ERROR(TypeError, detail::PyBase<std::invalid_argument>);
TAVEX_DEFINE_ERROR(LookupError, detail::PyBase<std::out_of_range>);
TAVEX_DEFINE_ERROR(KeyError, LookupError);
TAVEX_DEFINE_ERROR(IndexError, LookupError);
TAVEX_DEFINE_ERROR(RuntimeError, detail::PyBase<std::runtime_error>);
TAVEX_DEFINE_ERROR(NotImplementedError, RuntimeError);
TAVEX_DEFINE_ERROR(AssertionError, detail::PyBase<std::logic_error>);
TAVEX_DEFINE_ERROR(AttributeError, detail::PyBase<std::logic_error>);
TAVEX_DEFINE_ERROR(OSError, detail::PyBase<std::runtime_error>);
TAVEX_DEFINE_ERROR(FileNotFoundError, OSError);
TAVEX_DEFINE_ERROR(FileExistsError, OSError);
TAVEX_DEFINE_ERROR(PermissionError, OSError);
TAVEX_DEFINE_ERROR(TimeoutError, OSError);
TAVEX_DEFINE_ERROR(EOFError, detail::PyBase<std::runtime_error>);
TAVEX_DEFINE_ERROR(ZeroDivisionError, detail::PyBase<std::domain_error>);
TAVEX_DEFINE_ERROR(OverflowError, detail::PyBase<std::overflow_error>);
TAVEX_DEFINE_ERROR(UnicodeError, ValueError);
// Raised by the decoders of outside data (pickle, JSON, npz, LZ4, the encrypted container) when the
// input is malformed, refused by the allow-list, or beyond the configured bounds.
TAVEX_DEFINE_ERROR(DecodeError, ValueError);

#undef TAVEX_DEFINE_ERROR

// Checked always, in every build type: the kit's assertions guard against bad data, not bugs only.
#define TAVEX_ASSERT(cond, message)                          \
    do {                                                     \
        if (!(cond)) throw ::tavex::AssertionError(message); \
    } while (0)

// Warnings for the user (deprecations and the like). The sink is replaceable so that tests and
// applications can capture or silence them; the default prints "Category: text" to stderr.
using WarnSink = std::function<void(std::string_view category, std::string_view text)>;
void warn(std::string_view category, std::string_view text);
// Installs a new sink (an empty function restores the default) and returns the previous one.
WarnSink set_warn_sink(WarnSink sink);

}  // namespace tavex
