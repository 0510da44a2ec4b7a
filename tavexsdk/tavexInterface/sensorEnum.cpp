/*
 * Builds the SensorType registry by listing a folder and resolves members by name. Each regular
 * file becomes a member that holds a pointer to its name string; the registry owns those strings
 * through unique_ptrs, so their addresses survive vector growth. The kit's registry is built once
 * under call_once and then serves SensorType's static lookups. Listing failures become exceptions
 * chosen by error code.
 */
#include "tavexInterface/sensorEnum.h"

#include <cerrno>
#include <mutex>
#include <system_error>

#include "utils/errors.h"
#include "utils/paths.h"

namespace tavex {

namespace {

[[noreturn]] void throw_listing_error(const std::filesystem::path& folder,
                                      const std::error_code& ec) {
    // The message takes the form "[Errno N] text: 'folder'", built from the error code's own
    // number and text.
    std::string message = "[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" +
                          folder.string() + "'";
    if (ec == std::errc::no_such_file_or_directory) throw FileNotFoundError(message);
    if (ec == std::errc::permission_denied) throw PermissionError(message);
    throw OSError(message);
}

}  // namespace

SensorTypeRegistry::SensorTypeRegistry(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) throw_listing_error(folder, ec);
    // The listing order is kept as it comes: it is the declaration order of the members.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // Failing to read one entry's type only skips that entry; only errors in ec stop the
        // listing.
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;  // follows links; dangling links drop out
        // Each name is heap-held so that SensorType's pointer stays valid when names_ reallocates.
        names_.push_back(std::make_unique<const std::string>(it->path().filename().string()));
        members_.push_back(SensorType(names_.back().get()));
    }
    // An error reported while advancing is thrown here, and the throw from the constructor
    // discards the partial registry.
    if (ec) throw_listing_error(folder, ec);
}

const SensorTypeRegistry& SensorTypeRegistry::instance() {
    // Built on first use, never destroyed: members may be used during static destruction.
    static std::once_flag once;
    static const SensorTypeRegistry* registry = nullptr;
    // If the constructor throws, call_once is not completed, so a later call lists the folder
    // again.
    std::call_once(once, [] { registry = new SensorTypeRegistry(halo_config_dir()); });
    return *registry;
}

std::optional<SensorType> SensorTypeRegistry::find(std::string_view name) const {
    for (const SensorType& member : members_) {
        // Linear search by exact, case-sensitive name; names cannot repeat because they are file
        // names from one folder.
        if (member.name() == name) return member;
    }
    return std::nullopt;
}

SensorType SensorTypeRegistry::at(std::string_view name) const {
    if (auto member = find(name)) return *member;
    throw KeyError("'" + std::string(name) + "'");
}

const std::vector<SensorType>& SensorType::members() {
    return SensorTypeRegistry::instance().members();
}

std::optional<SensorType> SensorType::find(std::string_view name) {
    return SensorTypeRegistry::instance().find(name);
}

SensorType SensorType::from_name(std::string_view name) {
    return SensorTypeRegistry::instance().at(name);
}

}  // namespace tavex
