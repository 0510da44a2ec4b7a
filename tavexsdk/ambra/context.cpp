/*
 * Holds the process-wide Context and its helpers. SIGINT and SIGTERM reach a normal thread through
 * a pipe, where on_signal runs the one shutdown: registered callbacks first, then added nodes. It
 * also shuts down the nodes in the live-node registry and either ends the process or lets spin()
 * return to main. spin() waits on the shutdown flag and takes part in the same single shutdown.
 * The remaining parts are independent utilities: a fixed-rate sleeper, a timer wrapper, a polling
 * wait with a console progress bar, a stderr redirection, and the writing of a CycloneDDS
 * interface configuration named through CYCLONEDDS_URI.
 */
#include "ambra/context.h"

#include "utils/timer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "ambra/event.h"
#include "ambra/ip_tool.h"
#include "dds/dds.h"
#include "utils/errors.h"

namespace ambra {

namespace {

// Steady clock, so that Rate and wait_for_condition are not affected by changes to the wall clock.
double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double s) {
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// The write end of the pipe that carries signal numbers from the handler to the context's
// watcher thread; the handler itself does nothing but write one byte.
std::atomic<int> g_signal_pipe{-1};

// Only a single write is done here, as a signal handler may not lock or log. errno is restored so
// that the interrupted code sees its own value. The write end is non-blocking, so a full pipe
// drops the signal instead of stalling the handler.
extern "C" void on_process_signal(int signum) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signum);
    const int fd = g_signal_pipe.load();
    if (fd >= 0) {
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

std::string describe(const std::exception& e) { return e.what(); }

// While a signal ends the process outside spin(), a thread that dies of an uncaught error (a
// publish on a node the signal path has just shut down, say) reports it and waits for the end
// instead of aborting: the process still ends with the signal's status 0, as it would once the
// main thread had unwound.
[[noreturn]] void hold_failed_thread_until_exit() {
    // Used as the terminate handler: rethrowing the current exception recovers its message. With
    // no exception, or a non-standard one, "unknown error" remains.
    std::string what = "unknown error";
    try {
        if (std::exception_ptr error = std::current_exception()) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "Exception in thread during shutdown: %s\n", what.c_str());
    std::fflush(stderr);
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

struct LiveNode {
    // Only compared by leave_live_node and never dereferenced.
    const void* key;
    std::string name;
    std::function<void()> shutdown;
};

struct LiveNodes {
    std::recursive_mutex mutex;
    std::vector<LiveNode> nodes;

    static LiveNodes& get() {
        // Never destroyed, because a signal may arrive during static destruction.
        static LiveNodes* live = new LiveNodes;  // never destroyed: signals may come at any time
        return *live;
    }
};

}  // namespace

namespace detail {

void enter_live_node(const void* node, std::string name, std::function<void()> shutdown) {
    LiveNodes& live = LiveNodes::get();
    std::lock_guard<std::recursive_mutex> lock(live.mutex);
    // Entries are not deduplicated. leave_live_node removes every entry with the key.
    live.nodes.push_back({node, std::move(name), std::move(shutdown)});
}

void leave_live_node(const void* node) {
    LiveNodes& live = LiveNodes::get();
    std::lock_guard<std::recursive_mutex> lock(live.mutex);
    std::erase_if(live.nodes, [&](const LiveNode& n) { return n.key == node; });
}

void shutdown_live_nodes() {
    LiveNodes& live = LiveNodes::get();
    // Held throughout, so that no node is destroyed while it is being shut down here; a node's
    // shutdown bounds each of its own waits.
    std::lock_guard<std::recursive_mutex> lock(live.mutex);
    // A copy, because a node's shutdown may leave the registry on this same thread; the recursive
    // mutex allows that.
    const std::vector<LiveNode> nodes = live.nodes;
    for (const LiveNode& node : nodes) {
        try {
            node.shutdown();
        } catch (const std::exception& e) {
            log_info("关闭节点 " + node.name + " 时出错: " + describe(e));
        } catch (...) {
            log_info("关闭节点 " + node.name + " 时出错: unknown error");
        }
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Context

struct Context::Impl {
    std::recursive_mutex lists_mutex;
    std::vector<std::function<void()>> callbacks;
    std::vector<std::shared_ptr<Shutdownable>> nodes;
    // Set once by shutdown and never cleared, so ok() stays false for the rest of the process.
    std::atomic<bool> shutdown_requested{false};

    // One shutdown runs; a call from another thread meanwhile waits for it to finish.
    std::mutex run_mutex;
    std::condition_variable run_cv;
    bool running = false;
    bool done = false;
    // Lets a shutdown callback that calls shutdown again on the running thread return at once
    // instead of waiting for itself.
    std::thread::id runner;

    // Counts the threads inside spin(). on_signal reads it to decide who ends the process.
    std::atomic<int> spin_active{0};
    std::mutex spin_mutex;
    std::condition_variable spin_cv;
};

Context& Context::instance() {
    static Context* context = new Context;  // never destroyed: signals may come at any time
    return *context;
}

// Built once by instance() and never destroyed, so the watcher thread may keep `this`. The pipe
// exists before the handlers are installed, so the handler always finds a write end.
Context::Context() : impl_(new Impl) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw tavex::OSError(std::string("pipe: ") + std::strerror(errno));
    }
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    g_signal_pipe = fds[1];
    const int read_fd = fds[0];
    // Runs on_signal outside signal context. Any read result other than one byte or EINTR, such as
    // end of file or an error, ends the thread.
    std::thread([this, read_fd] {
        while (true) {
            unsigned char byte = 0;
            ssize_t n = ::read(read_fd, &byte, 1);
            if (n == 1) {
                on_signal(byte);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return;
            }
        }
    }).detach();

    struct sigaction action {};
    action.sa_handler = on_process_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by the handler resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (int signum : {SIGINT, SIGTERM}) {
        if (::sigaction(signum, &action, nullptr) != 0) {
            throw tavex::OSError(std::string("sigaction: ") + std::strerror(errno));
        }
    }
}

void Context::on_signal(int signum) {
    // A thread inside spin() hands the end of the process to main(); otherwise the process ends
    // here, once the shutdown has run.
    const bool spinning = impl_->spin_active.load() > 0;
    // Decided once, before shutting down. If not spinning, threads that die of uncaught errors
    // from now on wait for _Exit instead of aborting.
    if (!spinning) std::set_terminate(hold_failed_thread_until_exit);
    log_info("接收到信号 " + std::to_string(signum));
    shutdown();
    // What leaving the main thread's scopes would do: every node goes, so that peers see its
    // endpoints leave now instead of waiting for them to time out.
    detail::shutdown_live_nodes();
    if (!spinning) {
        std::cout.flush();
        std::fflush(nullptr);
        // _Exit skips static destructors and atexit handlers, so streams are flushed by hand
        // first, and the status is 0.
        std::_Exit(0);
    }
}

void Context::add_node(std::shared_ptr<Shutdownable> node) {
    std::lock_guard<std::recursive_mutex> lock(impl_->lists_mutex);
    // Nodes are compared by pointer, so adding the same node twice keeps one entry.
    if (std::find(impl_->nodes.begin(), impl_->nodes.end(), node) == impl_->nodes.end()) {
        impl_->nodes.push_back(std::move(node));
    }
}

void Context::remove_node(const std::shared_ptr<Shutdownable>& node) {
    std::lock_guard<std::recursive_mutex> lock(impl_->lists_mutex);
    auto it = std::find(impl_->nodes.begin(), impl_->nodes.end(), node);
    if (it != impl_->nodes.end()) impl_->nodes.erase(it);
}

void Context::register_shutdown_callback(std::function<void()> callback) {
    std::lock_guard<std::recursive_mutex> lock(impl_->lists_mutex);
    impl_->callbacks.push_back(std::move(callback));
}

bool Context::ok() const { return !impl_->shutdown_requested.load(); }

// Runs once per process. A later call returns at once; a call from another thread during the run
// waits until it is done.
void Context::shutdown() {
    Impl& im = *impl_;
    {
        std::unique_lock<std::mutex> lock(im.run_mutex);
        if (im.running || im.done) {
            if (im.running && im.runner != std::this_thread::get_id()) {
                im.run_cv.wait(lock, [&] { return im.done; });
            }
            return;
        }
        im.running = true;
        im.runner = std::this_thread::get_id();
    }
    log_info("正在关闭 Ambra...");
    im.shutdown_requested = true;
    // spin() wakes now, not only after its next 100 ms check.
    im.spin_cv.notify_all();

    // The live list: a callback registered by another callback runs in this same walk.
    for (std::size_t i = 0;; ++i) {
        std::function<void()> callback;
        {
            std::lock_guard<std::recursive_mutex> lock(im.lists_mutex);
            if (i >= im.callbacks.size()) break;
            callback = im.callbacks[i];
        }
        try {
            if (callback) callback();
        } catch (const std::exception& e) {
            log_info("关闭回调函数出错: " + describe(e));
        } catch (...) {
            log_info("关闭回调函数出错: unknown error");
        }
    }
    std::vector<std::shared_ptr<Shutdownable>> nodes;
    {
        std::lock_guard<std::recursive_mutex> lock(im.lists_mutex);
        // A snapshot: a node added while nodes are being shut down is not reached in this run.
        nodes = im.nodes;
    }
    for (auto& node : nodes) {
        try {
            node->shutdown();
        } catch (const std::exception& e) {
            log_info("关闭节点 " + node->name() + " 时出错: " + describe(e));
        } catch (...) {
            log_info("关闭节点 " + node->name() + " 时出错: unknown error");
        }
    }
    log_info("Ambra 已关闭");
    {
        std::lock_guard<std::mutex> lock(im.run_mutex);
        im.running = false;
        im.done = true;
    }
    // Releases callers waiting in shutdown on other threads, once `done` has been set under
    // run_mutex.
    im.run_cv.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Context functions

void init(LogLevel log_level, std::function<void()> shutdown_callback) {
    init_logging(log_level);
    // The first call builds the Context, which installs the signal handlers; logging is set up
    // before that.
    Context& context = Context::instance();
    if (shutdown_callback) context.register_shutdown_callback(std::move(shutdown_callback));
}

void shutdown() { Context::instance().shutdown(); }

bool ok() { return Context::instance().ok(); }

void spin() {
    Context& context = Context::instance();
    Context::Impl& im = *context.impl_;
    // Counted before waiting, so a signal arriving now lets main continue instead of ending the
    // process.
    ++im.spin_active;
    {
        std::unique_lock<std::mutex> lock(im.spin_mutex);
        while (context.ok()) im.spin_cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    --im.spin_active;
    // Returns at once if the shutdown has already run, or waits if another thread is still running
    // it.
    context.shutdown();
}

bool detail::in_spin() { return Context::instance().impl_->spin_active.load() > 0; }

Rate create_rate(double frequency) { return Rate(frequency); }

// ---------------------------------------------------------------------------------------------
// Rate

Rate::Rate(double frequency)
    : frequency_(frequency),
      period_(frequency > 0 ? 1.0 / frequency : 0.0),
      last_time_(monotonic_seconds()) {}

void Rate::sleep() {
    // A frequency of zero or below gives a period of 0, and sleep returns at once.
    if (period_ <= 0) return;
    const double elapsed = monotonic_seconds() - last_time_;
    // Example: frequency 10 gives a period of 0.1 s. With 0.03 s elapsed, it sleeps 0.07 s. The
    // time is taken again afterwards, so an overrun is not made up by a shorter next sleep.
    if (elapsed < period_) sleep_seconds(period_ - elapsed);
    last_time_ = monotonic_seconds();
}

// ---------------------------------------------------------------------------------------------
// Timer

Timer::Timer(double interval_ms, std::function<void()> callback, bool start, double delay_ms)
    : timer_(std::make_unique<tavex::Timer>(interval_ms, std::move(callback), start, delay_ms)) {}

Timer::~Timer() {
    // stopped_ is set only by Timer::stop and cleared by start; the inner timer is detached in
    // either case.
    if (!stopped_) timer_->stop();
    timer_->detach();
}

void Timer::start() {
    stopped_ = false;
    timer_->start();
}

void Timer::stop() {
    timer_->stop();
    stopped_ = true;
}

bool Timer::alive() const { return timer_->alive(); }

double Timer::interval() const { return timer_->interval(); }

// The argument is divided by 1000 before it reaches the inner timer: 2500 becomes 2.5.
void Timer::set_interval(double interval_ms) { timer_->set_interval(interval_ms / 1000.0); }

// ---------------------------------------------------------------------------------------------
// Waiting

tavex::Value wait_for_condition(const std::function<tavex::Value()>& callback,
                                const WaitOptions& options) {
    const double start_time = monotonic_seconds();
    const int bar_len = std::max(options.bar_len, 0);
    // The bar is drawn only when a non-zero time-out is given; otherwise a dot pattern moves.
    const bool with_bar = options.timeout && *options.timeout != 0;
    while (true) {
        const double elapsed = monotonic_seconds() - start_time;
        if (!options.quiet) {
            std::string line = "\r" + options.desc + ": |";
            if (with_bar) {
                const double percent = std::min(elapsed / *options.timeout, 1.0);
                // Example: timeout 10, elapsed 2.5 and bar_len 20 give percent 0.25, so 5 filled
                // cells, 15 empty ones and "25%". Percent is capped at 1.
                const int filled = std::clamp(static_cast<int>(bar_len * percent), 0, bar_len);
                for (int i = 0; i < filled; ++i) line += "\u2588";
                for (int i = filled; i < bar_len; ++i) line += "\u2591";
                line += "| " + std::to_string(static_cast<int>(percent * 100)) + "%";
            } else {
                // The dots grow by two per second and wrap at bar_len: elapsed 3.2 with bar_len 20
                // gives 6 dots.
                const int dots =
                    bar_len > 0 ? static_cast<int>(std::fmod(elapsed * 2, bar_len)) : 0;
                line += std::string(dots, '.') + std::string(bar_len - dots, ' ') + "|";
            }
            std::cout << line << std::flush;
        }
        tavex::Value result = callback();
        // Anything but None or false counts as done, so 0 or an empty string ends the wait as
        // well.
        if (!result.is_none() && !(result.is_bool() && !result.as_bool())) {
            if (!options.quiet)
                std::cout << "\r" << options.desc << " -- done!" << std::string(40, ' ')
                          << std::endl;
            return result;
        }
        // Checked after the callback against the elapsed time measured before it, so the callback
        // runs at least once even with a time-out of 0. A time-out gives false.
        if (options.timeout && elapsed > *options.timeout) {
            if (!options.quiet)
                std::cout << "\r" << options.desc << " -- timeout!" << std::string(40, ' ')
                          << std::endl;
            return tavex::Value(false);
        }
        // A non-positive interval skips the sleep, so the callback is polled back to back.
        sleep_seconds(options.interval);
    }
}

// ---------------------------------------------------------------------------------------------
// suppress_stderr

SuppressStderr::SuppressStderr() {
    // Pending error output is flushed first, so it still reaches the real stderr before the
    // descriptor is replaced.
    std::cerr.flush();
    std::fflush(stderr);
    devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull_ < 0) throw tavex::OSError(std::string("/dev/null: ") + std::strerror(errno));
    // Keeps a copy of descriptor 2 so the destructor can restore it. On failure, errno is saved
    // before the closes, which may change it.
    old_stderr_ = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
    if (old_stderr_ < 0 || ::dup2(devnull_, 2) < 0) {
        const int err = errno;
        if (old_stderr_ >= 0) ::close(old_stderr_);
        ::close(devnull_);
        throw tavex::OSError(std::string("dup: ") + std::strerror(err));
    }
}

SuppressStderr::~SuppressStderr() {
    // Flushed first, so text written while suppressed goes to /dev/null rather than to the
    // restored stderr.
    std::cerr.flush();
    std::fflush(stderr);
    ::dup2(old_stderr_, 2);
    ::close(old_stderr_);
    ::close(devnull_);
}

// ---------------------------------------------------------------------------------------------
// Network-interface configuration

namespace {

// Escapes the five XML special characters, so an interface name can sit inside a double-quoted
// attribute.
std::string xml_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::mutex probe_mutex;
detail::DomainProbe& probe_slot() {
    static detail::DomainProbe probe;
    return probe;
}

bool run_probe() {
    detail::DomainProbe probe;
    {
        std::lock_guard<std::mutex> lock(probe_mutex);
        probe = probe_slot();
    }
    // The probe is copied under the lock and run outside it. An empty probe falls back to creating
    // a participant on the default domain.
    return probe ? probe() : detail::probe_default_domain();
}

// A read-only file system counts as a permission error, so it also leads to the temporary-file
// fallback.
bool is_permission_error(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Creates the missing folders of `dir` for this user only; existing ones are left as they are.
void make_private_dirs(const std::string& dir) {
    // Creates each prefix ending before a "/", then the whole path: "/a/b" gives "/a", then
    // "/a/b". Starting at pos + 1 skips a leading "/". Only new folders get mode 0700.
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        const std::string part = dir.substr(0, pos);
        if (part.empty()) continue;
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            const int err = errno;
            const std::string message = part + ": " + std::strerror(err);
            if (is_permission_error(err)) throw tavex::PermissionError(message);
            throw tavex::OSError(message);
        }
    }
}

// Handles partial writes and retries after EINTR. The descriptor is closed on every path, and a
// failed close also throws.
void write_all(int fd, const std::string& text, const std::string& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw tavex::OSError(path + ": " + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw tavex::OSError(path + ": " + std::strerror(errno));
}

// Writes the document to `path` (never through a symbolic link). Throws PermissionError when the
// folder or the file may not be written.
void write_config_file(const std::string& path, const std::string& text) {
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) make_private_dirs(path.substr(0, slash));
    // O_NOFOLLOW refuses a symbolic link as the last path component. An existing file is
    // truncated, and 0600 applies only to a file this call creates.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        const std::string message = path + ": " + std::strerror(err);
        if (is_permission_error(err)) throw tavex::PermissionError(message);
        throw tavex::OSError(message);
    }
    write_all(fd, text, path);
}

// A new file of our own in the temporary folder, for when the configured path may not be written.
std::string write_temp_config(const std::string& text) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkstemps replaces the six X's and keeps the 4-character
    // ".xml" suffix, creating a new file for this user only.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cyclonedds-XXXXXX.xml";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkstemps(buffer.data(), 4);
    if (fd < 0) throw tavex::OSError(pattern + ": " + std::strerror(errno));
    const std::string path(buffer.data());
    write_all(fd, text, path);
    return path;
}

}  // namespace

std::string cyclonedds_config_path() {
    std::string base;
    // XDG_CONFIG_HOME is used only when it is an absolute path. Example: with it unset and
    // HOME=/home/u, the result is /home/u/.config/tavexsdk/ambra/cyclonedds.xml.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::string(home) + "/.config";
    } else {
        base = "/tmp/tavexsdk-" + std::to_string(::getuid());
    }
    return base + "/tavexsdk/ambra/cyclonedds.xml";
}

std::string cyclonedds_interfaces_xml(const std::vector<std::string>& nic_names) {
    std::string body;
    for (std::size_t i = 0; i < nic_names.size(); ++i) {
        // One NetworkInterface element per name, joined by newlines; an empty list leaves the
        // Interfaces element empty.
        if (i) body += '\n';
        body += "        <NetworkInterface name=\"" + xml_escape(nic_names[i]) + "\"/>";
    }
    // Socket buffers: the defaults drop most of a best-effort sample of several megabytes (a
    // frame of several outputs) arriving in one burst. Only requested: the system's own limit
    // still applies, and a smaller buffer is accepted.
    return "<?xml version=\"1.0\"?>\n"
           "<CycloneDDS>\n"
           "<Domain>\n"
           "    <General>\n"
           "    <Interfaces>\n" +
           body +
           "    \n"
           "    </Interfaces>\n"
           "    </General>\n"
           "    <Internal>\n"
           "        <SocketReceiveBufferSize max=\"16MiB\"/>\n"
           "        <SocketSendBufferSize max=\"16MiB\"/>\n"
           "    </Internal>\n"
           "</Domain>\n"
           "</CycloneDDS>\n";
}

void setup_multi_net_interface(const std::optional<std::vector<std::string>>& nic_list) {
    std::vector<NetInfo> infos = get_net_infos();
    infos.pop_back();  // the loopback entry
    std::vector<std::string> names;
    for (const NetInfo& info : infos) {
        // An interface with several addresses appears once, at its first position.
        if (std::find(names.begin(), names.end(), info.iface_name) == names.end()) {
            names.push_back(info.iface_name);
        }
    }
    // A missing or empty list keeps every interface. Otherwise only the listed ones remain, and
    // listed names not found are reported in sorted order while the rest are still used.
    if (nic_list && !nic_list->empty()) {
        std::erase_if(names, [&](const std::string& n) {
            return std::find(nic_list->begin(), nic_list->end(), n) == nic_list->end();
        });
        std::set<std::string> invalid;
        for (const std::string& n : *nic_list) {
            if (std::find(names.begin(), names.end(), n) == names.end()) invalid.insert(n);
        }
        if (!invalid.empty()) {
            std::string listed;
            for (const std::string& n : invalid) listed += (listed.empty() ? "'" : ", '") + n + "'";
            std::cout << "指定的网卡在可用网卡中不存在: {" << listed << "}" << std::endl;
        }
    }
    const std::string xml = cyclonedds_interfaces_xml(names);
    std::string written = cyclonedds_config_path();
    try {
        write_config_file(written, xml);
    } catch (const tavex::PermissionError&) {
        // Only a permission error falls back to a temporary file; other errors propagate before
        // the environment is changed.
        written = write_temp_config(xml);
    }
    ::setenv("CYCLONEDDS_URI", written.c_str(), 1);
    // If no participant can be made with the new file, CYCLONEDDS_URI is removed rather than
    // reset, so any earlier value is not restored.
    if (!run_probe()) ::unsetenv("CYCLONEDDS_URI");
}

namespace detail {

DomainProbe set_domain_probe(DomainProbe probe) {
    std::lock_guard<std::mutex> lock(probe_mutex);
    // Returns the previous probe, so a caller can put it back later.
    DomainProbe previous = std::move(probe_slot());
    probe_slot() = std::move(probe);
    return previous;
}

// True when a participant can be created on the default domain; the participant is deleted at
// once.
bool probe_default_domain() {
    const dds_entity_t participant = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
    if (participant < 0) return false;
    dds_delete(participant);
    return true;
}

}  // namespace detail

}  // namespace ambra
