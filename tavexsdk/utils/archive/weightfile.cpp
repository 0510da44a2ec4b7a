#include "utils/archive/weightfile.h"

#include <algorithm>
#include <optional>

#include "utils/archive/zip.h"
#include "utils/boundedBuffer.h"
#include "utils/container.h"
#include "utils/errors.h"
#include "utils/outsideFiles.h"

namespace tavex {

namespace {

constexpr const char* kWhat = "weight file";
constexpr const char* kLimits = "WeightFileLimits";
// The pickles the tensor library writes take some 100 bytes a tensor: this holds 80,000 of them.
constexpr uint64_t kFreePickle = uint64_t{8} << 20;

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

// Reads the weight file of `size` bytes that `open` opens, charging the zip directory to the
// budget it is given. `in_memory`: the archive is held in memory, and stored members are read in
// place; `held` of its bytes are held by this read (not by the caller), and charged as such.
template <class Open>
WeightEntries read_weights(uint64_t size, bool in_memory, std::size_t held,
                           const WeightFileLimits& limits, Open&& open) {
    // The directory is read before the pickle's size, and so the whole allowance, is known: it
    // draws from the fixed part, then passes what it holds to the whole.
    ByteBudget directory(limits.max_bytes.value_or(kWeightFileAllowance));
    std::optional<ZipReader> opened;
    sized([&] { open(opened, directory); });
    ZipReader& zip = *opened;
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
        held + static_cast<std::size_t>(size) + kWeightFileAllowance +
        kWeightFilePickleFactor * static_cast<std::size_t>(pickle->compressed_size)));
    sized([&] {
        budget.charge(held, "weight file: the file (not a regular file)");
        budget.charge(directory.used(), "weight file: the zip directory");
    });

    // Each record is read when its storage is, straight into the storage's buffer, which the
    // unpickler charges first. Refused for size, the unpickler counts what the rest of the file
    // needs from the records' sizes, without reading them, and names the whole. A size is taken
    // only from a record judged against the file (a stored one's sizes agree, a deflated one's
    // data can inflate to it): a figure named for a record that claims more than it can hold
    // would lead, on the retry, to a refusal of another kind.
    const std::string record_prefix = folder + "data/";
    const auto record = [&](const std::string& key) -> const ZipMember& {
        const ZipMember* member = zip.find(record_prefix + key);
        if (!member) throw DecodeError("weight file: no record for storage " + key);
        zip.check(*member);
        return *member;
    };
    const TorchRecords records{
        .size = [&](const std::string& key) { return static_cast<std::size_t>(record(key).size); },
        .read =
            [&](const std::string& key, char* out) {
                const ZipMember& member = record(key);
                ZipReader::Stream data = zip.open(member);
                data.read(out, static_cast<std::size_t>(member.size));
                data.finish();
            },
    };
    // The pickle's own member first: refused there, its content is not known yet, and the refusal
    // says what is needed at least. Held in memory, a stored one is read in place; read from a
    // file, one of up to kFreePickle bytes is held uncharged as such a one is viewed, so that a
    // refusal can still count what the whole file needs (within its limit and 64 MiB). Either
    // way the member is judged against the file before its size is charged.
    std::string read_pickle;
    const std::string_view data = sized([&]() -> std::string_view {
        if (in_memory) return zip.read(*pickle, budget);
        ZipReader::Stream stream = zip.open(*pickle);
        if (pickle->size > kFreePickle)
            budget.charge(static_cast<std::size_t>(pickle->size), "weight file: its pickle");
        read_pickle.resize(static_cast<std::size_t>(pickle->size));
        stream.read(read_pickle.data(), read_pickle.size());
        stream.finish();
        return read_pickle;
    });
    const Value top = torch_weights_loads(data, records, {.max_depth = limits.max_depth}, &budget,
                                          kWhat, kLimits);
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

}  // namespace

WeightEntries weight_file_loads(std::string_view bytes, const WeightFileLimits& limits) {
    return read_weights(
        bytes.size(), true, 0, limits,
        [&](std::optional<ZipReader>& zip, ByteBudget& budget) { zip.emplace(bytes, budget); });
}

WeightEntries weight_file_load(const std::filesystem::path& path, const WeightFileLimits& limits) {
    // Read at offsets: the directory, the pickle, then each record straight into its storage.
    // Anything else that can be read (a pipe) is read whole, within the budget.
    if (!read_at_offsets(path)) {
        // Its bytes within `max_bytes`, or kWeightFilePipeBytes: its size is not known before.
        ByteBudget pipe(limits.max_bytes.value_or(kWeightFilePipeBytes));
        const std::string bytes = sized([&] {
            return read_unseekable(path, pipe, "weight file: the file (not a regular file)",
                                   judge_zip_start);
        });
        return read_weights(
            bytes.size(), true, bytes.capacity(), limits,
            [&](std::optional<ZipReader>& zip, ByteBudget& budget) { zip.emplace(bytes, budget); });
    }
    RegularFile file(path);
    const uint64_t size = file.size();
    return read_weights(size, false, 0, limits,
                        [&](std::optional<ZipReader>& zip, ByteBudget& budget) {
                            zip.emplace(std::move(file), budget);
                        });
}

}  // namespace tavex
