#include "utils/weightfile.h"

#include <gtest/gtest.h>

#include "../support/test_support.h"
#include "utils/errors.h"
#include "utils/npz.h"
#include "utils/zip.h"

namespace tavex {
namespace {

using namespace tavex::testing;

std::vector<double> values(const NdArray& a) {
    const NdArray d = a.astype(DType::F64);
    const auto* p = static_cast<const double*>(d.data());
    return std::vector<double>(p, p + d.size());
}

// Files written by the tensor library itself and hand-made hostile ones, once per test program.
class WeightFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        auto run = run_python(read_bytes(fixture("make_weight_files.py")), {dir_->path().string()});
        if (!run) {
            skip_ = "python3 not available";
        } else if (run->status == kPythonMissingModule) {
            skip_ = "python3 lacks torch";
        } else if (run->status != 0) {
            skip_ = "";
            failure_ = run->output;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(failure_.empty()) << failure_;
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }
    static std::filesystem::path file(const std::string& name) { return dir_->path() / name; }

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
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(values(v[0].second), (std::vector<double>{41}));
    EXPECT_EQ(values(v[1].second), (std::vector<double>{0, 1, 2, 3}));
    EXPECT_EQ(v[2].second.shape(), (std::vector<int64_t>{2, 2}));
    EXPECT_EQ(values(v[2].second), (std::vector<double>{8, 9, 10, 11}));
    EXPECT_EQ(v[3].second.shape(), (std::vector<int64_t>{4, 3}));
    EXPECT_EQ(values(v[3].second), (std::vector<double>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
    EXPECT_EQ(v[4].second.dtype(), DType::Bool);
    EXPECT_EQ(values(v[4].second), (std::vector<double>{1, 0}));

    const WeightEntries ok = weight_file_load(file("ok.pth"));
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].second.shape(), (std::vector<int64_t>{3}));
}

TEST_F(WeightFileTest, RefusesWhatIsNotPlainWeights) {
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
    EXPECT_EQ(zip_loads(npz).size(), 1u);
    EXPECT_THROW(weight_file_loads(npz), DecodeError);
}

}  // namespace
}  // namespace tavex
