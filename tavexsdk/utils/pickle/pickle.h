// Python pickle, restricted: reads protocols 0-5 into tavex::Value without ever running code (only
// allow-listed classes are built, depth and size are bounded), and writes protocol 4 that CPython's
// pickle.loads reads back equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/errors.h"
#include "utils/value/value.h"

namespace tavex {

class ByteBudget;

struct UnpickleLimits {
    std::size_t max_depth = 200;  // nesting of containers
    // Memory bound: every block the reader allocates (objects, text, bytes and array data, the
    // stack, the mark stack, the memo, the room of every container and of its index of keys, and
    // whatever an allowed call makes), charged as allocated and never refunded, so that neither
    // many small objects, opcodes that only fill the machine's own structures nor calls repeated
    // on one argument can grow without limit. Calls that give one argument the same value every
    // time (bytearray and latin-1 bytes, arrays of one bytes object, which then share their
    // buffer, enum members) make it once. An object the pickle shares (got again through its
    // memo) is held once, as CPython holds it, and so charged once.
    std::size_t max_bytes = std::size_t{1} << 31;
    // Bound on the value's size as a walk of it sees it (repr, ==, hashing a key, JSON, YAML,
    // conversion to arrays): the items it holds, an object the pickle shares counted at each
    // place it appears, and the bytes of text and bytes objects and the elements of arrays as
    // py_repr shows them (see repr_elements) at each of those places, however many arrays share
    // one buffer. Held once, a shared object costs little memory, yet a walk visits it at every
    // place: without this bound 200 bytes could stand for 10^30 items. A value read whole within
    // max_bytes without sharing is always within it (an item takes at least 16 bytes, an element
    // at least one). 0: max_bytes.
    std::size_t max_walk = 0;
};

// The work a read may take, whatever its limits: every item it steps through, key it compares,
// hash-table slot it probes, and byte of text it hashes or compares as a key counts one, and a
// read that passes kUnpickleWorkPerByte for each byte of the pickle and kUnpickleWorkBase more is
// refused at once ("exceeds the work bound"). The pickles writers make take a few a byte (the
// tests print what CPython's do), however much they share: a text keeps its hash, and what
// comparing keys found equal is compared once. So a read, and any refusal, costs work in
// proportion to the pickle's size, whatever its shape.
inline constexpr std::size_t kUnpickleWorkPerByte = 64;
inline constexpr std::size_t kUnpickleWorkBase = std::size_t{1} << 22;
constexpr std::size_t unpickle_work_bound(std::size_t pickle_bytes) {
    return pickle_bytes > (SIZE_MAX - kUnpickleWorkBase) / kUnpickleWorkPerByte
               ? SIZE_MAX
               : pickle_bytes * kUnpickleWorkPerByte + kUnpickleWorkBase;
}

// Decodes a pickle. numpy arrays (numpy 1.x and 2.x paths) become NdArray, numpy scalars become
// int/float/bool, enum members and records of registered classes become EnumMember / Record.
// An object the pickle holds in several places (`[row] * 3000`, one frozenset in many keys) is
// one block that those places of the result share: a copy of a Value shares its blocks, and a
// change made through one place (a non-const accessor) is copied on write, so it is seen only
// there, never at the other places (see Value). A container that holds itself is refused.
// Any other global, malformed input or a bound exceeded throws DecodeError. A refusal for size
// costs no more memory than max_bytes and 64 MiB, and work in proportion to the pickle's size.
// It names what reading the whole pickle needs, so that one retry with that max_bytes reads it,
// where counting that fits those bounds (128 bytes of count for each byte of pickle). Beyond
// them it names what is needed "at least" and a figure to retry at, at least twice the limit,
// at which the read reads or its refusal names the exact figure: at most two retries, but for
// pickles whose need grows faster than their size (calls that copy a container again and
// again), which are named "at least" again.
// A value whose walk passes max_walk is refused with a DecodeError that names the walk's figure,
// its items and bytes of text, and the limit that reads it: max_bytes while max_walk follows it
// (its figure then takes part in what reading the pickle needs), else max_walk. A walk beyond
// what a size_t counts is beyond any limit ("more than"). Comparing keys takes the read work in
// proportion to the pickle, however much they share (see unpickle_work_bound): texts of 16 bytes
// or more, tuples, frozensets and records keep their hash, and those found equal are remembered,
// so that equal keys made apart, each level the pair of the one below, compare in a step a level.
// A record whose class compares its fields is hashed and compared by its declared fields in the
// class's declared order, as CPython hashes a dataclass (fields it does not declare, a newer
// writer's, are kept after them, neither hashed nor compared), and keeps them once used as a key
// (a state set afterwards, the pickle is refused).
Value pickle_loads(std::string_view data, const UnpickleLimits& limits = {});
// The read of a codec whose callers cannot set its limits: `what` names the input in a refusal,
// and `setting` the codec's own limit, which a refusal asks to raise in place of max_bytes of
// the UnpickleLimits.
Value pickle_loads(std::string_view data, const UnpickleLimits& limits, const char* what,
                   const char* setting);

// The pickle of a tensor library's weight file (the data.pkl of its zip archive), read in weights
// mode: besides what pickle_loads accepts, tensors. A storage is a persistent id
// ('storage', torch.<Type>Storage, key, location, numel) whose data is the record `key` of
// `records`; torch._utils._rebuild_tensor_v2 and _rebuild_parameter turn a storage, offset, shape
// and strides into a contiguous NdArray, after checking that the record holds numel elements and
// that every element viewed lies inside it. A storage is read once per key, as the tensor library
// reads it: its record's bytes are charged, then read straight into the one buffer the storage
// keeps. Tensors over one stretch of it share that buffer, and any other view (transposed, or
// expanded with stride 0) is gathered into an array of its own, once per distinct view, its bytes
// charged before they are allocated. The state an OrderedDict carries (its _metadata) is dropped,
// and torch.jit._pickle.restore_type_tag passes its value through. No other object of the tensor
// library is allowed, and nothing is called. bfloat16 and complex storages are refused (NdArray
// has no such dtypes). With `budget`, memory is charged to it (shared with whatever reads the
// file) instead of to an allowance of `limits.max_bytes`.
// `what` and `limits_name` name the file and the limits a refusal for size speaks of.
// A refusal for size names what reading the whole file needs: what `budget` held before, and
// what the read would charge it to the end, records included, which their sizes tell without
// reading them.
struct TorchRecords {
    // The bytes of the record's data, told without reading it; DecodeError for an unknown key.
    std::function<std::size_t(const std::string& key)> size;
    // Reads the record's data, size(key) bytes, into `out` (memory the unpickler allocated and
    // charged for it); DecodeError when the data is not what its size said.
    std::function<void(const std::string& key, char* out)> read;
};
Value torch_weights_loads(std::string_view data, const TorchRecords& records,
                          const UnpickleLimits& limits = {}, ByteBudget* budget = nullptr,
                          const char* what = "pickle", const char* limits_name = "UnpickleLimits");

// The refusal of a budgeted reader for size, saying what to raise and by how much: "<what>
// exceeds the size limit: <why> [at least ]<needed> bytes, <n> more than the <limit> allowed;
// raise max_bytes of the <limits_name> to <a whole number of MiB, with room to spare> or more".
// `exact`: `needed` is what the whole input needs, so that a retry with the figure named reads
// it; otherwise only a lower bound is known ("at least"). `retry_at`: the figure to name when it
// is more than `needed` (a lower bound, where the reader knows a figure that reads sooner).
// `setting`: what to raise in place of max_bytes of the <limits_name> (a codec's own limit).
DecodeError size_limit_error(const char* what, const char* why, std::size_t needed,
                             std::size_t limit, const char* limits_name, bool exact = false,
                             std::size_t retry_at = 0, const char* setting = nullptr);

// Encodes with protocol 4. Arrays are written the way numpy pickles them, enum members as
// `Class(value)`, records as a class instance with a state dict. What the value holds in more
// than one place is written once and got again through the memo, as CPython's writer does, so
// that it reads back as one object (`a[0] is a[1]` in CPython): a tuple, frozenset, record, enum
// member, text or array shared by copies of one Value, and a list, dict or set that the pickle it
// was read from held at several places. Copies of any other list, dict or set are independent
// values, and are written apart: a peer that changes one does not change the others.
std::string pickle_dumps(const Value& value);
// The same bytes written over `out`, whose capacity is reused: a caller that keeps `out` across
// calls makes no fresh large buffer per value. On error `out` holds unspecified bytes.
void pickle_dumps(const Value& value, std::string& out);

// The allow-list of kit classes the unpickler may build. Registration is idempotent and
// thread-safe; the kit registers its enumerations and records on first use.
void pickle_allow_enum(const std::string& class_path,
                       const std::vector<std::pair<std::string, Value>>& members);
// `compares_fields`: the class defines equality (as a dataclass does), so that two instances of
// equal declared fields are one key of a dict or set, whatever else their states hold; otherwise
// each instance is a key of its own, as Python compares objects without an equality of their
// own by identity.
void pickle_allow_record(const std::string& class_path, const std::vector<std::string>& fields,
                         bool compares_fields = false);

}  // namespace tavex
