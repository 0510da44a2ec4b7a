// The model container (descriptions, paths, weights, folding) and the tactile layers.
#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "../support/test_support.h"
#include "torch_test_support.h"
#include "torchconf/base/base_model.h"
#include "torchconf/base/conv.h"
#include "torchconf/base/nn_checks.h"
#include "torchconf/nn_block.h"

namespace torchconf {
namespace {

using tavex::Value;
using testing::keys_of;
using Keys = std::vector<std::string>;
using Shape = std::vector<int64_t>;
namespace F = torch::nn::functional;

// Colour codes that wrap the error line the model prints when a layer fails. The expected output
// strings below are built from them, so they must match the model's bytes exactly.
const std::string kRed = "\x1b[31m";
const std::string kEnd = "\x1b[0m";

// Builds a network from description text through a file (so nothing is printed).
std::shared_ptr<BaseModel> build(const std::string& description) {
    // Runs before each construction so that rows naming tactile layers (ADD, Correlation,
    // MarkerHead2 and the rest) resolve by name.
    ensure_tactile_blocks_registered();
    // The folder and its config.yaml are removed when build returns, which is after the
    // constructor has read the file.
    tavex::testing::TempDir dir;
    tavex::testing::write_bytes(dir / "config.yaml", description);
    return std::make_shared<BaseModel>((dir / "config.yaml").string());
}

// Packs two tensors, in order, into a generic list value. List-taking layers (ADD, Concat, Demux,
// CorelationInput) and the model's forward receive it as [a, b], and several checks depend on that
// order.
c10::IValue pair(const torch::Tensor& a, const torch::Tensor& b) {
    c10::impl::GenericList list(c10::AnyType::get());
    list.push_back(a);
    list.push_back(b);
    return list;
}

// ---------------------------------------------------------------------------------------------
// Descriptions

TEST(ModelDescription, BuildsSubmodulesOnceInFirstAppearanceOrder) {
    // Path 0 runs b then a, and path 1 runs b then c. Only keys named in forwards become
    // submodules, so the NoSuchLayer row under unused is never looked up, and note is kept only as
    // yaml. The Conv row mixes positionals and keyword maps: 3 in, 4 out, kernel 3, with stride
    // given twice. No layer 5 exists, and the test runs only path 1.
    const auto net = build(R"(
forwards: [[b, a], [b, c]]
unused: [[0, -1, NoSuchLayer, []]]
note: extra keys are kept
b:
  - [10, -1, Conv, [3, {stride: 2}, 4, {stride: 1}, 3]]
  - [20, -1, nn.Identity, []]
  - [30, -2, nn.Identity, []]
a:
  - [1, 5, nn.Identity, []]
  - [2, [5], nn.Identity, []]
  - [3, [10, -1], Concat, [1]]
c:
  - [4, -1, nn.Sigmoid, []]
)");
    // Submodules come back in the order their names first appear in forwards, and each appears
    // once even though b is on both paths.
    std::vector<std::string> names;
    for (const auto& sub : net->submodules()) names.push_back(sub->name());
    EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c"}));
    // Entry names are submodule, layer id and field path. b's conv comes first because b was built
    // first, and its weight is out x in x kernel x kernel = 4 x 3 x 3 x 3.
    EXPECT_EQ(keys_of(*net).front(), "b.10.conv.weight");
    EXPECT_EQ(testing::shape_of(*net, "b.10.conv.weight"), (Shape{4, 3, 3, 3}));
    // A relative input is resolved at build time to an absolute id: two rows back from layer 30
    // within b is layer 10.
    EXPECT_EQ(net->layer(30).input_id(), (std::vector<int64_t>{10}));
    // A bare id and a one-element list give the same input list.
    EXPECT_EQ(net->layer(1).input_id(), net->layer(2).input_id());
    // Absolute ids are kept as written, and -1 stays relative, meaning the running value.
    EXPECT_EQ(net->layer(3).input_id(), (std::vector<int64_t>{10, -1}));
    // Only layers that some row names by a non-negative id have their outputs cached: 5 (from
    // layers 1 and 2) and 10 (from layer 3, and from layer 30 once its -2 is resolved).
    EXPECT_EQ(net->table.layers_need_cache, (std::set<int64_t>{5, 10}));
    // Indexing a submodule by an integer id or by its string form reaches the same layer object.
    // An id the submodule lacks raises KeyError.
    EXPECT_EQ(&net->submodule("b")[20], &net->submodule("b")["20"]);
    EXPECT_THROW(net->submodule("b")[21], tavex::KeyError);
    EXPECT_EQ(net->yaml.at("note"), Value("extra keys are kept"));
    // A freshly built network starts in training mode.
    EXPECT_TRUE(net->is_training());

    // Stride 1 (the later keyword wins): the spatial size is kept.
    const auto out = net->forward(torch::rand({1, 3, 8, 6}), 1).toTensor();
    EXPECT_EQ(out.sizes().vec(), (Shape{1, 4, 8, 6}));
}

// Each case pairs a description with a fragment that must appear in the exception text. Between
// them they refuse a missing forwards key, an empty text, an unknown submodule, a mapping where
// rows are needed, a wrong row length, non-integer ids, duplicate ids across submodules, an
// out-of-range relative input and an unknown class.
TEST(ModelDescription, RefusesMalformedDescriptions) {
    struct Case {
        std::string text;
        std::string message;  // part of the error text
    };
    const std::vector<Case> cases = {
        {"a: []", "forwards"},
        {"", "not subscriptable"},
        {"forwards: [[a, b]]\na: []", "'b'"},
        {"forwards: [[a]]\na: {x: 1}", "layer_config_list"},
        {"forwards: [[a]]\na: [[0, -1, Conv]]", "missing 1 required positional argument: 'args'"},
        {"forwards: [[a]]\na: [[0, -1, Conv, [], 5]]", "takes 6 positional arguments but 7"},
        {"forwards: [[a]]\na: [[true, -1, nn.Identity, []]]", "\"id\" must be int; got bool"},
        {"forwards: [[a]]\na: [[1.0, -1, nn.Identity, []]]", "\"id\" must be int; got float"},
        {"forwards: [[a]]\na: [[null, -1, nn.Identity, []]]", "\"id\" must be int; got NoneType"},
        {"forwards: [[a]]\na: [['3', -1, nn.Identity, []]]", "\"id\" must be int; got str"},
        {"forwards: [[a, b]]\na: [[3, -1, nn.Identity, []]]\nb: [[3, -1, nn.Identity, []]]",
         "Layer id 3 already exists."},
        {"forwards: [[a]]\na: [[1, -1, nn.Identity, []], [2, -2, nn.Identity, []]]",
         "Input id -2 is out of range of submodule a."},
        {"forwards: [[a]]\na: [[1, -1, NoSuchLayer, []]]", "NoSuchLayer"},
    };
    // Every case must throw. Reaching ADD_FAILURE means the description was built.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tavex::testing::CoutCapture out;
        try {
            build(c.text);
            ADD_FAILURE() << "built";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // Unlike the layer-argument failures in the next test, these failures print no red error
        // line.
        EXPECT_EQ(out.text(), "");
    }
    // Id 0 is a valid id.
    EXPECT_NO_THROW(build("forwards: [[a]]\na: [[0, -1, nn.Identity, []]]"));
}

// LibTorch's own constructors divide by some of these (a convolution's groups: SIGFPE, which would
// end this test program); all must come back as an error that names the row.
TEST(ModelDescription, UnusableLayerArgumentsAreRefusedNamingTheRow) {
    // Each row is placed as layer 3 with input -1, so every expected message begins with "layer 3"
    // and the row's class name, then the check's own text.
    struct Case {
        std::string row;  // id 3, input -1
        std::string message;
    };
    // Shared text for the many blocks that build a Conv2d internally and pass groups on to it
    // unchanged.
    const std::string groups = "Conv2d: groups must be a positive integer, got 0";
    const std::vector<Case> cases = {
        {"Conv, [4, 4, 3, {groups: 0}]", "layer 3 (Conv): " + groups},
        {"nn.Conv2d, [4, 4, 3, {groups: 0}]", "layer 3 (nn.Conv2d): " + groups},
        {"torch.nn.Conv2d, [4, 4, 3, 1, 0, 1, -2]",
         "layer 3 (torch.nn.Conv2d): Conv2d: groups must be a positive integer, got -2"},
        {"nn.ConvTranspose2d, [4, 4, 3, {groups: 0}]",
         "layer 3 (nn.ConvTranspose2d): ConvTranspose2d: groups must be a positive integer, got 0"},
        {"RepConv, [4, 4, {groups: 0}]", "layer 3 (RepConv): " + groups},
        {"RepConv2, [4, 4, {groups: 0}]", "layer 3 (RepConv2): " + groups},
        {"Focus, [1, 4, {groups: 0}]", "layer 3 (Focus): " + groups},
        {"BottleneckC2, [4, 4, {groups: 0}]", "layer 3 (BottleneckC2): " + groups},
        {"C2, [4, 4, {groups: 0}]", "layer 3 (C2): " + groups},
        {"C2f, [4, 4, {groups: 0}]", "layer 3 (C2f): " + groups},
        {"DwPwRep, [4, 4, {groups: 0}]", "layer 3 (DwPwRep): " + groups},
        {"DWConv, [0, 0, 3]",
         "layer 3 (DWConv): Conv2d: in_channels must be a positive integer, got 0"},
        {"nn.Conv2d, [4, 6, 3, {groups: 4}]",
         "layer 3 (nn.Conv2d): Conv2d: out_channels must be divisible by groups"},
        {"nn.Conv2d, [6, 4, 3, {groups: 4}]",
         "layer 3 (nn.Conv2d): Conv2d: in_channels must be divisible by groups"},
        {"nn.Conv2d, [4, 4, [3, 0]]",
         "layer 3 (nn.Conv2d): Conv2d: kernel_size must be positive, got (3, 0)"},
        {"Conv, [4, 4, 3, 0]", "layer 3 (Conv): Conv2d: stride must be positive, got (0, 0)"},
        {"nn.Conv2d, [4, 4, 3, {dilation: 0}]",
         "layer 3 (nn.Conv2d): Conv2d: dilation must be positive, got (0, 0)"},
        {"nn.BatchNorm2d, [0]",
         "layer 3 (nn.BatchNorm2d): BatchNorm2d: num_features must be a positive integer, got 0"},
        {"nn.MaxPool2d, [0]",
         "layer 3 (nn.MaxPool2d): MaxPool2d: kernel_size must be positive, got (0, 0)"},
        {"nn.MaxPool2d, [2, {stride: 0}]",
         "layer 3 (nn.MaxPool2d): MaxPool2d: stride must be positive, got (0, 0)"},
        {"nn.MaxPool2d, [2, {dilation: -1}]",
         "layer 3 (nn.MaxPool2d): MaxPool2d: dilation must be positive, got (-1, -1)"},
        {"nn.AvgPool2d, [2, {divisor_override: 0}]",
         "layer 3 (nn.AvgPool2d): AvgPool2d: divisor_override must not be zero"},
        {"nn.AdaptiveAvgPool2d, [[2, 0]]",
         "layer 3 (nn.AdaptiveAvgPool2d): AdaptiveAvgPool2d: output_size must be a positive "
         "integer, got 0"},
        {"nn.AdaptiveMaxPool2d, [-1]",
         "layer 3 (nn.AdaptiveMaxPool2d): AdaptiveMaxPool2d: output_size must be a positive "
         "integer, got -1"},
        {"nn.Linear, [0, 4]",
         "layer 3 (nn.Linear): Linear: in_features must be a positive integer, got 0"},
        {"nn.PixelShuffle, [0]",
         "layer 3 (nn.PixelShuffle): PixelShuffle: upscale_factor must be a positive integer, "
         "got 0"},
        {"nn.PixelUnshuffle, [-2]",
         "layer 3 (nn.PixelUnshuffle): PixelUnshuffle: downscale_factor must be a positive "
         "integer, got -2"},
        {"nn.Upsample, [{size: [4, 0]}]",
         "layer 3 (nn.Upsample): Upsample: size must be positive, got (4, 0)"},
        {"nn.Upsample, [{scale_factor: .nan}]",
         "layer 3 (nn.Upsample): Upsample: scale_factor must be positive and finite, got (nan)"},
        {"nn.Upsample, [{scale_factor: [2.0, -1.0]}]",
         "layer 3 (nn.Upsample): Upsample: scale_factor must be positive and finite, got (2, -1)"},
        {"SPPF, [4, 4, 0]", "layer 3 (SPPF): MaxPool2d: kernel_size must be positive, got (0, 0)"},
        {"GaussianBlurConv, [0, 1.0]",
         "layer 3 (GaussianBlurConv): Conv2d: kernel_size must be positive, got (0, 0)"},
    };
    // Each row must raise ValueError whose text equals the expected message exactly. It must also
    // print one red line naming the layer, its class and its input, with no path id, since nothing
    // is running yet.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        tavex::testing::CoutCapture out;
        try {
            build("forwards: [[a]]\na: [[3, -1, " + c.row + "]]");
            ADD_FAILURE() << "built";
        } catch (const tavex::ValueError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // The class name is everything before the first comma. For example, "nn.Conv2d, [4, 4, 3,
        // ...]" gives "nn.Conv2d", the name the red line shows.
        const std::string type = c.row.substr(0, c.row.find(','));
        EXPECT_EQ(out.text(),
                  kRed + "Error occurs at layer: 3 " + type + ", input layer: -1\n" + kEnd + "\n");
    }
    // The one integer quotient the processor traps on, like a zero divisor.
    tavex::testing::CoutCapture out;
    // The first argument is the smallest int64. Dividing it by -1 gives a result that does not fit
    // in int64, and the build must report OverflowError rather than letting the division run.
    EXPECT_THROW(build("forwards: [[a]]\na: [[3, -1, SEModule, [-9223372036854775808, -1]]]"),
                 tavex::OverflowError);
    // The C++ constructors check alike, without a row to name.
    try {
        // Built directly, DWConv raises LayerArgumentError carrying only the check's message,
        // without the row prefix that the description path adds.
        DWConv(0, 0, 3);
        ADD_FAILURE();
    } catch (const LayerArgumentError& e) {
        EXPECT_STREQ(e.what(), "Conv2d: in_channels must be a positive integer, got 0");
    }
}

TEST(ModelDescription, TheBytesReaderPrintsAHeaderAndTheSubmodules) {
    const std::string text =
        "forwards: [[a, b]]\na: [[0, -1, nn.Identity, []]]\nb: [[1, -1, nn.Identity, []]]\n";
    tavex::testing::CoutCapture out;
    // With str_byte set, the first argument is the description text itself rather than a path.
    // This constructor prints a 78-column header, then one blue line per submodule, then a blank
    // line.
    BaseModel from_bytes(text, /*str_byte=*/true);
    const std::string header =
        "  id       input_id        params   module      arguments                     ";
    ASSERT_EQ(header.size(), 78u);
    const std::string blue = "\x1b[34m";
    EXPECT_EQ(out.text(),
              header + "\n" + blue + "* a: " + kEnd + "\n" + blue + "* b: " + kEnd + "\n\n");
    tavex::testing::CoutCapture quiet;
    // The same text built through a file prints nothing.
    build(text);
    EXPECT_EQ(quiet.text(), "");
}

// ---------------------------------------------------------------------------------------------
// Running paths

const char* const kPaths = R"(
forwards: [[s], [t], [u]]
s:
  - [1, -1, ADD, [2]]
  - [2, -1, nn.Sigmoid, []]
  - [3, [1, -1], ADD, [-1]]
t:
  - [4, -1, ADD, []]
u:
  - [5, [1, -1], ADD, []]
)";

// kPaths has three paths. s adds with weight 2, takes a sigmoid, then adds with weight -1. t is a
// plain ADD. u reads layer 1's output, which only s produces.
TEST(ModelForward, InputsComeFromTheRunningValueAndTheCache) {
    const auto net = build(kPaths);
    const torch::Tensor a = torch::rand({2, 3});
    const torch::Tensor b = torch::rand({2, 3});
    // Layer 1 gives a + 2*b and layer 2 its sigmoid. Layer 3, with weight -1 on its second input,
    // gives the output of layer 1 minus the output of layer 2.
    const torch::Tensor sum = a + 2 * b;
    // Layer 3 receives [output of 1, output of 2], in that order.
    EXPECT_TENSOR_NEAR(net->forward(pair(a, b)).toTensor(), sum - torch::sigmoid(sum), 1e-6);
    // Only layer 1 is named by an absolute id (by layers 3 and 5), so only its output is cached.
    EXPECT_EQ(net->table.layers_need_cache, (std::set<int64_t>{1}));
    // Path -2 of three is t, an ADD with no weight, so the result is exactly a + b.
    EXPECT_TENSOR_NEAR(net->forward(pair(a, b), -2).toTensor(), a + b, 0);

    // Layer 1 does not run on path 2: the cache has nothing for it, and no red line appears.
    tavex::testing::CoutCapture out;
    try {
        // Path 2 is u, whose layer 5 wants layer 1's output. Layer 1 has not run on this call, and
        // the cache from the earlier path-0 call is not kept, so the lookup raises KeyError whose
        // text is the id.
        net->forward(pair(a, b), 2);
        ADD_FAILURE();
    } catch (const tavex::KeyError& e) {
        EXPECT_STREQ(e.what(), "1");
    }
    EXPECT_EQ(out.text(), "");
    // There are three paths, so 3 and -4 are both out of range.
    EXPECT_THROW(net->forward(pair(a, b), 3), tavex::IndexError);
    EXPECT_THROW(net->forward(pair(a, b), -4), tavex::IndexError);

    // A failing layer names itself, its inputs and the path, then the error goes on.
    EXPECT_THROW(net->forward(c10::IValue(a), 1), tavex::TypeError);
    EXPECT_EQ(out.text(),
              kRed + "Error occurs at layer: 4 ADD, input layer: [-1], path_id: 1\n" + kEnd + "\n");
}

// Layer 0 is a 3-to-3 1x1 Conv without batch norm or activation. Once its weight is the identity
// and its bias zero, it passes the image through, so the output shows only predict_img's
// conversion.
TEST(ModelForward, PredictionModesAndImageInputs) {
    const auto net = build(R"(
forwards: [[s], [i]]
s: [[0, -1, Conv, [3, 3, 1, {use_batchnorm: false, activation: null}]]]
i: [[1, -1, nn.ReLU, [{inplace: true}]]]
)");
    {
        // In-place writes to parameters need autograd switched off.
        torch::NoGradGuard no_grad;
        auto& conv = dynamic_cast<LayerOf<ConvImpl>&>(net->layer(0));
        conv.conv->weight.copy_(torch::eye(3).reshape({3, 3, 1, 1}));
        conv.conv->bias.zero_();
    }
    // Converts the floating parameters to double. predict_img then casts the image to this dtype.
    to_floating_dtype(*net, torch::kDouble);

    // uint8 H x W x C -> 1 x C x H x W in 0..1, in the network's dtype.
    tavex::NdArray img(tavex::DType::U8, {4, 5, 3});
    // Fills the image with its flat index, so the byte at row y, column x, channel c is (y*5 +
    // x)*3 + c.
    for (std::size_t i = 0; i < img.size(); ++i) static_cast<uint8_t*>(img.data())[i] = i;
    const torch::Tensor out = net->predict_img(img).toTensor();
    // predict_img switches the network to eval mode.
    EXPECT_FALSE(net->is_training());
    EXPECT_EQ(out.scalar_type(), torch::kDouble);
    EXPECT_EQ(out.sizes().vec(), (Shape{1, 3, 4, 5}));
    // Row 1, column 3, channel 2 holds (1*5 + 3)*3 + 2 = 26. It comes out as 26/255 at
    // [0][2][1][3] once channels move to the front.
    EXPECT_FLOAT_EQ(out[0][2][1][3].item<double>(), ((1 * 5 + 3) * 3 + 2) / 255.0f);

    // A tensor passes unconverted; an in-place first layer never writes the caller's input.
    const torch::Tensor x = torch::tensor({-1.0, 2.0});
    // Path 1 is the in-place ReLU. The tensor is used without scaling, yet x still holds -1
    // afterwards.
    const torch::Tensor y = net->predict_img(c10::IValue(x), 1).toTensor();
    EXPECT_TRUE(torch::equal(x, torch::tensor({-1.0, 2.0})));
    EXPECT_TRUE(torch::equal(y, torch::tensor({0.0, 2.0})));

    // predict also leaves the network in eval mode, even right after train().
    net->train();
    net->predict(c10::IValue(torch::rand({1, 3, 2, 2}, torch::kDouble)));
    EXPECT_FALSE(net->is_training());

    const auto no_params = build("forwards: [[a]]\na: [[0, -1, nn.Identity, []]]");
    // A network without parameters has no dtype for predict_img to take, and it refuses with
    // RuntimeError.
    EXPECT_THROW(no_params->predict_img(img), tavex::RuntimeError);
}

// An in-place activation further down a path still reaches the caller's memory through layers that
// pass their input on (an identity, Mux, a Slice view, Demux) or through the output cache.
TEST(ModelForward, InPlaceLayersNeverWriteTheCallersInput) {
    // Each case's s path ends in an in-place activation, placed after a step that hands its input
    // on unchanged. In the fourth case the ReLU reads layer 0's cached output, which is the
    // identity's output.
    struct Case {
        const char* rows;
        bool list_input;  // [other, x] instead of x
    };
    const std::vector<Case> cases = {
        {"[[0, -1, nn.Identity, []], [1, -1, nn.ReLU, [{inplace: true}]]]", false},
        {"[[0, -1, Mux, []], [1, -1, nn.ReLU, [true]]]", false},
        {"[[0, -1, Slice, [0, null]], [1, -1, nn.ReLU6, [{inplace: true}]]]", false},
        {"[[0, -1, nn.Identity, []], [1, -1, nn.Sigmoid, []], [2, 0, nn.ReLU, [true]]]", false},
        {"[[0, -1, Demux, [1]], [1, -1, nn.ReLU, [true]]]", true},
    };
    // A path the cases do not run gives predict_img a parameter to take its dtype from.
    const std::string weights = "w: [[9, -1, Conv, [1, 1, 1]]]\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        // The w path is never run. Its Conv only supplies parameters.
        const auto net = build(std::string("forwards: [[s], [w]]\ns: ") + c.rows + "\n" + weights);
        // A 2 x 3 float image. As the expected result shows, its values pass through predict_img
        // unscaled.
        const cv::Mat mat = (cv::Mat_<float>(2, 3) << -1, 2, -3, 4, -5, 0.5);
        const cv::Mat kept = mat.clone();
        const torch::Tensor x = torch::tensor({{-1.0f, 2.0f}, {-3.0f, 0.25f}});
        const torch::Tensor kept_x = x.clone();
        const torch::Tensor other = torch::zeros({2, 2});
        // With list_input, Demux with argument 1 takes x out of [other, x].
        const torch::Tensor out = c.list_input ? net->predict(pair(other, x)).toTensor()
                                               : net->predict(c10::IValue(x)).toTensor();
        EXPECT_TRUE(torch::equal(x, kept_x));
        EXPECT_TRUE(torch::equal(out, torch::tensor({{0.0f, 2.0f}, {0.0f, 0.25f}})));
        // predict_img is not exercised with a list, so list cases stop here.
        if (c.list_input) continue;
        const torch::Tensor from_img = net->predict_img(mat).toTensor();
        // The cv::Mat must be untouched as well. NORM_INF of the difference is its largest
        // element-wise gap, so 0 means every value is kept.
        EXPECT_EQ(cv::norm(mat, kept, cv::NORM_INF), 0);
        EXPECT_TRUE(torch::equal(from_img.reshape({2, 3}),
                                 torch::tensor({{0.0f, 2.0f, 0.0f}, {4.0f, 0.0f, 0.5f}})));
    }
}

// ---------------------------------------------------------------------------------------------
// Weights and folding

const char* const kConvNet = R"(
forwards: [[s]]
s:
  - [0, -1, Conv, [3, 4, 3]]
  - [1, -1, RepConv, [4, 4]]
)";

// kConvNet is a Conv (3 to 4, kernel 3) followed by a RepConv (4 to 4). randomize_batchnorms gives
// their batch norms non-default values, so a load that skipped them would show in the comparison.
TEST(ModelWeights, SavedWeightsLoadStrictlyAndAllOrNothing) {
    tavex::testing::TempDir dir;
    torch::manual_seed(3);
    const auto trained = build(kConvNet);
    testing::randomize_batchnorms(*trained);
    // The tag becomes part of the file name: checkpoint_best.pth.
    save_model(dir.path(), *trained, Value("best"));
    const auto file = dir.path() / "checkpoint_best.pth";

    const auto fresh = build(kConvNet);
    tavex::testing::CoutCapture out;
    fresh->load(file, torch::kCPU);
    EXPECT_EQ(out.text(), "Model loaded from " + file.string() + "\n");
    // StateDictCopy snapshots every entry, and same_as compares that snapshot with another
    // network's current entries.
    EXPECT_TRUE(testing::StateDictCopy(*trained).same_as(*fresh));
    const torch::Tensor x = torch::rand({1, 3, 6, 5});
    // The same weights and statistics give an identical prediction, with tolerance 0.
    EXPECT_TENSOR_NEAR(fresh->predict(x).toTensor(), trained->predict(x).toTensor(), 0);

    // Fused weights go into a fused network of the same description.
    trained->fuse();
    save_model(dir.path(), *trained, Value("fused"));
    const auto fused = build(kConvNet);
    fused->fuse();
    fused->load(dir.path() / "checkpoint_fused.pth", torch::kCPU);
    EXPECT_TENSOR_NEAR(fused->predict(x).toTensor(), trained->predict(x).toTensor(), 1e-5);

    // Unfused weights do not fit a fused network, and another description does not fit either:
    // nothing is loaded, nothing printed.
    const auto other = build("forwards: [[s]]\ns: [[0, -1, Conv, [3, 5, 3]]]");
    const testing::StateDictCopy before(*other);
    tavex::testing::CoutCapture quiet;
    try {
        other->load(file, torch::kCPU);
        ADD_FAILURE();
    } catch (const tavex::RuntimeError& e) {
        // One error text lists both the unexpected names and the size mismatches.
        const std::string m = e.what();
        EXPECT_NE(m.find("Unexpected key(s) in state_dict: \"s.1.conv1.conv.weight\""),
                  std::string::npos)
            << m;
        EXPECT_NE(m.find("size mismatch for s.0.conv.weight: copying a param with shape "
                         "torch.Size([4, 3, 3, 3]) from checkpoint, the shape in current model is "
                         "torch.Size([5, 3, 3, 3])."),
                  std::string::npos)
            << m;
    }
    // A fused network rejects the unfused file as well.
    EXPECT_THROW(fused->load(file, torch::kCPU), tavex::RuntimeError);
    // A failed load leaves every entry as it was.
    EXPECT_TRUE(before.same_as(*other));
    // Nor does a file beyond the caller's budget.
    const auto tight = build(kConvNet);
    const testing::StateDictCopy tight_before(*tight);
    // max_bytes caps how many bytes the loader accepts. This checkpoint is larger than 1024 bytes,
    // so the load fails with DecodeError and changes nothing.
    EXPECT_THROW(tight->load(file, torch::kCPU, {.max_bytes = 1024}), tavex::DecodeError);
    EXPECT_TRUE(tight_before.same_as(*tight));
    // None of the failed loads printed the "Model loaded" line.
    EXPECT_EQ(quiet.text(), "");
    // A missing file raises FileNotFoundError.
    EXPECT_THROW(other->load(dir.path() / "absent.pth", torch::kCPU), tavex::FileNotFoundError);
}

TEST(ModelWeights, FilesWithSharedAndExpandedTensorsLoad) {
    // Written by the tensor library for this network's names and shapes: every float entry of
    // an earlier entry's shape is that entry's tensor (one storage, as tied weights are), and a
    // vector is one value expanded (stride 0).
    const auto net = build(kConvNet);
    // Records each entry's name, whether it is floating, and its sizes, so the script can write a
    // file with the same names and shapes.
    std::string entries;  // one line per entry: name, kind, dimensions
    for (const auto& [name, t] : state_dict(*net)) {
        entries += name + (t.is_floating_point() ? " f" : " i");
        for (int64_t d : t.sizes()) entries += " " + std::to_string(d);
        entries += "\n";
    }
    tavex::testing::TempDir dir;
    tavex::testing::write_bytes(dir / "entries.txt", entries);
    // The script exits with status 77 if it cannot import torch. It then walks the lines in order,
    // with k counting every line, and writes w.pth from the second argument.
    TAVEX_PYTHON_CHECK(run, R"PY(
import sys, collections
try:
    import torch
except ImportError:
    sys.exit(77)
first, out = {}, collections.OrderedDict()
for k, line in enumerate(open(sys.argv[1]).read().splitlines()):
    name, kind, *dims = line.split()
    shape = tuple(int(d) for d in dims)
    if kind == "i":
        out[name] = torch.tensor(k)
    elif shape in first:
        out[name] = first[shape]
    elif len(shape) == 1:
        first[shape] = out[name] = torch.tensor([float(k)]).expand(shape[0])
    else:
        first[shape] = out[name] = (torch.arange(torch.Size(shape).numel()) % 97).float().reshape(shape)
torch.save(out, sys.argv[2])
print("ok")
)PY",
                       {(dir / "entries.txt").string(), (dir / "w.pth").string()});
    // A nonzero status fails here and shows what the script printed.
    ASSERT_EQ(run.status, 0) << run.output;
    tavex::testing::CoutCapture quiet;
    // The load must accept entries that share one storage or are stride-0 expansions.
    net->load(dir / "w.pth", torch::kCPU);
    // Rebuilds each expected tensor with the script's rules, in the same order. k counts every
    // entry as enumerate does, so integer entries and 1-D fills carry their position in the list.
    std::map<Shape, torch::Tensor> first;
    int64_t k = 0;
    for (const auto& [name, t] : state_dict(*net)) {
        const Shape shape = t.sizes().vec();
        torch::Tensor want;
        if (!t.is_floating_point()) {
            want = torch::tensor(k, torch::kInt64);
        } else if (first.count(shape)) {
            want = first[shape];
        } else if (shape.size() == 1) {
            want = first[shape] = torch::full(shape, static_cast<float>(k));
        } else {
            // The same pattern as the script's arange modulo 97, reshaped. first keeps it, so
            // later entries of this shape expect the same values.
            want = first[shape] = (torch::arange(t.numel()) % 97).to(torch::kFloat).reshape(shape);
        }
        EXPECT_TRUE(torch::equal(t, want)) << name;
        ++k;
    }
}

// Erasing entry 1 removes s.0.bn.weight, the name after s.0.conv.weight in state_dict order. A
// strict load names the missing entry, and a load with strict set to false accepts the rest.
TEST(ModelWeights, MissingNamesAreReported) {
    const auto net = build(kConvNet);
    StateDict entries = state_dict(*net);
    entries.erase(entries.begin() + 1);
    try {
        load_state_dict(*net, entries);
        ADD_FAILURE();
    } catch (const tavex::RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Missing key(s) in state_dict: \"s.0.bn.weight\""),
                  std::string::npos)
            << e.what();
    }
    EXPECT_NO_THROW(load_state_dict(*net, entries, /*strict=*/false));
}

TEST(ModelWeights, FuseFoldsOnceAndKeepsTheFunction) {
    torch::manual_seed(4);
    const auto net = build(kConvNet);
    // prepare_for_fold_check plus a double input allow the fused output to be compared at 1e-10.
    testing::prepare_for_fold_check(*net);
    const torch::Tensor x = torch::rand({2, 3, 7, 6}, torch::kDouble);
    const torch::Tensor before = net->forward(x).toTensor();
    tavex::testing::CoutCapture out;
    // fuse returns the network itself and prints one line.
    EXPECT_EQ(&net->fuse(), net.get());
    EXPECT_EQ(out.text(), "Fusing layers... \n");
    // After folding, each layer keeps only a conv weight and bias. The batch-norm entries are
    // gone.
    EXPECT_EQ(keys_of(*net),
              (Keys{"s.0.conv.weight", "s.0.conv.bias", "s.1.conv.weight", "s.1.conv.bias"}));
    EXPECT_TENSOR_NEAR(net->forward(x).toTensor(), before, 1e-10);
    const testing::StateDictCopy fused(*net);
    // A second fuse changes no entry.
    net->fuse();
    EXPECT_TRUE(fused.same_as(*net));
}

TEST(ModelLoaders, StoreEntriesAndModelFolders) {
    tavex::testing::TempDir dir;
    torch::manual_seed(11);
    const auto trained = build(kConvNet);
    testing::randomize_batchnorms(*trained);
    save_model(dir.path(), *trained, Value("best"));
    tavex::testing::write_bytes(dir / "config.yaml", kConvNet);
    const std::string weights = tavex::testing::read_bytes(dir / "checkpoint_best.pth");
    // cpu pins float32. The fp16 load below passes only the device.
    const TorchPlacement cpu{torch::kCPU, torch::kFloat};
    const torch::Tensor x = torch::rand({1, 3, 6, 5});
    const torch::Tensor expected = trained->predict(x).toTensor();

    tavex::EncryptDB db;
    // The database holds the weights under a key and the description under that key plus
    // ".config".
    db.add_data("depth-240x144.onnx.pt.config", Value::bytes(kConvNet));
    db.add_data("depth-240x144.onnx.pt", Value::bytes(weights));
    tavex::testing::CoutCapture out;
    // load_to_torch leaves the network in training mode and prints the "Model loaded" line.
    const auto net = load_to_torch(db, "depth-240x144.onnx.pt", cpu);
    EXPECT_TRUE(net->is_training());
    EXPECT_NE(out.text().find("Model loaded from "), std::string::npos);
    EXPECT_TENSOR_NEAR(net->predict(x).toTensor(), expected, 0);

    // Half precision for "fp16" keys: floating tensors only.
    db.add_data("depth-fp16.onnx.pt.config", Value::bytes(kConvNet));
    db.add_data("depth-fp16.onnx.pt", Value::bytes(weights));
    const auto half = load_to_torch(db, "depth-fp16.onnx.pt", TorchPlacement{torch::kCPU});
    // Under the fp16 key, every floating entry becomes half, while the num_batches_tracked
    // counters stay 64-bit integers.
    for (const auto& [name, t] : state_dict(*half)) {
        EXPECT_EQ(t.scalar_type(),
                  name.ends_with("num_batches_tracked") ? torch::kLong : torch::kHalf)
            << name;
    }

    // Any ".is_fused" entry means fused weights: unfused ones no longer fit.
    db.add_data("depth-240x144.onnx.pt.is_fused", Value::bytes(""));
    // The unfused weights still stored under the key now fail to load.
    EXPECT_THROW(load_to_torch(db, "depth-240x144.onnx.pt", cpu), tavex::RuntimeError);
    trained->fuse();
    save_model(dir.path(), *trained, Value("fused"));
    // With the fused checkpoint stored under the same key, the load succeeds with four entries: a
    // conv weight and bias for each of the two layers.
    db.add_data("depth-240x144.onnx.pt",
                Value::bytes(tavex::testing::read_bytes(dir / "checkpoint_fused.pth")));
    const auto fused = load_to_torch(db, "depth-240x144.onnx.pt", cpu);
    EXPECT_EQ(keys_of(*fused).size(), 4u);
    EXPECT_TENSOR_NEAR(fused->predict(x).toTensor(), expected, 1e-5);

    try {
        // Neither the weights nor the description exist for this key. The KeyError text names the
        // key.
        load_to_torch(db, "flow.onnx.pt", cpu);
        ADD_FAILURE();
    } catch (const tavex::KeyError& e) {
        EXPECT_STREQ(e.what(), "flow.onnx.pt not found");
    }
    db.add_data("diff.onnx.pt.config", Value::bytes(kConvNet));
    // A description alone is not enough: without weights under the key, the load raises KeyError.
    EXPECT_THROW(load_to_torch(db, "diff.onnx.pt", cpu), tavex::KeyError);

    // A folder holds unfused weights; the loader fuses after loading.
    const auto from_folder = load_torch(dir.path(), cpu);
    EXPECT_FALSE(from_folder->is_training());
    EXPECT_EQ(keys_of(*from_folder), keys_of(*fused));
    EXPECT_TENSOR_NEAR(from_folder->predict(x).toTensor(), expected, 1e-5);
    EXPECT_THROW(load_torch(dir.path() / "absent", cpu), tavex::FileNotFoundError);
}

// ---------------------------------------------------------------------------------------------
// Parameter selection

TEST(ModelParameters, SelectionsFreezingAndCounts) {
    // Path 0 runs enc then dec, and path 1 runs enc alone. enc's Conv holds a weight plus a
    // batch-norm weight and bias. dec's Conv has no batch norm, so it holds a weight and a bias.
    const auto net = build(R"(
forwards: [[enc, dec], [enc]]
enc:
  - [3, -1, Conv, [3, 4, 3]]
  - [4, -1, nn.Identity, []]
dec:
  - [5, -1, Conv, [4, 2, 1, {use_batchnorm: false}]]
)");
    using Sel = ParameterSelection;
    // Parameters are compared by TensorImpl address, so each check proves the same tensors in the
    // same order, not merely equal values.
    auto ptrs = [](const std::vector<torch::Tensor>& ps) {
        std::vector<const void*> out;
        for (const auto& p : ps) out.push_back(p.unsafeGetTensorImpl());
        return out;
    };
    auto cat = [](std::vector<const void*> a, const std::vector<const void*>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto enc = ptrs(net->submodule("enc").parameters());
    const auto dec = ptrs(net->submodule("dec").parameters());
    const auto l3 = ptrs(net->layer(3).module().parameters());
    ASSERT_EQ(enc.size(), 3u);  // conv.weight, bn.weight, bn.bias
    ASSERT_EQ(dec.size(), 2u);
    // With no selection, parameters matches the base Module's full list.
    EXPECT_EQ(ptrs(net->parameters()), ptrs(net->torch::nn::Module::parameters()));
    // A number selects a path: 1 and -1 both mean path 1 (enc only), and 0 means enc then dec.
    EXPECT_EQ(ptrs(net->parameters(1)), enc);
    EXPECT_EQ(ptrs(net->parameters(-1)), enc);
    EXPECT_EQ(ptrs(net->parameters("dec")), dec);
    EXPECT_EQ(ptrs(net->parameters(std::vector<Sel>{"enc", "dec"})), ptrs(net->parameters(0)));
    // A name given twice yields its parameters twice, in order.
    EXPECT_EQ(ptrs(net->parameters(std::vector<Sel>{"enc", "enc"})), cat(enc, enc));
    // When a name is given, the result is dec's parameters alone. Layer 3's tensors are not added.
    EXPECT_EQ(ptrs(net->parameters("dec", std::vector<int64_t>{3})), dec);
    // Without a name, layer ids pick layers in the given order: layer 3's three tensors, then
    // layer 5's two.
    EXPECT_EQ(ptrs(net->parameters({}, std::vector<int64_t>{3, 5})), cat(l3, dec));
    // A tuple or a float selects nothing. true selects as 1 does, giving path 1.
    EXPECT_TRUE(net->parameters(Sel::from_value(Value::tuple({0}))).empty());
    EXPECT_TRUE(net->parameters(Sel::from_value(Value(1.5))).empty());
    EXPECT_EQ(ptrs(net->parameters(Sel::from_value(Value(true)))), enc);
    // With recurse false, only parameters held directly by the model count, and it holds none.
    EXPECT_TRUE(net->parameters({}, std::nullopt, /*recurse=*/false).empty());
    EXPECT_EQ(net->parameters({}, std::vector<int64_t>{5}, false).size(),
              0u);  // dec's conv is nested
    // An unknown name or layer id raises KeyError. Path 2 does not exist among two paths, so it
    // raises IndexError.
    EXPECT_THROW(net->parameters("nope"), tavex::KeyError);
    EXPECT_THROW(net->parameters({}, std::vector<int64_t>{9}), tavex::KeyError);
    EXPECT_THROW(net->parameters(2), tavex::IndexError);
    try {
        // Layer ids must be a list or None. A tuple is refused with a TypeError naming both
        // accepted types.
        layer_ids_from_value(Value::tuple({3}));
        ADD_FAILURE();
    } catch (const tavex::TypeError& e) {
        EXPECT_STREQ(e.what(),
                     "type of argument \"layer_id\" must be one of (list, NoneType); got tuple "
                     "instead");
    }

    // freeze(false, name) clears requires_grad on that submodule only. freeze(true, name) sets it
    // again.
    net->freeze(false, "enc");
    for (const auto& p : net->submodule("enc").parameters()) EXPECT_FALSE(p.requires_grad());
    for (const auto& p : net->submodule("dec").parameters()) EXPECT_TRUE(p.requires_grad());
    net->freeze(true, "enc");
    for (const auto& p : net->submodule("enc").parameters()) EXPECT_TRUE(p.requires_grad());
    // One unknown name fails the whole call, and enc's parameters remain trainable afterwards.
    EXPECT_THROW(net->freeze(false, std::vector<Sel>{"enc", "nope"}), tavex::KeyError);
    for (const auto& p : net->submodule("enc").parameters()) EXPECT_TRUE(p.requires_grad());

    tavex::testing::CoutCapture out;
    // Counts the modules across the network: two Conv2d (layers 3 and 5) and one BatchNorm2d
    // (layer 3).
    net->count_conv_bn_layers();
    EXPECT_EQ(out.text(), "Conv2d: 2, BatchNorm2d: 1\n");
}

// ---------------------------------------------------------------------------------------------
// Tactile layers

TEST(TactileBlocks, RegisteredByNameAndSrcVAEIsNot) {
    // Each tactile name resolves to a class reported as "Layer." plus the name. SrcVAE is not
    // registered, so a row naming it fails with NameError.
    ensure_tactile_blocks_registered();
    for (const char* name : {"MarkerHead2", "Detach", "DiffBlock2", "ADD", "DiffHead",
                             "Correlation", "CorelationInput"}) {
        const auto cls = LayerRegistry::find(name);
        ASSERT_TRUE(cls) << name;
        EXPECT_EQ(cls->name(), std::string("Layer.") + name);
    }
    EXPECT_FALSE(LayerRegistry::find("SrcVAE"));
    EXPECT_THROW(build("forwards: [[a]]\na: [[0, -1, SrcVAE, [8]]]"), NameError);
}

// sum_c f1[b, c, y, x] * f2[b, c, y + dy, x + dx], zero outside f2.
torch::Tensor correlation_by_loops(const torch::Tensor& f1, const torch::Tensor& f2, int64_t md,
                                   int64_t s) {
    // Offsets run from -md to md in steps of s. For md 3 and s 2 they are -3, -1, 1, 3, so n = 4
    // and there are 16 channels. Channel i*n + j holds vertical shift d[i] and horizontal shift
    // d[j]. Both inputs must be double, since the accessors are typed double.
    const int64_t B = f1.size(0), C = f1.size(1), H = f1.size(2), W = f1.size(3);
    std::vector<int64_t> d;
    for (int64_t v = -md; v <= md; v += s) d.push_back(v);
    const auto n = static_cast<int64_t>(d.size());
    torch::Tensor out = torch::zeros({B, n * n, H, W}, torch::kDouble);
    auto a = f1.accessor<double, 4>();
    auto b = f2.accessor<double, 4>();
    auto o = out.accessor<double, 4>();
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < n; ++j)
            for (int64_t bb = 0; bb < B; ++bb)
                for (int64_t y = 0; y < H; ++y)
                    for (int64_t x = 0; x < W; ++x) {
                        const int64_t yy = y + d[i], xx = x + d[j];
                        // A shift that leaves the map skips the position, which keeps the zero it
                        // started with.
                        if (yy < 0 || yy >= H || xx < 0 || xx >= W) continue;
                        double sum = 0;
                        for (int64_t c = 0; c < C; ++c) sum += a[bb][c][y][x] * b[bb][c][yy][xx];
                        o[bb][i * n + j][y][x] = sum;
                    }
    return out;
}

TEST(TactileBlocks, CorrelationMatchesNestedLoops) {
    torch::manual_seed(5);
    const torch::Tensor f1 = torch::randn({2, 3, 6, 7}, torch::kDouble);
    const torch::Tensor f2 = torch::randn({2, 3, 6, 7}, torch::kDouble);
    for (auto [md, s, channels] : std::vector<std::tuple<int64_t, int64_t, int64_t>>{
             {3, 1, 49}, {2, 1, 25}, {3, 2, 16}, {3, 4, 4}, {0, 1, 1}}) {
        // Tags the trace with md and s as one number, for example 32 for md 3 and s 2.
        SCOPED_TRACE(md * 10 + s);
        Correlation corr(md, s);
        const torch::Tensor out = corr(f1, f2);
        EXPECT_EQ(out.size(1), channels);
        EXPECT_TENSOR_NEAR(out, correlation_by_loops(f1, f2, md, s), 1e-12);
    }
    // All ones, radius 1: 4 where the shifted map exists, 0 where it falls outside.
    const torch::Tensor ones = torch::ones({1, 4, 5, 5});
    const torch::Tensor out = Correlation(1, 1)(ones, ones);
    // Channel 4 of the 9 is the zero shift, so every position sums four ones.
    EXPECT_TRUE(torch::equal(out[0][4], torch::full({5, 5}, 4.0)));
    // Channel 0 shifts by -1 both ways. Row 0 has nothing above it and stays 0, while (1, 1) sees
    // a full neighbour.
    EXPECT_EQ(out[0][0][0].sum().item<double>(), 0);
    EXPECT_EQ(out[0][0][1][1].item<double>(), 4);
    // Channel 8 shifts by +1 both ways, and row 4 has no row below it.
    EXPECT_EQ(out[0][8][4].sum().item<double>(), 0);
    // A step of 0 is refused with ValueError.
    EXPECT_THROW(Correlation(3, 0)(ones, ones), tavex::ValueError);
}

// net1 runs on each image of the pair. The output is net1 of the second image (32 channels)
// followed by the correlation of that against net1 of the first, 81 channels in all.
TEST(TactileBlocks, CorrelationInputSizesAndPairOrder) {
    torch::manual_seed(6);
    CorelationInputImpl layer;
    layer.eval();
    EXPECT_EQ(keys_of(layer).front(), "net1.0.conv1.conv.weight");
    torch::NoGradGuard no_grad;
    for (auto [h, w, oh, ow] : std::vector<std::tuple<int64_t, int64_t, int64_t, int64_t>>{
             {240, 144, 60, 36}, {241, 145, 61, 37}}) {
        const torch::Tensor a = torch::rand({1, 1, h, w});
        const torch::Tensor b = torch::rand({1, 1, h, w});
        const torch::Tensor out = layer.forward_value(pair(a, b)).toTensor();
        EXPECT_EQ(out.sizes().vec(), (Shape{1, 81, oh, ow}));
        const torch::Tensor fb = layer.net1->forward(b);
        EXPECT_TENSOR_NEAR(out.slice(1, 0, 32), fb, 0);
        EXPECT_TENSOR_NEAR(out.slice(1, 32), layer.correlation(fb, layer.net1->forward(a)), 0);
        const torch::Tensor swapped = layer.forward_value(pair(b, a)).toTensor();
        // Swapping the pair changes the output, so pair order matters to callers.
        EXPECT_GT(testing::max_abs_diff(swapped, out), 1e-3);
    }
}

TEST(TactileBlocks, ArithmeticAndDifferenceBlocks) {
    const torch::Tensor a = torch::rand({1, 3, 4, 4});
    const torch::Tensor b = torch::rand({1, 3, 4, 4});
    c10::impl::GenericList three(c10::AnyType::get());
    three.push_back(a);
    three.push_back(b);
    three.push_back(torch::rand({7}));
    // ADD with weight -1 gives a - b. With 0.5 over three items the result is a + b/2, so the
    // third item does not enter the sum.
    EXPECT_TENSOR_NEAR(ADDImpl(-1).forward_value(pair(a, b)).toTensor(), a - b, 0);
    EXPECT_TENSOR_NEAR(ADDImpl(0.5).forward_value(three).toTensor(), a + b / 2, 1e-7);

    const torch::Tensor leaf = torch::rand({3}, torch::requires_grad());
    // DetachImpl keeps the values and stops the gradient.
    const torch::Tensor through = DetachImpl().forward(leaf * 2);
    EXPECT_FALSE(through.requires_grad());
    EXPECT_TENSOR_NEAR(through, leaf.detach() * 2, 0);

    // Border columns from channels 0-2, the interior from 3-5.
    const torch::Tensor six = torch::rand({1, 6, 240, 144});
    // Six channels become three of the same size. With a width of 144, columns 0-4 and 139-143
    // form the border.
    const torch::Tensor head = DiffHeadImpl().forward(six);
    EXPECT_EQ(head.sizes().vec(), (Shape{1, 3, 240, 144}));
    EXPECT_TRUE(torch::equal(head.slice(3, 0, 5), six.slice(1, 0, 3).slice(3, 0, 5)));
    EXPECT_TRUE(torch::equal(head.slice(3, 139), six.slice(1, 0, 3).slice(3, 139)));
    EXPECT_TRUE(torch::equal(head.slice(3, 5, 139), six.slice(1, 3).slice(3, 5, 139)));

    // A constant image has no high-pass part: cv sees 0.5 beside the image.
    torch::manual_seed(7);
    DiffBlock2Impl block(3, 8, 1);
    testing::prepare_for_fold_check(block);
    const torch::Tensor flat = torch::full({1, 3, 12, 10}, 0.3, torch::kDouble);
    // For a constant input, the block must equal cv applied to a 0.5 image placed before the input
    // along the channels, within 1e-12.
    const torch::Tensor expected =
        block.cv(torch::cat({torch::full({1, 3, 12, 10}, 0.5, torch::kDouble), flat}, 1));
    EXPECT_TENSOR_NEAR(block.forward(flat), expected, 1e-12);
    // The first registered entry is the blur conv's weight.
    EXPECT_EQ(keys_of(block).front(), "blur.conv.weight");
    DiffBlock2Impl strided(3, 4, 2);
    // Stride 2 halves both sides, rounding up: 241 rows give 121.
    EXPECT_EQ(strided.forward(torch::rand({1, 3, 240, 144})).sizes().vec(), (Shape{1, 4, 120, 72}));
    EXPECT_EQ(strided.forward(torch::rand({1, 3, 241, 144})).size(2), 121);
    // An input of 4 channels fails an assertion in the constructor.
    EXPECT_THROW(DiffBlock2Impl(4, 8, 1), tavex::AssertionError);
}

TEST(TactileBlocks, BilinearGatherSampler) {
    // A 2 x 2 image holds 1, 2 over 3, 4, and the points are in [-1, 1] coordinates. (-1, -1) hits
    // 1 and (1, 1) hits 4. (0, 0) averages all four to 2.5, and (1.01, 0) lies outside, giving 0.
    const torch::Tensor img = torch::tensor({1.0, 2.0, 3.0, 4.0}).reshape({1, 1, 2, 2});
    const torch::Tensor points =
        torch::tensor({-1.0, -1.0, 1.0, 1.0, 0.0, 0.0, 1.01, 0.0}).reshape({1, 1, 4, 2});
    const torch::Tensor out = cst_grid_sample_bilinear(img, points);
    EXPECT_TENSOR_NEAR(out.reshape({4}), torch::tensor({1.0, 4.0, 2.5, 0.0}), 1e-12);

    // Inside the image it is the library's sampler with aligned corners.
    torch::manual_seed(8);
    const torch::Tensor feat = torch::rand({2, 3, 5, 7}, torch::kDouble);
    // Points within ±0.99 stay inside the image, where the result must match grid_sample with
    // align_corners true.
    const torch::Tensor grid = torch::rand({2, 4, 6, 2}, torch::kDouble) * 1.98 - 0.99;
    EXPECT_TENSOR_NEAR(cst_grid_sample_bilinear(feat, grid),
                       F::grid_sample(feat, grid, F::GridSampleFuncOptions().align_corners(true)),
                       1e-12);
}

TEST(TactileBlocks, MarkerGridHeadLatticeAndOutputs) {
    // Default options give interval 45, scale 9, and a two-channel lattice of 10 rows by 14
    // columns held without gradients.
    MarkerHead2Impl head(8, 8);
    EXPECT_EQ(head.marker_interval, 45);
    EXPECT_EQ(head.scale, 9);
    ASSERT_EQ(head.grid_init.sizes().vec(), (Shape{1, 2, 10, 14}));
    EXPECT_FALSE(head.grid_init.requires_grad());
    // The x positions are 27.5 + 45k across 14 columns in channel 0, and the y positions 37.5 +
    // 45k down 10 rows in channel 1.
    const torch::Tensor xs = torch::arange(14, torch::kFloat) * 45 + 27.5;
    const torch::Tensor ys = torch::arange(10, torch::kFloat) * 45 + 37.5;
    EXPECT_TENSOR_NEAR(head.grid_init[0][0], xs.expand({10, 14}), 1e-4);
    EXPECT_TENSOR_NEAR(head.grid_init[0][1], ys.unsqueeze(1).expand({10, 14}), 1e-4);

    // With grid_xy_range 700 x 400, scale becomes 10. The lattice reaches x = 675 at column 13,
    // and y runs from -25 at row 0 to 425 at row 9, 50 apart.
    MarkerHead2Impl wide(8, 8, MarkerHead2Options{.grid_xy_range = {700, 400}});
    EXPECT_EQ(wide.scale, 10);
    EXPECT_FLOAT_EQ(wide.grid_init[0][0][0][13].item<float>(), 675);
    EXPECT_FLOAT_EQ(wide.grid_init[0][1][0][0].item<float>(), -25);
    EXPECT_FLOAT_EQ(wide.grid_init[0][1][9][0].item<float>(), 425);

    // No refinement: the lattice passes through; the confidence is still a probability.
    MarkerHead2Impl still(8, 8, MarkerHead2Options{.n_iter = 0});
    still.eval();
    torch::NoGradGuard no_grad;
    const torch::Tensor lattice = still.grid_init.repeat({2, 1, 1, 1}) + 3;
    const torch::Tensor out = still.forward(torch::rand({2, 8, 30, 40}), lattice);
    EXPECT_EQ(out.sizes().vec(), (Shape{2, 3, 10, 14}));
    EXPECT_TRUE(torch::equal(out.slice(1, 0, 2), lattice));
    EXPECT_TRUE((out[0][2] > 0).all().item<bool>() && (out[0][2] < 1).all().item<bool>());
    // forward_value needs the features and the lattice together, so a lone tensor gives TypeError.
    EXPECT_THROW(still.forward_value(c10::IValue(lattice)), tavex::TypeError);

    // One refinement step is grid_convs on the sampled features, in units of scale.
    head.eval();
    const torch::Tensor feat = torch::rand({1, 8, 30, 40});
    const torch::Tensor g = head.get_default_grid();
    // The lattice is in pixels. Dividing by (320, 240) and subtracting 1 maps x in 0..640 and y in
    // 0..480 onto -1..1 for grid_sample.
    const torch::Tensor norm = (g.permute({0, 2, 3, 1}) / torch::tensor({320.0f, 240.0f}) - 1);
    const torch::Tensor sampled =
        F::grid_sample(feat, norm, F::GridSampleFuncOptions().align_corners(true));
    // sample_once adds grid_convs' output, multiplied by scale 9, to the lattice.
    EXPECT_TENSOR_NEAR(head.sample_once(feat, g), head.grid_convs->forward(sampled) * 9 + g, 1e-4);
}

TEST(TactileBlocks, MarkerGridHeadTakesItsLatticeFromTheWeights) {
    // Layer 2 reads inputs 0 and 1, which no row produces. The test never runs the network and
    // only loads entries.
    const auto net = build(R"(
forwards: [[h]]
h: [[2, [0, 1], MarkerHead2, [4, 4]]]
)");
    auto& head = dynamic_cast<MarkerHead2Impl&>(net->layer(2).module());
    StateDict entries = state_dict(*net);
    ASSERT_EQ(entries.front().first, "h.2.grid_init");
    // Swaps in a 12 x 16 lattice and adds an entry the model lacks.
    entries.front().second = torch::rand({1, 2, 12, 16}, torch::kDouble);
    entries.emplace_back("h.2.surplus", torch::zeros({1}));
    to_floating_dtype(*net, torch::kDouble);
    // The load accepts the extra entry and replaces grid_init with the new shape, taking the
    // network's double dtype. rows keeps the value 10.
    load_state_dict(*net, entries);
    EXPECT_EQ(head.grid_init.sizes().vec(), (Shape{1, 2, 12, 16}));
    EXPECT_EQ(head.grid_init.scalar_type(), torch::kDouble);
    EXPECT_TRUE(torch::equal(head.grid_init, entries.front().second));
    EXPECT_EQ(head.rows, 10);

    entries.erase(entries.begin());
    entries.pop_back();
    try {
        // Without grid_init the load raises KeyError, whose text is the quoted name, and the
        // previous lattice stays.
        load_state_dict(*net, entries);
        ADD_FAILURE();
    } catch (const tavex::KeyError& e) {
        EXPECT_STREQ(e.what(), "'h.2.grid_init'");
    }
    EXPECT_EQ(head.grid_init.sizes().vec(), (Shape{1, 2, 12, 16}));
}

TEST(TactileBlocks, VariationalAutoEncoder) {
    torch::manual_seed(10);
    SrcVAE vae(8);
    // The latent size is 8, and the first registered weight is encoder_layer.0.weight.
    EXPECT_EQ(keys_of(*vae).front(), "encoder_layer.0.weight");
    // Sides 32, 28 and 25 all decode to 32 x 32. sd is positive everywhere, and the decoded image
    // lies within [0, 1].
    for (int64_t side : {32, 28, 25}) {
        const auto [decoded, mu, sd] = vae->forward(torch::rand({4, 1, side, side}));
        EXPECT_EQ(decoded.sizes().vec(), (Shape{4, 1, 32, 32}));
        EXPECT_EQ(mu.sizes().vec(), (Shape{4, 8}));
        EXPECT_TRUE((sd > 0).all().item<bool>());
        EXPECT_TRUE((decoded >= 0).all().item<bool>() && (decoded <= 1).all().item<bool>());
    }
    // Sides 24 and 33 are refused.
    for (int64_t side : {24, 33}) EXPECT_ANY_THROW(vae->forward(torch::rand({2, 1, side, side})));
    // The second argument sets the image channels: 3 in, 3 out.
    EXPECT_EQ(std::get<0>(SrcVAE(16, 3)->forward(torch::rand({2, 3, 32, 32}))).size(1), 3);

    const torch::Tensor mu = torch::rand({3, 5});
    // With a zero second argument, reparametrization returns mu unchanged.
    EXPECT_TRUE(torch::equal(vae->reparametrization(mu, torch::zeros({3, 5})), mu));
    const torch::Tensor p = torch::rand({2, 1, 32, 32});
    EXPECT_EQ(SrcVAEImpl::reconstruction_loss(p, p).item<double>(), 0);
    // All 2 x 1024 pixels differ by 1, and the loss is 1024, half of those 2048 unit differences.
    EXPECT_NEAR(SrcVAEImpl::reconstruction_loss(p + 1, p).item<double>(), 1024, 1e-3);
    EXPECT_EQ(
        SrcVAEImpl::kl_divergence_loss(torch::zeros({2, 6}), torch::ones({2, 6})).item<double>(),
        0);
    // Ones for both arguments over 2 x 6 entries give 3, while zero means with ones give 0.
    EXPECT_DOUBLE_EQ(
        SrcVAEImpl::kl_divergence_loss(torch::ones({2, 6}), torch::ones({2, 6})).item<double>(), 3);
}

// ---------------------------------------------------------------------------------------------
// Profiling and feature maps

const std::string kGreen = "\x1b[32m";
const std::string kBlue = "\x1b[34m";
// The header is 45 columns wide, and data rows follow the layout that parse_row checks.
const std::string kProfileHeader = "  id   time(ms)     GFLOPs     params  module";

std::string title(const std::string& path) {
    return kGreen + "Model Profile (path " + path + ", device cpu):" + kEnd;
}

// A row's fields: id (4 columns), time (11), a space, GFLOPs (10), a space, params (10), two
// spaces, the class.
struct Row {
    std::string id;
    double time_ms;
    std::string gflops, params, module;
};
// Checks the separators before cutting the fields: columns 15 and 26 are spaces, and 37-38 are two
// spaces. A line shorter than 39 fails the test and yields an empty row.
Row parse_row(const std::string& line) {
    EXPECT_GE(line.size(), 39u) << line;
    if (line.size() < 39) return {};
    EXPECT_EQ(line[15], ' ');
    EXPECT_EQ(line[26], ' ');
    EXPECT_EQ(line.substr(37, 2), "  ");
    return {line.substr(0, 4), std::stod(line.substr(4, 11)), line.substr(16, 10),
            line.substr(27, 10), line.substr(39)};
}

// 116 = 3*4*9 conv weights + 4 + 4 batch-norm values. ReLU and Concat hold none.
TEST(ModelProfile, PrintsTheTableAndLeavesTheNetworkUnchanged) {
    // Conv: 3 * 4 * 9 weights + 4 + 4 batch-norm values; layer 0's output is cached for layer 2.
    const auto net = build(R"(
forwards: [[a, b]]
a:
  - [0, -1, Conv, [3, 4, 3]]
  - [1, -1, nn.ReLU, []]
b:
  - [2, [0, -1], Concat, [1]]
)");
    ASSERT_TRUE(net->is_training());
    const testing::StateDictCopy before(*net);
    tavex::testing::CoutCapture out;
    // One shape gives one random input, run on path 0.
    const auto total = net->profile(std::vector<std::vector<int64_t>>{{1, 3, 12, 16}});
    const auto lines = out.lines();
    // Nine lines: title, header, submodule a with two rows, submodule b with one, totals, and a
    // blank line.
    ASSERT_EQ(lines.size(), 9u) << out.text();
    EXPECT_EQ(lines[0], title("0"));
    ASSERT_EQ(kProfileHeader.size(), 45u);
    EXPECT_EQ(lines[1], kProfileHeader);
    EXPECT_EQ(lines[2], kBlue + "* a: " + kEnd);
    EXPECT_EQ(lines[5], kBlue + "* b: " + kEnd);
    double time_sum = 0;
    const std::vector<std::tuple<int, std::string, std::string>> expected{
        {3, "   0", "Conv"}, {4, "   1", "ReLU"}, {6, "   2", "Concat"}};
    const std::vector<std::string> params{"       116", "         0", "         0"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [line, id, module] = expected[i];
        const Row row = parse_row(lines[line]);
        EXPECT_EQ(row.id, id);
        EXPECT_GE(row.time_ms, 0);
        EXPECT_EQ(row.gflops, "      0.00");
        EXPECT_EQ(row.params, params[i]);
        EXPECT_EQ(row.module, module);
        time_sum += row.time_ms;
    }
    // Totals: 15 columns of time, then GFLOPs and params as in the rows; an empty line follows.
    EXPECT_NEAR(std::stod(lines[7].substr(0, 15)), time_sum, 0.02);
    EXPECT_EQ(lines[7].substr(15), "       0.00        116  Total ");
    EXPECT_EQ(lines[8], "");
    EXPECT_EQ(total.params, 116);
    EXPECT_EQ(total.gflops, 0);
    EXPECT_NEAR(total.time_ms, time_sum, 0.02);

    // The copy ran: the network's own batch-norm statistics, mode and weights are untouched.
    EXPECT_TRUE(before.same_as(*net));
    EXPECT_TRUE(net->is_training());
    EXPECT_FALSE(net->save_dir.has_value());
}

TEST(ModelProfile, InputsPathsAndFailures) {
    const auto net = build(R"(
forwards: [[s], [e], [pair]]
s: [[0, -1, nn.ReLU, []], [1, -1, Conv, [3, 2, 1, {use_batchnorm: false}]]]
e: []
pair: [[2, -1, Concat, [1]], [3, -1, Conv, [5, 1, 1, {use_batchnorm: false}]]]
)");
    {
        // The default input is one 1 x 3 x 480 x 640 tensor.
        tavex::testing::CoutCapture out;
        // Path 0 is a ReLU then a 3-to-2 1x1 Conv without batch norm: 3*2 + 2 = 8 parameters,
        // measured with the default input.
        EXPECT_EQ(net->profile().params, 8);
        EXPECT_EQ(out.lines().at(0), title("0"));
    }
    {
        // Two shapes make a list; an explicit input wins over the shapes.
        tavex::testing::CoutCapture out;
        // Path 2 concatenates the 2- and 3-channel inputs into 5 channels and maps them to 1: 5 +
        // 1 = 6.
        EXPECT_EQ(net->profile(std::vector<std::vector<int64_t>>{{1, 2, 4, 6}, {1, 3, 4, 6}},
                               std::nullopt, 2)
                      .params,
                  6);
        // The given 1 x 3 x 4 x 4 tensor is used instead of the 7-channel shape, so path 0 runs
        // and reports 8.
        EXPECT_EQ(net->profile(std::vector<std::vector<int64_t>>{{1, 7, 7, 7}},
                               c10::IValue(torch::randn({1, 3, 4, 4})), 0)
                      .params,
                  8);
    }
    {
        // The caller's input is never written, though the path starts with an in-place ReLU.
        const torch::Tensor input = torch::randn({1, 3, 5, 5});
        const torch::Tensor kept = input.clone();
        tavex::testing::CoutCapture out;
        net->profile(std::nullopt, c10::IValue(input));
        EXPECT_TRUE(torch::equal(input, kept));
    }
    {
        // A path without layers: zeros; -1 is the last path.
        tavex::testing::CoutCapture out;
        // -2 of three paths is e. Its totals line is all zeros, and no layer rows appear.
        const auto total = net->profile(std::nullopt, c10::IValue(torch::randn({1, 3, 2, 2})), -2);
        EXPECT_EQ(total.time_ms, 0);
        EXPECT_EQ(total.params, 0);
        EXPECT_EQ(out.text(), title("-2") + "\n" + kProfileHeader + "\n" + kBlue + "* e: " + kEnd +
                                  "\n           0.00       0.00          0  Total \n\n");
    }
    {
        tavex::testing::CoutCapture out;
        // Path 5 does not exist. The title and header are printed, then IndexError.
        EXPECT_THROW(net->profile(std::nullopt, std::nullopt, 5), tavex::IndexError);
        EXPECT_EQ(out.text(), title("5") + "\n" + kProfileHeader + "\n");
    }
    {
        // A failing layer: its row is not printed, the red line is, then its own error.
        tavex::testing::CoutCapture out;
        // Four channels cannot enter layer 1's 3-channel Conv. LibTorch's error passes through as
        // c10::Error after the red line, and no totals are printed.
        EXPECT_THROW(net->profile(std::nullopt, c10::IValue(torch::randn({1, 4, 3, 3})), 0),
                     c10::Error);
        const auto lines = out.lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(
            out.text().substr(out.text().find(kRed)),
            kRed + "Error occurs at layer: 1 Conv, input layer: [-1], path_id: 0\n" + kEnd + "\n");
        EXPECT_EQ(out.text().find("Total"), std::string::npos);
    }
    {
        tavex::testing::CoutCapture out;
        // A network without parameters raises RuntimeError before printing anything.
        EXPECT_THROW(build("forwards: [[s]]\ns: [[0, -1, nn.ReLU, []]]\n")->profile(),
                     tavex::RuntimeError);
        EXPECT_EQ(out.text(), "");
    }
}

// The pixels-per-metre values of a PNG's pHYs chunk (0 when it has none) and its unit.
std::tuple<uint32_t, uint32_t, int> png_resolution(const std::string& png) {
    // Finds the chunk type. Two 4-byte big-endian values follow it, then one unit byte, so 13
    // bytes from the tag must exist.
    const auto at = png.find("pHYs");
    if (at == std::string::npos || at + 13 > png.size()) return {0, 0, -1};
    auto be32 = [&](std::size_t i) {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(png[i + k]);
        return v;
    };
    // In PNG, unit 1 means the values are pixels per metre.
    return {be32(at + 4), be32(at + 8), png[at + 12]};
}

TEST(FeatureMaps, OnePanelPerChannelInRowMajorOrder) {
    // A 3-to-16 Conv as layer 12. Its class and id name the output file.
    const auto net = build("forwards: [[s]]\ns: [[12, -1, Conv, [3, 16, 3]]]\n");
    const BaseLayer& layer = net->layer(12);
    tavex::testing::TempDir dir;

    // Channel k of sample 0 is hot at (k mod 6, k mod 10); sample 1 elsewhere.
    torch::Tensor x = torch::zeros({2, 16, 6, 10});
    for (int k = 0; k < 16; ++k) {
        x[0][k][k % 6][k % 10] = 1;
        x[1][k][5 - k % 6][9 - k % 10] = 5;
    }
    {
        tavex::testing::CoutCapture out;
        // Draws at most 64 channels into id_12_Conv_features.png in dir and prints the count drawn
        // over the total.
        layer.feature_visualize(c10::IValue(x), 64, dir.path());
        const auto file = dir / "id_12_Conv_features.png";
        EXPECT_EQ(out.text(), "Saving " + file.string() + "... (16/16)\n");
        const std::string png = tavex::testing::read_bytes(file);
        EXPECT_EQ(png_resolution(png), std::make_tuple(11811u, 11811u, 1));  // 300 dpi
        const cv::Mat image = cv::imread(file.string());
        // Panels of 6 x 10 pixels shown 10 times larger, 1 pixel apart: 2 rows of 8.
        ASSERT_EQ(image.size(), cv::Size(8 * 100 + 7, 2 * 60 + 1));
        for (int k = 0; k < 16; ++k) {
            // Panel k sits at column k mod 8 and row k / 8, with strides of 101 and 61 pixels.
            const cv::Rect panel((k % 8) * 101, (k / 8) * 61, 100, 60);
            cv::Mat green;
            cv::extractChannel(image(panel), green, 1);
            cv::Point hot;
            cv::minMaxLoc(green, nullptr, nullptr, nullptr, &hot);
            // The brightest green pixel is the top-left corner of the enlarged hot cell: ((k mod
            // 10)*10, (k mod 6)*10).
            EXPECT_EQ(hot, cv::Point((k % 10) * 10, (k % 6) * 10)) << k;
        }
    }
    {
        // 10 of 64 channels: two rows, the last six panels empty (white inside their frame).
        tavex::testing::CoutCapture out;
        // A limit of 10 on 64 channels still lays panels out 8 per row, giving two rows, and the
        // output reports 10/64.
        layer.feature_visualize(c10::IValue(torch::rand({1, 64, 6, 10})), 10, dir.path());
        EXPECT_NE(out.text().find("_features.png... (10/64)\n"), std::string::npos) << out.text();
        const cv::Mat image = cv::imread((dir / "id_12_Conv_features.png").string());
        ASSERT_EQ(image.rows, 121);
        // Panel 11 (row 1, column 3) is white inside, and its top edge at image row 61 is black.
        EXPECT_EQ(image.at<cv::Vec3b>(61 + 30, 3 * 101 + 50), cv::Vec3b(255, 255, 255));
        EXPECT_EQ(image.at<cv::Vec3b>(61, 3 * 101 + 50), cv::Vec3b(0, 0, 0));
    }
    {
        // Nothing drawn: outputs of width 1, values other than tensors; the folder is made anyway.
        tavex::testing::CoutCapture out;
        // A 1 x 1 output and an int value draw nothing, and a 3-D tensor is refused with
        // ValueError. Each folder is created anyway and left empty.
        layer.feature_visualize(c10::IValue(torch::rand({1, 32, 1, 1})), 64, dir / "a");
        layer.feature_visualize(c10::IValue(3), 64, dir / "b");
        EXPECT_THROW(layer.feature_visualize(c10::IValue(torch::rand({32, 4, 4})), 64, dir / "c"),
                     tavex::ValueError);
        EXPECT_EQ(out.text(), "");
        for (const char* sub : {"a", "b", "c"}) {
            EXPECT_TRUE(std::filesystem::is_directory(dir / sub));
            EXPECT_TRUE(std::filesystem::is_empty(dir / sub));
        }
    }
}

TEST(FeatureMaps, ProfilingDrawsEveryImageOutput) {
    // A Conv then global average pooling. The pool's 1 x 1 output has width 1 and is not drawn, so
    // only the conv's image appears.
    const auto net = build(R"(
forwards: [[s]]
s:
  - [0, -1, Conv, [3, 4, 3]]
  - [1, -1, nn.AdaptiveAvgPool2d, [1]]
)");
    tavex::testing::TempDir dir;
    {
        // The default folder is relative to the working folder.
        struct WorkIn {
            // WorkIn switches the working folder for this block and restores the old one when the
            // block ends.
            std::filesystem::path old = std::filesystem::current_path();
            explicit WorkIn(const std::filesystem::path& p) { std::filesystem::current_path(p); }
            ~WorkIn() { std::filesystem::current_path(old); }
        } work_in(dir.path());
        tavex::testing::CoutCapture out;
        // The last argument draws layer outputs while profiling. With no save_dir set, it becomes
        // runs/features, resolved against the working folder.
        net->profile(std::vector<std::vector<int64_t>>{{1, 3, 8, 8}}, std::nullopt, 0, true);
    }
    ASSERT_EQ(net->save_dir, std::filesystem::path("runs/features"));
    auto files_in = [](const std::filesystem::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            names.push_back(e.path().filename().string());
        return names;
    };
    EXPECT_EQ(files_in(dir / "runs/features"), std::vector<std::string>{"id_0_Conv_features.png"});

    // An explicit save_dir is used as given.
    net->save_dir = dir / "chosen";
    tavex::testing::CoutCapture out;
    net->profile(std::vector<std::vector<int64_t>>{{1, 3, 8, 8}}, std::nullopt, 0, true);
    EXPECT_EQ(files_in(dir / "chosen"), std::vector<std::string>{"id_0_Conv_features.png"});
}

}  // namespace
}  // namespace torchconf
