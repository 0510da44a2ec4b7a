// The unpickler's entry points: a read, and on a refusal for size on its way the count of what
// the whole pickle needs, which the refusal names.
#include "utils/pickle/pickle.h"

#include <algorithm>

#include "utils/pickle/unpickler.h"

namespace tavex {

namespace {

using namespace pickling;

// Reads a pickle. A read refused for size on its way is followed by a count of what the whole
// pickle needs, which the refusal names, so that one retry with that limit reads it.
Value unpickle(std::string_view data, const UnpickleLimits& limits, const TorchRecords* records,
               ByteBudget* budget, const LimitNames& names) {
    const std::size_t before = budget ? budget->used() : 0;  // charged by the stages before
    const std::size_t limit = budget ? budget->used() + budget->remaining() : limits.max_bytes;
    std::size_t reached = 0;
    try {
        return Unpickler(data, limits, records, budget, names).load();
    } catch (const OverBudget& e) {
        reached = e.needed;
    } catch (const BudgetExceeded& e) {  // a stage reading the records for it
        if (!budget) throw;
        reached = e.needed();
    }
    // The count holds what the read would hold less the content of text, bytes and arrays, and
    // less the finished parts it folds: what each byte adds to that is bounded (a tuple of an
    // item in four bytes, its place in a list, some 30 bytes a byte; an empty set left on the
    // stack, some 100), so its memory is bounded by the pickle's own size, and a count given
    // kCountMemoryPerByte for each byte names what the whole pickle needs, however far beyond
    // the limit that is. Its steps are in proportion to the pickle too, counted as the read's
    // (see unpickle_work_bound), with room for its own look ahead and folds; a count that needs
    // more stops.
    // A refusal costs no more than its limit and 64 MiB: the count charges no more than what the
    // read it follows could have held (it is gone by then) and kCountBeyondLimit, which leaves
    // room for what the count holds beside its charges (its notes of folded parts, the
    // allocator's own).
    constexpr std::size_t kCountMemoryMin = std::size_t{16} << 20;
    constexpr std::size_t kCountMemoryPerByte = 128;
    constexpr std::size_t kCountStepsPerByte = 64;
    constexpr std::size_t kCountBeyondLimit = std::size_t{48} << 20;
    const std::size_t whole =
        std::max(kCountMemoryMin,
                 std::min(data.size(), SIZE_MAX / kCountMemoryPerByte) * kCountMemoryPerByte);
    const std::size_t memory =
        std::min(whole, add_saturated(limit > before ? limit - before : 0, kCountBeyondLimit));
    const std::size_t work = add_saturated(
        unpickle_work_bound(data.size()),
        add_saturated(std::size_t{1} << 20,
                      std::min(data.size(), SIZE_MAX / kCountStepsPerByte) * kCountStepsPerByte));
    Needs needs = Unpickler(data, limits, records, nullptr, names, true).count(memory, work);
    needs.bytes = add_saturated(needs.bytes, before);
    if (needs.exact && over(needs, limit)) throw exact_refusal(needs, limit, names);
    // Not counted to the end: what is known to be needed, and a figure to retry at that at least
    // doubles the limit and gives the count of a refusal there its whole memory. A read at that
    // figure reads, or is refused with the exact figure, but for pickles whose need grows faster
    // than their size.
    const std::size_t at_least = std::max({needs.bytes, reached, add_saturated(limit, 1)});
    std::size_t retry = std::max(at_least, add_saturated(limit, limit));
    if (memory < whole) retry = std::max(retry, add_saturated(before, whole - kCountBeyondLimit));
    throw size_limit_error(names.what, "reading it needs", at_least, limit, names.limits_name,
                           false, retry, names.setting);
}

}  // namespace

Value pickle_loads(std::string_view data, const UnpickleLimits& limits) {
    return unpickle(data, limits, nullptr, nullptr, LimitNames{});
}

Value pickle_loads(std::string_view data, const UnpickleLimits& limits, const char* what,
                   const char* setting) {
    return unpickle(data, limits, nullptr, nullptr, LimitNames{what, "UnpickleLimits", setting});
}

Value torch_weights_loads(std::string_view data, const TorchRecords& records,
                          const UnpickleLimits& limits, ByteBudget* budget, const char* what,
                          const char* limits_name) {
    return unpickle(data, limits, &records, budget,
                    LimitNames{what, limits_name, nullptr, !budget});
}

}  // namespace tavex
