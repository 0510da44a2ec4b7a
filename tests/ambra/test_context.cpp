#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "ambra/context.h"
#include "ambra/event.h"
#include "ambra/ip_tool.h"
#include "capture.h"
#include "utils/errors.h"

using tavex::Value;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A node as the context sees it.
struct FakeNode : ambra::Shutdownable {
    explicit FakeNode(std::string n, std::function<void()> on_shutdown = nullptr)
        : node_name(std::move(n)), hook(std::move(on_shutdown)) {}
    const std::string& name() const override { return node_name; }
    void shutdown() override {
        ++shutdowns;
        if (hook) hook();
    }
    std::string node_name;
    std::function<void()> hook;
    int shutdowns = 0;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto pos = line.find("]: ");
        out.push_back(pos == std::string::npos ? line : line.substr(pos + 3));
    }
    return out;
}

}  // namespace

// Each test runs in a process of its own, so every test starts with a fresh context.

TEST(AmbraContext, OneInstanceShutsDownOnceInOrder) {
    CaptureStdout out;
    ambra::Context& context = ambra::Context::instance();
    EXPECT_EQ(&context, &ambra::Context::instance());
    EXPECT_TRUE(ambra::ok());
    std::vector<std::string> order;
    auto node = std::make_shared<FakeNode>("n1", [&] { order.push_back("node"); });
    context.add_node(node);
    context.add_node(node);  // listed once
    context.register_shutdown_callback([&] { throw tavex::ValueError("first failed"); });
    context.register_shutdown_callback([&] {
        order.push_back("second");
        // Registered during the walk: runs in this same walk.
        ambra::Context::instance().register_shutdown_callback([&] { order.push_back("late"); });
    });
    auto failing = std::make_shared<FakeNode>("n2", [] { throw tavex::RuntimeError("stuck"); });
    context.add_node(failing);
    // A node that removes itself during the walk does not disturb it.
    std::shared_ptr<FakeNode> self_removing;
    self_removing = std::make_shared<FakeNode>("n3", [&] { context.remove_node(self_removing); });
    context.add_node(self_removing);
    context.remove_node(std::make_shared<FakeNode>("stranger"));

    ambra::shutdown();
    ambra::shutdown();  // nothing more
    EXPECT_FALSE(ambra::ok());
    EXPECT_FALSE(ambra::Context::instance().ok());
    EXPECT_EQ(order, (std::vector<std::string>{"second", "late", "node"}));
    EXPECT_EQ(node->shutdowns, 1);
    EXPECT_EQ(self_removing->shutdowns, 1);
    EXPECT_EQ(lines_of(out.text()),
              (std::vector<std::string>{"正在关闭 Ambra...", "关闭回调函数出错: first failed",
                                        "关闭节点 n2 时出错: stuck", "Ambra 已关闭"}));
    // Every line of the context comes at INFO through the "ambra" logger.
    EXPECT_TRUE(contains(out.text(), "[INFO] ["));
    EXPECT_TRUE(contains(out.text(), "[ambra]: 关闭节点 n2 时出错: stuck"));
}

TEST(AmbraContext, InitRegistersItsCallbackEachTime) {
    CaptureStdout out;
    int calls = 0;
    auto callback = [&] { ++calls; };
    ambra::init("INFO", callback);
    ambra::init("INFO", callback);
    ambra::init();
    ambra::shutdown();
    EXPECT_EQ(calls, 2);
}

TEST(AmbraContext, SpinReturnsOnceTheContextIsShutDown) {
    CaptureStdout out;
    ambra::init();
    std::atomic<bool> shutting_down{false};
    std::thread stopper([&] {
        sleep_ms(300);
        shutting_down = true;
        ambra::shutdown();
    });
    const auto start = Clock::now();
    ambra::spin();
    EXPECT_TRUE(shutting_down);  // spin() held until the shutdown
    EXPECT_GT(seconds_since(start), 0.25);
    stopper.join();
    EXPECT_FALSE(ambra::ok());
}

// Only lower bounds: how soon a pacing sleep returns depends on how busy the machine is.
TEST(AmbraRate, PacesToItsPeriod) {
    for (double f : {0.0, -5.0}) {
        ambra::Rate off(f);
        EXPECT_EQ(off.period(), 0.0);
        const auto start = Clock::now();
        off.sleep();
        EXPECT_TRUE(well_before_timeout(start)) << f;  // no pacing, no endless sleep
    }
    const auto start = Clock::now();  // before the rate: it counts from its construction
    ambra::Rate rate = ambra::create_rate(10);
    EXPECT_DOUBLE_EQ(rate.frequency(), 10.0);
    EXPECT_DOUBLE_EQ(rate.period(), 0.1);
    rate.sleep();
    EXPECT_GE(seconds_since(start), 0.099);
    // Each return starts the next period.
    for (int i = 2; i <= 3; ++i) {
        rate.sleep();
        EXPECT_GE(seconds_since(start), 0.1 * i - 0.001);
    }
}

TEST(AmbraTimer, CallsPeriodicallyAndStops) {
    std::atomic<int> calls{0};
    ambra::Timer idle(
        50, [&] { ++calls; }, /*start=*/false);
    EXPECT_FALSE(idle.alive());
    idle.stop();
    sleep_ms(100);
    EXPECT_EQ(calls, 0);

    // The first call comes at once, not one interval (here two minutes) later.
    ambra::Timer slow(120000, [&] { ++calls; });
    EXPECT_TRUE(slow.alive());
    EXPECT_TRUE(eventually([&] { return calls == 1; }));
    slow.stop();
    EXPECT_TRUE(eventually([&] { return !slow.alive(); }));
    EXPECT_EQ(calls, 1);

    // Then one call per interval at most.
    calls = 0;
    const auto start = Clock::now();
    ambra::Timer timer(100, [&] { ++calls; });
    EXPECT_TRUE(eventually([&] { return calls >= 3; }));
    const int seen = calls;
    EXPECT_LE(seen, 1 + static_cast<int>(seconds_since(start) / 0.1));
    timer.start();  // no second worker
    timer.stop();
    EXPECT_TRUE(eventually([&] { return !timer.alive(); }));
    const int after = calls;
    sleep_ms(200);
    EXPECT_EQ(calls, after);
    // A new start makes a new worker, with the delay again.
    timer.start();
    EXPECT_TRUE(timer.alive());
    timer.stop();
}

TEST(AmbraTimer, DelayAndStopDuringTheDelay) {
    std::atomic<int> calls{0};
    const auto start = Clock::now();
    std::atomic<double> first_at{-1};
    ambra::Timer timer(
        120000,
        [&] {
            if (calls++ == 0) first_at = seconds_since(start);
        },
        true, 300);
    EXPECT_TRUE(eventually([&] { return calls > 0; }));
    timer.stop();
    EXPECT_EQ(calls, 1);
    EXPECT_GE(first_at, 0.299);

    // A delay of ten minutes: the worker ends long before it only if the stop cut the delay.
    ambra::Timer never(
        10, [&] { ++calls; }, true, 600000);
    never.stop();
    EXPECT_TRUE(eventually([&] { return !never.alive(); }));
    EXPECT_EQ(calls, 1);
}

TEST(AmbraTimer, SlowAndFailingCallbacks) {
    CaptureStdout out;
    std::vector<double> starts;
    std::mutex m;
    const auto t0 = Clock::now();
    {
        ambra::Timer slow(100, [&] {
            {
                std::lock_guard<std::mutex> lock(m);
                starts.push_back(seconds_since(t0));
            }
            sleep_ms(150);
        });
        EXPECT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(m);
            return starts.size() >= 3;
        }));
        slow.stop();
    }
    std::lock_guard<std::mutex> lock(m);
    ASSERT_GE(starts.size(), 3u);
    for (std::size_t i = 1; i < starts.size(); ++i) {
        EXPECT_GE(starts[i] - starts[i - 1], 0.149);  // never overlapping
    }
    std::atomic<int> failures{0};
    ambra::Timer failing(20, [&] {
        ++failures;
        throw tavex::ValueError("tick failed");
    });
    EXPECT_TRUE(eventually([&] { return failures >= 3; }));
    failing.stop();
    EXPECT_TRUE(contains(out.text(), "Timer callback error: tick failed\n"));
}

TEST(AmbraTimer, StopFromItsOwnCallback) {
    std::atomic<int> calls{0};
    std::shared_ptr<ambra::Timer> timer;
    timer = std::make_shared<ambra::Timer>(
        10,
        [&] {
            ++calls;
            timer->stop();
        },
        false);
    timer->start();
    EXPECT_TRUE(eventually([&] { return !timer->alive(); }));
    EXPECT_EQ(calls, 1);
}

// The callback stays stuck until the test lets it go, so the bounded wait is what ends the stop.
TEST(AmbraTimer, WaitsForAStuckCallbackOnceAndAtMostOneSecond) {
    for (bool stop_first : {true, false}) {
        // 1 while the callback is stuck, 2 once it has returned; shared, since it outlives the
        // timer, as does the gate that holds it.
        auto phase = std::make_shared<std::atomic<int>>(0);
        auto gate = std::make_shared<ambra::Event>();
        auto timer = std::make_unique<ambra::Timer>(10, [phase, gate] {
            if (phase->exchange(1) != 0) return;
            gate->wait(kPatience);
            *phase = 2;
        });
        ASSERT_TRUE(eventually([&] { return *phase == 1; }));
        const auto start = Clock::now();
        if (stop_first) timer->stop();
        timer.reset();
        EXPECT_GE(seconds_since(start), 0.99) << stop_first;
        EXPECT_EQ(*phase, 1) << stop_first;  // it came back without the callback
        gate->set();
        EXPECT_TRUE(eventually([&] { return *phase == 2; }));  // it ends on its own
    }
}

TEST(AmbraWait, AcceptedResultsAndProgressLines) {
    {
        // Only None and False mean "not yet"; every other value ends the wait and is returned.
        for (const Value& accepted : {Value(0), Value(""), Value::list(), Value(true)}) {
            CaptureStdout out;
            EXPECT_EQ(ambra::wait_for_condition([&] { return accepted; }), accepted);
            EXPECT_TRUE(contains(out.text(), "\rWaiting -- done!" + std::string(40, ' ') + "\n"));
        }
    }
    {
        CaptureStdout out;
        int polls = 0;
        const Value result =
            ambra::wait_for_condition([&] { return ++polls < 3 ? Value(false) : Value("ready"); },
                                      {.desc = "Job", .timeout = kLongTimeout, .interval = 0.01});
        EXPECT_EQ(result, Value("ready"));
        EXPECT_EQ(polls, 3);
        const std::string bar = "\rJob: |" + [] {
            std::string s;
            for (int i = 0; i < 30; ++i) s += "\u2591";
            return s;
        }() + "| 0%";
        EXPECT_TRUE(contains(out.text(), bar));
    }
    {
        CaptureStdout out;
        int polls = 0;
        const auto start = Clock::now();
        const Value result = ambra::wait_for_condition(
            [&] {
                ++polls;
                return Value();
            },
            {.timeout = 0.3, .interval = 0.05, .bar_len = 10});
        EXPECT_EQ(result, Value(false));
        EXPECT_GT(seconds_since(start), 0.3);
        // A poll every 50 ms at most, until one past the time-out (how many: as busy as the
        // machine is).
        EXPECT_GE(polls, 2);
        EXPECT_LE(polls, 8);
        const std::string text = out.text();
        EXPECT_TRUE(contains(text, "\rWaiting -- timeout!" + std::string(40, ' ') + "\n"));
        EXPECT_TRUE(contains(text, "| 100%") || contains(text, "| 9"));  // capped, never above 100
        EXPECT_FALSE(contains(text, "| 10%\r") && contains(text, "| 101%"));
    }
    {
        // A zero time-out shows the dot display and gives up after the first poll past zero.
        CaptureStdout out;
        int polls = 0;
        EXPECT_EQ(ambra::wait_for_condition(
                      [&] {
                          ++polls;
                          return Value();
                      },
                      {.timeout = 0.0, .interval = 0.01}),
                  Value(false));
        EXPECT_LE(polls, 2);
        EXPECT_TRUE(contains(out.text(), "\rWaiting: |" + std::string(30, ' ') + "|"));
    }
    {
        CaptureStdout out;
        EXPECT_EQ(
            ambra::wait_for_condition([] { return Value(); }, {.timeout = 0.05, .quiet = true}),
            Value(false));
        EXPECT_EQ(out.text(), "");
    }
}

// Two dots a second in a bar of 30 cells. Each line is checked against the times around it: it was
// drawn after the poll before it returned and before its own poll began.
TEST(AmbraWait, DotDisplayWithoutTimeOut) {
    CaptureStdout out;
    const auto start = Clock::now();
    std::vector<Clock::time_point> polled;  // when each poll began
    ambra::wait_for_condition(
        [&] {
            polled.push_back(Clock::now());
            return polled.size() == 27 ? Value(1) : Value();
        },
        {.interval = 0.1});
    std::vector<std::string> bars;
    const std::string text = out.text();
    for (std::size_t at = text.find("\rWaiting: |"); at != std::string::npos;
         at = text.find("\rWaiting: |", at + 1)) {
        bars.push_back(text.substr(at + 10, 32));
    }
    ASSERT_EQ(bars.size(), polled.size());
    const auto half_seconds = [](Clock::duration d) {
        return static_cast<int>(2 * std::chrono::duration<double>(d).count());
    };
    bool five_or_more = false;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const int dots = static_cast<int>(bars[i].find_first_not_of('.', 1)) - 1;
        EXPECT_EQ(bars[i], "|" + std::string(dots, '.') + std::string(30 - dots, ' ') + "|") << i;
        const int most = half_seconds(polled[i] - start);
        const int least = i == 0 ? 0 : half_seconds(polled[i - 1] - polled[0]);
        if (most >= 30) break;  // the dots have come round
        EXPECT_GE(dots, least) << i;
        EXPECT_LE(dots, most) << i;
        five_or_more |= dots >= 5;
    }
    // 26 pauses of 0.1 s at least: 2.6 s, five dots, unless the dots came round first.
    EXPECT_TRUE(five_or_more || half_seconds(polled.back() - start) >= 30);
}

TEST(AmbraSuppressStderr, SilencesDescriptorTwoAndRestoresIt) {
    char path[] = "/tmp/ambra_stderr_XXXXXX";
    const int capture = ::mkstemp(path);
    const int saved = ::dup(2);
    ::dup2(capture, 2);
    {
        auto guard = ambra::suppress_stderr();
        ::write(2, "hidden", 6);
    }
    try {
        auto guard = ambra::suppress_stderr();
        throw tavex::RuntimeError("inside");
    } catch (const tavex::RuntimeError&) {
    }
    ::write(2, "shown", 5);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(capture);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(path);
    EXPECT_EQ(text, "shown");
}

// The socket buffers the generated configuration asks for, so that frames of several megabytes
// arrive whole (their delivery is measured by the two-process test and bench_ambra).
const std::string kInternal =
    "    <Internal>\n"
    "        <SocketReceiveBufferSize max=\"16MiB\"/>\n"
    "        <SocketSendBufferSize max=\"16MiB\"/>\n"
    "    </Internal>\n";

// The network-interface configuration, on a scripted interface list and without a participant.
struct NetConfigTest : ::testing::Test {
    struct Fake : ambra::NetPlatform {
        std::vector<ambra::IfAddrs> list;
        std::vector<ambra::IfAddrs> if_addrs() override { return list; }
        ambra::IfStats if_stats() override {
            ambra::IfStats s;
            for (auto& i : list) s[i.name] = {true};
            return s;
        }
    };
    std::shared_ptr<Fake> fake = std::make_shared<Fake>();
    fs::path home;
    bool probe_result = true;
    int probes = 0;

    void SetUp() override {
        char tmpl[] = "/tmp/ambra_cfg_XXXXXX";
        home = ::mkdtemp(tmpl);
        ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        ::unsetenv("CYCLONEDDS_URI");
        ambra::set_net_platform(fake);
        ambra::detail::set_domain_probe([this] {
            ++probes;
            return probe_result;
        });
    }
    void TearDown() override {
        ambra::set_net_platform(nullptr);
        ambra::detail::set_domain_probe(nullptr);
        fs::permissions(home, fs::perms::owner_all);
        fs::remove_all(home);
    }
    void add(const std::string& name, const std::string& ip, const std::string& mac) {
        fake->list.push_back(
            {name, {{ambra::IfAddress::Family::Link, mac}, {ambra::IfAddress::Family::IPv4, ip}}});
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static std::string uri() {
        const char* u = std::getenv("CYCLONEDDS_URI");
        return u ? u : "";
    }
};

TEST_F(NetConfigTest, DocumentForOneAdapter) {
    add("eth0", "192.168.1.20", "aa:bb:cc:dd:ee:ff");
    CaptureStdout out;
    ambra::setup_multi_net_interface();
    const std::string expected =
        "<?xml version=\"1.0\"?>\n<CycloneDDS>\n<Domain>\n    <General>\n    <Interfaces>\n"
        "        <NetworkInterface name=\"eth0\"/>    \n"
        "    </Interfaces>\n    </General>\n" +
        kInternal + "</Domain>\n</CycloneDDS>\n";
    EXPECT_EQ(uri(), ambra::cyclonedds_config_path());
    EXPECT_EQ(ambra::cyclonedds_config_path(), (home / "tavexsdk/ambra/cyclonedds.xml").string());
    EXPECT_EQ(read(uri()), expected);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(probes, 1);
    // The folder and the file are the user's own.
    EXPECT_EQ(fs::status(home / "tavexsdk/ambra").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(uri()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(NetConfigTest, NoAdapterAndSelections) {
    ambra::setup_multi_net_interface();
    EXPECT_EQ(read(uri()),
              "<?xml version=\"1.0\"?>\n<CycloneDDS>\n<Domain>\n    <General>\n    <Interfaces>\n"
              "    \n    </Interfaces>\n    </General>\n" +
                  kInternal + "</Domain>\n</CycloneDDS>\n");

    add("eth0", "192.168.1.20", "aa:bb:cc:dd:ee:ff");
    add("wlan0", "10.0.0.5", "aa:bb:cc:dd:ee:01");
    for (const auto& [selection, printed] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"eth0", "eth9"}, "指定的网卡在可用网卡中不存在: {'eth9'}\n"},
             {{"192.168.1.20"}, "指定的网卡在可用网卡中不存在: {'192.168.1.20'}\n"},
             {{}, ""}}) {
        CaptureStdout out;
        ambra::setup_multi_net_interface(selection);
        EXPECT_EQ(out.text(), printed);
        const std::string doc = read(uri());
        const bool all = selection.empty();
        EXPECT_EQ(contains(doc, "name=\"eth0\""), all || selection[0] == "eth0");
        EXPECT_EQ(contains(doc, "name=\"wlan0\""), all);
    }
}

TEST_F(NetConfigTest, NamesAreEscapedAndWrittenAsUtf8) {
    add("we\"ird<&>'", "192.168.1.20", "aa:bb:cc:dd:ee:ff");
    add("网卡", "192.168.1.21", "aa:bb:cc:dd:ee:01");
    ambra::setup_multi_net_interface();
    const std::string doc = read(uri());
    EXPECT_TRUE(contains(doc, "<NetworkInterface name=\"we&quot;ird&lt;&amp;&gt;&apos;\"/>"));
    EXPECT_TRUE(contains(doc, "<NetworkInterface name=\"网卡\"/>"));
}

TEST_F(NetConfigTest, FailedTestRemovesTheVariableButKeepsTheFile) {
    add("eth0", "192.168.1.20", "aa:bb:cc:dd:ee:ff");
    ::setenv("CYCLONEDDS_URI", "earlier", 1);
    probe_result = false;
    ambra::setup_multi_net_interface();
    EXPECT_EQ(std::getenv("CYCLONEDDS_URI"), nullptr);
    EXPECT_TRUE(fs::exists(ambra::cyclonedds_config_path()));
}

TEST_F(NetConfigTest, UnwritableFolderFallsBackToATemporaryFile) {
    add("eth0", "192.168.1.20", "aa:bb:cc:dd:ee:ff");
    // No one, root included, may make folders in /sys.
    ::setenv("XDG_CONFIG_HOME", "/sys", 1);
    ::setenv("TMPDIR", home.c_str(), 1);
    ambra::setup_multi_net_interface();
    ::unsetenv("TMPDIR");
    const fs::path written = uri();
    EXPECT_EQ(written.parent_path(), home);
    EXPECT_EQ(written.extension(), ".xml");
    EXPECT_TRUE(contains(read(written), "<NetworkInterface name=\"eth0\"/>"));
}

TEST_F(NetConfigTest, ALinkInPlaceOfTheFileIsNotFollowed) {
    add("eth0", "192.168.1.20", "aa:bb:cc:dd:ee:ff");
    const fs::path target = home / "victim";
    std::ofstream(target) << "keep";
    fs::create_directories(fs::path(ambra::cyclonedds_config_path()).parent_path());
    fs::create_symlink(target, ambra::cyclonedds_config_path());
    ::setenv("CYCLONEDDS_URI", "earlier", 1);
    EXPECT_THROW(ambra::setup_multi_net_interface(), tavex::OSError);
    EXPECT_EQ(read(target), "keep");
    EXPECT_EQ(uri(), "earlier");
    EXPECT_EQ(probes, 0);
}

TEST(AmbraEvent, WaitsThatAreNoDurationOrBeyondADay) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, Clock::duration>> cases = {
        {std::nan(""), {}},
        {-1.0, {}},
        {0.0, {}},
        {0.25, milliseconds(250)},
        {90000.0, seconds(86400)},
        {1e300, seconds(86400)},
        {inf, seconds(86400)},
    };
    for (const auto& [s, expected] : cases) EXPECT_EQ(ambra::wait_duration(s), expected) << s;
    ambra::Event event;
    const auto start = Clock::now();
    EXPECT_FALSE(event.wait(std::nan("")));
    event.set();
    EXPECT_TRUE(event.wait(1e300));
    EXPECT_TRUE(well_before_timeout(start));  // neither wait lasted
}
