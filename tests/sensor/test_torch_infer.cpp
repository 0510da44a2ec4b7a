// The Torch engine, run on the CPU in float32 (no CUDA here) on small hand-set networks whose
// weight files the tensor library itself writes.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "../support/test_support.h"
#include "gel_images.h"
#include "tavexInfer/engineTable.h"
#include "tavexInfer/inference.h"
#include "torch_gpu.h"
#include "utils/crypt/encryptDB.h"
#include "utils/errors.h"
#include "utils/paths.h"
#include "utils/settings.h"

namespace tavex {
namespace {

using testing::TempDir;

// depth: 0.5 r + 0.25 g - b + 0.125; diff: the image itself; flow: reference - current, three
// times.
const char* const kDepth =
    "forwards: [[s]]\ns: [[0, -1, Conv, [3, 1, 1, {use_batchnorm: false, activation: null}]]]\n";
const char* const kDiff = "forwards: [[s]]\ns: [[0, -1, nn.Identity, []]]\n";
const char* const kFlow =
    "forwards: [[s]]\ns:\n  - [0, -1, ADD, [-1]]\n  - [1, [-1, -1, -1], Concat, [1]]\n";

const char* const kWeights = R"(
import sys, collections
try:
    import torch
except ImportError:
    sys.exit(77)
out = sys.argv[1]
torch.save(collections.OrderedDict([
    ("s.0.conv.weight", torch.tensor([0.5, 0.25, -1.0]).reshape(1, 3, 1, 1)),
    ("s.0.conv.bias", torch.tensor([0.125]))]), out + "/depth.pth")
torch.save({}, out + "/empty.pth")
)";

class TorchInferTest : public ::testing::Test {
protected:
    void SetUp() override {
        TAVEX_PYTHON_CHECK(run, kWeights, {dir_.path().string()});
        ASSERT_EQ(run.status, 0) << run.output;
        depth_weights_ = testing::read_bytes(dir_ / "depth.pth");
        empty_weights_ = testing::read_bytes(dir_ / "empty.pth");
    }

    // Each network's weights, then its description; `description_first` lists them the other
    // way round.
    std::shared_ptr<EncryptDB> store(const std::string& size, const std::string& marker = "onnx",
                                     bool description_first = false) {
        auto db = std::make_shared<EncryptDB>();
        auto add = [&](const std::string& kind, const char* description, const std::string& w) {
            const std::string key = kind + size + "." + marker + ".pt";
            if (description_first) db->add_data(key + ".config", Value::bytes(description));
            db->add_data(key, Value::bytes(w));
            if (!description_first) db->add_data(key + ".config", Value::bytes(description));
        };
        add("depth-", kDepth, depth_weights_);
        add("diff-", kDiff, empty_weights_);
        add("flow-", kFlow, empty_weights_);
        return db;
    }

    void folder(const std::string& name, const char* description, const std::string& weights) {
        std::filesystem::create_directories(dir_ / name);
        testing::write_bytes(dir_ / name / "config.yaml", description);
        testing::write_bytes(dir_ / name / "checkpoint_best.pth", weights);
    }

    TempDir dir_;
    std::string depth_weights_;
    std::string empty_weights_;
};

cv::Mat random_image(int channels) {
    cv::Mat m(8, 6, CV_32FC(channels));
    cv::randu(m, 0, 1);
    return m;
}

void expect_engine_computes(InferBase& engine) {
    const cv::Mat image = random_image(3);
    const cv::Mat plain = engine.inferDiff(image);
    ASSERT_EQ(plain.type(), CV_32FC3);
    EXPECT_EQ(cv::norm(plain, image, cv::NORM_INF), 0);

    const cv::Mat depth = engine.inferDepth(image);
    ASSERT_EQ(depth.type(), CV_32FC1);
    ASSERT_EQ(depth.size(), cv::Size(6, 8));
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 6; ++x) {
            const cv::Vec3f p = image.at<cv::Vec3f>(y, x);
            EXPECT_NEAR(depth.at<float>(y, x), 0.5 * p[0] + 0.25 * p[1] - p[2] + 0.125, 1e-6);
        }
    }

    // The network receives [reference, current].
    const cv::Mat current = random_image(1);
    const cv::Mat reference = random_image(1);
    const cv::Mat flow = engine.inferMarker(current, reference);
    ASSERT_EQ(flow.type(), CV_32FC3);
    std::vector<cv::Mat> channels;
    cv::split(flow, channels);
    for (const cv::Mat& c : channels)
        EXPECT_LE(cv::norm(c, reference - current, cv::NORM_INF), 1e-6);

    EXPECT_FALSE(engine.inferAllInOne(image, image, current).has_value());
}

TEST_F(TorchInferTest, RunsTheStoresNetworks) {
    testing::CoutCapture quiet;
    const auto engine = infer::make_torch_infer(store("8x6"), "8x6", Value::dict(), true);
    expect_engine_computes(*engine);
    // The first matching key is the description, whose own description is looked for.
    try {
        infer::make_torch_infer(store("8x6", "onnx", true), "8x6", Value::dict(), true);
        ADD_FAILURE();
    } catch (const KeyError& e) {
        EXPECT_STREQ(e.what(), "depth-8x6.onnx.pt.config not found");
    }
}

TEST_F(TorchInferTest, RunsModelFoldersAlsoWithATrailingSlash) {
    folder("depth-net", kDepth, depth_weights_);
    folder("diff-net", kDiff, empty_weights_);
    folder("flow-net", kFlow, empty_weights_);
    auto models = [&](std::vector<std::string> names) {
        std::vector<Value> paths;
        for (const auto& n : names) paths.emplace_back((dir_ / n).string());
        return Value::dict({{"models", Value::tuple(paths)}});
    };
    const auto engine = infer::make_torch_infer(
        nullptr, "8x6", models({"depth-net/", "diff-net", "flow-net/"}), true);
    expect_engine_computes(*engine);
    try {
        infer::make_torch_infer(store("8x6"), "8x6", models({"depth-net", "diff-net"}), true);
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "No 8x6 model found in edb or kwargs.");
    }
}

TEST_F(TorchInferTest, MissingNetworks) {
    for (const auto& [db, size] : std::vector<std::pair<std::shared_ptr<EncryptDB>, std::string>>{
             {store("240x144", "torch"), "240x144"},
             {store("240x144"), "160x96"},
             {nullptr, "8x6"}}) {
        try {
            infer::make_torch_infer(db, size, Value::dict(), true);
            ADD_FAILURE() << size;
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "No " + size + " model found in edb or kwargs.");
        }
    }
}

// The engine's own placement is the GPU: where LibTorch reaches none, the loader's move of the
// first network fails with LibTorch's own error, after it was built and before its weights load.
TEST_F(TorchInferTest, TheGpuPlacementFailsWithoutAGpu) {
    const std::optional<std::string> refusal = testing::torch_gpu_refusal();
    if (!refusal) GTEST_SKIP() << "LibTorch reaches a GPU here";
    ASSERT_FALSE(refusal->empty()) << "the GPU probe said nothing";
    testing::CoutCapture out;
    try {
        infer::make_torch_infer(store("8x6"), "8x6", Value::dict());
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_EQ(dynamic_cast<const PyException*>(&e), nullptr) << "LibTorch's own error";
        const std::string what = e.what();
        EXPECT_EQ(what.substr(0, what.find('\n')), *refusal);
    }
    EXPECT_NE(out.text().find("* s: "), std::string::npos);
    EXPECT_EQ(out.text().find("Model loaded from"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The kit's sample Torch networks, in the generated Torch stores beside the ONNX ones.

std::shared_ptr<const EncryptDB> sample_store(const std::string& name) {
    return std::make_shared<const EncryptDB>(EncryptDBOptions{
        .input_path = (gui_config_dir() / name).string(), .password = model_store_password()});
}

TEST(SampleStores, EachEngineHasAStoreOfItsOwn) {
    EXPECT_EQ(sample_store("halo.edb")->keys(),
              (std::vector<std::string>{"depth-240x144.onnx", "diff-240x144.onnx",
                                        "flow-240x144.onnx", "multi-160x96.onnx"}));
    EXPECT_EQ(sample_store("halo.tedb")->keys(),
              (std::vector<std::string>{"depth-240x144.onnx.pt", "depth-240x144.onnx.pt.config",
                                        "diff-240x144.onnx.pt", "diff-240x144.onnx.pt.config",
                                        "flow-240x144.onnx.pt", "flow-240x144.onnx.pt.config"}));
}

class SampleNetworks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing::CoutCapture quiet;
        torch_ = infer::make_torch_infer(sample_store("halo.tedb"), "240x144", Value::dict(), true);
        onnx_ = OnnxInfer::instance(sample_store("halo.edb"), "240x144", false);
    }
    static void TearDownTestSuite() {
        torch_.reset();
        onnx_.reset();
    }
    static std::shared_ptr<InferBase> torch_;
    static std::shared_ptr<InferBase> onnx_;
};
std::shared_ptr<InferBase> SampleNetworks::torch_;
std::shared_ptr<InferBase> SampleNetworks::onnx_;

// Same input, both engines: the Torch engine in float32, the ONNX engine fed and read in float16.
// Its input rounding (up to 2.4e-4 per channel, weighted by a few mm per unit) and output rounding
// (2.4e-4 mm at 0.8 mm) bound the difference at 2e-3 mm; measured: 1.2e-3 on a flat 0.8 mm press.
TEST_F(SampleNetworks, DepthMatchesTheOnnxEngine) {
    cv::Mat smooth(240, 144, CV_32FC3);
    cv::theRNG().state = 7;
    cv::randu(smooth, 0.3, 0.6);
    cv::GaussianBlur(smooth, smooth, cv::Size(0, 0), 4);
    std::vector<cv::Mat> inputs{smooth};
    // The depth alone reads back in mm, the slope alone as none.
    const std::vector<std::pair<cv::Point2d, double>> shaded{
        {{0, 0}, 0.0}, {{0, 0}, 0.5}, {{0.3, -0.2}, 0.0}, {{-0.2, 0.1}, 0.8}};
    for (const auto& [slope, depth] : shaded)
        inputs.push_back(testing::shaded_difference(slope, depth));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const cv::Mat a = torch_->inferDepth(inputs[i]), b = onnx_->inferDepth(inputs[i]);
        ASSERT_EQ(a.type(), CV_32FC1);
        ASSERT_EQ(a.size(), b.size());
        EXPECT_LE(cv::norm(a, b, cv::NORM_INF), 2e-3) << i;
        if (i > 0) {
            EXPECT_NEAR(a.at<float>(120, 72), shaded[i - 1].second, 1e-4) << i;
        }
    }
}

TEST_F(SampleNetworks, MarkerFreeImageAndMarkerMotion) {
    // The dot at (20, 20) is filled in with the gel's colour.
    const cv::Vec3f at_dot = torch_->inferDiff(testing::gel_image(240, 144)).at<cv::Vec3f>(20, 20);
    EXPECT_NEAR(at_dot[0], 0.55, 1e-5);
    EXPECT_NEAR(at_dot[2], 0.65, 1e-5);

    // A rigid shift of the lattice (marker-frame pixels, current map first) reads back in units of
    // 60 pixels, on average over the markers; an unmoved lattice as still; border cells and the
    // coarse depth stay zero.
    const cv::Mat ref = testing::lattice_map([](cv::Point2d) { return cv::Point2d(0, 0); });
    for (const cv::Point2d shift : {cv::Point2d(0, 0), cv::Point2d(5, -3), cv::Point2d(-6, 6)}) {
        const cv::Mat flow =
            torch_->inferMarker(testing::lattice_map([&](cv::Point2d) { return shift; }), ref);
        ASSERT_EQ(flow.type(), CV_32FC3);
        ASSERT_EQ(flow.size(), cv::Size(22, 34));
        const cv::Scalar mean = cv::mean(flow(cv::Rect(4, 4, 14, 26))) * 60;
        EXPECT_NEAR(mean[0], shift.x, 0.6) << shift;
        EXPECT_NEAR(mean[1], shift.y, 0.7) << shift;
        std::vector<cv::Mat> channels;
        cv::split(flow, channels);
        EXPECT_EQ(cv::countNonZero(channels[2]), 0);
        EXPECT_EQ(cv::countNonZero(channels[0](cv::Rect(0, 0, 22, 2))), 0);
    }
}

}  // namespace
}  // namespace tavex
