// Inside the middleware only: how each record maps onto its generated DDS type, and small RAII
// helpers for the Cyclone C API.
#pragma once

#include <memory>
#include <string>

#include "ambra/event.h"
#include "ambra/message.h"
#include "dds/dds.h"

namespace ambra::detail {

struct MessageTypeOps {
    std::string name;
    const dds_topic_descriptor_t* descriptor;
    // Writes `record` (an object of the record class) with `writer`; the sample borrows the
    // record's buffers, bytes fields are handed over in one block.
    dds_return_t (*write)(dds_entity_t writer, const void* record);
    // The record rebuilt from a received sample (topic records only; null for the service ones).
    std::shared_ptr<Message> (*to_message)(const void* sample);
    bool (*is_instance)(const Message& message);
};

dds_return_t write_request(dds_entity_t writer, const ServiceRequest& request);
ServiceRequest request_from_sample(const void* sample);
dds_return_t write_response(dds_entity_t writer, const ServiceResponse& response);
ServiceResponse response_from_sample(const void* sample);

// Throws tavex::RuntimeError naming the failed step when `rc` is a DDS error code.
dds_return_t check_dds(dds_return_t rc, const char* what);

struct QosDeleter {
    void operator()(dds_qos_t* qos) const { dds_delete_qos(qos); }
};
using QosPtr = std::unique_ptr<dds_qos_t, QosDeleter>;

// A topic with one reader or writer on it, both made directly on the participant. On failure
// nothing is left behind and the DDS error is thrown.
struct TopicEndpoint {
    dds_entity_t topic = 0;
    dds_entity_t endpoint = 0;
};
TopicEndpoint create_topic_endpoint(dds_entity_t participant, const dds_topic_descriptor_t* type,
                                    const std::string& name, bool reader, const dds_qos_t* qos);

// Starts an endpoint's polling loop (`state->loop()`) on `thread`, or runs it in the caller;
// warns instead when the thread is already running.
template <class State>
void start_loop(WorkerThread& thread, const std::shared_ptr<State>& state, bool threaded,
                const std::string& running_warning, const std::string& started_info) {
    state->running = true;
    if (thread.alive()) {
        state->logger.warn(running_warning);
        return;
    }
    if (threaded) {
        thread.start([state] { state->loop(); });
        state->logger.info(started_info);
    } else {
        state->loop();
    }
}

// History KEEP_LAST `depth`, the given reliability, durability VOLATILE.
QosPtr make_endpoint_qos(int depth, bool reliable);

// Takes every available sample of `reader`, in order, calling `on_sample` with each valid one
// (invalid samples carry no data and are skipped). At most `max_samples` per take; returns the
// number of samples taken. Throws on a DDS error.
template <class F>
int take_samples(dds_entity_t reader, int max_samples, F&& on_sample);

}  // namespace ambra::detail

namespace ambra::detail {

template <class F>
int take_samples(dds_entity_t reader, int max_samples, F&& on_sample) {
    constexpr int kMaxBatch = 64;
    if (max_samples > kMaxBatch) max_samples = kMaxBatch;
    if (max_samples < 1) max_samples = 1;
    void* samples[kMaxBatch] = {};
    dds_sample_info_t infos[kMaxBatch];
    const dds_return_t n =
        check_dds(dds_take(reader, samples, infos, static_cast<size_t>(max_samples),
                           static_cast<uint32_t>(max_samples)),
                  "take");
    // The loan goes back even when a handler throws.
    struct Loan {
        dds_entity_t reader;
        void** samples;
        dds_return_t n;
        ~Loan() {
            if (n > 0) dds_return_loan(reader, samples, n);
        }
    } loan{reader, samples, n};
    for (dds_return_t i = 0; i < n; ++i) {
        if (infos[i].valid_data && samples[i]) on_sample(samples[i]);
    }
    return n;
}

}  // namespace ambra::detail
