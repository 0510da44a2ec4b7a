// What DDS discovery shows of the middleware's endpoints.
#pragma once

#include <optional>
#include <string>

#include "capture.h"
#include "dds/dds.h"

// The action advert of the writers on `topic` as discovery sees it, or nullopt when none is seen.
inline std::optional<std::string> advert_of(const std::string& topic, double seconds = 5.0) {
    const dds_entity_t participant = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
    const dds_entity_t reader =
        dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr);
    std::optional<std::string> found;
    eventually(
        [&] {
            void* samples[16] = {};
            dds_sample_info_t infos[16];
            const int n = dds_read(reader, samples, infos, 16, 16);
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
