// The RKNN engine and its store loader, through a stand-in runtime.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "fake_rknn_runtime.h"
#include "tavexInfer/inference.h"
#include "tavexInfer/storeLoaders.h"
#include "utils/crypt/encryptDB.h"
#include "utils/errors.h"

namespace tavex {
namespace {

using testing::ScopedFakeRknn;

// A store whose entries hold their own key as bytes, so the runtime log tells which was loaded.
std::shared_ptr<const EncryptDB> store_with(const std::vector<std::string>& keys) {
    // Returned as a shared pointer to const, which is the form RknnInfer::instance takes as its
    // store; keys are added in the order given, and that order decides which key a lookup picks
    // first.
    auto db = std::make_shared<EncryptDB>();
    for (const auto& key : keys) db->add_data(key, Value::bytes(key));
    return db;
}

// Every channel of every pixel holds the same value, so any flattened index of the fed tensor
// reads it back; for example, flat index 5 is row 0, column 1, channel 2 and still reads 0.25.
cv::Mat image(int h, int w, float value) { return cv::Mat(h, w, CV_32FC3, cv::Scalar::all(value)); }

// The loader copies the stored bytes into a file readable only by its owner (0600), passes that
// file's path to the runtime with the target name, and deletes the file before returning, so the
// logged path no longer exists.
TEST(RknnLoader, HandsTheRuntimeAPrivateFileThatIsGoneAfterwards) {
    ScopedFakeRknn fake;
    EncryptDB db;
    std::string model(300, '\0');
    // The value i * 7 wraps when cast to char, so the 300 bytes include NULs at i = 0 and i = 256
    // (7 * 256 = 1792, a multiple of 256); a copy that stopped at a NUL would not match.
    for (std::size_t i = 0; i < model.size(); ++i) model[i] = static_cast<char>(i * 7);
    db.add_data("multi-160x96.rknn", Value::bytes(model));

    auto loaded = infer::load_to_rknn(db, "multi-160x96.rknn", "rk3588");
    ASSERT_TRUE(loaded);
    const auto& log = *fake.runtime->log;
    ASSERT_EQ(log.model_paths.size(), 1u);
    EXPECT_EQ(log.model_bytes[0], model);
    EXPECT_EQ(log.model_modes[0], 0600u);
    EXPECT_EQ(log.targets, std::vector<std::string>{"rk3588"});
    EXPECT_FALSE(std::filesystem::exists(log.model_paths[0]));
}

// A failed load must throw before any init call, so no target is logged; a failed init must also
// throw; in both cases every model file the loader wrote has already been deleted.
TEST(RknnLoader, RejectedModelsAndTargetsAreErrors) {
    ScopedFakeRknn fake;
    EncryptDB db;
    db.add_data("m.rknn", Value::bytes("model"));
    fake.runtime->behaviour->load_rc = -1;
    EXPECT_THROW(infer::load_to_rknn(db, "m.rknn", "rk3588"), RuntimeError);
    EXPECT_TRUE(fake.runtime->log->targets.empty()) << "initialised a model that failed to load";
    // Resetting load_rc lets the second call get past loading, so it can fail only at init.
    fake.runtime->behaviour->load_rc = 0;
    fake.runtime->behaviour->init_rc = -1;
    EXPECT_THROW(infer::load_to_rknn(db, "m.rknn", "rk9999"), RuntimeError);
    for (const auto& path : fake.runtime->log->model_paths) {
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
    // A key missing from the store raises KeyError, not RuntimeError, with the message "<key> not
    // found".
    try {
        infer::load_to_rknn(db, "x", "rk3588");
        FAIL() << "missing key";
    } catch (const KeyError& e) {
        EXPECT_STREQ(e.what(), "x not found");
    }
}

// set_rknn_runtime returns the runtime it replaces; restoring it at the end keeps that runtime for
// later tests. With no runtime installed, both the loader and the engine factory throw
// RuntimeError.
TEST(RknnLoader, WithoutARuntimeNothingLoads) {
    auto previous = infer::set_rknn_runtime(nullptr);
    EncryptDB db;
    db.add_data("m.rknn", Value::bytes("model"));
    EXPECT_THROW(infer::load_to_rknn(db, "m.rknn", "rk3588"), RuntimeError);
    EXPECT_THROW(RknnInfer::instance(store_with({"multi-160x96.rknn"}), "160x96", "rk3588"),
                 RuntimeError);
    infer::set_rknn_runtime(previous);
}

// The cases show how a model is chosen: the first key in store order that contains the size as a
// plain substring, so "60x96" matches "160x96", and that ends in .rknn. Keys such as
// ".rknn.config" are passed over, and if no key qualifies the call throws.
TEST(RknnInfer, ChoosesTheFirstKeyWithTheSizeAndRknn) {
    struct Case {
        std::vector<std::string> keys;
        std::string size;
        std::string loaded;  // empty: "Unsupported infer size"
    };
    const std::vector<Case> cases{
        {{"multi-160x96.rknn"}, "160x96", "multi-160x96.rknn"},
        {{"a-160x96.rknn", "b-160x96.rknn"}, "160x96", "a-160x96.rknn"},
        {{"multi-160x96.onnx"}, "160x96", ""},
        {{"multi-160x96.rknn"}, "60x96", "multi-160x96.rknn"},
        {{"multi-160x96.rknn"}, "240x144", ""},
        {{"multi-160x96.rknn.config", "multi-160x96.rknn.is_fused", "multi-160x96.rknn"},
         "160x96",
         "multi-160x96.rknn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys[0] + " for " + c.size);
        // A fresh scope per case keeps each case's loads and targets apart in the log.
        ScopedFakeRknn fake;
        if (c.loaded.empty()) {
            try {
                RknnInfer::instance(store_with(c.keys), c.size, "rk3576");
                ADD_FAILURE() << "built an engine";
            } catch (const RuntimeError& e) {
                EXPECT_EQ(std::string(e.what()), "Unsupported infer size: " + c.size + ".");
            }
        } else {
            RknnInfer::instance(store_with(c.keys), c.size, "rk3576");
            EXPECT_EQ(fake.runtime->log->model_bytes, std::vector<std::string>{c.loaded});
            EXPECT_EQ(fake.runtime->log->targets, std::vector<std::string>{"rk3576"});
        }
    }
    ScopedFakeRknn fake;
    // A null store is rejected with RuntimeError instead of being dereferenced.
    EXPECT_THROW(RknnInfer::instance(nullptr, "160x96", "rk3588"), RuntimeError);
}

// Inputs go to the runtime channels-last as {1, rows, cols, channels} F32 tensors. The runtime's
// outputs 0 to 4 fill marker_free, obj_enhance, marker_enhance, depth and flow in that order. Flow
// comes back at 20 x 12, one eighth of 160 x 96 on each side.
TEST(RknnInfer, AllInOneFeedsChannelsLastAndReordersTheOutputs) {
    ScopedFakeRknn fake;
    auto engine = RknnInfer::instance(store_with({"multi-160x96.rknn"}), "160x96", "rk3588");
    const cv::Mat img = image(160, 96, 0.25f), ref = image(160, 96, 0.5f);
    const cv::Mat binary(160, 96, CV_32FC1, cv::Scalar(1.0f));
    auto result = engine->inferAllInOne(img, ref, binary);
    ASSERT_TRUE(result);

    const auto& run = fake.runtime->log->runs.at(0);
    EXPECT_EQ(run[0].shape(), (std::vector<int64_t>{1, 160, 96, 3}));
    EXPECT_EQ(run[1].shape(), (std::vector<int64_t>{1, 160, 96, 3}));
    EXPECT_EQ(run[2].shape(), (std::vector<int64_t>{1, 160, 96, 1}));
    EXPECT_EQ(run[0].dtype(), DType::F32);
    EXPECT_EQ(run[0].at_flat(5), 0.25);
    EXPECT_EQ(run[1].at_flat(5), 0.5);
    EXPECT_EQ(run[2].at_flat(5), 1.0);

    // The check samples a single pixel, in the last row and the second-to-last column, against
    // pattern(o, c, y, x). A transposed, channel-swapped or wrongly ordered output would give a
    // different value there; for flow it checks y = 19, x = 10.
    auto check = [](const cv::Mat& m, std::size_t o, int rows, int cols, int channels) {
        ASSERT_EQ(m.rows, rows) << "output " << o;
        ASSERT_EQ(m.cols, cols) << "output " << o;
        ASSERT_EQ(m.channels(), channels) << "output " << o;
        ASSERT_EQ(m.depth(), CV_32F) << "output " << o;
        const int y = rows - 1, x = cols - 2;
        for (int c = 0; c < channels; ++c) {
            EXPECT_EQ(m.ptr<float>(y)[x * channels + c], testing::pattern(o, c, y, x))
                << "output " << o << " channel " << c;
        }
    };
    check(result->img_marker_free, 0, 160, 96, 3);
    check(result->img_obj_enhance, 1, 160, 96, 3);
    check(result->img_marker_enhance, 2, 160, 96, 1);
    check(result->img_depth, 3, 160, 96, 1);
    check(result->flow, 4, 20, 12, 3);
}

// With F16 from the runtime, results are CV_16F matrices with the same channel counts; they are
// not converted to float.
TEST(RknnInfer, ResultsKeepTheRuntimesElementType) {
    ScopedFakeRknn fake;
    fake.runtime->behaviour->output_dtype = DType::F16;
    auto engine = RknnInfer::instance(store_with({"multi-160x96.rknn"}), "160x96", "rk3588");
    const cv::Mat img = image(160, 96, 0.25f);
    auto result = engine->inferAllInOne(img, img, cv::Mat::zeros(160, 96, CV_32FC1));
    EXPECT_EQ(result->img_marker_free.type(), CV_16FC3);
    EXPECT_EQ(result->img_depth.type(), CV_16FC1);
    EXPECT_EQ(result->flow.type(), CV_16FC3);
}

// inferDiff feeds the image as both the image and its reference, leaves the caller's Mat
// untouched, and builds its own all-zero F16 binary input. Only output 0 is returned, as CV_32FC3.
TEST(RknnInfer, InferDiffUsesTheImageAsItsOwnReference) {
    ScopedFakeRknn fake;
    auto engine = RknnInfer::instance(store_with({"multi-160x96.rknn"}), "160x96", "rk3588");
    cv::Mat img = image(160, 96, 0.25f);
    img.at<cv::Vec3f>(3, 4) = {0.1f, 0.2f, 0.3f};
    const cv::Mat before = img.clone();
    const cv::Mat free = engine->inferDiff(img);

    EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0) << "the caller's image changed";
    const auto& run = fake.runtime->log->runs.at(0);
    EXPECT_TRUE(run[0].equals(run[1]));
    // In channels-last order with 96 columns, row 3, column 4, channel 2 sits at (3 * 96 + 4) * 3
    // + 2 = 878, where the 0.3 written above must appear.
    EXPECT_EQ(run[0].at_flat((3 * 96 + 4) * 3 + 2), static_cast<double>(0.3f));
    EXPECT_EQ(run[2].dtype(), DType::F16);
    EXPECT_EQ(run[2].shape(), (std::vector<int64_t>{1, 160, 96, 1}));
    // The tensor is cast to F32 and reshaped to one channel because countNonZero needs a
    // single-channel matrix.
    EXPECT_EQ(cv::countNonZero(run[2].reshape({160, 96}).astype(DType::F32).to_mat()), 0);
    EXPECT_EQ(free.type(), CV_32FC3);
    EXPECT_EQ(free.at<cv::Vec3f>(2, 1)[2], testing::pattern(0, 2, 2, 1));
}

// inferDepth and inferMarker throw NotImplementedError naming themselves. Removing one output
// shape after the engine is built makes both inference calls throw ValueError, so the output count
// is checked on each run.
TEST(RknnInfer, OtherOperationsAndOutputCountsFail) {
    ScopedFakeRknn fake;
    auto engine = RknnInfer::instance(store_with({"multi-160x96.rknn"}), "160x96", "rk3588");
    const cv::Mat img = image(160, 96, 0.25f);
    try {
        engine->inferDepth(img);
        FAIL() << "inferDepth";
    } catch (const NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "inferDepth not implemented");
    }
    try {
        engine->inferMarker(img, img);
        FAIL() << "inferMarker";
    } catch (const NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "inferMarker not implemented");
    }
    EXPECT_EQ(engine->using_cpu(), std::nullopt);

    fake.runtime->behaviour->output_shapes.pop_back();
    EXPECT_THROW(engine->inferAllInOne(img, img, cv::Mat::zeros(160, 96, CV_32FC1)), ValueError);
    EXPECT_THROW(engine->inferDiff(img), ValueError);
}

// Engines are cached by their arguments: the same store, size and target return the same pointer
// without loading again, while a new target loads a second model, which makes two logged paths.
TEST(RknnInfer, SameArgumentsGiveTheSameEngine) {
    ScopedFakeRknn fake;
    auto store = store_with({"multi-160x96.rknn"});
    auto a = RknnInfer::instance(store, "160x96", "rk3588");
    EXPECT_EQ(RknnInfer::instance(store, "160x96", "rk3588"), a);
    EXPECT_NE(RknnInfer::instance(store, "160x96", "rk3576"), a);
    EXPECT_EQ(fake.runtime->log->model_paths.size(), 2u);
}

}  // namespace
}  // namespace tavex
