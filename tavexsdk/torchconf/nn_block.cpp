/*
 * Defines tactile network layers that BaseModel can build from a configuration, the two loaders
 * that build such models, and a small variational auto-encoder. ensure_tactile_blocks_registered
 * adds the layer classes under their configuration names exactly once, and both loaders call it
 * before constructing BaseModel. Each registered layer pairs a constructor taking plain values
 * with one reading BoundArgs through arg_or defaults, plus a static Signature listing the accepted
 * arguments. Where a layer takes several inputs, forward_value unpacks a list or tuple into them.
 * SrcVAE is not among the registered classes.
 */
#include "torchconf/nn_block.h"

#include <fmt/format.h>

#include <mutex>

#include "torchconf/base/nn_checks.h"
#include "torchconf/general.h"
#include "utils/errors.h"

namespace torchconf {

namespace F = torch::nn::functional;
using tavex::Value;

namespace {

// The elements of a list or tuple argument, as Python's unpacking or indexing sees them.
std::vector<c10::IValue> items_of(const c10::IValue& x) {
    // sequence_items yields nothing for values other than lists and tuples, which then get
    // Python's not-subscriptable TypeError.
    auto items = sequence_items(x);
    if (!items) throw tavex::TypeError("'" + py_type_name(x) + "' object is not subscriptable");
    return std::move(*items);
}

const c10::IValue& item(const std::vector<c10::IValue>& items, std::size_t i) {
    // Bounds-checked, so a short input list gives IndexError instead of a read past the end.
    if (i >= items.size()) throw tavex::IndexError("list index out of range");
    return items[i];
}

template <class T>
T arg_or(const BoundArgs& a, std::string_view name, T fallback) {
    // The result is whatever get_to leaves in fallback, so the default passed in stands unless
    // get_to overwrites it.
    a.get_to(name, fallback);
    return fallback;
}

}  // namespace

void ensure_tactile_blocks_registered() {
    // call_once makes concurrent loaders register the layers once, with later callers waiting
    // until it has finished.
    static std::once_flag once;
    std::call_once(once, [] {
        BaseModel::register_layers({
            layer_class<MarkerHead2Impl>("MarkerHead2"),
            layer_class<DetachImpl>("Detach"),
            layer_class<DiffBlock2Impl>("DiffBlock2"),
            layer_class<ADDImpl>("ADD"),
            layer_class<DiffHeadImpl>("DiffHead"),
            layer_class<CorrelationImpl>("Correlation"),
            layer_class<CorelationInputImpl>("CorelationInput"),
        });
    });
}

// Reads key.config, then builds and places the model. It fuses the model when a key.is_fused entry
// exists and converts floating tensors to half_dtype when the key contains fp16. Only then are the
// weights stored under key loaded, so they go into the fused, converted modules. E.g. key net_fp16
// is converted, key net is not.
std::shared_ptr<BaseModel> load_to_torch(const tavex::EncryptDB& db, const std::string& key,
                                         const TorchPlacement& placement) {
    if (!db.contains(key + ".config")) throw tavex::KeyError(key + " not found");
    ensure_tactile_blocks_registered();
    auto net = std::make_shared<BaseModel>(db.read_data(key + ".config").as_bytes(),
                                           /*str_byte=*/true);
    net->to(placement.device);
    if (db.contains(key + ".is_fused")) net->fuse();
    if (key.find("fp16") != std::string::npos) to_floating_dtype(*net, placement.half_dtype);
    net->load_bytes(db.read_data(key).as_bytes(), placement.device, "<bytes of " + key + ">");
    return net;
}

// Unlike load_to_torch, the checkpoint is loaded before fusing, and the model is always converted
// to half_dtype and set to eval mode.
std::shared_ptr<BaseModel> load_torch(const std::filesystem::path& path,
                                      const TorchPlacement& placement) {
    ensure_tactile_blocks_registered();
    auto net = std::make_shared<BaseModel>((path / "config.yaml").string());
    net->to(placement.device);
    net->load(path / "checkpoint_best.pth", placement.device);
    net->fuse();
    to_floating_dtype(*net, placement.half_dtype);
    net->eval();
    return net;
}

// ---------------------------------------------------------------------------------------------
// Difference and arithmetic blocks

ADDImpl::ADDImpl(double s) : sign(s) {}

// sign defaults to 1; forward computes a + sign * b, so sign -1 gives a - b.
ADDImpl::ADDImpl(const BoundArgs& a) : sign(arg_or<double>(a, "sign", 1)) {}

const Signature& ADDImpl::signature() {
    static const Signature sig("ADD", {{"sign"}});
    return sig;
}

// Uses the first two items of a list or tuple; further items are ignored and fewer raise
// IndexError.
c10::IValue ADDImpl::forward_value(const c10::IValue& x) {
    const auto items = items_of(x);
    const torch::Tensor a = item(items, 0).toTensor();
    const torch::Tensor b = item(items, 1).toTensor();
    return a + sign * b;
}

const Signature& DetachImpl::signature() {
    static const Signature sig("Detach", {});
    return sig;
}

DiffBlock2Impl::DiffBlock2Impl(int64_t c1, int64_t c2, IntOrSeq stride, int64_t gaussian_kernel,
                               double sigma) {
    // The blurred difference and the input are concatenated, hence the 2 * c1 input channels of
    // cv; c1 must be 3.
    TAVEX_ASSERT(c1 == 3, "");
    blur = register_module("blur", GaussianBlurConv(gaussian_kernel, sigma));
    cv = register_module("cv", Conv(2 * c1, c2, 3, ConvOptions{.stride = std::move(stride)}));
}

DiffBlock2Impl::DiffBlock2Impl(const BoundArgs& a)
    : DiffBlock2Impl(a.get<int64_t>("c1"), a.get<int64_t>("c2"), a.get<IntOrSeq>("stride"),
                     arg_or<int64_t>(a, "gaussian_kernel", 7), arg_or<double>(a, "sigma", 5)) {}

// Entries marked true are required; gaussian_kernel and sigma fall back to 7 and 5.
const Signature& DiffBlock2Impl::signature() {
    static const Signature sig(
        "DiffBlock2",
        {{"c1", true}, {"c2", true}, {"stride", true}, {"gaussian_kernel"}, {"sigma"}});
    return sig;
}

torch::Tensor DiffBlock2Impl::forward(const torch::Tensor& x) {
    // x - blur(x) keeps the detail the blur removes; adding 0.5 moves a zero difference to 0.5.
    const torch::Tensor d = x - blur(x) + 0.5;
    return cv(torch::cat({d, x}, 1));
}

DiffHeadImpl::DiffHeadImpl(int64_t border_size) : border(border_size) {}

DiffHeadImpl::DiffHeadImpl(const BoundArgs& a)
    : DiffHeadImpl(arg_or<int64_t>(a, "border_size", 5)) {}

const Signature& DiffHeadImpl::signature() {
    static const Signature sig("DiffHead", {{"border_size"}});
    return sig;
}

torch::Tensor DiffHeadImpl::forward(const torch::Tensor& x) {
    // Keeps channels 0..2 in the border columns and channels from 3 on in between, so the cat
    // along width needs exactly 6 input channels. E.g. w = 100, border 5: columns 0..4 and 95..99
    // come from channels 0..2, columns 5..94 from channels 3..5.
    const int64_t w = x.size(3);
    const torch::Tensor left = x.slice(1, 0, 3).slice(3, 0, border);
    const torch::Tensor middle = x.slice(1, 3).slice(3, border, w - border);
    const torch::Tensor right = x.slice(1, 0, 3).slice(3, w - border, w);
    return torch::cat({left, middle, right}, 3);
}

// ---------------------------------------------------------------------------------------------
// Marker-grid head

torch::Tensor cst_grid_sample_bilinear(const torch::Tensor& input, const torch::Tensor& grid) {
    const int64_t batch = input.size(0), channels = input.size(1);
    const int64_t height = input.size(2), width = input.size(3);
    const int64_t out_height = grid.size(1), out_width = grid.size(2);
    torch::Tensor x = grid.select(3, 0);
    torch::Tensor y = grid.select(3, 1);
    // grid's last axis holds x then y in -1..1; -1 maps to pixel 0 and 1 to pixel width - 1, e.g.
    // width 5 and x = 0.5 give 1.5 * 4 / 2 = 3.
    x = (x + 1) * (width - 1) / 2;
    y = (y + 1) * (height - 1) / 2;
    // The mask uses the unclamped coordinates, so a point outside the image gives 0 in every
    // channel even though its clamped indices still read valid pixels.
    const torch::Tensor padding_mask = (x < 0) | (x > width - 1) | (y < 0) | (y > height - 1);
    // Clamping x0 to width - 2 keeps x0 + 1 inside the row; at x = width - 1 exactly, x0 = width -
    // 2 and dx0 = 1, so the last column is read. Height and width must be at least 2.
    const torch::Tensor x0 = torch::floor(x).to(torch::kLong).clamp(0, width - 2);
    const torch::Tensor y0 = torch::floor(y).to(torch::kLong).clamp(0, height - 2);
    const torch::Tensor dx0 = (x - x0).reshape({batch, 1, out_height * out_width});
    const torch::Tensor dy0 = (y - y0).reshape({batch, 1, out_height * out_width});

    const torch::Tensor flat = input.reshape({batch, channels, height * width});
    // Indices into the flattened H * W plane, repeated for every channel so gather reads the same
    // pixel in each; +1 steps right and +width steps down.
    const torch::Tensor i00 =
        (y0 * width + x0).reshape({batch, 1, out_height * out_width}).expand({-1, channels, -1});
    const torch::Tensor i01 = i00 + 1;
    const torch::Tensor i10 = i00 + width;
    const torch::Tensor i11 = i10 + 1;
    const torch::Tensor v00 = flat.gather(2, i00), v01 = flat.gather(2, i01);
    const torch::Tensor v10 = flat.gather(2, i10), v11 = flat.gather(2, i11);
    const torch::Tensor top = v00 * (1 - dx0) + v01 * dx0;
    const torch::Tensor bottom = v10 * (1 - dx0) + v11 * dx0;
    torch::Tensor output =
        (top * (1 - dy0) + bottom * dy0).reshape({batch, channels, out_height, out_width});
    return output.masked_fill(padding_mask.unsqueeze(1), 0);
}

namespace {

// Built once; c1 and c_mid are required, and the option fields are read by name into
// MarkerHead2Options.
const OptionsSignature<MarkerHead2Options>& marker_head2_args() {
    using O = MarkerHead2Options;
    static const OptionsSignature<O> args(
        "MarkerHead2", {{"c1", true}, {"c_mid", true}},
        {TORCHCONF_ARG(O, n_iter), TORCHCONF_ARG(O, grid_xy_range), TORCHCONF_ARG(O, cols),
         TORCHCONF_ARG(O, rows), TORCHCONF_ARG(O, c_mid2)});
    return args;
}

}  // namespace

// marker_interval is grid_xy_range.first floor-divided by cols, and scale is marker_interval
// floor-divided by 5; e.g. 320 and 16 columns give 20 and 4. An interval below 5 makes scale 0,
// which cancels the predicted offsets.
MarkerHead2Impl::MarkerHead2Impl(int64_t c1, int64_t c_mid, MarkerHead2Options o)
    : grid_sample(detail::aligned_grid_sample),
      grid_xy(o.grid_xy_range),
      cols(o.cols),
      rows(o.rows),
      marker_interval(floor_div(o.grid_xy_range.first, o.cols)),
      scale(floor_div(marker_interval, 5)),
      n_iter(o.n_iter) {
    const RepConvOptions rep{.kernel_size = 3, .branches = 2};
    const int64_t half_mid = floor_div(c_mid, 2);
    const int64_t half_c1 = floor_div(c1, 2);
    // The last conv has neither batchnorm nor activation, so its two output channels are unbounded
    // signed grid offsets.
    grid_convs = register_module(
        "grid_convs",
        torch::nn::Sequential(
            RepConv(c1, c_mid, rep), RepConv(c_mid, half_mid, rep),
            Conv(half_mid, 2, 3, ConvOptions{.use_batchnorm = false, .activation = nullptr})));
    conf_conv1 = register_module("conf_conv1", Conv(c1, half_c1, 3));
    conf_conv2 = register_module("conf_conv2", Conv(2, o.c_mid2, 5));
    // Takes conf_conv1's half_c1 channels and conf_conv2's c_mid2 channels side by side and ends
    // in a sigmoid, giving one confidence channel in 0..1.
    conf_conv3 = register_module(
        "conf_conv3",
        torch::nn::Sequential(
            Conv(half_c1 + o.c_mid2, half_c1, 3),
            Conv(half_c1, 1, 3, ConvOptions{.use_batchnorm = false, .activation = "sigmoid"})));
    // Registered as a parameter without grad, so the lattice is saved, loaded and moved with the
    // module but receives no gradient.
    grid_init = register_parameter("grid_init", get_default_grid(), /*requires_grad=*/false);
}

MarkerHead2Impl::MarkerHead2Impl(const BoundArgs& a)
    : MarkerHead2Impl(a.get<int64_t>("c1"), a.get<int64_t>("c_mid"), marker_head2_args().read(a)) {}

const Signature& MarkerHead2Impl::signature() { return marker_head2_args().signature(); }

torch::Tensor MarkerHead2Impl::get_default_grid() const {
    return detail::default_marker_grid(grid_xy.first, grid_xy.second, cols, rows);
}

torch::Tensor MarkerHead2Impl::sample_once(const torch::Tensor& feat, const torch::Tensor& grid) {
    const torch::Tensor sampled =
        detail::sample_at_lattice(feat, grid, grid_xy.first, grid_xy.second, grid_sample);
    // Residual step: the sampled features predict offsets that are multiplied by scale and added
    // to the current grid.
    return grid_convs->forward(sampled) * scale + grid;
}

torch::Tensor MarkerHead2Impl::forward(const torch::Tensor& feat, const torch::Tensor& grid_in) {
    torch::Tensor grid = grid_in;
    // Each refined grid feeds the next; n_iter 0 passes grid_in through unchanged.
    for (int64_t i = 0; i < n_iter; ++i) grid = sample_once(feat, grid);
    // Detached, so the confidence branch sees the displacement from the default lattice without
    // sending gradient back into the grid.
    const torch::Tensor grid_move = grid.detach() - grid_init;
    const torch::Tensor feat2 =
        detail::sample_detached_at_lattice(feat, grid, grid_xy.first, grid_xy.second, grid_sample);
    const torch::Tensor conf =
        conf_conv3->forward(torch::cat({conf_conv1(feat2), conf_conv2(grid_move)}, 1));
    return torch::cat({grid, conf}, 1);
}

c10::IValue MarkerHead2Impl::forward_value(const c10::IValue& x) {
    const auto [feat, grid] = detail::unpack_pair(x);
    return forward(feat, grid);
}

void MarkerHead2Impl::take_own_entry(const std::string&, const torch::Tensor& value) {
    // The checkpoint's lattice, in the present one's dtype and device, whatever its shape.
    const torch::Tensor loaded = value.to(grid_init.device(), grid_init.scalar_type()).clone();
    // set_data replaces the lattice inside the existing parameter, so a checkpoint lattice of
    // another size takes its place; clone keeps it from sharing storage with the checkpoint tensor
    // when to() changes nothing.
    grid_init.set_data(loaded);
}

// ---------------------------------------------------------------------------------------------
// Correlation blocks

CorrelationImpl::CorrelationImpl(int64_t md, int64_t s)
    : max_displacement(md), stride(s), padding(md) {}

CorrelationImpl::CorrelationImpl(const BoundArgs& a)
    : CorrelationImpl(arg_or<int64_t>(a, "max_displacement", 3), arg_or<int64_t>(a, "stride", 1)) {}

const Signature& CorrelationImpl::signature() {
    static const Signature sig("Correlation", {{"max_displacement"}, {"stride"}});
    return sig;
}

// Gives one output channel per displacement: the channel-wise dot product of feat1 with feat2
// shifted by (dy, dx). With max_displacement 3, offsets run from -3 to 3, giving 49 channels at
// stride 1 and 16 (-3, -1, 1, 3) at stride 2. feat2 must share feat1's height and width.
torch::Tensor CorrelationImpl::forward(const torch::Tensor& feat1, const torch::Tensor& feat2) {
    if (feat1.dim() != 4) {
        throw tavex::ValueError(
            fmt::format("not enough values to unpack (expected 4, got {})", feat1.dim()));
    }
    const int64_t h = feat1.size(2), w = feat1.size(3);
    const int64_t md = max_displacement, s = stride, p = padding;
    if (s == 0) throw tavex::ValueError("range() arg 3 must not be zero");
    // Padding by max_displacement keeps every shifted h x w window inside the padded tensor.
    const torch::Tensor padded = p > 0 ? F::pad(feat2, F::PadFuncOptions({p, p, p, p})) : feat2;
    std::vector<torch::Tensor> out;
    // A negative stride makes the outer loop run zero times, which ends in the empty-list
    // RuntimeError below.
    for (int64_t dy = -md; s > 0 ? dy <= md : false; dy += s) {
        for (int64_t dx = -md; dx <= md; dx += s) {
            const torch::Tensor shifted =
                padded.slice(2, p + dy, p + dy + h).slice(3, p + dx, p + dx + w);
            out.push_back((feat1 * shifted).sum(1, /*keepdim=*/true));
        }
    }
    if (out.empty()) throw tavex::RuntimeError("torch.cat(): expected a non-empty list of Tensors");
    return torch::cat(out, 1);
}

c10::IValue CorrelationImpl::forward_value(const c10::IValue& x) {
    const auto items = items_of(x);
    if (items.size() != 2) {
        throw tavex::TypeError(fmt::format(
            "forward() takes 3 positional arguments but {} were given", items.size() + 1));
    }
    return forward(items[0].toTensor(), items[1].toTensor());
}

// net1 takes 1-channel input and yields 32 channels; its two stride-2 units shrink each side
// twice.
CorelationInputImpl::CorelationInputImpl(int64_t md, int64_t s) : max_displacement(md), stride(s) {
    auto unit = [](int64_t c1, int64_t c2, int64_t k, int64_t st) {
        return RepConv(c1, c2, RepConvOptions{.kernel_size = k, .stride = st, .branches = 2});
    };
    net1 = register_module("net1", torch::nn::Sequential(unit(1, 16, 5, 2), unit(16, 16, 3, 1),
                                                         unit(16, 32, 3, 2), unit(32, 32, 3, 1)));
    correlation = register_module("correlation", Correlation(md, s));
}

CorelationInputImpl::CorelationInputImpl(const BoundArgs& a)
    : CorelationInputImpl(arg_or<int64_t>(a, "max_displacement", 3),
                          arg_or<int64_t>(a, "stride", 1)) {}

const Signature& CorelationInputImpl::signature() {
    static const Signature sig("CorelationInput", {{"max_displacement"}, {"stride"}});
    return sig;
}

c10::IValue CorelationInputImpl::forward_value(const c10::IValue& x) {
    const auto items = items_of(x);
    // Both inputs go through the same net1 weights. Item 0 becomes feat2, the shifted side, and
    // item 1 becomes feat1, which is also passed through, so the output has 32 plus the
    // correlation's channels, e.g. 32 + 49 = 81.
    const torch::Tensor feat2 = net1->forward(item(items, 0).toTensor());
    const torch::Tensor feat1 = net1->forward(item(items, 1).toTensor());
    return torch::cat({feat1, correlation(feat1, feat2)}, 1);
}

// ---------------------------------------------------------------------------------------------
// Variational auto-encoder

SrcVAEImpl::SrcVAEImpl(int64_t bottleneck, int64_t channels)
    : bottleneck_size(bottleneck), channel_size(channels) {
    namespace nn = torch::nn;
    auto conv = [](int64_t c1, int64_t c2, int64_t s, int64_t p) {
        return nn::Conv2d(checked(nn::Conv2dOptions(c1, c2, 3).stride(s).padding(p)));
    };
    auto deconv = [](int64_t c1, int64_t c2, int64_t s, int64_t p, int64_t op) {
        return nn::ConvTranspose2d(
            checked(nn::ConvTranspose2dOptions(c1, c2, 3).stride(s).padding(p).output_padding(op)));
    };
    // Kernel 3 throughout; with a 32 x 32 input the three stride-2, padding-1 convs give 16, 8 and
    // 4 and the unpadded one 2, so the encoder ends at 128 x 2 x 2 = 512 values, the Linear
    // layers' width.
    encoder_layer = register_module(
        "encoder_layer", nn::Sequential(conv(channels, 16, 2, 1), nn::BatchNorm2d(16), nn::ReLU(),
                                        conv(16, 32, 2, 1), nn::BatchNorm2d(32), nn::ReLU(),
                                        conv(32, 64, 2, 1), nn::BatchNorm2d(64), nn::ReLU(),
                                        conv(64, 128, 1, 0), nn::BatchNorm2d(128), nn::ReLU()));
    // The transposed convs grow 2 x 2 back to 4, 8, 16 and 32, mirroring the encoder, and the
    // sigmoid bounds the output to 0..1.
    decoder_layer = register_module(
        "decoder_layer", nn::Sequential(nn::ReLU(), deconv(128, 64, 1, 0, 0), nn::BatchNorm2d(64),
                                        nn::ReLU(), deconv(64, 32, 2, 1, 1), nn::BatchNorm2d(32),
                                        nn::ReLU(), deconv(32, 16, 2, 1, 1), nn::BatchNorm2d(16),
                                        nn::ReLU(), deconv(16, channels, 2, 1, 1), nn::Sigmoid()));
    auto linear = [](int64_t in, int64_t out) {
        return nn::Linear(checked(nn::LinearOptions(in, out)));
    };
    linear_encoder_mu = register_module("linear_encoder_mu", linear(512, bottleneck));
    linear_encoder_logvar = register_module("linear_encoder_logvar", linear(512, bottleneck));
    linear_decoder = register_module("linear_decoder", linear(bottleneck, 512));
}

std::pair<torch::Tensor, torch::Tensor> SrcVAEImpl::encoder(const torch::Tensor& image) {
    const torch::Tensor last = encoder_layer->forward(image);
    const torch::Tensor flat = last.reshape({last.size(0), -1});
    const torch::Tensor mu = linear_encoder_mu(flat);
    const torch::Tensor logvar = linear_encoder_logvar(flat);
    // Returns the standard deviation exp(logvar / 2), not logvar itself.
    return {mu, torch::exp(logvar * 0.5)};
}

torch::Tensor SrcVAEImpl::decoder(const torch::Tensor& code) {
    const torch::Tensor first = linear_decoder(code);
    return decoder_layer->forward(first.reshape({first.size(0), 128, 2, 2}));
}

torch::Tensor SrcVAEImpl::reparametrization(const torch::Tensor& mu, const torch::Tensor& std) {
    // Noise from randn_like is scaled and shifted, so gradients reach mu and std while z stays
    // random.
    return torch::randn_like(std) * std + mu;
}

std::tuple<torch::Tensor, torch::Tensor, torch::Tensor> SrcVAEImpl::forward(
    const torch::Tensor& image) {
    auto [mu, std] = encoder(image);
    const torch::Tensor z = reparametrization(mu, std);
    return {decoder(z), mu, std};
}

torch::Tensor SrcVAEImpl::reconstruction_loss(const torch::Tensor& prediction,
                                              const torch::Tensor& target) {
    // Squared error summed over each sample's C x H x W, then averaged over the batch.
    return (prediction - target).pow(2).sum({1, 2, 3}).mean(0);
}

torch::Tensor SrcVAEImpl::kl_divergence_loss(const torch::Tensor& mu, const torch::Tensor& std) {
    // KL divergence from N(mu, std^2) to the standard normal, with log(std^2) standing for logvar,
    // summed over the code and averaged over the batch.
    const torch::Tensor s = (1 + torch::log(std.pow(2)) - mu.pow(2) - std.pow(2)).sum(1);
    return (-0.5 * s).mean(0);
}

}  // namespace torchconf
