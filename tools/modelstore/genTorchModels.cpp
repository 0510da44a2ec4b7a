// Writes the kit's sample Torch networks, one model folder each (config.yaml, the description;
// checkpoint_best.pth, the weights), for the Torch engine at the 240 x 144 inference size.
//
// These are NOT trained networks. Like the sample ONNX models (gen_models.py), they stand in for
// trained ones: networks built from the kit's own layers whose weights are set by hand so that they
// compute fixed image operations on the kit's synthetic sample recording. They know nothing about a
// real sensor.
//
//   depth-240x144  the same operation as depth-240x144.onnx: the object-enhanced difference
//                  unmixed into depth (mm) by one fixed per-pixel weighting of the three channels
//                  (a 1 x 1 convolution), then smoothed by a 5 x 5 mean (edges averaged over the
//                  pixels inside). Both engines give the same depth up to rounding.
//   diff-240x144   the marker-free image by the classical operation the ONNX model builds on: a
//                  9 x 9 closing of every channel (max pool, negation, max pool, negation), which
//                  fills the dark dots with the gel around them, then a tent-shaped 5 x 5 mean.
//                  The ONNX model instead averages the gel pixels around each dot; the two agree
//                  away from the dots up to the smoothing.
//   flow-240x144   the markers' motion by block matching: both binary marker maps [reference,
//                  current] are blurred, their correlation at shifts of -4..4 pixels (steps of 2)
//                  is averaged over a 12 x 12 window per lattice cell, and a soft arg-max over the
//                  shifts gives each cell's motion in the tracker's units. It follows motions up to
//                  about 3 pixels (the ONNX model's mean shift reaches a little further). The field
//                  is 3 x 34 x 22 with the lattice in the middle, as the ONNX model's; its third
//                  channel (coarse depth) is zero.
//
// Usage: tavex_torch_models OUTPUT_DIR
#include <torch/torch.h>

#include <filesystem>
#include <iostream>
#include <opencv2/core.hpp>
#include <string>

#include "torchconf/base/base_model.h"
#include "torchconf/general.h"
#include "torchconf/nn_block.h"
#include "utils/container.h"

namespace {

using torchconf::BaseModel;

// The synthetic gel and the enhancement the ONNX models are calibrated to (gen_models.py).
constexpr double kNeutral = 110.0 / 255.0;
constexpr double kEnhanceGain = 2.5;
constexpr double kSlopeGain = 48.0;
constexpr double kDepthGain = 18.0;
constexpr double kLights[3][2] = {{-1.0, 0.0}, {0.0, -1.0}, {0.9, 0.45}};  // blue, green, red
// The tracker's units: flow x 60 = marker-frame pixels of a 400 x 700 frame.
constexpr double kMaxFlow = 60.0;
constexpr double kMarkerFrameW = 400.0, kMarkerFrameH = 700.0;
constexpr int64_t kH = 240, kW = 144;

const char* const kDepth =
    R"(# Depth (mm) from the object-enhanced difference: unmixing, then a 5 x 5 mean.
forwards: [[depth]]
depth:
  - [0, -1, Conv, [3, 1, 1, {use_batchnorm: false, activation: null}]]
  - [1, -1, nn.AvgPool2d, [5, 1, 2, false, false]]
)";

const char* const kDiff =
    R"(# Marker-free image: 9 x 9 closing of every channel, then a tent-shaped 5 x 5 mean.
forwards: [[diff]]
diff:
  - [0, -1, nn.MaxPool2d, [9, 1, 4]]
  - [1, -1, Conv, [3, 3, 1, {use_batchnorm: false, activation: null}]]
  - [2, -1, nn.MaxPool2d, [9, 1, 4]]
  - [3, -1, Conv, [3, 3, 1, {use_batchnorm: false, activation: null}]]
  - [4, -1, nn.AvgPool2d, [3, 1, 1, false, false]]
  - [5, -1, nn.AvgPool2d, [3, 1, 1, false, false]]
)";

// The field's cells: 30 x 18 windows of 12 x 12 pixels, 8 apart, one per lattice position (the
// tracker's 26 x 14 markers inside a border of two); padding two more gives the 34 x 22 field.
const char* const kFlow =
    R"(# Marker motion by block matching of the two binary marker maps [reference, current].
forwards: [[flow]]
flow:
  - [0, -1, Concat, [1]]
  - [1, -1, Conv, [2, 2, 5, {groups: 2, use_batchnorm: false, activation: null}]]
  - [2, -1, Slice, [1, 2]]
  - [3, 1, Slice, [0, 1]]
  - [4, [2, 3], Correlation, [4, 2]]
  - [5, -1, nn.AvgPool2d, [12, 8, 2, false, false]]
  - [6, -1, Conv, [25, 25, 1, {use_batchnorm: false, activation: softmax2d}]]
  - [7, -1, Conv, [25, 3, 1, {padding: 2, use_batchnorm: false, activation: null}]]
)";

// Sharpness of the soft arg-max over the window-averaged correlations: at this value a rigid shift
// of the synthetic lattice by about a pixel reads back to within a fifth of a pixel on average,
// and an unmoved one as still.
constexpr double kTemperature = 400.0;

// The network's state entry `key` (a view of the live tensor).
torch::Tensor entry(const BaseModel& net, const std::string& key) {
    for (const auto& [name, tensor] : torchconf::state_dict(net))
        if (name == key) return tensor;
    throw std::runtime_error("no state entry " + key);
}

void set(const BaseModel& net, const std::string& key, const torch::Tensor& value) {
    entry(net, key).copy_(value.reshape(entry(net, key).sizes()));
}

// Every weight and bias zero, every batch norm the identity (running mean 0, variance 1, scale 1).
void clear(const BaseModel& net) {
    for (const auto& [name, tensor] : torchconf::state_dict(net)) {
        const bool one = name.ends_with(".bn.weight") || name.ends_with(".running_var");
        if (tensor.is_floating_point()) tensor.fill_(one ? 1.0 : 0.0);
    }
}

// The network of a description, built from the model folder's config.yaml (quietly) with every
// weight cleared. Written there first.
std::shared_ptr<BaseModel> build(const std::filesystem::path& folder, const char* description) {
    std::filesystem::create_directories(folder);
    tavex::container::write_file_atomic(folder / "config.yaml", description);
    torchconf::ensure_tactile_blocks_registered();
    auto net = std::make_shared<BaseModel>((folder / "config.yaml").string());
    net->eval();
    clear(*net);
    return net;
}

std::shared_ptr<BaseModel> depth_network(const std::filesystem::path& folder) {
    auto net = build(folder, kDepth);
    cv::Matx33d mix;
    for (int c = 0; c < 3; ++c) {
        mix(c, 0) = kSlopeGain * kLights[c][0];
        mix(c, 1) = kSlopeGain * kLights[c][1];
        mix(c, 2) = kDepthGain;
    }
    const cv::Matx33d unmix = mix.inv();
    torch::Tensor weight = torch::zeros({3}, torch::kDouble);
    for (int c = 0; c < 3; ++c) weight[c] = unmix(2, c) * 255.0 / kEnhanceGain;  // mm per unit
    set(*net, "depth.0.conv.weight", weight);
    set(*net, "depth.0.conv.bias", -kNeutral * weight.sum());
    return net;
}

std::shared_ptr<BaseModel> diff_network(const std::filesystem::path& folder) {
    auto net = build(folder, kDiff);
    const torch::Tensor negate = -torch::eye(3);
    set(*net, "diff.1.conv.weight", negate);
    set(*net, "diff.3.conv.weight", negate);
    return net;
}

std::shared_ptr<BaseModel> flow_network(const std::filesystem::path& folder) {
    auto net = build(folder, kFlow);
    // Both maps blurred by a 5 x 5 binomial kernel.
    const torch::Tensor taps = torch::tensor({1.0, 4.0, 6.0, 4.0, 1.0}) / 16;
    set(*net, "flow.1.conv.weight", torch::outer(taps, taps).expand({2, 1, 5, 5}).contiguous());
    set(*net, "flow.6.conv.weight", kTemperature * torch::eye(25));
    // Channel i * 5 + j holds the match of the current map with the reference shifted by
    // (dy, dx) = (2 i - 4, 2 j - 4) pixels: the marker moved by (-dx, -dy).
    torch::Tensor to_flow = torch::zeros({3, 25});
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            to_flow[0][i * 5 + j] = -(2 * j - 4) * (kMarkerFrameW / kW) / kMaxFlow;
            to_flow[1][i * 5 + j] = -(2 * i - 4) * (kMarkerFrameH / kH) / kMaxFlow;
        }
    }
    set(*net, "flow.7.conv.weight", to_flow);
    return net;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " OUTPUT_DIR\n";
        return 2;
    }
    try {
        torch::NoGradGuard no_grad;
        const std::filesystem::path out = argv[1];
        const std::string size = std::to_string(kH) + "x" + std::to_string(kW);
        // Weights in checkpoint_best.pth beside each description.
        torchconf::save_model(out / ("depth-" + size), *depth_network(out / ("depth-" + size)),
                              tavex::Value("best"));
        torchconf::save_model(out / ("diff-" + size), *diff_network(out / ("diff-" + size)),
                              tavex::Value("best"));
        torchconf::save_model(out / ("flow-" + size), *flow_network(out / ("flow-" + size)),
                              tavex::Value("best"));
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
