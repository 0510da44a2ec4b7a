// Two processes: the middleware between this test and the ambra_peer helper.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "../support/child_process.h"
#include "../support/ctest_env.h"
#include "ambra/node.h"
#include "capture.h"
#include "discovery.h"
#include "large_frame.h"

using tavex::Value;

namespace {

// A running ambra_peer whose standard output is collected.
class Peer : public tavex::testing::ChildProcess {
public:
    explicit Peer(std::vector<std::string> args)
        : ChildProcess(tavex::testing::ctest_path("AMBRA_PEER"), std::move(args)) {}
};

}  // namespace

TEST(AmbraRemote, ActionsOfAServerInAnotherProcess) {
    const std::string service = unique_name("remote_svc");
    Peer peer({"server", service});
    ASSERT_TRUE(peer.wait_for("READY"));
    ambra::Node node("remote_client", 0, "FATAL");
    auto client = node.create_client(service, {.timeout = kPatience, .quiet = true});
    ASSERT_TRUE(client);
    EXPECT_EQ(client->call("add", {1, 2}), Value(3));
    tavex::Dict kwargs;
    kwargs.items.emplace_back(Value("x"), Value(3));
    EXPECT_EQ(client->call("echo", {1, 2}, kwargs),
              Value::tuple({Value::tuple({1, 2}), Value(kwargs)}));
    EXPECT_EQ(client->call("get_actions"), Value::set({"add"}));
    EXPECT_EQ(advert_of(service + "/response"), "add");
    EXPECT_EQ(ambra::call_service(service, "add", {20, 22}), Value(42));
    EXPECT_EQ(peer.stop(SIGTERM), 0);
    EXPECT_TRUE(contains(peer.output(), "注册服务动作: " + service + "/add"));
}

TEST(AmbraRemote, NoServerAnswersNothingAfterTheTimeOut) {
    const std::string service = unique_name("absent_svc");
    ambra::Node node("remote_nobody", 0, "FATAL");
    auto client = node.create_client(service, {.timeout = 0});
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client->call("add", {1, 2}, {}, {.timeout_sec = 1.0}).is_none());
    EXPECT_GT(seconds_since(start), 0.95);
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ambra::call_service(service, "add", {1, 2}).is_none());
    EXPECT_GT(seconds_since(start), 4.9);
}

TEST(AmbraRemote, MappingWithAnArrayFromAnotherProcess) {
    const std::string topic = unique_name("remote_topic");
    Peer peer({"publish", topic});
    ASSERT_TRUE(peer.wait_for("READY"));
    // Declared before the node, whose subscriber writes them until the node goes.
    std::mutex m;
    std::optional<Value> received;
    ambra::Node node("remote_subscriber", 0, "FATAL");
    node.create_subscriber<ambra::BytesMessage>(topic, [&](const ambra::BytesMessage& msg) {
        std::lock_guard<std::mutex> lock(m);
        received = msg.get_data();
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return received.has_value();
    }));
    // Shut down first: a shutdown waiting on a callback held by the lock would let it run on.
    node.shutdown();
    std::lock_guard<std::mutex> lock(m);
    const Value& image = received->at(Value("image"));
    ASSERT_TRUE(image.is_array());
    EXPECT_EQ(image.as_array().shape(), (std::vector<int64_t>{2, 3, 3}));
    EXPECT_EQ(image.as_array().ptr<uint8_t>()[17], 17);
    EXPECT_EQ(received->at(Value("stamp")), Value(1.5));
    EXPECT_EQ(peer.stop(SIGTERM), 0);
}

TEST(AmbraRemote, SignalsShutTheContextDownAndEndTheProcess) {
    for (const auto& [mode, signum] :
         {std::pair{"signal-spin", SIGINT}, {"signal-busy", SIGTERM}}) {
        Peer peer({mode});
        ASSERT_TRUE(peer.wait_for("READY"));
        EXPECT_EQ(peer.stop(signum), 0) << mode;
        const std::string out = peer.output();
        const std::vector<std::string> expected = {"接收到信号 " + std::to_string(signum),
                                                   "正在关闭 Ambra...", "shutdown callback ran",
                                                   "正在关闭节点 'peer_node'", "Ambra 已关闭"};
        std::size_t at = 0;
        for (const auto& line : expected) {
            const auto found = out.find(line, at);
            EXPECT_NE(found, std::string::npos) << mode << ": " << line << "\n" << out;
            if (found != std::string::npos) at = found;
        }
        // With spin() the process ends through main(); otherwise right after the shutdown.
        EXPECT_EQ(contains(out, "main returns"), std::string(mode) == "signal-spin");
    }
}

TEST(AmbraRemote, SignalOutsideSpinShutsDownNodesNobodyAdded) {
    // The peer's participants are leased for ten minutes: one that vanished without leaving would
    // stay in discovery that long, so leaving within the minute the test waits shows the node went.
    const std::string uri = std::getenv("CYCLONEDDS_URI") ? std::getenv("CYCLONEDDS_URI") : "";
    ::setenv("CYCLONEDDS_URI",
             (uri + (uri.empty() ? "" : ",") +
              "<CycloneDDS><Domain><Discovery><LeaseDuration>600 s</LeaseDuration></Discovery>"
              "</Domain></CycloneDDS>")
                 .c_str(),
             1);
    const std::string name = unique_name("unlisted");
    Peer peer({"signal-unlisted", name});
    ASSERT_TRUE(peer.wait_for("READY"));
    const dds_entity_t participant = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
    const dds_entity_t reader =
        dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSPARTICIPANT, nullptr, nullptr);
    ASSERT_TRUE(eventually([&] { return participant_alive(reader, name); }));
    // Ends with status 0 although main() was publishing on the node that went down.
    EXPECT_EQ(peer.stop(SIGINT), 0);
    // Gone from discovery well before the lease of a vanished participant ends.
    EXPECT_TRUE(eventually([&] { return !participant_alive(reader, name); }));
    dds_delete(participant);
    const std::string out = peer.output();
    const auto closed = out.find("Ambra 已关闭");
    EXPECT_NE(closed, std::string::npos) << out;
    EXPECT_NE(out.find("正在关闭节点 '" + name + "'", closed), std::string::npos) << out;
}

TEST(AmbraRemote, LargeFramesArriveOverLoopbackWithTheKitsConfiguration) {
    // Both processes run on the configuration the kit generates, for the loopback interface.
    char dir[] = "/tmp/ambra_large_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string config = std::string(dir) + "/cyclonedds.xml";
    std::ofstream(config) << ambra::cyclonedds_interfaces_xml({"lo"});
    ::setenv("CYCLONEDDS_URI", ("file://" + config).c_str(), 1);

    const std::string topic = unique_name("large");
    constexpr std::size_t kBytes = 6000000;
    constexpr int kPeriodMs = 200;
    Peer peer({"publish-large", topic, "6", std::to_string(kPeriodMs)});
    ASSERT_TRUE(peer.wait_for("READY"));
    std::mutex m;
    std::set<int64_t> intact;
    int damaged = 0;
    const std::string expected = large_frame(kBytes);
    ambra::Node node("large_subscriber", 0, "FATAL");
    // A deeper history than the default, so that what is measured is the transport's delivery,
    // not frames replaced while the callback still checks the previous one.
    node.create_subscriber<ambra::PureBytesMessage>(
        topic,
        [&](const ambra::PureBytesMessage& msg) {
            const int64_t sequence = intact_frame_sequence(msg.data.value_or(""), expected);
            std::lock_guard<std::mutex> lock(m);
            sequence >= 0 ? (void)intact.insert(sequence) : (void)++damaged;
        },
        {.qos_depth = 8});
    auto span = [&] {
        std::lock_guard<std::mutex> lock(m);
        return intact.empty() ? int64_t{-1} : *intact.rbegin() - *intact.begin();
    };
    // Frames sent while the two still discover each other are lost, so count from the first one
    // that arrives, over 25 frames.
    EXPECT_TRUE(eventually([&] { return span() >= 24; })) << "frames do not arrive";
    node.shutdown();
    EXPECT_EQ(peer.stop(SIGTERM), 0);
    std::filesystem::remove_all(dir);
    // With the default socket buffers about one frame in ten arrives; with the kit's, all of
    // them (somewhat fewer in the sanitizer build, whose receiving side drains more slowly).
    const int64_t sent = span() + 1;
    EXPECT_GE(static_cast<double>(intact.size()), 0.5 * static_cast<double>(sent))
        << intact.size() << " of " << sent;
    EXPECT_EQ(damaged, 0);
}
