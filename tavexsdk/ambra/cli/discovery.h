// The nodes of a DDS domain as DDS's own discovery data shows them: names, addresses, the topics
// they write, the services they serve (with their advertised actions) and the services they call.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace ambra::cli {

struct LiveData;

// One discovered node.
struct AmbraNode {
    std::string name;
    int domain_id = 0;
    std::string address = "Unknown";
    std::map<std::string, std::string> topics{};  // topic name -> DDS type name
    // service name -> advertised actions, each once, in advert order
    std::map<std::string, std::vector<std::string>> services{};
    std::set<std::string> clients{};  // services the node calls

    bool operator==(const AmbraNode&) const = default;
};

struct DiscoveryResult {
    std::vector<AmbraNode> nodes{};  // in the order first accepted
    bool operator==(const DiscoveryResult&) const = default;
};

// "Node: <name>" in green, " (<address>)", then the sorted topics and services (clients are not
// shown); lines joined by "\n", none after the last.
std::string to_string(const AmbraNode& node);
// The nodes sorted by name (stable), numbered from 1, a blank line after each; "未发现任何节点"
// when there are none.
std::string to_string(const DiscoveryResult& result);
std::ostream& operator<<(std::ostream& out, const AmbraNode& node);
std::ostream& operator<<(std::ostream& out, const DiscoveryResult& result);

// Watches the domain's participants and publications for `timeout` seconds (or until
// `live.terminate`) and collects every named node whose name contains `node_filter`, except the
// scan's own participant, "temp_call_service_node" and "/". Publications that arrive before their
// participant are kept until it is accepted. Stores the result in `live.result`, then sets
// `live.delivered`. `domain_id` none: the configured default domain. DDS errors throw (and
// nothing is delivered); a domain outside 0..232 throws tavex::ValueError.
DiscoveryResult discover_ambra_network(LiveData& live, std::optional<int> domain_id, double timeout,
                                       const std::string& node_filter = "");

namespace detail {
// A node's address from its "__NetworkAddresses" value: the first entry that is not a
// multicast one ("239.255"), up to its "@"; "Unknown" when there is none.
std::string discovery_address(const std::optional<std::string>& network_addresses);
enum class TopicRole { Plain, Client, Server };
// What a writer on `topic_name` tells of its node, and the service name for a client or server.
TopicRole classify_topic(const std::string& topic_name, std::string& service_name);
// The advert's action names ("a|b"), each once, in order; bytes that are not UTF-8 are shown as
// U+FFFD.
std::vector<std::string> advert_actions(const std::string& user_data);
}  // namespace detail

}  // namespace ambra::cli
