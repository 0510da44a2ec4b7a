/*
 * Tests three helpers. infer_singleton keeps one instance for each type and argument list; it
 * builds the instance on the first request and stores nothing when construction throws. singleton
 * keeps one instance for each type and calls its init with each call's arguments. deprecated wraps
 * a callable or member pointer so that each call sends a DeprecationWarning through the warning
 * sink and passes the arguments, result and exceptions through. WarningLog swaps the process-wide
 * sink in for one test and puts the previous one back. The counters on Engine and Flaky are
 * static, so the counts asserted assume these calls are the first of their kind in the process.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/decorator.h"

namespace tavex {
namespace {

// Captures warnings for the scope of a test.
struct WarningLog {
    // Each warning as (category, text), in the order the sink received them.
    std::vector<std::pair<std::string, std::string>> seen;
    // The sink in place before this log was made; the destructor reinstalls it so later warnings
    // go where they went before.
    WarnSink previous;
    WarningLog() {
        // set_warn_sink returns the sink it replaces; the lambda captures this, so it is only
        // valid until the destructor swaps it out.
        previous = set_warn_sink([this](std::string_view category, std::string_view text) {
            seen.emplace_back(std::string(category), std::string(text));
        });
    }
    ~WarningLog() { set_warn_sink(previous); }
};

struct Engine {
    struct Options {
        bool use_gpu = true;
        std::string size = "144x240";
        // Defaulted equality, so two Options compare field by field.
        bool operator==(const Options&) const = default;
    };
    // Counts every Engine built in the process; caching is judged by how far it rises.
    static inline int constructions = 0;
    Engine() { ++constructions; }
    Engine(int a, int b) : a(a), b(b) { ++constructions; }
    Engine(std::shared_ptr<int> db, Options options) : db(std::move(db)), options(options) {
        ++constructions;
    }
    int a = 0, b = 0;
    std::shared_ptr<int> db;
    Options options;
};

TEST(InferSingleton, KeysOnTheArgumentsInOrder) {
    auto e12 = infer_singleton<Engine>(1, 2);
    EXPECT_EQ(infer_singleton<Engine>(1, 2), e12);
    // Only the first (1, 2) request built an Engine; the second returned the cached one.
    EXPECT_EQ(Engine::constructions, 1);
    auto e21 = infer_singleton<Engine>(2, 1);
    EXPECT_NE(e21, e12);
    EXPECT_EQ(e21->a, 2);
    EXPECT_NE(infer_singleton<Engine>(1, 3), e12);
    // Argument order matters: (1, 2), (2, 1) and (1, 3) make three distinct instances.
    EXPECT_EQ(Engine::constructions, 3);

    // No arguments: one shared instance.
    EXPECT_EQ(infer_singleton<Engine>(), infer_singleton<Engine>());
    // The empty argument list is a key of its own and adds the fourth construction; its second
    // request reuses it.
    EXPECT_EQ(Engine::constructions, 4);
}

TEST(InferSingleton, DifferentOptionsOrDatabasesNeverShare) {
    auto db = std::make_shared<int>(0);
    auto gpu = infer_singleton<Engine>(db, Engine::Options{});
    auto cpu = infer_singleton<Engine>(db, Engine::Options{.use_gpu = false});
    auto small = infer_singleton<Engine>(db, Engine::Options{.size = "96x96"});
    EXPECT_NE(gpu, cpu);
    EXPECT_NE(gpu, small);
    EXPECT_NE(cpu, small);
    // The same database and equal options return the instance cached earlier.
    EXPECT_EQ(infer_singleton<Engine>(db, Engine::Options{.use_gpu = false}), cpu);
    // A newly opened database equals only itself.
    EXPECT_NE(infer_singleton<Engine>(std::make_shared<int>(0), Engine::Options{}), gpu);
}

// Throws on its first construction only, so a retry with the same argument succeeds.
struct Flaky {
    static inline int attempts = 0;
    explicit Flaky(int) {
        if (++attempts == 1) throw std::runtime_error("first construction fails");
    }
};

TEST(InferSingleton, FailedConstructionStoresNothing) {
    EXPECT_THROW(infer_singleton<Flaky>(5), std::runtime_error);
    auto made = infer_singleton<Flaky>(5);
    EXPECT_EQ(infer_singleton<Flaky>(5), made);
    // Two attempts: the one that threw and the one that made `made`; the third request was served
    // from the cache.
    EXPECT_EQ(Flaky::attempts, 2);
}

struct Shared {
    std::vector<std::string> inits;
    // Records the argument before checking it, so a failing "bad" still shows up in inits.
    void init(const std::string& arg) {
        inits.push_back(arg);
        if (arg == "bad") throw std::invalid_argument("bad");
    }
};
struct DerivedShared : Shared {};

TEST(Singleton, OneInstanceInitialisedOnEveryCall) {
    auto a = singleton<Shared>("a");
    auto b = singleton<Shared>("b");
    // Both calls returned one instance, whose init ran once for each call.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->inits, (std::vector<std::string>{"a", "b"}));
    // A failing initialisation keeps the instance; the next call initialises it again.
    EXPECT_THROW(singleton<Shared>("bad"), std::invalid_argument);
    // The instance survives the failed init and is returned again.
    EXPECT_EQ(singleton<Shared>("c"), a);
    EXPECT_EQ(a->inits.back(), "c");
    // A derived class has an instance of its own.
    EXPECT_NE(std::static_pointer_cast<Shared>(singleton<DerivedShared>("d")), a);
}

// Polymorphic like the kit's graph runners.
struct Graph {
    virtual ~Graph() = default;
    int scale = 2;
    // With scale 2, cal_force(1, 2) is 2 * (1 + 2) = 6.
    int cal_force(int x, int y) const { return scale * (x + y); }
};

TEST(Deprecated, WarnsOnEveryCallAndForwardsUnchanged) {
    WarningLog log;
    // deprecated(reason) yields a maker taking the name shown in the warning and the callable to
    // wrap.
    auto old_add = deprecated("Use add2 instead")("add", [](int a, int b) { return a + b; });
    EXPECT_EQ(old_add(2, 3), 5);
    EXPECT_EQ(old_add(-1, 1), 0);
    EXPECT_EQ(old_add.name(), "add");
    ASSERT_EQ(log.seen.size(), 2u);
    EXPECT_EQ(log.seen[0].first, "DeprecationWarning");
    // The text is "函数 ", the name, " 已弃用", then "。" and the reason.
    EXPECT_EQ(log.seen[0].second, "函数 add 已弃用。Use add2 instead");

    // A method gets its object as first argument.
    auto cal_force = deprecated("Use _cal_force_approx instead")("_cal_force", &Graph::cal_force);
    Graph graph;
    // The object comes first, then the method's own arguments: 2 * (1 + 2) = 6.
    EXPECT_EQ(cal_force(graph, 1, 2), 6);
    EXPECT_EQ(log.seen.back().second, "函数 _cal_force 已弃用。Use _cal_force_approx instead");

    // Errors of the wrapped operation pass through.
    auto failing = deprecated()("fail", []() -> int { throw std::out_of_range("x"); });
    EXPECT_THROW(failing(), std::out_of_range);
}

TEST(Deprecated, NoOrEmptyReasonEndsTheMessageWithoutFullStop) {
    for (const std::optional<std::string>& reason :
         {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        // With no reason or an empty one, the message stops right after 已弃用, with no "。".
        EXPECT_EQ(deprecation_message("get_mesh_force", reason), "函数 get_mesh_force 已弃用");
    }
}

}  // namespace
}  // namespace tavex
