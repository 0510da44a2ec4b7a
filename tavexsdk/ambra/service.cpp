// The request/reply services: the server with its action registry and advert, the client with
// its pending calls, and the process-wide thread that collects every client's replies.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "ambra/dds_types.h"
#include "ambra/node.h"
#include "utils/errors.h"
#include "utils/value/utf8.h"

namespace ambra {

using detail::check_dds;

namespace {

// Service readers keep a deeper local history than the wire's depth and are drained on every
// pass, so that bursts (several clients of one service, or several calls at once) lose nothing.
constexpr int kServiceReaderDepth = 64;
// One drain stops at the first take that returns nothing, or after 16 takes. That is at most 1024
// samples per pass, so a steady stream cannot hold a loop forever.
constexpr int kMaxTakesPerPass = 16;

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// History KEEP_LAST `depth`, RELIABLE (1 s max blocking), VOLATILE, plus USER_DATA when given.
detail::QosPtr make_service_qos(int depth, const std::string* user_data) {
    auto qos = detail::make_endpoint_qos(depth, /*reliable=*/true);
    // Clients pass nullptr and so carry no USER_DATA. Servers pass their advert.
    if (user_data) dds_qset_userdata(qos.get(), user_data->data(), user_data->size());
    return qos;
}

// Takes every sample the reader holds, handing each valid one to `handle`.
template <class F>
void drain(dds_entity_t reader, F&& handle) {
    for (int i = 0; i < kMaxTakesPerPass; ++i) {
        if (detail::take_samples(reader, kServiceReaderDepth, handle) == 0) return;
    }
}

std::string uuid4() {
    // Each thread seeds its own engine once from six random_device words, so threads never share
    // generator state or need a lock.
    thread_local std::mt19937_64 engine([] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }());
    uint64_t hi = engine();
    uint64_t lo = engine();
    // This clears the four bits that print as the first digit of the third group and sets them to
    // 4.
    hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
    // This forces the top two bits to 10, so the fourth group always begins with 8, 9, a or b.
    lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
    // The buffer holds 32 hex digits, 4 dashes and the terminating NUL.
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                  static_cast<unsigned>(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xffffffffffffULL));
    return text;
}

tavex::Value tuple_of(std::vector<tavex::Value> items) {
    return tavex::Value(tavex::Tuple{std::move(items)});
}

// The items that iterating `v` gives in Python: a str its characters, bytes their values, a dict
// its keys. Nothing for a value that is not iterable.
std::optional<std::vector<tavex::Value>> iterate(const tavex::Value& v) {
    switch (v.kind()) {
        case tavex::Value::Kind::List:
        case tavex::Value::Kind::Tuple:
        case tavex::Value::Kind::Set:
            // A set yields its items in their stored order.
            return v.items();
        case tavex::Value::Kind::Dict: {
            std::vector<tavex::Value> keys;
            for (const auto& [key, value] : v.as_dict().items) keys.push_back(key);
            return keys;
        }
        case tavex::Value::Kind::Str: {
            std::vector<tavex::Value> chars;
            const std::string& text = v.as_str();
            std::size_t pos = 0;
            char32_t cp;
            while (tavex::utf8::next(text, pos, cp)) {
                // Each code point becomes its own one-character str.
                chars.emplace_back(tavex::utf8::encode(std::u32string(1, cp)));
            }
            return chars;
        }
        case tavex::Value::Kind::Bytes: {
            std::vector<tavex::Value> values;
            // Each byte becomes an int from 0 to 255.
            for (unsigned char c : v.as_bytes()) values.emplace_back(static_cast<int>(c));
            return values;
        }
        default:
            return std::nullopt;
    }
}

// What dict(v) makes of a mapping or of an iterable of key/value pairs.
tavex::Dict to_dict(const tavex::Value& v) {
    if (v.is_dict()) return v.as_dict();
    // None gets Python's message for a failed **. Other non-iterables get the "not iterable"
    // message below.
    if (v.is_none()) throw tavex::TypeError("argument after ** must be a mapping, not NoneType");
    const auto elements = iterate(v);
    if (!elements) throw tavex::TypeError("'" + v.type_name() + "' object is not iterable");
    std::vector<std::pair<tavex::Value, tavex::Value>> pairs;
    // Each element must iterate to exactly two items. For example, [["a", 1], "xy"] gives {"a": 1,
    // "x": "y"}, while ["abc"] fails with "element #0 has length 3".
    for (std::size_t i = 0; i < elements->size(); ++i) {
        const std::string element = "dictionary update sequence element #" + std::to_string(i);
        auto pair = iterate((*elements)[i]);
        if (!pair) throw tavex::TypeError("cannot convert " + element + " to a sequence");
        if (pair->size() != 2) {
            throw tavex::ValueError(element + " has length " + std::to_string(pair->size()) +
                                    "; 2 is required");
        }
        pairs.emplace_back(std::move((*pair)[0]), std::move((*pair)[1]));
    }
    return tavex::Value::dict(std::move(pairs)).as_dict();
}

// Splits a decoded payload into the action's arguments, as callback(*args, **dict(kwargs)) would:
// any iterable under "args", a mapping or key/value pairs under "kwargs".
void unpack_payload(const tavex::Value& payload, std::vector<tavex::Value>& args,
                    tavex::Dict& kwargs) {
    // A payload {"args": [1, 2], "kwargs": {"x": 3}} yields args [1, 2] and kwargs {"x": 3}. A
    // kwargs list such as [["x", 3]] gives the same result.
    if (!payload.is_dict()) {
        throw tavex::TypeError("'" + payload.type_name() + "' object is not subscriptable");
    }
    const tavex::Value& a = payload.at(tavex::Value("args"));
    const tavex::Value& k = payload.at(tavex::Value("kwargs"));
    auto positional = iterate(a);
    if (!positional) {
        throw tavex::TypeError("argument after * must be an iterable, not " + a.type_name());
    }
    args = std::move(*positional);
    kwargs = to_dict(k);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ServiceServer

struct ServiceServer::State {
    std::string service_name;
    int qos_depth = 1;
    Logger logger;
    dds_entity_t request_topic = 0;
    dds_entity_t request_reader = 0;
    dds_entity_t response_topic = 0;
    dds_entity_t response_writer = 0;

    mutable std::recursive_mutex callbacks_mutex;
    // A re-registered action keeps its place, because register_callback replaces the callback in
    // place.
    std::vector<std::pair<std::string, ActionCallback>> actions;  // registration order
    // This list only grows; destroy() does not clear it. An action once registered as private
    // stays out of the advert and out of get_actions, even when registered again as public.
    std::vector<std::string> private_actions;

    std::atomic<bool> running{false};
    std::atomic<bool> destroyed{false};

    State(std::string name, int depth, Logger log)
        : service_name(std::move(name)), qos_depth(depth), logger(std::move(log)) {}

    std::vector<std::string> public_actions() const {
        std::lock_guard<std::recursive_mutex> lock(callbacks_mutex);
        std::vector<std::string> names;
        for (const auto& [name, cb] : actions) {
            if (std::find(private_actions.begin(), private_actions.end(), name) ==
                private_actions.end()) {
                names.push_back(name);
            }
        }
        return names;
    }

    // The callback is returned as a copy, so it runs after the lock is released. destroy()
    // clearing the actions cannot pull it out from under a running call.
    ActionCallback lookup(const std::string& action) const {
        std::lock_guard<std::recursive_mutex> lock(callbacks_mutex);
        for (const auto& [name, cb] : actions) {
            if (name == action) return cb;
        }
        return nullptr;
    }

    void handle(const ServiceRequest& request) {
        // A request id of "async" marks fire-and-forget: an unknown action is ignored without a
        // warning, and no reply is sent. A failing action is still logged by the catch below.
        const bool fire_and_forget = request.request_id == "async";
        const std::string& action = request.action;
        // The payload is decoded outside the try. A decode failure reaches process_requests'
        // handler, and that request gets no reply at all.
        const tavex::Value payload = request.get_payload();
        ServiceResponse response;
        const ActionCallback callback = lookup(action);
        try {
            std::vector<tavex::Value> args;
            tavex::Dict kwargs;
            if (fire_and_forget) {
                if (callback) {
                    unpack_payload(payload, args, kwargs);
                    callback(args, kwargs);
                }
                return;
            }
            logger.debug("处理服务请求: " + service_name + "/" + action +
                         " (ID: " + request.request_id + ")");
            if (callback) {
                unpack_payload(payload, args, kwargs);
                const tavex::Value result = callback(args, kwargs);
                response.set_ret(result);
                response.success = true;
                response.message = "Success";
            } else {
                response.success = false;
                // Failed replies carry an empty ret, which the client receives as None.
                response.set_ret({});
                response.message = "No action: " + action;
                logger.warn("未知的服务动作: " + service_name + "/" + action);
            }
        } catch (const std::exception& e) {
            response.success = false;
            response.set_ret({});
            response.message = "Error in action: " + action + ", " + e.what();
            // Once the server is destroyed, action errors are no longer logged.
            if (!destroyed) {
                logger.error("服务 '" + service_name + "/" + action +
                             "' 处理请求时出错: " + e.what());
            }
        }
        // A destroyed server may already have deleted its writer, so nothing is written.
        if (fire_and_forget || destroyed) return;
        // The reply repeats the request id, so the client that sent it can match it to its waiting
        // call.
        response.request_id = request.request_id;
        // A failed write throws out of handle. The caller logs it and still runs the rest of the
        // batch.
        check_dds(detail::write_response(response_writer, response), "write");
    }

    void process_requests() {
        if (destroyed) return;
        drain(request_reader, [&](const void* sample) {
            // A request that cannot be decoded is dropped; the others of the batch still run.
            try {
                handle(detail::request_from_sample(sample));
            } catch (const std::exception& e) {
                if (!destroyed) logger.error(std::string("处理服务请求时出错: ") + e.what());
            }
        });
    }

    void loop() {
        while (running && !destroyed) {
            try {
                process_requests();
                // The loop pauses 1 ms between passes and 10 ms after an error, so a failing
                // reader does not spin.
                sleep_seconds(0.001);
            } catch (const std::exception& e) {
                if (!destroyed) logger.error(std::string("处理服务请求时出错: ") + e.what());
                sleep_seconds(0.01);
            } catch (...) {
                if (!destroyed) logger.error("处理服务请求时出错: unknown error");
                sleep_seconds(0.01);
            }
        }
    }
};

namespace {

// The two topics of a service with the server's or the client's reader and writer; on failure
// whatever was made is deleted again and the DDS error is thrown.
struct EndpointPair {
    detail::TopicEndpoint request, response;

    void release() {
        for (dds_entity_t e :
             {request.endpoint, response.endpoint, request.topic, response.topic}) {
            // Only handles greater than zero are deleted, so a half-made pair can be released.
            // Endpoints go before the topics they were made on.
            if (e > 0) dds_delete(e);
        }
    }
};

EndpointPair make_endpoints(dds_entity_t participant, const std::string& service_name, bool server,
                            const dds_qos_t* request_qos, const dds_qos_t* response_qos) {
    EndpointPair p;
    // The bool picks the endpoint kind. The server reads requests and writes responses; the
    // client, called with false, writes requests and reads responses.
    p.request = detail::create_topic_endpoint(participant, ServiceRequest::type().ops().descriptor,
                                              service_name + "/request", server, request_qos);
    try {
        p.response =
            detail::create_topic_endpoint(participant, ServiceResponse::type().ops().descriptor,
                                          service_name + "/response", !server, response_qos);
    } catch (...) {
        // When the response half fails, the request topic and endpoint already made are deleted
        // before the error propagates.
        p.release();
        throw;
    }
    return p;
}

}  // namespace

ServiceServer::ServiceServer(Node& node, std::string service_name, bool start, int qos_depth)
    : node_(&node), qos_depth_(qos_depth) {
    state_ = std::make_shared<State>(std::move(service_name), qos_depth, node.logger());
    State& s = *state_;
    // The advert is there from the moment the endpoints exist: discovery reads it from the
    // response writer.
    const std::string advert = "None";
    // The request reader keeps at least 64 samples of history, while the response writer uses the
    // depth as given.
    auto reader_qos = make_service_qos(std::max(qos_depth, kServiceReaderDepth), &advert);
    auto writer_qos = make_service_qos(qos_depth, &advert);
    EndpointPair p = make_endpoints(node.participant(), s.service_name, /*server=*/true,
                                    reader_qos.get(), writer_qos.get());
    s.request_topic = p.request.topic;
    s.request_reader = p.request.endpoint;
    s.response_topic = p.response.topic;
    s.response_writer = p.response.endpoint;

    register_callback(
        "echo",
        [](const std::vector<tavex::Value>& args, const tavex::Dict& kwargs) {
            // Echo answers with a tuple (args, kwargs), which is never None. is_connected relies
            // on this.
            return tuple_of({tuple_of(args), tavex::Value(kwargs)});
        },
        true);
    // The callback holds only a weak reference. Storing a strong one inside the State it belongs
    // to would keep that State alive forever.
    std::weak_ptr<State> weak = state_;
    register_callback(
        "get_actions",
        [weak](const std::vector<tavex::Value>&, const tavex::Dict&) {
            tavex::Set names;
            if (auto state = weak.lock()) {
                for (auto& n : state->public_actions()) names.items.emplace_back(n);
            }
            // After the State is gone, get_actions returns an empty set.
            return tavex::Value(std::move(names));
        },
        true);
    detail::attach_endpoint(
        node, attached_, this, [this] { destroy(); }, [&p] { p.release(); });
    if (start) this->start(true);
}

ServiceServer::~ServiceServer() {
    // Detaching first stops the node from calling destroy() on an object being torn down.
    // destroy() itself runs at most once.
    if (attached_) attached_->detach(this);
    destroy();
}

const std::string& ServiceServer::service_name() const { return state_->service_name; }
bool ServiceServer::destroyed() const { return state_->destroyed; }
std::vector<std::string> ServiceServer::public_actions() const { return state_->public_actions(); }

void ServiceServer::register_callback(const std::string& action, ActionCallback callback,
                                      bool is_private) {
    State& s = *state_;
    {
        std::lock_guard<std::recursive_mutex> lock(s.callbacks_mutex);
        auto it = std::find_if(s.actions.begin(), s.actions.end(),
                               [&](const auto& entry) { return entry.first == action; });
        if (it != s.actions.end()) {
            it->second = std::move(callback);
        } else {
            s.actions.emplace_back(action, std::move(callback));
        }
        // Only public registrations rewrite the advert: the public names joined with '|', such as
        // "add|mul". The private echo and get_actions leave the initial "None" advert unchanged.
        if (!is_private) {
            std::string joined;
            for (const std::string& name : s.public_actions()) {
                if (!joined.empty()) joined += '|';
                joined += name;
            }
            update_user_data(joined);
        }
        if (is_private) s.private_actions.push_back(action);
    }
    s.logger.info("注册服务动作: " + s.service_name + "/" + action);
}

void ServiceServer::update_user_data(const std::string& data) {
    // Only USER_DATA changes; the other policies of the endpoints stay as they were made.
    detail::QosPtr qos(dds_create_qos());
    dds_qset_userdata(qos.get(), data.data(), data.size());
    // The same USER_DATA is set on both the request reader and the response writer.
    check_dds(dds_set_qos(state_->request_reader, qos.get()), "set qos");
    check_dds(dds_set_qos(state_->response_writer, qos.get()), "set qos");
}

void ServiceServer::start(bool threaded) {
    detail::start_loop(thread_, state_, threaded, "Server thread already running.",
                       "服务 '" + state_->service_name + "' 线程已启动");
}

void ServiceServer::destroy() {
    State& s = *state_;
    // exchange() lets only the first caller past, so the destructor and node shutdown can both
    // call this.
    if (s.destroyed.exchange(true)) return;
    s.running = false;
    {
        std::lock_guard<std::recursive_mutex> lock(s.callbacks_mutex);
        // Clearing the actions makes any later lookup miss. The weak-referenced get_actions lambda
        // is dropped with the rest.
        s.actions.clear();
    }
    // The wait for the thread is capped at one second. After a timeout the entities are deleted
    // anyway, and handle() skips the write because destroyed is already set.
    if (thread_.alive() && !thread_.finish(1.0)) {
        s.logger.warn("服务线程 '" + s.service_name + "' 未能在超时时间内结束");
    }
    dds_delete(s.request_reader);
    dds_delete(s.response_writer);
    dds_delete(s.request_topic);
    dds_delete(s.response_topic);
    node_ = nullptr;
    if (attached_) attached_->detach(this);
}

// ---------------------------------------------------------------------------------------------
// ServiceClient

struct ServiceClient::State {
    std::string service_name;
    Logger logger;
    dds_entity_t request_topic = 0;
    dds_entity_t request_writer = 0;
    dds_entity_t response_topic = 0;
    dds_entity_t response_reader = 0;

    mutable std::recursive_mutex requests_mutex;
    // Each in-flight call has an entry here from just before its write until it returns.
    std::map<std::string, std::shared_ptr<Event>> pending_requests;
    std::map<std::string, ServiceResponse> pending_responses;
    // This is a separate plain mutex that only pairs each write with destroy() deleting the
    // writer.
    std::mutex writer_mutex;
    std::atomic<bool> destroyed{false};

    State(std::string name, Logger log) : service_name(std::move(name)), logger(std::move(log)) {}

    // Files each reply under its pending request id; other replies are dropped.
    void process_responses() {
        if (destroyed) return;
        try {
            drain(response_reader, [&](const void* sample) {
                ServiceResponse response = detail::response_from_sample(sample);
                std::lock_guard<std::recursive_mutex> lock(requests_mutex);
                auto it = pending_requests.find(response.request_id);
                // Every client of a service reads the same response topic. Replies to other
                // clients' calls, to async calls or to calls that already returned are dropped
                // here.
                if (it == pending_requests.end()) return;
                std::shared_ptr<Event> event = it->second;
                // The reply is stored before the event is set, so the woken call finds it.
                pending_responses[response.request_id] = std::move(response);
                event->set();
            });
        } catch (const std::exception& e) {
            if (!destroyed) logger.error(std::string("处理服务响应时出错: ") + e.what());
        }
    }

    void write(const ServiceRequest& request) {
        std::lock_guard<std::mutex> lock(writer_mutex);
        // destroy() releases the writer under this lock: a call it overtook is refused as such.
        if (destroyed) throw tavex::RuntimeError("ServiceClient 已被销毁");
        check_dds(detail::write_request(request_writer, request), "write");
    }
};

namespace {

// The shared reply-collecting thread and the clients it serves. Never destroyed: the thread may
// outlive every static.
struct PollingRegistry {
    std::recursive_mutex mutex;
    std::vector<std::shared_ptr<ServiceClient::State>> clients;
    std::shared_ptr<std::atomic<bool>> running;  // the current thread's run flag
    WorkerThread thread;

    static PollingRegistry& get() {
        // The registry is heap-allocated and never deleted, so static destruction at exit never
        // runs its destructor.
        static PollingRegistry* registry = new PollingRegistry;
        return *registry;
    }

    // Each thread generation checks its own flag. After a restart, an older thread that outlived
    // finish()'s timeout still sees its own flag as false.
    void loop(const std::shared_ptr<std::atomic<bool>>& keep_running) {
        while (*keep_running) {
            try {
                std::vector<std::shared_ptr<ServiceClient::State>> snapshot;
                {
                    // Registration holds the lock across its start-up pause and a stop across
                    // its join; wait for it without blocking the stop.
                    std::unique_lock<std::recursive_mutex> lock(mutex, std::try_to_lock);
                    if (!lock.owns_lock()) {
                        sleep_seconds(0.001);
                        continue;
                    }
                    // The snapshot is a copy, so responses are processed without holding the
                    // registry mutex.
                    snapshot = clients;
                }
                for (auto& client : snapshot) {
                    if (client->destroyed) continue;
                    try {
                        client->process_responses();
                    } catch (...) {
                    }
                }
                sleep_seconds(0.001);
            } catch (...) {
                sleep_seconds(0.01);
            }
        }
    }

    void start() {
        if (running && *running) return;
        // A fresh flag for each start keeps a stop of the old thread from affecting the new one.
        running = std::make_shared<std::atomic<bool>>(true);
        thread.start([this, flag = running] {
            // Linux limits thread names to 16 bytes, including the terminating NUL.
            pthread_setname_np(pthread_self(), "ClientResponseP");  // 15 characters at most
            loop(flag);
        });
    }

    void stop() {
        if (running) *running = false;
        // The wait for the thread is capped at one second.
        thread.finish(1.0);
    }

    void add(const std::shared_ptr<ServiceClient::State>& client) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        clients.push_back(client);
        if (!running || !*running) {
            start();
            // The first client starts the thread and pauses 0.2 s while still holding the mutex.
            // The loop's try_to_lock waits out this pause.
            sleep_seconds(0.2);
        }
    }

    void remove(const std::shared_ptr<ServiceClient::State>& client) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // Every copy of this pointer is removed.
        std::erase(clients, client);
        // The last client to leave stops the thread. The next add() starts a new one.
        if (clients.empty() && running && *running) stop();
    }
};

}  // namespace

ServiceClient::ServiceClient(Node& node, std::string service_name, int qos_depth)
    : node_(&node), qos_depth_(qos_depth) {
    state_ = std::make_shared<State>(std::move(service_name), node.logger());
    State& s = *state_;
    auto writer_qos = make_service_qos(qos_depth, nullptr);
    // Here the writer carries requests with the given depth, and the reader keeps at least 64
    // replies. Client endpoints carry no advert.
    auto reader_qos = make_service_qos(std::max(qos_depth, kServiceReaderDepth), nullptr);
    EndpointPair p = make_endpoints(node.participant(), s.service_name, /*server=*/false,
                                    writer_qos.get(), reader_qos.get());
    s.request_topic = p.request.topic;
    s.request_writer = p.request.endpoint;
    s.response_topic = p.response.topic;
    s.response_reader = p.response.endpoint;
    detail::attach_endpoint(
        node, attached_, this, [this] { destroy(); }, [&p] { p.release(); });
    PollingRegistry::get().add(state_);
    // A shutdown of the node that came between the entry and the registration finds nothing to
    // remove from the polling thread; take the client out again.
    if (s.destroyed) PollingRegistry::get().remove(state_);
}

ServiceClient::~ServiceClient() {
    if (attached_) attached_->detach(this);
    destroy();
}

const std::string& ServiceClient::service_name() const { return state_->service_name; }
bool ServiceClient::destroyed() const { return state_->destroyed; }

std::size_t ServiceClient::pending_requests() const {
    std::lock_guard<std::recursive_mutex> lock(state_->requests_mutex);
    return state_->pending_requests.size();
}

std::size_t ServiceClient::pending_responses() const {
    std::lock_guard<std::recursive_mutex> lock(state_->requests_mutex);
    return state_->pending_responses.size();
}

tavex::Value ServiceClient::call(const std::string& action, std::vector<tavex::Value> args,
                                 tavex::Dict kwargs, CallOptions options) {
    if (options.async_call) {
        // An async call returns None at once, with no wait and no reply.
        call_async(action, std::move(args), std::move(kwargs));
        return {};
    }
    // The call keeps the client's state alive, so a destroy() meanwhile only wakes it.
    std::shared_ptr<State> state = state_;
    if (state->destroyed) throw tavex::RuntimeError("ServiceClient 已被销毁");
    ServiceRequest request;
    request.action = action;
    // Every call gets a fresh random id. That id is the only link between this call and its reply.
    request.request_id = uuid4();
    request.set_payload(tuple_of(std::move(args)), tavex::Value(std::move(kwargs)));

    auto event = std::make_shared<Event>();
    {
        std::lock_guard<std::recursive_mutex> lock(state->requests_mutex);
        // The event is registered before the write, so a reply arriving at once finds its id.
        state->pending_requests[request.request_id] = event;
    }
    if (state->destroyed) {  // destroyed between the test above and the entry
        std::lock_guard<std::recursive_mutex> lock(state->requests_mutex);
        state->pending_requests.erase(request.request_id);
        throw tavex::RuntimeError("ServiceClient 已被销毁");
    }
    try {
        state->write(request);
    } catch (...) {
        std::lock_guard<std::recursive_mutex> lock(state->requests_mutex);
        state->pending_requests.erase(request.request_id);
        throw;
    }
    // The wait ends on the reply, on destroy(), or when the timeout expires.
    const bool woken = event->wait(options.timeout_sec);
    std::optional<ServiceResponse> response;
    {
        std::lock_guard<std::recursive_mutex> lock(state->requests_mutex);
        // The entry is always removed, so a reply arriving later is dropped by process_responses.
        state->pending_requests.erase(request.request_id);
        if (woken) {
            // A call woken by destroy() finds nothing here, since destroy() clears the responses,
            // and so logs "No response".
            auto it = state->pending_responses.find(request.request_id);
            if (it != state->pending_responses.end()) {
                response = std::move(it->second);
                state->pending_responses.erase(it);
            }
        }
    }
    // A timeout returns None without a log entry. Callers therefore cannot tell None results,
    // timeouts and failures apart by the return value.
    if (!woken) return {};
    if (response && response->success) return response->get_ret();
    state->logger.error("服务调用失败: " + (response ? response->message : "No response"));
    return {};
}

void ServiceClient::call_async(const std::string& action, std::vector<tavex::Value> args,
                               tavex::Dict kwargs) {
    if (state_->destroyed) throw tavex::RuntimeError("ServiceClient 已被销毁");
    ServiceRequest request;
    request.action = action;
    // Servers treat this fixed id as fire-and-forget and never reply to it.
    request.request_id = "async";
    request.set_payload(tuple_of(std::move(args)), tavex::Value(std::move(kwargs)));
    state_->write(request);
}

tavex::Value RemoteAction::operator()(std::vector<tavex::Value> args, tavex::Dict kwargs,
                                      ActionCallOptions options) const {
    return client_->call(action_, std::move(args), std::move(kwargs),
                         {.timeout_sec = options.timeout_sec, .async_call = options.async_call});
}

bool ServiceClient::is_connected() {
    try {
        // Echo's reply is never None, so any non-None result means a server answered within 2 s. A
        // destroyed client's error counts as not connected.
        return !call("echo", {}, {}, {.timeout_sec = 2.0}).is_none();
    } catch (const std::exception&) {
        return false;
    }
}

void ServiceClient::destroy() {
    State& s = *state_;
    if (s.destroyed.exchange(true)) return;
    // Leaving the registry first stops replies from being filed while the pending maps are
    // emptied.
    PollingRegistry::get().remove(state_);
    {
        std::lock_guard<std::recursive_mutex> lock(s.requests_mutex);
        // Setting the events wakes every waiting call. Each one then finds no response and returns
        // None after logging.
        for (auto& [id, event] : s.pending_requests) event->set();
        s.pending_requests.clear();
        s.pending_responses.clear();
    }
    {
        // The writer is deleted under the write lock. Any write that takes the lock afterwards
        // sees destroyed, which was set above, and throws instead of using a deleted writer.
        std::lock_guard<std::mutex> lock(s.writer_mutex);
        dds_delete(s.request_writer);
    }
    dds_delete(s.response_reader);
    dds_delete(s.request_topic);
    dds_delete(s.response_topic);
    node_ = nullptr;
    if (attached_) attached_->detach(this);
}

}  // namespace ambra
