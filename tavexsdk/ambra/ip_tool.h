// Questions about this computer's own network: which interfaces can reach other computers (with
// their IPv4 and MAC addresses), a free TCP port, same-/24 tests and MAC look-ups.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ambra {

// One usable interface: (name, IPv4 address, MAC as 12 lower-case hex digits).
struct NetInfo {
    std::string iface_name;
    std::string ip_address;
    std::string mac_address;
    bool operator==(const NetInfo&) const = default;
};

// The entry every listing ends with.
NetInfo loopback_net_info();

// What the module asks of the platform. The default reads getifaddrs(); tests install a fake.
struct IfAddress {
    enum class Family { Link, IPv4, Other };
    Family family = Family::Other;
    std::string address;  // dotted decimal for IPv4, "aa:bb:..." for a link-layer address
};
struct IfAddrs {
    std::string name;
    std::vector<IfAddress> addresses;  // in the platform's order
};
struct IfStat {
    bool isup = false;
};
using IfStats = std::map<std::string, IfStat>;

class NetPlatform {
public:
    virtual ~NetPlatform() = default;
    // Every interface with its addresses, in the platform's order. May throw.
    virtual std::vector<IfAddrs> if_addrs() = 0;
    // Link state per interface name. May throw.
    virtual IfStats if_stats() = 0;
};

// Installs the platform the functions below ask (nullptr restores the system's) and returns the
// previous one.
std::shared_ptr<NetPlatform> set_net_platform(std::shared_ptr<NetPlatform> platform);

// A TCP port that was free at the moment of the call (not reserved).
int get_free_port();
// Whether the first three dot-separated pieces of the two texts are equal (a /24 test by text).
bool is_same_subnet(const std::string& ip1, const std::string& ip2);
// The statistics of all interfaces; on failure prints "[WARN] net_if_stats() failed: ..." and
// returns an empty map.
IfStats safe_net_if_stats();
// `iface`'s statistics from `isopen`, else from a fresh query; nullopt (after a "[WARN] skip
// iface ..." line when the query failed) when there are none.
std::optional<IfStat> get_iface_stat(const IfStats& isopen, const std::string& iface);
// The usable interfaces (up, not lo/docker/vEthernet, with a LAN IPv4 address and a real MAC) in
// the platform's order, followed by the loopback entry.
std::vector<NetInfo> get_net_infos();
// The first entry whose name+address+MAC contains the signature (or the value of the environment
// variable `env_param` when no signature is given); the first entry when nothing matches.
// Throws tavex::IndexError for an empty list.
NetInfo select_net_info(const std::vector<NetInfo>& net_infos,
                        const std::optional<std::string>& signature = std::nullopt,
                        const std::optional<std::string>& env_param = std::nullopt);
// Whether at least one interface besides loopback is usable.
bool is_lan_connected();
// The normalised MAC of the named interface, or "000000000000".
std::string get_mac_address(const std::string& iface);

// ":" and "-" removed, lower-cased.
std::string normalize_mac(const std::string& mac);

}  // namespace ambra
