// Block module: bottleneck, cross-stage and pyramid-pooling blocks, depthwise and inverted
// re-parameterised blocks, the marker-lattice head, the Gaussian blur and the difference block.
#include <gtest/gtest.h>

#include "torch_test_support.h"
#include "torchconf/base/block.h"

namespace torchconf {
namespace {

namespace F = torch::nn::functional;
using tavex::Value;
using testing::keys_of;
using testing::prepare_for_fold_check;
using testing::shape_of;
using TSlice = torch::indexing::Slice;

using Keys = std::vector<std::string>;
using Shape = std::vector<int64_t>;

// The keys of a Conv with batch norm under `prefix`.
Keys conv_keys(const std::string& prefix) {
    // The order matters: tests compare these lists with keys_of by vector equality, so the conv
    // weight comes first and batch norm's five entries follow in exactly this order.
    return {prefix + "conv.weight",    prefix + "bn.weight",
            prefix + "bn.bias",        prefix + "bn.running_mean",
            prefix + "bn.running_var", prefix + "bn.num_batches_tracked"};
}

// Joins the lists in the order given; an empty list of parts gives an empty list.
Keys concat(std::initializer_list<Keys> parts) {
    Keys out;
    for (const Keys& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Fixture for the block tests; tests written with TEST instead of TEST_F set their own seed.
class BlockTest : public ::testing::Test {
protected:
    // A fixed seed makes the random inputs and initial weights the same on every run, so the shape
    // and value checks never depend on chance.
    void SetUp() override { torch::manual_seed(11); }
};

// ---------------------------------------------------------------------------------------------
// Bottleneck, cross-stage and pyramid pooling

TEST_F(BlockTest, BottleneckAddsItsInputOnlyWhenShapesAgree) {
    const torch::Tensor x = torch::randn({1, 8, 5, 5});
    BottleneckC2 same(8, 8);
    // eval() keeps batch norm on its running statistics, so the layer calls inside each
    // expectation compute the same thing the block computes in its own forward pass.
    same->eval();
    EXPECT_TRUE(same->shortcut);
    // With equal input and output widths the shortcut is on, so the block's output is x plus
    // cv2(cv1(x)).
    EXPECT_TENSOR_NEAR(same(x), x + same->cv2(same->cv1(x)), 1e-6);

    BottleneckC2 narrower(8, 4);
    narrower->eval();
    EXPECT_FALSE(narrower->shortcut);
    // No addition happens here, so both sides run the same operations and the tolerance can be
    // exactly zero.
    EXPECT_TENSOR_NEAR(narrower(x), narrower->cv2(narrower->cv1(x)), 0.0);
    EXPECT_FALSE(BottleneckC2(8, 8, BottleneckC2Options{.shortcut = false})->shortcut);

    EXPECT_EQ(shape_of(*BottleneckC2(4, 3), "cv1.conv.weight"),
              (Shape{1, 4, 3, 3}));  // int(3 * 0.5) = 1
    // With kernel_size {1, 5}, cv2 gets a 5x5 kernel. Its input width is int(4 * 0.5) = 2, which
    // gives the weight shape {4, 2, 5, 5}.
    EXPECT_EQ(shape_of(*BottleneckC2(4, 4, BottleneckC2Options{.kernel_size = {1, 5}}),
                       "cv2.conv.weight"),
              (Shape{4, 2, 5, 5}));
}

TEST_F(BlockTest, CrossStageKeysAndWidths) {
    C2 c2(8, 8, C2Options{.n_layer = 2});
    // C2 names its output conv cv_out while C2f names it cv2; each bottleneck in m adds its own
    // cv1 and cv2.
    EXPECT_EQ(keys_of(*c2),
              concat({conv_keys("cv1."), conv_keys("cv_out."), conv_keys("m.0.cv1."),
                      conv_keys("m.0.cv2."), conv_keys("m.1.cv1."), conv_keys("m.1.cv2.")}));
    C2f c2f(8, 8, C2fOptions{.n_layer = 2});
    EXPECT_EQ(keys_of(*c2f),
              concat({conv_keys("cv1."), conv_keys("cv2."), conv_keys("m.0.cv1."),
                      conv_keys("m.0.cv2."), conv_keys("m.1.cv1."), conv_keys("m.1.cv2.")}));
    EXPECT_EQ(keys_of(*SPPF(8, 8)), concat({conv_keys("cv1."), conv_keys("cv2.")}));

    C2 odd(8, 5);  // c_ = int(5 * 0.5) = 2
    // cv1 produces 2 * c_ = 4 channels, which forward later splits into two halves of c_.
    EXPECT_EQ(shape_of(*odd, "cv1.conv.weight"), (Shape{4, 8, 1, 1}));
    EXPECT_EQ(shape_of(*odd, "cv_out.conv.weight"), (Shape{5, 4, 1, 1}));
    SPPF pool5(5, 4);  // c_ = 5 // 2 = 2
    EXPECT_EQ(shape_of(*pool5, "cv1.conv.weight"), (Shape{2, 5, 1, 1}));
    // cv2 reads 4 * c_ = 8 channels: the reduction plus three pooled copies, as the forward test
    // concatenates them.
    EXPECT_EQ(shape_of(*pool5, "cv2.conv.weight"), (Shape{4, 8, 1, 1}));
    C2 grouped(16, 32, C2Options{.groups = 2});
    // By the pattern of `odd`, c_ = int(32 * 0.5) = 16, so cv_out reads 2 * c_ = 32 channels. The
    // weight stores 16 because groups = 2 divides its input channels.
    EXPECT_EQ(shape_of(*grouped, "cv_out.conv.weight"), (Shape{32, 16, 1, 1}));
    EXPECT_EQ(shape_of(*grouped, "m.0.cv2.conv.weight"), (Shape{16, 8, 3, 3}));
    // c_ = 16, and cv2 reads both halves plus one output per bottleneck: (2 + 2) * 16 = 64.
    EXPECT_EQ(shape_of(*C2f(16, 32, C2fOptions{.n_layer = 2}), "cv2.conv.weight"),
              (Shape{32, 64, 1, 1}));
    EXPECT_TRUE(C2f(8, 8)->cv1->act.ptr<torch::nn::ReLUImpl>());  // C2f's default activation
}

TEST_F(BlockTest, CrossStageForwardPasses) {
    const torch::Tensor x = torch::randn({2, 8, 6, 5});
    {
        C2 block(8, 8, C2Options{.n_layer = 2});
        block->eval();
        // C2 splits cv1's output along channels. Only the first half runs through the bottlenecks
        // in sequence; the second half joins the result unchanged before cv_out.
        const auto halves = block->cv1(x).chunk(2, 1);
        const torch::Tensor u = block->m[1]->as<BottleneckC2Impl>()->forward(
            block->m[0]->as<BottleneckC2Impl>()->forward(halves[0]));
        EXPECT_TENSOR_NEAR(block(x), block->cv_out(torch::cat({u, halves[1]}, 1)), 1e-6);
    }
    {
        C2f block(8, 8, C2fOptions{.n_layer = 2});
        block->eval();
        const auto halves = block->cv1(x).chunk(2, 1);
        auto* b0 = block->m[0]->as<BottleneckC2Impl>();
        auto* b1 = block->m[1]->as<BottleneckC2Impl>();
        const torch::Tensor m0 = b0->forward(halves[1]);  // the chain starts from the second half
        const torch::Tensor m1 = b1->forward(m0);
        // C2f keeps both halves and every bottleneck output, concatenated in this order.
        const torch::Tensor expected = block->cv2(torch::cat({halves[0], halves[1], m0, m1}, 1));
        EXPECT_TENSOR_NEAR(block(x), expected, 1e-6);
        // forward_split must give the same result as forward.
        EXPECT_TENSOR_NEAR(block->forward_split(x), expected, 1e-6);
    }
    {
        C2 empty(8, 8, C2Options{.n_layer = 0});
        empty->eval();
        // With no bottlenecks, chunking and concatenating the untouched halves rebuilds cv1's
        // output, so the result matches cv_out(cv1(x)) exactly.
        EXPECT_TENSOR_NEAR(empty(x), empty->cv_out(empty->cv1(x)), 0.0);
        C2f empty_f(8, 8, C2fOptions{.n_layer = 0});
        empty_f->eval();
        // The input width of cv2 is (2 + 0) * c_, with c_ = 4.
        EXPECT_EQ(shape_of(*empty_f, "cv2.conv.weight"), (Shape{8, 8, 1, 1}));
        EXPECT_TENSOR_NEAR(empty_f(x), empty_f->cv2(empty_f->cv1(x)), 0.0);
    }
}

TEST_F(BlockTest, PyramidPoolingPoolsTheReductionEachTime) {
    const torch::Tensor x = torch::randn({1, 8, 7, 6});
    SPPF block(8, 6);
    block->eval();
    const torch::Tensor t = block->cv1(x);
    // A 5x5 max pool with stride 1 and padding 2 keeps the 7x6 size. The test expects all three
    // pooled slots to hold this one pooling of t, not a chain of pools.
    const torch::Tensor pooled = F::max_pool2d(t, F::MaxPool2dFuncOptions(5).stride(1).padding(2));
    EXPECT_TENSOR_NEAR(block(x), block->cv2(torch::cat({t, pooled, pooled, pooled}, 1)), 1e-6);
    EXPECT_EQ(block(x).sizes(), (Shape{1, 6, 7, 6}));

    SPPF flat(8, 6, 5, 0);
    flat->eval();
    // With 0 as the last argument, no pooled copies are concatenated, so cv2 reads only the
    // reduction's c_ = 8 // 2 = 4 channels.
    EXPECT_EQ(shape_of(*flat, "cv2.conv.weight"), (Shape{6, 4, 1, 1}));
    EXPECT_TENSOR_NEAR(flat(x), flat->cv2(flat->cv1(x)), 0.0);
}

// ---------------------------------------------------------------------------------------------
// Depthwise and inverted re-parameterised blocks

TEST_F(BlockTest, BlockDwPwConvIsItsOwnClass) {
    block::DwPwConv layer(8, 16, DwPwConvOptions{.kernel_size = 3});
    // The depthwise part has one group per input channel, so its weight has 1 input channel per
    // filter.
    EXPECT_EQ(layer->conv_dw->conv->options.groups(), 8);
    EXPECT_EQ(shape_of(*layer, "conv_dw.conv.weight"), (Shape{8, 1, 3, 3}));
    EXPECT_EQ(shape_of(*layer, "conv_pw.conv.weight"), (Shape{16, 8, 1, 1}));
    torch::nn::Module* m = layer.get();
    // A null dynamic_cast shows that this class is not derived from the conv module's
    // DwPwConvImpl.
    EXPECT_EQ(dynamic_cast<conv::DwPwConvImpl*>(m), nullptr);

    block::DwPwConv plain(
        8, 8);  // defaults: a per-channel 1x1 scale without activation, then pointwise
    EXPECT_EQ(shape_of(*plain, "conv_dw.conv.weight"), (Shape{8, 1, 1, 1}));
    EXPECT_TRUE(plain->conv_dw->act.ptr<torch::nn::IdentityImpl>());
    EXPECT_TRUE(plain->conv_pw->act.ptr<torch::nn::LeakyReLUImpl>());
}

TEST_F(BlockTest, InvertedAndDepthwiseRepWidthsAndGroups) {
    // Each case lists the expected weight shapes and the members that are expected to carry a
    // branch_skip identity path.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<torch::nn::Module>()> make;
        std::vector<std::pair<std::string, Shape>> weights;
        std::vector<std::string> with_identity;
    };
    // In these cases a member has branch_skip exactly where it keeps its channel count. For
    // example, in the first case rep_pw1 goes from 16 to 32 and has none, while rep_dw and rep_pw2
    // stay at 32 and have one.
    const std::vector<Case> cases{
        {"InvertedRep 16->32",
         [] { return InvertedRep(16, 32).ptr(); },
         {{"rep_pw1.conv3x3.0.conv.weight", {32, 16, 1, 1}},
          {"rep_dw.conv3x3.0.conv.weight", {32, 1, 3, 3}},
          {"rep_dw.conv1x1.conv.weight", {32, 1, 1, 1}},
          {"rep_pw2.conv3x3.0.conv.weight", {32, 32, 1, 1}}},
         {"rep_dw", "rep_pw2"}},
        {"InvertedRep c_mid 64",
         [] { return InvertedRep(16, 32, InvertedRepOptions{.c_mid = 64}).ptr(); },
         {{"rep_pw1.conv3x3.0.conv.weight", {64, 16, 1, 1}},
          {"rep_dw.conv3x3.0.conv.weight", {64, 1, 3, 3}},
          {"rep_pw2.conv3x3.2.conv.weight", {32, 64, 1, 1}}},
         {"rep_dw"}},
        {"DwPwRep groups 4",
         [] { return DwPwRep(16, 32, DwPwRepOptions{.groups = 4}).ptr(); },
         {{"rep_dw.conv3x3.0.conv.weight", {16, 1, 3, 3}},
          {"rep_pw.conv3x3.0.conv.weight", {32, 4, 1, 1}}},
         {"rep_dw"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto block = c.make();
        for (const auto& [key, shape] : c.weights) EXPECT_EQ(shape_of(*block, key), shape) << key;
        // Every member name is checked in every case. A member the block does not have yields no
        // keys, so has_skip stays false and the name must not appear in with_identity.
        for (const char* member : {"rep_pw1", "rep_dw", "rep_pw2", "rep_pw"}) {
            bool has_skip = false;
            for (const std::string& key : keys_of(*block)) {
                // rfind with position 0 is a prefix test on the key.
                has_skip = has_skip || key.rfind(std::string(member) + ".branch_skip.", 0) == 0;
            }
            const bool wanted = std::find(c.with_identity.begin(), c.with_identity.end(), member) !=
                                c.with_identity.end();
            EXPECT_EQ(has_skip, wanted) << member;
        }
    }
}

TEST_F(BlockTest, InvertedRepHasNoResidualAndStridesOnlyDepthwise) {
    InvertedRep block(8, 8, InvertedRepOptions{.stride = 2});
    block->eval();
    const torch::Tensor x = torch::randn({1, 8, 6, 6});
    const torch::Tensor mid = block->rep_pw1(x);
    // rep_pw1 keeps the 6x6 size while the whole block halves it, so only the depthwise stage
    // strides.
    EXPECT_EQ(mid.sizes(), (Shape{1, 8, 6, 6}));
    const torch::Tensor y = block(x);
    EXPECT_EQ(y.sizes(), (Shape{1, 8, 3, 3}));
    EXPECT_TENSOR_NEAR(y, block->rep_pw2(block->rep_dw(mid)), 1e-6);

    InvertedRep same(8, 8);
    same->eval();
    // Even with equal widths and stride 1 no input is added, so the chained members reproduce the
    // output with zero tolerance.
    EXPECT_TENSOR_NEAR(same(x), same->rep_pw2(same->rep_dw(same->rep_pw1(x))), 0.0);
}

// Composite blocks fold unit by unit; the folded block computes what the unfolded one did.
TEST_F(BlockTest, FoldedBlocksEqualUnfoldedInFloat64) {
    struct Case {
        const char* name;
        int64_t c1;
        std::function<std::shared_ptr<torch::nn::Module>()> make;
        std::function<torch::Tensor(torch::nn::Module&, const torch::Tensor&)> run;
    };
    // The null pointer only selects Impl. The returned function casts the module to Impl& and
    // calls its forward; a mismatched type would throw std::bad_cast.
    auto tensor_fn = []<class Impl>(Impl*) {
        return [](torch::nn::Module& m, const torch::Tensor& x) {
            return dynamic_cast<Impl&>(m).forward(x);
        };
    };
    const std::vector<Case> cases{
        {"InvertedRep", 8, [] { return InvertedRep(8, 8).ptr(); },
         tensor_fn((InvertedRepImpl*)nullptr)},
        {"InvertedRep stride 2", 8,
         [] { return InvertedRep(8, 12, InvertedRepOptions{.stride = 2}).ptr(); },
         tensor_fn((InvertedRepImpl*)nullptr)},
        {"DwPwRep", 8, [] { return DwPwRep(8, 12, DwPwRepOptions{.groups = 4}).ptr(); },
         tensor_fn((DwPwRepImpl*)nullptr)},
        {"DwPwConv", 8,
         [] { return block::DwPwConv(8, 12, DwPwConvOptions{.kernel_size = 3}).ptr(); },
         tensor_fn((block::DwPwConvImpl*)nullptr)},
        {"C2f", 8, [] { return C2f(8, 8, C2fOptions{.n_layer = 2, .shortcut = true}).ptr(); },
         tensor_fn((C2fImpl*)nullptr)},
        {"SPPF", 8, [] { return SPPF(8, 6).ptr(); }, tensor_fn((SPPFImpl*)nullptr)},
        {"DiffBlock", 3, [] { return DiffBlock(3, 8, 2, 7, 5).ptr(); },
         tensor_fn((DiffBlockImpl*)nullptr)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto block = c.make();
        prepare_for_fold_check(*block);
        // Double-precision input keeps rounding small enough for the 1e-10 check after folding; c1
        // gives DiffBlock its 3 channels.
        const torch::Tensor x = torch::rand({2, c.c1, 9, 8}, torch::kDouble);
        const torch::Tensor y0 = c.run(*block, x);
        // After fuse_all, no batch norm, identity branch or conv3x3 branch may remain among the
        // keys, and the output must still match y0.
        fuse_all(*block);
        for (const std::string& key : keys_of(*block)) {
            EXPECT_EQ(key.find("bn."), std::string::npos) << key;
            EXPECT_EQ(key.find("branch_skip"), std::string::npos) << key;
            EXPECT_EQ(key.find("conv3x3"), std::string::npos) << key;
        }
        EXPECT_TENSOR_NEAR(c.run(*block, x), y0, 1e-10);
    }
}

// ---------------------------------------------------------------------------------------------
// Marker-lattice head

TEST(MarkerLattice, DefaultGridFollowsTheSpacingFormula) {
    MarkerHead head(4, 8);
    // The scale is the interval // 5: 45 // 5 = 9.
    EXPECT_EQ(head->marker_interval, 45);
    EXPECT_EQ(head->scale, 9);
    const torch::Tensor g = head->grid_init;
    ASSERT_EQ(g.sizes(), (Shape{1, 2, 10, 14}));
    EXPECT_EQ(g.scalar_type(), torch::kFloat);
    EXPECT_FALSE(g.requires_grad());
    // The lattice is centred in 640x480. In x, 14 points span 13 * 45 = 585, so the first sits at
    // (640 - 585) / 2 = 27.5; in y, (480 - 9 * 45) / 2 = 37.5. Halves are exact in float, so exact
    // equality is safe.
    for (int64_t j = 0; j < 14; ++j) EXPECT_EQ(g[0][0][3][j].item<float>(), 27.5f + 45.0f * j);
    for (int64_t i = 0; i < 10; ++i) EXPECT_EQ(g[0][1][i][5].item<float>(), 37.5f + 45.0f * i);

    // Normalising subtracts the image centre and divides by half the size: (27.5 - 320) / 320 =
    // -0.9140625 and (37.5 - 240) / 240 = -0.84375.
    const torch::Tensor corners = detail::normalize_grid_xy(
        torch::tensor({27.5f, 37.5f, 612.5f, 442.5f}).reshape({2, 2}), 640, 480);
    EXPECT_TRUE(torch::equal(
        corners, torch::tensor({-0.9140625f, -0.84375f, 0.9140625f, 0.84375f}).reshape({2, 2})));

    // 641 pixels: the spacing stays 45, the lattice centres on half a pixel more, the divisor is
    // 320.
    const torch::Tensor wide = detail::default_marker_grid(641, 480, 14, 10);
    // (641 - 585) / 2 = 28.
    EXPECT_EQ(wide[0][0][0][0].item<float>(), 28.0f);
    EXPECT_EQ(detail::normalize_grid_xy(torch::tensor({320.f, 240.f}), 641, 480)
                  .abs()
                  .sum()
                  .item<float>(),
              0.0f);

    const torch::Tensor single = detail::default_marker_grid(640, 480, 1, 1);
    // A single point sits at the image centre.
    EXPECT_EQ(single[0][0][0][0].item<float>(), 320.0f);
    EXPECT_EQ(single[0][1][0][0].item<float>(), 240.0f);
}

TEST(MarkerLattice, HeadKeysAndOutputs) {
    // Seeded here because this test does not use the fixture.
    torch::manual_seed(2);
    MarkerHead head(4, 8);
    const Keys keys = keys_of(*head);
    ASSERT_FALSE(keys.empty());
    // The grid_init buffer is listed before every parameter.
    EXPECT_EQ(keys.front(), "grid_init");
    EXPECT_EQ(shape_of(*head, "grid_convs.0.conv1.conv.weight"), (Shape{8, 4, 3, 3}));
    EXPECT_EQ(shape_of(*head, "grid_convs.1.conv1x1.conv.weight"), (Shape{4, 8, 1, 1}));
    EXPECT_EQ(shape_of(*head, "grid_convs.2.conv.bias"), (Shape{2}));
    EXPECT_EQ(shape_of(*head, "conf_convs.0.conv1.conv.weight"), (Shape{4, 6, 3, 3}));
    EXPECT_EQ(shape_of(*head, "conf_convs.1.bn.running_var"), (Shape{2}));
    EXPECT_EQ(shape_of(*head, "conf_convs.2.conv.weight"), (Shape{1, 2, 3, 3}));

    head->eval();
    const torch::Tensor feat = torch::randn({2, 4, 12, 16});
    // The one-image default lattice is expanded to a batch of 2 and made contiguous.
    const torch::Tensor grid = head->get_default_grid().expand({2, 2, 10, 14}).contiguous();
    const torch::Tensor out = head(feat, grid);
    // The first two channels are the refined x and y coordinates; the third is a confidence.
    ASSERT_EQ(out.sizes(), (Shape{2, 3, 10, 14}));
    EXPECT_TENSOR_NEAR(out.narrow(1, 0, 2), head->sample_once(feat, grid), 0.0);
    const torch::Tensor conf = out.select(1, 2);
    // The confidence lies strictly between 0 and 1.
    EXPECT_GT(conf.min().item<float>(), 0.0f);
    EXPECT_LT(conf.max().item<float>(), 1.0f);

    // The predicted offset is scaled by the marker interval // 5 (9 pixels here).
    {
        torch::NoGradGuard no_grad;
        auto* last = head->grid_convs[2]->as<ConvImpl>();
        // With a zero weight and a bias of (1, -1), every predicted offset is exactly (1, -1)
        // times the scale, which is 9.
        last->conv->weight.zero_();
        last->conv->bias.copy_(torch::tensor({1.0f, -1.0f}));
    }
    const torch::Tensor shifted = head->sample_once(feat, grid);
    EXPECT_TENSOR_NEAR(shifted - grid,
                       torch::tensor({9.0f, -9.0f}).reshape({1, 2, 1, 1}).expand_as(grid), 1e-5);

    MarkerHead still(4, 8, MarkerHeadOptions{.n_iter = 0});
    still->eval();
    // With zero iterations, the grid passes through unchanged.
    EXPECT_TRUE(torch::equal(still(feat, grid).narrow(1, 0, 2), grid));

    // Only forward needs the lattice of grid_init's size.
    const torch::Tensor small = torch::rand({2, 2, 5, 7}) * 300;
    EXPECT_EQ(head->sample_once(feat, small).sizes(), (Shape{2, 2, 5, 7}));
    // Forward refuses a grid whose size differs from grid_init's 10x14.
    EXPECT_THROW(head(feat, small), c10::Error);

    const c10::IValue three(c10::List<torch::Tensor>({feat, grid, grid}));
    try {
        // Three values are refused with a Python-style unpacking message, while a 2-tuple gives
        // the same result as calling the head directly.
        head->forward_value(three);
        ADD_FAILURE();
    } catch (const tavex::ValueError& e) {
        EXPECT_STREQ(e.what(), "too many values to unpack (expected 2)");
    }
    const c10::IValue pair = c10::ivalue::Tuple::create({feat, grid});
    EXPECT_TENSOR_NEAR(head->forward_value(pair).toTensor(), head(feat, grid), 0.0);
}

// ---------------------------------------------------------------------------------------------
// Gaussian blur and difference block

TEST(GaussianBlur, KernelWeightsTable) {
    struct Case {
        int64_t k;
        double sigma;
        std::vector<double> g;  // the 1-D weights, or {centre, end} for the long kernel
    };
    const std::vector<Case> cases{
        {3, 1, {0.274069, 0.451863, 0.274069}},
        {4, 1, {0.258274, 0.425822, 0.258274, 0.057629}},
        {7, 5, {0.128956, 0.142518, 0.151331, 0.154388, 0.151331, 0.142518, 0.128956}},
        {31, 15, {0.038068, 0.023090}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.k);
        const torch::Tensor kernel = GaussianBlurConvImpl::create_gaussian_kernel(c.k, c.sigma);
        ASSERT_EQ(kernel.sizes(), (Shape{3, 1, c.k, c.k}));
        EXPECT_EQ(kernel.scalar_type(), torch::kFloat);
        EXPECT_TRUE(torch::equal(kernel[0], kernel[1]));
        EXPECT_TRUE(torch::equal(kernel[0], kernel[2]));
        // K[r][c] = g_r g_c with sum g = 1, so the row sums are the 1-D weights.
        const torch::Tensor g = kernel[0][0].sum(1).to(torch::kDouble);
        if (c.k == 31) {
            EXPECT_NEAR(g[15].item<double>(), c.g[0], 1e-6);
            EXPECT_NEAR(g[0].item<double>(), c.g[1], 1e-6);
            EXPECT_NEAR(g[30].item<double>(), c.g[1], 1e-6);
        } else {
            for (int64_t i = 0; i < c.k; ++i) EXPECT_NEAR(g[i].item<double>(), c.g[i], 1e-6) << i;
        }
        EXPECT_NEAR(kernel[0].sum().item<double>(), 1.0, 1e-6);
    }
}

TEST(GaussianBlur, BlurKeepsConstantsAndEvenKernelsGrow) {
    GaussianBlurConv blur(5, 2);
    // The kernel is a frozen weight, and it is the blur's only key.
    EXPECT_FALSE(blur->conv->weight.requires_grad());
    EXPECT_EQ(keys_of(*blur), (Keys{"conv.weight"}));
    const torch::Tensor flat = torch::full({1, 3, 6, 7}, 0.37f);
    // The weights sum to 1, so a constant image keeps its value.
    EXPECT_TENSOR_NEAR(blur(flat), flat, 1e-6);

    GaussianBlurConv even(4, 1);
    // An even kernel makes the output one pixel larger in each dimension: 6x7 becomes 7x8.
    EXPECT_EQ(even(flat).sizes(), (Shape{1, 3, 7, 8}));
    // The extra tap lies on the positive side.
    const torch::Tensor k = even->conv->weight[0][0];
    // Tap [3][3] sits at offset (+2, +2) and tap [0][0] at (-1, -1). From the table, 0.057629
    // squared is less than 0.258274 squared.
    EXPECT_LT(k[3][3].item<float>(), k[0][0].item<float>());

    // An edge pixel is blurred with replicated borders: a step image keeps its outer values.
    torch::Tensor step = torch::zeros({1, 3, 5, 8});
    step.index_put_({TSlice(), TSlice(), TSlice(), TSlice(4, torch::indexing::None)}, 1.0f);
    const torch::Tensor blurred = blur(step);
    // A 5x5 kernel at column 0 reaches only column 2, where the step is still 0; at column 7 it
    // reaches replicated columns that are all 1.
    EXPECT_NEAR(blurred[0][0][2][0].item<float>(), 0.0f, 1e-6);
    EXPECT_NEAR(blurred[0][0][2][7].item<float>(), 1.0f, 1e-6);
}

TEST(DifferenceBlock, DefaultsStrideAndConstantImage) {
    torch::manual_seed(4);
    DiffBlock block(3, 16, 2);
    // The blur kernel defaults to 31x31, with one filter per input channel.
    EXPECT_EQ(shape_of(*block, "blur.conv.weight"), (Shape{3, 1, 31, 31}));
    EXPECT_EQ(keys_of(*block), concat({{"blur.conv.weight"},
                                       conv_keys("cv."),
                                       conv_keys("cv2.conv_dw."),
                                       conv_keys("cv2.conv_pw.")}));
    block->eval();
    const torch::Tensor x = torch::full({1, 3, 9, 7}, 0.8f);
    const torch::Tensor y = block(x);
    // With stride 2, the 9x7 input becomes 5x4 (9 / 2 and 7 / 2, rounded up).
    EXPECT_EQ(y.sizes(), (Shape{1, 16, 5, 4}));
    // For a constant image the high-pass input of cv is 0.5 everywhere.
    EXPECT_TENSOR_NEAR(y, block->cv2(block->cv(torch::full({1, 3, 9, 7}, 0.5f))), 1e-5);

    try {
        // A 4-channel input width is refused with an AssertionError whose message is empty.
        DiffBlock(4, 16, 1);
        ADD_FAILURE();
    } catch (const tavex::AssertionError& e) {
        EXPECT_STREQ(e.what(), "");
    }
}

}  // namespace
}  // namespace torchconf
