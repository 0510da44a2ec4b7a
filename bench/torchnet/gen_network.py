#!/usr/bin/python3
"""Writes the engine benchmark's network in both engines' forms, with the same random weights.

Not a trained network: random weights (fixed seed) of realistic size, for timing only. Reads the
model description (network.yaml: Conv rows of the kit's Conv layer with its batch norm folded,
nn.Upsample rows) and writes
  weights.npz   the folded weights under the kit's state-dictionary names (<sub>.<id>.conv.weight,
                <sub>.<id>.conv.bias), which the benchmark loads into the network built from the
                description;
  network.onnx  the same graph for ONNX Runtime: Conv, LeakyRelu (slope 0.01, the kit's
                "leakyrelu"), Resize (nearest, as the kit's Upsample); input "image"
                1 x 3 x 240 x 144 float32, output "output".

Usage: /usr/bin/python3 gen_network.py network.yaml OUTPUT_DIR
"""

import os
import sys

import numpy as np
import onnx
import yaml
from onnx import TensorProto, helper, numpy_helper

H, W = 240, 144


def conv_args(args):
    positional = [a for a in args if not isinstance(a, dict)]
    keywords = {}
    for a in args:
        if isinstance(a, dict):
            keywords.update(a)
    c1, c2, k = positional[:3]
    stride = positional[3] if len(positional) > 3 else keywords.get("stride", 1)
    activation = keywords.get("activation", "leakyrelu")
    return c1, c2, k, stride, activation


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        description = yaml.safe_load(f)
    out_dir = sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(2024)
    nodes, inits, weights = [], [], {}
    x = "image"
    channels = 3
    for sub in description["forwards"][0]:
        for layer_id, input_id, layer_type, args in description[sub]:
            assert input_id == -1, "the benchmark network is a plain chain"
            out = f"t{layer_id}"
            if layer_type == "Conv":
                c1, c2, k, stride, activation = conv_args(args)
                assert c1 == channels
                w = (rng.standard_normal((c2, c1, k, k)) * np.sqrt(2.0 / (c1 * k * k))).astype(np.float32)
                b = (rng.standard_normal(c2) * 0.1).astype(np.float32)
                key = f"{sub}.{layer_id}.conv"
                weights[key + ".weight"], weights[key + ".bias"] = w, b
                inits += [numpy_helper.from_array(w, key + ".weight"),
                          numpy_helper.from_array(b, key + ".bias")]
                conv_out = out if activation is None else out + "_conv"
                nodes.append(helper.make_node(
                    "Conv", [x, key + ".weight", key + ".bias"], [conv_out],
                    kernel_shape=[k, k], strides=[stride, stride], pads=[k // 2] * 4))
                if activation is not None:
                    assert activation == "leakyrelu", activation
                    nodes.append(helper.make_node("LeakyRelu", [conv_out], [out], alpha=0.01))
                channels = c2
            elif layer_type == "nn.Upsample":
                size, scale, mode = args
                assert size is None and mode == "nearest"
                scales = f"scales{layer_id}"
                inits.append(numpy_helper.from_array(
                    np.array([1, 1, scale, scale], np.float32), scales))
                nodes.append(helper.make_node(
                    "Resize", [x, "", scales], [out], mode="nearest",
                    coordinate_transformation_mode="asymmetric", nearest_mode="floor"))
            else:
                raise ValueError(f"layer type {layer_type} is not in the benchmark's table")
            x = out
    nodes.append(helper.make_node("Identity", [x], ["output"]))
    graph = helper.make_graph(
        nodes, "bench_network",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, H, W])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, channels, H, W])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="tavex engine benchmark")
    model.ir_version = 8
    model.doc_string = "Random weights of realistic size for timing; not a trained network."
    onnx.checker.check_model(model, full_check=True)
    for name, data in (("network.onnx", model.SerializeToString()), ):
        with open(os.path.join(out_dir, name + ".tmp"), "wb") as f:
            f.write(data)
        os.replace(os.path.join(out_dir, name + ".tmp"), os.path.join(out_dir, name))
    np.savez(os.path.join(out_dir, "weights.tmp.npz"), **weights)
    os.replace(os.path.join(out_dir, "weights.tmp.npz"), os.path.join(out_dir, "weights.npz"))


if __name__ == "__main__":
    main()
