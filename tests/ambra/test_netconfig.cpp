// The DDS configuration put to use: participants are made only on loopback, or not at all.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ambra/context.h"
#include "ambra/ip_tool.h"
#include "capture.h"

namespace fs = std::filesystem;

namespace {

// A single adapter that is up and has a MAC and an IPv4 address, but does not exist on the host.
struct OneFakeAdapter : ambra::NetPlatform {
    std::vector<ambra::IfAddrs> if_addrs() override {
        return {{"tavexfake0",
                 {{ambra::IfAddress::Family::Link, "aa:bb:cc:dd:ee:ff"},
                  {ambra::IfAddress::Family::IPv4, "192.168.77.1"}}}};
    }
    ambra::IfStats if_stats() override { return {{"tavexfake0", {true}}}; }
};

// Points XDG_CONFIG_HOME at a fresh temporary directory so that cyclonedds_config_path lands
// there. TearDown restores the default platform and deletes the directory.
struct NetConfigDds : ::testing::Test {
    fs::path home;
    void SetUp() override {
        char tmpl[] = "/tmp/ambra_dds_cfg_XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place and returns tmpl.
        home = ::mkdtemp(tmpl);
        ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    }
    void TearDown() override {
        ambra::set_net_platform(nullptr);
        fs::remove_all(home);
    }
};

}  // namespace

TEST_F(NetConfigDds, DocumentForLoopbackMakesAWorkingDomain) {
    const fs::path path = home / "lo.xml";
    // Writes the interfaces document for lo and points CYCLONEDDS_URI at it.
    std::ofstream(path) << ambra::cyclonedds_interfaces_xml({"lo"});
    ::setenv("CYCLONEDDS_URI", path.c_str(), 1);
    EXPECT_TRUE(ambra::detail::probe_default_domain());
}

TEST_F(NetConfigDds, AnAdapterTheDomainCannotUseRemovesTheVariable) {
    // The adapter does not exist, so no participant comes about and nothing is sent.
    ambra::set_net_platform(std::make_shared<OneFakeAdapter>());
    auto quiet = ambra::suppress_stderr();
    // The probe cannot make a participant on the missing adapter.
    ambra::setup_multi_net_interface();
    // After the failed probe, CYCLONEDDS_URI is removed from the environment.
    EXPECT_EQ(std::getenv("CYCLONEDDS_URI"), nullptr);
    std::ifstream in(ambra::cyclonedds_config_path());
    std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The document is still written and still names the adapter, even though it goes unused.
    EXPECT_TRUE(contains(doc, "<NetworkInterface name=\"tavexfake0\"/>"));
}
