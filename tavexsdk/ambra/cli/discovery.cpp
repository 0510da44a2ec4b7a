/*
 * Builds a picture of the named nodes on a DDS domain by polling the built-in participant and
 * publication topics for a bounded time, then formats that picture for the console.
 * discover_ambra_network filters participants by name and files each publication under its
 * participant's record. A publication that arrives before its participant is parked, and one whose
 * participant was rejected is dropped. Nodes come back in arrival order. The result is also stored
 * in `live`, and to_string sorts the nodes by name only when printing.
 */
#include "ambra/cli/discovery.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <unordered_map>

#include "ambra/cli/cli_utils.h"
#include "ambra/cli/dds_util.h"
#include "ambra/cli/publisher_monitor.h"
#include "ambra/event.h"
#include "utils/functions.h"
#include "utils/value/utf8.h"
#include "utils/value/value.h"

namespace ambra::cli {

// Topics are listed by name only, and their type names are not shown. Each service's actions
// appear in the order kept by advert_actions.
std::string to_string(const AmbraNode& node) {
    std::string out = tavex::colorstr("green", "Node: " + node.name) + " (" + node.address + ")";
    if (!node.topics.empty()) {
        out += "\n  Topics:";
        for (const auto& [topic, type] : node.topics) out += "\n    - " + topic;
    }
    if (!node.services.empty()) {
        out += "\n  Services:";
        for (const auto& [service, actions] : node.services) {
            std::string joined;
            for (std::size_t i = 0; i < actions.size(); ++i) {
                if (i) joined += ", ";
                joined += actions[i];
            }
            out += "\n    - " + service + ": [" + joined + "]";
        }
    }
    return out;
}

std::string to_string(const DiscoveryResult& result) {
    if (result.nodes.empty()) return "未发现任何节点";
    std::vector<const AmbraNode*> sorted;
    for (const auto& node : result.nodes) sorted.push_back(&node);
    // Byte order of UTF-8 is code-point order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const AmbraNode* a, const AmbraNode* b) { return a->name < b->name; });
    std::string out;
    // Numbering starts at 1 and follows the sorted order. Each entry ends with two line breaks,
    // for example "1. A\n\n2. B\n\n".
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        out += std::to_string(i + 1) + ". " + to_string(*sorted[i]) + "\n\n";
    }
    out.pop_back();  // entries are joined by line breaks: one ends the text
    return out;
}

std::ostream& operator<<(std::ostream& out, const AmbraNode& node) {
    return out << to_string(node);
}
std::ostream& operator<<(std::ostream& out, const DiscoveryResult& result) {
    return out << to_string(result);
}

namespace detail {

std::string discovery_address(const std::optional<std::string>& network_addresses) {
    if (!network_addresses) return "Unknown";
    const auto entry = first_unicast_entry(*network_addresses);
    return entry ? entry->substr(0, entry->find('@')) : "Unknown";
}

// A topic ending in "/request" marks the node as a client of that service, and one ending in
// "/response" marks it as a server. For example, "/cam/request" gives Client with service "/cam".
// A topic named exactly "/request" gives an empty service name.
TopicRole classify_topic(const std::string& topic_name, std::string& service_name) {
    static const std::string kRequest = "/request", kResponse = "/response";
    const auto ends_with = [&](const std::string& suffix) {
        return topic_name.size() >= suffix.size() &&
               topic_name.compare(topic_name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (ends_with(kRequest)) {
        service_name = topic_name.substr(0, topic_name.size() - kRequest.size());
        return TopicRole::Client;
    }
    if (ends_with(kResponse)) {
        service_name = topic_name.substr(0, topic_name.size() - kResponse.size());
        return TopicRole::Server;
    }
    return TopicRole::Plain;
}

// First the bytes are decoded as UTF-8, with each byte that cannot be decoded replaced by U+FFFD,
// so the text is valid UTF-8. The text is then split at '|', keeping only the first copy of each
// action. "a|b|a" gives ["a","b"], "a|" gives ["a",""], and empty user data gives [""].
std::vector<std::string> advert_actions(const std::string& user_data) {
    std::string text;
    std::size_t pos = 0;
    while (pos < user_data.size()) {
        char32_t cp = 0;
        if (tavex::utf8::next(user_data, pos, cp)) {
            tavex::utf8::append(text, cp);
        } else {
            tavex::utf8::append(text, U'\uFFFD');
            ++pos;
        }
    }
    std::vector<std::string> actions;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('|', start);
        if (end == std::string::npos) end = text.size();
        std::string action = text.substr(start, end - start);
        if (std::find(actions.begin(), actions.end(), action) == actions.end()) {
            actions.push_back(std::move(action));
        }
        start = end + 1;
    }
    return actions;
}

}  // namespace detail

namespace {

// What one publication sample tells, kept when it arrives before its participant.
struct Publication {
    std::string topic_name;
    std::optional<std::string> type_name;
    std::optional<std::string> user_data;
};

// A later publication for the same service or topic overwrites the earlier entry.
void apply(AmbraNode& node, const Publication& pub) {
    std::string service;
    switch (detail::classify_topic(pub.topic_name, service)) {
        case detail::TopicRole::Client:
            node.clients.insert(service);
            break;
        case detail::TopicRole::Server:
            // Without an advert the service is not listed.
            if (pub.user_data) node.services[service] = detail::advert_actions(*pub.user_data);
            break;
        case detail::TopicRole::Plain:
            if (pub.type_name) node.topics[pub.topic_name] = *pub.type_name;
            break;
    }
}

}  // namespace

DiscoveryResult discover_ambra_network(LiveData& live, std::optional<int> domain_id, double timeout,
                                       const std::string& node_filter) {
    using detail::OwnedEntity;
    OwnedEntity participant(detail::create_plain_participant(domain_id));
    // The scan's own participant also shows up in the built-in topics. Its key is remembered so
    // that it and its publications are skipped.
    const std::string own = detail::guid_key(detail::guid_of(participant.get()));
    const auto [node_reader, node_condition] =
        get_builtin_reader(participant.get(), BuiltinTopic::Node, SampleState::NotRead);
    const auto [pub_reader, pub_condition] =
        get_builtin_reader(participant.get(), BuiltinTopic::Publisher, SampleState::NotRead);

    // When no domain was given, 0 is reported even though the participant sits on the configured
    // default domain.
    const int reported_domain = domain_id.value_or(0);
    std::vector<std::string> order;  // accepted participant keys
    // Keyed by the GUIDs peers give themselves: their hash is seeded.
    std::unordered_map<std::string, AmbraNode, tavex::SeededHash> accepted;  // key -> record
    // Publications from these participants are dropped.
    std::set<std::string> rejected;
    // Publications waiting for a participant sample that has not arrived yet, in arrival order.
    // Any still waiting at the deadline are discarded.
    std::unordered_map<std::string, std::vector<Publication>, tavex::SeededHash> parked;

    const auto end = std::chrono::steady_clock::now() + wait_duration(timeout);
    while (std::chrono::steady_clock::now() < end && !live.terminate) {
        ambra::detail::take_samples(node_condition, 30, [&](const void* sample) {
            const auto* p = static_cast<const dds_builtintopic_participant_t*>(sample);
            const std::string key = detail::guid_key(p->key);
            // Skipping keys already accepted keeps repeated samples from adding a second entry to
            // `order`.
            if (key == own || accepted.count(key)) return;
            const auto name = detail::entity_name(p->qos);
            // An empty filter matches every name, because find("") returns 0. A participant with
            // no name, or named "temp_call_service_node" or "/", is never listed.
            if (!name || *name == "temp_call_service_node" || *name == "/" ||
                name->find(node_filter) == std::string::npos) {
                // Earlier parked publications of a rejected participant are thrown away, so they
                // are not applied if it is accepted later.
                rejected.insert(key);
                parked.erase(key);
                return;
            }
            // A participant rejected before can still be accepted by a later sample that passes
            // the filter. From then on, its publications are no longer dropped.
            rejected.erase(key);
            AmbraNode node{.name = *name,
                           .domain_id = reported_domain,
                           .address = detail::discovery_address(
                               detail::property(p->qos, "__NetworkAddresses"))};
            // Parked publications are applied in the order they arrived, so a later advert still
            // overwrites an earlier one.
            if (auto waiting = parked.find(key); waiting != parked.end()) {
                for (const auto& pub : waiting->second) apply(node, pub);
                parked.erase(waiting);
            }
            accepted.emplace(key, std::move(node));
            order.push_back(key);
        });
        ambra::detail::take_samples(pub_condition, 20, [&](const void* sample) {
            const auto* ep = static_cast<const dds_builtintopic_endpoint_t*>(sample);
            const std::string key = detail::guid_key(ep->participant_key);
            // Publications from unknown participants are not dropped: they fall through to the
            // parking below.
            if (key == own || rejected.count(key)) return;
            Publication pub{
                ep->topic_name ? ep->topic_name : "",
                ep->type_name ? std::optional<std::string>(ep->type_name) : std::nullopt,
                detail::user_data(ep->qos)};
            if (auto it = accepted.find(key); it != accepted.end()) {
                apply(it->second, pub);
            } else {
                parked[key].push_back(std::move(pub));
            }
        });
        // The short pause keeps the loop from spinning between polls.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    DiscoveryResult result;
    // Records are moved out in the order their participants were accepted, not in name order.
    for (const auto& key : order) result.nodes.push_back(std::move(accepted.at(key)));
    // The result is copied into `live` first, and only then is `delivered` set.
    live.result = result;
    live.delivered = true;
    return result;
}

}  // namespace ambra::cli
