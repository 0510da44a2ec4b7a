// The unpickler's entry points: a read, and on a refusal for size on its way the count of what
// the whole pickle needs, which the refusal names.
#include "utils/pickle.h"

#include <algorithm>

#include "utils/unpickler.h"

namespace tavex {

namespace {

using namespace pickling;

// Reads a pickle. A read refused for size on its way is followed by a count of what the whole
// pickle needs, which the refusal names, so that one retry with that limit reads it.
Value unpickle(std::string_view data, const UnpickleLimits& limits, const TorchRecordFn* records,
               const TorchRecordSizeFn* record_sizes, ByteBudget* budget, const char* what,
               const char* limits_name) {
    const std::size_t before = budget ? budget->used() : 0;  // charged by the stages before
    const std::size_t limit = budget ? budget->used() + budget->remaining() : limits.max_bytes;
    std::size_t reached = 0;
    try {
        return Unpickler(data, limits, records, record_sizes, budget, what, limits_name).load();
    } catch (const OverBudget& e) {
        reached = e.needed;
    } catch (const BudgetExceeded& e) {  // a stage reading the records for it
        if (!budget) throw;
        reached = e.needed();
    }
    // The count holds what the read would hold less the content of text, bytes and arrays, and
    // less the finished parts it folds: what each byte adds to that is bounded (a tuple of an
    // item in four bytes, its place in a list, some 30 bytes a byte; a MARK's place, 8), so its
    // memory is bounded by the pickle's own size, not by the limit, and a refusal names what
    // the whole pickle needs however far beyond the limit that is (a flood of objects that stay
    // on the stack, up to 100 bytes a byte, is counted "at least"). Its steps are in proportion
    // to the pickle too, every key hashed or compared counted: the pickles writers make take a
    // few a byte, a count that needs more (calls that copy a container again and again) stops,
    // and the refusal says "at least".
    constexpr std::size_t kCountMemoryMin = std::size_t{16} << 20;
    constexpr std::size_t kCountMemoryPerByte = 64;
    constexpr std::size_t kCountStepsPerByte = 64;
    const std::size_t memory =
        std::max(kCountMemoryMin,
                 std::min(data.size(), SIZE_MAX / kCountMemoryPerByte) * kCountMemoryPerByte);
    const std::size_t work =
        add_saturated(std::size_t{1} << 20,
                      std::min(data.size(), SIZE_MAX / kCountStepsPerByte) * kCountStepsPerByte);
    Needs needs = Unpickler(data, limits, records, record_sizes, nullptr, what, limits_name, true)
                      .count(memory, work);
    needs.bytes = add_saturated(needs.bytes, before);
    if (!needs.exact || needs.bytes <= limit) {
        needs.exact = false;
        needs.why = "reading it needs";
        needs.bytes = std::max(needs.bytes, reached);
    }
    throw size_limit_error(what, needs.why, needs.bytes, limit, limits_name, needs.exact);
}

}  // namespace

Value pickle_loads(std::string_view data, const UnpickleLimits& limits) {
    return unpickle(data, limits, nullptr, nullptr, nullptr, "pickle", "UnpickleLimits");
}

Value torch_weights_loads(std::string_view data, const TorchRecordFn& record,
                          const UnpickleLimits& limits, ByteBudget* budget, const char* what,
                          const char* limits_name, const TorchRecordSizeFn* record_sizes) {
    return unpickle(data, limits, &record, record_sizes, budget, what, limits_name);
}

}  // namespace tavex
