#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "../support/equal_keys.h"
#include "../support/hostile_pickles.h"
#include "ambra/dds_types.h"
#include "ambra/node.h"
#include "capture.h"
#include "discovery.h"
#include "utils/errors.h"
#include "utils/pickle/pickle.h"

using ambra::Node;
using tavex::Value;

namespace {

Value add(const std::vector<Value>& args, const tavex::Dict&) {
    return Value(args.at(0).as_int() + args.at(1).as_int());
}

tavex::Dict kw(const char* key, Value value) {
    tavex::Dict d;
    d.items.emplace_back(Value(key), std::move(value));
    return d;
}

std::set<std::string> split(const std::string& text) {
    std::set<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto bar = text.find('|', start);
        out.insert(text.substr(start, bar - start));
        if (bar == std::string::npos) return out;
        start = bar + 1;
    }
}

// The server and its node outlive each test's body: an action shares what it counts with the
// body rather than taking a reference to the body's locals.
struct ServiceFixture : ::testing::Test {
    std::string name = unique_name("svc");
    std::shared_ptr<Node> server_node = std::make_shared<Node>("server_node", 0, "FATAL");
    std::shared_ptr<Node> client_node = std::make_shared<Node>("client_node", 0, "FATAL");
    std::shared_ptr<ambra::ServiceServer> server = server_node->create_service(name);
};

// A peer that writes request records of its own making and reads the replies, as a foreign
// implementation of the protocol would.
struct RawRequester {
    dds_entity_t request_topic, writer, response_topic, reader;
    RawRequester(Node& node, const std::string& service) {
        auto qos = ambra::detail::make_endpoint_qos(16, /*reliable=*/true);
        auto req = ambra::detail::create_topic_endpoint(
            node.participant(), ambra::ServiceRequest::type().ops().descriptor,
            service + "/request", false, qos.get());
        auto resp = ambra::detail::create_topic_endpoint(
            node.participant(), ambra::ServiceResponse::type().ops().descriptor,
            service + "/response", true, qos.get());
        request_topic = req.topic;
        writer = req.endpoint;
        response_topic = resp.topic;
        reader = resp.endpoint;
    }
    // Sends `payload` for "echo" until a reply comes (the first writes may precede discovery).
    std::optional<ambra::ServiceResponse> call(const Value& payload) {
        return call_pickled(ambra::pickle_value(payload));
    }
    std::optional<ambra::ServiceResponse> call_pickled(const std::string& payload) {
        static int counter = 0;
        ambra::ServiceRequest request;
        request.action = "echo";
        request.payload = payload;
        request.request_id = "raw-" + std::to_string(++counter);
        std::optional<ambra::ServiceResponse> reply;
        eventually([&] {
            ambra::detail::write_request(writer, request);
            for (int i = 0; i < 20 && !reply; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                ambra::detail::take_samples(reader, 16, [&](const void* sample) {
                    auto r = ambra::detail::response_from_sample(sample);
                    if (r.request_id == request.request_id) reply = r;
                });
            }
            return reply.has_value();
        });
        return reply;
    }
};

}  // namespace

TEST_F(ServiceFixture, ArgumentsInEveryShapeAPeerMaySend) {
    RawRequester peer(*client_node, name);
    const Value pairs = Value::list({Value::tuple({"x", 1}), Value::list({"y", 2})});
    const Value xy = Value(tavex::Dict{{{Value("x"), Value(1)}, {Value("y"), Value(2)}}});
    struct Case {
        Value args, kwargs;
        std::optional<Value> echoed;  // nothing: a failure reply
        std::string message;
    };
    const std::vector<Case> cases = {
        {Value::tuple({1, 2}), Value(kw("x", 3)), Value::tuple({Value::tuple({1, 2}), kw("x", 3)}),
         ""},
        // Any iterable gives the positional arguments, as *args would.
        {Value::list({1, 2}), pairs, Value::tuple({Value::tuple({1, 2}), xy}), ""},
        {Value("añ"), Value::tuple({Value::tuple({"x", 1}), Value("y2")}),
         Value::tuple({Value::tuple({"a", "ñ"}),
                       Value(tavex::Dict{{{Value("x"), Value(1)}, {Value("y"), Value("2")}}})}),
         ""},
        {Value::bytes("\x01\xff"), Value::list(),
         Value::tuple({Value::tuple({1, 255}), Value(tavex::Dict{})}), ""},
        {Value::set({7}), Value(tavex::Dict{}), Value::tuple({Value::tuple({7}), tavex::Dict{}}),
         ""},
        {Value(5), Value(tavex::Dict{}), std::nullopt,
         "Error in action: echo, argument after * must be an iterable, not int"},
        {Value::tuple(), Value(), std::nullopt,
         "Error in action: echo, argument after ** must be a mapping, not NoneType"},
        {Value::tuple(), Value(3), std::nullopt,
         "Error in action: echo, 'int' object is not iterable"},
        {Value::tuple(), Value::list({Value::tuple({"x", 1, 2})}), std::nullopt,
         "Error in action: echo, dictionary update sequence element #0 has length 3; 2 is "
         "required"},
        {Value::tuple(), Value::list({Value(1)}), std::nullopt,
         "Error in action: echo, cannot convert dictionary update sequence element #0 to a "
         "sequence"},
    };
    for (const Case& c : cases) {
        const auto reply =
            peer.call(Value(tavex::Dict{{{Value("args"), c.args}, {Value("kwargs"), c.kwargs}}}));
        ASSERT_TRUE(reply) << tavex::py_repr(c.args);
        EXPECT_EQ(reply->success, c.echoed.has_value()) << tavex::py_repr(c.args);
        if (c.echoed) {
            EXPECT_EQ(reply->get_ret(), *c.echoed);
        } else {
            EXPECT_EQ(reply->message, c.message);
            EXPECT_TRUE(reply->get_ret().is_none());
        }
    }
}

// Hostile requests, each refused as it is read, after which the next call is answered (a request
// that does not decode is dropped): one of 1.6 KB whose keyword arguments are pairs keyed by a
// chain of 30 tuples, each ten references to the one below, which made into a dict would be
// hashed through 10^30 tuples; and ones of 200 bytes to 1 KB whose keyword arguments hold two
// keys equal but made apart, each level the pair of the level below, 40 levels (see
// equal_keys.h), which the server compared in 2^40 steps. Either left the server answering no
// call again.
TEST_F(ServiceFixture, HostileRequestsLeaveTheServerAnswering) {
    server->register_callback("add", add);
    RawRequester peer(*client_node, name);
    Value chain = Value::tuple();
    for (int level = 0; level < 30; ++level) chain = Value::tuple(std::vector<Value>(10, chain));
    std::vector<std::pair<std::string, std::string>> hostile = {
        {"a chain of 30 levels of ten",
         tavex::pickle_dumps(
             Value(tavex::Dict{{{Value("args"), Value::tuple()},
                                {Value("kwargs"), Value::list({Value::tuple({chain, 1})})}}}))}};
    for (const tavex::testing::EqualKeys& shape : tavex::testing::equal_keys(40)) {
        // {'args': (), 'kwargs': the shape, as a dict's value where it is a frozenset}
        const bool dict = shape.opcodes[0] == '}';
        hostile.emplace_back(shape.what,
                             "\x80\x04}(\x8c\x04"
                             "args)\x8c\x06kwargs" +
                                 (dict ? shape.opcodes : "}(\x8c\x01k" + shape.opcodes + "u") +
                                 "u.");
    }
    const Value call = Value(tavex::Dict{
        {{Value("args"), Value::tuple({1, 2})}, {Value("kwargs"), Value(tavex::Dict{})}}});
    ASSERT_TRUE(peer.call(call));
    for (const auto& [what, payload] : hostile) {
        SCOPED_TRACE(what);
        ambra::ServiceRequest request;
        request.action = "echo";
        request.payload = payload;
        request.request_id = "hostile " + what;
        EXPECT_LT(payload.size(), 2048u);
        try {
            request.get_payload();
            ADD_FAILURE() << "read";
        } catch (const tavex::DecodeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("payload exceeds the walk limit: ", 0), 0u)
                << e.what();
        }
        ambra::detail::write_request(peer.writer, request);
        const auto reply = peer.call(call);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->success) << reply->message;
        EXPECT_EQ(reply->get_ret(), Value::tuple({Value::tuple({1, 2}), tavex::Dict{}}));
    }
    EXPECT_EQ(client_node->call_service(name, "add", {Value(2), Value(3)}), Value(5));
}

// Requests of 1 to 2.4 MB whose keyword arguments use a few long objects at very many places (see
// hostile_pickles.h), which a server that hashes or compares a whole text or record again at each
// use takes the square of their size over: each is read, or refused for the walk it stands for,
// in work in proportion to its size, and the next call is answered.
TEST_F(ServiceFixture, RequestsOfLongObjectsUsedAtManyPlacesLeaveTheServerAnswering) {
    const std::size_t units = 131072;
    tavex::pickle_allow_record(tavex::testing::kWideRecord,
                               tavex::testing::wide_record_fields(units / 4 + 1), true);
    RawRequester peer(*client_node, name);
    const Value call = Value(tavex::Dict{
        {{Value("args"), Value::tuple({1, 2})}, {Value("kwargs"), Value(tavex::Dict{})}}});
    ASSERT_TRUE(peer.call(call));
    for (const tavex::testing::HostilePickle& shape : tavex::testing::hostile_pickles(units)) {
        SCOPED_TRACE(shape.what);
        // {'args': (), 'kwargs': {'k': the shape}}, its opcodes without PROTO and STOP.
        ambra::ServiceRequest request;
        request.action = "echo";
        request.payload =
            "\x80\x04}(\x8c\x04"
            "args)\x8c\x06kwargs}(\x8c\x01k" +
            shape.data.substr(2, shape.data.size() - 3) + "uu.";
        request.request_id = std::string("long objects: ") + shape.what;
        const tavex::KeyWork before = tavex::key_work();
        try {
            EXPECT_TRUE(request.get_payload().at("kwargs").at("k") == shape.want);
        } catch (const tavex::DecodeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("payload exceeds the walk limit: ", 0), 0u)
                << e.what();
        }
        EXPECT_LE(tavex::key_work().total() - before.total(), 4 * request.payload->size());
        ambra::detail::write_request(peer.writer, request);
        const auto reply = peer.call(call);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->success) << reply->message;
        EXPECT_EQ(reply->get_ret(), Value::tuple({Value::tuple({1, 2}), tavex::Dict{}}));
    }
}

// Replies withheld until the test lets them go: a call gives up on its own time-out, whatever the
// machine's pace, and one that waited for the reply would come back with it.
TEST_F(ServiceFixture, ActionHandlesWaitFiveSecondsByDefault) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto gate = std::make_shared<ambra::Event>();
    server->register_callback("held", [runs, gate](const std::vector<Value>& args, const auto&) {
        ++*runs;
        gate->wait(kPatience);
        return args.empty() ? Value("late") : args[0];
    });
    server->register_callback("late", [runs](const std::vector<Value>&, const auto&) {
        ++*runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        return Value("late");
    });
    auto client = client_node->create_client(name, {.quiet = true});
    auto held = client->action("held");
    EXPECT_EQ(held.name(), "held");
    // The handle waits its own 5.0 s, not the 2.0 s of call().
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(held({Value("arg")}).is_none());
    EXPECT_GT(seconds_since(start), 4.9);
    gate->set();  // its reply comes late, and is dropped
    // A reply that takes 3.5 s is too late for call().
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client->call("late").is_none());
    EXPECT_GT(seconds_since(start), 1.95);
    // Sent without a reply wanted: back at once, with a minute to wait.
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(held({}, {}, {.timeout_sec = kLongTimeout, .async_call = true}).is_none());
    EXPECT_TRUE(well_before_timeout(start));
    EXPECT_TRUE(eventually([&] { return *runs == 3; }));
}

TEST_F(ServiceFixture, ActionsEchoAndFailuresAsThePeerSeesThem) {
    server->register_callback("add", add);
    server->register_callback(
        "fail", [](const auto&, const auto&) -> Value { throw tavex::ValueError("boom"); });
    auto client = client_node->create_client(name, {.quiet = true});
    ASSERT_TRUE(client);
    EXPECT_EQ(client->call("add", {1, 2}), Value(3));
    EXPECT_EQ(client->call("echo", {1, 2}, kw("x", 3)),
              Value::tuple({Value::tuple({1, 2}), Value(kw("x", 3))}));
    EXPECT_EQ(client->call("echo"), Value::tuple({Value::tuple({}), Value(tavex::Dict{})}));
    EXPECT_EQ(client->call("get_actions"), Value::set({"add", "fail"}));

    // Failures come back as None and are logged by the caller's node.
    client_node->logger().set_level("INFO");
    CaptureStdout out;
    EXPECT_TRUE(client->call("foo").is_none());
    EXPECT_TRUE(client->call("fail").is_none());
    EXPECT_TRUE(client->call("add", {1}).is_none());  // the action's own error
    EXPECT_TRUE(contains(out.text(), "服务调用失败: No action: foo"));
    EXPECT_TRUE(contains(out.text(), "服务调用失败: Error in action: fail, boom"));
    EXPECT_EQ(client->pending_requests(), 0u);
    EXPECT_EQ(client->pending_responses(), 0u);
}

TEST_F(ServiceFixture, AdvertListsPublicActionsOnly) {
    EXPECT_EQ(advert_of(name + "/response"), "None");
    server->register_callback("a", add);
    server->register_callback("b", add);
    server->register_callback("hidden", add, /*is_private=*/true);
    server->register_callback("hidden", add);  // once private, never advertised
    EXPECT_TRUE(eventually([&] { return advert_of(name + "/response", 2.0) == "a|b"; }));
    EXPECT_EQ(split(*advert_of(name + "/response")), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(server->public_actions(), (std::vector<std::string>{"a", "b"}));
    // A public name registered without a callable is advertised but not served.
    server->register_callback("ghost", nullptr);
    auto client = client_node->create_client(name, {.quiet = true});
    EXPECT_TRUE(client->call("ghost").is_none());
    EXPECT_TRUE(client->call("hidden", {1, 2}) == Value(3));
}

TEST_F(ServiceFixture, AsyncCallsRunOnceWithoutReply) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    server->register_callback("count", [runs](const auto&, const auto&) {
        ++*runs;
        return Value(1);
    });
    auto client = client_node->create_client(name, {.quiet = true});
    client->call_async("count");
    client->call("missing", {}, {}, {.async_call = true});  // no reply even for a missing action
    EXPECT_TRUE(eventually([&] { return *runs == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(*runs, 1);
    EXPECT_EQ(client->pending_responses(), 0u);
}

TEST_F(ServiceFixture, TimeOutsAndZeroTimeOut) {
    auto client = client_node->create_client(name, {.quiet = true});
    auto gate = std::make_shared<ambra::Event>();
    server->register_callback("slow", [gate](const auto&, const auto&) {
        gate->wait(kPatience);  // until the test lets the replies go
        return Value("late");
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client->call("slow", {}, {}, {.timeout_sec = 0.2}).is_none());
    EXPECT_GT(seconds_since(start), 0.2);
    EXPECT_TRUE(client->call("slow", {}, {}, {.timeout_sec = 0}).is_none());
    gate->set();
    // The replies come in order: once this one is in, the two late ones have been dropped.
    EXPECT_EQ(client->call("slow", {}, {}, {.timeout_sec = kPatience}), Value("late"));
    EXPECT_EQ(client->pending_requests(), 0u);
    EXPECT_EQ(client->pending_responses(), 0u);
}

TEST_F(ServiceFixture, DestroyWakesAWaitingCall) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto gate = std::make_shared<ambra::Event>();
    server->register_callback("block", [runs, gate](const auto&, const auto&) {
        ++*runs;
        gate->wait(kPatience);
        return Value(1);
    });
    client_node->logger().set_level("INFO");
    CaptureStdout out;
    auto client = client_node->create_client(name, {.quiet = true});
    Value result = Value(99);
    auto start = std::chrono::steady_clock::now();
    std::thread caller(
        [&] { result = client->call("block", {}, {}, {.timeout_sec = kLongTimeout}); });
    EXPECT_TRUE(eventually([&] { return *runs == 1; }));  // the call waits for its reply
    client->destroy();
    caller.join();
    EXPECT_TRUE(well_before_timeout(start));
    gate->set();
    EXPECT_TRUE(result.is_none());
    EXPECT_TRUE(contains(out.text(), "服务调用失败: No response"));
    EXPECT_THROW(client->call("block"), tavex::RuntimeError);
    EXPECT_THROW(client->call_async("block"), tavex::RuntimeError);
    EXPECT_FALSE(client->is_connected());
    client->destroy();  // a second destroy does nothing
}

TEST_F(ServiceFixture, EveryCallOfSeveralClientsGetsItsOwnReply) {
    server->register_callback(
        "id", [](const std::vector<Value>& args, const auto&) { return args.at(0); });
    std::vector<std::shared_ptr<ambra::ServiceClient>> clients;
    std::vector<std::shared_ptr<Node>> nodes;
    for (int i = 0; i < 3; ++i) {
        nodes.push_back(std::make_shared<Node>("burst" + std::to_string(i), 0, "FATAL"));
        clients.push_back(nodes.back()->create_client(name, {.quiet = true}));
        ASSERT_TRUE(clients.back());
    }
    std::atomic<int> right{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < 3; ++c) {
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, c, t] {
                for (int k = 0; k < 10; ++k) {
                    const int64_t tag = c * 1000 + t * 100 + k;
                    (clients[c]->call("id", {Value(tag)}, {}, {.timeout_sec = kPatience}) ==
                             Value(tag)
                         ? right
                         : wrong)++;
                }
            });
        }
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(right, 90);
}

TEST_F(ServiceFixture, ServerThreadControl) {
    CaptureStdout out;
    Node node("control_node");
    auto s = node.create_service(unique_name("ctl"), {.start = false});
    const std::string log0 = out.text();
    EXPECT_TRUE(contains(log0, "注册服务动作: " + s->service_name() + "/echo"));
    EXPECT_FALSE(contains(log0, "线程已启动"));
    s->start();
    s->start();
    EXPECT_TRUE(contains(out.text(), "Server thread already running."));
    auto running = std::make_shared<std::atomic<bool>>(false);
    auto gate = std::make_shared<ambra::Event>();
    s->register_callback("block", [running, gate](const auto&, const auto&) {
        *running = true;
        gate->wait(kPatience);
        return Value();
    });
    auto client = client_node->create_client(s->service_name(), {.quiet = true});
    client->call_async("block");
    ASSERT_TRUE(eventually([&] { return running->load(); }));
    const auto start = std::chrono::steady_clock::now();
    s->destroy();
    EXPECT_GT(seconds_since(start), 0.9);
    gate->set();
    EXPECT_TRUE(contains(out.text(), "服务线程 '" + s->service_name() + "' 未能在超时时间内结束"));
}

TEST_F(ServiceFixture, ReadinessWaitingAndOneShotCalls) {
    server->register_callback("add", add);
    Node node("ready_node", 0, "FATAL");
    EXPECT_TRUE(node.service_is_ready(name));
    EXPECT_TRUE(node.service_is_ready(name, {.action_name = ""}));
    EXPECT_TRUE(node.service_is_ready(name, {.action_name = "add"}));
    EXPECT_FALSE(node.service_is_ready(name, {.action_name = "nope"}));
    EXPECT_FALSE(node.service_is_ready(name, {.max_retries = 0}));
    EXPECT_TRUE(
        node.wait_for_service(name, {.action_name = "add", .timeout = kPatience, .quiet = true}));
    EXPECT_FALSE(
        node.wait_for_service(name, {.action_name = "nope", .timeout = 1.0, .quiet = true}));

    // A destroyed client handed in makes the test false and is left alone.
    auto dead = std::make_shared<ambra::ServiceClient>(node, name);
    dead->destroy();
    EXPECT_FALSE(node.service_is_ready(name, {.client = dead}));

    // Through a temporary client the node's clients stay as they were.
    EXPECT_EQ(node.call_service(name, "add", {2, 5}), Value(7));
    EXPECT_TRUE(node.service_clients().empty());
    // A stored client is used and kept; once destroyed, its error reaches the caller.
    auto stored = node.create_client(name, {.quiet = true});
    EXPECT_EQ(node.call_service(name, "add", {1, 1}), Value(2));
    EXPECT_EQ(node.service_clients().size(), 1u);
    stored->destroy();
    EXPECT_THROW(node.call_service(name, "add", {1, 1}), tavex::RuntimeError);
    EXPECT_EQ(
        ambra::call_service(name, "add", {4, 5}, {}, {.node_name = "x", .timeout_sec = kPatience}),
        Value(9));
}

TEST_F(ServiceFixture, EndpointsOutsideTheRegistriesWorkAndEndWithTheirNode) {
    server->register_callback("add", add);
    // A client that create_client replaces goes on working.
    auto first = client_node->create_client(name, {.quiet = true});
    auto second = client_node->create_client(name, {.quiet = true});
    ASSERT_TRUE(first && second);
    ASSERT_EQ(client_node->service_clients().size(), 1u);
    EXPECT_EQ(client_node->service_clients().at(0).second, second);
    EXPECT_EQ(first->call("add", {1, 2}), Value(3));
    EXPECT_EQ(second->call("add", {3, 4}), Value(7));

    // Endpoints built with their public constructors belong to their node all the same.
    client_node->logger().set_level("INFO");
    ambra::ServiceClient client(*client_node, name);
    ambra::ServiceServer other_server(*client_node, unique_name("other_svc"));
    const std::string topic = unique_name("direct");
    std::atomic<int> received{0};
    ambra::Subscriber subscriber(
        *client_node, ambra::IntMessage::type(), topic, [&](const ambra::Message&) { ++received; },
        1);
    ambra::Publisher publisher(*client_node, ambra::IntMessage::type(), topic, 1);
    EXPECT_TRUE(eventually([&] {
        publisher.publish(ambra::IntMessage(1));
        return received > 0;
    }));
    EXPECT_EQ(client.call("add", {2, 2}), Value(4));

    CaptureStdout out;
    client_node->shutdown();
    // Time for loops left running on a deleted participant to report their failures.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(first->destroyed() && second->destroyed() && client.destroyed());
    EXPECT_TRUE(other_server.destroyed() && subscriber.destroyed() && publisher.destroyed());
    EXPECT_FALSE(contains(out.text(), "[ERROR]")) << out.text();
    EXPECT_THROW(ambra::ServiceClient(*client_node, name), tavex::AttributeError);
}

TEST(AmbraClient, NoServerMeansNoneAfterTheTimeOut) {
    CaptureStdout out;
    Node node("lonely_node");
    const std::string name = unique_name("nobody");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(node.create_client(name, {.timeout = 0.5}), nullptr);
    EXPECT_GT(seconds_since(start), 0.5);
    EXPECT_TRUE(node.service_clients().empty());
    const std::string log = out.text();
    EXPECT_TRUE(contains(log, "创建客户端: " + name));
    EXPECT_TRUE(contains(log, "客户端 '" + name + "' 创建失败"));
    EXPECT_TRUE(contains(log, "Waiting for service " + name + " -- timeout!"));

    auto client = node.create_client(name, {.timeout = 0});
    ASSERT_TRUE(client);
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client->call("add", {1, 2}, {}, {.timeout_sec = 0.5}).is_none());
    EXPECT_GT(seconds_since(start), 0.45);
}

TEST(AmbraTopicNames, TheRuleIsTheDdsLibrarysAndARefusalSaysIt) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"SN_1", true}, {"_a", true},      {"a/b", true},   {"/a", true}, {"a//b", true},
        {"A9", true},   {"TX-001", false}, {"1abc", false}, {"9", false}, {"a.b", false},
        {"a b", false}, {"a:b", false},    {"ü", false},    {"", false},  {"TXH1-0001", false},
    };
    Node node("topic_names_node", 0, "FATAL");
    for (const auto& [name, valid] : cases) {
        EXPECT_EQ(ambra::is_valid_topic_name(name), valid) << name;
        if (!name.empty()) {
            // The DDS library itself, asked directly, agrees.
            const dds_entity_t topic =
                dds_create_topic(node.participant(), ambra::StringMessage::type().ops().descriptor,
                                 name.c_str(), nullptr, nullptr);
            EXPECT_EQ(topic >= 0, valid) << name;
            if (topic >= 0) dds_delete(topic);
        }
        if (valid) continue;
        try {
            node.create_publisher<ambra::StringMessage>(name);
            ADD_FAILURE() << "published on " << name;
        } catch (const tavex::ValueError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "'" + name + "' cannot name a topic: " + std::string(ambra::kTopicNameRule));
        }
    }
    // A service's name is a part of its topics' names.
    try {
        node.create_service("TX-001");
        ADD_FAILURE() << "served TX-001";
    } catch (const tavex::ValueError& e) {
        EXPECT_TRUE(contains(e.what(), "'TX-001/request' cannot name a topic: ")) << e.what();
    }
}
