// The second process of the cross-process tests. Modes:
//   server NAME        serves "add" on service NAME until SIGTERM
//   publish TOPIC      publishes a mapping holding an array on TOPIC every 20 ms until SIGTERM
//   signal-spin        a context, a node added to it and a shutdown callback; waits in spin()
//   signal-busy        the same, but main() sleeps in a loop of its own
//   signal-unlisted N  a node named N that nobody adds to the context; main() publishes in a loop
//   publish-large T MB P  raw frames of MB megabytes (large_frame.h) on topic T every P ms
//   master IP          node and service "master_IP" answering "system_info" and "launch_sensor"
//   publish-string|publish-int|publish-bytes TOPIC
//                      publishes "hello" / 7 / a mapping with a 40x40 array every 50 ms
//   publish-foreign TOPIC
//                      publishes a payload naming a class no reader allows, every 50 ms
// AMBRA_PEER_DOMAIN picks the domain (default 0); AMBRA_PEER_NODE names the node of "server".
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "ambra/context.h"
#include "ambra/node.h"
#include "large_frame.h"

using tavex::Value;

namespace {

void ready() { std::cout << "READY" << std::endl; }

Value frame() {
    tavex::NdArray image(tavex::DType::U8, {2, 3, 3});
    for (std::size_t i = 0; i < image.size(); ++i)
        image.ptr<uint8_t>()[i] = static_cast<uint8_t>(i);
    tavex::Dict d;
    d.items.emplace_back(Value("image"), Value(image));
    d.items.emplace_back(Value("stamp"), Value(1.5));
    return Value(std::move(d));
}

int peer_domain() {
    const char* domain = std::getenv("AMBRA_PEER_DOMAIN");
    return domain ? std::atoi(domain) : 0;
}

std::string peer_node_name(const std::string& fallback) {
    const char* name = std::getenv("AMBRA_PEER_NODE");
    return name ? name : fallback;
}

Value system_info() {
    tavex::Dict sensors;
    sensors.items.emplace_back(Value("传感器A"), Value("Halo 700x400"));
    sensors.items.emplace_back(Value("LongSensorName1"), Value(3));
    tavex::Dict reply;
    reply.items.emplace_back(Value("sensor_dict"), Value(std::move(sensors)));
    reply.items.emplace_back(Value("cams"), Value::list({0, 2}));
    reply.items.emplace_back(Value("tavexsdk_ver"), Value("1.7.0"));
    reply.items.emplace_back(Value("tavexclasp_ver"), Value());
    return Value(std::move(reply));
}

// Publishes one message every 50 ms until the context shuts down.
template <class M>
int publish_until_stopped(const std::string& topic, const M& message) {
    ambra::init("INFO");
    auto node = std::make_shared<ambra::Node>("peer_publisher", peer_domain());
    ambra::Context::instance().add_node(node);
    auto publisher = node->create_publisher<M>(topic);
    ready();
    while (ambra::ok()) {
        publisher->publish(message);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string name = argc > 2 ? argv[2] : "";
    if (mode == "server") {
        ambra::init("INFO");
        auto node = std::make_shared<ambra::Node>(peer_node_name("peer_server"), peer_domain());
        ambra::Context::instance().add_node(node);
        auto server = node->create_service(name);
        server->register_callback("add", [](const std::vector<Value>& args, const tavex::Dict&) {
            return Value(args.at(0).as_int() + args.at(1).as_int());
        });
        ready();
        ambra::spin();
        return 0;
    }
    if (mode == "publish") {
        ambra::init("INFO");
        auto node = std::make_shared<ambra::Node>("peer_publisher");
        ambra::Context::instance().add_node(node);
        auto publisher = node->create_publisher<ambra::BytesMessage>(name);
        ready();
        while (ambra::ok()) {
            publisher->publish(ambra::BytesMessage(frame()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }
    if (mode == "signal-spin" || mode == "signal-busy") {
        ambra::init("INFO", [] { std::cout << "shutdown callback ran" << std::endl; });
        auto node = std::make_shared<ambra::Node>("peer_node");
        ambra::Context::instance().add_node(node);
        if (mode == "signal-spin") {
            // READY once main() waits in spin(): a signal before it would end the process the
            // way it does outside spin().
            std::thread([] {
                while (!ambra::detail::in_spin())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ready();
            }).detach();
            ambra::spin();
            std::cout << "main returns" << std::endl;
            return 0;
        }
        ready();
        while (true) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (mode == "publish-large") {
        ambra::init("INFO");
        auto node = std::make_shared<ambra::Node>("peer_large_publisher");
        ambra::Context::instance().add_node(node);
        auto publisher = node->create_publisher<ambra::PureBytesMessage>(name);
        ambra::PureBytesMessage frame(large_frame(std::stoul(argv[3]) * 1000000));
        const auto period = std::chrono::milliseconds(std::stoi(argv[4]));
        ready();
        for (int64_t sequence = 0; ambra::ok(); ++sequence) {
            set_frame_sequence(*frame.data, sequence);
            publisher->publish(frame);
            std::this_thread::sleep_for(period);
        }
        return 0;
    }
    if (mode == "signal-unlisted") {
        ambra::init("INFO");
        ambra::Node node(name);
        auto publisher = node.create_publisher<ambra::StringMessage>(name + "_topic");
        ready();
        // Publishes until the signal path shuts the node down under it.
        while (true) {
            publisher->publish(ambra::StringMessage("tick"));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (mode == "master") {
        ambra::init("INFO");
        const std::string master = "master_" + name;
        auto node = std::make_shared<ambra::Node>(master, peer_domain());
        ambra::Context::instance().add_node(node);
        auto server = node->create_service(master);
        server->register_callback("system_info", [](const std::vector<Value>&, const tavex::Dict&) {
            return system_info();
        });
        server->register_callback("launch_sensor", [](const std::vector<Value>&,
                                                      const tavex::Dict&) { return Value(true); });
        ready();
        ambra::spin();
        return 0;
    }
    if (mode == "publish-string") return publish_until_stopped(name, ambra::StringMessage("hello"));
    if (mode == "publish-int") return publish_until_stopped(name, ambra::IntMessage(7));
    if (mode == "publish-bytes") {
        tavex::NdArray image(tavex::DType::U8, {40, 40});
        for (std::size_t i = 0; i < image.size(); ++i) image.ptr<uint8_t>()[i] = i % 10;
        tavex::Dict d;
        d.items.emplace_back(Value("image"), Value(image));
        return publish_until_stopped(name, ambra::BytesMessage(Value(std::move(d))));
    }
    if (mode == "publish-foreign") {
        // A member of a class no reader here allows: the payload is refused on arrival.
        return publish_until_stopped(
            name, ambra::BytesMessage(Value::enum_member("evil.Payload", "RUN", 1)));
    }
    std::cerr << "unknown mode\n";
    return 2;
}
