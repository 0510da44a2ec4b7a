// Writing protocol 4 as CPython's writer does: its framing, its batches, and its memo for what is
// one object in more than one place.
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

#include "utils/errors.h"
#include "utils/pickle/pickle.h"
#include "utils/pickle/pickleOpcodes.h"
#include "utils/value/utf8.h"

namespace tavex {

namespace {

using namespace pickling;
using Access = detail::ValueAccess;
using detail::Body;
using Kind = Value::Kind;

class Pickler {
public:
    explicit Pickler(std::string& out) : out_(out) {}

    void dump(const Value& value) {
        out_.clear();
        out_ += static_cast<char>(kProto);
        out_ += static_cast<char>(4);
        count_uses(value);
        save(value);
        op(kStop);
        commit_frame(true);
    }

private:
    // CPython's framing: frames of about 64 KiB closed between objects, tiny frames left unframed,
    // and large strings written outside frames.
    static constexpr std::size_t kFrameTarget = 64 * 1024;
    static constexpr std::size_t kFrameMin = 4;
    static constexpr std::size_t kBatch = 1000;

    void write(std::string_view s) { frame_ += s; }
    void op(uint8_t code) { frame_ += static_cast<char>(code); }
    template <class T>
    static void append_le(std::string& out, T v) {
        for (std::size_t i = 0; i < sizeof(T); ++i)
            out += static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff);
    }
    void commit_frame(bool force) {
        if (frame_.empty() || (!force && frame_.size() < kFrameTarget)) return;
        if (frame_.size() >= kFrameMin) {
            out_ += static_cast<char>(kFrame);
            append_le<uint64_t>(out_, frame_.size());
        }
        out_ += frame_;
        frame_.clear();
    }
    // A length-prefixed string: SHORT form, 4-byte form, or 8-byte form, large ones unframed.
    void save_sized(uint8_t short_op, uint8_t op4, uint8_t op8, std::string_view data) {
        const std::size_t n = data.size();
        std::string header(1, static_cast<char>(short_op));
        if (n <= 0xff) {
            header += static_cast<char>(n);
            write(header);
            write(data);
            return;
        }
        if (n > 0xffffffffu) {
            header[0] = static_cast<char>(op8);
            append_le<uint64_t>(header, n);
        } else {
            header[0] = static_cast<char>(op4);
            append_le<uint32_t>(header, static_cast<uint32_t>(n));
        }
        if (n >= kFrameTarget) {
            commit_frame(true);
            out_ += header;
            out_ += data;
        } else {
            write(header);
            write(data);
        }
    }
    void save_str(std::string_view s) {
        if (utf8::find_invalid(s) != std::string_view::npos)
            throw ValueError("cannot pickle a str that is not valid UTF-8");
        save_sized(kShortBinUnicode, kBinUnicode, kBinUnicode8, s);
    }
    void save_bytes(std::string_view b) { save_sized(kShortBinBytes, kBinBytes, kBinBytes8, b); }
    void save_int(int64_t v) {
        if (v >= 0 && v <= 0xff) {
            op(kBinInt1);
            frame_ += static_cast<char>(v);
        } else if (v >= 0 && v <= 0xffff) {
            op(kBinInt2);
            append_le<uint16_t>(frame_, static_cast<uint16_t>(v));
        } else if (v >= std::numeric_limits<int32_t>::min() &&
                   v <= std::numeric_limits<int32_t>::max()) {
            op(kBinInt);
            append_le<uint32_t>(frame_, static_cast<uint32_t>(v));
        } else {
            // Shortest two's complement, as Python's encode_long.
            std::string bytes;
            append_le<uint64_t>(bytes, static_cast<uint64_t>(v));
            while (bytes.size() > 1) {
                const auto last = static_cast<uint8_t>(bytes.back());
                const bool high = static_cast<uint8_t>(bytes[bytes.size() - 2]) & 0x80;
                if ((last == 0 && !high) || (last == 0xff && high))
                    bytes.pop_back();
                else
                    break;
            }
            op(kLong1);
            frame_ += static_cast<char>(bytes.size());
            write(bytes);
        }
    }
    void save_float(double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        op(kBinFloat);
        for (int i = 7; i >= 0; --i) frame_ += static_cast<char>((bits >> (8 * i)) & 0xff);
    }
    void save_global(std::string_view module, std::string_view name) {
        std::string path;
        path.reserve(module.size() + 1 + name.size());
        path.append(module).append(".").append(name);
        if (get_global(path)) return;
        save_str(module);
        save_str(name);
        op(kStackGlobal);
        memoize_global(path);
    }
    void save_class(const std::string& class_path) {
        const std::size_t dot = class_path.rfind('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == class_path.size())
            throw ValueError("cannot pickle an instance of '" + class_path +
                             "': a 'module.Class' path is needed");
        save_global(std::string_view(class_path).substr(0, dot),
                    std::string_view(class_path).substr(dot + 1));
    }
    // Batches of MARK ... op; a container of one item is written without MARK (`single` op), as
    // CPython does.
    template <class Items, class SaveOne>
    void batched(const Items& items, uint8_t many, uint8_t single, SaveOne save_one) {
        if (items.size() == 1) {
            save_one(items[0]);
            op(single);
            return;
        }
        for (std::size_t start = 0; start < items.size(); start += kBatch) {
            const std::size_t end = std::min(items.size(), start + kBatch);
            op(kMark);
            for (std::size_t i = start; i < end; ++i) save_one(items[i]);
            op(many);
        }
    }
    // The memo, as CPython's writer keeps it: an object that the value holds in more than one
    // place (a record in a list and as a dict key, a tuple, text or an array shared by copies of
    // one Value, a list read as one object; see one_object) is written once and got again, so
    // that what is one object stays one for whoever reads it; the classes and functions of
    // several objects are named once. Only what is used again is memoised, as CPython's
    // optimised pickles do.
    std::size_t global_uses(std::string_view module, std::string_view name) {
        std::string path;
        path.reserve(module.size() + 1 + name.size());
        path.append(module).append(".").append(name);
        return ++global_uses_[path];
    }
    void count_class(const std::string& class_path) {
        const std::size_t dot = class_path.rfind('.');
        if (dot != std::string::npos)
            global_uses(std::string_view(class_path).substr(0, dot),
                        std::string_view(class_path).substr(dot + 1));
    }
    // Whether a block the value may hold at several places is one object there: text, bytes,
    // arrays, tuples, frozensets, enum members and records are; a list, dict or set only where
    // the pickle it was read from held it at several places. Copies of a Value are independent
    // values, so copies of a container the kit made are written apart, as separate objects for
    // a peer that changes one of them.
    static bool one_object(const Body* b) {
        if (!b || b->refs.load(std::memory_order_relaxed) < 2) return false;
        switch (static_cast<Kind>(b->kind)) {
            case Kind::List:
            case Kind::Dict:
                return b->marks & detail::kOneObjectInPickle;
            case Kind::Set:
                return static_cast<const detail::SetBody*>(b)->value.frozen ||
                       (b->marks & detail::kOneObjectInPickle);
            default:
                return true;
        }
    }
    // How often each object shared by copies, and each global, is written: an object's own
    // items are written once, where it is first written.
    void count_uses(const Value& v) {
        const Body* b = Access::body(v);
        if (!b) return;
        if (one_object(b) && uses_[b]++ > 0) return;
        switch (v.kind()) {
            case Kind::List:
            case Kind::Tuple:
            case Kind::Set:
                for (const Value& x : v.items()) count_uses(x);
                return;
            case Kind::Dict:
                for (const auto& [k, x] : v.as_dict().items) {
                    count_uses(k);
                    count_uses(x);
                }
                return;
            case Kind::Array:
                global_uses("numpy.core.multiarray", "_reconstruct");
                global_uses("numpy", "ndarray");
                global_uses("numpy", "dtype");
                return;
            case Kind::Enum:
                count_class(v.as_enum().class_path);
                if (v.as_enum().value) count_uses(*v.as_enum().value);
                return;
            case Kind::Record:
                count_class(v.as_record().class_path);
                for (const auto& [name, x] : v.as_record().fields) count_uses(x);
                return;
            default:
                return;
        }
    }
    void get(std::size_t index) {
        if (index <= 0xff) {
            op(kBinGet);
            frame_ += static_cast<char>(index);
        } else {
            op(kLongBinGet);
            append_le<uint32_t>(frame_, static_cast<uint32_t>(index));
        }
    }
    // A shared object written before: got from the memo.
    bool get_object(const Body* b) {
        if (!one_object(b)) return false;
        const auto it = memo_.find(b);
        if (it == memo_.end()) return false;
        get(it->second);
        return true;
    }
    // The object just written, memoised when it is written again.
    void memoize_object(const Body* b) {
        if (!one_object(b)) return;
        const auto it = uses_.find(b);
        if (it == uses_.end() || it->second < 2) return;
        op(kMemoize);
        memo_.emplace(b, next_memo_++);
    }
    bool get_global(const std::string& path) {
        const auto it = global_memo_.find(path);
        if (it == global_memo_.end()) return false;
        get(it->second);
        return true;
    }
    void memoize_global(const std::string& path) {
        const auto it = global_uses_.find(path);
        if (it == global_uses_.end() || it->second < 2) return;
        op(kMemoize);
        global_memo_.emplace(path, next_memo_++);
    }

    void save_array(const NdArray& a, const Body* body) {
        // numpy.core.multiarray._reconstruct(numpy.ndarray, (0,), b'b'), then BUILD with
        // (1, shape, dtype, is_fortran, data): what numpy's __reduce__ gives, readable by numpy 1.x
        // and 2.x alike.
        save_global("numpy.core.multiarray", "_reconstruct");
        save_global("numpy", "ndarray");
        save_int(0);
        op(kTuple1);
        save_bytes("b");
        op(kTuple3);
        op(kReduce);
        memoize_object(body);
        op(kMark);
        save_int(1);
        std::vector<Value> dims(a.shape().begin(), a.shape().end());
        save(Value::tuple(std::move(dims)));
        save_global("numpy", "dtype");
        const std::string descr = dtype_descr(a.dtype());
        save_str(std::string_view(descr).substr(1));
        op(kNewFalse);
        op(kNewTrue);
        op(kTuple3);
        op(kReduce);
        op(kMark);
        save_int(3);
        save_str(descr.substr(0, 1));
        op(kNone);
        op(kNone);
        op(kNone);
        save_int(-1);
        save_int(-1);
        save_int(0);
        op(kTuple);
        op(kBuild);
        op(kNewFalse);
        save_bytes(std::string_view(static_cast<const char*>(a.data()), a.nbytes()));
        op(kTuple);
        op(kBuild);
    }

    void save(const Value& v) {
        commit_frame(false);
        const Body* body = Access::body(v);
        if (get_object(body)) return;
        switch (v.kind()) {
            case Value::Kind::None:
                op(kNone);
                return;
            case Value::Kind::Bool:
                op(v.as_bool() ? kNewTrue : kNewFalse);
                return;
            case Value::Kind::Int:
                save_int(v.as_int());
                return;
            case Value::Kind::Float:
                save_float(v.as_float());
                return;
            case Value::Kind::Str:
                save_str(v.as_str());
                memoize_object(body);
                return;
            case Value::Kind::Bytes:
                save_bytes(v.as_bytes());
                memoize_object(body);
                return;
            case Value::Kind::List:
                op(kEmptyList);
                memoize_object(body);
                batched(v.items(), kAppends, kAppend, [&](const Value& x) { save(x); });
                return;
            case Value::Kind::Tuple: {
                const auto& items = v.items();
                if (items.empty()) {
                    op(kEmptyTuple);
                    return;
                }
                if (items.size() > 3) op(kMark);
                for (const Value& x : items) save(x);
                op(items.size() > 3 ? static_cast<uint8_t>(kTuple)
                                    : static_cast<uint8_t>(kTuple1 + items.size() - 1));
                memoize_object(body);
                return;
            }
            case Value::Kind::Dict:
                op(kEmptyDict);
                memoize_object(body);
                batched(v.as_dict().items, kSetItems, kSetItem, [&](const auto& kv) {
                    save(kv.first);
                    save(kv.second);
                });
                return;
            case Value::Kind::Set: {
                const Set& s = v.as_set();
                if (s.frozen) {
                    op(kMark);
                    for (const Value& x : s.items) save(x);
                    op(kFrozenSet);
                    memoize_object(body);
                    return;
                }
                op(kEmptySet);
                memoize_object(body);
                for (std::size_t start = 0; start < s.items.size(); start += kBatch) {
                    op(kMark);
                    for (std::size_t i = start; i < std::min(s.items.size(), start + kBatch); ++i)
                        save(s.items[i]);
                    op(kAddItems);
                }
                return;
            }
            case Value::Kind::Array:
                save_array(v.as_array(), body);
                return;
            case Value::Kind::Enum: {
                const EnumMember& e = v.as_enum();
                save_class(e.class_path);
                save(e.value ? *e.value : Value());
                op(kTuple1);
                op(kReduce);
                memoize_object(body);
                return;
            }
            case Value::Kind::Record: {
                const Record& r = v.as_record();
                save_class(r.class_path);
                op(kEmptyTuple);
                op(kNewObj);
                memoize_object(body);          // before its state, as CPython memoises it
                if (r.fields.empty()) return;  // CPython writes no state for an empty __dict__
                op(kEmptyDict);
                batched(r.fields, kSetItems, kSetItem, [&](const auto& field) {
                    save_str(field.first);
                    save(field.second);
                });
                op(kBuild);
                return;
            }
        }
    }

    std::string& out_;
    std::string frame_;
    std::unordered_map<const Body*, std::size_t> uses_, memo_;
    std::unordered_map<std::string, std::size_t, SeededHash> global_uses_, global_memo_;
    std::size_t next_memo_ = 0;
};

}  // namespace

std::string pickle_dumps(const Value& value) {
    std::string out;
    pickle_dumps(value, out);
    return out;
}

void pickle_dumps(const Value& value, std::string& out) { Pickler(out).dump(value); }

}  // namespace tavex
