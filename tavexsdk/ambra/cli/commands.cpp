/*
 * Implements the ambra tool's command line. A CLI11 parser turns the words into Args. main picks a
 * command from them, binds the network interfaces, installs the Ctrl+C handler and runs the
 * command, turning Interrupted and other errors into a console message. The listing and info
 * commands share run_scan, which runs discovery on a worker thread while show_progress draws the
 * bar. service parses "action:=a,b" into typed values and calls a service; topic looks up a
 * topic's type, subscribes to it and echoes each message for a whole number of seconds. Every
 * command polls the interrupt flag between its blocking steps.
 */
#include "ambra/cli/commands.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "ambra/cli/cli_utils.h"
#include "ambra/cli/dds_util.h"
#include "ambra/cli/discovery.h"
#include "ambra/cli/publisher_monitor.h"
#include "ambra/context.h"
#include "ambra/event.h"
#include "ambra/message.h"
#include "ambra/node.h"
#include "utils/errors.h"
#include "utils/functions.h"
#include "utils/value/pytext.h"

namespace ambra::cli {

using tavex::Value;

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

// CLI11's own conversions take "nan", "inf" and negative times and clamp a number beyond int64;
// these checks refuse them as parse errors that say what is wrong with the value.
std::string not_a_number(const std::string& text) { return "'" + text + "' is not a number"; }

// An empty string tells CLI11 the value is accepted. An OverflowError marks an integer too large
// to hold. Any other failure is told apart by trying a float: "3.5" is not a whole number, while
// "abc" is not a number at all.
const CLI::Validator& whole_number() {
    static const CLI::Validator check(
        [](std::string& text) -> std::string {
            try {
                tavex::parse_py_int(text);
                return {};
            } catch (const tavex::OverflowError&) {
                return "'" + text + "' is out of range";
            } catch (const std::exception&) {
                if (tavex::parse_py_float(text)) return "'" + text + "' is not a whole number";
                return not_a_number(text);
            }
        },
        "");
    return check;
}

// Seconds: a finite number, 0 or more (a NaN or an infinity has no duration).
const CLI::Validator& seconds() {
    // "nan" and "inf" parse as floats but fail isfinite, and "-1" fails the sign test, so each
    // gets the seconds message.
    static const CLI::Validator check(
        [](std::string& text) -> std::string {
            const auto value = tavex::parse_py_float(text);
            if (!value) return not_a_number(text);
            if (!std::isfinite(*value) || *value < 0) {
                return "'" + text + "' is not a time in seconds (a finite number, 0 or more)";
            }
            return {};
        },
        "");
    return check;
}

class Parser {
public:
    Parser() : app_("Ambra CLI - 简单的网络工具", "ambra") {
        // Subcommands take the formatter their parent has when they are added.
        formatter_->label("SUBCOMMAND", "命令");
        formatter_->label("SUBCOMMANDS", "命令");
        formatter_->label("Subcommands", "命令");
        formatter_->label("OPTIONS", "选项");
        app_.formatter(formatter_);
        // The group default is set before any option is added, so that every option lands under
        // "选项".
        app_.option_defaults()->group("选项");
        app_.set_help_flag("-h,--help", "显示帮助并退出");
        // domain_ is kept so that parse can tell whether -d was given: without it, Args::domain_id
        // stays empty and the commands fall back to 0.
        domain_ = app_.add_option("-d,--domain-id", domain_id_, "DDS域ID")
                      ->check(whole_number())
                      ->check(CLI::Range(0, detail::kMaxDomainId));
        app_.add_flag("-q,--quiet", args_.quiet, "静默模式");
        app_.add_flag("-i,--info", args_.info, "显示关于tavexsdk的信息");
        app_.add_flag("-a,--all", args_.all, "显示所有节点信息");
        app_.add_option("-t,--timeout", top_timeout_, "扫描超时时间(秒)，默认2秒")
            ->check(seconds());
        app_.add_option("-f,--filter", args_.filter,
                        "过滤包含指定字符串的节点名，默认匹配所有节点");
        // At most one subcommand, and none is allowed: the flags -a and -i work alone.
        app_.require_subcommand(0, 1);

        service_ = app_.add_subcommand("service", "调用服务");
        service_->set_help_flag("-h,--help", "显示帮助并退出");
        service_->add_option("-n,--name", args_.name, "服务名称")->required();
        service_->add_option("-c,--call", args_.call, "调用格式: action_name:=arg1,arg2")
            ->required();
        // The service's own -t, 5 s by default, is separate from the top-level scan timeout of 2
        // s.
        service_->add_option("-t,--timeout", service_timeout_, "超时时间")->check(seconds());

        topic_ = app_.add_subcommand("topic", "监听话题");
        topic_->set_help_flag("-h,--help", "显示帮助并退出");
        topic_->add_option("-e,--echo", args_.echo, "话题名称")->required();
        // Whole seconds only: topic_command counts listening time in these units.
        topic_->add_option("-t,--time", args_.time, "监听时长(秒)，默认30秒")
            ->check(whole_number());
    }

    ParsedCommandLine parse(std::vector<std::string> words, std::ostream& out, std::ostream& err) {
        ParsedCommandLine parsed;
        std::reverse(words.begin(), words.end());  // CLI11 takes the words last first
        try {
            app_.parse(words);
        } catch (const CLI::CallForHelp&) {
            out << help_of_selected();
            parsed.exit_code = 0;
            return parsed;
        } catch (const CLI::ParseError& e) {
            err << usage_of_selected() << "ambra: error: " << e.what() << "\n";
            parsed.exit_code = 2;
            return parsed;
        }
        // args_ is copied out as it stood after this parse; parse_command_line builds a fresh
        // Parser for each call.
        parsed.args = args_;
        if (domain_->count() > 0) parsed.args.domain_id = domain_id_;
        // The top-level timeout is always set, at 2.0 when -t is absent. A service command
        // replaces it with its own, even when a top-level -t was given.
        parsed.args.timeout = top_timeout_;
        if (service_->parsed()) {
            parsed.args.command = "service";
            parsed.args.timeout = service_timeout_;
            parsed.args.func = service_command;
        } else if (topic_->parsed()) {
            parsed.args.command = "topic";
            parsed.args.func = topic_command;
        }
        return parsed;
    }

    std::string help() const { return app_.help(); }

private:
    const CLI::App* selected() const {
        if (service_->parsed()) return service_;
        if (topic_->parsed()) return topic_;
        return &app_;
    }
    std::string help_of_selected() const {
        const CLI::App* app = selected();
        return app == &app_ ? app->help() : app->help("ambra");
    }
    std::string usage_of_selected() const {
        const CLI::App* app = selected();
        const std::string name = app == &app_ ? "ambra" : "ambra " + app->get_name();
        return formatter_->make_usage(app, name);
    }

    std::shared_ptr<CLI::Formatter> formatter_ = std::make_shared<CLI::Formatter>();
    CLI::App app_;
    CLI::App* service_ = nullptr;
    CLI::App* topic_ = nullptr;
    CLI::Option* domain_ = nullptr;
    Args args_;
    int domain_id_ = 0;
    double top_timeout_ = 2.0;
    double service_timeout_ = 5.0;
};

std::string line_of(char c, std::size_t n) { return std::string(n, c); }

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& words, std::ostream& out,
                                     std::ostream& err) {
    return Parser().parse(words, out, err);
}

std::string help_text() { return Parser().help(); }

// Precedence is -a, then -i, then a subcommand, then help: "ambra -a -i service ..." lists every
// node and runs nothing else.
Dispatch choose_command(const Args& args) {
    if (args.all) return Dispatch::All;
    if (args.info) return Dispatch::Info;
    if (args.func) return Dispatch::Subcommand;
    return Dispatch::Help;
}

// Exit codes are 0 for help or a finished command, 2 for a parse error and 1 when the interfaces
// cannot be set up. Errors raised inside a command are printed and still return 0.
int main(int argc, const char* const* argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    // With no words at all, help is printed before any network setup takes place.
    if (words.empty()) {
        std::cout << help_text() << std::flush;
        return 0;
    }
    ParsedCommandLine parsed = parse_command_line(words, std::cout, std::cerr);
    if (parsed.exit_code) return *parsed.exit_code;
    const Args& args = parsed.args;
    const Dispatch dispatch = choose_command(args);
    if (dispatch == Dispatch::Help) {
        std::cout << help_text() << std::flush;
        return 0;
    }
    // Only a command that is about to run binds the DDS layer to the usable interfaces.
    try {
        setup_multi_net_interface();
    } catch (const std::exception& e) {
        std::cerr << "ambra: " << e.what() << std::endl;
        return 1;
    }
    // The handler is installed only once a command is about to run; until then a Ctrl+C ends the
    // process as usual.
    install_interrupt_handler();
    try {
        switch (dispatch) {
            case Dispatch::All:
                all_command(args);
                break;
            case Dispatch::Info:
                info_command(args);
                break;
            case Dispatch::Subcommand:
                args.func(args);
                break;
            case Dispatch::Help:
                break;
        }
    } catch (const Interrupted&) {
        std::cout << "\n操作被用户中断" << std::endl;
    } catch (const std::exception& e) {
        std::cout << "错误: " << e.what() << std::endl;
    }
    std::cout.flush();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Listing and info

namespace {

// Runs the discovery on a worker while the console shows the progress bar, then waits for the
// worker (a Ctrl+C during the wait throws Interrupted once the worker has stopped).
void run_scan(LiveData& live, const Args& args, const std::string& node_filter, bool info) {
    // A timeout of 0 falls back to 2 s, so "-t 0" still scans for 2 s.
    const double scan_time = args.timeout != 0 ? args.timeout : 2.0;
    Event done;
    // node_filter is copied into the worker, and live and done are captured by reference. Every
    // path out of the worker sets done, including one that ends in an exception, so the wait below
    // always ends.
    std::thread worker([&live, &done, domain = args.domain_id, scan_time, node_filter] {
        try {
            discover_ambra_network(live, domain, scan_time, node_filter);
        } catch (const std::exception& e) {
            std::cerr << "Exception in thread discovery: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "Exception in thread discovery: unknown error" << std::endl;
        }
        done.set();
    });
    // The destructor runs both on a normal return and when Interrupted leaves the wait. It stops
    // and joins the worker before live and done, which the worker still uses, go out of scope.
    struct Join {
        std::thread& worker;
        LiveData& live;
        ~Join() {
            live.terminate = true;
            worker.join();
        }
    } join{worker, live};
    // A Ctrl+C consumed by show_progress only sets terminate, so the scan ends early and run_scan
    // returns normally; only one that arrives during the wait below throws.
    show_progress(scan_time, live, args.quiet);
    if (info) std::cout << line_of('=', 50) << std::endl;
    while (!done.wait(0.05)) raise_if_interrupted();
}

}  // namespace

void all_command(const Args& args) {
    LiveData live;
    run_scan(live, args, args.filter, /*info=*/false);
    // The result is printed only when the worker has marked it delivered. An interrupted or failed
    // scan prints the failure line instead.
    if (live.delivered && live.result) {
        std::cout << line_of('=', 80) << "\nAmbra 网络节点信息\n"
                  << line_of('=', 80) << "\n"
                  << to_string(*live.result) << std::endl;
    } else {
        std::cout << "网络扫描失败" << std::endl;
    }
}

void info_command(const Args& args) {
    LiveData live;
    // The filter "master_" limits the scan to nodes whose names contain that text.
    run_scan(live, args, "master_", /*info=*/true);
    if (!live.delivered || !live.result) throw tavex::RuntimeError("网络扫描失败");
    if (live.result->nodes.empty()) {
        std::cout << "未发现任何节点" << std::endl;
        return;
    }
    int number = 0;
    for (const AmbraNode& node : live.result->nodes) {
        ++number;
        std::cout << " " << number << ". " << tavex::colorstr("green", node.name) << " ("
                  << node.address << ")" << std::endl;
        // Each node gets its own system_info call with a 2 s timeout, on domain 0 when -d was not
        // given. A None reply skips that node's report but keeps its numbered line.
        const Value reply =
            call_service(node.name, "system_info", {}, {},
                         {.domain_id = args.domain_id.value_or(0), .timeout_sec = 2.0});
        // The call blocks, so a Ctrl+C is checked after each node rather than during the call.
        raise_if_interrupted();
        if (reply.is_none()) continue;
        std::cout << format_info_report(reply) << std::endl;
    }
}

std::string format_info_report(const Value& reply) {
    if (!reply.is_dict()) {
        throw tavex::TypeError("system_info reply must be a mapping, not " + reply.type_name());
    }
    const Value& sensors = reply.at("sensor_dict");
    const Value& cams = reply.at("cams");
    const Value& sdk_version = reply.at("tavexsdk_ver");
    const Value& clasp_version = reply.at("tavexclasp_ver");
    const std::string dashes = " " + line_of('-', 48);
    std::vector<std::string> lines = {
        dashes,
        "  版本信息:",
        "    - tavexsdk version: " + tavex::py_str(sdk_version),
        "    - tavexclasp version: " + tavex::py_str(clasp_version),
        dashes,
        "  传感器列表:",
    };
    // A None or empty sensor mapping prints the "none detected" line. Any other type than a
    // mapping raises TypeError.
    if (sensors.is_none() || (sensors.is_dict() && sensors.as_dict().items.empty())) {
        lines.push_back("    - 未检测到传感器");
    } else if (sensors.is_dict()) {
        for (const auto& [key, value] : sensors.as_dict().items) {
            std::string name = tavex::py_str(key);
            // Padding counts code points, not bytes: "imu" gets 7 spaces to make 10, and a name of
            // 10 or more is not padded.
            const std::size_t width = Value(name).size();  // code points, as a terminal shows
            if (width < 10) name.append(10 - width, ' ');
            lines.push_back("    - " + name + ": " + tavex::py_str(value));
        }
    } else {
        throw tavex::TypeError("'sensor_dict' must be a mapping, not " + sensors.type_name());
    }
    lines.push_back(dashes);
    lines.push_back("  其它设备状态:");
    // cams may be a sequence or a set. Each entry is appended to "/dev/video", so 0 prints
    // "/dev/video0".
    if (cams.is_none() || ((cams.is_sequence() || cams.is_set()) && cams.items().empty())) {
        lines.push_back("    - 未检测到其它设备");
    } else if (cams.is_sequence() || cams.is_set()) {
        for (const Value& cam : cams.items())
            lines.push_back("    - /dev/video" + tavex::py_str(cam));
    } else {
        throw tavex::TypeError("'cams' must be a sequence, not " + cams.type_name());
    }
    lines.push_back(line_of('=', 50));
    std::string out;
    // Lines are joined with newlines and get no trailing one; the caller's endl ends the report.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Service

Value validate_value(const std::string& value) {
    // Examples: "42" becomes an int, but "-3" stays text because '-' is not a digit. "1.5", ".5"
    // and "5." become floats. "1.2.3" stays text, because removing its first dot leaves "12.3",
    // which is not all digits. "." alone also stays text. "TRUE" becomes True, and anything else
    // stays the string unchanged.
    const auto all_digits = [](const std::string& s) {
        if (s.empty()) return false;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
        }
        return true;
    };
    if (all_digits(value)) {
        try {
            return Value(tavex::parse_py_int(value));
        } catch (const tavex::OverflowError&) {
            // Digits alone still overflow on very long input; that case is refused here rather
            // than passed on as text.
            throw tavex::ValueError("integer argument out of range: " + value);
        }
    }
    if (const auto dot = value.find('.'); dot != std::string::npos) {
        std::string without = value;
        without.erase(dot, 1);
        if (all_digits(without)) return Value(*tavex::parse_py_float(value));
    }
    std::string lower = value;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "true") return Value(true);
    if (lower == "false") return Value(false);
    return Value(value);
}

std::pair<std::optional<std::string>, std::vector<Value>> split_call(const std::string& call) {
    // An empty call yields no action at all, and service_command raises its "empty" error for it.
    if (call.empty()) return {std::nullopt, {}};
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = call.find(":=", start);
        pieces.push_back(
            call.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 2;
    }
    std::vector<Value> arguments;
    // Only exactly two pieces carry arguments. "move:=1,2.5,x" gives "move" with [1, 2.5, "x"].
    // "move" alone gives no arguments. With a second ":=", the first piece is still the action and
    // everything after it is dropped.
    if (pieces.size() == 2) {
        const std::string& list = pieces[1];
        std::size_t from = 0;
        for (;;) {
            const std::size_t comma = list.find(',', from);
            arguments.push_back(validate_value(
                list.substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
    }
    // ":=1" gives an empty action, which service_command refuses with its own message.
    return {pieces[0], std::move(arguments)};
}

void service_command(const Args& args) {
    auto [action, arguments] = split_call(args.call);
    // The service name is printed before the call format is checked, so an error still follows the
    // name.
    std::cout << "调用服务: " << args.name << std::endl;
    if (!action) throw tavex::ValueError("调用格式为空，未指定动作名称");
    if (action->empty()) throw tavex::ValueError("调用格式未指定动作名称: " + args.call);
    std::cout << "动作: " << *action << "\n参数: " << tavex::py_repr(Value::list(arguments)) << "\n"
              << line_of('-', 40) << std::endl;
    Value reply;
    try {
        // A failing call is printed and ends the command without throwing, so main adds no "错误"
        // line.
        reply =
            call_service(args.name, *action, std::move(arguments), {},
                         {.domain_id = args.domain_id.value_or(0), .timeout_sec = args.timeout});
    } catch (const std::exception& e) {
        std::cout << "调用出错: " << e.what() << std::endl;
        return;
    }
    // A Ctrl+C during the blocking call is noticed once it returns.
    raise_if_interrupted();
    // A None reply is taken as no response.
    if (reply.is_none()) {
        std::cout << "调用失败: 无响应" << std::endl;
    } else {
        std::cout << "响应:  " << tavex::py_str(reply) << std::endl;
    }
}

// ---------------------------------------------------------------------------------------------
// Topic

namespace {

struct TopicKind {
    // type yields the message type to subscribe with; class_name is what the subscribe line shows.
    const MessageType& (*type)();
    const char* class_name;
};

const std::map<std::string, TopicKind>& type_mapping() {
    // Both the class names and the type names "string", "sequence<byte>", "long", "double" and
    // "boolean" map to the same kinds.
    static const std::map<std::string, TopicKind> mapping = {
        {"StringMessage", {StringMessage::type, "StringMessage"}},
        {"BytesMessage", {BytesMessage::type, "BytesMessage"}},
        {"IntMessage", {IntMessage::type, "IntMessage"}},
        {"FloatMessage", {FloatMessage::type, "FloatMessage"}},
        {"BoolMessage", {BoolMessage::type, "BoolMessage"}},
        {"string", {StringMessage::type, "StringMessage"}},
        {"sequence<byte>", {BytesMessage::type, "BytesMessage"}},
        {"long", {IntMessage::type, "IntMessage"}},
        {"double", {FloatMessage::type, "FloatMessage"}},
        {"boolean", {BoolMessage::type, "BoolMessage"}},
    };
    return mapping;
}

// Each message class is tried in turn. Bools print as True/False and floats through py_float_repr.
// Any other class raises TypeError, which the subscriber's callback turns into a failure line.
std::string message_text(const Message& message) {
    if (const auto* m = dynamic_cast<const StringMessage*>(&message)) return m->data;
    if (const auto* m = dynamic_cast<const IntMessage*>(&message)) return std::to_string(m->data);
    if (const auto* m = dynamic_cast<const FloatMessage*>(&message)) {
        return tavex::py_float_repr(m->data);
    }
    if (const auto* m = dynamic_cast<const BoolMessage*>(&message)) {
        return m->data ? "True" : "False";
    }
    if (const auto* m = dynamic_cast<const BytesMessage*>(&message)) {
        return tavex::py_str(m->get_data());
    }
    throw tavex::TypeError("unsupported message type " + message.message_type().name());
}

}  // namespace

std::string echo_line(const std::string& topic, const Message& message, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    // The stamp "HH:MM:SS" takes 8 characters plus the terminator, well within 16. A full line
    // reads like "[12:03:05] [/chat]: hello".
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    return std::string("[") + stamp + "] [" + topic + "]: " + message_text(message);
}

void topic_command(const Args& args) {
    std::cout << "监听话题: " << args.echo << "\n持续时间: " << args.time << " 秒\n按 Ctrl+C 停止\n"
              << line_of('=', 60) << std::endl;
    // The subscriber's thread may deliver a message while listening ends: echoes stop, under
    // their lock, before the closing line is printed.
    struct Echo {
        std::mutex mutex;
        bool ended = false;
        std::set<std::string> said;  // failures already printed
    };
    // The state is shared with the subscriber's callback, so it lives as long as the callback
    // holds it, even after this function returns.
    const auto echo = std::make_shared<Echo>();
    const auto end_echoes = [&echo] {
        const std::lock_guard<std::mutex> lock(echo->mutex);
        echo->ended = true;
    };
    try {
        const int domain = args.domain_id.value_or(0);
        // raise_if_interrupted is passed as on_pass, so a Ctrl+C noticed during the up to 3 s
        // lookup throws Interrupted into the handler below.
        const auto type_name = get_topic_type(
            args.echo, {.timeout = 3.0, .domain_id = domain, .on_pass = raise_if_interrupted});
        if (!type_name || type_name->empty()) {
            std::cout << "未能检测到话题类型，话题可能不存在或无发布者/订阅者" << std::endl;
            return;
        }
        const auto kind = type_mapping().find(*type_name);
        if (kind == type_mapping().end()) {
            std::cout << "不支持的话题类型: " << *type_name
                      << "\n支持的类型: StringMessage, BytesMessage, IntMessage, FloatMessage, "
                         "BoolMessage"
                      << std::endl;
            return;
        }
        const auto now = std::chrono::system_clock::now();
        // The node name gets the current seconds since the epoch as its suffix.
        const std::string node_name =
            "topic_monitor_" +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
        Node node(node_name, domain, "FATAL");
        try {
            const std::string topic = args.echo;
            // A message that cannot be shown (a payload the unpickler refuses, say) would only
            // reach the node's silenced log: each kind of failure is printed once instead.
            node.create_subscriber(
                kind->second.type(), topic, [topic, echo](const Message& message) {
                    std::string line;
                    std::string failure;
                    try {
                        // Formatting happens before the lock is taken, so a slow or failing format
                        // does not hold up listening's end.
                        line = echo_line(topic, message, std::time(nullptr)) + "\n";
                    } catch (const std::exception& e) {
                        failure = e.what();
                        line = "消息无法显示: " + failure + "\n";
                    }
                    const std::lock_guard<std::mutex> lock(echo->mutex);
                    if (echo->ended) return;
                    // Failures are de-duplicated by their message text: the same error prints
                    // once, and a different one prints again.
                    if (!failure.empty() && !echo->said.insert(failure).second) return;
                    std::cout << line << std::flush;
                });
            std::cout << "成功订阅话题 " << args.echo << " (类型: " << kind->second.class_name
                      << ")" << std::endl;
        } catch (const std::exception& e) {
            std::cout << "订阅失败: " << e.what() << std::endl;
            return;
        }
        std::cout << "开始监听话题 " << args.echo << "...\n" << std::endl;
        const auto start = std::chrono::steady_clock::now();
        const auto listened = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        // Polling every 100 ms notices a Ctrl+C within about 0.1 s. Listening may run up to 100 ms
        // past the time, and a time of 0 skips the loop entirely.
        while (listened() < static_cast<double>(args.time)) {
            raise_if_interrupted();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Echoes are ended before the closing line is printed, so no message line can appear after
        // it.
        end_echoes();
        std::cout << "\n监听结束 (" << args.time << " 秒)" << std::endl;
    } catch (const Interrupted&) {
        // Every exit from the try ends echoes. On the early returns no subscriber exists, so that
        // step only matters once one has been made.
        end_echoes();
        std::cout << "\n监听被用户中断" << std::endl;
    } catch (const std::exception& e) {
        end_echoes();
        std::cout << "监听出错: " << e.what() << std::endl;
    }
}

}  // namespace ambra::cli
