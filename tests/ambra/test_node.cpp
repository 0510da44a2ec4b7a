#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "../support/equal_keys.h"
#include "../support/hostile_pickles.h"
#include "ambra/node.h"
#include "capture.h"
#include "utils/errors.h"
#include "utils/pickle/pickle.h"

using ambra::Node;
using tavex::Value;

namespace {

// The payload shape remote cameras exchange: a mapping holding an array.
Value frame_mapping() {
    tavex::NdArray image(tavex::DType::U8, {4, 3, 3});
    for (std::size_t i = 0; i < image.size(); ++i)
        image.ptr<uint8_t>()[i] = static_cast<uint8_t>(i * 7);
    tavex::Dict d;
    d.items.emplace_back(Value("image"), Value(image));
    d.items.emplace_back(Value("stamp"), Value(12.5));
    d.items.emplace_back(Value("id"), Value(3));
    return Value(std::move(d));
}

// What a callback captures is declared before the node: the node's registry keeps each
// subscriber, and its thread, until the node itself goes, whatever becomes of the caller's handle.
template <class T>
struct Inbox {
    std::mutex mutex;
    std::vector<T> items;
    void add(const T& t) {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(t);
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return items.size();
    }
    T last() {
        std::lock_guard<std::mutex> lock(mutex);
        return items.back();
    }
};

// Publishes `msg` until the subscriber has one (discovery takes a moment; best effort may drop).
template <class T>
T exchange(Node& node, const T& msg) {
    const std::string topic = unique_name("exchange");
    Inbox<T> inbox;
    auto subscriber = node.create_subscriber<T>(topic, [&](const T& m) { inbox.add(m); });
    auto publisher = node.create_publisher<T>(topic);
    EXPECT_TRUE(eventually([&] {
        publisher->publish(msg);
        return inbox.size() > 0;
    }));
    subscriber->destroy();  // the inbox goes out of scope
    return inbox.size() ? inbox.last() : T{};
}

}  // namespace

TEST(AmbraTopics, EveryRecordTypeCrossesTheWireUnchanged) {
    Node node("topics_node");
    // A compressed and an uncompressed mapping holding an array.
    for (bool compress : {true, false}) {
        const ambra::BytesMessage got =
            exchange(node, ambra::BytesMessage(frame_mapping(), compress));
        EXPECT_EQ(got.compress, compress);
        EXPECT_EQ(got.get_data(), frame_mapping());
    }
    EXPECT_EQ(exchange(node, ambra::StringMessage("héllo")).data, "héllo");
    EXPECT_EQ(exchange(node, ambra::IntMessage(-(int64_t{1} << 40))).data, -(int64_t{1} << 40));
    EXPECT_EQ(exchange(node, ambra::FloatMessage(0.1)).data, 0.1);
    EXPECT_TRUE(exchange(node, ambra::BoolMessage(true)).data);
    const std::string raw("\x00\x01\xff\x00", 4);
    EXPECT_EQ(exchange(node, ambra::PureBytesMessage(raw)).data, raw);
    // An empty byte string arrives as an empty byte string, not as an absent one.
    auto empty = exchange(node, ambra::PureBytesMessage(""));
    ASSERT_TRUE(empty.data.has_value());
    EXPECT_EQ(*empty.data, "");
}

TEST(AmbraTopics, PublishRefusesWrongTypeAndDestroyedPublisher) {
    Node node("publish_node", 0, "FATAL");
    auto publisher = node.create_publisher<ambra::StringMessage>(unique_name("typed"));
    try {
        publisher->publish(ambra::IntMessage(1));
        FAIL() << "expected a TypeError";
    } catch (const tavex::TypeError& e) {
        EXPECT_EQ(
            std::string(e.what()).rfind("消息类型不匹配，期望 StringMessage，得到 IntMessage", 0),
            0u);
    }
    // A class derived from the publisher's type is accepted.
    struct Tagged : ambra::StringMessage {};
    EXPECT_NO_THROW(publisher->publish(Tagged{}));
    publisher->destroy();
    publisher->destroy();
    EXPECT_THROW(publisher->publish(ambra::StringMessage("x")), tavex::RuntimeError);
}

TEST(AmbraTopics, SecondEndpointForATopicIsTheFirst) {
    CaptureStdout out;
    std::atomic<int> first{0}, second{0};
    Node node("dup_node");
    const std::string topic = unique_name("dup");
    auto p1 = node.create_publisher<ambra::StringMessage>(topic);
    auto p2 = node.create_publisher<ambra::IntMessage>(topic, 5);
    EXPECT_EQ(p1, p2);
    EXPECT_EQ(p2->qos_depth(), 1);
    auto s1 = node.create_subscriber<ambra::StringMessage>(topic, [&](const auto&) { ++first; });
    auto s2 = node.create_subscriber<ambra::StringMessage>(topic, [&](const auto&) { ++second; });
    EXPECT_EQ(s1, s2);
    EXPECT_TRUE(eventually([&] {
        p1->publish(ambra::StringMessage("x"));
        return first > 0;
    }));
    EXPECT_EQ(second, 0);
    EXPECT_EQ(node.publishers().size(), 1u);
    EXPECT_EQ(node.subscribers().size(), 1u);
    const std::string log = out.text();
    EXPECT_TRUE(contains(log, "[WARNING]") && contains(log, "话题 '" + topic + "' 的发布者已存在"));
    EXPECT_TRUE(contains(log, "话题 '" + topic + "' 的订阅者已存在"));
    // The subscriber's own start line comes before the node's creation line.
    EXPECT_LT(log.find("订阅者 '" + topic + "' 线程已启动"), log.find("创建订阅者: " + topic));
}

TEST(AmbraTopics, FailingCallbackIsLoggedAndDeliveryGoesOn) {
    CaptureStdout out;
    std::atomic<int> calls{0};
    Node node("failing_cb_node");
    const std::string topic = unique_name("failing");
    node.create_subscriber<ambra::IntMessage>(topic, [&](const ambra::IntMessage& m) {
        ++calls;
        if (m.data == 1) throw tavex::ValueError("boom");
    });
    auto pub = node.create_publisher<ambra::IntMessage>(topic);
    EXPECT_TRUE(eventually([&] {
        pub->publish(ambra::IntMessage(1));
        return calls > 0;
    }));
    const int before = calls;
    EXPECT_TRUE(eventually([&] {
        pub->publish(ambra::IntMessage(2));
        return calls > before;
    }));
    EXPECT_TRUE(contains(out.text(), "[ERROR]"));
    EXPECT_TRUE(contains(out.text(), "订阅线程异常: boom"));
}

// Messages of 200 bytes to 1 KB whose keys are two equal but made apart, each level the pair of
// the level below, 40 levels (see equal_keys.h): a subscriber that decoded one compared them in
// 2^40 steps and took no message again. Each is refused as the callback decodes it, and the next
// message is decoded.
TEST(AmbraTopics, MessagesOfEqualKeysMadeApartLeaveTheSubscriberReading) {
    std::atomic<int> refused{0};
    Inbox<Value> decoded;
    Node node("equal_keys_node", 0, "FATAL");
    const std::string topic = unique_name("equal_keys");
    auto sub =
        node.create_subscriber<ambra::BytesMessage>(topic, [&](const ambra::BytesMessage& m) {
            try {
                decoded.add(m.get_data());
            } catch (const tavex::DecodeError&) {
                ++refused;
            }
        });
    auto pub = node.create_publisher<ambra::BytesMessage>(topic);
    int next = 0;
    for (const tavex::testing::EqualKeys& shape : tavex::testing::equal_keys(40)) {
        SCOPED_TRACE(shape.what);
        ambra::BytesMessage hostile;
        hostile.data = "\x80\x04" + shape.opcodes + ".";
        hostile.compress = false;
        const int before = refused;
        EXPECT_TRUE(eventually([&] {
            pub->publish(hostile);
            return refused > before;
        }));
        const std::size_t had = decoded.size();
        ++next;
        EXPECT_TRUE(eventually([&] {
            pub->publish(ambra::BytesMessage(Value(next)));
            return decoded.size() > had;
        }));
        EXPECT_EQ(decoded.last(), Value(next));
    }
}

// Messages of 1 to 2.4 MB that use a few long objects at very many places (see
// hostile_pickles.h), which a subscriber that hashes or compares a whole text or record again at
// each use takes the square of their size over: each is decoded, or refused for the walk it
// stands for, in work in proportion to its size, and the next message is decoded.
TEST(AmbraTopics, MessagesOfLongObjectsUsedAtManyPlacesLeaveTheSubscriberReading) {
    const std::size_t units = 131072;
    tavex::pickle_allow_record(tavex::testing::kWideRecord,
                               tavex::testing::wide_record_fields(units / 4 + 1), true);
    Node node("long_objects_node", 0, "FATAL");
    const std::string topic = unique_name("long_objects");
    std::atomic<int> handled{0};
    Inbox<Value> decoded;
    auto sub =
        node.create_subscriber<ambra::BytesMessage>(topic, [&](const ambra::BytesMessage& m) {
            try {
                decoded.add(m.get_data());
            } catch (const tavex::DecodeError&) {
            }
            ++handled;
        });
    auto pub = node.create_publisher<ambra::BytesMessage>(topic);
    int next = 0;
    for (const tavex::testing::HostilePickle& shape : tavex::testing::hostile_pickles(units)) {
        SCOPED_TRACE(shape.what);
        ambra::BytesMessage hostile;
        hostile.data = shape.data;
        hostile.compress = false;
        const tavex::KeyWork before = tavex::key_work();
        try {
            EXPECT_TRUE(hostile.get_data() == shape.want);
        } catch (const tavex::DecodeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("payload exceeds the walk limit: ", 0), 0u)
                << e.what();
        }
        EXPECT_LE(tavex::key_work().total() - before.total(), 4 * shape.data.size());
        const int had_handled = handled;
        EXPECT_TRUE(eventually([&] {
            pub->publish(hostile);
            return handled > had_handled;
        }));
        const std::size_t had = decoded.size();
        ++next;
        EXPECT_TRUE(eventually([&] {
            pub->publish(ambra::BytesMessage(Value(next)));
            return decoded.size() > had && decoded.last() == Value(next);
        }));
    }
}

TEST(AmbraTopics, SubscriberStartedInTheCallersThreadRunsUntilDestroyed) {
    CaptureStdout out;
    Node node("manual_start_node");
    const std::string topic = unique_name("manual");
    std::atomic<int> calls{0};
    std::thread::id delivered_on;
    auto sub = node.create_subscriber<ambra::IntMessage>(topic,
                                                         [&](const ambra::IntMessage&) {
                                                             delivered_on =
                                                                 std::this_thread::get_id();
                                                             ++calls;
                                                         },
                                                         {.start = false});
    EXPECT_FALSE(contains(out.text(), "线程已启动"));
    auto pub = node.create_publisher<ambra::IntMessage>(topic);
    std::thread feeder([&] {
        eventually([&] {
            pub->publish(ambra::IntMessage(7));
            return calls > 0;
        });
        sub->destroy();
    });
    sub->start(false);  // returns once the feeder has destroyed it
    feeder.join();
    EXPECT_GT(calls, 0);
    EXPECT_EQ(delivered_on, std::this_thread::get_id());
    EXPECT_TRUE(sub->destroyed());
}

// The callback stays blocked until the test lets it go, so the bounded wait is what ends destroy().
TEST(AmbraTopics, DestroyWaitsOneSecondForABlockedCallback) {
    CaptureStdout out;
    Node node("blocked_cb_node");
    const std::string topic = unique_name("blocked");
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto gate = std::make_shared<ambra::Event>();
    auto sub = node.create_subscriber<ambra::IntMessage>(
        topic, [calls, returned, gate](const ambra::IntMessage&) {
            ++*calls;
            gate->wait(kPatience);
            *returned = true;
        });
    auto pub = node.create_publisher<ambra::IntMessage>(topic);
    ASSERT_TRUE(eventually([&] {
        pub->publish(ambra::IntMessage(1));
        return *calls > 0;
    }));
    pub->publish(ambra::IntMessage(2));
    const auto start = std::chrono::steady_clock::now();
    sub->destroy();
    EXPECT_GT(seconds_since(start), 0.9);
    EXPECT_FALSE(*returned);  // destroy() came back without the callback
    EXPECT_TRUE(contains(out.text(), "订阅线程 '" + topic + "' 未能在超时时间内结束"));
    gate->set();
    ASSERT_TRUE(eventually([&] { return returned->load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(*calls, 1);  // not called again once the blocked call returned
}

TEST(AmbraNode, ShutdownReleasesEverythingOnceAndLogsInOrder) {
    CaptureStdout out;
    auto node = std::make_shared<Node>("shutdown_node");
    const std::string topic = unique_name("shut");
    auto pub = node->create_publisher<ambra::StringMessage>(topic);
    auto sub = node->create_subscriber<ambra::StringMessage>(topic, [](const auto&) {});
    auto server = node->create_service(unique_name("svc"));
    auto client = node->create_client(unique_name("svc"), {.timeout = 0});
    std::atomic<int> ticks{0};
    auto timer = node->create_timer(10, [&] { ++ticks; });
    node->shutdown();
    EXPECT_TRUE(pub->destroyed() && sub->destroyed() && server->destroyed() && client->destroyed());
    EXPECT_FALSE(timer->alive());
    EXPECT_TRUE(node->publishers().empty() && node->subscribers().empty() &&
                node->service_servers().empty() && node->service_clients().empty() &&
                node->timers().empty());
    EXPECT_THROW(node->participant(), tavex::AttributeError);
    EXPECT_THROW(node->create_publisher<ambra::StringMessage>("late"), tavex::AttributeError);
    // A second shutdown does nothing: no line, no error.
    EXPECT_NO_THROW(node->shutdown());
    const std::string log = out.text();
    const std::string line = "正在关闭节点 'shutdown_node'";
    EXPECT_EQ(log.find(line), log.rfind(line));
    EXPECT_TRUE(contains(log, "节点 'shutdown_node' 已创建在域 0"));
}

TEST(AmbraNode, AStuckTimerCallbackHoldsShutdownForOneBoundedWait) {
    // 1 while the callback is stuck, 2 once it has returned; shared, since it outlives the node,
    // as does the gate that holds it until the test lets it go.
    auto phase = std::make_shared<std::atomic<int>>(0);
    auto gate = std::make_shared<ambra::Event>();
    {
        Node node("stuck_timer_node", 0, "FATAL");
        node.create_timer(10, [phase, gate] {
            if (phase->exchange(1) != 0) return;
            gate->wait(kPatience);
            *phase = 2;
        });
        ASSERT_TRUE(eventually([&] { return *phase == 1; }));
        const auto start = std::chrono::steady_clock::now();
        node.shutdown();
        EXPECT_GT(seconds_since(start), 0.9);
    }  // the node and its timer go without waiting for the callback
    EXPECT_EQ(*phase, 1);
    gate->set();
    EXPECT_TRUE(eventually([&] { return *phase == 2; }));
}

TEST(AmbraNode, ScopedBlockShutsDownThenLogsTheError) {
    CaptureStdout out;
    Node node("scoped_node");
    EXPECT_THROW(node.scoped([](Node&) -> int { throw tavex::ValueError("bad thing"); }),
                 tavex::ValueError);
    EXPECT_TRUE(node.is_shutdown());
    const std::string log = out.text();
    EXPECT_LT(log.find("正在关闭节点 'scoped_node'"), log.find("Error in TmpNode: bad thing"));
    Node other("scoped_ok", 0, "FATAL");
    EXPECT_EQ(other.scoped([](Node& n) { return n.name(); }), "scoped_ok");
}

TEST(AmbraNode, FatalLevelWritesNothing) {
    CaptureStdout out;
    {
        Node node("silent_node", 0, "FATAL");
        node.create_publisher<ambra::StringMessage>(unique_name("quiet"));
        node.create_publisher<ambra::StringMessage>(node.publishers().front().first);
        node.create_service(unique_name("quiet_svc"));
        node.shutdown();
    }
    EXPECT_EQ(out.text(), "");
}
