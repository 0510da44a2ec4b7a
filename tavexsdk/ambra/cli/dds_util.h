// Inside the command-line package only: what its scans need of the Cyclone C API (owned
// entities, domain checks, GUIDs, QoS policies, reading every sample of a condition).
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ambra/dds_types.h"
#include "dds/dds.h"

namespace ambra::cli::detail {

using ambra::detail::check_dds;

// Domains whose ports fit the default port mapping. A negative number would otherwise turn into
// the "default domain" handle without a word.
inline constexpr int kMaxDomainId = 232;
void check_domain_id(int domain_id);

// Deletes the entity (and everything made on it) when it goes.
class OwnedEntity {
public:
    explicit OwnedEntity(dds_entity_t handle) : handle_(handle) {}
    ~OwnedEntity() {
        if (handle_ > 0) dds_delete(handle_);
    }
    OwnedEntity(const OwnedEntity&) = delete;
    OwnedEntity& operator=(const OwnedEntity&) = delete;
    dds_entity_t get() const { return handle_; }

private:
    dds_entity_t handle_;
};

// A participant with default QoS (no name): on `domain_id`, or on the configured default domain.
dds_entity_t create_plain_participant(std::optional<int> domain_id);

inline bool same_guid(const dds_guid_t& a, const dds_guid_t& b) {
    return std::memcmp(a.v, b.v, sizeof a.v) == 0;
}
inline std::string guid_key(const dds_guid_t& g) {
    return std::string(reinterpret_cast<const char*>(g.v), sizeof g.v);
}
dds_guid_t guid_of(dds_entity_t entity);

// The first entry of a "__NetworkAddresses" value (entries split at ",") that is not a multicast
// locator, i.e. does not contain "239.255".
std::optional<std::string> first_unicast_entry(const std::string& network_addresses);

std::optional<std::string> entity_name(const dds_qos_t* qos);
std::optional<std::string> property(const dds_qos_t* qos, const char* name);
std::optional<std::string> user_data(const dds_qos_t* qos);

// Reads (without taking) every sample that `condition` selects, however many there are, and
// hands each valid one to `on_sample`, which returns true to stop early.
template <class F>
void read_all(dds_entity_t condition, F&& on_sample) {
    std::size_t capacity = 64;
    for (;;) {
        std::vector<void*> samples(capacity, nullptr);
        std::vector<dds_sample_info_t> infos(capacity);
        const dds_return_t n = check_dds(dds_read(condition, samples.data(), infos.data(), capacity,
                                                  static_cast<uint32_t>(capacity)),
                                         "read");
        struct Loan {
            dds_entity_t entity;
            void** samples;
            dds_return_t n;
            ~Loan() {
                if (n > 0) dds_return_loan(entity, samples, n);
            }
        } loan{condition, samples.data(), n};
        if (static_cast<std::size_t>(n) == capacity) {
            // The buffer may have cut the list short: read again with room to spare.
            capacity *= 2;
            continue;
        }
        for (dds_return_t i = 0; i < n; ++i) {
            if (infos[i].valid_data && samples[i] && on_sample(samples[i])) return;
        }
        return;
    }
}

}  // namespace ambra::cli::detail
