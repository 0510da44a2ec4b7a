/*
 * Wraps the Cyclone C API calls that the command-line scans need: checking a domain id against the
 * default port mapping, creating an unnamed participant, fetching an entity's GUID, picking a
 * unicast entry from an address list, and reading QoS name, property and user-data policies.
 * Return codes from the library go through check_dds. Each QoS getter copies the string the
 * library allocated into a std::string, frees that buffer, and returns nullopt when the QoS is
 * null or the policy is not set.
 */
#include "ambra/cli/dds_util.h"

#include "utils/errors.h"

namespace ambra::cli::detail {

void check_domain_id(int domain_id) {
    if (domain_id < 0 || domain_id > kMaxDomainId) {
        throw tavex::ValueError("DDS domain id must be between 0 and " +
                                std::to_string(kMaxDomainId) + ", not " +
                                std::to_string(domain_id));
    }
}

dds_entity_t create_plain_participant(std::optional<int> domain_id) {
    // The range check comes before the cast, so that a negative id raises ValueError rather than
    // being sent to the library.
    if (domain_id) check_domain_id(*domain_id);
    const dds_domainid_t domain =
        domain_id ? static_cast<dds_domainid_t>(*domain_id) : DDS_DOMAIN_DEFAULT;
    return check_dds(dds_create_participant(domain, nullptr, nullptr), "create participant");
}

dds_guid_t guid_of(dds_entity_t entity) {
    dds_guid_t guid{};
    check_dds(dds_get_guid(entity, &guid), "get guid");
    return guid;
}

std::optional<std::string> first_unicast_entry(const std::string& network_addresses) {
    std::size_t pos = 0;
    while (pos <= network_addresses.size()) {
        std::size_t end = network_addresses.find(',', pos);
        if (end == std::string::npos) end = network_addresses.size();
        std::string entry = network_addresses.substr(pos, end - pos);
        pos = end + 1;
        if (entry.find("239.255") == std::string::npos) return entry;
    }
    return std::nullopt;
}

std::optional<std::string> entity_name(const dds_qos_t* qos) {
    char* name = nullptr;
    if (!qos || !dds_qget_entity_name(qos, &name) || !name) return std::nullopt;
    std::string out(name);
    dds_free(name);
    return out;
}

std::optional<std::string> property(const dds_qos_t* qos, const char* name) {
    char* value = nullptr;
    if (!qos || !dds_qget_prop(qos, name, &value) || !value) return std::nullopt;
    std::string out(value);
    dds_free(value);
    return out;
}

std::optional<std::string> user_data(const dds_qos_t* qos) {
    void* data = nullptr;
    size_t size = 0;
    if (!qos || !dds_qget_userdata(qos, &data, &size)) return std::nullopt;
    // The copy takes `size` bytes, so NUL bytes inside the user data are kept. A set policy with
    // no buffer gives an empty string.
    std::string out = data ? std::string(static_cast<const char*>(data), size) : std::string();
    dds_free(data);
    return out;
}

}  // namespace ambra::cli::detail
