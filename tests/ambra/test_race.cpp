// An application thread publishing and calling while another thread shuts the node down, as the
// signal path does: each endpoint refuses with its own message, never with a DDS error. Also
// built under ThreadSanitizer (test_ambra_race_tsan), where any data race fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ambra/node.h"
#include "capture.h"
#include "noisy_frame.h"
#include "utils/archive/lz4frame.h"
#include "utils/errors.h"
#include "utils/pickle/pickle.h"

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

namespace {

std::string encoding(const tavex::Value& v, bool compress) {
    const std::string pickled = tavex::pickle_dumps(v);
    return compress ? tavex::lz4_frame_compress(pickled) : pickled;
}

}  // namespace

// Threads publishing frames at once, each message destroyed by whichever thread comes next: the
// buffers kept for encoding and receiving are never shared, so every message holds exactly its own
// encoding and every frame that arrives is the one sent.
TEST(AmbraRace, PublishersOnSeveralThreadsKeepTheirEncodingsApart) {
    constexpr int kThreads = 3, kFrames = 12;
    const auto frame = [](int thread, int index) {
        const int64_t rows[] = {1500, 250, 70};  // 1.8 MB, 300 KB and 84 KB
        return tavex::Value::dict(
            {{"thread", thread},
             {"index", index},
             {"image", tavex::Value(noisy_frame(rows[(thread + index) % 3],
                                                static_cast<uint32_t>(thread * 100 + index)))}});
    };
    Node node("race_frames", 0, "FATAL");
    const std::string topic = unique_name("race_frames");
    // Shared with the subscriber's thread, which destroy() waits for a bounded time only: a
    // callback still checking a frame (slow under a sanitizer on a busy machine) is waited for
    // below, and later ones do nothing.
    struct Tally {
        std::atomic<int> intact{0}, corrupt{0}, inside{0};
        std::atomic<bool> discovered{false}, stopping{false};
    };
    auto tally = std::make_shared<Tally>();
    std::atomic<int> misencoded{0};
    auto subscriber = node.create_subscriber<ambra::BytesMessage>(
        topic, [tally, frame](const ambra::BytesMessage& m) {
            ++tally->inside;
            if (!tally->stopping) {
                try {
                    const tavex::Value v = m.get_data();
                    const int thread = static_cast<int>(v.at("thread").as_int());
                    if (thread < 0) {
                        tally->discovered = true;
                    } else {
                        const tavex::Value sent =
                            frame(thread, static_cast<int>(v.at("index").as_int()));
                        const bool same = v == sent && *m.data == encoding(sent, m.compress);
                        ++(same ? tally->intact : tally->corrupt);
                    }
                } catch (const std::exception&) {
                    ++tally->corrupt;  // undecodable
                }
            }
            --tally->inside;
        });
    std::atomic<int>& intact = tally->intact;
    std::atomic<int>& corrupt = tally->corrupt;
    std::atomic<bool>& discovered = tally->discovered;
    auto publisher = node.create_publisher<ambra::BytesMessage>(topic);
    ASSERT_TRUE(eventually([&] {
        publisher->publish(ambra::BytesMessage(tavex::Value::dict({{"thread", -1}})));
        return discovered.load();
    }));

    std::mutex handoff_mutex;
    std::vector<ambra::BytesMessage> handoff;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kFrames; ++i) {
                const bool compress = i % 2 == 0;
                const tavex::Value v = frame(t, i);
                ambra::BytesMessage m(v, compress);
                if (*m.data != encoding(v, compress)) ++misencoded;
                publisher->publish(m);
                {
                    std::lock_guard<std::mutex> lock(handoff_mutex);
                    handoff.push_back(std::move(m));
                    if (handoff.size() > 2) handoff.erase(handoff.begin());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    handoff.clear();
    // Best effort may drop frames: wait for one, then give the rest a moment.
    EXPECT_TRUE(eventually([&] { return intact + corrupt > 0; }));
    eventually([&] { return intact + corrupt == kThreads * kFrames; }, 1.0);
    tally->stopping = true;
    subscriber->destroy();
    EXPECT_TRUE(eventually([&] { return tally->inside == 0; }));
    EXPECT_EQ(misencoded, 0);
    EXPECT_EQ(corrupt, 0);
    EXPECT_GT(intact, 0);  // best effort may drop some
}
