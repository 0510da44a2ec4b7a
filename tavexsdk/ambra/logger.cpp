/*
 * Keeps one shared named logger per name in a process-lifetime registry and fronts it with cheap
 * Logger handles. A record is dropped unless it reaches the named logger's effective level. It is
 * then written by each handler whose own level it also reaches; the handler formats the line and
 * writes it to standard output under one process-wide lock. The log_* functions go through a
 * process-wide "ambra" Logger, built either by init_logging or, at INFO, by the first such call.
 */
#include "ambra/logger.h"

#include <atomic>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <vector>

#include "utils/errors.h"

namespace ambra {

namespace {

// Built once on first call. Names match exactly, so "warn" is unknown, and FATAL and WARN are
// aliases for the same numbers as CRITICAL and WARNING.
const std::map<std::string_view, int>& name_to_level() {
    static const std::map<std::string_view, int> table = {
        {"CRITICAL", kCritical}, {"FATAL", kCritical}, {"ERROR", kError}, {"WARN", kWarning},
        {"WARNING", kWarning},   {"INFO", kInfo},      {"DEBUG", kDebug}, {"NOTSET", kNotSet}};
    return table;
}

}  // namespace

// A null pointer becomes the empty name, which the table lacks, so it throws ValueError like any
// unknown name.
LogLevel::LogLevel(const char* name) : LogLevel(std::string_view(name ? name : "")) {}

LogLevel::LogLevel(std::string_view name) {
    auto it = name_to_level().find(name);
    if (it == name_to_level().end()) {
        throw tavex::ValueError("Unknown level: '" + std::string(name) + "'");
    }
    value_ = it->second;
}

std::string level_name(int level) {
    switch (level) {
        case kCritical:
            return "CRITICAL";
        case kError:
            return "ERROR";
        case kWarning:
            return "WARNING";
        case kInfo:
            return "INFO";
        case kDebug:
            return "DEBUG";
        case kNotSet:
            return "NOTSET";
        default:
            // Numbers with no name print as "Level " plus the number, so 15 gives "Level 15";
            // aliases print under their canonical name.
            return "Level " + std::to_string(level);
    }
}

namespace detail {

// The console handler: one line per record on standard output, written whole under its lock.
struct StreamHandler {
    explicit StreamHandler(int lvl) : level(lvl) {}
    // Atomic because set_level may change it while another thread is emitting.
    std::atomic<int> level;

    void emit(int record_level, const std::string& logger_name, std::string_view message) {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        // localtime_r fills a local struct, so concurrent emits share no static time buffer; the
        // stamp reads like "03-07 14:05:09".
        localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S", &local);
        std::string line;
        line.reserve(message.size() + logger_name.size() + 40);
        line += '[';
        line += level_name(record_level);
        line += "] [";
        line += stamp;
        line += "] [";
        line += logger_name;
        line += "]: ";
        line += message;
        line += '\n';
        // Every handler writes to the same standard output: one lock keeps lines whole.
        static std::mutex write_mutex;
        std::lock_guard<std::mutex> lock(write_mutex);
        std::cout << line;
        std::cout.flush();
    }
};

struct NamedLogger {
    explicit NamedLogger(std::string n) : name(std::move(n)) {}
    const std::string name;
    // kNotSet until a Logger sets it; effective_level maps that to WARNING.
    std::atomic<int> level{kNotSet};
    std::mutex handlers_mutex;
    std::vector<std::shared_ptr<StreamHandler>> handlers;

    // A logger without a level of its own defers to the root, which sits at WARNING.
    int effective_level() const {
        int l = level.load();
        // Level 0 gives 30, for example, so INFO (20) and DEBUG (10) records are dropped.
        return l != kNotSet ? l : kWarning;
    }

    void log(int record_level, std::string_view message) {
        if (record_level < effective_level()) return;
        // The handler list is copied under the lock and emitted outside it, so slow console writes
        // never block set_level or a new Logger. The copied pointers also keep each handler alive.
        std::vector<std::shared_ptr<StreamHandler>> targets;
        {
            std::lock_guard<std::mutex> lock(handlers_mutex);
            targets = handlers;
        }
        for (auto& h : targets) {
            if (record_level >= h->level.load()) h->emit(record_level, name, message);
        }
    }
};

}  // namespace detail

namespace {

// The registry lives for the whole process (never destroyed), so late threads may still log.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<detail::NamedLogger>> loggers;
    std::shared_ptr<Logger> global;
};

Registry& registry() {
    // Allocated once and never freed, so no static destruction order can end it before a late
    // logging thread.
    static Registry* r = new Registry;
    return *r;
}

std::shared_ptr<detail::NamedLogger> named_logger(const std::string& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // operator[] inserts an empty slot for a new name, which is filled on the spot; later calls
    // return that same object.
    auto& slot = r.loggers[name];
    if (!slot) slot = std::make_shared<detail::NamedLogger>(name);
    return slot;
}

}  // namespace

Logger::Logger(std::string name, LogLevel level) : name_(std::move(name)) {
    logger_ = named_logger(name_);
    // Every new Logger overwrites the shared level: get_logger("x") after Logger("x", kDebug) puts
    // "x" back at INFO.
    logger_->level = level.value();
    std::lock_guard<std::mutex> lock(logger_->handlers_mutex);
    // Only the first Logger of a name adds the handler, which keeps that first level. Logger("a",
    // kDebug) followed by Logger("a", kWarning) leaves the named level at 30 and the handler at
    // 10.
    if (logger_->handlers.empty()) {
        logger_->handlers.push_back(std::make_shared<detail::StreamHandler>(level.value()));
    }
}

int Logger::level() const { return logger_->level.load(); }

void Logger::log(int level, std::string_view message) const { logger_->log(level, message); }
void Logger::debug(std::string_view message) const { logger_->log(kDebug, message); }
void Logger::info(std::string_view message) const { logger_->log(kInfo, message); }
void Logger::warn(std::string_view message) const { logger_->log(kWarning, message); }
void Logger::error(std::string_view message) const { logger_->log(kError, message); }
void Logger::fatal(std::string_view message) const { logger_->log(kCritical, message); }

void Logger::set_level(LogLevel level) const {
    logger_->level = level.value();
    std::lock_guard<std::mutex> lock(logger_->handlers_mutex);
    for (auto& h : logger_->handlers) h->level = level.value();
}

Logger get_logger(const std::string& name) { return Logger(name); }

void init_logging(LogLevel level) {
    // Built before taking the registry lock, because the Logger constructor takes that same
    // non-recursive mutex inside named_logger.
    auto made = std::make_shared<Logger>("ambra", level);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.global = std::move(made);
}

namespace {

std::shared_ptr<Logger> global_logger() {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.global) return r.global;
    }
    init_logging();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.global;
}

}  // namespace

// These write at INFO unless init_logging chose another level, so log_debug prints nothing by
// default.
void log_debug(std::string_view message) { global_logger()->debug(message); }
void log_info(std::string_view message) { global_logger()->info(message); }
void log_warn(std::string_view message) { global_logger()->warn(message); }
void log_error(std::string_view message) { global_logger()->error(message); }
void log_fatal(std::string_view message) { global_logger()->fatal(message); }

}  // namespace ambra
