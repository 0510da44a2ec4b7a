#include "utils/weightfile.h"

#include <cstdint>
#include <cstring>

#include "utils/boundedBuffer.h"
#include "utils/container.h"
#include "utils/errors.h"
#include "utils/zip.h"

namespace tavex {

namespace {

constexpr const char* kWhat = "weight file";
constexpr const char* kLimits = "WeightFileLimits";

template <class T>
T le(std::string_view b, std::size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// The number of members an archive's end record declares (its zip64 record's when the plain one
// is saturated), or 0 when none is found: what the zip reader's directory will hold.
uint64_t declared_members(std::string_view b) {
    constexpr std::size_t kEnd = 22, kLocator = 20, kEnd64 = 56;
    if (b.size() < kEnd) return 0;
    const std::size_t lowest = b.size() > kEnd + 0xffff ? b.size() - kEnd - 0xffff : 0;
    for (std::size_t at = b.size() - kEnd + 1; at-- > lowest;) {
        if (le<uint32_t>(b, at) != 0x06054b50) continue;
        uint64_t count = le<uint16_t>(b, at + 10);
        if (count == 0xffff && at >= kLocator && le<uint32_t>(b, at - kLocator) == 0x07064b50) {
            const uint64_t end64 = le<uint64_t>(b, at - kLocator + 8);
            if (end64 <= b.size() - kEnd64 && le<uint32_t>(b, end64) == 0x06064b50)
                count = le<uint64_t>(b, end64 + 32);
        }
        return count;
    }
    return 0;
}

}  // namespace

WeightEntries weight_file_loads(std::string_view bytes, const WeightFileLimits& limits) {
    // The directory is read before the pickle's size, and so the whole allowance, is known: it
    // draws from the fixed part, then passes what it holds to the whole.
    ByteBudget directory(limits.max_bytes.value_or(kWeightFileAllowance));
    {
        // What the zip reader holds per member (its entry, its place in the name index and in a
        // listing of the names), checked here so that a refusal says how much the archive needs.
        constexpr std::size_t kMemberCost =
            sizeof(ZipMember) + sizeof(std::size_t) + sizeof(std::string_view) + 1;
        const uint64_t members = declared_members(bytes);
        if (members > directory.remaining() / kMemberCost)
            throw size_limit_error(kWhat, "its zip directory needs",
                                   members > SIZE_MAX / kMemberCost
                                       ? SIZE_MAX
                                       : static_cast<std::size_t>(members) * kMemberCost,
                                   directory.remaining(), kLimits);
    }
    ZipReader zip(bytes, directory);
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

    // A deflated member is inflated into memory of its declared size; stored ones are read in
    // place.
    const auto read = [&](const ZipMember& member) {
        if (member.method != 0 && member.size > budget.remaining())
            throw size_limit_error(kWhat, "reading it needs",
                                   budget.used() + static_cast<std::size_t>(member.size),
                                   budget.used() + budget.remaining(), kLimits);
        return zip.read(member, budget);
    };
    // Records are read (and inflated) only when a storage refers to them.
    const std::string record_prefix = folder + "data/";
    const Value top = torch_weights_loads(
        read(*pickle),
        [&](const std::string& key) {
            const ZipMember* record = zip.find(record_prefix + key);
            if (!record) throw DecodeError("weight file: no record for storage " + key);
            return read(*record);
        },
        {.max_depth = limits.max_depth}, &budget, kWhat, kLimits);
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
