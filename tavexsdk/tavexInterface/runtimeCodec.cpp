/*
 * Converts a ConfigManager to and from the Value tree the pickler handles. Each configuration
 * becomes a Record under its class path, and each enumeration becomes an EnumMember that carries
 * its member name and value. Decoding looks fields up by name, so field order does not matter
 * there, but every field the decoders here read must be present. A configuration from a serving
 * computer first passes check_remote_config, which inspects the raw values before
 * config_manager_from_value narrows them. The OutputType pair at the end reports failure as
 * nullopt instead of throwing.
 */
#include "tavexInterface/runtimeCodec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "tavexInterface/configManager.h"
#include "tavexInterface/sensorEnum.h"
#include "utils/errors.h"
#include "utils/pickle/pickle.h"
#include "utils/value/valueConvert.h"

namespace tavex {

using namespace runtime_classes;

namespace {

// ---- to Value ----

template <KitEnum E>
Value enum_to_value(E e) {
    // The member carries its class path, its name and its integer value, which is all that
    // enum_from checks when it reads the member back.
    return Value::enum_member(enum_path<E>(), std::string(enum_name(e)), enum_value(e));
}

template <KitEnum E>
Value enum_to_value(const std::optional<E>& e) {
    // An unset option becomes None, which enum_from turns back into nullopt.
    return e ? enum_to_value(*e) : Value();
}

Value sensor_type_to_value(const std::optional<SensorType>& t) {
    if (!t) return Value();
    // SensorType is not a KitEnum: its member keeps the value SensorType gives, and
    // sensor_type_from accepts only a string value, which it resolves by name.
    return Value::enum_member(kEnumModule + "SensorType", t->name(), t->value());
}

template <class T>
Value optional_to_value(const std::optional<T>& v) {
    return v ? Value(*v) : Value();
}

Value record(const std::string& path, std::vector<std::pair<std::string, Value>> fields) {
    return Value(Record{path, std::move(fields)});
}

// Field order follows the dict's items, and every key must be a string (as_str).
Value record_from_dict(const std::string& path, const Value& dict) {
    Record r{path, {}};
    for (const auto& [key, value] : dict.as_dict().items)
        r.fields.emplace_back(key.as_str(), value);
    return Value(std::move(r));
}

// ---- from Value ----

// A field of a record, or null when the record leaves it out.
const Value* find_field(const Record& r, const std::string& name) {
    // Linear search; the first field with that name wins if a record repeats one.
    for (const auto& [key, value] : r.fields) {
        if (key == name) return &value;
    }
    return nullptr;
}

const Value& field(const Record& r, const std::string& name) {
    if (const Value* v = find_field(r, name)) return *v;
    // The message quotes the name the way a Python KeyError prints it.
    throw KeyError("'" + name + "'");
}

const Record& record_of(const Value& v, const std::string& path) {
    const Record& r = v.as_record();
    // Guards against a well-formed record of another class, such as a MarkerConfig where a
    // SensorConfig is expected.
    if (r.class_path != path) {
        throw TypeError("expected a " + path + " record, got " + r.class_path);
    }
    return r;
}

template <KitEnum E>
std::optional<E> enum_from(const Value& v) {
    if (v.is_none()) return std::nullopt;
    const EnumMember& m = v.as_enum();
    if (m.class_path != enum_path<E>()) {
        throw TypeError("expected a member of " + enum_path<E>() + ", got " + m.class_path);
    }
    // A member whose value is missing or not an integer cannot be matched to E.
    if (!m.value || !m.value->is_int()) throw TypeError("enumeration member without a value");
    const int64_t value = m.value->as_int();
    // The range test comes before the cast, so a value such as 2^40 is never narrowed to a wrong
    // int and instead ends in the ValueError below.
    if (value >= INT32_MIN && value <= INT32_MAX) {
        if (auto e = enum_from_value<E>(static_cast<int>(value))) return e;
    }
    throw ValueError(std::to_string(m.value->as_int()) + " is not a valid " +
                     std::string(enum_type_name<E>()));
}

template <KitEnum E>
E enum_required(const Value& v) {
    // For fields the manager cannot leave unset: None throws TypeError where enum_from would
    // return nullopt.
    if (auto e = enum_from<E>(v)) return *e;
    throw TypeError(std::string(enum_type_name<E>()) + " member expected, got None");
}

std::optional<SensorType> sensor_type_from(const Value& v) {
    if (v.is_none()) return std::nullopt;
    const EnumMember& m = v.as_enum();
    if (m.class_path != kEnumModule + "SensorType" || !m.value || !m.value->is_str()) {
        throw TypeError("expected a SensorType member");
    }
    return SensorType::from_name(m.value->as_str());
}

std::optional<std::string> optional_str(const Value& v) {
    if (v.is_none()) return std::nullopt;
    return v.as_str();
}

std::optional<int> optional_int(const Value& v, std::string_view name) {
    if (v.is_none()) return std::nullopt;
    // int_field is given the field name, so its error can name the field.
    return int_field(v, name);
}

std::optional<double> optional_float(const Value& v) {
    if (v.is_none()) return std::nullopt;
    return v.as_float();
}

Value dict_of_record(const Record& r) {
    Value d = Value::dict();
    for (const auto& [name, value] : r.fields) d.set(name, value);
    return d;
}

// A record a peer sent is restored as it was written, not built anew: its margins may be any
// sequence, as the record reads them, where building one from named fields asks for a list.
Value restored_rectify_fields(const Record& r) {
    Value fields = dict_of_record(r);
    // A padding sent as a tuple is rewritten as a list holding the same items, so
    // RectifyConfig::from_dict receives a list.
    if (const Value* padding = fields.get("padding"); padding && padding->is_tuple())
        fields.set("padding", Value::list(padding->items()));
    return fields;
}

SensorConfig sensor_config_from(const Value& v) {
    // Every field is fetched with field(), so a record missing any one of them fails with KeyError
    // rather than keeping a default.
    const Record& r = record_of(v, kSensorConfig);
    SensorConfig c;
    c.serial_number = optional_str(field(r, "serial_number"));
    c.camera_id = optional_int(field(r, "camera_id"), "camera_id");
    c.ip_address = optional_str(field(r, "ip_address"));
    c.video_path = optional_str(field(r, "video_path"));
    c.connection_type = enum_from<ConnectionType>(field(r, "connection_type"));
    c.sensor_type = sensor_type_from(field(r, "sensor_type"));
    c.camera_source = enum_from<CameraSource>(field(r, "camera_source"));
    c.width = optional_int(field(r, "width"), "width");
    c.height = optional_int(field(r, "height"), "height");
    // Any sequence is accepted here (items()), but it must hold exactly two elements, e.g. (640,
    // 480); one or three elements throw ValueError.
    const auto& raw = field(r, "default_raw_size").items();
    if (raw.size() != 2) throw ValueError("default_raw_size must hold two numbers");
    c.default_raw_size = {int_field(raw[0], "default_raw_size"),
                          int_field(raw[1], "default_raw_size")};
    const Value& factors = field(r, "force_calibrate_param");
    // None leaves force_calibrate_param unset; any sequence gives a vector of its items as
    // doubles.
    if (!factors.is_none()) {
        std::vector<double> f;
        for (const Value& x : factors.items()) f.push_back(x.as_float());
        c.force_calibrate_param = std::move(f);
    }
    c.has_marker = field(r, "has_marker").as_bool();
    c.config_version = optional_float(field(r, "config_version"));
    return c;
}

InferConfig infer_config_from(const Value& v) {
    const Record& r = record_of(v, kInferConfig);
    InferConfig c;
    c.width = int_field(field(r, "width"), "width");
    c.height = int_field(field(r, "height"), "height");
    c.machine_type = enum_from<MachineType>(field(r, "machine_type"));
    c.infer_type = enum_from<InferType>(field(r, "infer_type"));
    // dag_type is required, unlike machine_type and infer_type, so None throws TypeError here.
    c.dag_type = enum_required<DAGType>(field(r, "dag_type"));
    // The default-constructed set is cleared so that only the received members remain.
    c.cache_from_remote.clear();
    for (const Value& t : field(r, "cache_from_remote").items()) {
        c.cache_from_remote.insert(enum_required<OutputType>(t));
    }
    return c;
}

}  // namespace

Value config_manager_to_value(const ConfigManager& config) {
    const SensorConfig& s = config.sensor_config;
    // A default Value is None, so a manager without factors writes None, which sensor_config_from
    // reads back as unset.
    Value factors;
    if (s.force_calibrate_param) {
        factors = Value::list();
        for (double f : *s.force_calibrate_param) factors.items().push_back(f);
    }
    Value sensor =
        record(kSensorConfig,
               {{"serial_number", optional_to_value(s.serial_number)},
                {"camera_id", optional_to_value(s.camera_id)},
                {"ip_address", optional_to_value(s.ip_address)},
                {"video_path", optional_to_value(s.video_path)},
                {"connection_type", enum_to_value(s.connection_type)},
                {"sensor_type", sensor_type_to_value(s.sensor_type)},
                {"camera_source", enum_to_value(s.camera_source)},
                {"width", optional_to_value(s.width)},
                {"height", optional_to_value(s.height)},
                {"default_raw_size", Value::tuple({s.default_raw_size[0], s.default_raw_size[1]})},
                {"force_calibrate_param", std::move(factors)},
                {"has_marker", s.has_marker},
                {"config_version", optional_to_value(s.config_version)}});

    const InferConfig& i = config.infer_config;
    // Written as a set; the decoder only iterates its items.
    Value cache = Value::set();
    for (OutputType t : i.cache_from_remote) cache.items().push_back(enum_to_value(t));
    Value infer = record(kInferConfig, {{"width", i.width},
                                        {"height", i.height},
                                        {"machine_type", enum_to_value(i.machine_type)},
                                        {"infer_type", enum_to_value(i.infer_type)},
                                        {"dag_type", enum_to_value(i.dag_type)},
                                        {"cache_from_remote", std::move(cache)}});

    Value rectify = config.rectify_config.to_dict();
    // The dict's base_grid is replaced by a clone of the rectifier's grid before the record is
    // built.
    rectify.set("base_grid", config.rectify_config.base_grid.clone());
    // The fields appear in the order of kConfigManagerFields, the order the unpickler restores
    // them in.
    return record(
        kConfigManager,
        {{"kwargs", config.kwargs},
         {"infer_config", std::move(infer)},
         {"sensor_config", std::move(sensor)},
         {"marker_config", record_from_dict(kMarkerConfig, config.marker_config.to_dict())},
         {"rectify_config", record_from_dict(kRectifyConfig, rectify)},
         {"config_ready", config.config_ready}});
}

std::shared_ptr<ConfigManager> config_manager_from_value(const Value& value) {
    const Record& r = record_of(value, kConfigManager);
    // The Restore tag builds a manager without reading any configuration source; every part is
    // then assigned from the value.
    auto config = std::make_shared<ConfigManager>(ConfigManager::Restore{});
    const Value& kwargs = field(r, "kwargs");
    // kwargs is copied whole, but only after checking that it is a dict.
    if (!kwargs.is_dict()) throw TypeError("the processing options must be a dict");
    config->kwargs = kwargs;
    config->infer_config = infer_config_from(field(r, "infer_config"));
    config->sensor_config = sensor_config_from(field(r, "sensor_config"));
    // The marker record is flattened into a dict of its fields and handed to
    // MarkerConfig::from_dict.
    config->marker_config = MarkerConfig::from_dict(
        dict_of_record(record_of(field(r, "marker_config"), kMarkerConfig)));
    config->rectify_config = RectifyConfig::from_dict(
        restored_rectify_fields(record_of(field(r, "rectify_config"), kRectifyConfig)));
    config->config_ready = field(r, "config_ready").as_bool();
    return config;
}

namespace {

// The check of one received number: an int (or bool) or any number, within [lo, hi].
auto ints_within(int64_t lo, int64_t hi) {
    return [=](const Value& v) {
        // A bool passes as an integer; a float such as 3.0 does not, even when whole.
        return (v.is_int() || v.is_bool()) && v.as_int() >= lo && v.as_int() <= hi;
    };
}
auto numbers_within(double lo, double hi) {
    return [=](const Value& v) {
        // NaN and infinities are refused before the bounds are compared, since a NaN would fail
        // both comparisons only by accident of ordering.
        return v.is_number() && std::isfinite(v.as_float()) && v.as_float() >= lo &&
               v.as_float() <= hi;
    };
}

// Each of the fields `names` of `r` that the record holds passes `ok` (a field it leaves out keeps
// the decoder's default).
template <class Ok>
bool fields_ok(const Record& r, std::initializer_list<const char*> names, Ok ok) {
    // A field the record leaves out passes, so the decoder's own handling of that field applies.
    return std::all_of(names.begin(), names.end(), [&](const char* name) {
        const Value* v = find_field(r, name);
        return !v || ok(*v);
    });
}

bool grid_ok(const Value& v) {
    // Only a nested list or an array can describe the lattice; anything else is refused before
    // conversion.
    if (!v.is_list() && !v.is_array()) return false;
    // The lattice's shape before any conversion: nested lists that share their rows can stand for
    // more points than memory holds.
    if (v.is_list()) {
        const std::vector<int64_t> shape = nested_shape(v);
        // Checked from the list structure alone, e.g. a 1001 x 2 x 2 list is refused before
        // array_from_value would allocate it.
        if (shape.size() != 3 || shape[2] != 2 || shape[0] > 1000 || shape[1] > 1000) return false;
    }
    const NdArray grid = array_from_value(v);  // exact: no value is narrowed
    const auto& shape = grid.shape();
    // After conversion the shape must be rows x columns x 2 with 2 to 1000 rows and columns, and
    // the dtype must map to an OpenCV depth and not be Bool.
    if (shape.size() != 3 || shape[2] != 2 || shape[0] < 2 || shape[1] < 2 || shape[0] > 1000 ||
        shape[1] > 1000 || dtype_cv_depth(grid.dtype()) < 0 || grid.dtype() == DType::Bool) {
        return false;
    }
    for (std::size_t i = 0; i < grid.size(); ++i) {
        const double p = grid.at_flat(i);
        // Each coordinate must be finite and within ±1e6.
        if (!std::isfinite(p) || std::abs(p) > 1e6) return false;
    }
    return true;
}

bool padding_ok(const Value& v) {
    // Exactly four margins, each a finite number within ±1e5; a tuple or a list both pass.
    return v.is_sequence() && v.items().size() == 4 &&
           std::all_of(v.items().begin(), v.items().end(), numbers_within(-1e5, 1e5));
}

bool factors_ok(const Value& v) {
    // None, or at most 64 finite factors within ±1e12; an empty sequence passes.
    return v.is_none() ||
           (v.is_sequence() && v.items().size() <= 64 &&
            std::all_of(v.items().begin(), v.items().end(), numbers_within(-1e12, 1e12)));
}

// numbers_within allows 0, so the extra test makes the scale strictly positive: 0 fails, 1e3
// passes.
bool scale_ok(const Value& v) { return numbers_within(0, 1e3)(v) && v.as_float() > 0; }

// A serving computer's configuration steers allocations and file reads here: its sizes, lattice,
// rectifier grid, margins and factors are checked as they arrived, kind and range, before any of
// it is narrowed to the manager's fields.
void check_remote_config(const Value& reply) {
    const Record& config = record_of(reply, kConfigManager);
    const Record& marker = record_of(field(config, "marker_config"), kMarkerConfig);
    // Each group is tested in turn, and the first out-of-range field stops the check with one
    // ValueError for the whole marker record.
    if (!fields_ok(marker, {"ncol", "nrow"}, ints_within(1, 1000)) ||
        !fields_ok(marker, {"width", "height"}, ints_within(1, 8192)) ||
        !fields_ok(marker, {"x0", "y0"}, ints_within(-1000000, 1000000)) ||
        !fields_ok(marker, {"dx", "dy", "theta"}, numbers_within(-1e4, 1e4))) {
        throw ValueError("the remote marker configuration is out of range");
    }
    const Record& rectify = record_of(field(config, "rectify_config"), kRectifyConfig);
    // The grid is checked before the other rectifier fields, so a bad grid gets its own message.
    if (!fields_ok(rectify, {"base_grid"}, grid_ok)) {
        throw ValueError(
            "the remote rectifier grid must be a rows x columns x 2 lattice of points within "
            "range");
    }
    if (!fields_ok(rectify, {"width", "height"}, ints_within(1, 8192)) ||
        !fields_ok(rectify, {"trans_x", "trans_y"}, ints_within(-100000, 100000)) ||
        !fields_ok(rectify, {"rot"}, numbers_within(-1e6, 1e6)) ||
        !fields_ok(rectify, {"scale"}, scale_ok) || !fields_ok(rectify, {"padding"}, padding_ok)) {
        throw ValueError("the remote rectifier settings are out of range");
    }
    const Record& sensor = record_of(field(config, "sensor_config"), kSensorConfig);
    // Only the force factors of the sensor record are range-checked; its other fields are left to
    // sensor_config_from.
    if (!fields_ok(sensor, {"force_calibrate_param"}, factors_ok)) {
        throw ValueError("the remote force factors are out of range");
    }
}

}  // namespace

std::shared_ptr<ConfigManager> remote_config_from_value(const Value& reply) {
    // Validation runs on the raw reply first; only a reply that passes reaches the decoder, which
    // can still throw TypeError or KeyError for shape problems.
    check_remote_config(reply);
    return config_manager_from_value(reply);
}

Value output_type_to_value(OutputType type) { return enum_to_value(type); }

std::optional<OutputType> output_type_from_value(const Value& value) {
    // Unlike enum_from, every mismatch here gives nullopt instead of an exception.
    if (!value.is_enum()) return std::nullopt;
    const EnumMember& m = value.as_enum();
    if (m.class_path != enum_path<OutputType>() || !m.value || !m.value->is_int()) {
        return std::nullopt;
    }
    const int64_t v = m.value->as_int();
    // The same range test as enum_from, so an out-of-range value is rejected rather than narrowed.
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return enum_from_value<OutputType>(static_cast<int>(v));
}

}  // namespace tavex
