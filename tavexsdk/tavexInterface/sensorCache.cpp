/*
 * Maps each OutputType to a fixed slot so that SensorCache looks entries up without searching
 * while still keeping them in insertion order. Two compile-time tables give each member's
 * declaration position: one indexed by enum value for values below 110, and a separate one for
 * Raw. set and erase keep slots_ (position to index in entries_) in step with entries_. The typed
 * accessors reject the wrong variant alternative with TypeError.
 */
#include "tavexInterface/sensorCache.h"

#include <string>

#include "utils/errors.h"

namespace tavex {

namespace {

// Member index by value: the values are below 110 except Raw.
constexpr auto kIndexByValue = [] {
    // Indexed by enum value: ForceResultant (16) maps to position 10 and ForceNorm (10) to
    // position 11, because positions follow declaration order, not value.
    std::array<int8_t, 110> table{};
    table.fill(-1);
    const auto& entries = EnumTraits<OutputType>::entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const int v = static_cast<int>(entries[i].member);
        if (v >= 0 && v < static_cast<int>(table.size())) table[v] = static_cast<int8_t>(i);
    }
    return table;
}();

constexpr int kRawIndex = [] {
    const auto& entries = EnumTraits<OutputType>::entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].member == OutputType::Raw) return static_cast<int>(i);
    }
    return -1;
}();

// Ties the member count to SensorCache's 27 slots.
static_assert(EnumTraits<OutputType>::entries.size() == 27);

const char* held_kind(const SensorValue& value) {
    // Variant index order is cv::Mat, vector<double>, double, OutputType, as SensorValue declares
    // it.
    switch (value.index()) {
        case 0:
            return "an array";
        case 1:
            return "a vector";
        case 2:
            return "a number";
        default:
            return "an output type";
    }
}

}  // namespace

int output_index(OutputType type) {
    const int v = static_cast<int>(type);
    // A value below 110 that is no member, such as 18, finds -1 in the table.
    if (v >= 0 && v < static_cast<int>(kIndexByValue.size())) return kIndexByValue[v];
    return type == OutputType::Raw ? kRawIndex : -1;
}

const cv::Mat& value_mat(const SensorValue& value) {
    if (const auto* m = std::get_if<cv::Mat>(&value)) return *m;
    throw TypeError(std::string("expected an array, the value is ") + held_kind(value));
}

double value_number(const SensorValue& value) {
    if (const auto* d = std::get_if<double>(&value)) return *d;
    throw TypeError(std::string("expected a number, the value is ") + held_kind(value));
}

const SensorValue& SensorCache::at(OutputType type) const {
    if (const SensorValue* v = find(type)) return *v;
    throw KeyError(to_string(type));
}

const SensorValue* SensorCache::find(OutputType type) const {
    const int s = slot(type);
    return s < 0 ? nullptr : &entries_[s].second;
}

void SensorCache::set(OutputType type, SensorValue value) {
    const int i = output_index(type);
    if (i < 0) throw KeyError("not an output type: " + to_string(type));
    if (slots_[i] >= 0) {
        entries_[slots_[i]].second = std::move(value);
        return;
    }
    slots_[i] = static_cast<int8_t>(entries_.size());
    entries_.emplace_back(type, std::move(value));
}

bool SensorCache::erase(OutputType type) {
    const int i = output_index(type);
    if (i < 0 || slots_[i] < 0) return false;
    entries_.erase(entries_.begin() + slots_[i]);
    // Erasing shifts every later entry down by one, so all slots are rebuilt from entries_.
    slots_.fill(-1);
    for (std::size_t k = 0; k < entries_.size(); ++k) {
        slots_[output_index(entries_[k].first)] = static_cast<int8_t>(k);
    }
    return true;
}

}  // namespace tavex
