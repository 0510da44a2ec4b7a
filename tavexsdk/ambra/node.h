// A middleware node: one DDS domain participant named after the node, with the publishers,
// subscribers, service servers, service clients and timers created through it, and its logger.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ambra/context.h"
#include "ambra/event.h"
#include "ambra/logger.h"
#include "ambra/message.h"
#include "utils/value/value.h"

namespace ambra {

class Node;

namespace detail {
// Every endpoint made on a node, through the node's create_* operations or a public constructor.
// The node's shutdown destroys those still alive, so none polls on past its node; an endpoint
// leaves the list when it is destroyed. Shared, so an endpoint that outlives its node can leave.
class EndpointList {
public:
    // Throws tavex::AttributeError once the node has shut down.
    void attach(const void* endpoint, std::function<void()> destroy);
    // Waits while close() is destroying endpoints, so an endpoint being destroyed by it stays
    // alive until that is done.
    void detach(const void* endpoint);
    // Destroys every endpoint still listed, in the order they came, and refuses new ones.
    void close();

private:
    std::recursive_mutex mutex_;
    std::vector<std::pair<const void*, std::function<void()>>> entries_;
    bool closed_ = false;
};

// Enters a newly made endpoint in `node`'s list, through `slot` (the endpoint's own reference to
// the list, set first). When the node has shut down meanwhile, runs `release` (which deletes the
// endpoint's DDS entities) and throws tavex::AttributeError.
void attach_endpoint(Node& node, std::shared_ptr<EndpointList>& slot, const void* endpoint,
                     std::function<void()> destroy, const std::function<void()>& release);
}  // namespace detail

// A service action: called with the request's positional and keyword arguments, returns the
// reply's value. Runs on the server's thread.
using ActionCallback =
    std::function<tavex::Value(const std::vector<tavex::Value>& args, const tavex::Dict& kwargs)>;
// Called with each message a subscriber receives, on its polling thread.
using MessageCallback = std::function<void(const Message&)>;

// Writes messages of one type to one topic (best effort, volatile, keep-last `qos_depth`).
class Publisher {
public:
    Publisher(Node& node, const MessageType& msg_type, std::string topic, int qos_depth);
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Throws tavex::RuntimeError once destroyed and tavex::TypeError for a message of another
    // type (a class derived from the publisher's type passes).
    void publish(const Message& msg);
    // Releases the writer and the topic; a second call does nothing.
    void destroy();

    Node* node() const { return node_; }
    const MessageType& msg_type() const { return msg_type_; }
    const std::string& topic_name() const { return topic_name_; }
    int qos_depth() const { return qos_depth_; }
    bool destroyed() const { return destroyed_; }

private:
    // Written by destroy(), which a node's shutdown may run on another thread (the signal path)
    // while the application publishes.
    std::atomic<Node*> node_;
    MessageType msg_type_;
    std::string topic_name_;
    int qos_depth_;
    std::int32_t topic_ = 0;
    std::int32_t writer_ = 0;
    std::atomic<bool> destroyed_{false};
    std::shared_ptr<detail::EndpointList> attached_;
};

// Reads one topic and hands each message to a callback, on a polling thread of its own (or in
// the caller's thread with start(false)).
class Subscriber {
public:
    Subscriber(Node& node, const MessageType& msg_type, std::string topic, MessageCallback callback,
               int qos_depth, bool start = true);
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    void start(bool threaded = true);
    // Stops delivery, waits at most 1.0 s for the thread, releases the reader and the topic.
    void destroy();

    Node* node() const { return node_; }
    const MessageType& msg_type() const { return msg_type_; }
    const std::string& topic_name() const;
    int qos_depth() const { return qos_depth_; }
    bool destroyed() const;

    struct State;

private:
    Node* node_;
    MessageType msg_type_;
    int qos_depth_;
    std::shared_ptr<State> state_;
    std::shared_ptr<detail::EndpointList> attached_;
    WorkerThread thread_;
};

// The serving end of a service: answers requests on "<name>/request" with replies on
// "<name>/response" by calling registered actions, and advertises its public actions in the
// USER_DATA of its endpoints.
class ServiceServer {
public:
    ServiceServer(Node& node, std::string service_name, bool start = true, int qos_depth = 1);
    ~ServiceServer();
    ServiceServer(const ServiceServer&) = delete;
    ServiceServer& operator=(const ServiceServer&) = delete;

    // An empty callback is advertised (when public) but answered "No action: ...".
    void register_callback(const std::string& action, ActionCallback callback,
                           bool is_private = false);
    void update_user_data(const std::string& data);
    void start(bool threaded = true);
    void destroy();

    // Names of the registered actions less the private ones, in registration order.
    std::vector<std::string> public_actions() const;
    Node* node() const { return node_; }
    const std::string& service_name() const;
    int qos_depth() const { return qos_depth_; }
    bool destroyed() const;

    struct State;

private:
    Node* node_;
    int qos_depth_;
    std::shared_ptr<State> state_;
    std::shared_ptr<detail::EndpointList> attached_;
    WorkerThread thread_;
};

struct CallOptions {
    double timeout_sec = 2.0;
    bool async_call = false;  // send with no reply wanted (call_async)
};
// The same for calls through an action handle (ServiceClient::action), which wait longer.
struct ActionCallOptions {
    double timeout_sec = 5.0;
    bool async_call = false;
};

class ServiceClient;

// One action of a service, called like a function: the handle that reading an action's name off
// a client gives in other kits. Valid while its client lives.
class RemoteAction {
public:
    RemoteAction(ServiceClient& client, std::string action)
        : client_(&client), action_(std::move(action)) {}
    // call() with the handle's own default wait of 5.0 s, or call_async() with `async_call`.
    tavex::Value operator()(std::vector<tavex::Value> args = {}, tavex::Dict kwargs = {},
                            ActionCallOptions options = {}) const;
    const std::string& name() const { return action_; }

private:
    ServiceClient* client_;
    std::string action_;
};

// The calling end of a service. Replies of every client in the process are collected by one
// shared thread, "ClientResponsePolling", which runs while at least one client exists.
class ServiceClient {
public:
    ServiceClient(Node& node, std::string service_name, int qos_depth = 1);
    ~ServiceClient();
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    // Sends the action with its arguments and waits up to `timeout_sec` for the reply. Returns
    // the action's result, or None on time-out, on a failure reply or when woken by destroy().
    // Throws tavex::RuntimeError once destroyed.
    tavex::Value call(const std::string& action, std::vector<tavex::Value> args = {},
                      tavex::Dict kwargs = {}, CallOptions options = {});
    // Sends the action with request id "async"; the server answers nothing.
    void call_async(const std::string& action, std::vector<tavex::Value> args = {},
                    tavex::Dict kwargs = {});
    // A handle that calls `action` (no check that the service has it).
    RemoteAction action(std::string action) { return RemoteAction(*this, std::move(action)); }
    // Whether "echo" answers within 2.0 s.
    bool is_connected();
    // Wakes every waiting call, releases the endpoints; a second call does nothing.
    void destroy();

    Node* node() const { return node_; }
    const std::string& service_name() const;
    int qos_depth() const { return qos_depth_; }
    bool destroyed() const;
    std::size_t pending_requests() const;
    std::size_t pending_responses() const;

    struct State;

private:
    Node* node_;
    int qos_depth_;
    std::shared_ptr<State> state_;
    std::shared_ptr<detail::EndpointList> attached_;
};

struct SubscriberOptions {
    int qos_depth = 1;
    bool start = true;
};
struct ServiceOptions {
    bool start = true;
    int qos_depth = 1;
};
struct ClientOptions {
    double timeout = 5.0;  // zero: keep the client without waiting for the service
    double interval = 0.1;
    bool quiet = false;
    int qos_depth = 1;
};
struct TimerOptions {
    bool start = true;
    double delay_ms = 0;
};
struct ReadyOptions {
    std::optional<std::string> action_name{};  // also require this action in the server's advert
    std::shared_ptr<ServiceClient> client{};   // made (and destroyed) for the test when empty
    int max_retries = 1;
};
struct WaitServiceOptions {
    std::optional<std::string> action_name{};
    std::optional<double> timeout{};  // none: no limit
    double interval = 0.5;
    std::shared_ptr<ServiceClient> client{};
    bool quiet = false;
};
struct CallServiceOptions {
    double timeout_sec = 5.0;
};
struct TempCallOptions {
    std::string node_name = "temp_call_service_node";
    int domain_id = 0;
    double timeout_sec = 5.0;
};

class Node : public Shutdownable {
public:
    explicit Node(std::string name, int domain_id = 0, LogLevel log_level = kInfo);
    ~Node() override;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    const std::string& name() const override { return name_; }
    int domain_id() const { return domain_id_; }
    // The DDS participant handle; throws tavex::AttributeError once the node is shut down.
    std::int32_t participant() const;
    const Logger& logger() const { return logger_; }
    bool is_shutdown() const;
    // Where the endpoints made on this node enter themselves.
    const std::shared_ptr<detail::EndpointList>& attached_endpoints() const { return attached_; }

    // A second request for a topic or service name returns the stored endpoint (with a warning).
    std::shared_ptr<Publisher> create_publisher(const MessageType& msg_type,
                                                const std::string& topic, int qos_depth = 1);
    template <class T>
    std::shared_ptr<Publisher> create_publisher(const std::string& topic, int qos_depth = 1) {
        return create_publisher(T::type(), topic, qos_depth);
    }
    std::shared_ptr<Subscriber> create_subscriber(const MessageType& msg_type,
                                                  const std::string& topic,
                                                  MessageCallback callback,
                                                  SubscriberOptions options = {});
    template <class T, class F>
    std::shared_ptr<Subscriber> create_subscriber(const std::string& topic, F callback,
                                                  SubscriberOptions options = {}) {
        return create_subscriber(
            T::type(), topic,
            [cb = std::move(callback)](const Message& m) { cb(static_cast<const T&>(m)); },
            options);
    }
    std::shared_ptr<ServiceServer> create_service(const std::string& service_name,
                                                  ServiceOptions options = {});
    // Waits for the service (unless `timeout` is zero) and stores the client in place of any
    // earlier one of that name, which goes on working until destroyed (at the latest by the
    // node's shutdown); nullptr when the service did not answer in time.
    std::shared_ptr<ServiceClient> create_client(const std::string& service_name,
                                                 ClientOptions options = {});
    std::shared_ptr<Timer> create_timer(double interval_ms, std::function<void()> callback,
                                        TimerOptions options = {});

    bool service_is_ready(const std::string& service_name, const ReadyOptions& options = {});
    bool wait_for_service(const std::string& service_name, const WaitServiceOptions& options = {});
    // Calls one action through the stored client of the service, or through a temporary one that
    // waits up to 5.0 s for the service. None when nothing (or a failure) came back.
    tavex::Value call_service(const std::string& service_name, const std::string& action_name,
                              std::vector<tavex::Value> args = {}, tavex::Dict kwargs = {},
                              CallServiceOptions options = {});

    // Destroys publishers, subscribers, servers and clients (the stored ones, then any other
    // endpoint made on this node), stops the timers and deletes the participant. A second call
    // does nothing.
    void shutdown() override;

    // Runs `body` with this node and shuts the node down afterwards; an error of the body is
    // logged as "Error in TmpNode: ..." after the shutdown and passed on.
    template <class F>
    auto scoped(F&& body) -> std::invoke_result_t<F, Node&>;

    template <class T>
    using Registry = std::vector<std::pair<std::string, std::shared_ptr<T>>>;
    Registry<Publisher> publishers() const;
    Registry<Subscriber> subscribers() const;
    Registry<ServiceServer> service_servers() const;
    Registry<ServiceClient> service_clients() const;
    std::vector<std::shared_ptr<Timer>> timers() const;

private:
    std::shared_ptr<ServiceClient> make_client(const std::string& service_name,
                                               const ClientOptions& options, bool store);

    std::string name_;
    int domain_id_;
    std::int32_t participant_ = 0;
    bool shut_down_ = false;
    std::recursive_mutex shutdown_mutex_;
    mutable std::mutex mutex_;  // guards the registries
    Registry<Publisher> publishers_;
    Registry<Subscriber> subscribers_;
    Registry<ServiceServer> service_servers_;
    Registry<ServiceClient> service_clients_;
    std::vector<std::shared_ptr<Timer>> timers_;
    std::shared_ptr<detail::EndpointList> attached_ = std::make_shared<detail::EndpointList>();
    Logger logger_;
};

// One call through a temporary node (log level FATAL: nothing is written), shut down afterwards.
tavex::Value call_service(const std::string& service_name, const std::string& action_name,
                          std::vector<tavex::Value> args = {}, tavex::Dict kwargs = {},
                          const TempCallOptions& options = {});

template <class F>
auto Node::scoped(F&& body) -> std::invoke_result_t<F, Node&> {
    bool body_done = false;
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F, Node&>>) {
            std::forward<F>(body)(*this);
            body_done = true;
            shutdown();
        } else {
            auto result = std::forward<F>(body)(*this);
            body_done = true;
            shutdown();
            return result;
        }
    } catch (const std::exception& e) {
        if (body_done) throw;  // the shutdown itself failed
        shutdown();
        logger_.error(std::string("Error in TmpNode: ") + e.what());
        throw;
    }
}

}  // namespace ambra
