// The classes and functions a pickle may name and call: the allow-list of kit classes, numpy's
// arrays, dtypes and scalars, enumerations and records, and the tensors of weight files.
#include <cstring>

#include "utils/pickle/unpickler.h"
#include "utils/processWide.h"

namespace tavex::pickling {

// Allow-list of kit classes

namespace {

using EnumMembers = std::shared_ptr<const std::vector<std::pair<std::string, Value>>>;

// Made as the library loads; its lock is held across fork(), so that a child forked while
// another thread reads a pickle or allows a class reads pickles too. The lock guards pointers
// only: members are looked at outside it, and those registered again are let go after it (an
// array's release may take the slab pool's lock).
struct Registry {
    ForkHeldMutex mutex;
    std::map<std::string, EnumMembers, std::less<>> enums;
    std::map<std::string, FieldList> records;
    std::set<std::string> compare_fields;  // record classes that define equality

    void lockForFork() { mutex.lockForFork(); }
    void unlockAfterFork() { mutex.unlockAfterFork(); }
};
const ProcessWide<Registry> registry_made_at_load;

Registry& registry() { return ProcessWide<Registry>::get(); }

}  // namespace

bool is_enum_class(const std::string& path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.enums.count(path) != 0;
}

FieldList record_fields(const std::string& path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.records.find(path);
    return it == r.records.end() ? nullptr : it->second;
}

bool record_compares_fields(const std::string& path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.compare_fields.count(path) != 0;
}

// The member of a registered enumeration with the given name, or with the given value when
// `name` is null.
std::optional<Value> find_enum_member(std::string_view path, const std::string_view* name,
                                      const Value* value) {
    Registry& r = registry();
    EnumMembers members;
    {
        std::lock_guard lock(r.mutex);
        auto it = r.enums.find(path);
        if (it == r.enums.end()) return std::nullopt;
        members = it->second;
    }
    for (const auto& [member, member_value] : *members) {
        if (name ? member == *name : member_value == *value)
            return Value::enum_member(std::string(path), member, member_value);
    }
    return std::nullopt;
}

// numpy's float16 scalar as the float CPython reads it: widened bit by bit, as numpy widens it,
// so that a NaN keeps its payload and a signalling NaN stays signalling (a conversion through
// the processor's float sets its quiet bit).
double half_to_double(uint16_t h) {
    const uint64_t sign = static_cast<uint64_t>(h & 0x8000u) << 48;
    const uint32_t exp = (h >> 10) & 0x1f;
    uint64_t mant = h & 0x3ffu;
    uint64_t bits = sign;
    if (exp == 0x1f) {
        bits |= 0x7ff0000000000000ULL | (mant << 42);
    } else if (exp != 0) {
        bits |= (static_cast<uint64_t>(exp + 1023 - 15) << 52) | (mant << 42);
    } else if (mant != 0) {  // subnormal: normalised
        int e = -1;
        do {
            ++e;
            mant <<= 1;
        } while ((mant & 0x400u) == 0);
        bits |= (static_cast<uint64_t>(1023 - 15 - e) << 52) | ((mant & 0x3ffu) << 42);
    }
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

double scalar_float(DType dtype, std::string_view bytes) {
    if (dtype == DType::F16) return half_to_double(load_scalar<uint16_t>(bytes));
    NdArray a(dtype, {});
    std::memcpy(a.data(), bytes.data(), bytes.size());
    return a.at_flat(0);
}

namespace {
// Made as the library loads, as the tables below: a child forked at any moment finds them made.
const std::map<std::string, DType, std::less<>> kStorages = {
    {"torch.FloatStorage", DType::F32}, {"torch.DoubleStorage", DType::F64},
    {"torch.HalfStorage", DType::F16},  {"torch.LongStorage", DType::I64},
    {"torch.IntStorage", DType::I32},   {"torch.ShortStorage", DType::I16},
    {"torch.CharStorage", DType::I8},   {"torch.ByteStorage", DType::U8},
    {"torch.BoolStorage", DType::Bool},
};
}  // namespace

// The element type of a tensor library's typed storage class, by its path.
std::optional<DType> torch_storage_dtype(std::string_view path) {
    if (auto it = kStorages.find(path); it != kStorages.end()) return it->second;
    return std::nullopt;
}

const std::string& Unpickler::str_arg(const Value& v, const char* what) {
    if (!v.is_str()) throw DecodeError(std::string("unexpected object in a pickle: ") + what);
    need_content(v);
    return v.as_str();
}

const std::string& Unpickler::bytes_arg(const Value& v, const char* what) {
    if (!v.is_bytes()) throw DecodeError(std::string("unexpected object in a pickle: ") + what);
    need_content(v);
    return v.as_bytes();
}

const std::vector<Value>& Unpickler::seq_arg(const Value& v, const char* what) {
    if (!v.is_sequence()) throw DecodeError(std::string("unexpected object in a pickle: ") + what);
    need_unfolded(Access::body(v));
    step(v.items().size());
    return v.items();
}

const DTypeObject& Unpickler::dtype_arg(const Value& v) {
    if (const auto* d = object_as<DTypeObject>(v)) return *d;
    throw DecodeError("unexpected object in a pickle: a numpy dtype was expected");
}

std::vector<int64_t> Unpickler::shape_arg(const Value& v) {
    const std::vector<Value>& dims = seq_arg(v, "an array shape was expected");
    if (dims.size() > kMaxDims) throw DecodeError("pickled array has too many dimensions");
    std::vector<int64_t> shape;
    shape.reserve(dims.size());
    for (const Value& d : dims) {
        if (!d.is_int() || d.as_int() < 0) throw DecodeError("pickled array has a bad dimension");
        shape.push_back(d.as_int());
    }
    return shape;
}

namespace {
// What any pickle may name.
const std::map<std::string, Callable, std::less<>> kAllowed = {
    {"numpy.core.multiarray._reconstruct", Callable::Reconstruct},
    {"numpy._core.multiarray._reconstruct", Callable::Reconstruct},
    {"numpy.ndarray", Callable::NdArrayType},
    {"numpy.dtype", Callable::DTypeType},
    {"numpy.core.multiarray.scalar", Callable::Scalar},
    {"numpy._core.multiarray.scalar", Callable::Scalar},
    {"numpy.core.numeric._frombuffer", Callable::FromBuffer},
    {"numpy._core.numeric._frombuffer", Callable::FromBuffer},
    {"collections.OrderedDict", Callable::OrderedDict},
    {"builtins.set", Callable::SetType},
    {"builtins.frozenset", Callable::FrozenSetType},
    {"builtins.bytearray", Callable::ByteArray},
    {"builtins.bytes", Callable::BytesType},
    {"_codecs.encode", Callable::CodecsEncode},
    {"copyreg._reconstructor", Callable::Reconstructor},
    {"builtins.object", Callable::ObjectType},
    {"builtins.getattr", Callable::GetAttr},
};
// Allowed in weight files only.
const std::map<std::string, Callable, std::less<>> kTorch = {
    {"torch._utils._rebuild_tensor_v2", Callable::RebuildTensor},
    {"torch._utils._rebuild_parameter", Callable::RebuildParam},
    {"torch.jit._pickle.restore_type_tag", Callable::RestoreTypeTag},
};
}  // namespace

Value Unpickler::resolve_global(std::string_view module, std::string_view name) {
    // Python 2 names, which CPython also writes for protocols < 3.
    if (module == "__builtin__") module = "builtins";
    if (module == "copy_reg") module = "copyreg";
    // The one copy of the names, charged before it is made: however long they are, they cost
    // their length once.
    charge(text_cost(module.size() + 1 + name.size()));
    std::string path;
    path.reserve(module.size() + 1 + name.size());
    path.append(module).append(".").append(name);
    if (auto it = globals_.find(path); it != globals_.end()) return Access::share(it->second);
    if (auto it = kAllowed.find(path); it != kAllowed.end())
        return global_object(std::move(path), it->second);
    if (torch_records_) {
        if (auto it = kTorch.find(path); it != kTorch.end())
            return global_object(std::move(path), it->second);
        if (torch_storage_dtype(path))
            return global_object(std::move(path), Callable::TorchStorage);
    }
    if (is_enum_class(path)) return global_object(std::move(path), Callable::EnumClass);
    if (FieldList fields = record_fields(path))
        return global_object(std::move(path), Callable::RecordClass, std::move(fields));
    // A member named by its qualified name ("Class.Member"), as protocol 4 can write it.
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
        const std::string_view member = name.substr(dot + 1);
        Value v = enum_member(std::string_view(path).substr(0, module.size() + 1 + dot), &member,
                              nullptr);
        if (!v.is_none()) return v;
    }
    throw DecodeError("pickle refers to '" + quoted_start(path) + "', which is not allowed");
}

// `path` was charged as it was made; the object holds a copy of it.
Value Unpickler::global_object(std::string path, Callable what, FieldList fields) {
    charge(64 + text_cost(path.size()));  // its entry in globals_, and the copy
    Value v = new_object<GlobalObject>(what, path, std::move(fields));
    globals_.emplace(std::move(path), Access::share(v));
    return v;
}

// Enum members are singletons in Python: each is made once, under its qualified name. None when
// the class has no such member.
Value Unpickler::enum_member(std::string_view cls, const std::string_view* name,
                             const Value* value) {
    std::optional<Value> member = find_enum_member(cls, name, value);
    if (!member) return Value();
    const EnumMember& e = member->as_enum();
    std::string path = e.class_path + "." + e.name;
    if (auto it = globals_.find(path); it != globals_.end()) return Access::share(it->second);
    charge(64 + 2 * text_cost(path.size()) + body_cost(sizeof(detail::EnumBody)) +
           text_cost(member->as_enum().class_path.size()) +
           text_cost(member->as_enum().name.size()) + 64);
    globals_.emplace(std::move(path), Access::share(*member));
    return std::move(*member);
}

// The count's arrays: their shapes only, over data nothing reads.
NdArray uncopied_array(DType dtype, std::vector<int64_t> shape) {
    static char nothing;
    return NdArray(dtype, std::move(shape), nullptr, &nothing);
}

NdArray Unpickler::make_array(const DTypeObject& type, const std::vector<int64_t>& shape,
                              const Value& data_value, bool fortran) {
    if (!data_value.is_bytes())
        throw DecodeError("unexpected object in a pickle: numpy array data was expected");
    const std::size_t data_size = content_size(data_value);
    const DType dtype = type.dtype;
    uint64_t count = 1;
    for (int64_t d : shape)
        if (__builtin_mul_overflow(count, static_cast<uint64_t>(d), &count))
            throw DecodeError("pickled array is too large");
    uint64_t nbytes = 0;
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(dtype_size(dtype)), &nbytes) ||
        nbytes != data_size)
        throw DecodeError("pickled array data does not match its shape and dtype");
    // Arrays made from one bytes object share one copy of its data, as numpy's frombuffer gives
    // views of one buffer: however often a pickle makes an array of a memoised buffer, it holds
    // one copy. The copy depends on the array's layout only where elements move.
    const std::size_t item = dtype_size(dtype);
    const bool reorder = fortran && shape.size() > 1;
    auto key = std::make_tuple(static_cast<const Body*>(Access::body(data_value)),
                               (reorder || type.big_endian ? item : 0) * 2 + type.big_endian,
                               reorder ? shape : std::vector<int64_t>{});
    auto it = array_data_.find(key);
    // Elements that stay as they are, in a buffer of their own (not inside the bytes object's
    // block), are viewed where the bytes object holds them: bytes never change, and the view
    // keeps them. As numpy's frombuffer gives a view of its bytes, the array keeps only them.
    const bool view = !reorder && !type.big_endian && nbytes > 15;
    if (it == array_data_.end() && (counting_ || view)) {
        if (!view) charge_uncopied(block_cost(static_cast<std::size_t>(nbytes)));
        charge(128 + 2 * block_cost(shape.size() * sizeof(int64_t)));
        NdArray a = uncopied_array(dtype, shape);
        // A string of more than 15 bytes (the room inside a libstdc++ string) holds them in a
        // block from operator new, aligned for every dtype.
        static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 8);
        if (!counting_) {
            auto* data = const_cast<char*>(data_value.as_bytes().data());
            a = NdArray(dtype, shape, std::make_shared<Value>(Access::share(data_value)), data);
        }
        it = array_data_
                 .emplace(std::move(key), std::make_pair(Access::share(data_value), std::move(a)))
                 .first;
    }
    if (it == array_data_.end()) {
        charge(add_saturated(block_cost(static_cast<std::size_t>(nbytes)),
                             128 + 2 * block_cost(shape.size() * sizeof(int64_t))));
        NdArray a(dtype, shape);
        const auto* src = reinterpret_cast<const uint8_t*>(data_value.as_bytes().data());
        if (reorder)
            copy_fortran_order(src, a.data(), item, shape);
        else if (nbytes)
            std::memcpy(a.data(), src, static_cast<std::size_t>(nbytes));
        if (type.big_endian) byteswap_elements(a.data(), static_cast<std::size_t>(count), item);
        it = array_data_
                 .emplace(std::move(key), std::make_pair(Access::share(data_value), std::move(a)))
                 .first;
    }
    const NdArray& copy = it->second.second;
    if (copy.dtype() == dtype && copy.shape() == shape) return copy;
    return NdArray(dtype, shape, std::make_shared<NdArray>(copy), const_cast<void*>(copy.data()));
}

NdArray Unpickler::array_from_state(const Value& state) {
    // (version, shape, dtype, is_fortran, data), or the older form without the version.
    const std::vector<Value>& s = seq_arg(state, "a numpy array state was expected");
    if (s.size() != 5 && s.size() != 4)
        throw DecodeError("malformed numpy array state in a pickle");
    const std::size_t o = s.size() - 4;
    const Value& fortran = s[o + 2];
    if ((!fortran.is_bool() && !fortran.is_int()) || Access::is_codec_object(fortran))
        throw DecodeError("malformed numpy array state in a pickle");
    const Value& data = s[o + 3];
    if (!data.is_bytes()) throw DecodeError("numpy object arrays cannot be unpickled");
    return make_array(dtype_arg(s[o + 1]), shape_arg(s[o]), data, fortran.as_int() != 0);
}

void Unpickler::build(Value& obj, const Value& state) {
    if (obj.is_array() && (Access::body(obj)->marks & kStub)) {
        auto& a = block<detail::ArrayBody>(obj);
        NdArray built = array_from_state(state);
        charge(block_cost(built.shape().size() * sizeof(int64_t)));
        a.value = std::move(built);
        a.marks &= static_cast<uint8_t>(~kStub);
        return;
    }
    if (auto* dt = object_as<DTypeObject>(obj)) {
        // (version, byte order, subarray, names, fields, elsize, alignment, flags[, metadata])
        const std::vector<Value>& s = seq_arg(state, "a numpy dtype state was expected");
        if (s.size() < 5) throw DecodeError("malformed numpy dtype state in a pickle");
        for (std::size_t i = 2; i < 5; ++i)
            if (!s[i].is_none() || Access::is_codec_object(s[i]))
                throw DecodeError("structured numpy dtypes cannot be unpickled");
        const std::string& order = str_arg(s[1], "a numpy byte order was expected");
        if (order != "<" && order != ">" && order != "|" && order != "=")
            throw DecodeError("malformed numpy byte order in a pickle");
        // The state's order is the dtype's own ('|' for one-byte types, '=' for this host's).
        if (order == ">" || order == "<")
            dt->big_endian = order == ">" && dtype_size(dt->dtype) > 1;
        return;
    }
    if (obj.is_record()) {
        set_record_state(obj, state);
        return;
    }
    // A state dictionary's OrderedDict carries its _metadata (per-module versions) as state.
    if (torch_records_ && obj.is_dict() && state.is_dict()) return;
    // Python ignores an empty state on objects without __setstate__.
    if (!Access::is_codec_object(state)) {
        if (state.is_none()) return;
        if (state.is_dict() && state.as_dict().items.empty()) return;
    }
    throw DecodeError("pickle sets the state of an object that takes none");
}

Value Unpickler::call(const Value& callable, const std::vector<Value>& args) {
    const auto* g = object_as<GlobalObject>(callable);
    if (!g) throw DecodeError("pickle calls an object that is not an allowed class or function");
    auto want = [&](bool ok) {
        if (!ok) throw DecodeError("unexpected arguments for '" + g->path + "' in a pickle");
    };
    switch (g->what) {
        case Callable::Reconstruct: {
            want(args.size() == 3 && is_callable(args[0], Callable::NdArrayType));
            Value stub = new_array(NdArray());
            Access::body(stub)->marks |= kStub;
            return stub;
        }
        case Callable::DTypeType: {
            want(!args.empty() && args.size() <= 3);
            bool big_endian = false;
            const DType dtype =
                dtype_from_descr(str_arg(args[0], "a numpy type string was expected"), &big_endian);
            return new_object<DTypeObject>(dtype, big_endian);
        }
        case Callable::Scalar: {
            want(args.size() == 2);
            const DTypeObject& type = dtype_arg(args[0]);
            std::string_view given = bytes_arg(args[1], "numpy scalar bytes were expected");
            if (given.size() != dtype_size(type.dtype))
                throw DecodeError("pickled numpy scalar has the wrong number of bytes");
            std::string swapped;
            if (type.big_endian) {
                swapped.assign(given.rbegin(), given.rend());
                given = swapped;
            }
            switch (type.dtype) {
                case DType::Bool:
                    return Value(given[0] != 0);
                case DType::U8:
                    return Value(static_cast<int64_t>(load_scalar<uint8_t>(given)));
                case DType::I8:
                    return Value(static_cast<int64_t>(load_scalar<int8_t>(given)));
                case DType::U16:
                    return Value(static_cast<int64_t>(load_scalar<uint16_t>(given)));
                case DType::I16:
                    return Value(static_cast<int64_t>(load_scalar<int16_t>(given)));
                case DType::I32:
                    return Value(static_cast<int64_t>(load_scalar<int32_t>(given)));
                case DType::I64:
                    return Value(load_scalar<int64_t>(given));
                case DType::U32:
                    return Value(static_cast<int64_t>(load_scalar<uint32_t>(given)));
                case DType::U64: {
                    const auto u = load_scalar<uint64_t>(given);
                    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                        throw DecodeError("pickled numpy scalar does not fit in 64 bits");
                    return Value(static_cast<int64_t>(u));
                }
                case DType::F16:
                case DType::F32:
                case DType::F64:
                    return number(scalar_float(type.dtype, given));
            }
            throw DecodeError("unsupported numpy scalar");
        }
        case Callable::FromBuffer: {
            want(args.size() == 4);
            const std::string& order = str_arg(args[3], "a numpy array order was expected");
            want(order == "C" || order == "F");
            return new_array(
                make_array(dtype_arg(args[1]), shape_arg(args[2]), args[0], order == "F"));
        }
        case Callable::OrderedDict: {
            want(args.size() <= 1);
            Value d = new_dict();
            if (!args.empty()) {
                const std::vector<Value>& pairs = seq_arg(args[0], "key-value pairs were expected");
                grow(block<detail::DictBody>(d).value.items, pairs.size());
                for (const Value& pair : pairs) {
                    const std::vector<Value>& kv = seq_arg(pair, "a key-value pair was expected");
                    want(kv.size() == 2);
                    set_item(d, Access::share(kv[0]), Access::share(kv[1]));
                }
            }
            return d;
        }
        case Callable::SetType:
        case Callable::FrozenSetType: {
            want(args.size() <= 1);
            Value s = new_set(g->what == Callable::FrozenSetType);
            if (!args.empty()) {
                const std::vector<Value>& items = seq_arg(args[0], "set items were expected");
                grow(block<detail::SetBody>(s).value.items, items.size());
                for (const Value& item : items) add_item(s, Access::share(item));
            }
            return s;
        }
        case Callable::ByteArray:
            if (args.empty()) return bytes("");
            // The kit reads a bytearray as bytes, which never change: the copy is the argument.
            if (args.size() == 1) {
                if (!args[0].is_bytes())
                    throw DecodeError("unexpected object in a pickle: bytes were expected");
                return Access::share(args[0]);
            }
            [[fallthrough]];
        case Callable::CodecsEncode: {
            want(args.size() == 2);
            const std::string& encoding = str_arg(args[1], "an encoding name was expected");
            want(encoding == "latin1" || encoding == "latin-1");
            return latin1_bytes(args[0]);
        }
        case Callable::BytesType:
            want(args.empty());
            return bytes("");
        case Callable::Reconstructor: {
            want(args.size() == 3 && is_callable(args[0], Callable::RecordClass) &&
                 is_callable(args[1], Callable::ObjectType) && args[2].is_none() &&
                 !Access::is_codec_object(args[2]));
            return new_record(args[0], nullptr);
        }
        case Callable::GetAttr: {
            want(args.size() == 2 && is_callable(args[0], Callable::EnumClass));
            const std::string& cls = object_as<GlobalObject>(args[0])->path;
            const std::string_view name = str_arg(args[1], "a member name was expected");
            Value v = enum_member(cls, &name, nullptr);
            if (!v.is_none()) return v;
            throw DecodeError("'" + cls + "' has no member '" + quoted_start(name) + "'");
        }
        case Callable::RebuildTensor:
            return rebuild_tensor(args);
        case Callable::RebuildParam:
            // (tensor, requires_grad, backward hooks): the tensor is all a weight needs.
            want(args.size() == 3 && args[0].is_array());
            return Access::share(args[0]);
        case Callable::RestoreTypeTag:
            want(args.size() == 2);
            str_arg(args[1], "a type text was expected");
            return Access::share(args[0]);
        case Callable::EnumClass: {
            want(args.size() == 1);
            const Value& value = args[0];
            if (Access::is_codec_object(value))
                throw DecodeError(
                    "unexpected object in a pickle: an enumeration value was expected");
            need_content(value);
            Value v = enum_member(g->path, nullptr, &value);
            if (!v.is_none()) return v;
            throw DecodeError(shown_repr(value) + " is not a valid " + g->path);
        }
        default:
            break;
    }
    throw DecodeError("pickle calls '" + g->path + "', which is not allowed");
}

Value Unpickler::new_record(const Value& cls, const Value* args) {
    const auto* g = object_as<GlobalObject>(cls);
    if (!g || g->what != Callable::RecordClass)
        throw DecodeError("pickle creates an object of a class that is not allowed");
    if (args && !seq_arg(*args, "constructor arguments were expected").empty())
        throw DecodeError("pickle passes arguments to a record's constructor");
    charge(body_cost(sizeof(detail::RecordBody)) + text_cost(g->path.size()));
    tree_ = false;  // its attributes go in their declared order once read
    return Value(Record{g->path, {}, g->compares_fields});
}

Value Unpickler::latin1_bytes(const Value& text_value) {
    if (!text_value.is_str()) throw DecodeError("unexpected object in a pickle: text was expected");
    const Body* key = Access::body(text_value);
    if (auto it = latin1_.find(key); it != latin1_.end()) return Access::share(it->second.second);
    Value out;
    if (counting_ && (key->marks & kPhantom)) {
        out = uncopied_latin1(key);
        latin1_.emplace(key, std::make_pair(Access::share(text_value), Access::share(out)));
        return out;
    }
    const std::string& text = str_arg(text_value, "text was expected");
    charge(64 + text_body_cost(text.size()) + text_cost(text.size()));
    out = Value::bytes(latin1_encode(text));
    latin1_.emplace(key, std::make_pair(Access::share(text_value), Access::share(out)));
    return out;
}

Value Unpickler::instantiate(const Value& cls, const std::vector<Value>& args) {
    if (args.empty() && is_callable(cls, Callable::RecordClass)) return new_record(cls, nullptr);
    return call(cls, args);
}

Value Unpickler::torch_storage(const Value& pid) {
    // ('storage', torch.<Type>Storage, key, location, numel)
    const std::vector<Value>& t = seq_arg(pid, "a storage id was expected");
    if (t.size() != 5 || str_arg(t[0], "a storage id was expected") != "storage" ||
        !is_callable(t[1], Callable::TorchStorage))
        throw DecodeError("malformed storage id in a weight file");
    const std::string& key = str_arg(t[2], "a storage key was expected");
    if (key.empty() || key.size() > 20 || key.find_first_not_of("0123456789") != std::string::npos)
        throw DecodeError("malformed storage key in a weight file");
    str_arg(t[3], "a storage location was expected");
    const Value& numel = t[4];
    if (!numel.is_int() || numel.as_int() < 0 || Access::is_codec_object(numel))
        throw DecodeError("malformed storage size in a weight file");
    // A storage that many tensors view is named in each of them; as in the tensor library, the
    // first naming of a key is the storage.
    if (auto it = storages_.find(key); it != storages_.end()) return Access::share(it->second);
    const DType dtype = *torch_storage_dtype(object_as<GlobalObject>(t[1])->path);
    const std::size_t record_size = torch_records_->size(key);
    uint64_t nbytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(numel.as_int()),
                               static_cast<uint64_t>(dtype_size(dtype)), &nbytes) ||
        nbytes != record_size)
        throw DecodeError("storage " + key + " of a weight file does not match its record");
    // The record is read straight into the one buffer the storage keeps, charged before it is
    // allocated: a storage costs its bytes once, however many tensors view it.
    std::shared_ptr<uint8_t> data;
    if (counting_) {
        charge_uncopied(block_cost(record_size));
    } else {
        charge(block_cost(record_size));
        data.reset(new uint8_t[record_size], std::default_delete<uint8_t[]>());
        torch_records_->read(key, reinterpret_cast<char*>(data.get()));
    }
    charge(64 + text_cost(key.size()));
    Value storage =
        new_object<StorageObject>(dtype, std::move(data), static_cast<uint64_t>(numel.as_int()));
    storages_.emplace(key, Access::share(storage));
    return storage;
}

Value Unpickler::rebuild_tensor(const std::vector<Value>& args) {
    // (storage, offset, size, stride, requires_grad, backward_hooks[, metadata])
    StorageObject* storage = args.empty() ? nullptr : object_as<StorageObject>(args[0]);
    if ((args.size() != 6 && args.size() != 7) || !storage)
        throw DecodeError("unexpected arguments for a tensor in a weight file");
    const Value& offset_v = args[1];
    std::vector<int64_t> shape = shape_arg(args[2]);
    std::vector<int64_t> strides = shape_arg(args[3]);
    if (!offset_v.is_int() || offset_v.as_int() < 0 || Access::is_codec_object(offset_v) ||
        strides.size() != shape.size())
        throw DecodeError("malformed tensor in a weight file");
    if (!args[5].is_dict() || !args[5].as_dict().items.empty())
        throw DecodeError("a tensor of a weight file carries hooks");
    const auto offset = static_cast<uint64_t>(offset_v.as_int());
    uint64_t count = 1;
    uint64_t last = offset;  // the highest element index the view reaches
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (strides[i] < 0) throw DecodeError("malformed tensor in a weight file");
        if (__builtin_mul_overflow(count, static_cast<uint64_t>(shape[i]), &count))
            throw DecodeError("a tensor of a weight file is too large");
    }
    const std::size_t item = dtype_size(storage->dtype);
    uint64_t nbytes = 0;
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(item), &nbytes))
        throw DecodeError("a tensor of a weight file is too large");
    if (count > 0) {
        for (std::size_t i = 0; i < shape.size(); ++i) {
            uint64_t reach = 0;
            if (__builtin_mul_overflow(static_cast<uint64_t>(shape[i] - 1),
                                       static_cast<uint64_t>(strides[i]), &reach) ||
                __builtin_add_overflow(last, reach, &last))
                throw DecodeError("a tensor of a weight file lies outside its storage");
        }
        if (last >= storage->numel)
            throw DecodeError("a tensor of a weight file lies outside its storage");
    }
    if (count == 0) return new_array(NdArray(storage->dtype, std::move(shape)));

    // A view of one stretch of its storage is the storage's own data, as in the tensor library.
    bool contiguous = true;
    int64_t step = 1;
    for (std::size_t i = shape.size(); i-- > 0 && contiguous;) {
        contiguous = shape[i] == 1 || strides[i] == step;
        step *= shape[i];
    }
    if (contiguous) {
        if (counting_) return new_array(uncopied_array(storage->dtype, std::move(shape)));
        return new_array(NdArray(storage->dtype, std::move(shape), storage->data,
                                 storage->data.get() + offset * item));
    }
    // Any other view is gathered into an array of its own: once for each distinct view, and
    // charged before it is allocated, however often its elements repeat (stride 0).
    auto view_key = std::make_tuple(static_cast<const Body*>(storage), offset, shape, strides);
    auto it = views_.find(view_key);
    if (it == views_.end() && counting_) {
        if (nbytes > SIZE_MAX / 2) throw CountStopped{};
        charge_uncopied(block_cost(static_cast<std::size_t>(nbytes)));
        charge(128 + 4 * block_cost(shape.size() * sizeof(int64_t)));
        it = views_.emplace(std::move(view_key), uncopied_array(storage->dtype, shape)).first;
    }
    if (it == views_.end()) {
        charge(add_saturated(block_cost(static_cast<std::size_t>(nbytes)),
                             128 + 4 * block_cost(shape.size() * sizeof(int64_t))));
        NdArray a(storage->dtype, shape);
        copy_strided(storage->data.get() + offset * item, a.data(), item, shape, strides);
        it = views_.emplace(std::move(view_key), std::move(a)).first;
    }
    return new_array(it->second);
}

}  // namespace tavex::pickling

namespace tavex {

void pickle_allow_enum(const std::string& class_path,
                       const std::vector<std::pair<std::string, Value>>& members) {
    pickling::Registry& r = pickling::registry();
    auto made = std::make_shared<pickling::EnumMembers::element_type>(members);
    std::lock_guard lock(r.mutex);
    // The members registered before leave in `made`, after the lock.
    r.enums[class_path].swap(made);
}

void pickle_allow_record(const std::string& class_path, const std::vector<std::string>& fields,
                         bool compares_fields) {
    pickling::Registry& r = pickling::registry();
    auto made = std::make_shared<const std::vector<std::string>>(fields);
    std::lock_guard lock(r.mutex);
    r.records[class_path].swap(made);
    if (compares_fields)
        r.compare_fields.insert(class_path);
    else
        r.compare_fields.erase(class_path);
}

}  // namespace tavex
