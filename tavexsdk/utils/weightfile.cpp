#include "utils/weightfile.h"

#include <map>

#include "utils/container.h"
#include "utils/errors.h"
#include "utils/zip.h"

namespace tavex {

WeightEntries weight_file_loads(std::string_view bytes, const UnpickleLimits& limits) {
    const ZipEntries members = zip_loads(bytes);
    // The archive's single folder is named after the file it was first saved as.
    const std::string* pickle = nullptr;
    std::string folder;
    for (const auto& [name, data] : members) {
        const auto slash = name.find('/');
        if (slash != std::string::npos &&
            name.compare(slash, std::string::npos, "/data.pkl") == 0) {
            if (pickle) throw DecodeError("weight file: more than one data.pkl");
            pickle = &data;
            folder = name.substr(0, slash + 1);
        }
    }
    if (!pickle) throw DecodeError("weight file: no data.pkl in the archive");
    std::map<std::string, std::string_view, std::less<>> records;
    const std::string record_prefix = folder + "data/";
    for (const auto& [name, data] : members)
        if (name.compare(0, record_prefix.size(), record_prefix) == 0)
            records.emplace(name.substr(record_prefix.size()), data);

    const Value top = torch_weights_loads(
        *pickle,
        [&](const std::string& key) {
            auto it = records.find(key);
            if (it == records.end()) throw DecodeError("weight file: no record for storage " + key);
            return it->second;
        },
        limits);
    if (!top.is_dict()) throw DecodeError("weight file: the pickle holds no mapping of weights");
    WeightEntries out;
    for (const auto& [key, value] : top.as_dict().items) {
        if (!key.is_str()) throw DecodeError("weight file: a weight name is not text");
        if (!value.is_array())
            throw DecodeError("weight file: entry '" + key.as_str() + "' is not a tensor");
        out.emplace_back(key.as_str(), value.as_array());
    }
    return out;
}

WeightEntries weight_file_load(const std::filesystem::path& path) {
    return weight_file_loads(container::read_file(path));
}

}  // namespace tavex
