/*
 * Implements the discovery readers and the publisher monitor on top of DDS built-in topics.
 * get_topic_type and scan_node each open a throw-away participant and poll a read condition until
 * their deadline. PublisherMonitor keeps all its data in a shared State: a list of watched topics
 * guarded by a recursive mutex, one participant with a subscription reader, and a worker loop
 * identified by a generation number. Each cycle copies the list, asks the subscription reader
 * about every topic, renews or ages the topic's wall-clock time, and then runs the clean-ups that
 * are due. The wildcard matcher at the end decodes both strings to code points, compiles the
 * pattern into tokens and matches it by backtracking.
 */
#include "ambra/cli/publisher_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "ambra/cli/dds_util.h"
#include "ambra/event.h"
#include "utils/errors.h"
#include "utils/value/utf8.h"

namespace ambra::cli {

using detail::check_dds;
using detail::OwnedEntity;

namespace {

// Wall-clock time, because PublisherStatus::last_subscribed_time is stored as seconds since the
// epoch; deadlines use the steady clock instead.
double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

using SteadyTime = std::chrono::steady_clock::time_point;

SteadyTime deadline_after(double seconds) {
    return std::chrono::steady_clock::now() + wait_duration(seconds);
}

void pause_10ms() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

// Maps the enum to Cyclone's built-in topic pseudo-handles. The throw is reached only by a value
// outside the three enumerators.
dds_entity_t builtin_topic_handle(BuiltinTopic topic) {
    switch (topic) {
        case BuiltinTopic::Node:
            return DDS_BUILTIN_TOPIC_DCPSPARTICIPANT;
        case BuiltinTopic::Publisher:
            return DDS_BUILTIN_TOPIC_DCPSPUBLICATION;
        case BuiltinTopic::Subscriber:
            return DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION;
    }
    throw tavex::ValueError("unknown built-in topic");
}

uint32_t sample_state_mask(SampleState state) {
    switch (state) {
        case SampleState::Read:
            return DDS_READ_SAMPLE_STATE;
        case SampleState::NotRead:
            return DDS_NOT_READ_SAMPLE_STATE;
        case SampleState::Any:
            return DDS_ANY_SAMPLE_STATE;
    }
    throw tavex::ValueError("unknown sample state");
}

}  // namespace

std::pair<std::int32_t, std::int32_t> get_builtin_reader(std::int32_t domain_participant,
                                                         BuiltinTopic builtin_topic,
                                                         SampleState sample_state) {
    // check_dds throws on a negative result, so a failed reader leaves nothing behind to delete.
    const dds_entity_t reader =
        check_dds(dds_create_reader(domain_participant, builtin_topic_handle(builtin_topic),
                                    nullptr, nullptr),
                  "create built-in reader");
    // ALIVE_INSTANCE_STATE keeps participants and endpoints that have been disposed or lost out of
    // every pass. If the condition fails, the reader is deleted before check_dds throws, so the
    // caller never receives half a pair.
    const dds_entity_t condition = dds_create_readcondition(
        reader, sample_state_mask(sample_state) | DDS_ANY_VIEW_STATE | DDS_ALIVE_INSTANCE_STATE);
    if (condition < 0) {
        dds_delete(reader);
        check_dds(condition, "create read condition");
    }
    return {reader, condition};
}

std::optional<std::string> get_topic_type(const std::string& topic_name,
                                          const TopicTypeOptions& options) {
    // The deadline is fixed before the participant is created, so the time spent on setup counts
    // against options.timeout.
    const SteadyTime deadline = deadline_after(options.timeout);
    OwnedEntity participant(detail::create_plain_participant(options.domain_id));
    const auto [reader, condition] =
        get_builtin_reader(participant.get(), BuiltinTopic::Publisher, SampleState::NotRead);
    // Each pass takes up to 30 unread publications and stops at the first whose topic name
    // matches; otherwise it waits 10 ms and tries again. on_pass runs first, so a throw from it
    // ends the lookup before any further samples are taken.
    while (std::chrono::steady_clock::now() < deadline) {
        if (options.on_pass) options.on_pass();
        std::optional<std::string> found;
        ambra::detail::take_samples(condition, 30, [&](const void* sample) {
            const auto* ep = static_cast<const dds_builtintopic_endpoint_t*>(sample);
            // Samples without a topic or type name are skipped. `!found` keeps the first match
            // when one batch holds several writers of the topic.
            if (!found && ep->topic_name && topic_name == ep->topic_name && ep->type_name) {
                found = ep->type_name;
            }
        });
        if (found) return found;
        pause_10ms();
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> scan_node(const std::string& pattern,
                                                           double timeout, int domain_id) {
    // Unlike get_topic_type, the scan never returns early: it collects for the whole time-out and
    // filters only at the end.
    const SteadyTime deadline = deadline_after(timeout);
    OwnedEntity participant(detail::create_plain_participant(domain_id));
    const dds_guid_t own = detail::guid_of(participant.get());
    const auto [reader, condition] = get_builtin_reader(participant.get(), BuiltinTopic::Node);
    std::vector<std::pair<std::string, std::string>> discovered;
    while (std::chrono::steady_clock::now() < deadline) {
        ambra::detail::take_samples(condition, 30, [&](const void* sample) {
            const auto* p = static_cast<const dds_builtintopic_participant_t*>(sample);
            // The scan's own participant is recognised by GUID, so it is skipped even when its
            // name would match.
            if (detail::same_guid(p->key, own)) return;
            const auto name = detail::entity_name(p->qos);
            if (!name) return;
            const auto address =
                detail::scan_address(detail::property(p->qos, "__NetworkAddresses"));
            if (!address) return;
            // A name seen again (a new sample, or a second participant with the same name) keeps
            // its first position but takes the latest address.
            for (auto& [known, value] : discovered) {
                if (known == *name) {
                    value = *address;
                    return;
                }
            }
            discovered.emplace_back(*name, *address);
        });
        pause_10ms();
    }
    // The pattern is applied after the scan, so the matched entries keep their first-seen order.
    std::vector<std::pair<std::string, std::string>> matched;
    for (const auto& entry : discovered) {
        if (detail::fnmatch(entry.first, pattern)) matched.push_back(entry);
    }
    return matched;
}

// ---------------------------------------------------------------------------------------------
// PublisherMonitor

struct PublisherMonitor::State : std::enable_shared_from_this<PublisherMonitor::State> {
    int domain_id = 0;
    // Seconds between cycles. timeout_seconds below is derived from
    // MonitorOptions::timeout_minutes multiplied by 60.
    double check_interval = 10.0;
    double timeout_seconds = 600.0;
    Logger logger;

    // Recursive because cleanup holds it while running a callback that may call
    // unregister_publisher, and register_publisher holds it while calling start.
    mutable std::recursive_mutex lock;  // guards `monitored` and the records in it
    std::vector<std::pair<std::string, std::shared_ptr<PublisherStatus>>> monitored;

    // Both it and `generation` are written under sleep_mutex, so a sleeping loop's predicate
    // cannot miss the change that its notify announces.
    std::atomic<bool> is_running{false};
    // Each start makes a new loop generation; an older loop ends at its next check.
    std::atomic<std::uint64_t> generation{0};
    std::mutex sleep_mutex;
    std::condition_variable sleep_cv;
    std::mutex control_mutex;  // serialises start and stop (and so the worker handle)
    WorkerThread thread;

    // The reader and condition are created on this participant; deleting the participant in ~State
    // removes all three.
    dds_entity_t participant = 0;
    dds_entity_t sub_reader = 0;
    dds_entity_t sub_condition = 0;

    explicit State(Logger log) : logger(std::move(log)) {}
    ~State() {
        if (participant > 0) dds_delete(participant);
    }

    auto find(const std::string& topic) {
        return std::find_if(monitored.begin(), monitored.end(),
                            [&](const auto& entry) { return entry.first == topic; });
    }

    // A loop stays current only while monitoring runs and no later start has begun a new
    // generation. After a stop immediately followed by a start, is_running is true again, yet the
    // old loop still exits.
    bool current(std::uint64_t gen) const { return is_running && generation == gen; }

    // Reads every alive subscription on the domain, not only those seen since the last call. Any
    // failure is reported as "no subscriber".
    bool check_topic_subscribers(const std::string& topic_name) {
        try {
            bool found = false;
            // Every alive subscription, however many readers the domain holds.
            detail::read_all(sub_condition, [&](const void* sample) {
                const auto* ep = static_cast<const dds_builtintopic_endpoint_t*>(sample);
                found = ep->topic_name && topic_name == ep->topic_name;
                return found;
            });
            return found;
        } catch (const std::exception& e) {
            logger.info(std::string("检查话题订阅者失败: ") + e.what());
            return false;
        }
    }

    // The record's callback is copied first, and the topic is looked up again afterwards. The
    // callback may change the list, for example by unregistering the topic, and either lookup may
    // then miss.
    void cleanup(const std::string& topic_name) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        auto it = find(topic_name);
        if (it == monitored.end()) return;
        const std::function<void()> callback = it->second->cleanup_callback;
        logger.info("开始清理发布者: " + topic_name);
        if (callback) {
            try {
                callback();
            } catch (const std::exception& e) {
                logger.error(std::string("清理回调执行失败: ") + e.what());
            }
        }
        // The callback may have unregistered the topic itself; that is no failure.
        it = find(topic_name);
        if (it != monitored.end()) monitored.erase(it);
        // The completion line goes to stdout, not through the logger.
        std::cout << "发布者清理完成: " << topic_name << std::endl;
    }

    // current_time is read once per cycle, so every topic in the cycle is aged against the same
    // instant.
    void cycle() {
        const double current_time = wall_seconds();
        std::vector<std::string> to_clean;
        std::vector<std::pair<std::string, std::shared_ptr<PublisherStatus>>> entries;
        {
            std::lock_guard<std::recursive_mutex> guard(lock);
            // A snapshot, so the DDS reads below run without holding the lock, and registrations
            // can proceed meanwhile.
            entries = monitored;
        }
        for (const auto& [topic, status] : entries) {
            if (check_topic_subscribers(topic)) {
                {
                    std::lock_guard<std::recursive_mutex> guard(lock);
                    status->last_subscribed_time = current_time;
                }
                logger.info("话题 " + topic + " 有订阅者，更新时间");
                continue;
            }
            double last;
            {
                std::lock_guard<std::recursive_mutex> guard(lock);
                last = status->last_subscribed_time;
            }
            // Example: timeout_seconds 600 and last 1000. At 1500 the topic is 500 s without a
            // subscriber, logged as "8.3" minutes with "1.7" left. At 1650 it is 650 s, which is
            // greater than 600, so the topic is queued for clean-up. The comparison is strict.
            const double without = current_time - last;
            if (without > timeout_seconds) {
                logger.warn("话题 " + topic + " 已 " + detail::format_minutes(without) +
                            " 分钟无订阅者，准备清理");
                to_clean.push_back(topic);
            } else {
                logger.info("话题 " + topic + " 无订阅者 " + detail::format_minutes(without) +
                            " 分钟，还剩 " + detail::format_minutes(timeout_seconds - without) +
                            " 分钟");
            }
        }
        // Clean-ups run only after every topic has been checked, each taking the lock for itself.
        for (const auto& topic : to_clean) cleanup(topic);
    }

    void loop(std::uint64_t gen) {
        // An error in a cycle is logged and the loop goes on. The timed wait returns early once
        // stop or a new start makes the generation stale.
        while (current(gen)) {
            try {
                cycle();
            } catch (const std::exception& e) {
                logger.error(std::string("监控循环出错: ") + e.what());
            } catch (...) {
                logger.error("监控循环出错: unknown error");
            }
            std::unique_lock<std::mutex> sleeping(sleep_mutex);
            sleep_cv.wait_for(sleeping, wait_duration(check_interval),
                              [&] { return !current(gen); });
        }
        logger.info("发布者监控器已停止");
    }

    void start() {
        std::lock_guard<std::mutex> control(control_mutex);
        // A second start while running does nothing. The check and the generation bump are done
        // under control_mutex, so they cannot interleave with stop.
        if (is_running) return;
        const std::uint64_t gen = ++generation;
        {
            std::lock_guard<std::mutex> sleeping(sleep_mutex);
            is_running = true;
        }
        sleep_cv.notify_all();  // an older loop still asleep sees its generation end
        // The worker holds a shared_ptr to State, so State outlives the PublisherMonitor for as
        // long as the loop still runs.
        thread.start([self = shared_from_this(), gen] { self->loop(gen); });
    }

    void stop() {
        std::lock_guard<std::mutex> control(control_mutex);
        {
            std::lock_guard<std::mutex> sleeping(sleep_mutex);
            is_running = false;
        }
        sleep_cv.notify_all();
        // Waits at most 1.0 s; a loop still inside a cycle then ends at its next check of
        // `current`.
        thread.finish(1.0);
    }
};

PublisherMonitor::PublisherMonitor(const MonitorOptions& options) {
    // Written as `!(x >= 0)` so that NaN is rejected along with negative values.
    if (!(options.check_interval >= 0) || !(options.timeout_minutes >= 0)) {
        throw tavex::ValueError("check_interval and timeout_minutes must be non-negative numbers");
    }
    state_ = std::make_shared<State>(options.logger ? *options.logger : get_logger("ambra"));
    state_->domain_id = options.domain_id;
    state_->check_interval = options.check_interval;
    state_->timeout_seconds = options.timeout_minutes * 60.0;
    // If the reader below throws, state_ has already been built, and ~State deletes this
    // participant.
    state_->participant = detail::create_plain_participant(options.domain_id);
    const auto [reader, condition] =
        get_builtin_reader(state_->participant, BuiltinTopic::Subscriber);
    state_->sub_reader = reader;
    state_->sub_condition = condition;
}

PublisherMonitor::~PublisherMonitor() {
    try {
        state_->stop();
    } catch (...) {
        // Nothing may leave a destructor.
    }
}

void PublisherMonitor::register_publisher(const std::string& topic_name,
                                          std::function<void()> cleanup_callback) {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    // A fresh record stamped with the current time, so a re-registered topic gets the full
    // time-out again. It replaces the earlier record in place, keeping its position in
    // registration order.
    auto status = std::make_shared<PublisherStatus>(
        PublisherStatus{topic_name, wall_seconds(), std::move(cleanup_callback)});
    auto it = state_->find(topic_name);
    if (it != state_->monitored.end()) {
        it->second = std::move(status);
    } else {
        state_->monitored.emplace_back(topic_name, std::move(status));
    }
    state_->logger.debug("注册发布者监控: " + topic_name);
    // start checks is_running again under control_mutex, so a race between two registrations
    // starts only one loop.
    if (!state_->is_running) state_->start();
}

void PublisherMonitor::refresh_publisher(const std::string& topic_name) {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    auto it = state_->find(topic_name);
    if (it == state_->monitored.end()) return;
    // Resets the topic's clock to now. An unknown topic is ignored.
    it->second->last_subscribed_time = wall_seconds();
    state_->logger.debug("刷新发布者订阅时间: " + topic_name);
}

void PublisherMonitor::unregister_publisher(const std::string& topic_name) {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    auto it = state_->find(topic_name);
    if (it == state_->monitored.end()) return;
    state_->monitored.erase(it);
    state_->logger.debug("取消发布者监控: " + topic_name);
}

bool PublisherMonitor::check_topic_subscribers(const std::string& topic_name) {
    return state_->check_topic_subscribers(topic_name);
}

void PublisherMonitor::start_monitoring() { state_->start(); }
void PublisherMonitor::stop_monitoring() { state_->stop(); }
void PublisherMonitor::force_cleanup(const std::string& topic_name) { state_->cleanup(topic_name); }

int PublisherMonitor::domain_id() const { return state_->domain_id; }
double PublisherMonitor::check_interval() const { return state_->check_interval; }
double PublisherMonitor::timeout_seconds() const { return state_->timeout_seconds; }
bool PublisherMonitor::running() const { return state_->is_running; }

std::vector<std::string> PublisherMonitor::monitored_topics() const {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    std::vector<std::string> topics;
    for (const auto& entry : state_->monitored) topics.push_back(entry.first);
    return topics;
}

std::optional<PublisherStatus> PublisherMonitor::status(const std::string& topic_name) const {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    auto it = state_->find(topic_name);
    if (it == state_->monitored.end()) return std::nullopt;
    return *it->second;
}

std::shared_ptr<PublisherMonitor> get_global_monitor(const MonitorOptions& options) {
    static std::mutex mutex;
    // Lives as long as the process, like a daemon thread; never destroyed at exit.
    static auto* slot = new std::shared_ptr<PublisherMonitor>();
    std::lock_guard<std::mutex> guard(mutex);
    // Options matter only on the first successful call. A throwing make_shared leaves the slot
    // empty, so the next call tries again.
    if (!*slot) *slot = std::make_shared<PublisherMonitor>(options);
    return *slot;
}

void monitor_publisher(const std::string& topic_name, std::function<void()> cleanup_callback) {
    // Uses get_global_monitor's default options, with a 30 s interval, when this is the first use.
    get_global_monitor()->register_publisher(topic_name, std::move(cleanup_callback));
}

void unmonitor_publisher(const std::string& topic_name) {
    get_global_monitor()->unregister_publisher(topic_name);
}

// ---------------------------------------------------------------------------------------------
// Pure helpers

namespace detail {

std::optional<std::string> scan_address(const std::optional<std::string>& network_addresses) {
    if (!network_addresses || *network_addresses == "localprocess") return std::nullopt;
    // The first entry left decides; one without a transport prefix is not understood.
    const auto entry = first_unicast_entry(*network_addresses);
    if (!entry) return std::nullopt;
    const auto slash = entry->find('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string rest = entry->substr(slash + 1);
    return rest.substr(0, rest.find('@'));
}

namespace {

struct CharSet {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    // Checks every range, then flips the result for a negated set. For "[!a-c]", 'b' lies in the
    // range, so in is true, and negated true makes the answer false.
    bool contains(char32_t c) const {
        bool in = false;
        for (const auto& [lo, hi] : ranges) in = in || (lo <= c && c <= hi);
        return in != negated;
    }
};

struct Token {
    enum Kind { Literal, Any, Star, Set } kind;
    char32_t c = 0;
    CharSet set{};
};

std::vector<Token> compile(const std::u32string& p) {
    std::vector<Token> tokens;
    const std::size_t n = p.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = p[i];
        if (c == U'*') {
            // Runs of "*" collapse into one Star token, which avoids repeated backtracking over
            // the same split points.
            if (tokens.empty() || tokens.back().kind != Token::Star)
                tokens.push_back({Token::Star});
        } else if (c == U'?') {
            tokens.push_back({Token::Any});
        } else if (c == U'[') {
            // A "]" right after "[" or "[!" belongs to the set; without a closing "]" the "[" is
            // an ordinary character.
            std::size_t j = i + 1;
            // For "[]a]", the first "]" is a member and the second closes the set. In "[!]", the
            // "]" is likewise a member, so the set needs another "]" to close.
            if (j < n && p[j] == U'!') ++j;
            if (j < n && p[j] == U']') ++j;
            while (j < n && p[j] != U']') ++j;
            if (j >= n) {
                tokens.push_back({Token::Literal, c});
                continue;
            }
            Token t{Token::Set};
            std::size_t k = i + 1;
            if (p[k] == U'!') {
                t.set.negated = true;
                ++k;
            }
            while (k < j) {
                // A "-" is a range only when it has characters on both sides inside the set. In
                // "[a-]", the "a" and the "-" are two single members.
                if (k + 2 < j && p[k + 1] == U'-') {
                    t.set.ranges.emplace_back(p[k], p[k + 2]);  // a reversed range is empty
                    k += 3;
                } else {
                    t.set.ranges.emplace_back(p[k], p[k]);
                    ++k;
                }
            }
            tokens.push_back(std::move(t));
            i = j;
        } else {
            tokens.push_back({Token::Literal, c});
        }
    }
    return tokens;
}

bool match_from(const std::vector<Token>& tokens, std::size_t ti, const std::u32string& s,
                std::size_t si) {
    while (ti < tokens.size()) {
        const Token& t = tokens[ti];
        if (t.kind == Token::Star) {
            // A trailing Star matches whatever remains, including nothing. Otherwise each split
            // point from si to the end, the empty one included, is tried in turn.
            if (ti + 1 == tokens.size()) return true;
            for (std::size_t k = si; k <= s.size(); ++k) {
                if (match_from(tokens, ti + 1, s, k)) return true;
            }
            return false;
        }
        if (si >= s.size()) return false;
        const char32_t c = s[si];
        const bool ok = t.kind == Token::Any || (t.kind == Token::Literal && t.c == c) ||
                        (t.kind == Token::Set && t.set.contains(c));
        if (!ok) return false;
        ++ti;
        ++si;
    }
    // Running out of tokens is a match only when the name is used up as well, so the pattern must
    // cover the whole name.
    return si == s.size();
}

std::u32string lenient_decode(const std::string& text) {
    std::u32string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        if (tavex::utf8::next(text, pos, cp)) {
            out += cp;
        } else {
            // An invalid byte becomes U+DC00 plus its value (0xFF becomes U+DCFF). It stays
            // distinct from valid text and matches only the same byte in the other string.
            out += static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(text[pos]));
            ++pos;
        }
    }
    return out;
}

}  // namespace

bool fnmatch(const std::string& name, const std::string& pattern) {
    return match_from(compile(lenient_decode(pattern)), 0, lenient_decode(name), 0);
}

// Example: 125 seconds gives 2.083 minutes, printed as "2.1".
std::string format_minutes(double seconds) { return fmt::format("{:.1f}", seconds / 60.0); }

}  // namespace detail

}  // namespace ambra::cli
