/*
 * Checks interface listing, the LAN check, MAC lookup, NIC selection, subnet comparison and
 * free-port lookup in ambra's IP tools. Most of these tests run against a scripted FakePlatform.
 * Each IpToolTest fixture installs the fake with set_net_platform in SetUp and resets it to
 * nullptr in TearDown, so the next test starts from the default platform. The final test runs
 * against whatever interfaces the machine really has.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "ambra/ip_tool.h"
#include "capture.h"
#include "utils/errors.h"

using ambra::IfAddress;
using ambra::NetInfo;

namespace {

using Family = IfAddress::Family;

// A scripted platform: interfaces with their addresses and link states; either query can fail.
struct FakePlatform : ambra::NetPlatform {
    std::vector<ambra::IfAddrs> interfaces;
    ambra::IfStats stats;
    // When set, only the first if_stats call throws; later calls return stats.
    bool stats_fail = false;
    // When set, every if_stats call throws "busy".
    bool fresh_stats_fail = false;
    // Counts calls only while stats_fail is set, because the increment sits on the right of the &&
    // in if_stats.
    int stats_calls = 0;

    std::vector<ambra::IfAddrs> if_addrs() override { return interfaces; }
    ambra::IfStats if_stats() override {
        // The short-circuit makes this throw on the first call only, so a failing all-interfaces
        // query can be followed by queries that succeed.
        if (stats_fail && stats_calls++ == 0) throw tavex::OSError("ethtool failed");
        if (fresh_stats_fail) throw tavex::OSError("busy");
        return stats;
    }

    void add(const std::string& name, bool up, std::vector<IfAddress> addresses) {
        interfaces.push_back({name, std::move(addresses)});
        // The link state is keyed by name, so adding a name again replaces its state but appends a
        // second interface entry.
        stats[name] = {up};
    }
};

struct IpToolTest : ::testing::Test {
    std::shared_ptr<FakePlatform> fake = std::make_shared<FakePlatform>();
    void SetUp() override { ambra::set_net_platform(fake); }
    void TearDown() override { ambra::set_net_platform(nullptr); }
};

IfAddress link(const char* mac) { return {Family::Link, mac}; }
IfAddress ipv4(const char* ip) { return {Family::IPv4, ip}; }

}  // namespace

TEST_F(IpToolTest, ListingAdmitsOnlyUsableInterfaces) {
    fake->add("lo", true, {link("00:00:00:00:00:00"), ipv4("127.0.0.1")});
    fake->add("eth0", true,
              {link("AA-BB-CC-DD-EE-FF"), ipv4("192.168.1.20"), {Family::Other, "fe80::1"}});
    fake->add("docker0", true, {link("02:42:ac:11:00:01"), ipv4("172.17.0.1")});
    fake->add("vEthernet (WSL)", true, {link("00:15:5d:00:00:01"), ipv4("172.20.0.1")});
    fake->add("eth1", false, {link("aa:bb:cc:dd:ee:01"), ipv4("10.0.0.2")});    // down
    fake->add("eth2", true, {link("aa:bb:cc:dd:ee:02"), ipv4("169.254.3.4")});  // link-local
    fake->add("eth3", true, {link("00:00:00:00:00:00"), ipv4("10.0.0.3")});     // zero MAC
    fake->add("tun0", true, {ipv4("10.8.0.1")});                                // no MAC
    fake->add("DOCKER1", true, {link("aa:bb:cc:dd:ee:03"), ipv4("10.1.0.1")});  // case matters
    // Several IPv4 addresses: admitted by the LAN one, listed with the last one.
    fake->add("wlan0", true, {link("aa:bb:cc:dd:ee:04"), ipv4("10.2.0.1"), ipv4("169.254.9.9")});
    // Only these three are admitted. eth0's MAC "AA-BB-CC-DD-EE-FF" comes back lowercased with no
    // separators. DOCKER1 passes because the name filter is case-sensitive. wlan0 carries its last
    // IPv4. The loopback entry always comes last, and lo itself is not listed as an interface.
    const std::vector<NetInfo> expected = {
        {"eth0", "192.168.1.20", "aabbccddeeff"},
        {"DOCKER1", "10.1.0.1", "aabbccddee03"},
        {"wlan0", "169.254.9.9", "aabbccddee04"},
        ambra::loopback_net_info(),
    };
    EXPECT_EQ(ambra::get_net_infos(), expected);
    EXPECT_TRUE(ambra::is_lan_connected());
    // A zero MAC and an unknown name both yield "000000000000", so a caller cannot tell the two
    // apart from the result.
    EXPECT_EQ(ambra::get_mac_address("eth3"), "000000000000");
    EXPECT_EQ(ambra::get_mac_address("eth0"), "aabbccddeeff");
    EXPECT_EQ(ambra::get_mac_address("nothere"), "000000000000");
}

TEST_F(IpToolTest, OnlyLoopbackMeansNoLan) {
    fake->add("lo", true, {ipv4("127.0.0.1")});
    fake->add("docker0", true, {link("02:42:ac:11:00:01"), ipv4("172.17.0.1")});
    EXPECT_EQ(ambra::get_net_infos(), std::vector<NetInfo>{ambra::loopback_net_info()});
    EXPECT_FALSE(ambra::is_lan_connected());
}

TEST_F(IpToolTest, FailingStatisticsWarnAndSkip) {
    fake->add("eth0", true, {link("aa:bb:cc:dd:ee:ff"), ipv4("192.168.1.20")});
    fake->add("eth1", true, {link("aa:bb:cc:dd:ee:01"), ipv4("192.168.1.21")});
    {
        // All-interfaces query fails once: one warning, then each interface is asked afresh.
        fake->stats_fail = true;
        CaptureStdout out;
        // Three entries: eth0, eth1, then loopback. The single failure only warns and then the
        // listing carries on.
        EXPECT_EQ(ambra::get_net_infos().size(), 3u);
        EXPECT_TRUE(contains(out.text(), "[WARN] net_if_stats() failed: ethtool failed\n"));
    }
    {
        fake->fresh_stats_fail = true;
        CaptureStdout out;
        // stats_calls is already past zero, so every call now fails with "busy". Each interface is
        // skipped with its own warning, leaving only loopback.
        EXPECT_EQ(ambra::get_net_infos(), std::vector<NetInfo>{ambra::loopback_net_info()});
        EXPECT_TRUE(contains(out.text(), "[WARN] skip iface eth0 due to stat error: busy\n"));
        EXPECT_TRUE(contains(out.text(), "[WARN] skip iface eth1 due to stat error: busy\n"));
    }
}

TEST(AmbraIpTool, SelectNetInfo) {
    const std::vector<NetInfo> infos = {{"wlan0", "192.168.1.5", "aabbccddeeff"},
                                        {"eth0", "10.0.0.7", "112233445566"},
                                        ambra::loopback_net_info()};
    struct Case {
        std::optional<std::string> signature;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"eth", "eth0"},       {"  10.0.0  ", "eth0"}, {"3445566", "eth0"},
        {"11:22:33", "wlan0"}, {"nomatch", "wlan0"},   {"", "wlan0"},
        {"0eth", "wlan0"},     {"h010.0", "eth0"},  // a match may straddle two fields
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ambra::select_net_info(infos, c.signature).iface_name, c.expected)
            << *c.signature;
    }
    ::unsetenv("TAVEX_TEST_NIC");
    // With no signature, the named environment variable supplies one; when it is unset, the first
    // entry is chosen.
    EXPECT_EQ(ambra::select_net_info(infos, std::nullopt, "TAVEX_TEST_NIC").iface_name, "wlan0");
    ::setenv("TAVEX_TEST_NIC", "10.0.0", 1);
    EXPECT_EQ(ambra::select_net_info(infos, std::nullopt, "TAVEX_TEST_NIC").iface_name, "eth0");
    // An explicit signature takes precedence over the environment variable.
    EXPECT_EQ(ambra::select_net_info(infos, "wlan", "TAVEX_TEST_NIC").iface_name, "wlan0");
    // TAVEX_TEST_NIC is still set here, but it is read only when its name is passed.
    EXPECT_EQ(ambra::select_net_info(infos).iface_name, "wlan0");
    // An empty list has no first entry to fall back on, so it throws IndexError.
    EXPECT_THROW(ambra::select_net_info({}), tavex::IndexError);
}

TEST(AmbraIpTool, SameSubnetComparesTextPieces) {
    EXPECT_TRUE(ambra::is_same_subnet("192.168.1.5", "192.168.1.200"));
    EXPECT_FALSE(ambra::is_same_subnet("192.168.1.5", "192.168.2.5"));
    // The comparison is textual: "001" and "1" differ even though they are numerically equal.
    EXPECT_FALSE(ambra::is_same_subnet("192.168.001.5", "192.168.1.5"));
    // Two pieces are enough; the address need not have four.
    EXPECT_TRUE(ambra::is_same_subnet("10.1", "10.1"));
}

TEST(AmbraIpTool, FreePortCanBeBound) {
    for (int i = 0; i < 2; ++i) {
        const int port = ambra::get_free_port();
        ASSERT_GT(port, 0);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        // Binding must succeed, so the port returned is not left held by get_free_port.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
}

TEST(AmbraIpTool, SystemListingEndsWithLoopback) {
    // The real platform: whatever this machine has, the listing ends with the loopback entry.
    const auto infos = ambra::get_net_infos();
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.back(), ambra::loopback_net_info());
    // No "lo" entry appears before the final loopback one.
    for (std::size_t i = 0; i + 1 < infos.size(); ++i) EXPECT_NE(infos[i].iface_name, "lo");
}
