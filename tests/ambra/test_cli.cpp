// The console tool's pure parts: argument conversion, the parser and its dispatch, the report
// and echo texts, the discovery rendering, address rules, wildcard matching and the progress bar.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "ambra/cli/cli_utils.h"
#include "ambra/cli/commands.h"
#include "ambra/cli/discovery.h"
#include "ambra/cli/publisher_monitor.h"
#include "ambra/context.h"
#include "ambra/message.h"
#include "capture.h"
#include "utils/errors.h"

namespace fs = std::filesystem;
using namespace ambra::cli;
using tavex::Value;

namespace {

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

// The cases show how validate_value picks a type. Plain ASCII digits become an integer, and a dot
// with digits on at least one side becomes a float. "TRUE", "True" and "False" become booleans.
// Anything else stays the same string: a sign, an exponent, two dots, a leading space, the empty
// text or a non-ASCII digit.
TEST(CliArguments, ValidateValueByForm) {
    const std::vector<std::pair<std::string, Value>> cases = {
        {"42", 42},         {"3.14", 3.14},   {".5", 0.5},  {"7.", 7.0},  {"TRUE", true},
        {"True", true},     {"False", false}, {"-1", "-1"}, {"+5", "+5"}, {"1e3", "1e3"},
        {"1.2.3", "1.2.3"}, {" 2", " 2"},     {"", ""},     {"٣", "٣"},  // only ASCII digits count
    };
    for (const auto& [text, expected] : cases) {
        const Value got = validate_value(text);
        EXPECT_EQ(got, expected) << text;
        // Each case checks the kind as well as equality, so it passes only when the type matches
        // too.
        EXPECT_EQ(got.kind(), expected.kind()) << text;
    }
    // The largest int64 is still accepted as an integer, but a 20-digit number is refused with
    // ValueError rather than kept as text.
    EXPECT_EQ(validate_value("9223372036854775807"), Value(int64_t{9223372036854775807}));
    EXPECT_THROW(validate_value("99999999999999999999"), tavex::ValueError);
}

// In split_call, the text before the first ":=" is the action. The rest is split on commas, and
// each piece goes through validate_value, so "set:=5,2.5,true,abc" becomes [5, 2.5, True, 'abc'].
// An empty call has no action at all, "act:=" gives one empty-string argument, and a second ":="
// leaves no arguments.
TEST(CliArguments, CallTextSplit) {
    struct Case {
        std::string call;
        std::optional<std::string> action;
        std::string arguments;  // repr of the argument list
    };
    const std::vector<Case> cases = {
        {"act", "act", "[]"},
        {"act:=", "act", "['']"},
        {"a:=1:=2", "a", "[]"},
        {"a:=1, 2", "a", "[1, ' 2']"},
        {"set:=5,2.5,true,abc", "set", "[5, 2.5, True, 'abc']"},
        {"", std::nullopt, "[]"},
    };
    for (const auto& c : cases) {
        const auto [action, arguments] = split_call(c.call);
        EXPECT_EQ(action, c.action) << c.call;
        EXPECT_EQ(tavex::py_repr(Value::list(arguments)), c.arguments) << c.call;
    }
}

// An empty exit code means parsing let the program go on, and only then is the dispatch checked.
// An exit code of 2 is a usage error and 0 is a shown help text.
TEST(CliParser, DispatchAndExitCodes) {
    struct Case {
        std::vector<std::string> words;
        std::optional<int> exit_code;
        Dispatch dispatch;
    };
    // The table fixes the precedence: -a wins over -i and over a subcommand, and -i wins over a
    // subcommand. Without -a, -i or a subcommand, the result is Help. Domain ids -1 and 233 are
    // refused. A time-out must be a finite number of 0 or more, so "-t 0" is accepted.
    const std::vector<Case> cases = {
        {{"-q"}, {}, Dispatch::Help},
        {{"-d", "3"}, {}, Dispatch::Help},
        {{"-a", "-i"}, {}, Dispatch::All},
        {{"-a", "service", "-n", "x", "-c", "y"}, {}, Dispatch::All},
        {{"-i", "topic", "-e", "t"}, {}, Dispatch::Info},
        {{"topic", "-e", "t"}, {}, Dispatch::Subcommand},
        {{"service", "-n", "x"}, 2, Dispatch::Help},  // -c missing
        {{"--bogus"}, 2, Dispatch::Help},
        {{"-d", "x"}, 2, Dispatch::Help},
        {{"-d", "-1", "-a"}, 2, Dispatch::Help},
        {{"-d", "233", "-a"}, 2, Dispatch::Help},
        {{"-t"}, 2, Dispatch::Help},
        {{"service", "-n", "x", "-c", "y", "-q"}, 2, Dispatch::Help},  // top-level option late
        {{"topic", "-e", "t", "-t", "99999999999999999999"}, 2, Dispatch::Help},
        {{"topic", "-e", "t", "-t", "1.5"}, 2, Dispatch::Help},
        {{"-t", "nan", "-a"}, 2, Dispatch::Help},
        {{"-t", "-1", "-a"}, 2, Dispatch::Help},
        {{"-t", "inf", "-i"}, 2, Dispatch::Help},
        {{"service", "-n", "x", "-c", "y", "-t", "nan"}, 2, Dispatch::Help},
        {{"service", "-n", "x", "-c", "y", "-t", "-0.5"}, 2, Dispatch::Help},
        {{"-t", "0", "-a"}, {}, Dispatch::All},
        {{"-h"}, 0, Dispatch::Help},
        {{"service", "-h"}, 0, Dispatch::Help},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        const ParsedCommandLine parsed = parse_command_line(c.words, out, err);
        std::string label;
        // Joins the words with spaces only to label failure messages.
        for (const auto& w : c.words) label += w + " ";
        EXPECT_EQ(parsed.exit_code, c.exit_code) << label;
        if (!parsed.exit_code) {
            EXPECT_EQ(choose_command(parsed.args), c.dispatch) << label;
        }
        // On a usage error, the usage text and the "ambra: error: " line go only to the error
        // stream. Help, in contrast, is written to the normal output.
        if (parsed.exit_code == 2) {
            EXPECT_TRUE(contains(err.str(), "Usage: ambra")) << label;
            EXPECT_TRUE(contains(err.str(), "ambra: error: ")) << label;
            EXPECT_TRUE(out.str().empty()) << label;
        }
        if (parsed.exit_code == 0) {
            EXPECT_TRUE(contains(out.str(), "Usage: ambra")) << label;
        }
    }
}

// Each refusal names the option's long form and quotes the refused text. Under topic, -t is --time
// and says only "not a number". Under service and at the top level, -t is --timeout, with the
// longer rule about finite seconds.
TEST(CliParser, AValueThatIsRefusedIsNamedWithWhatIsWrong) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-d", "abc", "-a"}, "--domain-id: 'abc' is not a number"},
        {{"-d", "1.5", "-a"}, "--domain-id: '1.5' is not a whole number"},
        {{"-d", "99999999999999999999", "-a"},
         "--domain-id: '99999999999999999999' is out of range"},
        {{"-t", "nan", "-a"},
         "--timeout: 'nan' is not a time in seconds (a finite number, 0 or more)"},
        {{"-t", "-1", "-a"},
         "--timeout: '-1' is not a time in seconds (a finite number, 0 or more)"},
        {{"-t", "1e400", "-a"},
         "--timeout: '1e400' is not a time in seconds (a finite number, 0 or more)"},
        {{"-t", "two", "-a"}, "--timeout: 'two' is not a number"},
        {{"service", "-n", "x", "-c", "y", "-t", "NaN"},
         "--timeout: 'NaN' is not a time in seconds (a finite number, 0 or more)"},
        {{"topic", "-e", "t", "-t", "abc"}, "--time: 'abc' is not a number"},
    };
    for (const auto& [words, problem] : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(parse_command_line(words, out, err).exit_code, 2) << problem;
        // The message must end the line, so the trailing newline is part of the match.
        EXPECT_TRUE(contains(err.str(), "ambra: error: " + problem + "\n")) << err.str();
    }
}

// The captured output holds only the heading line. The empty action is therefore refused with
// ValueError after the heading is printed and before anything else is printed.
TEST(CliService, ACallWithoutAnActionNameIsRefusedBeforeAnyCall) {
    for (const std::string call : {"", ":=1", ":=", ":=1,2"}) {
        Args args;
        args.name = "svc";
        args.call = call;
        CaptureStdout out;
        EXPECT_THROW(service_command(args), tavex::ValueError) << call;
        EXPECT_EQ(out.text(), "调用服务: svc\n") << call;
    }
}

TEST(CliParser, FieldsOfTheParsedOptions) {
    std::ostringstream out, err;
    auto parse = [&](std::vector<std::string> words) {
        auto parsed = parse_command_line(words, out, err);
        EXPECT_FALSE(parsed.exit_code);
        return parsed.args;
    };
    Args top = parse({"-a", "-q", "-f", "cam", "-t", "3.5", "-d", "0"});
    EXPECT_EQ(top.timeout, 3.5);
    EXPECT_EQ(top.domain_id, 0);
    EXPECT_TRUE(top.quiet);
    EXPECT_EQ(top.filter, "cam");
    // No subcommand leaves command empty.
    EXPECT_FALSE(top.command);
    EXPECT_FALSE(parse({"-a"}).domain_id);
    // The top-level time-out defaults to 2 seconds.
    EXPECT_EQ(parse({"-a"}).timeout, 2.0);
    // Under `service` its own time-out applies, given or not; the top-level one is ignored.
    Args service = parse({"-t", "9", "service", "-n", "svc", "-c", "add:=1"});
    // The service default of 5 seconds applies even though "-t 9" came before the subcommand.
    EXPECT_EQ(service.timeout, 5.0);
    EXPECT_EQ(service.command, "service");
    EXPECT_EQ(service.name, "svc");
    EXPECT_EQ(service.call, "add:=1");
    EXPECT_EQ(parse({"service", "-n", "s", "-c", "c", "-t", "0.5"}).timeout, 0.5);
    Args topic = parse({"topic", "-e", "chatter", "-t", "7"});
    EXPECT_EQ(topic.time, 7);
    EXPECT_EQ(topic.echo, "chatter");
    // Without -t, topic echo runs for 30 by default.
    EXPECT_EQ(parse({"topic", "-e", "x"}).time, 30);
}

// Runs the real main with a fresh config directory and a domain probe that only counts its calls.
// The test checks that the no-argument, -q, -h and usage-error paths never call the probe and
// never create the "tavexsdk" directory.
TEST(CliParser, HelpAndParseErrorsLeaveTheNetworkAlone) {
    char tmpl[] = "/tmp/ambra_cli_cfg_XXXXXX";
    // mkdtemp replaces the X's in tmpl in place, so tmpl must be a writable array.
    const fs::path home = ::mkdtemp(tmpl);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    int probes = 0;
    auto previous = ambra::detail::set_domain_probe([&] {
        ++probes;
        return false;
    });
    for (const std::vector<const char*>& argv : {std::vector<const char*>{"ambra"},
                                                 {"ambra", "--bogus"},
                                                 {"ambra", "-q"},
                                                 {"ambra", "-h"},
                                                 {"ambra", "service", "-n", "x"}}) {
        CaptureStdout out;
        testing::internal::CaptureStderr();
        const int code = ambra::cli::main(static_cast<int>(argv.size()), argv.data());
        testing::internal::GetCapturedStderr();
        // The expected code is 0 for no arguments, -q or -h, and 2 for the unknown option and for
        // the service call missing -c.
        EXPECT_EQ(code,
                  argv.size() == 1 || argv[1] == std::string("-q") || argv[1] == std::string("-h")
                      ? 0
                      : 2);
    }
    EXPECT_EQ(probes, 0);
    EXPECT_FALSE(fs::exists(home / "tavexsdk"));
    ambra::detail::set_domain_probe(previous);
    fs::remove_all(home);
}

// The report is made of sections that each begin with a space and 48 dashes, and it ends with 50
// '=' signs. A missing value prints as None, and camera number n becomes /dev/videoN.
TEST(CliInfo, ReportLines) {
    const std::string dashes = " " + std::string(48, '-');
    const std::string equals(50, '=');
    Value reply =
        Value::dict({{"sensor_dict", Value::dict({{"传感器A", "x"}, {"LongSensorName1", 3}})},
                     {"cams", Value::list({0, 2})},
                     {"tavexsdk_ver", "1.7.0"},
                     {"tavexclasp_ver", Value()}});
    EXPECT_EQ(format_info_report(reply),
              dashes +
                  "\n  版本信息:\n    - tavexsdk version: 1.7.0\n"
                  "    - tavexclasp version: None\n" +
                  dashes + "\n  传感器列表:\n    - 传感器A      : x\n    - LongSensorName1: 3\n" +
                  dashes + "\n  其它设备状态:\n    - /dev/video0\n    - /dev/video2\n" + equals);

    // An empty sensor dict and a missing cams value each print a placeholder line instead of an
    // empty section. The version values may be non-strings.
    Value empty = Value::dict({{"sensor_dict", Value::dict()},
                               {"cams", Value()},
                               {"tavexsdk_ver", 1},
                               {"tavexclasp_ver", "2"}});
    const std::string text = format_info_report(empty);
    EXPECT_TRUE(contains(text, "\n    - 未检测到传感器\n"));
    EXPECT_TRUE(contains(text, "\n    - 未检测到其它设备\n"));

    Value missing = Value::dict({{"sensor_dict", Value()}, {"cams", Value()}, {"tavexsdk_ver", 1}});
    // A missing tavexclasp_ver key raises KeyError. A reply that is not a dict, or a cams value
    // that is not a list, raises TypeError.
    EXPECT_THROW(format_info_report(missing), tavex::KeyError);
    EXPECT_THROW(format_info_report(Value::list()), tavex::TypeError);
    Value wrong = empty;
    wrong.set("cams", 5);
    EXPECT_THROW(format_info_report(wrong), tavex::TypeError);
}

TEST(CliTopic, EchoLines) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 5 × 3600 + 4 × 60 + 3 = 18243 seconds after the epoch.
    const std::time_t when = 3600 * 5 + 60 * 4 + 3;  // 05:04:03 UTC
    EXPECT_EQ(echo_line("t", ambra::StringMessage("hello"), when), "[05:04:03] [t]: hello");
    // Values print in Python style: True for a boolean, the shortest form 0.1 for a float, and a
    // dict repr for the bytes message's payload.
    EXPECT_EQ(echo_line("t", ambra::BoolMessage(true), when), "[05:04:03] [t]: True");
    EXPECT_EQ(echo_line("t", ambra::IntMessage(-7), when), "[05:04:03] [t]: -7");
    EXPECT_EQ(echo_line("t", ambra::FloatMessage(0.1), when), "[05:04:03] [t]: 0.1");
    const ambra::BytesMessage bytes(Value::dict({{"a", 1}, {"b", "x"}}));
    EXPECT_EQ(echo_line("t", bytes, when), "[05:04:03] [t]: {'a': 1, 'b': 'x'}");
}

TEST(CliDiscovery, AddressesAndTopicRoles) {
    using detail::discovery_address;
    // discovery_address keeps the first comma-separated entry and cuts it at "@". It gives
    // "Unknown" when the property is missing or when the first entry is like 239.255.0.1.
    const std::vector<std::pair<std::optional<std::string>, std::string>> addresses = {
        {"10.0.0.7@1,239.255.0.1@2", "10.0.0.7"},
        {"239.255.0.1", "Unknown"},
        {std::nullopt, "Unknown"},
        {"a,b", "a"},
        {"udp/127.0.0.1:7410@1", "udp/127.0.0.1:7410"},
        {"localprocess", "localprocess"},
    };
    for (const auto& [value, expected] : addresses) {
        EXPECT_EQ(discovery_address(value), expected) << value.value_or("(none)");
    }
    struct Role {
        std::string topic;
        detail::TopicRole role;
        std::string service;
    };
    // A "/request" suffix marks a client and "/response" marks a server, with the text before the
    // suffix as the service name, which may be empty. Any other topic is Plain and leaves the name
    // empty.
    for (const auto& r : std::vector<Role>{{"svc/request", detail::TopicRole::Client, "svc"},
                                           {"svc/response", detail::TopicRole::Server, "svc"},
                                           {"/request", detail::TopicRole::Client, ""},
                                           {"frames", detail::TopicRole::Plain, ""}}) {
        std::string service;
        EXPECT_EQ(detail::classify_topic(r.topic, service), r.role) << r.topic;
        EXPECT_EQ(service, r.service) << r.topic;
    }
    // Actions are split on '|', and a duplicate keeps only its first position.
    EXPECT_EQ(detail::advert_actions("b|a|b"), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(detail::advert_actions(""), std::vector<std::string>{""});
    // The invalid byte 0xFF becomes U+FFFD, whose UTF-8 form is EF BF BD.
    EXPECT_EQ(detail::advert_actions("x\xff"), std::vector<std::string>{"x\xEF\xBF\xBD"});
}

TEST(CliDiscovery, Rendering) {
    // An empty result renders as a single fixed line.
    EXPECT_EQ(to_string(DiscoveryResult{}), "未发现任何节点");
    AmbraNode cam{.name = "cam", .address = "10.0.0.7"};
    cam.topics = {{"frames", "BytesMessage"}, {"a", "StringMessage"}};
    cam.services = {{"ctl", {"reset", "calibrate"}}, {"aux", {""}}};
    cam.clients = {"other"};
    AmbraNode bare{.name = "b"};
    AmbraNode second_b{.name = "b", .address = "x"};
    const std::string green = "\x1b[32m", end = "\x1b[0m";
    // The nodes come out sorted: cam was given first but is printed last. A node without an
    // address shows "(Unknown)". Topic names are listed in sorted order, services are sorted with
    // their actions in the given order, and the action list {""} prints as []. Clients are not
    // printed. A blank line separates nodes, and the last one ends with a single newline.
    EXPECT_EQ(to_string(DiscoveryResult{{cam, bare, second_b}}),
              "1. " + green + "Node: b" + end + " (Unknown)\n\n" +  //
                  "2. " + green + "Node: b" + end + " (x)\n\n" +    //
                  "3. " + green + "Node: cam" + end + " (10.0.0.7)\n" +
                  "  Topics:\n    - a\n    - frames\n"
                  "  Services:\n    - aux: []\n    - ctl: [reset, calibrate]\n");
}

TEST(CliScan, AddressesWildcardsAndMinutes) {
    using detail::scan_address;
    // scan_address uses the first entry that does not contain "239.255". It drops the transport up
    // to the first "/" and anything from "@" on, so "tcp/a/b:1@x" gives "a/b:1". It gives nothing
    // as soon as the entry it reaches has no "/".
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {"udp/239.255.0.1:7400@1,udp/10.1.2.3:7410@2", "10.1.2.3:7410"},
        {"udp/10.239.255.4:7410", std::nullopt},  // a plain substring test
        {"udp/10.1.2.3:7410", "10.1.2.3:7410"},
        {"tcp/a/b:1@x", "a/b:1"},
        {"localprocess", std::nullopt},
        {"localprocess,udp/1.2.3.4:5", std::nullopt},  // a list whose first entry has no "/"
        {std::nullopt, std::nullopt},                  // no property: skipped, not fatal
        {"10.1.2.3:7410", std::nullopt},               // no "/": skipped, not fatal
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(scan_address(value), expected) << value.value_or("(none)");
    }

    struct Match {
        std::string name, pattern;
        bool matches;
    };
    // Matching is case-sensitive, and '*' also crosses "/". '?' takes a whole character, even a
    // multi-byte one. Backslash is literal, an unclosed '[' is literal, a ']' first in a class is
    // literal, and so is a trailing '-'.
    const std::vector<Match> matches = {
        {"master_10.1.2.3", "master*", true},
        {"master", "master*", true},
        {"my_master", "master*", false},
        {"Master_x", "master*", false},
        {"a/b", "*", true},
        {"bx", "[!a]x", true},
        {"ax", "[!a]x", false},
        {"cx", "[a-c]x", true},
        {"dx", "[a-c]x", false},
        {"ab", "a?", true},
        {"a", "a?", false},
        {"a\\b", "a\\b", true},
        {"[x", "[x", true},
        {"]", "[]]", true},
        {"传感", "传?", true},
        {"-", "[a-]", true},
    };
    for (const auto& m : matches) {
        EXPECT_EQ(detail::fnmatch(m.name, m.pattern), m.matches) << m.name << " ~ " << m.pattern;
    }

    // Seconds become minutes with one decimal: 125 / 60 ≈ 2.08 prints "2.1", and 475 / 60 ≈ 7.92
    // prints "7.9".
    EXPECT_EQ(detail::format_minutes(125), "2.1");
    EXPECT_EQ(detail::format_minutes(600 - 125), "7.9");
    EXPECT_EQ(detail::format_minutes(0), "0.0");
}

struct ProgressBar : ::testing::Test {
    // The SIGINT handler is installed once for the suite. SetUp clears any pending interrupt so
    // that one left by an earlier test cannot end the next bar early.
    static void SetUpTestSuite() { install_interrupt_handler(); }
    void SetUp() override { consume_interrupt(); }
};

TEST_F(ProgressBar, QuietPrintsNothingAndStopsOnRequest) {
    LiveData live;
    CaptureStdout out;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        live.terminate = true;
    });
    const auto start = std::chrono::steady_clock::now();
    show_progress(kLongTimeout, live, /*quiet=*/true);
    stopper.join();
    EXPECT_TRUE(well_before_timeout(start));
    EXPECT_EQ(out.text(), "");
}

TEST_F(ProgressBar, HeadingAndBar) {
    {
        LiveData live;
        CaptureStdout out;
        show_progress(0, live);
        EXPECT_EQ(out.text(), "扫描网络中... (预计 0 秒)\n\n");
    }
    {
        LiveData live;
        live.terminate = true;
        CaptureStdout out;
        show_progress(2.5, live);  // half to even
        EXPECT_EQ(out.text(), "扫描网络中... (预计 2 秒)\n\n");
    }
    LiveData live;
    CaptureStdout out;
    show_progress(1.0, live);
    const std::string text = out.text();
    // rfind with start 0 tests for a prefix: the output must begin with the heading.
    ASSERT_EQ(text.rfind("扫描网络中... (预计 1 秒)\n", 0), 0u);
    // A refresh every 0.2 s at most (how many fit in the second: as busy as the machine is).
    const std::size_t refreshes = count(text, "\r[");
    EXPECT_GE(refreshes, 1u);
    // One second at 0.2 s per refresh allows five refreshes, with one more allowed for timing
    // slack.
    EXPECT_LE(refreshes, 6u);
    EXPECT_EQ(count(text, "█") + count(text, "░"), 30 * refreshes);
    // Each bar fills as its percentage says; none is full, as the last refresh comes before the
    // end; they only grow.
    int last_filled = 0;
    for (std::size_t at = text.find("\r["); at != std::string::npos;
         at = text.find("\r[", at + 1)) {
        int filled = 0;
        std::size_t pos = at + 2;
        while (text.compare(pos, 3, "█") == 0) ++filled, pos += 3;
        const std::size_t empty_start = pos;
        while (text.compare(pos, 3, "░") == 0) pos += 3;
        EXPECT_EQ(filled + (pos - empty_start) / 3, 30u);
        ASSERT_EQ(text.compare(pos, 2, "] "), 0) << text.substr(at, 120);
        // stoi reads the digits after "] " and stops at the '%'.
        const int percent = std::stoi(text.substr(pos + 2));
        EXPECT_LT(filled, 30);
        // This gives a tolerance of one cell around percent × 30 / 100. For example, 50% allows 13
        // to 16 filled cells.
        EXPECT_LE(filled, percent * 30 / 100 + 1);
        EXPECT_GE(filled, (percent - 1) * 30 / 100 - 1);
        EXPECT_GE(filled, last_filled);
        last_filled = filled;
    }
    EXPECT_EQ(text.back(), '\n');
}

// A detached thread sends SIGINT to this process after 300 ms. The bar must then stop, set
// terminate, end its line after the percentage, print the interruption notice and consume the
// interrupt.
TEST_F(ProgressBar, ControlCStopsTheBar) {
    LiveData live;
    CaptureStdout out;
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(::getpid(), SIGINT);
    }).detach();
    const auto start = std::chrono::steady_clock::now();
    show_progress(kLongTimeout, live);
    EXPECT_TRUE(well_before_timeout(start));
    EXPECT_TRUE(live.terminate);
    EXPECT_TRUE(contains(out.text(), "%\n扫描被中断\n"));
    EXPECT_FALSE(interrupt_pending());  // consumed by the bar
}
