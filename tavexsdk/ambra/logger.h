// The middleware's log output: named loggers shared across the process, each line written to
// standard output as "[LEVEL] [mm-dd HH:MM:SS] [name]: message".
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ambra {

// Numeric levels, numbered as the common logging facilities do (DEBUG 10 ... CRITICAL 50).
inline constexpr int kNotSet = 0;
inline constexpr int kDebug = 10;
inline constexpr int kInfo = 20;
inline constexpr int kWarning = 30;
inline constexpr int kError = 40;
inline constexpr int kCritical = 50;

// A level given by name ("DEBUG", "INFO", "WARNING", "WARN", "ERROR", "CRITICAL", "FATAL",
// "NOTSET"; case matters) or by number. An unknown name throws tavex::ValueError.
class LogLevel {
public:
    LogLevel(int value) : value_(value) {}
    LogLevel(const char* name);
    LogLevel(std::string_view name);
    LogLevel(const std::string& name) : LogLevel(std::string_view(name)) {}
    int value() const { return value_; }

private:
    int value_;
};

// The name a record of this level is written with ("WARNING", "Level 15", ...).
std::string level_name(int level);

namespace detail {
struct NamedLogger;
}

// Front of one named logger. Every Logger of a name shares that name's level and its one console
// handler; the handler is added by the first Logger of the name and keeps the level it was made
// with until set_level changes both.
class Logger {
public:
    explicit Logger(std::string name, LogLevel level = kInfo);

    const std::string& name() const { return name_; }
    // The named logger's own level.
    int level() const;

    void log(int level, std::string_view message) const;
    void debug(std::string_view message) const;
    void info(std::string_view message) const;
    void warn(std::string_view message) const;
    void warning(std::string_view message) const { warn(message); }
    void error(std::string_view message) const;
    void fatal(std::string_view message) const;
    void critical(std::string_view message) const { fatal(message); }

    // New level for the named logger and every handler it has.
    void set_level(LogLevel level) const;

private:
    std::string name_;
    std::shared_ptr<detail::NamedLogger> logger_;
};

// A new Logger for `name` at INFO; the process-wide logger is not touched.
Logger get_logger(const std::string& name = "ambra");
// Makes the process-wide logger "ambra" at `level`, replacing any earlier one.
void init_logging(LogLevel level = kInfo);
// Write through the process-wide logger, making it at INFO on first use.
void log_debug(std::string_view message);
void log_info(std::string_view message);
void log_warn(std::string_view message);
void log_error(std::string_view message);
void log_fatal(std::string_view message);

}  // namespace ambra
