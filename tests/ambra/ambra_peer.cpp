// The second process of the cross-process tests. Modes:
//   server NAME        serves "add" on service NAME until SIGTERM
//   publish TOPIC      publishes a mapping holding an array on TOPIC every 20 ms until SIGTERM
//   signal-spin        a context, a node added to it and a shutdown callback; waits in spin()
//   signal-busy        the same, but main() sleeps in a loop of its own
//   signal-unlisted N  a node named N that nobody adds to the context; main() publishes in a loop
//   publish-large T MB P  raw frames of MB megabytes (large_frame.h) on topic T every P ms
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string name = argc > 2 ? argv[2] : "";
    if (mode == "server") {
        ambra::init("INFO");
        auto node = std::make_shared<ambra::Node>("peer_server");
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
        ready();
        if (mode == "signal-spin") {
            ambra::spin();
            std::cout << "main returns" << std::endl;
            return 0;
        }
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
    std::cerr << "unknown mode\n";
    return 2;
}
