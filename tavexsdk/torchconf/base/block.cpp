/*
 * Builds the convolutional blocks of the torchconf library as LibTorch modules, and describes the
 * arguments each block accepts. Each block has two constructors. One takes typed channel counts
 * and an options struct and does the real work. The other takes BoundArgs, reads them through a
 * lazily built static signature, and delegates to the first. Forward passes only chain submodules
 * that the constructor registered. The marker head refines a lattice of 2-D points by repeatedly
 * sampling features at those points, then scores each point's confidence from the features and how
 * far the point has moved.
 */
#include "torchconf/base/block.h"

#include <cmath>

#include "torchconf/base/nn_checks.h"
#include "utils/errors.h"

namespace torchconf {

namespace F = torch::nn::functional;
using tavex::Value;

const std::vector<std::string>& block_exports() {
    // Built once on first call and returned by reference, so callers may keep the reference for
    // the life of the program.
    static const std::vector<std::string> names{"torch",
                                                "nn",
                                                "F",
                                                "Conv",
                                                "DWConv",
                                                "RepConv",
                                                "RepConv2",
                                                "autopad",
                                                "BottleneckC2",
                                                "C2",
                                                "C2f",
                                                "DwPwConv",
                                                "InvertedRep",
                                                "DwPwRep",
                                                "SPPF",
                                                "MarkerHead",
                                                "GaussianBlurConv",
                                                "DiffBlock"};
    return names;
}

// Computes c2 * expansion in double and truncates toward zero. For example, 64 and 0.5 give 32, 3
// and 0.5 give 1, and -1.5 gives -1.
int64_t hidden_width(int64_t c2, double expansion) {
    const double product = static_cast<double>(c2) * expansion;
    // A NaN or infinite product cannot be cast to int64_t, so it is rejected with the same message
    // Python's int() raises.
    if (!std::isfinite(product))
        throw tavex::ValueError("cannot convert float NaN or infinity to integer");
    return static_cast<int64_t>(product);  // truncation toward zero, as int()
}

// ---------------------------------------------------------------------------------------------
// Bottleneck, cross-stage and pyramid pooling

namespace {

const OptionsSignature<BottleneckC2Options>& bottleneck_args() {
    using O = BottleneckC2Options;
    // c1 and c2 are required positional arguments, and the six option fields follow in this order.
    static const OptionsSignature<O> args(
        "BottleneckC2", {{"c1", true}, {"c2", true}},
        {TORCHCONF_ARG(O, shortcut), TORCHCONF_ARG(O, expansion), TORCHCONF_ARG(O, kernel_size),
         TORCHCONF_ARG(O, activation), TORCHCONF_ARG(O, groups), TORCHCONF_ARG(O, padding_mode)});
    return args;
}

// C2 and C2f: the bottleneck's arguments after n_layer.
template <class O>
const OptionsSignature<O>& cross_stage_args(const char* owner) {
    // The function-local static exists once per options type O. The owner name is therefore fixed
    // by the first call for that O, and later calls reuse it.
    static const OptionsSignature<O> args(
        owner, {{"c1", true}, {"c2", true}},
        {TORCHCONF_ARG(O, n_layer), TORCHCONF_ARG(O, shortcut), TORCHCONF_ARG(O, expansion),
         TORCHCONF_ARG(O, kernel_size), TORCHCONF_ARG(O, activation), TORCHCONF_ARG(O, groups),
         TORCHCONF_ARG(O, padding_mode)});
    return args;
}

// The bottleneck chain of C2 and C2f: n_layer units of width c_, hidden width c_.
template <class Options>
std::vector<BottleneckC2> make_bottlenecks(int64_t c_, const Options& o) {
    std::vector<BottleneckC2> out;
    // n_layer of zero or less yields an empty chain, so C2 and C2f then pass their first half
    // straight through.
    for (int64_t i = 0; i < o.n_layer; ++i) {
        // Expansion is forced to 1.0 so every unit's inner width equals c_, and the chain's input
        // and output widths stay c_.
        out.emplace_back(c_, c_,
                         BottleneckC2Options{.shortcut = o.shortcut,
                                             .expansion = 1.0,
                                             .kernel_size = o.kernel_size,
                                             .activation = o.activation,
                                             .groups = o.groups,
                                             .padding_mode = o.padding_mode});
    }
    return out;
}

}  // namespace

BottleneckC2Impl::BottleneckC2Impl(int64_t c1, int64_t c2, BottleneckC2Options o) {
    // cv1 narrows (or widens) c1 to c_, and cv2 restores c2. kernel_size.first feeds cv1,
    // kernel_size.second feeds cv2, and groups applies to cv2 only.
    const int64_t c_ = hidden_width(c2, o.expansion);
    cv1 = register_module(
        "cv1", Conv(c1, c_, o.kernel_size.first,
                    ConvOptions{.activation = o.activation, .padding_mode = o.padding_mode}));
    cv2 = register_module("cv2", Conv(c_, c2, o.kernel_size.second,
                                      ConvOptions{.activation = o.activation,
                                                  .groups = o.groups,
                                                  .padding_mode = o.padding_mode}));
    // The residual add in forward needs equal channel counts, so a shortcut requested with c1 !=
    // c2 is silently disabled.
    shortcut = o.shortcut && c1 == c2;
}

BottleneckC2Impl::BottleneckC2Impl(const BoundArgs& a)
    : BottleneckC2Impl(a.get<int64_t>("c1"), a.get<int64_t>("c2"), bottleneck_args().read(a)) {}

const Signature& BottleneckC2Impl::signature() { return bottleneck_args().signature(); }

torch::Tensor BottleneckC2Impl::forward(const torch::Tensor& x) {
    torch::Tensor t = cv2(cv1(x));
    return shortcut ? x + t : t;
}

C2Impl::C2Impl(int64_t c1, int64_t c2, C2Options o) {
    const int64_t c_ = hidden_width(c2, o.expansion);
    // cv1 emits 2 * c_ channels so that chunk(2, 1) in forward splits them into two equal halves
    // of c_.
    cv1 = register_module("cv1", Conv(c1, 2 * c_, 1, ConvOptions{.activation = o.activation}));
    cv_out = register_module(
        "cv_out", Conv(2 * c_, c2, 1, ConvOptions{.activation = o.activation, .groups = o.groups}));
    // The bottleneck holders are kept both in m, so their parameters are registered, and in
    // bottlenecks_, which forward iterates. Both refer to the same module objects.
    m = register_module("m", torch::nn::Sequential());
    bottlenecks_ = make_bottlenecks(c_, o);
    for (auto& b : bottlenecks_) m->push_back(b);
}

C2Impl::C2Impl(const BoundArgs& a)
    : C2Impl(a.get<int64_t>("c1"), a.get<int64_t>("c2"),
             cross_stage_args<C2Options>("C2").read(a)) {}

const Signature& C2Impl::signature() { return cross_stage_args<C2Options>("C2").signature(); }

torch::Tensor C2Impl::forward(const torch::Tensor& x) {
    // The first half runs through the bottleneck chain and the second half bypasses it.
    // Concatenating them restores 2 * c_ channels, which is cv_out's input width.
    const std::vector<torch::Tensor> halves = cv1(x).chunk(2, 1);
    torch::Tensor u = halves.at(0);
    for (auto& b : bottlenecks_) u = b(u);
    return cv_out(torch::cat({u, halves.at(1)}, 1));
}

// c_ is computed in the initializer list because forward_split needs it later to size the split.
C2fImpl::C2fImpl(int64_t c1, int64_t c2, C2fOptions o) : c_(hidden_width(c2, o.expansion)) {
    cv1 = register_module("cv1", Conv(c1, 2 * c_, 1, ConvOptions{.activation = o.activation}));
    // cv2's input width counts the two halves plus one output per bottleneck. For example, n_layer
    // 2 with c_ 32 gives (2 + 2) * 32 = 128 channels.
    cv2 = register_module(
        "cv2", Conv((2 + o.n_layer) * c_, c2, 1, ConvOptions{.activation = o.activation}));
    m = register_module("m", torch::nn::ModuleList());
    bottlenecks_ = make_bottlenecks(c_, o);
    for (auto& b : bottlenecks_) m->push_back(b);
}

C2fImpl::C2fImpl(const BoundArgs& a)
    : C2fImpl(a.get<int64_t>("c1"), a.get<int64_t>("c2"),
              cross_stage_args<C2fOptions>("C2f").read(a)) {}

const Signature& C2fImpl::signature() { return cross_stage_args<C2fOptions>("C2f").signature(); }

torch::Tensor C2fImpl::join(std::vector<torch::Tensor> y) {
    // Each bottleneck consumes the most recent tensor in y and appends its result. Every
    // intermediate of width c_ therefore ends up in the concatenation.
    for (auto& b : bottlenecks_) y.push_back(b(y.back()));
    return cv2(torch::cat(y, 1));
}

torch::Tensor C2fImpl::forward(const torch::Tensor& x) { return join(cv1(x).chunk(2, 1)); }

torch::Tensor C2fImpl::forward_split(const torch::Tensor& x) {
    // Splits the 2 * c_ channels into the same two c_-wide pieces as chunk in forward. The
    // resulting list goes through the same join.
    return join(cv1(x).split_with_sizes({c_, c_}, 1));
}

SPPFImpl::SPPFImpl(int64_t c1, int64_t c2, int64_t kernel_size, int64_t n_level_)
    : n_level(n_level_) {
    // Halves c1 for the hidden width, independent of c2.
    const int64_t c_ = floor_div(c1, 2);
    cv1 = register_module("cv1", Conv(c1, c_, 1, ConvOptions{.stride = 1}));
    // cv2's input is the cv1 output plus n_level pooled tensors. For example, n_level 3 gives 4 *
    // c_ channels.
    cv2 = register_module("cv2", Conv(c_ * (n_level + 1), c2, 1, ConvOptions{.stride = 1}));
    // Stride 1 with padding of half the kernel keeps the spatial size, so the pooled tensors can
    // be concatenated with t along channels.
    m = register_module("m",
                        torch::nn::MaxPool2d(checked(torch::nn::MaxPool2dOptions(kernel_size)
                                                         .stride(1)
                                                         .padding(floor_div(kernel_size, 2)))));
}

SPPFImpl::SPPFImpl(const BoundArgs& a)
    : SPPFImpl(
          a.get<int64_t>("c1"), a.get<int64_t>("c2"),
          [&] {
              // Defaults to 5 unless get_to writes a bound kernel_size. n_level below likewise
              // defaults to 3.
              int64_t k = 5;
              a.get_to("kernel_size", k);
              return k;
          }(),
          [&] {
              int64_t n = 3;
              a.get_to("n_level", n);
              return n;
          }()) {}

const Signature& SPPFImpl::signature() {
    // Only c1 and c2 are required. kernel_size and n_level are optional and fall back to the
    // defaults in the BoundArgs constructor.
    static const Signature sig("SPPF", {{"c1", true}, {"c2", true}, {"kernel_size"}, {"n_level"}});
    return sig;
}

torch::Tensor SPPFImpl::forward(const torch::Tensor& x) {
    const torch::Tensor t = cv1(x);
    // Collects n_level + 1 tensors of c_ channels each, matching the width cv2 was built for.
    std::vector<torch::Tensor> y{t};
    for (int64_t i = 0; i < n_level; ++i) y.push_back(m(t));
    return cv2(torch::cat(y, 1));
}

// ---------------------------------------------------------------------------------------------
// Depthwise and inverted re-parameterised blocks

namespace block {

DwPwConvImpl::DwPwConvImpl(int64_t c1, int64_t c2, DwPwConvOptions o)
    : DwPwConvCore(c1, c2, std::move(o)) {}

DwPwConvImpl::DwPwConvImpl(const BoundArgs& a)
    : DwPwConvImpl(a.get<int64_t>("c1"), a.get<int64_t>("c2"), detail::dwpw_args().read(a)) {}

const Signature& DwPwConvImpl::signature() { return detail::dwpw_args().signature(); }

}  // namespace block

InvertedRepImpl::InvertedRepImpl(int64_t c1, int64_t c2, InvertedRepOptions o) {
    // Without c_mid, the hidden width equals c2.
    const int64_t mid = o.c_mid.value_or(c2);
    // The block runs a pointwise stage into mid, then a depthwise stage, then a pointwise stage
    // out to c2. Only the pointwise stages are activated.
    rep_pw1 = register_module("rep_pw1", RepConv2(c1, mid,
                                                  RepConv2Options{.kernel_size = 1,
                                                                  .stride = 1,
                                                                  .branches = o.branches,
                                                                  .activation = o.activation}));
    // groups equal to mid makes this stage depthwise. It alone carries the stride and padding
    // mode, so it is the only stage that can change spatial size.
    rep_dw = register_module("rep_dw", RepConv2(mid, mid,
                                                RepConv2Options{.kernel_size = o.kernel_size,
                                                                .stride = o.stride,
                                                                .groups = mid,
                                                                .branches = o.branches,
                                                                .activation = nullptr,
                                                                .padding_mode = o.padding_mode}));
    rep_pw2 = register_module("rep_pw2", RepConv2(mid, c2,
                                                  RepConv2Options{.kernel_size = 1,
                                                                  .stride = 1,
                                                                  .branches = o.branches,
                                                                  .activation = o.activation}));
}

namespace {

const OptionsSignature<InvertedRepOptions>& inverted_rep_args() {
    using O = InvertedRepOptions;
    static const OptionsSignature<O> args(
        "InvertedRep", {{"c1", true}, {"c2", true}},
        {TORCHCONF_ARG(O, kernel_size), TORCHCONF_ARG(O, stride), TORCHCONF_ARG(O, c_mid),
         TORCHCONF_ARG(O, branches), TORCHCONF_ARG(O, activation), TORCHCONF_ARG(O, padding_mode)});
    return args;
}

const OptionsSignature<DwPwRepOptions>& dwpw_rep_args() {
    using O = DwPwRepOptions;
    static const OptionsSignature<O> args(
        "DwPwRep", {{"c1", true}, {"c2", true}},
        {TORCHCONF_ARG(O, kernel_size), TORCHCONF_ARG(O, stride), TORCHCONF_ARG(O, groups),
         TORCHCONF_ARG(O, branches), TORCHCONF_ARG(O, activation), TORCHCONF_ARG(O, padding_mode)});
    return args;
}

}  // namespace

InvertedRepImpl::InvertedRepImpl(const BoundArgs& a)
    : InvertedRepImpl(a.get<int64_t>("c1"), a.get<int64_t>("c2"), inverted_rep_args().read(a)) {}

const Signature& InvertedRepImpl::signature() { return inverted_rep_args().signature(); }

torch::Tensor InvertedRepImpl::forward(const torch::Tensor& x) {
    return rep_pw2(rep_dw(rep_pw1(x)));
}

DwPwRepImpl::DwPwRepImpl(int64_t c1, int64_t c2, DwPwRepOptions o) {
    // Depthwise over c1 channels (groups = c1) with no activation. The following pointwise stage
    // then mixes channels into c2 and applies the activation.
    rep_dw = register_module("rep_dw", RepConv2(c1, c1,
                                                RepConv2Options{.kernel_size = o.kernel_size,
                                                                .stride = o.stride,
                                                                .groups = c1,
                                                                .branches = o.branches,
                                                                .activation = nullptr,
                                                                .padding_mode = o.padding_mode}));
    rep_pw = register_module("rep_pw", RepConv2(c1, c2,
                                                RepConv2Options{.kernel_size = 1,
                                                                .stride = 1,
                                                                .groups = o.groups,
                                                                .branches = o.branches,
                                                                .activation = o.activation}));
}

DwPwRepImpl::DwPwRepImpl(const BoundArgs& a)
    : DwPwRepImpl(a.get<int64_t>("c1"), a.get<int64_t>("c2"), dwpw_rep_args().read(a)) {}

const Signature& DwPwRepImpl::signature() { return dwpw_rep_args().signature(); }

torch::Tensor DwPwRepImpl::forward(const torch::Tensor& x) { return rep_pw(rep_dw(x)); }

// ---------------------------------------------------------------------------------------------
// Marker-lattice head

namespace detail {

// Lays out cols x rows points spaced by d = width / cols and centres the lattice in the image. For
// example, width 320 and cols 8 give d 40 and xs 0..280. The offset x0 = (320 - 280) / 2 = 20
// places the points at 20..300.
torch::Tensor default_marker_grid(int64_t width, int64_t height, int64_t cols, int64_t rows) {
    const int64_t d = floor_div(width, cols);
    const torch::Tensor xs = torch::linspace(0, static_cast<double>(d * (cols - 1)), cols);
    const torch::Tensor ys = torch::linspace(0, static_cast<double>(d * (rows - 1)), rows);
    const torch::Tensor x0 = (width - xs[-1]) / 2;
    const torch::Tensor y0 = (height - ys[-1]) / 2;
    // With "xy" indexing, both outputs have shape [rows, cols]. Stacking them and unsqueezing
    // gives [1, 2, rows, cols], with x in channel 0 and y in channel 1.
    const std::vector<torch::Tensor> grid = torch::meshgrid({xs + x0, ys + y0}, "xy");
    return torch::stack({grid[0], grid[1]}, 0).unsqueeze(0).to(torch::kFloat32);
}

// Maps pixel coordinates in the last dimension to grid_sample's [-1, 1] range by dividing by half
// the image size and subtracting 1, so 0 maps to -1 and the centre maps to 0.
torch::Tensor normalize_grid_xy(const torch::Tensor& xy_last, int64_t width, int64_t height) {
    const torch::Tensor half =
        torch::tensor({floor_div(width, 2), floor_div(height, 2)},
                      torch::TensorOptions(torch::kLong).device(xy_last.device()));
    return xy_last / half - 1;
}

torch::Tensor aligned_grid_sample(const torch::Tensor& input, const torch::Tensor& grid) {
    // align_corners(true) matches the normalisation above, where -1 and 1 are the centres of the
    // edge pixels. Points outside the image read zeros.
    return F::grid_sample(input, grid,
                          F::GridSampleFuncOptions()
                              .mode(torch::kBilinear)
                              .padding_mode(torch::kZeros)
                              .align_corners(true));
}

torch::Tensor sample_at_lattice(const torch::Tensor& feat, const torch::Tensor& grid, int64_t width,
                                int64_t height, const GridSampler& sample) {
    // The grid arrives as [N, 2, rows, cols] and is permuted to [N, rows, cols, 2], the layout
    // grid_sample expects. It is cast to the feature dtype so both sampler inputs agree.
    const torch::Tensor normalized =
        normalize_grid_xy(grid.permute({0, 2, 3, 1}), width, height).to(feat.scalar_type());
    return sample(feat, normalized);
}

torch::Tensor sample_detached_at_lattice(const torch::Tensor& feat, const torch::Tensor& grid,
                                         int64_t width, int64_t height, const GridSampler& sample) {
    const auto long_options = torch::TensorOptions(torch::kLong).device(feat.device());
    // Same mapping as normalize_grid_xy, but applied before the permute. The divisor is shaped [2,
    // 1, 1] to broadcast over the channel dimension.
    const torch::Tensor half =
        torch::tensor({floor_div(width, 2), floor_div(height, 2)}, long_options).reshape({2, 1, 1});
    const torch::Tensor normalized = (grid.detach() / half - torch::ones({2, 1, 1}, long_options))
                                         .to(feat.scalar_type())
                                         .permute({0, 2, 3, 1});
    // Both the grid and the features are detached, so the confidence branch sends no gradient into
    // the lattice or into the shared features.
    return sample(feat.detach(), normalized);
}

std::pair<torch::Tensor, torch::Tensor> unpack_pair(const c10::IValue& x) {
    const auto seq = sequence_items(x);
    // The error messages follow Python's tuple-unpacking errors. Anything that is not a sequence
    // of exactly two items is rejected before toTensor is called.
    if (!seq) throw tavex::TypeError("cannot unpack non-iterable " + py_type_name(x) + " object");
    const std::vector<c10::IValue>& items = *seq;
    if (items.size() > 2) throw tavex::ValueError("too many values to unpack (expected 2)");
    if (items.size() < 2) {
        throw tavex::ValueError("not enough values to unpack (expected 2, got " +
                                std::to_string(items.size()) + ")");
    }
    return {items[0].toTensor(), items[1].toTensor()};
}

}  // namespace detail

MarkerHeadImpl::MarkerHeadImpl(int64_t c1, int64_t c_mid, MarkerHeadOptions o)
    : grid_xy(o.grid_xy_range),
      cols(o.cols),
      rows(o.rows),
      marker_interval(floor_div(o.grid_xy_range.first, o.cols)),
      scale(floor_div(marker_interval, 5)),
      n_iter(o.n_iter) {
    const RepConvOptions rep{.kernel_size = 3, .branches = 2};
    // Predicts a two-channel (x, y) offset for each lattice point from the sampled features. The
    // final conv has no batch norm and no activation, so offsets can be negative.
    grid_convs = register_module(
        "grid_convs",
        torch::nn::Sequential(
            RepConv(c1, c_mid, rep), RepConv(c_mid, floor_div(c_mid, 2), rep),
            Conv(floor_div(c_mid, 2), 2, 3,
                 ConvOptions{.stride = 1, .use_batchnorm = false, .activation = nullptr})));
    // Takes c1 + 2 channels: the sampled features plus the two displacement channels that forward
    // concatenates.
    conf_convs = register_module(
        "conf_convs",
        torch::nn::Sequential(
            RepConv(c1 + 2, c1, rep), Conv(c1, floor_div(c1, 2), 3, ConvOptions{.stride = 1}),
            Conv(floor_div(c1, 2), 1, 3,
                 ConvOptions{.stride = 1, .use_batchnorm = false, .activation = "sigmoid"})));
    // Registered without gradient, so the default lattice is saved with the module's state but is
    // never trained. It has shape [1, 2, rows, cols] and broadcasts over the batch.
    grid_init = register_parameter("grid_init", get_default_grid(), /*requires_grad=*/false);
}

namespace {

const OptionsSignature<MarkerHeadOptions>& marker_head_args() {
    using O = MarkerHeadOptions;
    static const OptionsSignature<O> args(
        "MarkerHead", {{"c1", true}, {"c_mid", true}},
        {TORCHCONF_ARG(O, n_iter), TORCHCONF_ARG(O, grid_xy_range), TORCHCONF_ARG(O, cols),
         TORCHCONF_ARG(O, rows)});
    return args;
}

}  // namespace

MarkerHeadImpl::MarkerHeadImpl(const BoundArgs& a)
    : MarkerHeadImpl(a.get<int64_t>("c1"), a.get<int64_t>("c_mid"), marker_head_args().read(a)) {}

const Signature& MarkerHeadImpl::signature() { return marker_head_args().signature(); }

torch::Tensor MarkerHeadImpl::get_default_grid() const {
    return detail::default_marker_grid(grid_xy.first, grid_xy.second, cols, rows);
}

// Each step samples features at the current points and adds scaled predicted offsets to the grid,
// so the refinement is residual.
torch::Tensor MarkerHeadImpl::sample_once(const torch::Tensor& feat, const torch::Tensor& grid) {
    const torch::Tensor sampled = detail::sample_at_lattice(
        feat, grid, grid_xy.first, grid_xy.second, detail::aligned_grid_sample);
    return grid_convs->forward(sampled) * scale + grid;
}

torch::Tensor MarkerHeadImpl::forward(const torch::Tensor& feat, const torch::Tensor& grid_in) {
    torch::Tensor grid = grid_in;
    // With n_iter of zero, grid_in passes through unrefined.
    for (int64_t i = 0; i < n_iter; ++i) grid = sample_once(feat, grid);
    // The displacement from the default lattice is detached, so confidence training does not move
    // the refined points.
    const torch::Tensor grid_move = grid.detach() - grid_init;
    const torch::Tensor feat2 = detail::sample_detached_at_lattice(
        feat, grid, grid_xy.first, grid_xy.second, detail::aligned_grid_sample);
    const torch::Tensor conf = conf_convs->forward(torch::cat({feat2, grid_move}, 1));
    // Output channels are the two refined coordinates followed by one confidence channel.
    return torch::cat({grid, conf}, 1);
}

c10::IValue MarkerHeadImpl::forward_value(const c10::IValue& x) {
    // Accepts a two-item (features, grid) sequence from the generic value interface.
    const auto [feat, grid] = detail::unpack_pair(x);
    return forward(feat, grid);
}

// ---------------------------------------------------------------------------------------------
// Gaussian blur and difference block

torch::Tensor GaussianBlurConvImpl::create_gaussian_kernel(int64_t kernel_size, double sigma) {
    // Produces kernel_size integer taps centred on zero. The conv below reads the actual length
    // back from the kernel rather than trusting kernel_size.
    const torch::Tensor x =
        torch::arange(floor_div(-kernel_size, 2) + 1, floor_div(kernel_size, 2) + 1)
            .to(torch::kFloat32);
    torch::Tensor g = torch::exp(-x.pow(2) / (2 * sigma * sigma));
    // Normalising the 1-D profile to sum 1 makes its outer product also sum to 1, so the blur
    // preserves mean brightness.
    g = g / g.sum();
    // Shaped [3, 1, k, k]: one copy of the 2-D kernel per channel for the grouped conv.
    return torch::outer(g, g).unsqueeze(0).unsqueeze(0).repeat({3, 1, 1, 1});
}

GaussianBlurConvImpl::GaussianBlurConvImpl(int64_t kernel_size, double sigma) {
    const torch::Tensor kernel = create_gaussian_kernel(kernel_size, sigma);
    const int64_t k = kernel.size(2);
    conv =
        register_module("conv", torch::nn::Conv2d(checked(torch::nn::Conv2dOptions(3, 3, k)
                                                              .stride(1)
                                                              .padding(floor_div(k, 2))
                                                              .groups(3)
                                                              .bias(false)
                                                              .padding_mode(torch::kReplicate))));
    // The fixed kernel is installed without recording autograd history and then frozen, so
    // training leaves the blur unchanged.
    torch::NoGradGuard no_grad;
    conv->weight.set_data(kernel);
    conv->weight.requires_grad_(false);
}

GaussianBlurConvImpl::GaussianBlurConvImpl(const BoundArgs& a)
    : GaussianBlurConvImpl(a.get<int64_t>("kernel_size"), a.get<double>("sigma")) {}

const Signature& GaussianBlurConvImpl::signature() {
    static const Signature sig("GaussianBlurConv", {{"kernel_size", true}, {"sigma", true}});
    return sig;
}

torch::Tensor GaussianBlurConvImpl::forward(const torch::Tensor& x) { return conv(x); }

namespace {

int64_t checked_three(int64_t c1) {
    // The blur is built for exactly three channels, so any other c1 fails here before modules are
    // registered.
    TAVEX_ASSERT(c1 == 3, "");
    return c1;
}

}  // namespace

DiffBlockImpl::DiffBlockImpl(int64_t c1, int64_t c2, IntOrSeq stride, int64_t gaussian_kernel,
                             double sigma) {
    checked_three(c1);
    blur = register_module("blur", GaussianBlurConv(gaussian_kernel, sigma));
    cv = register_module("cv", Conv(c1, c2, 3, ConvOptions{.stride = std::move(stride)}));
    cv2 = register_module("cv2", block::DwPwConv(c2, c2, DwPwConvOptions{.kernel_size = 3}));
}

DiffBlockImpl::DiffBlockImpl(const BoundArgs& a)
    : DiffBlockImpl(
          a.get<int64_t>("c1"), a.get<int64_t>("c2"), a.get<IntOrSeq>("stride"),
          [&] {
              // Defaults to a 31-tap kernel with sigma 15 unless BoundArgs supply gaussian_kernel
              // or sigma.
              int64_t k = 31;
              a.get_to("gaussian_kernel", k);
              return k;
          }(),
          [&] {
              double s = 15;
              a.get_to("sigma", s);
              return s;
          }()) {}

const Signature& DiffBlockImpl::signature() {
    static const Signature sig(
        "DiffBlock",
        {{"c1", true}, {"c2", true}, {"stride", true}, {"gaussian_kernel"}, {"sigma"}});
    return sig;
}

// Subtracting the blurred image keeps the high-frequency detail. The 0.5 shifts that near-zero
// residual upward before cv, the only conv that applies stride.
torch::Tensor DiffBlockImpl::forward(const torch::Tensor& x) { return cv2(cv(x - blur(x) + 0.5)); }

}  // namespace torchconf
