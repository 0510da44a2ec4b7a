// An application thread publishing and calling while another thread shuts the node down, as the
// signal path does: each endpoint refuses with its own message, never with a DDS error. Also
// built under ThreadSanitizer (test_ambra_race_tsan), where any data race fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ambra/node.h"
#include "capture.h"
#include "utils/errors.h"

using ambra::Node;

TEST(AmbraRace, EndpointsUsedWhileTheNodeShutsDownRefuseCleanly) {
    const std::string service = unique_name("race_svc");
    for (int round = 0; round < 10; ++round) {
        Node node("race_node", 0, "FATAL");
        auto publisher = node.create_publisher<ambra::StringMessage>(unique_name("race"));
        auto client = node.create_client(service, {.timeout = 0});
        std::atomic<int> running{0};
        std::string publish_refusal, call_refusal;
        std::thread publishing([&] {
            ++running;
            try {
                for (;;) publisher->publish(ambra::StringMessage("frame"));
            } catch (const std::exception& e) {
                publish_refusal = e.what();
            }
        });
        std::thread calling([&] {
            ++running;
            try {
                for (;;) client->call("add", {1, 2}, {}, {.timeout_sec = 0});
            } catch (const std::exception& e) {
                call_refusal = e.what();
            }
        });
        while (running < 2) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
        node.shutdown();
        publishing.join();
        calling.join();
        EXPECT_EQ(publish_refusal, "Publisher 已被销毁") << round;
        EXPECT_EQ(call_refusal, "ServiceClient 已被销毁") << round;
    }
}
