// Instance caches and the deprecation wrapper.
//
// singleton<C>(args...): one instance of C for the whole process, initialised again by every call.
//   C is default-constructible and has an `init(args...)` member: the first call stores a fresh C,
//   then every call runs `init` with its own arguments. An `init` that throws leaves the stored
//   instance in place; the next call initialises it again.
//
// infer_singleton<C>(args...): one instance of C per list of construction arguments. The key is the
//   arguments in order (an options struct stands for the named ones and compares field by field),
//   so (1, 2) and (2, 1), or two different option sets, never share an instance. A key seen before
//   returns the instance already built without constructing again; a constructor that throws stores
//   nothing. Arguments need ==; a shared_ptr argument compares by identity.
//
// cached_instance<C>(key, make): the table behind infer_singleton, for callers whose key is not
//   the constructor's arguments (the inference engines): the instance stored under an equal key,
//   or make()'s, stored once it was built. release_instances<C>() empties the table.
//
// deprecated(reason)(name, f): a wrapper of f that first warns "函数 <name> 已弃用" (plus "。" and
//   the reason when one is given) in the "DeprecationWarning" category through tavex::warn, then
//   calls f with the same arguments and returns its result.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/errors.h"

namespace tavex {

namespace detail {

template <class C>
struct SingletonTable {
    std::mutex mutex;
    std::shared_ptr<C> instance;
};

// Per-class key of the instance table: any key type with ==, compared only with keys of the same
// type.
struct InstanceKey {
    virtual ~InstanceKey() = default;
    virtual bool equals(const InstanceKey& other) const = 0;
};

template <class Tuple>
struct TupleKey final : InstanceKey {
    explicit TupleKey(Tuple values) : values(std::move(values)) {}
    bool equals(const InstanceKey& other) const override {
        auto* same = dynamic_cast<const TupleKey*>(&other);
        return same != nullptr && same->values == values;
    }
    Tuple values;
};

template <class C>
struct InstanceTable {
    // Recursive so that a constructor of C may itself build another C without deadlocking.
    std::recursive_mutex mutex;
    std::vector<std::pair<std::unique_ptr<InstanceKey>, std::shared_ptr<C>>> entries;
};

template <class T>
T& table_of() {
    static T table;
    return table;
}

}  // namespace detail

template <class C, class... Args>
std::shared_ptr<C> singleton(Args&&... args) {
    auto& table = detail::table_of<detail::SingletonTable<C>>();
    std::lock_guard lock(table.mutex);
    if (!table.instance) table.instance = std::make_shared<C>();
    table.instance->init(std::forward<Args>(args)...);
    return table.instance;
}

// `make` runs under the table's (recursive) lock, so two threads never build the same instance
// twice; a `make` that throws stores nothing. `built`, when given, tells whether `make` ran.
template <class C, class Key, class Make>
std::shared_ptr<C> cached_instance(Key key, Make&& make, bool* built = nullptr) {
    auto& table = detail::table_of<detail::InstanceTable<C>>();
    std::lock_guard lock(table.mutex);
    detail::TupleKey<Key> wanted{std::move(key)};
    for (const auto& [stored, instance] : table.entries) {
        if (wanted.equals(*stored)) {
            if (built) *built = false;
            return instance;
        }
    }
    std::shared_ptr<C> instance = make();
    table.entries.emplace_back(std::make_unique<detail::TupleKey<Key>>(std::move(wanted.values)),
                               instance);
    if (built) *built = true;
    return instance;
}

// Empties C's table; each instance goes once nothing else holds it. Destroyed outside the lock.
template <class C>
void release_instances() {
    auto& table = detail::table_of<detail::InstanceTable<C>>();
    decltype(table.entries) released;
    std::lock_guard lock(table.mutex);
    released.swap(table.entries);
}

template <class C, class... Args>
std::shared_ptr<C> infer_singleton(Args&&... args) {
    using Tuple = std::tuple<std::decay_t<Args>...>;
    return cached_instance<C>(Tuple(args...),
                              [&] { return std::make_shared<C>(std::forward<Args>(args)...); });
}

// "函数 <name> 已弃用", then "。<reason>" when the reason is given and not empty.
std::string deprecation_message(const std::string& name, const std::optional<std::string>& reason);

template <class F>
class DeprecatedFunction {
public:
    DeprecatedFunction(std::string name, F function, std::string message)
        : name_(std::move(name)), function_(std::move(function)), message_(std::move(message)) {}

    // Warns on every call, then forwards; a member function gets its object as first argument.
    template <class... Args>
    decltype(auto) operator()(Args&&... args) const {
        warn("DeprecationWarning", message_);
        return std::invoke(function_, std::forward<Args>(args)...);
    }

    const std::string& name() const { return name_; }
    const F& wrapped() const { return function_; }

private:
    std::string name_;
    F function_;
    std::string message_;
};

// The wrapper maker that deprecated() returns; holds the reason.
class Deprecated {
public:
    explicit Deprecated(std::optional<std::string> reason) : reason_(std::move(reason)) {}

    // `name` is the operation's plain name (a method's own name, without its class).
    template <class F>
    DeprecatedFunction<std::decay_t<F>> operator()(std::string name, F&& function) const {
        std::string message = deprecation_message(name, reason_);
        return {std::move(name), std::forward<F>(function), std::move(message)};
    }

private:
    std::optional<std::string> reason_;
};

inline Deprecated deprecated(std::optional<std::string> reason = std::nullopt) {
    return Deprecated(std::move(reason));
}

}  // namespace tavex
