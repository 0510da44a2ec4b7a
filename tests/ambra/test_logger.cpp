/*
 * Checks the Logger's line format, level names and aliases, state shared between loggers of the
 * same name, default levels and the process-wide "ambra" logger, all by reading captured stdout.
 * Loggers created with the same name share one level and one handler. The handler keeps the level
 * it got on first creation; only set_level moves it afterwards.
 */
#include <gtest/gtest.h>

#include <regex>

#include "ambra/logger.h"
#include "capture.h"
#include "utils/errors.h"

using ambra::Logger;

namespace {

int count(const std::string& text, const std::string& needle) {
    int n = 0;
    // Each search resumes one character past the last hit, so overlapping occurrences are counted:
    // "aa" occurs twice in "aaa".
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

}  // namespace

TEST(AmbraLogger, LineFormatAndLevelNames) {
    CaptureStdout out;
    Logger log("camera_node");
    // The "%s" is printed literally, showing the text is not used as a format string.
    log.warn("frame dropped 100%s");
    log.warning("w");
    log.fatal("f");
    log.critical("c");
    // This level is below INFO, the default, so nothing is written.
    log.log(15, "odd level");  // below INFO: not written
    // A level with no name is printed as "[Level 25]".
    log.log(25, "between");
    const std::string text = out.text();
    EXPECT_TRUE(std::regex_search(
        text,
        std::regex(
            R"(^\[WARNING\] \[\d\d-\d\d \d\d:\d\d:\d\d\] \[camera_node\]: frame dropped 100%s\n)")));
    // warn and warning both print [WARNING]; fatal and critical both print [CRITICAL].
    EXPECT_EQ(count(text, "[WARNING]"), 2);
    EXPECT_EQ(count(text, "[CRITICAL]"), 2);
    EXPECT_FALSE(contains(text, "odd level"));
    EXPECT_TRUE(contains(text, "[Level 25] "));
}

TEST(AmbraLogger, LoggersOfOneNameShareLevelAndOneHandler) {
    CaptureStdout out;
    Logger a("shared_name", "WARNING");
    Logger b("shared_name", "DEBUG");  // the logger's level moves, its handler's stays WARNING
    // Creating b moved the shared level, so a reports DEBUG as well.
    EXPECT_EQ(a.level(), ambra::kDebug);
    a.info("hidden");
    b.debug("hidden");
    b.warn("once");
    // A single shared handler writes the line once, not once per logger.
    EXPECT_EQ(count(out.text(), "once"), 1);
    EXPECT_FALSE(contains(out.text(), "hidden"));
    // Unlike construction, set_level moves the handler too, so b's debug line now appears.
    a.set_level("DEBUG");
    b.debug("now shown");
    EXPECT_TRUE(contains(out.text(), "[DEBUG]") && contains(out.text(), "now shown"));
}

TEST(AmbraLogger, DefaultAndFatalLevels) {
    CaptureStdout out;
    Logger plain("plain_logger");
    plain.debug("no debug");
    plain.info("yes info");
    Logger fatal("fatal_logger", "FATAL");
    fatal.warn("no warn");
    fatal.error("no error");
    const std::string text = out.text();
    EXPECT_FALSE(contains(text, "no debug"));
    EXPECT_TRUE(contains(text, "yes info"));
    EXPECT_FALSE(contains(text, "no warn") || contains(text, "no error"));
}

TEST(AmbraLogger, UnknownLevelNamesAreRefused) {
    // Level names are case-sensitive, and an empty name is refused.
    for (const char* bad : {"info", "Verbose", ""}) {
        EXPECT_THROW(Logger("refused", bad), tavex::ValueError) << bad;
        EXPECT_THROW(ambra::init_logging(bad), tavex::ValueError) << bad;
    }
    Logger ok("refused");
    EXPECT_THROW(ok.set_level("info"), tavex::ValueError);
    // "WARN" is an alias of WARNING and "FATAL" an alias of CRITICAL.
    EXPECT_EQ(ambra::LogLevel("WARN").value(), ambra::kWarning);
    EXPECT_EQ(ambra::LogLevel("FATAL").value(), ambra::kCritical);
}

TEST(AmbraLogger, ProcessWideLogger) {
    CaptureStdout out;
    ambra::log_debug("first debug");  // makes "ambra" at INFO
    ambra::log_info("first info");
    ambra::init_logging("DEBUG");  // the logger moves to DEBUG, its handler stays at INFO
    ambra::log_debug("second debug");
    // Only set_level lowers the handler, which the earlier init_logging call left at INFO.
    ambra::get_logger().set_level("DEBUG");
    ambra::log_debug("third debug");
    const std::string text = out.text();
    EXPECT_FALSE(contains(text, "first debug") || contains(text, "second debug"));
    EXPECT_TRUE(contains(text, "[INFO]") && contains(text, "[ambra]: first info"));
    EXPECT_TRUE(contains(text, "[DEBUG]") && contains(text, "[ambra]: third debug"));
    EXPECT_EQ(ambra::get_logger().name(), "ambra");
}
