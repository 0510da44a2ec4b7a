/*
 * Answers questions about the host's own network by asking a replaceable NetPlatform. By default
 * that platform reads getifaddrs() into per-name address lists and per-name up/running flags. The
 * platform sits in one process-wide slot guarded by a mutex, and every query first takes a
 * shared_ptr copy, so a platform swapped in by set_net_platform never vanishes under a running
 * query. get_net_infos joins the two platform views, keeps interfaces that are up and have a real
 * MAC and a LAN IPv4 address, and always appends the loopback entry; select_net_info and
 * is_lan_connected work on that list. get_free_port and is_same_subnet touch no platform state.
 */
#include "ambra/ip_tool.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "utils/errors.h"

namespace ambra {

namespace {

// The no-MAC marker, in the same 12-digit form normalize_mac produces, so an all-zero hardware
// address compares equal to it after normalisation.
constexpr const char* kZeroMac = "000000000000";

std::string errno_text(int err) { return std::strerror(err); }

// getifaddrs() lists each interface once per address family; entries are grouped by name in the
// order of each name's first appearance.
class SystemNetPlatform : public NetPlatform {
public:
    // An interface is listed even when none of its entries carries an address, because its entry
    // is made before the ifa_addr check; each address keeps the order getifaddrs gave it.
    std::vector<IfAddrs> if_addrs() override {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) throw tavex::OSError("getifaddrs: " + errno_text(errno));
        std::vector<IfAddrs> out;
        for (ifaddrs* it = list; it; it = it->ifa_next) {
            if (!it->ifa_name) continue;
            auto entry = std::find_if(out.begin(), out.end(),
                                      [&](const IfAddrs& a) { return a.name == it->ifa_name; });
            if (entry == out.end()) {
                out.push_back(IfAddrs{it->ifa_name, {}});
                entry = out.end() - 1;
            }
            if (!it->ifa_addr) continue;
            if (it->ifa_addr->sa_family == AF_INET) {
                char text[INET_ADDRSTRLEN] = {};
                auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
                inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
                entry->addresses.push_back({IfAddress::Family::IPv4, text});
            } else if (it->ifa_addr->sa_family == AF_PACKET) {
                auto* sll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
                std::string text;
                // At most 8 bytes are read from sll_addr; a 6-byte hardware address prints as six
                // colon-joined hex pairs, the first without a leading colon, and each 4-byte piece
                // holds ':' plus two digits and the terminator.
                for (int i = 0; i < sll->sll_halen && i < 8; ++i) {
                    char byte[4];
                    std::snprintf(byte, sizeof byte, i ? ":%02x" : "%02x", sll->sll_addr[i]);
                    text += byte;
                }
                entry->addresses.push_back({IfAddress::Family::Link, text});
            } else {
                entry->addresses.push_back({IfAddress::Family::Other, {}});
            }
        }
        freeifaddrs(list);
        return out;
    }

    IfStats if_stats() override {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) throw tavex::OSError("getifaddrs: " + errno_text(errno));
        IfStats out;
        for (ifaddrs* it = list; it; it = it->ifa_next) {
            if (!it->ifa_name) continue;
            // Counted as up only when the interface is both administratively up and running; a
            // later entry for the same name overwrites an earlier one.
            const bool up = (it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING);
            out[it->ifa_name] = IfStat{up};
        }
        freeifaddrs(list);
        return out;
    }
};

std::mutex platform_mutex;
// A function-local static, so the system platform is built on first use; callers must hold
// platform_mutex, because set_net_platform writes the slot.
std::shared_ptr<NetPlatform>& platform_slot() {
    static std::shared_ptr<NetPlatform> slot = std::make_shared<SystemNetPlatform>();
    return slot;
}

// Returns a copy of the pointer, so the platform stays alive for the caller even if another thread
// installs a new one meanwhile.
std::shared_ptr<NetPlatform> platform() {
    std::lock_guard<std::mutex> lock(platform_mutex);
    return platform_slot();
}

// Empty pieces are kept: "1..2" gives "1", "", "2", and an empty text gives one empty piece. When
// no dot remains, dot - start is huge and substr takes the rest.
std::vector<std::string> split_dots(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string strip(const std::string& s) {
    auto begin = s.find_first_not_of(" \t\n\r\f\v");
    if (begin == std::string::npos) return {};
    auto end = s.find_last_not_of(" \t\n\r\f\v");
    return s.substr(begin, end - begin + 1);
}

}  // namespace

NetInfo loopback_net_info() { return NetInfo{"lo", "127.0.0.1", kZeroMac}; }

std::shared_ptr<NetPlatform> set_net_platform(std::shared_ptr<NetPlatform> p) {
    std::lock_guard<std::mutex> lock(platform_mutex);
    auto previous = platform_slot();
    // A null argument installs a fresh system platform, so the slot is never empty.
    platform_slot() = p ? std::move(p) : std::make_shared<SystemNetPlatform>();
    return previous;
}

std::string normalize_mac(const std::string& mac) {
    std::string out;
    out.reserve(mac.size());
    for (char c : mac) {
        if (c == ':' || c == '-') continue;
        // The cast to unsigned char keeps std::tolower defined for bytes above 127;
        // "AA-BB-CC-DD-EE-FF" becomes "aabbccddeeff".
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

int get_free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw tavex::OSError("socket: " + errno_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port, which getsockname then reads back; the socket is
    // closed before returning, so the port is not held.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // errno is saved before close, which may overwrite it; a getsockname failure is also
        // reported under "bind".
        int err = errno;
        ::close(fd);
        throw tavex::OSError("bind: " + errno_text(err));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool is_same_subnet(const std::string& ip1, const std::string& ip2) {
    auto a = split_dots(ip1);
    auto b = split_dots(ip2);
    a.resize(std::min<std::size_t>(a.size(), 3));
    b.resize(std::min<std::size_t>(b.size(), 3));
    return a == b;
}

IfStats safe_net_if_stats() {
    try {
        return platform()->if_stats();
    } catch (const std::exception& e) {
        std::cout << "[WARN] net_if_stats() failed: " << e.what() << std::endl;
        return {};
    }
}

std::optional<IfStat> get_iface_stat(const IfStats& isopen, const std::string& iface) {
    try {
        auto it = isopen.find(iface);
        if (it != isopen.end()) return it->second;
        // A name missing from the given map, as after safe_net_if_stats returned an empty one, is
        // looked up again with a fresh query.
        IfStats fresh = platform()->if_stats();
        auto again = fresh.find(iface);
        if (again != fresh.end()) return again->second;
        return std::nullopt;
    } catch (const std::exception& e) {
        std::cout << "[WARN] skip iface " << iface << " due to stat error: " << e.what()
                  << std::endl;
        return std::nullopt;
    }
}

std::vector<NetInfo> get_net_infos() {
    std::vector<NetInfo> out;
    IfStats stats = safe_net_if_stats();
    // Errors from if_addrs are not caught here and reach the caller, unlike stat errors.
    for (const IfAddrs& iface : platform()->if_addrs()) {
        auto stat = get_iface_stat(stats, iface.name);
        if (!stat || !stat->isup) continue;
        const std::string& name = iface.name;
        // A name is dropped when it is exactly "lo" or contains "docker" or "vEthernet" anywhere.
        if (name == "lo" || name.find("docker") != std::string::npos ||
            name.find("vEthernet") != std::string::npos) {
            continue;
        }
        std::optional<std::string> mac;
        std::string ipv4;
        bool has_lan_ip = false;
        for (const IfAddress& a : iface.addresses) {
            if (a.family == IfAddress::Family::Link) {
                mac = normalize_mac(a.address);
            } else if (a.family == IfAddress::Family::IPv4) {
                // ipv4 ends as the last IPv4 address listed, while has_lan_ip turns true if any
                // IPv4 address is neither loopback (127.*) nor link-local (169.254.*).
                ipv4 = a.address;
                if (!starts_with(a.address, "127.") && !starts_with(a.address, "169.254.")) {
                    has_lan_ip = true;
                }
            }
        }
        if (mac && !mac->empty() && *mac != kZeroMac && has_lan_ip) {
            out.push_back(NetInfo{name, ipv4, *mac});
        }
    }
    // Appending loopback means the list is never empty, which select_net_info requires.
    out.push_back(loopback_net_info());
    return out;
}

NetInfo select_net_info(const std::vector<NetInfo>& net_infos,
                        const std::optional<std::string>& signature,
                        const std::optional<std::string>& env_param) {
    if (net_infos.empty()) throw tavex::IndexError("list index out of range");
    std::optional<std::string> wanted = signature;
    // The environment variable is read only when no signature is passed; an unset variable leaves
    // wanted empty, and the first entry is returned.
    if (!wanted && env_param) {
        if (const char* value = std::getenv(env_param->c_str())) wanted = std::string(value);
    }
    if (wanted) {
        const std::string needle = strip(*wanted);
        for (const NetInfo& info : net_infos) {
            // Matching runs on the plain concatenation: "eth0192.168.1.20aabbccddeeff" is found by
            // the needle "168.1.20".
            const std::string joined = info.iface_name + info.ip_address + info.mac_address;
            if (joined.find(needle) != std::string::npos) return info;
        }
    }
    return net_infos.front();
}

bool is_lan_connected() {
    try {
        auto infos = get_net_infos();
        // A single "lo" entry means nothing but loopback passed the filters; any exception from
        // the listing also counts as not connected.
        return !(infos.size() == 1 && infos.front().iface_name == "lo");
    } catch (const std::exception&) {
        return false;
    }
}

std::string get_mac_address(const std::string& iface) {
    for (const IfAddrs& entry : platform()->if_addrs()) {
        if (entry.name != iface) continue;
        for (const IfAddress& a : entry.addresses) {
            if (a.family == IfAddress::Family::Link) return normalize_mac(a.address);
        }
        // Only the first entry with that name is searched; one without a link address yields the
        // zero MAC.
        break;
    }
    return kZeroMac;
}

}  // namespace ambra
