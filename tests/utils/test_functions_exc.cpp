#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/functions.h"

// Callers with external linkage (the test executable exports its symbols), so their stack entries
// carry their names with or without debug information.
[[gnu::noipa]] void tavex_exc_test_throw() { throw tavex::ValueError("bad value"); }

[[gnu::noipa]] std::vector<std::string> tavex_exc_test_format(int skip) {
    try {
        tavex_exc_test_throw();
    } catch (...) {
        return tavex::formatException(std::current_exception(), skip);
    }
    return {};
}

[[gnu::noipa]] std::string tavex_exc_test_get(int indent, const std::string& prefix) {
    try {
        tavex_exc_test_throw();
    } catch (...) {
        return tavex::getExc(indent, prefix);
    }
    return {};
}

// Its report comes from a local function of a file compiled without debug information.
std::vector<std::string> tavex_exc_test_format_without_debug_info();

[[gnu::noipa]] void tavex_exc_test_print(const std::string& msg, const std::string& prefix) {
    try {
        tavex_exc_test_throw();
    } catch (...) {
        tavex::printExc(msg, 2, prefix);
    }
}

namespace tavex {
namespace {

const std::string kMarker = "  --- exception caught here ---\n";

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The line naming the innermost stack entry: the last "File" line before the marker.
std::string innermost_frame(const std::vector<std::string>& lines) {
    std::string frame;
    for (const std::string& line : lines) {
        if (line.find("--- exception caught here ---") != std::string::npos) return frame;
        if (line.find("File \"") != std::string::npos) frame = line;
    }
    return "no marker";
}

TEST(FormatException, SplicesTheCallerStackBeforeTheMarker) {
    std::vector<std::string> chunks = tavex_exc_test_format(0);
    ASSERT_GE(chunks.size(), 4u);
    EXPECT_EQ(chunks.front(), "Traceback (most recent call last):\n");
    EXPECT_EQ(chunks[chunks.size() - 2], kMarker);
    EXPECT_EQ(chunks.back(), "ValueError: bad value\n");
    for (const std::string& chunk : chunks) EXPECT_EQ(chunk.back(), '\n');

    // The stack runs outermost first and ends with the frame that asked for the report.
    const std::string& innermost = chunks[chunks.size() - 3];
    EXPECT_NE(innermost.find("tavex_exc_test_format"), std::string::npos) << innermost;
    std::size_t main_at = 0;
    for (std::size_t i = 1; i + 3 < chunks.size(); ++i) {
        if (chunks[i].find(", in main") != std::string::npos) main_at = i;
    }
    EXPECT_GT(main_at, 0u);

    // Skipping more entries than there are leaves the report and the marker only.
    EXPECT_EQ(tavex_exc_test_format(10000),
              (std::vector<std::string>{"Traceback (most recent call last):\n", kMarker,
                                        "ValueError: bad value\n"}));
}

// An entry names its source file by a path the reader can open (whatever directory the compiler
// ran in, and however ccache rewrote the paths it was given) and shows the line.
TEST(FormatException, ShowsTheSourceLineOfEachEntry) {
#ifndef TAVEX_TEST_DEBUG_INFO
    GTEST_SKIP() << "this build type compiles without debug information (-g), which source lines "
                    "come from";
#endif
    const std::vector<std::string> chunks = tavex_exc_test_format(0);
    ASSERT_GE(chunks.size(), 4u);
    const std::string& innermost = chunks[chunks.size() - 3];
    ASSERT_NE(innermost.find(", line "), std::string::npos) << innermost;
    const auto open = innermost.find('"') + 1;
    const std::filesystem::path file = innermost.substr(open, innermost.find('"', open) - open);
    EXPECT_TRUE(file.is_absolute()) << innermost;
    std::error_code error;
    EXPECT_TRUE(std::filesystem::equivalent(
        file, std::filesystem::path(TAVEX_TEST_DATA_DIR) / "../utils/test_functions_exc.cpp",
        error))
        << innermost;
    EXPECT_NE(innermost.find("return tavex::formatException("), std::string::npos) << innermost;
}

// Code without debug information is named from its module's symbol table, which holds local
// functions and the split-off parts of optimised ones, also where other code of the process has
// debug information (this test program's, in a build type with -g).
TEST(FormatException, NamesEntriesThatOnlyTheSymbolTableKnows) {
    const std::vector<std::string> chunks = tavex_exc_test_format_without_debug_info();
    ASSERT_GE(chunks.size(), 4u);
    const std::string& innermost = chunks[chunks.size() - 3];
    EXPECT_NE(innermost.find(", in (anonymous namespace)::report_from_local_function()"),
              std::string::npos)
        << innermost;
    EXPECT_EQ(innermost.find(", line "), std::string::npos) << innermost;
}

TEST(FormatException, NamesTheExceptionOrItsAbsence) {
    std::vector<std::string> none = formatException(nullptr, 10000);
    EXPECT_EQ(none, (std::vector<std::string>{"NoneType: None\n", kMarker}));

    struct Case {
        std::exception_ptr exc;
        std::string last;
    };
    for (const Case& c : {
             Case{std::make_exception_ptr(std::runtime_error("disk full")),
                  "std::runtime_error: disk full\n"},
             Case{std::make_exception_ptr(KeyError("'x'")), "KeyError: 'x'\n"},
             Case{std::make_exception_ptr(RuntimeError("")), "RuntimeError\n"},
             Case{std::make_exception_ptr(42), "int\n"},
         }) {
        EXPECT_EQ(formatException(c.exc, 10000).back(), c.last);
    }
}

TEST(GetExc, IndentsEveryLineAndEndsWithoutLineBreak) {
    std::string text = tavex_exc_test_get(0, "> ");
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    std::vector<std::string> lines = split_lines(text);
    for (const std::string& line : lines) EXPECT_EQ(line.rfind("> ", 0), 0u) << line;
    EXPECT_EQ(lines.front(), "> Traceback (most recent call last):");
    EXPECT_EQ(lines.back(), "> ValueError: bad value");

    lines = split_lines(tavex_exc_test_get(4, ""));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], "      --- exception caught here ---");
    // getExc leaves its own entry out: the stack ends with its caller.
    EXPECT_NE(innermost_frame(lines).find("tavex_exc_test_get"), std::string::npos);
    EXPECT_EQ(text.find(", in tavex::getExc"), std::string::npos);

    EXPECT_EQ(split_lines(tavex_exc_test_get(-3, "")).front(),
              "Traceback (most recent call last):");
}

TEST(PrintExc, WritesRulesAndWarnsWithTheReport) {
    std::vector<std::pair<std::string, std::string>> warnings;
    auto previous_sink = set_warn_sink([&](std::string_view category, std::string_view text) {
        warnings.emplace_back(std::string(category), std::string(text));
    });
    std::ostringstream captured;
    auto* previous_buf = std::cout.rdbuf(captured.rdbuf());
    tavex_exc_test_print("item failed to draw", "");
    tavex_exc_test_print("", "# ");
    std::cout.rdbuf(previous_buf);
    set_warn_sink(previous_sink);

    const std::string rule(30, '=');
    EXPECT_EQ(captured.str(),
              "  " + rule + ">>\n  " + rule + "<<\n  # " + rule + ">>\n  # " + rule + "<<\n");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].first, "RuntimeWarning");
    std::vector<std::string> lines = split_lines(warnings[0].second);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "item failed to draw");
    EXPECT_EQ(lines[1], "  Traceback (most recent call last):");
    EXPECT_EQ(lines[lines.size() - 2], "    --- exception caught here ---");
    EXPECT_NE(innermost_frame(lines).find("tavex_exc_test_print"), std::string::npos);
    EXPECT_EQ(warnings[0].second.find(", in tavex::printExc"), std::string::npos);
    EXPECT_EQ(warnings[0].second.find(", in tavex::getExc"), std::string::npos);

    // The default message leaves the first line empty.
    EXPECT_EQ(warnings[1].second.rfind("\n  # Traceback", 0), 0u);
}

}  // namespace
}  // namespace tavex
