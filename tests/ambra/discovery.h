// What DDS discovery shows of the middleware's endpoints.
#pragma once

#include <optional>
#include <string>

#include "capture.h"
#include "dds/dds.h"

// The action advert of the writers on `topic` as discovery sees it, or nullopt when none is seen.
inline std::optional<std::string> advert_of(const std::string& topic, double seconds = kPatience) {
    const dds_entity_t participant = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
    const dds_entity_t reader =
        dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr);
    std::optional<std::string> found;
    eventually(
        [&] {
            void* samples[16] = {};
            dds_sample_info_t infos[16];
            // Taken, not read: a read returns the same first 16 publications every pass, and
            // parallel tests can put more than 16 ahead of this one.
            const int n = dds_take(reader, samples, infos, 16, 16);
            for (int i = 0; i < n; ++i) {
                if (!infos[i].valid_data) continue;
                auto* ep = static_cast<dds_builtintopic_endpoint_t*>(samples[i]);
                void* data = nullptr;
                size_t size = 0;
                if (topic == ep->topic_name && dds_qget_userdata(ep->qos, &data, &size) && data) {
                    found = std::string(static_cast<char*>(data), size);
                }
                dds_free(data);
            }
            if (n > 0) dds_return_loan(reader, samples, n);
            return found.has_value();
        },
        seconds);
    dds_delete(participant);
    return found;
}

// Whether discovery shows, now, a live participant whose entity name is `name`; `reader` reads
// the built-in participant topic.
inline bool participant_alive(dds_entity_t reader, const std::string& name) {
    constexpr int kMax = 256;
    void* samples[kMax] = {};
    dds_sample_info_t infos[kMax];
    const int n =
        dds_read_mask(reader, samples, infos, kMax, kMax,
                      DDS_ANY_SAMPLE_STATE | DDS_ANY_VIEW_STATE | DDS_ALIVE_INSTANCE_STATE);
    bool alive = false;
    for (int i = 0; i < n; ++i) {
        if (!infos[i].valid_data) continue;
        auto* p = static_cast<dds_builtintopic_participant_t*>(samples[i]);
        char* entity_name = nullptr;
        if (dds_qget_entity_name(p->qos, &entity_name) && entity_name && name == entity_name)
            alive = true;
        dds_free(entity_name);
    }
    if (n > 0) dds_return_loan(reader, samples, n);
    return alive;
}
