// The configuration manager as a pickled object of a runtime export: its records become kit records
// and its enumerations kit enumeration members, all on the unpickler's allow-list, so that a
// runtime file is read back without building anything else.
#pragma once

#include <memory>
#include <optional>

#include "tavexInterface/runtimeClasses.h"
#include "tavexInterface/sensorEnum.h"
#include "utils/value/value.h"

namespace tavex {

class ConfigManager;

// The whole manager: records, processing options and readiness. The serial map is not part of it.
Value config_manager_to_value(const ConfigManager& config);
// Builds a manager from such a value without reading any configuration source. TypeError or
// ValueError for a value of the wrong shape, KeyError for a missing field.
std::shared_ptr<ConfigManager> config_manager_from_value(const Value& value);
// A configuration that a serving computer sent: its sizes, lattice, rectifier settings and force
// factors are checked as they arrived (kind and range, before anything is narrowed), then it is
// decoded. ValueError for a value out of range; otherwise as config_manager_from_value.
std::shared_ptr<ConfigManager> remote_config_from_value(const Value& reply);

// An output type as the enumeration member peers exchange, and back: nullopt for a value that is
// no OutputType member (another kind, another enumeration, or an unknown value).
Value output_type_to_value(OutputType type);
std::optional<OutputType> output_type_from_value(const Value& value);

}  // namespace tavex
