// The `ambra` tool run as a program against peer processes over loopback DDS. The tool writes a
// DDS configuration for every interface that is up, so these tests run only where loopback is
// the only one (the test command's private network namespace); elsewhere they skip.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "../support/ctest_env.h"
#include "capture.h"
#include "loopback_only.h"
#include "process.h"

namespace fs = std::filesystem;

namespace {

// Fixture for running the tool and peer programs side by side. Each test gets a temporary config
// home, a name prefix and a DDS domain. The domain is 1 + pid % 230, so it falls in 1..230; for
// example, pid 1000 gives 1000 % 230 = 80, so domain 81.
struct AmbraTool : ::testing::Test {
    fs::path home;
    // The listing test passes this prefix to -f and expects exactly one node, so node, service and
    // topic names all start with it.
    std::string pfx = unique_name("cli");
    // A domain of this test's own, so that other tests' nodes do not show up.
    int domain = 1 + static_cast<int>(::getpid() % 230);

    void SetUp() override {
        // The skip comes before mkdtemp, so a skipped test leaves home empty and TearDown removes
        // nothing.
        if (!only_loopback_is_up()) {
            GTEST_SKIP() << "an interface besides loopback is up; run inside the test namespace";
        }
        char tmpl[] = "/tmp/ambra_cli_home_XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place, which is why tmpl is a writable array
        // rather than a literal.
        home = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        if (!home.empty()) fs::remove_all(home);
    }

    // The tool and the peers share this environment. XDG_CONFIG_HOME points the written
    // configuration into the temporary home, which is where ExitCodes looks for it. The peer
    // learns the domain from AMBRA_PEER_DOMAIN, while the tool gets it from -d.
    std::map<std::string, std::string> env() const {
        return {{"XDG_CONFIG_HOME", home.string()},
                {"TZ", "UTC"},
                {"LC_ALL", "C.UTF-8"},
                {"AMBRA_PEER_DOMAIN", std::to_string(domain)}};
    }
    std::unique_ptr<ChildProcess> ambra(std::vector<std::string> args) const {
        // The domain option goes in front of the caller's arguments. For example, {"topic","-e",x}
        // becomes {"-d","81","topic","-e",x}, and an empty list becomes just {"-d","81"}, which
        // ExitCodes expects to print help.
        args.insert(args.begin(), {"-d", std::to_string(domain)});
        return std::make_unique<ChildProcess>(tavex::testing::ctest_path("AMBRA_CLI"), args, env());
    }
    // Returns only after the peer prints READY, so the tool never starts before its peer is
    // serving. The check is EXPECT rather than ASSERT because ASSERT macros can only be used in
    // functions returning void.
    std::unique_ptr<ChildProcess> peer(const std::vector<std::string>& args,
                                       const std::string& node_name = "") const {
        auto vars = env();
        // An empty node name leaves AMBRA_PEER_NODE unset.
        if (!node_name.empty()) vars["AMBRA_PEER_NODE"] = node_name;
        auto p =
            std::make_unique<ChildProcess>(tavex::testing::ctest_path("AMBRA_PEER"), args, vars);
        EXPECT_TRUE(p->wait_for("READY"));
        return p;
    }
};

// The row of 80 '=' that frames the listing's heading.
const std::string kEquals80(80, '=');

}  // namespace

TEST_F(AmbraTool, ListingShowsAPeerWithItsService) {
    const std::string service = pfx + "_svc";
    auto server = peer({"server", service}, pfx + "_srv");
    auto tool = ambra({"-a", "-q", "-t", "1.5", "-f", pfx});
    ASSERT_EQ(tool->wait(kPatience), 0) << tool->err();
    const std::string out = tool->out();
    // rfind(prefix, 0) == 0 is a starts-with test: the output must open with the framed heading.
    EXPECT_EQ(out.rfind(kEquals80 + "\nAmbra 网络节点信息\n" + kEquals80 + "\n", 0), 0u) << out;
    // The final $ makes this node block the last thing printed. \x1b[32m and \x1b[0m are the
    // colour escapes around the name, and the port may be any number.
    EXPECT_TRUE(std::regex_search(out, std::regex("\n1\\. \x1b\\[32mNode: " + pfx +
                                                  "_srv\x1b\\[0m \\(udp/127\\.0\\.0\\.1:"
                                                  "\\d+\\)\n  Services:\n    - " +
                                                  service + ": \\[add\\]\n\n$")))
        << out;
    // A second numbered entry would mean a foreign node got past the prefix filter.
    EXPECT_FALSE(contains(out, "2. "));
}

TEST_F(AmbraTool, InfoReportsTheSensorServingNodes) {
    // The peer is started without a node name, yet it is expected to appear as master_ followed by
    // the prefix.
    const std::string master = "master_" + pfx;
    auto server = peer({"master", pfx});
    auto tool = ambra({"-i", "-q", "-t", "1.5"});
    ASSERT_EQ(tool->wait(kPatience), 0) << tool->err();
    const std::string dashes = " " + std::string(48, '-');
    const std::string report = dashes +
                               "\n  版本信息:\n"
                               "    - tavexsdk version: 1.7.0\n"
                               "    - tavexclasp version: None\n" +
                               dashes +
                               "\n  传感器列表:\n"
                               "    - 传感器A      : Halo 700x400\n"
                               "    - LongSensorName1: 3\n" +
                               dashes +
                               "\n  其它设备状态:\n"
                               "    - /dev/video0\n"
                               "    - /dev/video2\n" +
                               std::string(50, '=') + "\n";
    const std::string out = tool->out();
    std::smatch head;
    // The captured head covers the banner and the node line, whose port varies. Everything after
    // it must equal the report exactly.
    ASSERT_TRUE(std::regex_search(out, head,
                                  std::regex("^={50}\n 1\\. \x1b\\[32m" + master +
                                             "\x1b\\[0m \\(udp/127\\.0\\.0\\.1:\\d+\\)\n")))
        << out;
    EXPECT_EQ(out.substr(static_cast<std::size_t>(head.length(0))), report);
}

TEST_F(AmbraTool, ServiceCallWithTypedArguments) {
    const std::string service = pfx + "_svc";
    auto server = peer({"server", service});
    auto tool = ambra({"service", "-n", service, "-c", "add:=2,3"});
    ASSERT_EQ(tool->wait(kPatience), 0) << tool->err();
    // "add:=2,3" is echoed as the parameter list [2, 3], and the peer's response is 5.
    EXPECT_EQ(tool->out(), "调用服务: " + service + "\n动作: add\n参数: [2, 3]\n" +
                               std::string(40, '-') + "\n响应:  5\n");

    // A conversion error stops the command before the call; the tool still ends normally.
    auto bad = ambra({"service", "-n", service, "-c", "add:=99999999999999999999"});
    ASSERT_EQ(bad->wait(kPatience), 0);
    EXPECT_TRUE(contains(bad->out(), "错误: ")) << bad->out();
    EXPECT_FALSE(contains(bad->out(), "调用服务"));

    // No such service: the call's wait for it runs out.
    auto absent = ambra({"service", "-n", service + "_absent", "-c", "add:=1,2", "-t", "1"});
    ASSERT_EQ(absent->wait(kPatience), 0);
    EXPECT_TRUE(contains(absent->out(), "\n调用失败: 无响应\n")) << absent->out();
}

TEST_F(AmbraTool, TopicEchoesStrings) {
    const std::string topic = pfx + "_chat";
    auto publisher = peer({"publish-string", topic});
    auto tool = ambra({"topic", "-e", topic, "-t", "2"});
    ASSERT_EQ(tool->wait(kPatience), 0) << tool->err();
    const std::string out = tool->out();
    const std::string head = "监听话题: " + topic + "\n持续时间: 2 秒\n按 Ctrl+C 停止\n" +
                             std::string(60, '=') + "\n成功订阅话题 " + topic +
                             " (类型: StringMessage)\n开始监听话题 " + topic + "...\n\n";
    ASSERT_EQ(out.rfind(head, 0), 0u) << out;
    const std::string tail = "\n\n监听结束 (2 秒)\n";
    // Ensures head and tail do not overlap, so the substr calls below stay in range and at least
    // one line lies between them.
    ASSERT_GT(out.size(), head.size() + tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    const std::string lines = out.substr(head.size(), out.size() - head.size() - tail.size());
    // Requires one or more hello lines, each stamped HH:MM:SS. The last line has no newline of its
    // own because the tail begins with "\n\n".
    EXPECT_TRUE(std::regex_match(lines, std::regex("(\\[\\d\\d:\\d\\d:\\d\\d\\] \\[" + topic +
                                                   "\\]: hello\n)*"
                                                   "\\[\\d\\d:\\d\\d:\\d\\d\\] \\[" +
                                                   topic + "\\]: hello")))
        << lines;
}

TEST_F(AmbraTool, TopicEchoesNumbersAndSummarisedArrays) {
    const std::string ints = pfx + "_ints", frames = pfx + "_frames";
    auto int_publisher = peer({"publish-int", ints});
    auto bytes_publisher = peer({"publish-bytes", frames});
    auto int_tool = ambra({"topic", "-e", ints, "-t", "1"});
    auto bytes_tool = ambra({"topic", "-e", frames, "-t", "1"});
    ASSERT_EQ(int_tool->wait(kPatience), 0);
    ASSERT_EQ(bytes_tool->wait(kPatience), 0);
    EXPECT_TRUE(contains(int_tool->out(), "(类型: IntMessage)")) << int_tool->out();
    EXPECT_TRUE(contains(int_tool->out(), "] [" + ints + "]: 7\n")) << int_tool->out();
    // 40 x 40 values of column % 10: numpy shows three items at each end of each axis.
    const std::string row = "[0, 1, 2, ..., 7, 8, 9]";
    // The summarised numpy form: a first row, then six more joined by a newline and seven spaces
    // (the width of "array(["). The third of those is "...", giving three rows, the ellipsis, then
    // three rows.
    std::string array = "{'image': array([" + row;
    for (int i = 0; i < 6; ++i) array += ",\n       " + (i == 2 ? std::string("...") : row);
    array += "], dtype=uint8)}\n";
    EXPECT_TRUE(contains(bytes_tool->out(), "(类型: BytesMessage)")) << bytes_tool->out();
    EXPECT_TRUE(contains(bytes_tool->out(), "] [" + frames + "]: " + array)) << bytes_tool->out();
}

TEST_F(AmbraTool, ARefusedPayloadIsShownOncePerKindOfFault) {
    const std::string topic = pfx + "_foreign";
    auto publisher = peer({"publish-foreign", topic});
    auto tool = ambra({"topic", "-e", topic, "-t", "2"});
    ASSERT_EQ(tool->wait(kPatience), 0) << tool->err();
    const std::string out = tool->out();
    const std::string head =
        "成功订阅话题 " + topic + " (类型: BytesMessage)\n开始监听话题 " + topic + "...\n\n";
    // find rather than a prefix check, because the listening header lines come before this text.
    const auto start = out.find(head);
    ASSERT_NE(start, std::string::npos) << out;
    // Some forty messages, all refused: one line says why, then the end line.
    EXPECT_EQ(
        out.substr(start + head.size()),
        "消息无法显示: pickle refers to 'evil.Payload', which is not allowed\n\n监听结束 (2 秒)\n");
}

TEST_F(AmbraTool, TopicWithoutPublisher) {
    auto tool = ambra({"topic", "-e", pfx + "_silent", "-t", "1"});
    // The clock starts after the tool is launched. The run must still last over 2.9 s even though
    // -t is 1.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(tool->wait(kPatience), 0);
    EXPECT_GT(seconds_since(start), 2.9);
    EXPECT_TRUE(contains(tool->out(), "\n未能检测到话题类型，话题可能不存在或无发布者/订阅者\n"))
        << tool->out();
    // The end line never appears because listening never began.
    EXPECT_FALSE(contains(tool->out(), "监听结束"));
}

TEST_F(AmbraTool, ControlCEndsListeningAndScanning) {
    const std::string topic = pfx + "_chat";
    auto publisher = peer({"publish-string", topic}, pfx + "_pub");
    // Listening and scanning for two minutes: what ends them within the minute waited is the
    // interrupt.
    auto listening = ambra({"topic", "-e", topic, "-t", "120"});
    // Waiting for this text makes the SIGINT arrive while the tool is listening, not during
    // start-up.
    ASSERT_TRUE(listening->wait_for("开始监听话题", kPatience));
    listening->signal(SIGINT);
    ASSERT_EQ(listening->wait(kPatience), 0);
    const std::string out = listening->out();
    EXPECT_EQ(out.substr(out.size() - std::string("\n\n监听被用户中断\n").size()),
              "\n\n监听被用户中断\n")
        << out;

    auto scanning = ambra({"-a", "-t", "120", "-f", pfx});
    // The signal is sent only once a '%' has been printed.
    ASSERT_TRUE(scanning->wait_for("%", kPatience));
    scanning->signal(SIGINT);
    ASSERT_EQ(scanning->wait(kPatience), 0);
    const std::string listing = scanning->out();
    const auto stopped = listing.find("%\n扫描被中断\n");
    EXPECT_NE(stopped, std::string::npos) << listing;
    // If the heading never appears, find returns npos and this still holds, so the check only
    // requires that the interruption line is not printed after the listing.
    EXPECT_LT(stopped, listing.find(kEquals80 + "\nAmbra 网络节点信息\n")) << listing;
}

TEST_F(AmbraTool, ExitCodes) {
    auto help = ambra({});
    EXPECT_EQ(help->wait(kPatience), 0);
    EXPECT_TRUE(contains(help->out(), "Ambra CLI - 简单的网络工具"));

    auto bogus = ambra({"--bogus"});
    // An unknown option exits with 2 and prints usage on stderr.
    EXPECT_EQ(bogus->wait(kPatience), 2);
    EXPECT_TRUE(contains(bogus->err(), "Usage: ambra"));
    EXPECT_FALSE(fs::exists(home / "tavexsdk"));  // nothing written before a command runs

    // The configuration folder lies below a regular file: the set-up fails.
    std::ofstream(home / "file") << "x";
    auto vars = env();
    // Folders cannot be made beneath a regular file, so writing the configuration fails.
    vars["XDG_CONFIG_HOME"] = (home / "file").string();
    // Built directly rather than through ambra(), so no -d is prepended and the argument list is
    // exactly as given.
    ChildProcess broken(tavex::testing::ctest_path("AMBRA_CLI"), {"-a", "-q", "-t", "0.2"}, vars);
    EXPECT_EQ(broken.wait(kPatience), 1);
    EXPECT_FALSE(contains(broken.out(), "Ambra 网络节点信息"));
}
