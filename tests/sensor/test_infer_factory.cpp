// The engine factory: which store it opens, what it prints, how it fails, and that a sensor
// opened again reuses its engine.
#include <gtest/gtest.h>

#include <fstream>

#include "../support/test_support.h"
#include "fake_rknn_runtime.h"
#include "tavexInfer/inference.h"
#include "torch_gpu.h"
#include "utils/crypt/encryptDB.h"
#include "utils/errors.h"
#include "utils/paths.h"

namespace tavex {
namespace {

using testing::cause_of;
using testing::CoutCapture;
using testing::EnvGuard;
using testing::TempDir;

// The sensor types of these tests, from a folder of their own.
const SensorTypeRegistry& registry() {
    // The registry is built once, on first use. The folder exists only while the lambda runs, so
    // the registry is made from it before the folder is removed. The two files name the sensor
    // types Halo and Ghost.
    static const auto instance = [] {
        TempDir dir;
        for (const char* name : {"Halo", "Ghost"}) std::ofstream(dir / name) << "camera file\n";
        return std::make_unique<const SensorTypeRegistry>(dir.path());
    }();
    return *instance;
}

InferFactoryConfig config(const char* type = "Halo") {
    return InferFactoryConfig{.sensor_type = registry().at(type)};
}

// Expects the factory's failure and returns what it printed.
std::string expect_factory_fails(const InferFactoryConfig& cfg, std::string* cause = nullptr) {
    // Only RuntimeError is caught. Its message is fixed, and the underlying reason is fetched with
    // cause_of only when the caller asks for it. The printed text is returned even if create
    // succeeds.
    CoutCapture out;
    try {
        InferBase::create(cfg, false);
        ADD_FAILURE() << "the factory built an engine";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "cannot init infer engine.");
        if (cause) *cause = cause_of(e);
    }
    return out.text();
}

// A package folder of the test's own, holding copies of the sample stores.
struct PackageDir {
    // Members initialize in declaration order: dir first, then store_dir inside it, then samples
    // while the old setting still holds, and only then env. Destruction runs in reverse, so the
    // setting is restored before the folder goes.
    TempDir dir;
    std::filesystem::path store_dir = dir.path() / "tavexInterface" / "guiConfig";
    std::filesystem::path samples = gui_config_dir();  // before the switch
    EnvGuard env{"TAVEX_PACKAGE_DIR", dir.path().string()};

    PackageDir() { std::filesystem::create_directories(store_dir); }
    void copy_sample(const std::string& name = "halo.edb") {
        std::filesystem::copy_file(samples / name, store_dir / name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
};

TEST(InferFactory, DefaultConfigurationOpensTheSensorTypesOnnxStore) {
    CoutCapture out;
    // With no package folder, the factory opens the sensor type's ONNX store. use_gpu is true, yet
    // the session reports CPU. The depth output keeps the 144 x 240 input size.
    auto engine = InferBase::create(config(), true);
    ASSERT_TRUE(std::dynamic_pointer_cast<OnnxInfer>(engine));
    EXPECT_EQ(out.text(), "Init infer engine\ninfer session using CPU\n");
    EXPECT_EQ(engine->using_cpu(), std::optional<bool>(true));
    EXPECT_EQ(engine->inferDepth(cv::Mat(240, 144, CV_32FC3, cv::Scalar::all(0.4))).size(),
              cv::Size(144, 240));
}

TEST(InferFactory, ReopeningASensorReusesItsEngineUntilTheStoreChanges) {
    PackageDir package;
    package.copy_sample();
    CoutCapture out;
    // The second create returns the cached engine and prints only the first line again, with no
    // new session message.
    auto first = InferBase::create(config(), false);
    auto again = InferBase::create(config(), false);
    EXPECT_EQ(again, first);
    EXPECT_EQ(out.text(), "Init infer engine\ninfer session using CPU\nInit infer engine\n");

    EXPECT_NE(InferBase::create(config(), true), first) << "use_gpu is part of the settings";
    InferFactoryConfig small = config();
    small.width = 96;
    small.height = 160;
    // A 96 x 160 configuration is another key and gives a multi-output ONNX engine.
    auto multi = std::dynamic_pointer_cast<OnnxInfer>(InferBase::create(small, false));
    ASSERT_TRUE(multi);
    EXPECT_TRUE(multi->multi_output());

    // A rewritten store file is a new store.
    EncryptDB store(EncryptDBOptions{.input_path = (package.store_dir / "halo.edb").string(),
                                     .password = "Hb5uJv7fJx0KaV6s"});
    // Adding an entry and saving over the file makes the factory treat it as a new store and build
    // a new engine.
    store.add_data("note", Value::bytes("rewritten"));
    store.save(package.store_dir / "halo.edb");
    EXPECT_NE(InferBase::create(config(), false), first);
}

TEST(InferFactory, BackEndsWithoutAStoreSuffixFail) {
    struct Case {
        InferType infer;
        MachineType machine;
    };
    // Each of these combinations fails without printing anything.
    for (Case c :
         {Case{InferType::RKNN, MachineType::X86}, Case{InferType::RKNN, MachineType::Jetson},
          Case{InferType::NoInfer, MachineType::X86}}) {
        SCOPED_TRACE(to_string(c.infer) + " on " + to_string(c.machine));
        InferFactoryConfig cfg = config();
        cfg.infer_type = c.infer;
        cfg.machine_type = c.machine;
        EXPECT_EQ(expect_factory_fails(cfg), "");
    }
}

TEST(InferFactory, MissingStoreIsReportedAndModelFilesCanStandIn) {
    std::string cause;
    // Ghost has no store. The message uses the lower-case name, and the cause names the default
    // 240 x 144 size.
    EXPECT_EQ(expect_factory_fails(config("Ghost"), &cause), "Cannot find ghost infer config\n");
    EXPECT_EQ(cause, "No 240x144 model found in edb or kwargs.");

    TempDir dir;
    // This capture silences whatever opening the sample store prints. The three model files are
    // extracted from that store into the temporary folder.
    CoutCapture quiet;
    EncryptDB sample(EncryptDBOptions{.input_path = (gui_config_dir() / "halo.edb").string(),
                                      .password = "Hb5uJv7fJx0KaV6s"});
    std::vector<Value> paths;
    for (const char* kind : {"depth", "diff", "flow"}) {
        const auto path = dir / (std::string(kind) + ".onnx");
        sample.save_file(std::string(kind) + "-240x144.onnx", path);
        paths.emplace_back(path.string());
    }
    InferFactoryConfig cfg = config("Ghost");
    // Model paths given as a tuple under kwargs replace the store. With no store, the settings
    // alone key the engine.
    cfg.kwargs = Value::dict({{Value("models"), Value::tuple(paths)}});
    CoutCapture out;
    auto engine = InferBase::create(cfg, false);
    EXPECT_TRUE(std::dynamic_pointer_cast<OnnxInfer>(engine));
    EXPECT_EQ(out.text(), "Cannot find ghost infer config\ninfer session using CPU\n");
    EXPECT_EQ(InferBase::create(cfg, false), engine) << "no store, equal settings: same engine";

    // A list cannot key the engine table.
    cfg.kwargs = Value::dict({{Value("models"), Value::list(paths)}});
    // The list's unhashable error becomes the cause of the factory's RuntimeError.
    expect_factory_fails(cfg, &cause);
    EXPECT_EQ(cause, "unhashable type: 'list'");
}

TEST(InferFactory, DebugSettingPrintsTheCauseFirst) {
    {
        // With TAVEX_DEBUG set to 1, the cause is printed as a second line. The inner scope
        // restores the setting before it is set to 0, and then only the first line is printed.
        EnvGuard debug("TAVEX_DEBUG", "1");
        EXPECT_EQ(expect_factory_fails(config("Ghost")),
                  "Cannot find ghost infer config\nNo 240x144 model found in edb or kwargs.\n");
    }
    EnvGuard debug("TAVEX_DEBUG", "0");
    EXPECT_EQ(expect_factory_fails(config("Ghost")), "Cannot find ghost infer config\n");
}

TEST(InferFactory, StoresUnderAnotherPasswordFail) {
    PackageDir package;
    package.copy_sample();
    // The copied store cannot be opened under this password, so creation fails; what it prints is
    // not checked.
    EnvGuard password("TAVEX_MODEL_STORE_PASSWORD", "not the store's");
    expect_factory_fails(config());
}

// The sample Torch store's networks are placed on the GPU: where LibTorch reaches none, the
// factory fails with LibTorch's own error.
TEST(InferFactory, TheTorchBackEndFailsWithoutAGpu) {
    // torch_gpu_refusal holds no value when a GPU is reachable. Otherwise it holds LibTorch's
    // refusal text, which must equal the first line of the cause.
    const std::optional<std::string> refusal = testing::torch_gpu_refusal();
    if (!refusal) GTEST_SKIP() << "LibTorch reaches a GPU here";
    ASSERT_FALSE(refusal->empty()) << "the GPU probe said nothing";
    PackageDir package;
    package.copy_sample("halo.tedb");
    InferFactoryConfig torch = config();
    torch.infer_type = InferType::Torch;
    std::string cause;
    expect_factory_fails(torch, &cause);
    EXPECT_EQ(cause.substr(0, cause.find('\n')), *refusal);
}

TEST(InferFactory, BoardsGetTheRknnEngineOfTheirStore) {
    struct Case {
        MachineType machine;
        const char* file;
        const char* target;
    };
    // RK3588 boards read halo.8redb and RK3576 boards read halo.redb.
    for (Case c : {Case{MachineType::RK3588, "halo.8redb", "rk3588"},
                   Case{MachineType::RK3576, "halo.redb", "rk3576"}}) {
        SCOPED_TRACE(c.file);
        PackageDir package;
        // The fake runtime logs the model bytes it receives and the target it is asked for. Each
        // store holds one multi-160x96.rknn entry whose bytes are the store's own file name, so
        // the log shows which file was opened.
        testing::ScopedFakeRknn fake;
        EncryptDB store;
        store.add_data("multi-160x96.rknn", Value::bytes(c.file));
        CoutCapture out;
        store.save(package.store_dir / c.file);
        InferFactoryConfig cfg = config();
        cfg.width = 96;
        cfg.height = 160;
        cfg.infer_type = InferType::RKNN;
        cfg.machine_type = c.machine;
        auto engine = InferBase::create(cfg);
        EXPECT_TRUE(std::dynamic_pointer_cast<RknnInfer>(engine));
        EXPECT_EQ(fake.runtime->log->model_bytes, std::vector<std::string>{c.file});
        EXPECT_EQ(fake.runtime->log->targets, std::vector<std::string>{c.target});
        EXPECT_EQ(engine->using_cpu(), std::nullopt);
    }
}

}  // namespace
}  // namespace tavex
