// The ONNX Runtime engine on the kit's generated sample store: shapes and types of every operation,
// what the sample networks compute, how store keys and model files are chosen, and the loaders.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <variant>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "../support/forked_child.h"
#include "../support/test_support.h"
#include "gel_images.h"
#include "tavexInfer/engineTable.h"
#include "tavexInfer/inference.h"
#include "tavexInfer/markerTracker.h"
#include "tavexInfer/onnxSession.h"
#include "tavexInfer/storeLoaders.h"
#include "utils/crypt/encryptDB.h"
#include "utils/errors.h"
#include "utils/paths.h"
#include "utils/settings.h"

namespace tavex {
namespace {

using testing::CoutCapture;
using testing::gel_image;
using testing::lattice_map;
using testing::marker_map;
using testing::shaded_difference;
using testing::TempDir;

std::shared_ptr<const EncryptDB> sample_store() {
    static auto store = std::make_shared<const EncryptDB>(
        EncryptDBOptions{.input_path = (gui_config_dir() / "halo.edb").string(),
                         .password = model_store_password()});
    return store;
}

void expect_mat(const cv::Mat& m, int rows, int cols, int type) {
    EXPECT_EQ(m.rows, rows);
    EXPECT_EQ(m.cols, cols);
    EXPECT_EQ(m.type(), type) << "channels " << m.channels() << " depth " << m.depth();
}

std::shared_ptr<OnnxInfer> three_model_engine() {
    return OnnxInfer::instance(sample_store(), "240x144", false);
}

TEST(OnnxInfer, ThreeModelLayoutGivesThePartsShapesAndTypes) {
    auto engine = three_model_engine();
    EXPECT_FALSE(engine->multi_output());
    EXPECT_EQ(engine->using_cpu(), std::optional<bool>(true));
    const cv::Mat img = gel_image(240, 144);
    expect_mat(engine->inferDiff(img), 240, 144, CV_32FC3);
    expect_mat(engine->inferDepth(img), 240, 144, CV_32FC1);
    const cv::Mat map = marker_map(img);
    // One cell per marker of the 26 x 14 lattice inside a border of four.
    expect_mat(engine->inferMarker(map, map), 34, 22, CV_32FC3);
    EXPECT_THROW(engine->inferAllInOne(img, img, map), RuntimeError);
}

TEST(OnnxInfer, SampleNetworksRemoveMarkersAndMeasureDepth) {
    auto engine = three_model_engine();
    const cv::Mat img = gel_image(240, 144);
    const cv::Mat free = engine->inferDiff(img);
    // The dot at (20, 20) is filled in with the gel's colour (float16 precision).
    const auto at_dot = free.at<cv::Vec3f>(20, 20);
    EXPECT_NEAR(at_dot[0], 0.55, 0.01);
    EXPECT_NEAR(at_dot[2], 0.65, 0.01);

    // The depth network unmixes the shading: depth alone reads back in mm, slope alone as none.
    struct Case {
        cv::Point2d slope;
        double depth;
    };
    for (const Case& c :
         {Case{{0, 0}, 0.0}, Case{{0, 0}, 0.5}, Case{{0.3, -0.2}, 0.0}, Case{{-0.2, 0.1}, 0.8}}) {
        const cv::Mat depth = engine->inferDepth(shaded_difference(c.slope, c.depth));
        EXPECT_NEAR(depth.at<float>(120, 72), c.depth, 0.01) << c.slope << " " << c.depth;
    }
}

TEST(OnnxInfer, MarkerFlowFollowsTheDotsFromReferenceToCurrent) {
    auto engine = three_model_engine();
    const cv::Mat ref = lattice_map([](cv::Point2d) { return cv::Point2d(0, 0); });

    // Unmoved: no flow and no depth, exactly.
    const cv::Mat still = engine->inferMarker(ref, ref);
    EXPECT_EQ(cv::norm(still, cv::NORM_INF), 0.0);

    // The whole lattice shifted by (+5, -3) pixels: every marker cell reads the shift in units of
    // 60 pixels (argument order: current map first); the border cells stay empty and a rigid
    // shift presses nothing in.
    const cv::Mat moved = lattice_map([](cv::Point2d) { return cv::Point2d(5, -3); });
    const cv::Mat flow = engine->inferMarker(moved, ref);
    cv::Mat channels[3];
    cv::split(flow, channels);
    const cv::Mat markers(flow, cv::Rect(4, 4, FlowTracker::kCols, FlowTracker::kRows));
    const cv::Scalar mean = cv::mean(markers);
    EXPECT_NEAR(mean[0] * 60, 5.0, 0.2);
    EXPECT_NEAR(mean[1] * 60, -3.0, 0.2);
    // Each dot to within its quantisation into a few whole input pixels (one is 2.8 px wide).
    for (int i = 0; i < markers.rows; ++i)
        for (int j = 0; j < markers.cols; ++j) {
            const cv::Vec3f v = markers.at<cv::Vec3f>(i, j) * 60.0f;
            EXPECT_NEAR(v[0], 5.0, 2.0) << i << "," << j;
            EXPECT_NEAR(v[1], -3.0, 2.0) << i << "," << j;
        }
    EXPECT_EQ(cv::countNonZero(channels[0] != 0), markers.total());
    EXPECT_LT(cv::norm(channels[2], cv::NORM_INF), 0.25);

    // Dots pushed down the slope of a 1 mm dome of radius 80 px at (200, 350) (160 px of push
    // per mm/px of slope): the coarse depth, trimmed and resized as the graph does, is about 1 mm
    // at the centre and nothing far from it.
    const cv::Point2d centre(200, 350);
    const double a = 80.0;
    const cv::Mat pushed = lattice_map([&](cv::Point2d p) {
        const cv::Point2d d = p - centre;
        const double q = 1.0 - d.dot(d) / (a * a);
        return q > 0 ? d * (160.0 * 3.0 * std::sqrt(q) / (a * a)) : cv::Point2d(0, 0);
    });
    cv::Mat coarse;
    cv::resize(engine->inferMarker(pushed, ref)(cv::Rect(3, 3, 16, 28)), coarse, {400, 700});
    EXPECT_NEAR(coarse.at<cv::Vec3f>(350, 200)[2], 1.0, 0.15);
    EXPECT_NEAR(coarse.at<cv::Vec3f>(100, 200)[2], 0.0, 0.05);
}

TEST(OnnxInfer, MultiOutputLayoutServesTheAllInOneSize) {
    CoutCapture out;
    auto engine = OnnxInfer::instance(sample_store(), "160x96", true);
    EXPECT_TRUE(engine->multi_output());
    const cv::Mat img = gel_image(160, 96), ref = gel_image(160, 96);
    const cv::Mat ref_binary = marker_map(ref);
    auto result = engine->inferAllInOne(img, ref, ref_binary);
    ASSERT_TRUE(result);
    expect_mat(result->img_marker_free, 160, 96, CV_32FC3);
    expect_mat(result->img_obj_enhance, 160, 96, CV_32FC3);
    expect_mat(result->img_marker_enhance, 160, 96, CV_32FC1);
    expect_mat(result->img_depth, 160, 96, CV_32FC1);
    expect_mat(result->flow, 160, 96, CV_32FC3);
    // The network's binary map marks the dots.
    EXPECT_EQ(result->img_marker_enhance.at<float>(20, 20), 1.0f);
    EXPECT_EQ(result->img_marker_enhance.at<float>(28, 28), 0.0f);
    // Equal current and reference: the object-enhanced difference sits at 110/255.
    EXPECT_NEAR(result->img_obj_enhance.at<cv::Vec3f>(80, 48)[1], 110.0 / 255.0, 0.01);

    // inferDiff is the first result of a pass against itself and a zero reference map.
    const cv::Mat free = engine->inferDiff(img);
    auto self = engine->inferAllInOne(img, img, cv::Mat::zeros(160, 96, CV_32FC1));
    EXPECT_EQ(cv::norm(free, self->img_marker_free, cv::NORM_INF), 0.0);

    EXPECT_THROW(engine->inferDepth(img), RuntimeError);
    EXPECT_THROW(engine->inferMarker(ref_binary, ref_binary), RuntimeError);
    // Without a usable CUDA provider the GPU request ends on the CPU.
    EXPECT_EQ(engine->using_cpu(), std::optional<bool>(true));
    EXPECT_NE(out.text().find("infer session using CPU"), std::string::npos);
}

TEST(OnnxInfer, SameArgumentsGiveTheSameEngine) {
    auto store = std::make_shared<EncryptDB>(*sample_store());
    CoutCapture out;
    auto a = OnnxInfer::instance(store, "240x144", false);
    auto b = OnnxInfer::instance(store, "240x144", false);
    EXPECT_EQ(a, b);
    EXPECT_EQ(out.text(), "infer session using CPU\n");
    EXPECT_NE(OnnxInfer::instance(store, "240x144", true), a);
    EXPECT_NE(OnnxInfer::instance(std::make_shared<EncryptDB>(*store), "240x144", false), a);
    Value options = Value::dict({{Value("threshold"), Value(0.5)}});
    EXPECT_NE(OnnxInfer::instance(store, "240x144", false, options), a);
    // Option values key the table, so they must be hashable, like Python's engines require.
    Value list_option = Value::dict({{Value("models"), Value::list({Value("a-depth.onnx")})}});
    EXPECT_THROW(OnnxInfer::instance(store, "240x144", false, list_option), TypeError);
}

// The threads of this process, from /proc.
std::size_t thread_count() {
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Stands for the statics that ONNX Runtime and the kit make while an engine is set up: destroyed
// at exit, it ends the process with 3 when threads the set-up started still run, as they read
// state that such destructors free.
struct ThreadsEndedCheck {
    std::size_t before;
    ~ThreadsEndedCheck() {
        if (thread_count() != before) std::_Exit(3);
    }
};

// Builds an engine inside the set-up of another, with such a check made during it, and exits.
[[noreturn]] void build_engine_then_exit() {
    // ONNX Runtime keeps one thread of its own from its first use to its own exit handler: a
    // session made and dropped first starts it, so that only the engine's threads are counted.
    infer::load_to_onnx(*sample_store(), "diff-240x144.onnx", false).reset();
    const std::size_t before = thread_count();
    infer::EngineKey key{"set-up", std::monostate{}, "240x144", Value(), Value::dict()};
    infer::cached_engine(key, [&]() -> std::shared_ptr<InferBase> {
        auto engine = OnnxInfer::instance(sample_store(), "240x144", false);
        // ONNX Runtime starts no worker thread on a single core: nothing to check then.
        if (thread_count() > before) {
            static ThreadsEndedCheck check{before};
        }
        return engine;
    });
    std::exit(0);
}

// The engine table lets its engines go at exit before such statics are destroyed.
TEST(OnnxInfer, EngineThreadsEndBeforeStaticsMadeDuringItsSetUpAreDestroyed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(build_engine_then_exit(), ::testing::ExitedWithCode(0), "");
}

// The CPUs of a list as /proc writes it ("0-3,6").
std::set<int> cpus_of_list(const std::string& list) {
    std::set<int> cpus;
    std::istringstream in(list);
    std::string range;
    while (std::getline(in, range, ',')) {
        const auto dash = range.find('-');
        const int first = std::stoi(range.substr(0, dash));
        const int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
        for (int cpu = first; cpu <= last; ++cpu) cpus.insert(cpu);
    }
    return cpus;
}

// The threads of this process allowed on a CPU outside `allowed`, as "tid: list" each. A thread
// that ends while it is read is passed over.
std::vector<std::string> threads_allowed_outside(const std::set<int>& allowed) {
    std::vector<std::string> outside;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Cpus_allowed_list:", 0) != 0) continue;
            const std::string list = line.substr(line.find_first_not_of(" \t", 18));
            for (int cpu : cpus_of_list(list)) {
                if (!allowed.contains(cpu)) {
                    outside.push_back(task.path().filename().string() + ": " + list);
                    break;
                }
            }
        }
    }
    return outside;
}

// An engine's sessions, made from the store (from bytes) or from model files, in a process held
// to two of the CPUs this one may use: every thread of the process stays on those two, and each
// session adds at most one thread per CPU (ONNX Runtime's own pool has one per core of the
// machine, each pinned to its core, whatever the process may use).
TEST(OnnxSession, ThreadsKeepToTheCpusOfTheProcess) {
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    std::set<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE && allowed.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) {
            CPU_SET(cpu, &two);
            allowed.insert(cpu);
        }
    }
    TempDir dir;
    std::vector<Value> files;
    for (const std::string kind : {"depth", "diff", "flow"}) {
        CoutCapture quiet;
        sample_store()->save_file(kind + "-240x144.onnx", dir / (kind + ".onnx"));
        files.emplace_back((dir / (kind + ".onnx")).string());
    }
    const cv::Mat img = gel_image(240, 144), map = marker_map(img);
    struct Case {
        const char* what;
        Value kwargs;
    };
    for (const Case& c :
         {Case{"from the store", Value::dict()},
          Case{"from files", Value::dict({{Value("models"), Value::tuple(files)}})}}) {
        SCOPED_TRACE(c.what);
        // In a child of its own: the threads its sessions start are the only new ones there.
        const pid_t child = testing::fork_child([&] {
            if (sched_setaffinity(0, sizeof two, &two) != 0) return false;
            // ONNX Runtime starts a thread of its own on first use: counted apart.
            infer::load_to_onnx(*sample_store(), "diff-240x144.onnx", false).reset();
            const std::size_t before = thread_count();
            CoutCapture quiet;
            auto engine = OnnxInfer::instance(std::make_shared<EncryptDB>(*sample_store()),
                                              "240x144", false, c.kwargs);
            engine->inferDepth(engine->inferDiff(img));
            engine->inferMarker(map, map);
            const std::size_t added = thread_count() - before;
            const auto outside = threads_allowed_outside(allowed);
            for (const auto& thread : outside)
                std::fprintf(stderr, "outside: %s\n", thread.c_str());
            if (added > 3 * allowed.size())
                std::fprintf(stderr, "three sessions started %zu threads\n", added);
            return outside.empty() && added <= 3 * allowed.size();
        });
        EXPECT_EQ(testing::reap_child(child), testing::ChildEnd::Passed);
    }
}

// A store holding the sample models under the given keys (key -> sample key).
std::shared_ptr<const EncryptDB> store_of(
    const std::vector<std::pair<std::string, std::string>>& entries) {
    auto db = std::make_shared<EncryptDB>();
    for (const auto& [key, source] : entries) {
        db->add_data(
            key, source.empty() ? Value::bytes("not a model") : sample_store()->read_data(source));
    }
    return db;
}

TEST(OnnxInfer, StoreKeysAreChosenByKindSizeAndOnnx) {
    const std::string depth = "depth-240x144.onnx", diff = "diff-240x144.onnx",
                      flow = "flow-240x144.onnx";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> entries;
        bool builds;
    };
    const std::vector<Case> cases{
        {"keys anywhere in the name, longer sizes included",
         {{"x/depth-240x1440_v2.onnx", depth},
          {"a.diff-240x144.onnx", diff},
          {"flow-240x144.onnx.bin", flow}},
         true},
        {"a depth key without onnx is never used",
         {{"depth-240x144.trt", depth}, {"diff-240x144.onnx", diff}, {"flow-240x144.onnx", flow}},
         false},
        {"no marker-removal network",
         {{"depth-240x144.onnx", depth}, {"flow-240x144.onnx", flow}},
         false},
        {"companion keys are never taken as models",
         {{"depth-240x144.onnx.config", ""},
          {"depth-240x144.onnx.is_fused", ""},
          {"depth-240x144.onnx", depth},
          {"diff-240x144.onnx", diff},
          {"flow-240x144.onnx", flow}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CoutCapture out;
        if (c.builds) {
            EXPECT_NO_THROW(OnnxInfer::instance(store_of(c.entries), "240x144", false));
        } else {
            try {
                OnnxInfer::instance(store_of(c.entries), "240x144", false);
                ADD_FAILURE() << "built an engine";
            } catch (const RuntimeError& e) {
                EXPECT_STREQ(e.what(), "No 240x144 model found in edb or kwargs.");
            }
        }
    }
    // Of two matching keys the first in store order is loaded (here a broken one).
    auto store = store_of({{"depth-240x144-a.onnx", ""},
                           {"depth-240x144-b.onnx", depth},
                           {diff, diff},
                           {flow, flow}});
    EXPECT_THROW(OnnxInfer::instance(store, "240x144", false), RuntimeError);
    try {
        OnnxInfer::instance(store_of({{"depth-240x144.onnx", depth}}), "160x96", false);
        FAIL() << "no multi-output network";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "No 160x96 model found in edb or kwargs.");
    }
    try {
        OnnxInfer::instance(nullptr, "240x144", false);
        FAIL() << "neither store nor models";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "No 240x144 model found in edb or kwargs.");
    }
}

TEST(OnnxInfer, ModelFilesAreChosenByFileNameNotFolder) {
    TempDir dir;
    // Every path contains "diff" through its folder; only the file names tell the kinds apart.
    const auto folder = dir / "diff_models";
    std::filesystem::create_directory(folder);
    CoutCapture out;
    sample_store()->save_file("depth-240x144.onnx", folder / "depth.onnx");
    sample_store()->save_file("diff-240x144.onnx", folder / "marker-diff.onnx");
    sample_store()->save_file("flow-240x144.onnx", folder / "flow.onnx");
    Value models = Value::tuple({Value((folder / "depth.onnx").string()),
                                 Value((folder / "marker-diff.onnx").string()),
                                 Value((folder / "flow.onnx").string())});
    // The store holds a multi-output network only; the files win over it.
    auto engine = OnnxInfer::instance(store_of({{"multi-160x96.onnx", "multi-160x96.onnx"}}),
                                      "240x144", false, Value::dict({{Value("models"), models}}));
    const cv::Mat img = gel_image(240, 144);
    expect_mat(engine->inferDiff(img), 240, 144, CV_32FC3);
    expect_mat(engine->inferDepth(img), 240, 144, CV_32FC1);

    Value two = Value::tuple(
        {Value((folder / "depth.onnx").string()), Value((folder / "flow.onnx").string())});
    EXPECT_THROW(
        OnnxInfer::instance(nullptr, "240x144", false, Value::dict({{Value("models"), two}})),
        RuntimeError);
}

TEST(LoadModels, PicksTheFirstFileOfEachKind) {
    using Paths = std::vector<std::filesystem::path>;
    std::vector<std::string> loaded;
    std::function<std::shared_ptr<std::string>(const std::filesystem::path&)> load =
        [&](const std::filesystem::path& p) {
            loaded.push_back(p.string());
            return std::make_shared<std::string>(p.filename().string());
        };
    struct Case {
        Paths paths;
        std::array<const char*, 3> want;  // depth, diff, flow ("" for none)
        std::size_t loads;
    };
    const std::vector<Case> cases{
        {{"m/depth1.onnx", "m/depth2.onnx", "m/diff.onnx", "m/flow.onnx"},
         {"depth1.onnx", "diff.onnx", "flow.onnx"},
         3},
        {{"m/depth_diff.onnx"}, {"depth_diff.onnx", "depth_diff.onnx", ""}, 2},
        {{"flow/depth.onnx", "depth/x.onnx"}, {"depth.onnx", "", ""}, 1},
        {{"Depth.onnx"}, {"", "", ""}, 0},
    };
    for (const Case& c : cases) {
        loaded.clear();
        auto models = load_models<std::string>(c.paths, load);
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(models[k] ? *models[k] : std::string(), c.want[k])
                << c.paths[0] << " kind " << k;
        }
        EXPECT_EQ(loaded.size(), c.loads);
    }
}

TEST(StoreLoaders, OnnxLoaderNeedsTheKeyAndSetsTheLoggerSeverity) {
    const int before = infer::onnx_default_logger_severity();
    ASSERT_NE(before, 4);
    try {
        infer::load_to_onnx(*sample_store(), "x");
        FAIL() << "missing key";
    } catch (const KeyError& e) {
        EXPECT_STREQ(e.what(), "x not found");
    }
    EXPECT_EQ(infer::onnx_default_logger_severity(), before);

    auto session = infer::load_to_onnx(*sample_store(), "diff-240x144.onnx", false);
    EXPECT_EQ(session->providers(), std::vector<std::string>{"CPUExecutionProvider"});
    EXPECT_EQ(session->input_names(), std::vector<std::string>{"image"});
    EXPECT_EQ(session->output_names(), std::vector<std::string>{"image_plain"});
    EXPECT_EQ(infer::onnx_default_logger_severity(), 4);

    EncryptDB broken;
    broken.add_data("bad.onnx", Value::bytes("not a model"));
    EXPECT_THROW(infer::load_to_onnx(broken, "bad.onnx", false), RuntimeError);
    EXPECT_THROW(load_onnx("/no/such/model.onnx", false), RuntimeError);
}

}  // namespace
}  // namespace tavex
