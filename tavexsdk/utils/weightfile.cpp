#include "utils/weightfile.h"

#include "utils/boundedBuffer.h"
#include "utils/container.h"
#include "utils/errors.h"
#include "utils/zip.h"

namespace tavex {

namespace {

constexpr const char* kWhat = "weight file";
constexpr const char* kLimits = "WeightFileLimits";

// Runs a step of the zip layer (reading its directory, inflating a member) so that a refusal for
// size says what to raise and by how much, as the unpickler's do.
template <class F>
auto sized(F&& step) {
    try {
        return step();
    } catch (const BudgetExceeded& e) {
        throw size_limit_error(kWhat, (e.charged() + " needs").c_str(), e.needed(), e.limit(),
                               kLimits);
    }
}

}  // namespace

WeightEntries weight_file_loads(std::string_view bytes, const WeightFileLimits& limits) {
    // The directory is read before the pickle's size, and so the whole allowance, is known: it
    // draws from the fixed part, then passes what it holds to the whole.
    ByteBudget directory(limits.max_bytes.value_or(kWeightFileAllowance));
    ZipReader zip = sized([&] { return ZipReader(bytes, directory); });
    // The archive's single folder is named after the file it was first saved as.
    const ZipMember* pickle = nullptr;
    std::string folder;
    for (std::string_view name : zip.names()) {
        const auto slash = name.find('/');
        if (slash != std::string_view::npos && name.substr(slash) == "/data.pkl") {
            if (pickle) throw DecodeError("weight file: more than one data.pkl");
            pickle = zip.find(name);
            folder = std::string(name.substr(0, slash + 1));
        }
    }
    if (!pickle) throw DecodeError("weight file: no data.pkl in the archive");
    ByteBudget budget(limits.max_bytes.value_or(
        bytes.size() + kWeightFileAllowance +
        kWeightFilePickleFactor * static_cast<std::size_t>(pickle->compressed_size)));
    budget.charge(directory.used(), "weight file: the zip directory");

    // Records are read (and inflated) only when a storage refers to them. Refused for size, the
    // unpickler counts what the rest of the file needs, records included, and names the whole.
    const std::string record_prefix = folder + "data/";
    const auto record = [&](const std::string& key) -> const ZipMember& {
        const ZipMember* member = zip.find(record_prefix + key);
        if (!member) throw DecodeError("weight file: no record for storage " + key);
        return *member;
    };
    const TorchRecordSizeFn record_size = [&](const std::string& key) {
        const ZipMember& member = record(key);
        return TorchRecordSize{static_cast<std::size_t>(member.size),
                               ZipReader::read_charge(member)};
    };
    // The pickle's own member first: refused there, its content is not known yet, and the refusal
    // says what is needed at least.
    const std::string_view data = sized([&] { return zip.read(*pickle, budget); });
    const Value top = torch_weights_loads(
        data, [&](const std::string& key) { return zip.read(record(key), budget); },
        {.max_depth = limits.max_depth}, &budget, kWhat, kLimits, &record_size);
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

WeightEntries weight_file_load(const std::filesystem::path& path, const WeightFileLimits& limits) {
    return weight_file_loads(container::read_file(path), limits);
}

}  // namespace tavex
