/*
 * Registers the kit's six KitEnum enumerations, SensorType and the five configuration records on
 * the unpickler's allow-list. Each enumeration is listed as name and value pairs under its class
 * path, and each record under its class path with its field names.
 */
#include "tavexInterface/runtimeClasses.h"

#include <mutex>
#include <utility>

#include "utils/pickle/pickle.h"

namespace tavex {

namespace {

// Collects every member of E as (name, value) and allows them under E's class path in the
// enumeration module.
template <KitEnum E>
void allow_enum() {
    std::vector<std::pair<std::string, Value>> members;
    for (E e : enum_members<E>()) members.emplace_back(std::string(enum_name(e)), enum_value(e));
    pickle_allow_enum(runtime_classes::enum_path<E>(), members);
}

}  // namespace

void allow_runtime_classes() {
    using namespace runtime_classes;
    // call_once means that repeated or concurrent calls register the classes only once.
    static std::once_flag once;
    std::call_once(once, [] {
        allow_enum<ConnectionType>();
        allow_enum<OutputType>();
        allow_enum<InferType>();
        allow_enum<DAGType>();
        allow_enum<MachineType>();
        allow_enum<CameraSource>();
        std::vector<std::pair<std::string, Value>> types;
        for (const SensorType& t : SensorType::members()) types.emplace_back(t.name(), t.value());
        pickle_allow_enum(kEnumModule + "SensorType", types);
        pickle_allow_record(kConfigManager, kConfigManagerFields);
        pickle_allow_record(kSensorConfig, kSensorConfigFields);
        pickle_allow_record(kInferConfig, kInferConfigFields);
        pickle_allow_record(kMarkerConfig, kMarkerConfigFields);
        pickle_allow_record(kRectifyConfig, kRectifyConfigFields);
    });
}

}  // namespace tavex
