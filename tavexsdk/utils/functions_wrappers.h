// Instance and call wrappers (singleton and multiton factories, call_once): part of the general
// functions of the 3-D package (utils/functions.h).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "utils/errors.h"

namespace tavex {

// ---------------------------------------------------------------------------------------------
// Instance and call wrappers (namespace functions: the general utilities have another `singleton`)

namespace functions {

// A factory that builds one C from the arguments of its first successful call and returns that
// instance on every later call, ignoring their arguments. Copies of a factory share the instance.
template <class C>
class SingletonFactory {
public:
    template <class... Args>
    std::shared_ptr<C> operator()(Args&&... args) {
        if (!*instance_) *instance_ = std::make_shared<C>(std::forward<Args>(args)...);
        return *instance_;
    }

private:
    std::shared_ptr<std::shared_ptr<C>> instance_ = std::make_shared<std::shared_ptr<C>>();
};

template <class C>
SingletonFactory<C> singleton() {
    return {};
}

// A factory that builds a new C on each of its first `max_instances` calls and then always returns
// the first one. With max_instances <= 0 every call throws IndexError.
template <class C>
class MultitonFactory {
public:
    explicit MultitonFactory(int max_instances) : max_instances_(max_instances) {}

    template <class... Args>
    std::shared_ptr<C> operator()(Args&&... args) {
        if (static_cast<int>(instances_->size()) < max_instances_) {
            instances_->push_back(std::make_shared<C>(std::forward<Args>(args)...));
            return instances_->back();
        }
        if (instances_->empty()) throw IndexError("list index out of range");
        return instances_->front();
    }

private:
    int max_instances_;
    std::shared_ptr<std::vector<std::shared_ptr<C>>> instances_ =
        std::make_shared<std::vector<std::shared_ptr<C>>>();
};

template <class C>
MultitonFactory<C> multiton(int max_instances) {
    return MultitonFactory<C>(max_instances);
}

// The record an object keeps of the call_once methods that completed on it (its `_called_once`).
class CalledOnce {
public:
    bool contains(const void* method) const {
        return std::find(done_.begin(), done_.end(), method) != done_.end();
    }
    void add(const void* method) { done_.push_back(method); }

private:
    std::vector<const void*> done_;
};

namespace detail {
template <auto Method>
inline constexpr char method_tag = 0;
}

// Runs `Method` on `self` at most once with success: the first successful call returns its result,
// later calls return nothing (std::nullopt). A call that throws is not recorded. `self` keeps the
// record in a member `_called_once` of type CalledOnce; methods and objects are counted apart.
template <auto Method, class Self, class... Args>
auto call_once(Self& self, Args&&... args) {
    using R = std::invoke_result_t<decltype(Method), Self&, Args...>;
    const void* key = &detail::method_tag<Method>;
    if constexpr (std::is_void_v<R>) {
        if (self._called_once.contains(key)) return;
        std::invoke(Method, self, std::forward<Args>(args)...);
        self._called_once.add(key);
    } else {
        if (self._called_once.contains(key)) return std::optional<R>{};
        std::optional<R> result(std::invoke(Method, self, std::forward<Args>(args)...));
        self._called_once.add(key);
        return result;
    }
}

}  // namespace functions

}  // namespace tavex
