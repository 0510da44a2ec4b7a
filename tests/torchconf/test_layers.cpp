// Layer construction from description rows (argument binding, name resolution, the registry, input
// ids) and the network utilities.
#include <gtest/gtest.h>
#include <torch/csrc/jit/serialization/pickle.h>

#include <fstream>
#include <opencv2/core.hpp>

#include "../support/test_support.h"
#include "torch_test_support.h"
#include "torchconf/base/base_model.h"
#include "torchconf/base/block.h"
#include "torchconf/base/conv.h"

namespace torchconf {
namespace {

using tavex::Value;
using testing::keys_of;
using Keys = std::vector<std::string>;
using Shape = std::vector<int64_t>;

// A description row is a list value. kw builds the dict that carries keyword arguments within a
// row.
Value row(std::vector<Value> items) { return Value::list(std::move(items)); }
Value kw(std::vector<std::pair<Value, Value>> items) { return Value::dict(std::move(items)); }

// A model under construction: the container's table and one submodule holding built layers
// under their id text, as the container keeps them.
struct Building {
    // The table is shared by every layer of one model: layers by id and the set of ids whose
    // outputs need caching.
    LayerTable table;
    std::shared_ptr<torch::nn::Module> sub = std::make_shared<torch::nn::Module>();

    // BaseLayer::init records the layer in the table. The module is then registered under its id
    // text, as the container keeps built layers.
    std::shared_ptr<BaseLayer> add(int64_t id, const Value& input_id, const std::string& type,
                                   const Value& args, const char* name = "backbone") {
        auto layer = BaseLayer::init(table, *sub, name, id, input_id, type, args);
        sub->register_module(std::to_string(id), layer->module_ptr());
        return layer;
    }
};

// Checks for the exact text among the registry's names, which is how the tests tell whether
// resolving a name registered it.
bool registered(const std::string& text) {
    const auto keys = LayerRegistry::keys();
    return std::find(keys.begin(), keys.end(), text) != keys.end();
}

// ---------------------------------------------------------------------------------------------
// Argument binding

TEST(ArgumentBinding, RowsSplitIntoPositionalAndKeywords) {
    // Plain values become positional arguments in order, and each dict merges into the keywords. A
    // repeated key takes the later value but keeps its first place, so stride comes first with 1.
    const CallArgs call =
        CallArgs::from_row(row({16, kw({{"stride", 2}}), 3, kw({{"stride", 1}, {"groups", 2}})}));
    EXPECT_EQ(call.args, (std::vector<Value>{16, 3}));
    ASSERT_EQ(call.kwargs.size(), 2u);
    EXPECT_EQ(call.kwargs[0], (std::pair<std::string, Value>{"stride", 1}));
    EXPECT_EQ(call.kwargs[1], (std::pair<std::string, Value>{"groups", 2}));
    // A dict with a non-string key, or a row that is not a list, is refused with TypeError.
    EXPECT_THROW(CallArgs::from_row(row({kw({{1, 2}})})), tavex::TypeError);
    EXPECT_THROW(CallArgs::from_row(Value(3)), tavex::TypeError);
}

TEST(ArgumentBinding, PythonBindingErrors) {
    struct Case {
        const Signature* sig;
        Value args;
        std::string message;
    };
    // The Conv signature has three required parameters (c1, c2, kernel_size) and at most ten
    // positional ones. Every expected message copies Python's wording, including the 'and' before
    // the last missing name.
    const Signature& conv = ConvImpl::signature();
    const std::vector<Case> cases{
        {&conv, row({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}),
         "Conv() takes from 3 to 10 positional arguments but 11 were given"},
        {&conv, row({1, 2}), "Conv() missing 1 required positional argument: 'kernel_size'"},
        {&conv, row({}),
         "Conv() missing 3 required positional arguments: 'c1', 'c2', and 'kernel_size'"},
        {&conv, row({1, 2, 3, kw({{"foo", 1}})}),
         "Conv() got an unexpected keyword argument 'foo'"},
        {&conv, row({1, 2, 3, kw({{"c1", 1}})}), "Conv() got multiple values for argument 'c1'"},
        {&DemuxImpl::signature(), row({1, 2}),
         "Demux() takes 1 positional argument but 2 were given"},
        {&SliceImpl::signature(), row({0}),
         "Slice() missing 1 required positional argument: 'stop'"},
    };
    for (const Case& c : cases) {
        try {
            c.sig->bind(CallArgs::from_row(c.args));
            ADD_FAILURE() << c.message;
        } catch (const tavex::TypeError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // Binding accepts a string for c1, but the constructor checks types and refuses it.
    try {
        ConvImpl(conv.bind(CallArgs::from_row(row({"a", 2, 3}))));
        ADD_FAILURE();
    } catch (const tavex::TypeError& e) {
        EXPECT_STREQ(e.what(), "Conv() argument 'c1' must be int, not str");
    }
}

// ---------------------------------------------------------------------------------------------
// Name resolution and the registry

TEST(LayerNames, ExportTablesResolveToTheirClasses) {
    EXPECT_EQ(conv_exports(), (Keys{"Conv", "DWConv", "DwPwConv", "RepConv", "RepConv2", "SEModule",
                                    "SCSEModule", "Clamp", "Activation", "Attention", "Concat",
                                    "GroupConcat", "Slice", "Mux", "Demux", "Focus"}));
    // The block module's names come second: DwPwConv is its class.
    auto layer = resolve_layer_name("DwPwConv")->create(CallArgs{{8, 8}, {}});
    // The name resolves to the block module's class, not to the convolution module's class of the
    // same name.
    EXPECT_NE(dynamic_cast<block::DwPwConvImpl*>(&layer->module()), nullptr);
    EXPECT_EQ(dynamic_cast<conv::DwPwConvImpl*>(&layer->module()), nullptr);
    // Every layer class of the two modules builds from a row by its name.
    const std::map<std::string, CallArgs> calls{
        {"Conv", {{3, 4, 3}, {}}},
        {"DWConv", {{4, 4}, {}}},
        {"RepConv", {{4, 4}, {}}},
        {"RepConv2", {{4, 4}, {}}},
        {"SEModule", {{16}, {}}},
        {"SCSEModule", {{16}, {}}},
        {"Clamp", {{}, {}}},
        {"Concat", {{}, {}}},
        {"GroupConcat", {{1, 2}, {}}},
        {"Slice", {{0, Value()}, {}}},
        {"Mux", {{}, {}}},
        {"Demux", {{0}, {}}},
        {"Focus", {{3, 4}, {}}},
        {"BottleneckC2", {{4, 4}, {}}},
        {"C2", {{4, 4}, {}}},
        {"C2f", {{4, 4}, {}}},
        {"InvertedRep", {{4, 4}, {}}},
        {"DwPwRep", {{4, 4}, {}}},
        {"SPPF", {{4, 4}, {}}},
        {"MarkerHead", {{4, 8}, {}}},
        {"GaussianBlurConv", {{3, 1}, {}}},
        {"DiffBlock", {{3, 4, 1}, {}}},
    };
    // Every resolved class is named "Layer." followed by its text, and each must build from the
    // given arguments.
    for (const auto& [name, call] : calls) {
        auto cls = resolve_layer_name(name);
        EXPECT_EQ(cls->name(), "Layer." + name);
        EXPECT_NO_THROW(cls->create(call)) << name;
    }
    auto head = resolve_layer_name("MarkerHead")->create(CallArgs{{4, 8}, {}});
    EXPECT_EQ(dynamic_cast<MarkerHeadImpl&>(head->module()).grid_init.sizes(),
              (Shape{1, 2, 10, 14}));
    auto diff = resolve_layer_name("DiffBlock")->create(CallArgs{{3, 4, 1}, {}});
    EXPECT_EQ(dynamic_cast<DiffBlockImpl&>(diff->module()).blur->conv->weight.size(2), 31);
}

// Existing non-layer symbols give TypeError, unknown names give NameError, and missing nn
// attributes give AttributeError.
TEST(LayerNames, NamesThatAreNoLayerClassesAreRefusedWithoutSideEffects) {
    struct Case {
        std::string text;
        std::function<void(const std::string&)> expect_throw;
    };
    auto type_error = [](const std::string& t) {
        EXPECT_THROW(resolve_layer_name(t), tavex::TypeError) << t;
    };
    auto name_error = [](const std::string& t) {
        EXPECT_THROW(resolve_layer_name(t), NameError) << t;
    };
    auto attr_error = [](const std::string& t) {
        EXPECT_THROW(resolve_layer_name(t), tavex::AttributeError) << t;
    };
    const std::vector<Case> cases{
        {"Activation", type_error},     {"Attention", type_error},
        {"autopad", type_error},        {"torch", type_error},
        {"F.relu", type_error},         {"torch.zeros", type_error},
        {"BaseModel", type_error},      {"colorstr", type_error},
        {"eSEModule", name_error},      {"ArgMax", name_error},
        {"SrcVAE", name_error},         {"Conv(3, 16, 3)", name_error},
        {"os.system", name_error},      {"", name_error},
        {"nn.NoSuchLayer", attr_error}, {"nn.functional.relu", attr_error},
    };
    for (const Case& c : cases) {
        // For every case, a failed add prints nothing, registers no name and leaves the table
        // empty.
        c.expect_throw(c.text);
        Building b;
        tavex::testing::CoutCapture out;
        EXPECT_ANY_THROW(b.add(1, -1, c.text, row({})));
        EXPECT_EQ(out.text(), "") << c.text;
        EXPECT_FALSE(registered(c.text)) << c.text;
        EXPECT_TRUE(b.table.layers.empty());
    }
}

TEST(LayerConstruction, ConvRowAndTheSharedClass) {
    Building first;
    // Stride 2 with padding 1 takes the 8x8 input to 4x4, as the call below checks.
    auto layer = first.add(0, -1, "Conv", row({3, 16, 3, 2}));
    EXPECT_EQ(layer->layer_class().name(), "Layer.Conv");
    EXPECT_EQ(layer->class_name(), "Conv");
    // The registry holds one class object per name.
    EXPECT_EQ(LayerRegistry::find("Conv").get(), &layer->layer_class());
    auto& conv = dynamic_cast<ConvImpl&>(layer->module());
    EXPECT_EQ((*conv.conv->options.stride())[0], 2);
    EXPECT_EQ(layer->call(torch::randn({1, 3, 8, 8})).toTensor().sizes(), (Shape{1, 16, 4, 4}));
    EXPECT_EQ(layer->id(), 0);
    EXPECT_EQ(first.table.layers.at(0).get(), layer.get());

    // A second, independent model resolving Conv gets the same class object.
    Building second;
    auto again = second.add(3, -1, "Conv", row({3, 4, 1}));
    EXPECT_EQ(&again->layer_class(), &layer->layer_class());
}

// nn-prefixed names build LibTorch modules from keyword rows. The class name drops the prefix, and
// the full text is registered once resolved.
TEST(LayerConstruction, LibTorchModulesByNnName) {
    Building b;
    auto up = b.add(0, -1, "nn.Upsample",
                    row({kw({{"size", Value::list({8, 6})}, {"mode", "bilinear"}})}));
    EXPECT_EQ(up->layer_class().name(), "Layer.Upsample");
    EXPECT_EQ(up->class_name(), "Upsample");
    EXPECT_TRUE(registered("nn.Upsample"));
    const torch::Tensor x = torch::rand({1, 2, 4, 3});
    const torch::Tensor y = up->call(x).toTensor();
    namespace F = torch::nn::functional;
    EXPECT_TRUE(torch::equal(
        y,
        F::interpolate(
            x,
            F::InterpolateFuncOptions().size(std::vector<int64_t>{8, 6}).mode(torch::kBilinear))));

    // scale_factor 2 doubles both sides, so 4x3 becomes 8x6.
    auto doubled = b.add(1, -1, "nn.Upsample", row({kw({{"scale_factor", 2}})}));
    EXPECT_EQ(doubled->call(x).toTensor().sizes(), (Shape{1, 2, 8, 6}));

    auto conv =
        b.add(2, -1, "torch.nn.Conv2d", row({3, 4, 3, kw({{"padding", 1}, {"bias", false}})}));
    EXPECT_EQ(keys_of(conv->module()), (Keys{"weight"}));
    auto bn = b.add(3, -1, "nn.BatchNorm2d", row({4}));
    EXPECT_EQ(keys_of(bn->module()),
              (Keys{"weight", "bias", "running_mean", "running_var", "num_batches_tracked"}));
    auto lin = b.add(4, -1, "nn.Linear", row({6, 2}));
    EXPECT_EQ(keys_of(lin->module()), (Keys{"weight", "bias"}));
    // Two positional values for ReLU are more than its binding accepts, so the row is refused with
    // TypeError.
    EXPECT_THROW(b.add(5, -1, "nn.ReLU", row({true, true})), tavex::TypeError);
}

TEST(LayerConstruction, RegistrationTakesPrecedence) {
    // A name registered by the tactile blocks is reachable only once registered.
    EXPECT_THROW(LayerRegistry::resolve("TactileProbe"), NameError);
    LayerRegistry::register_class(layer_class<SPPFImpl>("TactileProbe"));
    Building b;
    auto probe = b.add(0, -1, "TactileProbe", row({4, 4}));
    EXPECT_EQ(probe->layer_class().name(), "Layer.TactileProbe");
    EXPECT_NE(dynamic_cast<SPPFImpl*>(&probe->module()), nullptr);

    // Registering a class under a name that rows already resolved replaces it for later rows.
    const auto original = LayerRegistry::resolve("Mux");
    const auto replacement = layer_class<MuxImpl>("Mux");
    LayerRegistry::register_class(replacement);
    EXPECT_EQ(&b.add(1, -1, "Mux", row({}))->layer_class(), replacement.get());
    LayerRegistry::register_class(original);
    EXPECT_EQ(&b.add(2, -1, "Mux", row({}))->layer_class(), original.get());
}

TEST(LayerConstruction, ConstructorFailurePrintsTheRowAndRethrows) {
    const std::string red = "\x1b[31m";
    const std::string end = "\x1b[0m";
    for (const auto& [input_id, shown] : std::vector<std::pair<Value, std::string>>{
             {Value::list({3, -1}), "[3, -1]"}, {Value(-1), "-1"}}) {
        Building b;
        tavex::testing::CoutCapture out;
        // The constructor failure prints one coloured line naming the id, the type and the input
        // id as given, then rethrows the same error, and the table stays empty.
        try {
            b.add(7, input_id, "Conv", row({3}));
            ADD_FAILURE();
        } catch (const tavex::TypeError& e) {
            EXPECT_STREQ(e.what(),
                         "Conv() missing 2 required positional arguments: 'c2' and 'kernel_size'");
        }
        EXPECT_EQ(out.text(),
                  red + "Error occurs at layer: 7 Conv, input layer: " + shown + "\n" + end + "\n");
        EXPECT_TRUE(b.table.layers.empty());
    }
    Building b;
    tavex::testing::CoutCapture out;
    // Activation is refused when its name is resolved, before any constructor runs, so it prints
    // nothing. The Conv with a bad activation fails inside its constructor and prints the two-line
    // message, which is why exactly two lines are expected.
    EXPECT_THROW(b.add(1, -1, "Activation", row({"relu"})), tavex::TypeError);
    EXPECT_THROW(b.add(1, -1, "Conv", row({3, 4, 3, kw({{"activation", "ReLU"}})})),
                 tavex::ValueError);
    EXPECT_EQ(out.lines().size(), 2u);  // the constructor failure only
}

// Negative ids count back over earlier rows in the order they were added. -1 is kept as it is, and
// the others become absolute ids: -3 at id 40 reaches back over 30 and 20 to 10.
TEST(LayerConstruction, InputIdsResolveAgainstEarlierRows) {
    Building b;
    b.add(10, -1, "Mux", row({}));
    b.add(20, -1, "Mux", row({}));
    b.add(30, -1, "Mux", row({}));
    EXPECT_EQ(b.add(40, -3, "Mux", row({}))->input_id(), (std::vector<int64_t>{10}));
    // -2 is two rows above this one.
    EXPECT_EQ(b.add(41, Value::list({-1, -2}), "Mux", row({}))->input_id(),
              (std::vector<int64_t>{-1, 30}));
    // The cache set gathers every referenced id other than -1: 10, 30 and the literal 0.
    EXPECT_EQ(b.add(42, -1, "Mux", row({}))->input_id(), (std::vector<int64_t>{-1}));
    EXPECT_EQ(b.add(43, Value::list({0}), "Mux", row({}))->input_id(), (std::vector<int64_t>{0}));
    EXPECT_EQ(b.table.layers_need_cache, (std::set<int64_t>{0, 10, 30}));

    Building short_one;
    short_one.add(10, -1, "Mux", row({}));
    short_one.add(20, -1, "Mux", row({}));
    try {
        // Only two rows precede this one, so -3 has no target, and the message names the
        // submodule.
        short_one.add(30, -3, "Mux", row({}), "head");
        ADD_FAILURE();
    } catch (const tavex::ValueError& e) {
        EXPECT_STREQ(e.what(), "Input id -3 is out of range of submodule head.");
    }
    EXPECT_EQ(short_one.table.layers.count(30), 1u);  // entered before its inputs were checked
    // Input ids must be integers; a string is refused with TypeError.
    EXPECT_THROW(short_one.add(31, Value::list({"a"}), "Mux", row({})), tavex::TypeError);

    // Ids are unique over the whole model, across submodules.
    auto other_sub = std::make_shared<torch::nn::Module>();
    try {
        // The table is shared across submodules, so id 20 is taken even though it was added to
        // another submodule.
        BaseLayer::init(b.table, *other_sub, "neck", 20, -1, "Mux", row({}));
        ADD_FAILURE();
    } catch (const tavex::ValueError& e) {
        EXPECT_STREQ(e.what(), "Layer id 20 already exists.");
    }
}

TEST(LayerConstruction, CallsAndParameterCounts) {
    Building b;
    auto conv = b.add(0, -1, "Conv", row({3, 16, 3}));
    // 16*3*9 = 432 convolution weights plus 16 scale and 16 shift values give 464.
    EXPECT_EQ(conv->num_parameters(), 16 * 3 * 9 + 16 + 16);  // running statistics are buffers
    auto cat = b.add(1, Value::list({-1, 0}), "Concat", row({}));
    EXPECT_EQ(cat->num_parameters(), 0);
    const torch::Tensor a = torch::ones({1, 2, 2, 2});
    const torch::Tensor c = torch::zeros({1, 1, 2, 2});
    const c10::IValue list(c10::List<torch::Tensor>({a, c}));
    // Concat joins the listed tensors on the channel axis, and Mux returns its input object
    // itself.
    EXPECT_TRUE(torch::equal(cat->call(list).toTensor(), torch::cat({a, c}, 1)));
    auto mux = b.add(2, Value::list({-1, 0}), "Mux", row({}));
    EXPECT_TRUE(mux->call(list).is(list));
}

// An in-place activation keeps writing into its input inside a network; the layer says so, which
// lets the container protect a caller's array.
TEST(LayerConstruction, InPlaceActivationsSayTheyOverwriteTheirInput) {
    Building b;
    auto relu = b.add(0, -1, "nn.ReLU", row({}));
    auto relu_inplace = b.add(1, -1, "nn.ReLU", row({kw({{"inplace", true}})}));
    auto conv = b.add(2, -1, "Conv", row({2, 2, 1}));
    // Only the explicit inplace keyword makes a freshly built ReLU report that it overwrites its
    // input.
    EXPECT_FALSE(relu->overwrites_input());
    EXPECT_TRUE(relu_inplace->overwrites_input());
    EXPECT_FALSE(conv->overwrites_input());  // its LeakyReLU acts on the convolution's output

    // initialize_weights switches the plain ReLU to in-place operation, so it now reports
    // overwriting.
    initialize_weights(*b.sub);
    EXPECT_TRUE(relu->overwrites_input());
    const torch::Tensor expected = torch::tensor({0.0f, 2.0f});
    torch::Tensor x = torch::tensor({-1.0f, 2.0f});
    // call_preserving_input gives the activated result while the caller's tensor keeps its values.
    // Plain call writes into x.
    EXPECT_TRUE(torch::equal(relu->call_preserving_input(x).toTensor(), expected));
    EXPECT_TRUE(torch::equal(x, torch::tensor({-1.0f, 2.0f})));  // the caller's tensor is untouched
    relu->call(x);                                               // inside a network: in place
    EXPECT_TRUE(torch::equal(x, expected));
}

// ---------------------------------------------------------------------------------------------
// Network utilities

TEST(NetworkUtilities, ImageToTensorLayoutsAndSharing) {
    using tavex::DType;
    using tavex::NdArray;
    // A 6x4x3 HWC byte image. Index (2*4+1)*3+c addresses row 2, column 1, channel c. The sum
    // check below needs every other byte to be zero.
    NdArray u8(DType::U8, {6, 4, 3});
    u8.ptr<uint8_t>()[(2 * 4 + 1) * 3 + 0] = 10;
    u8.ptr<uint8_t>()[(2 * 4 + 1) * 3 + 2] = 255;
    const torch::Tensor t = img_to_tensor(u8);
    ASSERT_EQ(t.sizes(), (Shape{1, 3, 6, 4}));
    EXPECT_EQ(t.scalar_type(), torch::kFloat);
    // Bytes are scaled by 1/255 into float CHW with a batch axis, so 10 becomes 10/255 and 255
    // becomes exactly 1.
    EXPECT_EQ(t[0][0][2][1].item<float>(), 10.0f / 255.0f);
    EXPECT_EQ(t[0][2][2][1].item<float>(), 1.0f);
    EXPECT_EQ(t.sum().item<float>(), 265.0f / 255.0f);

    // A 2-D image gains both a channel axis and a batch axis.
    EXPECT_EQ(img_to_tensor(NdArray(DType::U8, {6, 4})).sizes(), (Shape{1, 1, 6, 4}));
    EXPECT_EQ(img_to_tensor(NdArray(DType::U8, {2, 2, 3})).sizes(),
              (Shape{1, 2, 2, 3}));  // taken as C x H x W

    // A float CHW array is wrapped without a copy: the tensor's data pointer equals the array's.
    NdArray chw(DType::F32, {3, 6, 4});
    chw.ptr<float>()[5] = 7.5f;
    const torch::Tensor shared = img_to_tensor(chw);
    EXPECT_EQ(shared.sizes(), (Shape{1, 3, 6, 4}));
    EXPECT_EQ(shared.data_ptr(), chw.data());
    EXPECT_EQ(shared.flatten()[5].item<float>(), 7.5f);

    // Half precision is kept, and HWC is still moved to CHW.
    const torch::Tensor half = img_to_tensor(NdArray(DType::F16, {6, 4, 3}));
    EXPECT_EQ(half.scalar_type(), torch::kHalf);
    EXPECT_EQ(half.sizes(), (Shape{1, 3, 6, 4}));

    // A single-channel float Mat is likewise shared rather than copied.
    cv::Mat mat(6, 4, CV_32FC1, cv::Scalar(0.25));
    const torch::Tensor from_mat = img_to_tensor(mat);
    EXPECT_EQ(from_mat.sizes(), (Shape{1, 1, 6, 4}));
    EXPECT_EQ(from_mat.data_ptr(), static_cast<void*>(mat.data));

    const torch::Tensor from_tensor = img_to_tensor(torch::rand({3, 6, 4}));
    EXPECT_EQ(from_tensor.sizes(), (Shape{1, 3, 6, 4}));

    // A 1-D array gives IndexError, 16-bit unsigned data gives TypeError, and a tensor that
    // requires gradients gives RuntimeError.
    EXPECT_THROW(img_to_tensor(NdArray(DType::U8, {6})), tavex::IndexError);
    EXPECT_THROW(img_to_tensor(NdArray(DType::U16, {6, 4})), tavex::TypeError);
    EXPECT_THROW(img_to_tensor(torch::rand({3, 6, 4}, torch::requires_grad())),
                 tavex::RuntimeError);
}

TEST(NetworkUtilities, TensorToArrayMovesChannelsLast) {
    // Element (c, i, j) of the 3x2x4 block holds c*8 + i*4 + j. For example, i=1, j=2, c=1 gives
    // 14, which must land at flat index (1*4+2)*3+1 = 19.
    const torch::Tensor t = torch::arange(24, torch::kFloat).reshape({1, 3, 2, 4});
    const tavex::NdArray a = tensor_to_numpy(t);
    ASSERT_EQ(a.shape(), (Shape{2, 4, 3}));
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 4; ++j) {
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(a.ptr<float>()[(i * 4 + j) * 3 + c], c * 8 + i * 4 + j);
        }
    }
    // A list converts element by element. The 3-D t[0] gives the same array as the batched t, and
    // a batch of 2 is refused.
    const Value list = tensor_to_numpy(c10::IValue(c10::List<torch::Tensor>({t, t[0]})));
    ASSERT_EQ(list.items().size(), 2u);
    EXPECT_TRUE(list.items()[1].as_array().equals(a));
    EXPECT_THROW(tensor_to_numpy(torch::zeros({2, 3, 2, 4})), c10::Error);
}

TEST(NetworkUtilities, InitializeWeights) {
    torch::nn::Sequential net(Conv(3, 4, 3), torch::nn::Conv2d(torch::nn::Conv2dOptions(4, 4, 1)),
                              torch::nn::Linear(6, 5), torch::nn::ReLU(), torch::nn::LeakyReLU(),
                              torch::nn::ReLU6(), SiLU(), Hardswish(), torch::nn::Sigmoid());
    testing::randomize_batchnorms(*net);
    auto* conv2d = net[1]->as<torch::nn::Conv2dImpl>();
    const torch::Tensor weight_before = conv2d->weight.clone();
    // Batch norms are reset to scale 1 and shift 0, and biases to zero. The plain Conv2d weight
    // keeps its values.
    initialize_weights(*net);

    auto* bn = net[0]->as<ConvImpl>()->bn.get();
    EXPECT_TRUE(torch::equal(bn->weight, torch::ones(4)));
    EXPECT_TRUE(torch::equal(bn->bias, torch::zeros(4)));
    EXPECT_TRUE(torch::equal(conv2d->bias, torch::zeros(4)));
    EXPECT_TRUE(torch::equal(conv2d->weight, weight_before));
    auto* linear = net[2]->as<torch::nn::LinearImpl>();
    EXPECT_TRUE(torch::equal(linear->bias, torch::zeros(5)));
    // The bound sqrt(6/11) is the Xavier-uniform limit for 6 inputs plus 5 outputs.
    EXPECT_LE(linear->weight.abs().max().item<double>(), std::sqrt(6.0 / 11.0));
    // Indices 3 to 7 are the activations that must be switched to in-place; the Sigmoid at index 8
    // is not checked.
    for (std::size_t i = 3; i <= 7; ++i) EXPECT_TRUE(is_inplace_module(*net[i])) << i;
    EXPECT_TRUE(bn->weight.requires_grad());
}

TEST(NetworkUtilities, StateDictOrderAndFloatingConversion) {
    // Clamp is passed as the unit's activation, so its long bounds show up in the unit's state
    // dict as act.min and act.max.
    const ActivationFactory clamp = [](const Kwargs&) {
        return torch::nn::AnyModule(Clamp(Value::list({0, 0, 0}), Value::list({1, 2, 3})));
    };
    Conv unit(3, 3, 1, ConvOptions{.activation = clamp});
    EXPECT_EQ(keys_of(*unit),
              (Keys{"conv.weight", "bn.weight", "bn.bias", "bn.running_mean", "bn.running_var",
                    "bn.num_batches_tracked", "act.min", "act.max"}));
    // half converts floating tensors only. The long counter and the clamp bounds keep their type,
    // and parameters keep requires_grad.
    half(*unit);
    const StateDict sd = state_dict(*unit);
    const std::map<std::string, torch::ScalarType> expected{
        {"conv.weight", torch::kHalf},    {"bn.weight", torch::kHalf},
        {"bn.running_var", torch::kHalf}, {"bn.num_batches_tracked", torch::kLong},
        {"act.min", torch::kLong},        {"act.max", torch::kLong}};
    for (const auto& [key, tensor] : sd) {
        if (expected.count(key)) {
            EXPECT_EQ(tensor.scalar_type(), expected.at(key)) << key;
        }
    }
    EXPECT_TRUE(unit->conv->weight.requires_grad());
}

TEST(NetworkUtilities, SaveModelWritesAReadableCheckpointAtomically) {
    tavex::testing::TempDir dir;
    // The log directory does not exist yet, so saving must create it.
    const auto log_dir = dir.path() / "runs" / "exp1";
    torch::manual_seed(9);
    Conv unit(3, 4, 3);
    testing::randomize_batchnorms(*unit);
    save_model(log_dir, *unit, Value("best"));
    // The tag is embedded in the file name as checkpoint_<tag>.pth.
    const auto file = log_dir / "checkpoint_best.pth";
    ASSERT_TRUE(std::filesystem::exists(file));

    // Reads the file back as a pickled generic dict.
    auto read = [&] {
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
        return torch::pickle_load(bytes).toGenericDict();
    };
    // The dict must hold the same tensors under the same keys in state-dict order.
    auto check = [&](const StateDict& sd) {
        const auto dict = read();
        ASSERT_EQ(dict.size(), sd.size());
        std::size_t i = 0;
        for (const auto& entry : dict) {
            EXPECT_EQ(entry.key().toStringRef(), sd[i].first);
            EXPECT_TRUE(torch::equal(entry.value().toTensor(), sd[i].second)) << sd[i].first;
            ++i;
        }
    };
    check(state_dict(*unit));

    {
        // The guard is needed because an in-place add on a parameter that requires gradients is
        // refused.
        torch::NoGradGuard no_grad;
        unit->conv->weight.add_(1);
    }
    // Saving the same tag again overwrites the file, and the directory count shows no second or
    // leftover file.
    save_model(log_dir, *unit, Value("best"));
    check(state_dict(*unit));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(log_dir),
                            std::filesystem::directory_iterator()),
              1);

    // An integer tag is formatted into the name too.
    save_model(log_dir, *unit, Value(5));
    EXPECT_TRUE(std::filesystem::exists(log_dir / "checkpoint_5.pth"));
    // Tags containing separators, parent references or control characters are refused, and nothing
    // is written beside the log directory.
    for (const char* bad : {"../best", "a/b", "a\\b", "tab\there"}) {
        EXPECT_THROW(save_model(log_dir, *unit, Value(bad)), tavex::ValueError) << bad;
    }
    EXPECT_FALSE(std::filesystem::exists(log_dir.parent_path() / "checkpoint_..pth"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(log_dir),
                            std::filesystem::directory_iterator()),
              2);
}

}  // namespace
}  // namespace torchconf
