// The values a sensor request produces and the per-request cache they are resolved into.
//
// A cache maps output types to values and carries the request marker: a request marks the cache it
// works on, every resolution refuses an unmarked one, and a cache that is still marked after a
// request has served that request. Entries keep their insertion order.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "tavexInterface/sensorEnum.h"

namespace tavex {

// One output: an image or array (images, depth maps, lattices, meshes, force fields, marker
// centres), a real vector (the force resultant), a time in seconds, or the time-stamp placeholder
// (the member OutputType::TimeStamp, which a request turns into the time).
using SensorValue = std::variant<cv::Mat, std::vector<double>, double, OutputType>;

// The value as an array; TypeError naming what it holds otherwise.
const cv::Mat& value_mat(const SensorValue& value);
// The value as a real number (a time); TypeError otherwise.
double value_number(const SensorValue& value);

// Position of a member in OutputType's declaration order (0 .. 26), or -1 for a value that is no
// member.
int output_index(OutputType type);

class SensorCache {
public:
    using Entry = std::pair<OutputType, SensorValue>;

    SensorCache() { slots_.fill(-1); }

    bool contains(OutputType type) const { return slot(type) >= 0; }
    // KeyError naming the type when absent.
    const SensorValue& at(OutputType type) const;
    // The entry as an array: KeyError when absent, TypeError when it is no array.
    const cv::Mat& mat(OutputType type) const { return value_mat(at(type)); }
    // nullptr when absent.
    const SensorValue* find(OutputType type) const;
    // Stores or replaces; a replaced entry keeps its place.
    void set(OutputType type, SensorValue value);
    bool erase(OutputType type);

    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // The request marker.
    bool marked() const { return marked_; }
    void mark() { marked_ = true; }
    void unmark() { marked_ = false; }

private:
    int slot(OutputType type) const {
        const int i = output_index(type);
        return i < 0 ? -1 : slots_[i];
    }

    std::vector<Entry> entries_;
    std::array<int8_t, 27> slots_;  // per member: its index in entries_, or -1
    bool marked_ = false;
};

// What a remote camera offers the remote runner: the newest mapping of computed outputs received
// from the serving computer. The same object is answered until a newer one arrives; nullptr when
// none came (see the remote camera for when it waits).
class RemoteDataSource {
public:
    virtual ~RemoteDataSource() = default;
    virtual std::shared_ptr<SensorCache> get_data(const std::vector<OutputType>& types) = 0;
};

}  // namespace tavex
