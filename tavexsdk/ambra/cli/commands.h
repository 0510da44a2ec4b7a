// The `ambra` console tool: its options, `main`, and the listing, info, service and topic
// commands.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "utils/value/value.h"

namespace ambra {
class Message;
}

namespace ambra::cli {

// The parsed options of one run.
struct Args {
    std::optional<int> domain_id{};           // -d: absent when not given
    bool quiet = false;                       // -q
    std::optional<std::string> command{};     // "service" or "topic"
    bool info = false;                        // -i
    bool all = false;                         // -a
    double timeout = 2.0;                     // -t: top level 2.0; 5.0 under `service`
    std::string filter{};                     // -f
    std::string name{};                       // service -n
    std::string call{};                       // service -c
    std::string echo{};                       // topic -e
    std::int64_t time = 30;                   // topic -t, whole seconds
    std::function<void(const Args&)> func{};  // the subcommand's command
};

struct ParsedCommandLine {
    Args args;
    // Set when the run ends with the parse: 0 after a help screen, 2 after a parser error (the
    // usage and the problem are written to `err`).
    std::optional<int> exit_code{};
};
// Parses the words after the program name. Touches neither the network nor any file.
ParsedCommandLine parse_command_line(const std::vector<std::string>& words, std::ostream& out,
                                     std::ostream& err);
// The top-level help screen.
std::string help_text();

enum class Dispatch { Help, All, Info, Subcommand };
// -a wins over -i, -i over a subcommand; with none of them, the help screen.
Dispatch choose_command(const Args& args);

// The tool's entry: exit status 0 after every dispatched command, 2 for parser errors, 1 when
// the network set-up fails. The DDS interface configuration is written only when a command is
// dispatched, never for the help screen or a parser error.
int main(int argc, const char* const* argv);

void all_command(const Args& args);
void info_command(const Args& args);
void service_command(const Args& args);
void topic_command(const Args& args);

// A command-line argument as an integer (ASCII digits; beyond int64 is a ValueError), a real
// (digits with one point), a truth value ("true"/"false" in any case) or the text itself.
tavex::Value validate_value(const std::string& value);
// "action:=a,b": the action (none for an empty text) and the converted arguments, which are
// only taken when the text holds exactly one ":=".
std::pair<std::optional<std::string>, std::vector<tavex::Value>> split_call(
    const std::string& call);

// The report lines of one sensor-serving node's "system_info" reply (line break between lines,
// none after the last). A reply that is no mapping, lacks a key or holds a value of the wrong
// kind throws tavex::TypeError or tavex::KeyError.
std::string format_info_report(const tavex::Value& reply);
// "[HH:MM:SS] [topic]: data", with the local time of `when`.
std::string echo_line(const std::string& topic, const Message& message, std::time_t when);

}  // namespace ambra::cli
