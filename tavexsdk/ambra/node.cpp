/*
 * Implements the node's publishers and subscribers, the endpoint list shared by a node and its
 * endpoints, and the node's registries and service helpers. Each endpoint constructor takes the
 * node's participant, makes its DDS topic and writer or reader, and then enters itself in the
 * node's EndpointList through attach_endpoint. Its destroy() later leaves that list. The node's
 * create_* operations look a name up under mutex_, build the endpoint with the lock released, and
 * then store it. Shutdown empties the registries, destroys what they held, closes the endpoint
 * list for every remaining endpoint, stops the timers and deletes the participant last. The
 * service helpers make temporary clients and destroy them on every way out.
 */
#include "ambra/node.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "ambra/dds_types.h"
#include "utils/errors.h"

namespace ambra {

using detail::check_dds;

namespace {

// Linear scan that returns the first entry whose name matches, or nullptr. Registries are small
// vectors kept in insertion order.
template <class T>
std::shared_ptr<T> find_entry(const Node::Registry<T>& registry, const std::string& key) {
    for (const auto& [name, endpoint] : registry) {
        if (name == key) return endpoint;
    }
    return nullptr;
}

// Takes fractional seconds, so 0.001 sleeps 1 ms and 0.01 sleeps 10 ms.
void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Endpoints of a node

namespace detail {

// Once close() has run, a newly made endpoint is refused here rather than listed on a node that
// will never destroy it.
void EndpointList::attach(const void* endpoint, std::function<void()> destroy) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (closed_) throw tavex::AttributeError("'Node' object has no attribute 'participant'");
    entries_.emplace_back(endpoint, std::move(destroy));
}

// Erases every entry for that endpoint; an absent one is a no-op. The mutex is recursive because
// close() holds it while calling destroy(), which comes back here on the same thread.
void EndpointList::detach(const void* endpoint) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == endpoint; });
}

void EndpointList::close() {
    // Held throughout: an endpoint destroyed by its owner meanwhile waits in detach() until its
    // destruction here is over. Each destroy() bounds its own waits.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    closed_ = true;
    // The entries are moved out before the loop because each destroy() calls detach(), which
    // erases from entries_; iterating a separate vector keeps those erasures away from the loop.
    // clear() leaves the moved-from member in a known empty state.
    auto entries = std::move(entries_);
    entries_.clear();
    for (auto& [endpoint, destroy] : entries) destroy();
}

// The slot is set before attach so the endpoint holds the list even when it is refused. On refusal
// the endpoint's constructor throws, so its destructor never runs and `release` is the only
// cleanup of its DDS entities.
void attach_endpoint(Node& node, std::shared_ptr<EndpointList>& slot, const void* endpoint,
                     std::function<void()> destroy, const std::function<void()>& release) {
    slot = node.attached_endpoints();
    try {
        slot->attach(endpoint, std::move(destroy));
    } catch (...) {
        release();
        throw;
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Publisher

Publisher::Publisher(Node& node, const MessageType& msg_type, std::string topic, int qos_depth)
    : node_(&node), msg_type_(msg_type), topic_name_(std::move(topic)), qos_depth_(qos_depth) {
    // Best effort, keep-last qos_depth; see the class comment in the header.
    auto qos = detail::make_endpoint_qos(qos_depth_, /*reliable=*/false);
    // participant() throws tavex::AttributeError on a shut-down node, before any DDS entity
    // exists.
    const auto made = detail::create_topic_endpoint(node.participant(), msg_type_.ops().descriptor,
                                                    topic_name_, /*reader=*/false, qos.get());
    topic_ = made.topic;
    writer_ = made.endpoint;
    // Attaching comes last, so the destroy closure is listed only once writer_ and topic_ hold
    // valid handles.
    detail::attach_endpoint(
        node, attached_, this, [this] { destroy(); },
        [this] {
            dds_delete(writer_);
            dds_delete(topic_);
        });
}

// Detaches before destroying, so close() cannot start destroy() on this object while it is being
// torn down. If close() is already destroying it, detach waits for that, and the destroy() below
// then returns at once.
Publisher::~Publisher() {
    if (attached_) attached_->detach(this);
    destroy();
}

void Publisher::publish(const Message& msg) {
    if (destroyed_) throw tavex::RuntimeError("Publisher 已被销毁");
    if (!msg_type_.ops().is_instance(msg)) {
        throw tavex::TypeError("消息类型不匹配，期望 " + msg_type_.name() + "，得到 " +
                               msg.message_type().name());
    }
    // The type's ops write the message object straight to the writer.
    const dds_return_t rc = msg_type_.ops().write(writer_, &msg);
    // A destroy() on another thread between the test above and the write releases the writer
    // under it: that is the destroyed publisher's refusal, not a DDS fault.
    if (rc < 0 && destroyed_) throw tavex::RuntimeError("Publisher 已被销毁");
    check_dds(rc, "write");
}

void Publisher::destroy() {
    // exchange lets only the first caller, from any thread, delete the entities.
    if (destroyed_.exchange(true)) return;
    dds_delete(writer_);
    dds_delete(topic_);
    node_ = nullptr;
    // When this runs from close(), detach re-enters the list's recursive mutex on the same thread.
    if (attached_) attached_->detach(this);
}

// ---------------------------------------------------------------------------------------------
// Subscriber

struct Subscriber::State {
    // Shared through a shared_ptr with start_loop, which runs loop() on this state.
    std::string topic_name;
    const MessageType* msg_type = nullptr;
    Logger logger;
    dds_entity_t topic = 0;
    dds_entity_t reader = 0;
    // Guards `callback`. loop() copies the callback under this lock and calls it outside, so
    // destroy() can clear it without waiting for a running callback.
    std::mutex callback_mutex;
    MessageCallback callback;
    std::atomic<bool> running{false};
    std::atomic<bool> destroyed{false};

    State(std::string topic_name_, const MessageType& type, Logger log, MessageCallback cb)
        : topic_name(std::move(topic_name_)),
          msg_type(&type),
          logger(std::move(log)),
          callback(std::move(cb)) {}

    // Delivery loop: one sample per pass, then a 1 ms pause (10 ms after a failed pass).
    void loop() {
        // Ends when destroy() clears `running` or sets `destroyed`.
        while (running && !destroyed) {
            try {
                detail::take_samples(reader, 1, [&](const void* sample) {
                    auto message = msg_type->ops().to_message(sample);
                    MessageCallback cb;
                    {
                        std::lock_guard<std::mutex> lock(callback_mutex);
                        cb = callback;
                    }
                    // Re-checked after the take, so a sample taken just before destroy() is not
                    // delivered.
                    if (cb && !destroyed) cb(*message);
                });
                sleep_seconds(0.001);
            } catch (const std::exception& e) {
                // Failures after destroy are not logged, since destroy() may delete the reader
                // while the loop is still running.
                if (!destroyed) logger.error(std::string("订阅线程异常: ") + e.what());
                sleep_seconds(0.01);
            } catch (...) {
                if (!destroyed) logger.error("订阅线程异常: unknown error");
                sleep_seconds(0.01);
            }
        }
    }
};

// The state is made first because the topic name lives in it and the DDS calls below read it
// there.
Subscriber::Subscriber(Node& node, const MessageType& msg_type, std::string topic,
                       MessageCallback callback, int qos_depth, bool start)
    : node_(&node), msg_type_(msg_type), qos_depth_(qos_depth) {
    state_ =
        std::make_shared<State>(std::move(topic), msg_type_, node.logger(), std::move(callback));
    auto qos = detail::make_endpoint_qos(qos_depth_, /*reliable=*/false);
    const auto made = detail::create_topic_endpoint(node.participant(), msg_type_.ops().descriptor,
                                                    state_->topic_name, /*reader=*/true, qos.get());
    state_->topic = made.topic;
    state_->reader = made.endpoint;
    detail::attach_endpoint(
        node, attached_, this, [this] { destroy(); },
        [this] {
            dds_delete(state_->reader);
            dds_delete(state_->topic);
        });
    // The thread starts only after a successful attach, so a refused subscriber never polls.
    if (start) this->start(true);
}

Subscriber::~Subscriber() {
    if (attached_) attached_->detach(this);
    destroy();
}

const std::string& Subscriber::topic_name() const { return state_->topic_name; }
bool Subscriber::destroyed() const { return state_->destroyed; }

void Subscriber::start(bool threaded) {
    detail::start_loop(thread_, state_, threaded,
                       "订阅者 '" + state_->topic_name + "' 线程已在运行",
                       "订阅者 '" + state_->topic_name + "' 线程已启动");
}

// Order: flag, stop the loop, wait up to 1.0 s for the thread, and only then delete the reader it
// takes from. On time-out it warns and deletes anyway. Clearing the callback under its lock drops
// the closure and anything it holds.
void Subscriber::destroy() {
    if (state_->destroyed.exchange(true)) return;
    state_->running = false;
    if (thread_.alive() && !thread_.finish(1.0)) {
        state_->logger.warn("订阅线程 '" + state_->topic_name + "' 未能在超时时间内结束");
    }
    dds_delete(state_->reader);
    dds_delete(state_->topic);
    node_ = nullptr;
    {
        std::lock_guard<std::mutex> lock(state_->callback_mutex);
        state_->callback = nullptr;
    }
    if (attached_) attached_->detach(this);
}

// ---------------------------------------------------------------------------------------------
// Node

Node::Node(std::string name, int domain_id, LogLevel log_level)
    : name_(std::move(name)), domain_id_(domain_id), logger_(name_, log_level) {
    // The participant carries the node's name as its DDS entity name. The QoS object is freed
    // right after use, and check_dds throws on a negative handle.
    dds_qos_t* qos = dds_create_qos();
    dds_qset_entity_name(qos, name_.c_str());
    const dds_entity_t participant =
        dds_create_participant(static_cast<dds_domainid_t>(domain_id_), qos, nullptr);
    dds_delete_qos(qos);
    participant_ = check_dds(participant, "create participant");
    logger_.info("节点 '" + name_ + "' 已创建在域 " + std::to_string(domain_id_));
    // Not the virtual shutdown: the signal path may call it while a derived part is being made
    // or destroyed.
    detail::enter_live_node(this, name_, [this] { Node::shutdown(); });
}

Node::~Node() {
    // Leaves the live-node list first, so the signal path cannot reach a node that is being
    // destroyed.
    detail::leave_live_node(this);
    try {
        shutdown();
    } catch (...) {
        // Nothing may leave a destructor; the participant goes with the process at worst.
    }
}

// Endpoint constructors call this, so once shut_down_ is set no new endpoint can get a
// participant.
std::int32_t Node::participant() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_) throw tavex::AttributeError("'Node' object has no attribute 'participant'");
    return participant_;
}

bool Node::is_shutdown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shut_down_;
}

// The lock is released while the publisher is built because its constructor calls participant(),
// which locks the same non-recursive mutex_.
std::shared_ptr<Publisher> Node::create_publisher(const MessageType& msg_type,
                                                  const std::string& topic, int qos_depth) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto existing = find_entry(publishers_, topic)) {
            logger_.warn("话题 '" + topic + "' 的发布者已存在");
            return existing;
        }
    }
    auto publisher = std::make_shared<Publisher>(*this, msg_type, topic, qos_depth);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        publishers_.emplace_back(topic, publisher);
    }
    logger_.info("创建发布者: " + topic);
    return publisher;
}

// Same pattern as create_publisher; the subscriber starts its thread inside the constructor when
// options.start is set.
std::shared_ptr<Subscriber> Node::create_subscriber(const MessageType& msg_type,
                                                    const std::string& topic,
                                                    MessageCallback callback,
                                                    SubscriberOptions options) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto existing = find_entry(subscribers_, topic)) {
            logger_.warn("话题 '" + topic + "' 的订阅者已存在");
            return existing;
        }
    }
    auto subscriber = std::make_shared<Subscriber>(*this, msg_type, topic, std::move(callback),
                                                   options.qos_depth, options.start);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        subscribers_.emplace_back(topic, subscriber);
    }
    logger_.info("创建订阅者: " + topic);
    return subscriber;
}

// Same lookup, build and store pattern, keyed by service name.
std::shared_ptr<ServiceServer> Node::create_service(const std::string& service_name,
                                                    ServiceOptions options) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto existing = find_entry(service_servers_, service_name)) {
            logger_.warn("服务 '" + service_name + "' 已存在");
            return existing;
        }
    }
    auto server =
        std::make_shared<ServiceServer>(*this, service_name, options.start, options.qos_depth);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        service_servers_.emplace_back(service_name, server);
    }
    logger_.info("创建服务: " + service_name);
    return server;
}

std::shared_ptr<ServiceClient> Node::make_client(const std::string& service_name,
                                                 const ClientOptions& options, bool store) {
    auto client = std::make_shared<ServiceClient>(*this, service_name, options.qos_depth);
    logger_.info("创建客户端: " + service_name);
    // A nonzero timeout waits for the service through this client; on failure the client is
    // destroyed and nullptr returned. With the default 5.0, wait_for_service polls for up to 5 s
    // at `interval`.
    if (options.timeout != 0) {
        WaitServiceOptions wait;
        wait.timeout = options.timeout;
        wait.interval = options.interval;
        wait.client = client;
        wait.quiet = options.quiet;
        if (!wait_for_service(service_name, wait)) {
            logger_.error("客户端 '" + service_name + "' 创建失败");
            client->destroy();
            return nullptr;
        }
    }
    if (store) {
        // A client replaced here goes on working for whoever holds it; the node's shutdown still
        // destroys it, as every endpoint made on the node.
        std::lock_guard<std::mutex> lock(mutex_);
        // Replacing in place keeps the entry's position in the registry.
        auto it = std::find_if(service_clients_.begin(), service_clients_.end(),
                               [&](const auto& entry) { return entry.first == service_name; });
        if (it != service_clients_.end()) {
            it->second = client;
        } else {
            service_clients_.emplace_back(service_name, client);
        }
    }
    return client;
}

std::shared_ptr<ServiceClient> Node::create_client(const std::string& service_name,
                                                   ClientOptions options) {
    return make_client(service_name, options, /*store=*/true);
}

// Not checked against shut_down_; a second shutdown() stops timers made afterwards.
std::shared_ptr<Timer> Node::create_timer(double interval_ms, std::function<void()> callback,
                                          TimerOptions options) {
    auto timer =
        std::make_shared<Timer>(interval_ms, std::move(callback), options.start, options.delay_ms);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timers_.push_back(timer);
    }
    logger_.debug("Create timer");
    return timer;
}

// Answers whether the service replies to "echo", and, with a non-empty action_name, whether the
// server lists that action. A temporary client with depth 1 is made and paused 0.1 s before the
// first call. max_retries of 0 or less makes no attempt and returns false. Example: action_name
// "move" and get_actions returning ["stop", "move"] gives true. Any exception returns false after
// destroying a temporary client.
bool Node::service_is_ready(const std::string& service_name, const ReadyOptions& options) {
    std::shared_ptr<ServiceClient> client = options.client;
    const bool temporary = !client;
    try {
        if (temporary) {
            client = std::make_shared<ServiceClient>(*this, service_name, 1);
            sleep_seconds(0.1);
        }
        tavex::Value reply;
        bool attempted = false;
        for (int i = 0; i < options.max_retries; ++i) {
            attempted = true;
            reply = client->call("echo", {}, {}, {.timeout_sec = 1.0});
            if (!reply.is_none()) break;
        }
        bool ready = attempted && !reply.is_none();
        if (ready && options.action_name && !options.action_name->empty()) {
            // The server's advertised actions, not the echo reply, tell whether it has the action.
            const tavex::Value actions = client->call("get_actions", {}, {}, {.timeout_sec = 1.0});
            ready = false;
            if (actions.is_set() || actions.is_sequence()) {
                const tavex::Value wanted(*options.action_name);
                for (const tavex::Value& a : actions.items()) {
                    if (a == wanted) ready = true;
                }
            }
        }
        if (temporary) client->destroy();
        return ready;
    } catch (const std::exception&) {
        if (temporary && client) client->destroy();
        return false;
    }
}

bool Node::wait_for_service(const std::string& service_name, const WaitServiceOptions& options) {
    std::shared_ptr<ServiceClient> client = options.client;
    const bool temporary = !client;
    if (temporary) client = std::make_shared<ServiceClient>(*this, service_name, 1);
    // Destroys the client on every exit, including a throw from wait_for_condition, but only when
    // it was made here.
    struct Cleanup {
        std::shared_ptr<ServiceClient> client;
        ~Cleanup() {
            if (client) client->destroy();
        }
    } cleanup{temporary ? client : nullptr};

    WaitOptions wait;
    wait.desc = "Waiting for service " + service_name;
    wait.timeout = options.timeout;
    wait.interval = options.interval;
    wait.quiet = options.quiet;
    // One client is reused across polls, with one echo attempt per poll.
    ReadyOptions ready{options.action_name, client, 1};
    const tavex::Value result = wait_for_condition(
        [&] { return tavex::Value(service_is_ready(service_name, ready)); }, wait);
    // Only a boolean true counts; a time-out result of any other kind gives false.
    return result.is_bool() && result.as_bool();
}

tavex::Value Node::call_service(const std::string& service_name, const std::string& action_name,
                                std::vector<tavex::Value> args, tavex::Dict kwargs,
                                CallServiceOptions options) {
    std::shared_ptr<ServiceClient> client;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A stored client is used as it is, with no wait for the service.
        client = find_entry(service_clients_, service_name);
    }
    const bool temporary = !client;
    if (temporary) {
        // A client of this call only, never stored, so concurrent calls do not share it.
        client = make_client(service_name, {.timeout = 5.0, .interval = 0.1, .quiet = true},
                             /*store=*/false);
        // A service that does not answer within 5 s gives None.
        if (!client) return {};
    }
    struct Cleanup {
        std::shared_ptr<ServiceClient> client;
        ~Cleanup() {
            if (client) client->destroy();
        }
    } cleanup{temporary ? client : nullptr};
    return client->call(action_name, std::move(args), std::move(kwargs),
                        {.timeout_sec = options.timeout_sec});
}

// Registries are swapped out under mutex_, so the destroy() calls below run without it, and a
// registry is empty on a later call. Stored endpoints go first by kind, then close() destroys the
// others. The participant is deleted only after every endpoint's entities are gone. shut_down_ is
// set only at the end.
void Node::shutdown() {
    // One shutdown at a time: the signal path may run one while the application runs another,
    // and a second caller returns only once the node is down.
    std::lock_guard<std::recursive_mutex> serial(shutdown_mutex_);
    Registry<Publisher> publishers;
    Registry<Subscriber> subscribers;
    Registry<ServiceServer> servers;
    Registry<ServiceClient> clients;
    std::vector<std::shared_ptr<Timer>> timers;
    bool already;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        already = shut_down_;
        publishers.swap(publishers_);
        subscribers.swap(subscribers_);
        servers.swap(service_servers_);
        clients.swap(service_clients_);
        timers.swap(timers_);
    }
    if (already) {
        // Only timers can be made on a shut-down node; stop them quietly.
        for (auto& t : timers) t->stop();
        return;
    }
    logger_.info("正在关闭节点 '" + name_ + "'");
    for (auto& [name, p] : publishers) p->destroy();
    for (auto& [name, s] : subscribers) s->destroy();
    for (auto& [name, s] : servers) s->destroy();
    for (auto& [name, c] : clients) c->destroy();
    attached_->close();
    for (auto& t : timers) t->stop();
    std::lock_guard<std::mutex> lock(mutex_);
    dds_delete(participant_);
    participant_ = 0;
    shut_down_ = true;
}

// Each accessor returns a copy taken under the lock, so the caller iterates a snapshot that later
// creates and shutdowns do not change.
Node::Registry<Publisher> Node::publishers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return publishers_;
}
Node::Registry<Subscriber> Node::subscribers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscribers_;
}
Node::Registry<ServiceServer> Node::service_servers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return service_servers_;
}
Node::Registry<ServiceClient> Node::service_clients() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return service_clients_;
}
std::vector<std::shared_ptr<Timer>> Node::timers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timers_;
}

// A node made for this call only, named by options.node_name, with level "FATAL"; scoped() shuts
// it down after the call, even when the call throws.
tavex::Value call_service(const std::string& service_name, const std::string& action_name,
                          std::vector<tavex::Value> args, tavex::Dict kwargs,
                          const TempCallOptions& options) {
    Node node(options.node_name, options.domain_id, "FATAL");
    return node.scoped([&](Node& n) {
        return n.call_service(service_name, action_name, std::move(args), std::move(kwargs),
                              {.timeout_sec = options.timeout_sec});
    });
}

}  // namespace ambra
