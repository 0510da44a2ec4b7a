// DDS discovery data as the console tool and the publisher monitor read it, over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <streambuf>

#include "../support/ctest_env.h"
#include "ambra/cli/cli_utils.h"
#include "ambra/cli/discovery.h"
#include "ambra/cli/publisher_monitor.h"
#include "ambra/node.h"
#include "capture.h"
#include "dds/dds.h"
#include "process.h"
#include "utils/errors.h"

using namespace ambra::cli;
using ambra::Node;
using ambra::StringMessage;
using tavex::Value;

namespace {

// Collects std::cout from every thread while it lives; text() may be read at any time.
class SharedCapture : public std::streambuf {
public:
    SharedCapture() : old_(std::cout.rdbuf(this)) {}
    ~SharedCapture() override { std::cout.rdbuf(old_); }
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return 0;
        std::lock_guard<std::mutex> lock(mutex_);
        text_ += static_cast<char>(c);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(s, static_cast<std::size_t>(n));
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
    std::streambuf* old_;
};

std::vector<std::string> names_of(const DiscoveryResult& result) {
    std::vector<std::string> names;
    for (const auto& node : result.nodes) names.push_back(node.name);
    return names;
}

const AmbraNode* find_node(const DiscoveryResult& result, const std::string& name) {
    for (const auto& node : result.nodes) {
        if (node.name == name) return &node;
    }
    return nullptr;
}

ambra::Logger test_logger() { return ambra::Logger(unique_name("monitor"), ambra::kDebug); }

}  // namespace

TEST(CliDiscoveryDds, NodesOfThisProcess) {
    const std::string pfx = unique_name("disc");
    Node cam(pfx + "cam", 0, "FATAL");
    cam.create_publisher<StringMessage>(pfx + "_frames");
    auto server = cam.create_service(pfx + "_ctl");
    server->register_callback("reset", [](const auto&, const auto&) { return Value(true); });
    cam.create_client(pfx + "_other", {.timeout = 0});
    Node temp("temp_call_service_node", 0, "FATAL");
    temp.create_publisher<StringMessage>(pfx + "_temp");
    const dds_entity_t unnamed = dds_create_participant(0, nullptr, nullptr);
    ASSERT_GT(unnamed, 0);
    Node master(pfx + "master_x", 0, "FATAL");
    Node old_master("old_" + pfx + "master_2", 0, "FATAL");

    LiveData live;
    const DiscoveryResult result = discover_ambra_network(live, 0, 1.5, pfx);
    EXPECT_TRUE(live.delivered);
    ASSERT_TRUE(live.result);
    EXPECT_EQ(*live.result, result);
    auto names = names_of(result);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{pfx + "cam", pfx + "master_x", "old_" + pfx + "master_2"}));
    const AmbraNode* node = find_node(result, pfx + "cam");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->address, "localprocess");  // what Cyclone says of its own process
    EXPECT_EQ(node->domain_id, 0);
    EXPECT_EQ(node->topics,
              (std::map<std::string, std::string>{{pfx + "_frames", "StringMessage"}}));
    EXPECT_EQ(node->services,
              (std::map<std::string, std::vector<std::string>>{{pfx + "_ctl", {"reset"}}}));
    EXPECT_EQ(node->clients, std::set<std::string>{pfx + "_other"});

    // The filter is a substring test.
    LiveData filtered;
    names = names_of(discover_ambra_network(filtered, std::nullopt, 1.0, pfx + "master_"));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{pfx + "master_x", "old_" + pfx + "master_2"}));
    dds_delete(unnamed);
}

TEST(CliDiscoveryDds, NoTimeNoScanAndStopOnRequest) {
    LiveData none;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(discover_ambra_network(none, 0, 0, "").nodes.empty());
    EXPECT_TRUE(none.delivered);
    EXPECT_TRUE(well_before_timeout(start));

    // A stop ends the scan of a minute at once, with what it found so far: the node, once the
    // scan has had time to see it. Each round waits longer, on a busy machine, up to 16 s (a round
    // must still end well before the scan's minute), and rounds go on for a minute in all.
    const std::string pfx = unique_name("stop");
    Node node(pfx, 0, "FATAL");
    std::vector<std::string> found;
    for (int delay_ms = 500, waited_ms = 0; found.empty() && waited_ms < kPatience * 1000;
         waited_ms += delay_ms, delay_ms = std::min(2 * delay_ms, 16000)) {
        LiveData live;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            live.terminate = true;
        });
        const auto begun = std::chrono::steady_clock::now();
        const auto result = discover_ambra_network(live, 0, kLongTimeout, pfx);
        stopper.join();
        EXPECT_TRUE(well_before_timeout(begun));
        found = names_of(result);
        EXPECT_TRUE(found.empty() || found == std::vector<std::string>{pfx});
    }
    EXPECT_EQ(found, std::vector<std::string>{pfx});
    LiveData live;
    EXPECT_THROW(discover_ambra_network(live, -1, 1.0, ""), tavex::ValueError);
}

// A time-out that is no duration (NaN, negative) means no wait, never a day's wait or an
// overflowing conversion.
TEST(CliDiscoveryDds, ATimeOutThatIsNoDurationMeansNoWait) {
    const double nan = std::nan("");
    const auto start = std::chrono::steady_clock::now();
    LiveData live;
    EXPECT_TRUE(discover_ambra_network(live, 0, nan, unique_name("nan")).nodes.empty());
    EXPECT_EQ(get_topic_type(unique_name("nan"), {.timeout = nan}), std::nullopt);
    EXPECT_TRUE(scan_node("master*", -1.0).empty());
    EXPECT_TRUE(well_before_timeout(start));
}

TEST(CliDiscoveryDds, PublicationsBeforeTheirParticipantAreKept) {
    // More participants than one pass takes: their publications come in before them.
    const std::string pfx = unique_name("many");
    std::vector<std::unique_ptr<Node>> nodes;
    for (int i = 0; i < 35; ++i) {
        nodes.push_back(std::make_unique<Node>(pfx + "_n" + std::to_string(i), 0, "FATAL"));
        nodes.back()->create_publisher<StringMessage>(pfx + "_t" + std::to_string(i));
    }
    LiveData live;
    const auto result = discover_ambra_network(live, 0, 2.0, pfx);
    ASSERT_EQ(result.nodes.size(), 35u);
    for (const auto& node : result.nodes) {
        const std::string index = node.name.substr(node.name.rfind("_n") + 2);
        EXPECT_EQ(node.topics,
                  (std::map<std::string, std::string>{{pfx + "_t" + index, "StringMessage"}}))
            << node.name;
    }
}

TEST(CliTopicTypeDds, FirstPublicationOfTheTopic) {
    const std::string topic = unique_name("chatter");
    Node node(unique_name("typed"), 0, "FATAL");
    node.create_publisher<StringMessage>(unique_name("other"));
    node.create_publisher<StringMessage>(topic);
    node.create_subscriber<ambra::IntMessage>(topic + "_sub", [](const auto&) {});
    EXPECT_EQ(get_topic_type(topic, {.timeout = kPatience}), "StringMessage");

    // Subscriptions are not consulted; no time, no lookup.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get_topic_type(topic + "_sub", {.timeout = 0.5}), std::nullopt);
    EXPECT_GT(seconds_since(start), 0.45);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(get_topic_type(topic, {.timeout = 0}), std::nullopt);
    EXPECT_TRUE(well_before_timeout(start));
    // A pass hook that throws abandons the lookup.
    EXPECT_THROW(
        get_topic_type(topic + "_none", {.timeout = 5.0, .on_pass = [] { throw Interrupted(); }}),
        Interrupted);
}

TEST(CliScanNodeDds, ParticipantsOfAnotherProcess) {
    const std::string name = "master_" + unique_name("scan");
    ChildProcess peer(tavex::testing::ctest_path("AMBRA_PEER"), {"server", unique_name("scan_svc")},
                      {{"AMBRA_PEER_NODE", name}});
    ASSERT_TRUE(peer.wait_for("READY"));
    Node local(name + "_local", 0, "FATAL");  // same process: "localprocess", skipped
    const auto found = scan_node(name + "*", 2.0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, name);
    EXPECT_TRUE(std::regex_match(found[0].second, std::regex(R"(127\.0\.0\.1:\d+)")))
        << found[0].second;
    EXPECT_TRUE(scan_node("nothing_" + name, 0.3).empty());
}

struct Monitor : ::testing::Test {
    // Cycles every 50 ms; a topic is cleaned after 0.12 s without a reader.
    MonitorOptions fast{.check_interval = 0.05, .timeout_minutes = 0.002, .logger = test_logger()};
    std::string topic = unique_name("mon");
};

TEST_F(Monitor, TopicWithAReaderIsKept) {
    Node node(unique_name("reader"), 0, "FATAL");
    // Cyclone lists subscriptions in topic-name order: 40 readers of topics named to come first
    // put this topic's reader beyond the first 30 samples.
    topic = "z" + topic;
    for (int i = 0; i < 40; ++i) {
        node.create_subscriber<StringMessage>("a" + topic + std::to_string(i), [](const auto&) {});
    }
    node.create_subscriber<StringMessage>(topic, [](const auto&) {});
    SharedCapture out;
    PublisherMonitor monitor(fast);
    EXPECT_TRUE(eventually([&] { return monitor.check_topic_subscribers(topic); }));
    bool cleaned = false;
    monitor.register_publisher(topic, [&] { cleaned = true; });
    // Four cycles that saw the reader: three periods of 50 ms at least, longer than a topic
    // without one is kept, however late each cycle comes.
    const std::string kept = "话题 " + topic + " 有订阅者，更新时间";
    EXPECT_TRUE(eventually([&] {
        const std::string text = out.text();
        int seen = 0;
        for (auto at = text.find(kept); at != std::string::npos; at = text.find(kept, at + 1))
            ++seen;
        return seen >= 4;
    }));
    monitor.stop_monitoring();
    EXPECT_FALSE(cleaned);
    EXPECT_EQ(monitor.monitored_topics(), std::vector<std::string>{topic});
    EXPECT_FALSE(monitor.check_topic_subscribers(topic + "_none"));
}

TEST_F(Monitor, TopicWithoutReaderIsCleanedOnce) {
    // Cleaned after 15 s without a reader: the cycles before that say how long is left, however
    // late the first of them comes on a busy machine.
    MonitorOptions options = fast;
    options.timeout_minutes = 0.25;
    SharedCapture out;
    PublisherMonitor monitor(options);
    std::atomic<int> first{0}, second{0};
    monitor.register_publisher(topic, [&] { ++first; });
    monitor.register_publisher(topic, [&] { ++second; });  // replaces the callback
    EXPECT_TRUE(monitor.running());
    ASSERT_TRUE(eventually([&] { return contains(out.text(), "发布者清理完成: " + topic); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    monitor.stop_monitoring();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(monitor.monitored_topics().empty());
    const std::string text = out.text();
    const auto warned = text.find("话题 " + topic + " 已 ");
    const auto begun = text.find("开始清理发布者: " + topic);
    const auto done = text.find("发布者清理完成: " + topic + "\n");
    const auto waiting = text.find("话题 " + topic + " 无订阅者 ");
    ASSERT_NE(waiting, std::string::npos) << text;
    EXPECT_EQ(text.find(" 分钟，还剩 ", waiting), text.find(" 分钟", waiting));
    EXPECT_LT(waiting, warned);
    EXPECT_LT(warned, begun);
    EXPECT_LT(begun, done);
    EXPECT_NE(done, std::string::npos);
}

TEST_F(Monitor, UnregisterNeverRunsTheCallback) {
    PublisherMonitor monitor(fast);
    std::atomic<int> calls{0};
    monitor.register_publisher(topic, [&] { ++calls; });
    monitor.unregister_publisher(topic);
    monitor.unregister_publisher(topic);  // unknown: nothing
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(monitor.running());  // an empty map does not stop the thread
}

TEST_F(Monitor, FailingAndSelfRemovingCallbacksStillComplete) {
    SharedCapture out;
    PublisherMonitor monitor(fast);
    const std::string failing = topic + "_fail", self = topic + "_self", plain = topic + "_plain";
    monitor.register_publisher(failing, [] { throw tavex::RuntimeError("boom"); });
    monitor.register_publisher(self, [&] { monitor.unregister_publisher(self); });
    monitor.register_publisher(plain);
    ASSERT_TRUE(eventually([&] {
        const std::string text = out.text();
        return contains(text, "发布者清理完成: " + failing) &&
               contains(text, "发布者清理完成: " + self) &&
               contains(text, "发布者清理完成: " + plain);
    }));
    monitor.stop_monitoring();
    const std::string text = out.text();
    const auto error = text.find("清理回调执行失败: boom");
    EXPECT_NE(error, std::string::npos);
    EXPECT_LT(error, text.find("发布者清理完成: " + failing));
    EXPECT_FALSE(contains(text, "监控循环出错"));
    EXPECT_TRUE(monitor.monitored_topics().empty());
}

TEST_F(Monitor, ForcedCleanupAndStopInterruptsTheSleep) {
    MonitorOptions slow = fast;
    slow.check_interval = 120.0;
    SharedCapture out;
    PublisherMonitor monitor(slow);
    std::atomic<int> calls{0};
    monitor.register_publisher(topic, [&] { ++calls; });
    const double registered = monitor.status(topic)->last_subscribed_time;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    monitor.refresh_publisher(topic);
    EXPECT_GT(monitor.status(topic)->last_subscribed_time, registered);
    monitor.force_cleanup(topic);
    monitor.force_cleanup(topic);  // gone: nothing
    EXPECT_EQ(calls, 1);
    const auto start = std::chrono::steady_clock::now();
    monitor.stop_monitoring();
    EXPECT_TRUE(eventually([&] { return contains(out.text(), "发布者监控器已停止"); }));
    EXPECT_TRUE(well_before_timeout(start, slow.check_interval));  // the sleep was cut
    EXPECT_FALSE(monitor.running());
    // A new start runs again.
    monitor.register_publisher(topic);
    EXPECT_TRUE(monitor.running());
}

TEST(MonitorOptionsDds, RefusedValuesAndTheProcessWideMonitor) {
    EXPECT_THROW(PublisherMonitor({.check_interval = -1}), tavex::ValueError);
    EXPECT_THROW(PublisherMonitor({.timeout_minutes = std::nan("")}), tavex::ValueError);
    EXPECT_THROW(PublisherMonitor({.domain_id = -1}), tavex::ValueError);

    unmonitor_publisher("nothing_registered");  // makes the monitor, idle
    auto monitor = get_global_monitor({.domain_id = 5});
    EXPECT_EQ(monitor, get_global_monitor());
    EXPECT_EQ(monitor->domain_id(), 0);
    EXPECT_EQ(monitor->check_interval(), 30.0);
    EXPECT_EQ(monitor->timeout_seconds(), 600.0);
    EXPECT_FALSE(monitor->running());
    const std::string topic = unique_name("global");
    monitor_publisher(topic);
    EXPECT_TRUE(monitor->running());
    EXPECT_EQ(monitor->monitored_topics(), std::vector<std::string>{topic});
    unmonitor_publisher(topic);
    EXPECT_TRUE(monitor->monitored_topics().empty());
    monitor->stop_monitoring();
}
