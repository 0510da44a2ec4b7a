// Readers of DDS's own discovery topics: built-in readers with a read condition, the type name
// under which a topic is published, a scan for participants by name pattern, and the publisher
// monitor, which runs a clean-up callback once a topic has had no subscriber for a set time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ambra/logger.h"

namespace ambra::cli {

// One watched topic of the publisher monitor.
struct PublisherStatus {
    std::string topic_name;
    double last_subscribed_time = 0;  // wall-clock seconds since the epoch
    std::function<void()> cleanup_callback{};
};

// The discovery topics: participants, publications (one per writer), subscriptions (one per
// reader).
enum class BuiltinTopic { Node, Publisher, Subscriber };
// Which samples a read condition selects by their sample state.
enum class SampleState { Read, NotRead, Any };

// A built-in reader on `builtin_topic`, made on `domain_participant`, and a read condition on it
// for `sample_state`, any view state and alive instances only: (reader, condition). Both belong
// to the caller (deleting the participant deletes them too). DDS failures throw.
std::pair<std::int32_t, std::int32_t> get_builtin_reader(
    std::int32_t domain_participant, BuiltinTopic builtin_topic,
    SampleState sample_state = SampleState::Any);

struct TopicTypeOptions {
    double timeout = 1.0;  // seconds, counted from the call
    int domain_id = 0;
    // Called before every pass of the lookup; may throw to abandon it (a user's interruption).
    std::function<void()> on_pass{};
};
// The type name of the first publication of `topic_name` seen on the domain within the time-out,
// or nullopt. Subscriptions are not consulted.
std::optional<std::string> get_topic_type(const std::string& topic_name,
                                          const TopicTypeOptions& options = {});

// Named participants of other processes whose names match the wildcard `pattern` (`*`, `?`,
// `[...]`, `[!...]`, no escape, the whole name), each with one network address ("10.1.2.3:7410"),
// in the order first seen. Always lasts the whole time-out.
std::vector<std::pair<std::string, std::string>> scan_node(const std::string& pattern = "master*",
                                                           double timeout = 1.0, int domain_id = 0);

struct MonitorOptions {
    int domain_id = 0;
    double check_interval = 10.0;    // seconds between cycles
    double timeout_minutes = 10.0;   // time without subscribers before the clean-up
    std::optional<Logger> logger{};  // the middleware's logger "ambra" when none
};

// Watches registered topics on its own thread: while some reader of a topic exists anywhere on
// the domain, the topic's time is renewed; once it has been without one for longer than the
// time-out, its clean-up callback runs (once) and the topic is no longer watched.
class PublisherMonitor {
public:
    // Opens the monitor's participant and subscription reader; no thread yet. A negative or NaN
    // interval or time-out throws tavex::ValueError.
    explicit PublisherMonitor(const MonitorOptions& options = {});
    // Stops the thread (see stop_monitoring).
    ~PublisherMonitor();
    PublisherMonitor(const PublisherMonitor&) = delete;
    PublisherMonitor& operator=(const PublisherMonitor&) = delete;

    // Watches the topic from now on (replacing an earlier record and its callback) and starts
    // monitoring when it is not running.
    void register_publisher(const std::string& topic_name,
                            std::function<void()> cleanup_callback = nullptr);
    void refresh_publisher(const std::string& topic_name);
    // Stops watching without running the callback.
    void unregister_publisher(const std::string& topic_name);
    // Whether any alive subscription of the domain has this topic name; false (after an info
    // line) when the reader fails.
    bool check_topic_subscribers(const std::string& topic_name);
    void start_monitoring();
    // Wakes the thread from its sleep and waits at most 1.0 s for it to end.
    void stop_monitoring();
    // The clean-up of the topic now, on the caller's thread.
    void force_cleanup(const std::string& topic_name);

    int domain_id() const;
    double check_interval() const;
    double timeout_seconds() const;
    bool running() const;
    // The watched topics in registration order, and one topic's record.
    std::vector<std::string> monitored_topics() const;
    std::optional<PublisherStatus> status(const std::string& topic_name) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The process-wide monitor: made by the first call (later calls ignore their options); a failed
// construction leaves none, so that the next call tries again.
std::shared_ptr<PublisherMonitor> get_global_monitor(const MonitorOptions& options = {
                                                         .check_interval = 30.0});
void monitor_publisher(const std::string& topic_name,
                       std::function<void()> cleanup_callback = nullptr);
void unmonitor_publisher(const std::string& topic_name);

namespace detail {
// The address scan_node reports for a participant's "__NetworkAddresses" value: the first entry
// that is not a multicast one ("239.255"), after its first "/" and before the next "@". nullopt
// skips the participant: no value, "localprocess", no entry left, or an entry without "/".
std::optional<std::string> scan_address(const std::optional<std::string>& network_addresses);
// Shell-style wildcard match of the whole name, by code point, case-sensitive.
bool fnmatch(const std::string& name, const std::string& pattern);
// Seconds as minutes with one decimal ("2.1").
std::string format_minutes(double seconds);
}  // namespace detail

}  // namespace ambra::cli
