// The middleware's process context (shutdown callbacks, nodes to shut down, SIGINT/SIGTERM),
// loop pacing (Rate), periodic timers (Timer), the polling wait with its console progress line,
// and the network-interface configuration of the DDS domain.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ambra/event.h"
#include "ambra/logger.h"
#include "utils/value/value.h"

namespace tavex {
class Timer;
}  // namespace tavex

namespace ambra {

// What the context needs of a node: a name for its reports and a shutdown.
class Shutdownable {
public:
    virtual ~Shutdownable() = default;
    virtual const std::string& name() const = 0;
    virtual void shutdown() = 0;
};

namespace detail {
// Whether a thread is inside spin() now: for a program that must tell its peers it waits there.
bool in_spin();
}  // namespace detail

// The one middleware context of the process. Its first use installs handlers for SIGINT and
// SIGTERM: a signal logs "接收到信号 N", shuts the context down, then shuts down every node still
// alive in the process (whether added here or not, as leaving their scopes would), and ends the
// process with status 0 — unless a thread is inside spin(), which then returns so that main() can
// unwind and finish normally. Work that must also run on a signal outside spin() belongs in a
// shutdown callback.
class Context {
public:
    static Context& instance();

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Listed once; membership is by identity.
    void add_node(std::shared_ptr<Shutdownable> node);
    void remove_node(const std::shared_ptr<Shutdownable>& node);
    void register_shutdown_callback(std::function<void()> callback);

    // Runs the callbacks in registration order, then shuts down the listed nodes; errors are
    // logged and the walk goes on. Runs once: later calls return at once (a call from another
    // thread while the first is running waits for it to finish).
    void shutdown();
    bool ok() const;

private:
    Context();
    struct Impl;
    Impl* impl_;  // lives as long as the process
    void on_signal(int signum);
    friend void spin();
    friend bool detail::in_spin();
};

// Paces a loop to `frequency` Hz: sleep() returns at least one period after the previous return.
// A frequency of zero or less turns pacing off. Measured on the monotonic clock.
class Rate {
public:
    explicit Rate(double frequency);
    void sleep();
    double frequency() const { return frequency_; }
    double period() const { return period_; }

private:
    double frequency_;
    double period_;
    double last_time_;  // monotonic seconds
};

// Calls `callback` on a worker thread every `interval_ms` (measured from the start of one call to
// the start of the next) after an initial delay, until stopped. Errors of the callback are
// printed as "Timer callback error: ..." and the timer goes on. Destruction stops the timer with
// the same bounded wait as stop(), once: a callback stuck beyond it is left to end on its own.
class Timer {
public:
    Timer(double interval_ms, std::function<void()> callback, bool start = true,
          double delay_ms = 0);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void start();
    // Sets the stop flag and waits at most 1.0 s for the worker (not at all from the callback).
    void stop();
    bool alive() const;

    double interval() const;  // seconds
    void set_interval(double interval_ms);

private:
    // The kit's periodic timer does the work; this class keeps the middleware's interface.
    std::unique_ptr<tavex::Timer> timer_;
    std::atomic<bool> stopped_{false};  // stop() has had its wait since the last start()
};

// Context functions.
void init(LogLevel log_level = kInfo, std::function<void()> shutdown_callback = nullptr);
void shutdown();
bool ok();
// Blocks until the context is shut down (by shutdown() from another thread or by a signal), then
// shuts it down (a no-op by then) and returns.
void spin();
Rate create_rate(double frequency);

struct WaitOptions {
    std::string desc = "Waiting";
    std::optional<double> timeout{};  // seconds; none waits without limit
    double interval = 0.5;            // seconds between polls
    int bar_len = 30;
    bool quiet = false;
};
// Polls `callback` until it returns something other than None or False (returned unchanged), or
// until `timeout` has passed (returns False), drawing a progress line on standard output that is
// rewritten in place and closed by "<desc> -- done!" or "<desc> -- timeout!".
tavex::Value wait_for_condition(const std::function<tavex::Value()>& callback,
                                const WaitOptions& options = {});

// Sends the process's descriptor 2 to the null device while it lives; restores it on leaving.
class [[nodiscard]] SuppressStderr {
public:
    SuppressStderr();
    ~SuppressStderr();
    SuppressStderr(const SuppressStderr&) = delete;
    SuppressStderr& operator=(const SuppressStderr&) = delete;

private:
    int devnull_ = -1;
    int old_stderr_ = -1;
};
[[nodiscard]] inline SuppressStderr suppress_stderr() { return {}; }

// Where setup_multi_net_interface writes its DDS configuration: a per-user folder,
// $XDG_CONFIG_HOME/tavexsdk/ambra (or ~/.config/tavexsdk/ambra), file "cyclonedds.xml".
std::string cyclonedds_config_path();
// The DDS configuration document that binds the domain to the named interfaces.
std::string cyclonedds_interfaces_xml(const std::vector<std::string>& nic_names);
// Writes the configuration for the usable interfaces (restricted to `nic_list` when one is given
// and not empty), points CYCLONEDDS_URI at it, and tests it with one participant; when that
// fails, CYCLONEDDS_URI is removed again.
void setup_multi_net_interface(
    const std::optional<std::vector<std::string>>& nic_list = std::nullopt);

namespace detail {
// Every node alive in the process, for the signal path. A node enters itself (with its name and
// its shutdown) once made and leaves first thing when destroyed; leaving waits while the signal
// path is shutting nodes down, so none is destroyed under it.
void enter_live_node(const void* node, std::string name, std::function<void()> shutdown);
void leave_live_node(const void* node);
// Shuts down every live node, in the order they were made; errors are logged and the walk goes on.
void shutdown_live_nodes();

// The participant test of setup_multi_net_interface: true when a participant of the default
// domain can be made with the current environment. Replaceable for tests that must not touch a
// real interface; an empty function restores the real test. Returns the previous one.
using DomainProbe = std::function<bool()>;
DomainProbe set_domain_probe(DomainProbe probe);
bool probe_default_domain();
}  // namespace detail

}  // namespace ambra
