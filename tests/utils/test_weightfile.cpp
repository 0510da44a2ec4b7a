/*
 * Tests weight_file_load and weight_file_loads, which read a zip archive holding a pickled state
 * dictionary and its storage records into (name, array) entries in pickle order. Files written by
 * torch come from a Python fixture run once per suite into a temporary directory. The suite skips
 * when python3 or torch is missing, and fails every test with the script's output when the script
 * itself fails. Other archives are assembled in memory from helpers that emit pickle bytes and raw
 * float records, so cases such as repeated member names need no Python.
 */
#include "utils/weightfile.h"

#include <gtest/gtest.h>

#include "../support/test_support.h"
#include "utils/errors.h"
#include "utils/npz.h"
#include "utils/zip.h"

namespace tavex {
namespace {

using namespace tavex::testing;

// Converts any dtype to double first, so I64, Bool and F16 results compare against one kind of
// vector.
std::vector<double> values(const NdArray& a) {
    const NdArray d = a.astype(DType::F64);
    const auto* p = static_cast<const double*>(d.data());
    return std::vector<double>(p, p + d.size());
}

// Weight files made by hand: protocol-2 pickles of state dictionaries laid out as torch.save lays
// them out, in archives of the kit's zip writer.
std::string pickled_text(const std::string& s) {
    // One marker byte, then the 4 bytes of the uint32 length as they lie in memory, then the text:
    // "cpu" becomes 8 bytes.
    const auto n = static_cast<uint32_t>(s.size());
    std::string out = "X";
    out.append(reinterpret_cast<const char*>(&n), 4);
    return out + s;
}

std::string pickled_int(int64_t v) {
    // Every integer takes the same 10 bytes, two leading bytes then all 8 bytes of v, whatever its
    // size.
    std::string out = "\x8a\x08";
    out.append(reinterpret_cast<const char*>(&v), 8);
    return out;
}

std::string pickled_ints(const std::vector<int64_t>& v) {
    // The integers sit between an opening "(" and a closing "t": {4} becomes 1 + 10 + 1 = 12
    // bytes.
    std::string out = "(";
    for (int64_t x : v) out += pickled_int(x);
    return out + "t";
}

// A tensor over storage `key` (a FloatStorage of `numel` elements).
struct View {
    std::string key;
    int64_t numel;
    int64_t offset;
    std::vector<int64_t> size, stride;
};

// Emits a call to torch._utils._rebuild_tensor_v2. The storage is named by its class, key, device
// and element count, followed by the offset, size and stride, in the argument order the test
// expects torch.save to use.
std::string pickled_view(const View& v) {
    return "ctorch._utils\n_rebuild_tensor_v2\n((" + pickled_text("storage") +
           "ctorch\nFloatStorage\n" + pickled_text(v.key) + pickled_text("cpu") +
           pickled_int(v.numel) + "tQ" + pickled_int(v.offset) + pickled_ints(v.size) +
           pickled_ints(v.stride) +
           "\x89"
           "ccollections\nOrderedDict\n)RtR";
}

std::string state_dict(const std::vector<std::pair<std::string, View>>& entries) {
    // Names are set into the dict in the order given, which is the order weight_file_loads must
    // report; "." ends the pickle.
    std::string out = "\x80\x02}(";
    for (const auto& [name, view] : entries) out += pickled_text(name) + pickled_view(view);
    return out + "u.";
}

std::string floats(const std::vector<float>& v) {
    // The floats' in-memory bytes, 4 per element, form a storage record.
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// An archive of (name, data) members, all stored or all deflated.
std::string archive(const std::vector<std::pair<std::string, std::string>>& members,
                    bool deflate = false) {
    // Members are added in order, so a repeated name appears twice in the archive.
    ZipWriter zip(deflate);
    for (const auto& [name, data] : members) zip.add(name, data);
    return zip.finish();
}

// Files written by the tensor library itself and hand-made hostile ones, once per test program.
class WeightFileTest : public ::testing::Test {
protected:
    // Runs once for all tests, before any SetUp. Missing python3 or torch becomes a skip reason;
    // any other nonzero exit keeps the script's output as a failure.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        auto run = run_python(read_bytes(fixture("make_weight_files.py")), {dir_->path().string()});
        if (!run) {
            skip_ = "python3 not available";
        } else if (run->status == kPythonMissingModule) {
            skip_ = "python3 lacks torch";
        } else if (run->status != 0) {
            // skip_ stays empty here, so SetUp reports the failure instead of skipping.
            skip_ = "";
            failure_ = run->output;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // The failure check comes before the skip, so a broken fixture script fails every test
        // rather than silently skipping them.
        ASSERT_TRUE(failure_.empty()) << failure_;
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }
    static std::filesystem::path file(const std::string& name) { return dir_->path() / name; }

    // Shared by all tests; created in SetUpTestSuite and deleted in TearDownTestSuite.
    static inline TempDir* dir_ = nullptr;
    static inline std::string skip_;
    static inline std::string failure_;
};

TEST_F(WeightFileTest, ReadsAModulesStateDictionaryInOrder) {
    const WeightEntries w = weight_file_load(file("module.pth"));
    std::vector<std::string> names;
    for (const auto& [name, _] : w) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"0.weight", "0.bias", "1.weight", "1.bias",
                                               "1.running_mean", "1.running_var",
                                               "1.num_batches_tracked"}));
    EXPECT_EQ(w[0].second.shape(), (std::vector<int64_t>{3, 2, 1, 1}));
    EXPECT_EQ(values(w[0].second), (std::vector<double>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(values(w[1].second), (std::vector<double>{0.5, -0.5, 1.5}));
    EXPECT_EQ(values(w[4].second), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(values(w[5].second), (std::vector<double>{1, 1, 1}));
    // num_batches_tracked stays a 0-dimensional int64 and is not turned into a float.
    EXPECT_EQ(w[6].second.dtype(), DType::I64);
    EXPECT_EQ(w[6].second.ndim(), 0);
    EXPECT_EQ(values(w[6].second), (std::vector<double>{7}));
}

TEST_F(WeightFileTest, ReadsViewsDtypesAndSingleEntries) {
    const WeightEntries single = weight_file_load(file("single.pth"));
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].second.dtype(), DType::F16);
    EXPECT_EQ(values(single[0].second), (std::vector<double>{1.5, -2.0}));

    // Several tensors over one storage: offsets and strides of the views are honoured.
    const WeightEntries v = weight_file_load(file("views.pth"));
    // Five views over shared storages; each offset and stride is applied separately to the same
    // records.
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(values(v[0].second), (std::vector<double>{41}));
    EXPECT_EQ(values(v[1].second), (std::vector<double>{0, 1, 2, 3}));
    EXPECT_EQ(v[2].second.shape(), (std::vector<int64_t>{2, 2}));
    EXPECT_EQ(values(v[2].second), (std::vector<double>{8, 9, 10, 11}));
    // Element (i, j) is storage[i + 4j], a transposed 3x4 view with strides (1, 4): its first row
    // reads 0, 4, 8.
    EXPECT_EQ(v[3].second.shape(), (std::vector<int64_t>{4, 3}));
    EXPECT_EQ(values(v[3].second), (std::vector<double>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
    // Bool storage reads back as 1 and 0 through values().
    EXPECT_EQ(v[4].second.dtype(), DType::Bool);
    EXPECT_EQ(values(v[4].second), (std::vector<double>{1, 0}));

    const WeightEntries ok = weight_file_load(file("ok.pth"));
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].second.shape(), (std::vector<int64_t>{3}));
}

TEST_F(WeightFileTest, RefusesWhatIsNotPlainWeights) {
    // Each file pairs with a fragment its DecodeError message must contain. evil.pth names
    // posix.system, a global a plain weight file never calls.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"evil.pth", "posix.system"},
        {"numel.pth", "does not match its record"},
        {"offset.pth", "outside its storage"},
        {"stride.pth", "outside its storage"},
        {"huge.pth", "size limit"},
        {"key.pth", "storage key"},
        {"missing.pth", "no record for storage 1"},
        {"bf16.pth", "BFloat16Storage"},
        {"notensor.pth", "is not a tensor"},
    };
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        // Only DecodeError is caught: any other exception escapes and fails the test, and a load
        // that returns counts as a failure too.
        try {
            weight_file_load(file(name));
            ADD_FAILURE() << "read";
        } catch (const DecodeError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

TEST(WeightFile, RefusesArchivesWithoutAPickle) {
    EXPECT_THROW(weight_file_loads("not a zip"), DecodeError);
    const std::string npz = npz_dumps({{"a", NdArray(DType::F32, {2})}});
    // The npz is a readable zip with one member, so the refusal that follows comes from the
    // missing pickle and not from the archive.
    EXPECT_EQ(ZipReader(npz).members().size(), 1u);
    EXPECT_THROW(weight_file_loads(npz), DecodeError);
}

TEST(WeightFile, ReadsRepeatedNamesAsZipfileDoes) {
    // The last member of a name is the one read, for the pickle and for the records alike.
    const WeightEntries w = weight_file_loads(archive({
        {"archive/data.pkl", state_dict({{"x", {"0", 4, 0, {4}, {1}}}})},
        {"archive/data/0", floats({0, 0, 0, 0})},
        {"archive/data.pkl", state_dict({{"y", {"0", 4, 1, {2}, {2}}}})},
        {"archive/data/0", floats({1, 2, 3, 4})},
    }));
    // The second pickle's y has offset 1, size 2 and stride 2 over the second record 1, 2, 3, 4.
    // It reads elements 1 and 3, giving 2 and 4. The first pickle's x and the zero record are
    // never read.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].first, "y");
    EXPECT_EQ(values(w[0].second), (std::vector<double>{2, 4}));
}

}  // namespace
}  // namespace tavex
