// Convolution module: padding, the convolution units and their folding, the re-parameterisable
// convolutions, the activation and attention factories, and the routing layers.
#include <gtest/gtest.h>

#include "torch_test_support.h"
#include "torchconf/base/conv.h"

namespace torchconf {
namespace {

namespace F = torch::nn::functional;
using tavex::Value;
using testing::keys_of;
using testing::prepare_for_fold_check;
using testing::shape_of;
using TSlice = torch::indexing::Slice;
using torch::indexing::None;

using Keys = std::vector<std::string>;
using Tensors = std::vector<torch::Tensor>;

// Expected state-dict names of one BatchNorm2d under a prefix: the two learnable parameters first,
// then the three buffers. This matches the order in which keys_of is expected to list them.
Keys bn_keys(const std::string& prefix) {
    return {prefix + "weight", prefix + "bias", prefix + "running_mean", prefix + "running_var",
            prefix + "num_batches_tracked"};
}

// Appends the lists in the order given. The expected key sequences are compared as whole vectors,
// so the order of the parts matters as much as their contents.
Keys concat(std::initializer_list<Keys> parts) {
    Keys out;
    for (const Keys& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Returns true as soon as one parameter still trains. A module with no parameters gives false, so
// a layer that was folded and frozen passes, and so does a layer with nothing left to train.
bool any_requires_grad(torch::nn::Module& m) {
    for (const auto& p : m.parameters()) {
        if (p.requires_grad()) return true;
    }
    return false;
}

// Reads the height entry of an explicit padding. The get succeeds only while the option holds an
// ExpandingArray<2> rather than a named padding mode.
int64_t padding_of(const torch::nn::Conv2dImpl& conv) {
    return (*c10::get<torch::ExpandingArray<2>>(conv.options.padding()))[0];
}

// Seeds the global generator before each test, so the random weights and inputs behave the same on
// every run.
class ConvTest : public ::testing::Test {
protected:
    void SetUp() override { torch::manual_seed(7); }
};

// ---------------------------------------------------------------------------------------------
// autopad

TEST(Autopad, SameSizePaddingTable) {
    // One table row: the kernel size, an optional explicit padding, the dilation, and the padding
    // autopad should return.
    struct Case {
        IntOrSeq k;
        std::optional<IntOrSeq> p;
        int64_t d;
        IntOrSeq expected;
    };
    // With no padding given, the expected values follow the dilated extent d*(k-1)+1 halved and
    // floored. For example, k=3 with d=3 gives 7 and then 3, and the rectangular {3,5} with d=2
    // gives extents 5 and 9, hence {2,4]. An even kernel of 4 gives 2.
    const std::vector<Case> cases{
        {3, std::nullopt, 1, 1},
        {5, std::nullopt, 1, 2},
        {4, std::nullopt, 1, 2},
        {3, std::nullopt, 2, 2},  // extent 5
        {3, std::nullopt, 3, 3},  // extent 7
        {IntOrSeq{3, 5}, std::nullopt, 1, IntOrSeq{1, 2}},
        {IntOrSeq{3, 5}, std::nullopt, 2, IntOrSeq{2, 4}},
        {3, 0, 1, 0},
        {3, 2, 3, 2},  // a given padding wins over the dilation
    };
    // The streamed kernel and dilation identify which table row failed.
    for (const Case& c : cases) {
        EXPECT_EQ(autopad(c.k, c.p, c.d), c.expected) << to_string(c.k) << " d=" << c.d;
    }
}

// ---------------------------------------------------------------------------------------------
// Conv, DWConv, DwPwConv

TEST_F(ConvTest, ConvWithoutBatchNormIsConvolutionThenActivation) {
    // Without batch normalisation the unit has a biased convolution and nothing to fold, so it
    // already reports itself as fused.
    Conv unit(4, 6, 3, ConvOptions{.stride = 2, .use_batchnorm = false});
    EXPECT_TRUE(unit->bn.is_empty());
    EXPECT_TRUE(unit->fused());
    EXPECT_EQ(keys_of(*unit), (Keys{"conv.weight", "conv.bias"}));

    const torch::Tensor x = torch::randn({2, 4, 7, 6});
    // The reference is built by hand from the unit's own weights: padding 1 is autopad for a
    // kernel of 3, and the default activation is LeakyReLU with slope 0.01. For H=7 with stride 2
    // the output height is (7+2-3)/2+1 = 4, and for W=6 it is 3.
    const torch::Tensor expected =
        F::leaky_relu(F::conv2d(x, unit->conv->weight,
                                F::Conv2dFuncOptions().bias(unit->conv->bias).stride(2).padding(1)),
                      F::LeakyReLUFuncOptions().negative_slope(0.01));
    const torch::Tensor y = unit(x);
    EXPECT_EQ(y.sizes(), (std::vector<int64_t>{2, 6, 4, 3}));
    EXPECT_TENSOR_NEAR(y, expected, 1e-6);

    // Fusing must leave both the key set and the output exactly as they were.
    unit->fuse();  // nothing to fold
    EXPECT_EQ(keys_of(*unit), (Keys{"conv.weight", "conv.bias"}));
    EXPECT_TENSOR_NEAR(unit(x), expected, 1e-6);
}

// Each geometry is folded in float64, so the folded and unfolded outputs can be held to 1e-10. In
// float32, rounding in the rescaled weights would swamp a tolerance that tight.
TEST_F(ConvTest, ConvFoldEqualsUnfoldedInFloat64) {
    struct Case {
        const char* name;
        int64_t c1, c2;
        IntOrSeq k;
        ConvOptions options;
    };
    const std::vector<Case> cases{
        {"3x3", 8, 12, 3, {}},
        {"stride 2", 8, 12, 3, {.stride = 2}},
        {"groups 4", 8, 12, 3, {.groups = 4}},
        {"rectangular", 8, 12, IntOrSeq{3, 5}, {}},
        {"dilation 2", 8, 12, 3, {.dilation = 2}},
        {"replicate padding", 8, 12, 3, {.padding_mode = "replicate"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The output before folding, y0, is taken first and is the reference for every check after
        // the fold.
        Conv unit(c.c1, c.c2, c.k, c.options);
        prepare_for_fold_check(*unit);
        // Before folding, the convolution has no bias. The batch norm supplies the shift, and its
        // buffers appear in the keys.
        EXPECT_EQ(keys_of(*unit), concat({{"conv.weight"}, bn_keys("bn.")}));
        const torch::Tensor x = torch::randn({2, c.c1, 9, 8}, torch::kDouble);
        const torch::Tensor y0 = unit(x);

        // Folding removes the batch norm and gives the convolution a bias that carries the
        // normalisation's shift.
        unit->fuse();
        EXPECT_EQ(keys_of(*unit), (Keys{"conv.weight", "conv.bias"}));
        EXPECT_TRUE(
            unit->conv->weight.requires_grad());  // the unit fold keeps parameters trainable
        EXPECT_TENSOR_NEAR(unit(x), y0, 1e-10);

        unit->fuse();  // a second fold changes nothing
        EXPECT_EQ(keys_of(*unit), (Keys{"conv.weight", "conv.bias"}));
        EXPECT_TENSOR_NEAR(unit(x), y0, 1e-10);
    }
}

// The reference output is taken before train() is called. The folded result must still match it,
// so the fold may not depend on batch statistics of the current mode.
TEST_F(ConvTest, FoldInTrainingModeUsesRunningStatistics) {
    Conv unit(4, 6, 3);
    prepare_for_fold_check(*unit);
    const torch::Tensor x = torch::randn({3, 4, 6, 6}, torch::kDouble);
    const torch::Tensor y_eval = unit(x);
    unit->train();
    unit->fuse();
    // Once folded there is no batch norm left, so the training mode no longer changes the forward
    // pass.
    EXPECT_TENSOR_NEAR(unit(x), y_eval, 1e-10);
}

// With a null convolution, the call builds the kernel of an identity branch: a single centre tap
// per output channel, scaled by the batch norm.
TEST_F(ConvTest, IdentityBranchKernel) {
    for (int64_t groups : {1, 2, 4}) {
        SCOPED_TRACE(groups);
        // Sixteen features for 4 groups keeps each group 4 channels wide. For groups 1 and 2 the
        // four features give group widths of 4 and 2.
        const int64_t features = groups == 4 ? 16 : 4;
        torch::nn::BatchNorm2d bn(features);
        testing::randomize_batchnorms(*bn);
        // The trailing 3 is the kernel size and groups sets the per-group input width, so the
        // identity has to be placed within each group.
        auto [kernel, bias] = get_equivalent_kernel_bias(nullptr, *bn, 3, groups);
        const int64_t input_dim = features / groups;
        ASSERT_EQ(kernel.sizes(), (std::vector<int64_t>{features, input_dim, 3, 3}));
        // 1e-5 is BatchNorm2d's default eps, so this std matches what the fold divides by.
        const torch::Tensor std = (bn->running_var + 1e-5).sqrt();
        torch::Tensor expected = torch::zeros_like(kernel);
        // Output channel i reads input column i % input_dim inside its group. For example, with 4
        // groups of 16 features, channel 5 has its tap in column 1 at the centre (1, 1).
        for (int64_t i = 0; i < features; ++i) {
            expected.index_put_({i, i % input_dim, 1, 1}, bn->weight[i] / std[i]);
        }
        EXPECT_TENSOR_NEAR(kernel, expected, 1e-6);
        // The folded bias is beta - mean * gamma / std, the shift the batch norm applies after a
        // unit identity.
        EXPECT_TENSOR_NEAR(bias, bn->bias - bn->running_mean * bn->weight / std, 1e-6);
    }
    // Called with its defaults, a null convolution is refused with a TypeError rather than folded.
    torch::nn::BatchNorm2d bn(4);
    EXPECT_THROW(get_equivalent_kernel_bias(nullptr, *bn), tavex::TypeError);
}

// A 1x1 kernel folded into a larger target size must sit in the centre tap, at k/2: 1 for k=3 and
// 2 for k=5. Every other tap must be zero.
TEST_F(ConvTest, SmallKernelIsCentredInTheFoldedKernel) {
    torch::nn::Conv2d conv(torch::nn::Conv2dOptions(3, 2, 1).bias(false));
    torch::nn::BatchNorm2d bn(2);
    testing::randomize_batchnorms(*bn);
    // The per-channel scale gamma / std is shaped {C,1,1}. After squeeze(-1) it becomes {C,1},
    // which broadcasts across the input-channel axis of weight[:, :, 0, 0].
    const torch::Tensor t = (bn->weight / (bn->running_var + 1e-5).sqrt()).reshape({-1, 1, 1});
    for (int64_t k : {3, 5}) {
        SCOPED_TRACE(k);
        auto [kernel, bias] = get_equivalent_kernel_bias(conv.get(), *bn, k);
        ASSERT_EQ(kernel.sizes(), (std::vector<int64_t>{2, 3, k, k}));
        const int64_t c = k / 2;
        EXPECT_TENSOR_NEAR(kernel.index({TSlice(), TSlice(), c, c}),
                           conv->weight.index({TSlice(), TSlice(), 0, 0}) * t.squeeze(-1), 1e-6);
        // Zeroing the checked centre and summing absolute values proves every other tap is exactly
        // zero.
        kernel.index_put_({TSlice(), TSlice(), c, c}, 0);
        EXPECT_EQ(kernel.abs().sum().item<double>(), 0.0);
    }
}

// The group count is the gcd of the channel counts. gcd(16,16)=16 gives a pure depthwise 16x1
// kernel, and gcd(16,24)=8 gives 24 filters each reading 16/8 = 2 input channels.
TEST_F(ConvTest, DWConvTakesGroupsFromTheGcdAndIsAConv) {
    DWConv same(16, 16, 3);
    EXPECT_EQ(same->conv->options.groups(), 16);
    EXPECT_EQ(shape_of(*same, "conv.weight"), (std::vector<int64_t>{16, 1, 3, 3}));
    DWConv wider(16, 24, 3);
    EXPECT_EQ(wider->conv->options.groups(), 8);
    EXPECT_EQ(shape_of(*wider, "conv.weight"), (std::vector<int64_t>{24, 2, 3, 3}));

    ConvImpl* as_conv = wider.get();  // a DWConv is a Conv, with its fold
    prepare_for_fold_check(*as_conv);
    const torch::Tensor x = torch::randn({1, 16, 5, 5}, torch::kDouble);
    const torch::Tensor y0 = wider(x);
    // Afterwards only a biased convolution remains, showing the inherited unit fold ran on the
    // DWConv.
    fuse_all(*wider);
    EXPECT_EQ(keys_of(*wider), (Keys{"conv.weight", "conv.bias"}));
    EXPECT_TENSOR_NEAR(wider(x), y0, 1e-10);
}

// The depthwise unit uses one group per input channel, giving a {16,1,3,3} kernel. The pointwise
// unit is a 1x1 map from 16 to 32 channels. Stride 2 with padding 1 takes 8 down to (8+2-3)/2+1 =
// 4.
TEST_F(ConvTest, DwPwConvIsDepthwiseThenPointwise) {
    conv::DwPwConv layer(16, 32, DwPwConvOptions{.kernel_size = 3, .stride = 2});
    EXPECT_EQ(keys_of(*layer), concat({{"conv_dw.conv.weight"},
                                       bn_keys("conv_dw.bn."),
                                       {"conv_pw.conv.weight"},
                                       bn_keys("conv_pw.bn.")}));
    EXPECT_EQ(shape_of(*layer, "conv_dw.conv.weight"), (std::vector<int64_t>{16, 1, 3, 3}));
    EXPECT_EQ(shape_of(*layer, "conv_pw.conv.weight"), (std::vector<int64_t>{32, 16, 1, 1}));
    // Only the pointwise unit has an activation.
    EXPECT_TRUE(layer->conv_dw->act.ptr<torch::nn::IdentityImpl>());
    EXPECT_TRUE(layer->conv_pw->act.ptr<torch::nn::LeakyReLUImpl>());
    EXPECT_EQ(layer(torch::randn({1, 16, 8, 8})).sizes(), (std::vector<int64_t>{1, 32, 4, 4}));
}

// ---------------------------------------------------------------------------------------------
// RepConv, RepConv2

TEST_F(ConvTest, RepConvBranchesAndKeys) {
    // The default layer pairs a 3x3 branch (padding 1) with a 1x1 branch (padding 0), followed by
    // an in-place SiLU.
    RepConv layer(16, 32);
    EXPECT_EQ(padding_of(*layer->conv1->conv), 1);
    EXPECT_EQ(padding_of(*layer->conv1x1->conv), 0);
    EXPECT_TRUE(layer->act.ptr<SiLUImpl>()->inplace());
    const Keys unfused = concat({{"conv1.conv.weight"},
                                 bn_keys("conv1.bn."),
                                 {"conv1x1.conv.weight"},
                                 bn_keys("conv1x1.bn.")});
    EXPECT_EQ(keys_of(*layer), unfused);
    EXPECT_EQ(shape_of(*layer, "conv1.conv.weight"), (std::vector<int64_t>{32, 16, 3, 3}));
    EXPECT_EQ(shape_of(*layer, "conv1x1.conv.weight"), (std::vector<int64_t>{32, 16, 1, 1}));
    EXPECT_EQ(keys_of(*RepConv(16, 32, RepConvOptions{.branches = 2})),
              unfused);  // branches has no effect

    // With padding 0 the second branch takes the full kernel size, so both branches lose two
    // pixels per axis: 7x6 becomes 5x4.
    RepConv unpadded(16, 32, RepConvOptions{.padding = 0});
    EXPECT_EQ(shape_of(*unpadded, "conv1x1.conv.weight"), (std::vector<int64_t>{32, 16, 3, 3}));
    EXPECT_EQ(unpadded(torch::randn({1, 16, 7, 6})).sizes(), (std::vector<int64_t>{1, 32, 5, 4}));

    // forward_fuse needs the fused convolution, which does not exist before fuse(), so the call is
    // refused with AttributeError.
    EXPECT_THROW(layer->forward_fuse(torch::randn({1, 16, 4, 4})), tavex::AttributeError);
    // After fusing, only one convolution of the main kernel size remains, and it is frozen, unlike
    // the Conv unit fold.
    layer->fuse();
    EXPECT_EQ(keys_of(*layer), (Keys{"conv.weight", "conv.bias"}));
    EXPECT_EQ(shape_of(*layer, "conv.weight"), (std::vector<int64_t>{32, 16, 3, 3}));
    EXPECT_FALSE(any_requires_grad(*layer));
}

// The skip batch norm exists only when input and output widths match and the stride is 1, and its
// keys come first. The branches option sets how many conv3x3 units are built, two by default.
TEST_F(ConvTest, RepConv2IdentityBranchOnlyWhenShapesAgree) {
    const Keys skip = bn_keys("branch_skip.");
    const Keys unit0 = concat({{"conv3x3.0.conv.weight"}, bn_keys("conv3x3.0.bn.")});
    const Keys unit1 = concat({{"conv3x3.1.conv.weight"}, bn_keys("conv3x3.1.bn.")});
    const Keys unit2 = concat({{"conv3x3.2.conv.weight"}, bn_keys("conv3x3.2.bn.")});
    const Keys one = concat({{"conv1x1.conv.weight"}, bn_keys("conv1x1.bn.")});
    EXPECT_EQ(keys_of(*RepConv2(16, 16)), concat({skip, unit0, unit1, one}));
    EXPECT_EQ(keys_of(*RepConv2(16, 32)), concat({unit0, unit1, one}));
    EXPECT_EQ(keys_of(*RepConv2(16, 16, RepConv2Options{.stride = 2})),
              concat({unit0, unit1, one}));
    EXPECT_EQ(keys_of(*RepConv2(16, 16, RepConv2Options{.branches = 3})),
              concat({skip, unit0, unit1, unit2, one}));
}

// Every folding path of the re-parameterisable convolutions: the folded layer equals the branches.
TEST_F(ConvTest, ReparameterisedFoldEqualsBranchesInFloat64) {
    using Factory = std::function<std::shared_ptr<torch::nn::Module>()>;
    // The factory returns the base module pointer, so RepConv and RepConv2 cases share one loop.
    struct Case {
        const char* name;
        int64_t c1;
        Factory make;
    };
    const std::vector<Case> cases{
        {"RepConv", 8, [] { return RepConv(8, 12).ptr(); }},
        {"RepConv stride 2", 8, [] { return RepConv(8, 12, RepConvOptions{.stride = 2}).ptr(); }},
        {"RepConv groups 2, k 5", 8,
         [] { return RepConv(8, 8, RepConvOptions{.kernel_size = 5, .groups = 2}).ptr(); }},
        {"RepConv padding 0", 8, [] { return RepConv(8, 8, RepConvOptions{.padding = 0}).ptr(); }},
        {"RepConv even kernel, padding 0", 8,
         [] { return RepConv(8, 8, RepConvOptions{.kernel_size = 4, .padding = 0}).ptr(); }},
        {"RepConv sigmoid activation", 8,
         [] { return RepConv(8, 8, RepConvOptions{.activation = "sigmoid"}).ptr(); }},
        {"RepConv2 identity branch", 8, [] { return RepConv2(8, 8).ptr(); }},
        {"RepConv2 identity, groups 4", 8,
         [] { return RepConv2(8, 8, RepConv2Options{.groups = 4}).ptr(); }},
        {"RepConv2 1x1 identity", 8,
         [] { return RepConv2(8, 8, RepConv2Options{.kernel_size = 1}).ptr(); }},
        {"RepConv2 branches 1", 8,
         [] { return RepConv2(8, 8, RepConv2Options{.branches = 1}).ptr(); }},
        {"RepConv2 branches 3", 8,
         [] { return RepConv2(8, 8, RepConv2Options{.branches = 3}).ptr(); }},
        {"RepConv2 stride 2, no identity", 8,
         [] { return RepConv2(8, 12, RepConv2Options{.stride = 2}).ptr(); }},
        {"RepConv2 depthwise stride 2", 8,
         [] {
             return RepConv2(8, 8, RepConv2Options{.stride = 2, .groups = 8, .activation = nullptr})
                 .ptr();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is folded once from evaluation mode and once from training mode. Both must
        // reproduce the output taken before folding.
        for (bool fold_in_training : {false, true}) {
            auto layer = c.make();
            prepare_for_fold_check(*layer);
            const torch::Tensor x = torch::randn({2, c.c1, 9, 8}, torch::kDouble);
            // fuse() is reached through the Fusable interface. forward belongs to each class, so
            // run dispatches by concrete type.
            auto* callable = dynamic_cast<Fusable*>(layer.get());
            ASSERT_NE(callable, nullptr);
            auto run = [&] {
                if (auto* r = dynamic_cast<RepConvImpl*>(layer.get())) return r->forward(x);
                return dynamic_cast<RepConv2Impl*>(layer.get())->forward(x);
            };
            const torch::Tensor y0 = run();
            // Training mode is set only for the fold itself. eval() afterwards keeps the
            // comparison on the deterministic path.
            if (fold_in_training) layer->train();
            callable->fuse();
            layer->eval();
            const Keys keys = keys_of(*layer);
            // The last two keys must be the fused pair, and the size check shows that nothing else
            // survives the fold.
            EXPECT_EQ(Keys(keys.end() - 2, keys.end()), (Keys{"conv.weight", "conv.bias"}));
            EXPECT_EQ(keys.size(), 2u);
            EXPECT_FALSE(any_requires_grad(*layer));
            EXPECT_TENSOR_NEAR(run(), y0, 1e-10);
            // A second fuse on an already folded layer must leave the output unchanged.
            callable->fuse();
            EXPECT_TENSOR_NEAR(run(), y0, 1e-10);
        }
    }
}

// With zero kxk branches there is nothing to fold the other branches into.
TEST_F(ConvTest, RepConv2WithoutKxKBranchRunsButDoesNotFold) {
    RepConv2 layer(8, 8, RepConv2Options{.branches = 0, .activation = nullptr});
    prepare_for_fold_check(*layer);
    const torch::Tensor x = torch::randn({1, 8, 5, 5}, torch::kDouble);
    const torch::Tensor y0 = layer(x);
    // Before any fold, the output is the sum of the 1x1 unit and the skip batch norm; the
    // activation is given as nullptr.
    EXPECT_TENSOR_NEAR(y0, layer->conv1x1(x) + layer->branch_skip(x), 1e-12);
    const Keys before = keys_of(*layer);
    // The failing fold must not half-apply. Keys, the fused flag and the exact output (tolerance
    // 0) stay as before.
    EXPECT_THROW(layer->fuse(), tavex::IndexError);
    EXPECT_EQ(keys_of(*layer), before);
    EXPECT_FALSE(layer->fused());
    EXPECT_TENSOR_NEAR(layer(x), y0, 0.0);
}

// ---------------------------------------------------------------------------------------------
// Activation and attention

TEST(ActivationFactory, NamesInplaceFlagsAndDroppedParameters) {
    // Passing dim to activations that take no such option shows that unused parameters are dropped
    // without error.
    const Kwargs dim1{{"dim", Value(1)}};
    struct Case {
        ActivationSpec name;
        bool inplace;
        Kwargs params;
        std::function<bool(torch::nn::AnyModule&)> check;
    };
    // Builds a checker that casts the module to T and then applies an optional predicate. A module
    // of another type fails the check.
    auto is = []<class T>(std::function<bool(T&)> pred = [](T&) { return true; }) {
        return [pred](torch::nn::AnyModule& m) {
            auto p = std::dynamic_pointer_cast<T>(m.ptr());
            return p && pred(*p);
        };
    };
    // The in-place flag is honoured by relu and silu. The leakyrelu row expects the in-place
    // option to be set and the slope to be 0.01 even though false is passed. Softmax and argmax
    // without dim keep an empty dim.
    const std::vector<Case> cases{
        {nullptr, true, {}, is.operator()<torch::nn::IdentityImpl>()},
        {"identity", true, {{"anything", Value(3)}}, is.operator()<torch::nn::IdentityImpl>()},
        {"sigmoid", true, dim1, is.operator()<torch::nn::SigmoidImpl>()},
        {"tanh", true, dim1, is.operator()<torch::nn::TanhImpl>()},
        {"relu", false, dim1,
         is.operator()<torch::nn::ReLUImpl>([](auto& m) { return !m.options.inplace(); })},
        {"relu", true, {}, is.operator()<torch::nn::ReLUImpl>([](auto& m) {
             return m.options.inplace();
         })},
        {"leakyrelu", false, dim1, is.operator()<torch::nn::LeakyReLUImpl>([](auto& m) {
             return m.options.inplace() && m.options.negative_slope() == 0.01;
         })},
        {"silu", false, {}, is.operator()<SiLUImpl>([](auto& m) { return !m.inplace(); })},
        {"silu", true, dim1, is.operator()<SiLUImpl>([](auto& m) { return m.inplace(); })},
        {"softmax", true, {}, is.operator()<SoftmaxImpl>([](auto& m) { return !m.dim; })},
        {"logsoftmax", true, dim1,
         is.operator()<LogSoftmaxImpl>([](auto& m) { return m.dim == 1; })},
        {"argmax", true, {}, is.operator()<ArgMaxImpl>([](auto& m) { return !m.dim; })},
        {"clamp", true, {}, is.operator()<ClampImpl>()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(tavex::py_str(c.name.name()));
        torch::nn::AnyModule m = Activation(c.name, c.inplace, c.params);
        EXPECT_TRUE(c.check(m));
    }
    const torch::Tensor x = torch::randn({2, 3});
    // Identity ignores any keyword it is given and returns its input unchanged.
    EXPECT_TRUE(torch::equal(Activation("identity", true, {{"x", Value(1)}}).forward(x), x));

    // A factory stands for Python's callable: it gets the parameters alone.
    Kwargs seen;
    // A callable receives only the parameter list, not the in-place flag, so seen ends up holding
    // the single dim entry.
    const ActivationFactory factory = [&](const Kwargs& params) {
        seen = params;
        return torch::nn::AnyModule(torch::nn::Tanh());
    };
    EXPECT_TRUE(Activation(factory, true, dim1).ptr<torch::nn::TanhImpl>());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "dim");
}

TEST(ActivationFactory, SoftmaxArgmaxAndClampCompute) {
    torch::manual_seed(3);
    const torch::Tensor x = torch::randn({2, 4, 3, 5});
    // softmax2d normalises across channels, so summing over dimension 1 gives ones at every batch
    // and pixel position.
    const torch::Tensor s = Activation("softmax2d").forward(x);
    EXPECT_TENSOR_NEAR(s.sum(1), torch::ones({2, 3, 5}), 1e-6);
    EXPECT_TENSOR_NEAR(Activation("softmax").forward(x), s, 0.0);  // implicit dim 1 on 4-D input
    // The 2-D variants fix their own axis and reject a dim keyword with TypeError.
    EXPECT_THROW(Activation("softmax2d", true, {{"dim", Value(2)}}), tavex::TypeError);
    EXPECT_THROW(Activation("argmax2d", true, {{"dim", Value(2)}}), tavex::TypeError);

    // argmax2d returns the long index of the largest channel at each pixel, dropping the channel
    // axis.
    const torch::Tensor idx = Activation("argmax2d").forward(x);
    EXPECT_EQ(idx.sizes(), (std::vector<int64_t>{2, 3, 5}));
    EXPECT_EQ(idx.scalar_type(), torch::kLong);
    EXPECT_TRUE(torch::equal(idx, std::get<1>(x.max(1))));
    // Without dim, argmax works on the flattened tensor and returns a scalar index into flatten().
    const torch::Tensor flat = Activation("argmax").forward(x);
    EXPECT_EQ(flat.dim(), 0);
    EXPECT_EQ(x.flatten()[flat.item<int64_t>()].item<float>(), x.max().item<float>());

    // Per-channel integer bounds are saved parameters of shape [1, C, 1, 1].
    torch::nn::AnyModule clamp = Activation(
        "clamp", true, {{"min", Value::list({0, 0, 0})}, {"max", Value::list({1, 2, 3})}});
    // The bounds are stored under the keys min and max but do not train.
    auto& c = *clamp.ptr<ClampImpl>();
    EXPECT_EQ(keys_of(c), (Keys{"min", "max"}));
    EXPECT_EQ(c.min_tensor.scalar_type(), torch::kLong);
    EXPECT_EQ(c.max_tensor.sizes(), (std::vector<int64_t>{1, 3, 1, 1}));
    EXPECT_FALSE(c.min_tensor.requires_grad());
    // Every element is 5 except channel 1's first pixel, which is -4. Clamping to [0, {1,2,3}]
    // gives channel 0 as 1,1, channel 1 as 0,2 and channel 2 as 3,3. The float input stays float
    // despite the long bounds.
    const torch::Tensor wide = torch::full({1, 3, 1, 2}, 5.0f).index_put_({0, 1, 0, 0}, -4.0f);
    const torch::Tensor clamped = clamp.forward(wide);
    EXPECT_EQ(clamped.scalar_type(), torch::kFloat);
    EXPECT_TRUE(
        torch::equal(clamped, torch::tensor({1.f, 1.f, 0.f, 2.f, 3.f, 3.f}).reshape({1, 3, 1, 2})));

    // A float list makes the bounds float. The scalar max is also shaped [1,1,1,1], so it
    // broadcasts like a one-channel list.
    ClampImpl mixed(Value::list({0.0}), Value(6));
    EXPECT_EQ(mixed.min_tensor.scalar_type(), torch::kFloat);
    EXPECT_EQ(mixed.min_tensor.sizes(), (std::vector<int64_t>{1, 1, 1, 1}));
    EXPECT_EQ(mixed.max_tensor.sizes(), (std::vector<int64_t>{1, 1, 1, 1}));

    // With no bounds nothing is saved, and the clamp limits values to [0, 1]: -1 becomes 0 and 2
    // becomes 1.
    ClampImpl plain;
    EXPECT_TRUE(keys_of(plain).empty());
    EXPECT_TRUE(torch::equal(plain.forward(torch::tensor({-1.f, 0.5f, 2.f})),
                             torch::tensor({0.f, 0.5f, 1.f})));
}

// Only the listed lower-case names are accepted. Capitalised class names and non-string values are
// refused with a ValueError that repeats the allowed list and the value shown as text.
TEST(ActivationFactory, UnknownNamesAreRefused) {
    const std::string prefix =
        "Activation should be callable/sigmoid/softmax/logsoftmax/tanh/argmax/argmax2d/clamp/None; "
        "got ";
    for (const auto& [name, shown] : std::vector<std::pair<Value, std::string>>{
             {Value("ReLU"), "ReLU"}, {Value("LeakyReLU"), "LeakyReLU"}, {Value(5), "5"}}) {
        try {
            Activation(ActivationSpec(name));
            ADD_FAILURE() << "no error for " << shown;
        } catch (const tavex::ValueError& e) {
            EXPECT_EQ(e.what(), prefix + shown);
        }
    }
}

TEST(AttentionFactory, NamesAndWidths) {
    const torch::Tensor x = torch::randn({1, 64, 2, 2});
    // A None-valued spec yields an identity module.
    EXPECT_TRUE(torch::equal(Attention(Value()).forward(x), x));
    torch::nn::AnyModule se = Attention("se", {{"c1", Value(64)}});
    // With c1 of 64, the first squeeze convolution of SE maps 64 channels down to 4.
    EXPECT_EQ(shape_of(*se.ptr(), "channel_se.1.weight"), (std::vector<int64_t>{4, 64, 1, 1}));
    torch::nn::AnyModule scse = Attention("scse", {{"c1", Value(64)}, {"reduction", Value(8)}});
    // An explicit reduction of 8 takes the 64 channels down to 64/8 = 8.
    EXPECT_EQ(shape_of(*scse.ptr(), "cSE.1.weight"), (std::vector<int64_t>{8, 64, 1, 1}));
    // eSEModule exists as a class but the factory still refuses the name ese.
    try {
        Attention("ese", {{"c1", Value(64)}});
        ADD_FAILURE();
    } catch (const tavex::ValueError& e) {
        EXPECT_STREQ(e.what(), "Attention ese is not implemented");
    }
    // The channel count has no default, so omitting c1 is a TypeError.
    EXPECT_THROW(Attention("se"), tavex::TypeError);  // c1 is required
}

TEST(AttentionLayers, KeysAndGatedOutputs) {
    torch::manual_seed(5);
    SEModule se(64);
    // Only indices 1 and 3 of the SE sequence hold weights. eSE has a single bias-free 64-to-64
    // convolution, and SCSE adds a one-channel spatial convolution.
    EXPECT_EQ(keys_of(*se), (Keys{"channel_se.1.weight", "channel_se.1.bias", "channel_se.3.weight",
                                  "channel_se.3.bias"}));
    EXPECT_EQ(shape_of(*se, "channel_se.3.weight"), (std::vector<int64_t>{64, 4, 1, 1}));
    eSEModule ese(64);
    EXPECT_EQ(keys_of(*ese), (Keys{"channel_ese.1.weight"}));
    EXPECT_EQ(shape_of(*ese, "channel_ese.1.weight"), (std::vector<int64_t>{64, 64, 1, 1}));
    SCSEModule scse(64);
    EXPECT_EQ(keys_of(*scse), (Keys{"cSE.1.weight", "cSE.1.bias", "cSE.3.weight", "cSE.3.bias",
                                    "sSE.0.weight", "sSE.0.bias"}));
    EXPECT_EQ(shape_of(*scse, "sSE.0.weight"), (std::vector<int64_t>{1, 64, 1, 1}));

    // The gates computed by hand from the saved weights.
    const torch::Tensor x = torch::randn({2, 64, 3, 4});
    // Global average pooling per channel, with dimensions kept, so the gate broadcasts back over
    // every pixel.
    const torch::Tensor pooled = x.mean({2, 3}, true);
    // Applies a saved 1x1 convolution by key name, so the gates use exactly the module's weights.
    // An empty bias name means no bias.
    auto conv1x1 = [](const torch::Tensor& in, const torch::nn::Module& m, const std::string& w,
                      const std::string& b) {
        const auto params = m.named_parameters();
        return F::conv2d(in, params[w],
                         F::Conv2dFuncOptions().bias(b.empty() ? torch::Tensor() : params[b]));
    };
    // SE gate: sigmoid(conv(relu(conv(pooled)))), one value per channel.
    const torch::Tensor g_se = torch::sigmoid(
        conv1x1(torch::relu(conv1x1(pooled, *se, "channel_se.1.weight", "channel_se.1.bias")), *se,
                "channel_se.3.weight", "channel_se.3.bias"));
    EXPECT_TENSOR_NEAR(se(x), x * g_se, 1e-6);
    EXPECT_TENSOR_NEAR(ese(x),
                       x * torch::sigmoid(conv1x1(pooled, *ese, "channel_ese.1.weight", "")), 1e-6);
    const torch::Tensor g_c =
        torch::sigmoid(conv1x1(torch::relu(conv1x1(pooled, *scse, "cSE.1.weight", "cSE.1.bias")),
                               *scse, "cSE.3.weight", "cSE.3.bias"));
    const torch::Tensor g_s = torch::sigmoid(conv1x1(x, *scse, "sSE.0.weight", "sSE.0.bias"));
    // SCSE adds the channel-gated and the pixel-gated copies of the input.
    EXPECT_TENSOR_NEAR(scse(x), x * g_c + x * g_s, 1e-6);

    // Each output is the input times a gate, so a zero input must give an exact zero whatever the
    // weights.
    const torch::Tensor zero = torch::zeros({1, 64, 2, 2});
    for (torch::Tensor y : {se(zero), ese(zero), scse(zero)}) EXPECT_TRUE(torch::equal(y, zero));
}

// ---------------------------------------------------------------------------------------------
// Routing layers

torch::Tensor channels(std::vector<float> values) {
    // Each of the n channels is filled with its own constant over a 2x2 image, so one pixel
    // identifies the channel.
    const auto n = static_cast<int64_t>(values.size());
    return torch::tensor(values).reshape({1, n, 1, 1}).expand({1, n, 2, 2}).contiguous();
}

std::vector<float> channel_values(const torch::Tensor& t) {
    // Reads pixel (0, 0) of each channel of the first image. data_ptr<float> requires a float
    // tensor.
    const torch::Tensor firsts = t.index({0, TSlice(), 0, 0}).contiguous();
    return std::vector<float>(firsts.data_ptr<float>(), firsts.data_ptr<float>() + firsts.numel());
}

// Each input is split into the given number of equal chunks along the dimension, and the chunks
// are interleaved input by input. With groups 2, a gives [0,1] and [2,3], b gives [10] and [11],
// and the result is [0,1,10,2,3,11].
TEST(RoutingLayers, GroupConcatInterleavesGroups) {
    const torch::Tensor a = channels({0, 1, 2, 3});
    const torch::Tensor b = channels({10, 11});
    EXPECT_EQ(channel_values(GroupConcat(1, 2)(Tensors{a, b})),
              (std::vector<float>{0, 1, 10, 2, 3, 11}));
    // One group means no split, which is the same as plain concatenation.
    EXPECT_TRUE(torch::equal(GroupConcat(1, 1)(Tensors{a, b}), Concat(1)(Tensors{a, b})));
    // Along the rows: each input's rows split in two.
    const torch::Tensor c = channels({20, 21, 22, 23});
    // Split along the rows, each two-row input gives single rows that alternate between a and c.
    EXPECT_TRUE(torch::equal(
        GroupConcat(2, 2)(Tensors{a, c}),
        torch::cat({a.narrow(2, 0, 1), c.narrow(2, 0, 1), a.narrow(2, 1, 1), c.narrow(2, 1, 1)},
                   2)));
}

TEST(RoutingLayers, GroupConcatRefusals) {
    try {
        // The second input has 3 channels, which 2 groups cannot divide. The message repeats its
        // size in Python's torch.Size form.
        GroupConcat(1,
                    2)(Tensors{channels({0, 1}), channels({0, 1, 2}), channels({0, 1, 2, 3, 4})});
        ADD_FAILURE();
    } catch (const tavex::AssertionError& e) {
        EXPECT_STREQ(e.what(),
                     "Size of tensor torch.Size([1, 3, 2, 2]) is not divisible by groups 2");
    }
    GroupConcat layer(1, 2);
    // forward_value takes a list only. A tuple of the same tensors is refused with a Python-style
    // type message.
    const c10::IValue tuple = c10::ivalue::Tuple::create({channels({0, 1}), channels({2, 3})});
    try {
        layer->forward_value(tuple);
        ADD_FAILURE();
    } catch (const tavex::TypeError& e) {
        EXPECT_STREQ(e.what(), "type of argument \"x\" must be list; got tuple instead");
    }
    // Zero groups would divide by zero and is reported as ZeroDivisionError.
    EXPECT_THROW(GroupConcat(1, 0)(Tensors{channels({0, 1})}), tavex::ZeroDivisionError);
}

// Slicing on channels follows Python rules: a missing stop runs to the end, and negative bounds
// count from the end. Slice(1, -1) on five channels keeps 1 to 3.
TEST(RoutingLayers, SliceKeepsChannelRanges) {
    const torch::Tensor x = channels({0, 1, 2, 3, 4});
    EXPECT_EQ(channel_values(Slice(0, std::nullopt, 2)(x)), (std::vector<float>{0, 2, 4}));
    const torch::Tensor last = Slice(-1, std::nullopt)(x);
    EXPECT_EQ(last.sizes(), (std::vector<int64_t>{1, 1, 2, 2}));
    EXPECT_EQ(channel_values(last), (std::vector<float>{4}));
    EXPECT_EQ(channel_values(Slice(1, -1)(x)), (std::vector<float>{1, 2, 3}));
}

TEST(RoutingLayers, FocusStacksTheFourSubsamplings) {
    const torch::Tensor x = torch::arange(48, torch::kFloat).reshape({1, 3, 4, 4});
    // The arange input encodes each element as c*16 + row*4 + col, so every output value reveals
    // where it came from.
    const torch::Tensor s = FocusImpl::space_to_depth(x);
    ASSERT_EQ(s.sizes(), (std::vector<int64_t>{1, 12, 2, 2}));
    // Block q (0..3) holds rows starting at (0, 1, 0, 1)[q] and columns at (0, 0, 1, 1)[q].
    const int row0[4] = {0, 1, 0, 1};
    const int col0[4] = {0, 0, 1, 1};
    // For example, q=1, c=0, i=0, j=0 reads row 1, column 0, value 4, and it must appear at output
    // channel 3.
    for (int q = 0; q < 4; ++q) {
        for (int c = 0; c < 3; ++c) {
            for (int i = 0; i < 2; ++i) {
                for (int j = 0; j < 2; ++j) {
                    const float expected =
                        static_cast<float>(c * 16 + (row0[q] + 2 * i) * 4 + col0[q] + 2 * j);
                    EXPECT_EQ(s[0][q * 3 + c][i][j].item<float>(), expected) << q << c << i << j;
                }
            }
        }
    }
    // The twelve channels are 4 subsamplings times 3 input channels, and the unit reduces them to
    // 8 with a 1x1 kernel.
    Focus focus(3, 8);
    EXPECT_EQ(shape_of(*focus, "conv.conv.weight"), (std::vector<int64_t>{8, 12, 1, 1}));
    EXPECT_EQ(focus(x).sizes(), (std::vector<int64_t>{1, 8, 2, 2}));
    // An odd height gives subsamplings of different heights, which cannot be stacked.
    EXPECT_THROW(focus(torch::zeros({1, 3, 5, 4})), c10::Error);  // odd rows
}

TEST(RoutingLayers, MuxPassesTheSameListAndDemuxPicks) {
    c10::List<torch::Tensor> list({channels({1}), channels({2}), channels({3})});
    const c10::IValue bundle(list);
    // Mux hands back the very same IValue, not a copy of the list.
    EXPECT_TRUE(Mux()->forward(bundle).is(bundle));
    // Demux indexes like Python: -1 is the last entry, and 3 is past the end of three items.
    EXPECT_EQ(channel_values(Demux(-1)->forward(bundle).toTensor()), (std::vector<float>{3}));
    EXPECT_EQ(channel_values(Demux(1)->forward(bundle).toTensor()), (std::vector<float>{2}));
    EXPECT_THROW(Demux(3)->forward(bundle), tavex::IndexError);
}

TEST(LayerProtocol, FuseLeavesNetworksWithoutFoldableUnitsAlone) {
    // SE and Clamp have no batch norm to fold, so the whole state dict must come back unchanged
    // after fuse_all.
    torch::nn::Sequential net(SEModule(8, 2), Clamp(Value::list({0, 0}), Value::list({1, 1})));
    const testing::StateDictCopy before(*net);
    fuse_all(*net);
    EXPECT_TRUE(before.same_as(*net));
}

}  // namespace
}  // namespace torchconf
