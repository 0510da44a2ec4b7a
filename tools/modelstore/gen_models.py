#!/usr/bin/python3
"""Writes the kit's sample ONNX models for the inference engines.

These are NOT trained networks. They are small hand-built graphs of classic image operations with
the input and output names, element types and shapes the engines expect, so that the whole sensor
pipeline runs end to end on a machine without the trained models:

  diff-HxW.onnx    "image" -> "image_plain": the marker-free image, a morphological closing
                   (dilation then erosion) that fills the small dark marker dots, lightly smoothed.
  depth-HxW.onnx   "image_diff" -> "image_depth": depth from the object-enhanced difference, the
                   smoothed mean deviation of its channels from the neutral level 110/255.
  flow-HxW.onnx    "image_ref", "image_deform" -> "flow": a coarse grid (cells of 8 pixels) of
                   marker displacements, the shift of the marker centroids between the pooled
                   binary marker images, normalised like the marker tracker expects (divided by
                   60 pixels of the 400 x 700 marker frame); channel 2 is a coarse depth proxy,
                   the pooled amount of change between the two binary images.
  multi-HxW.onnx   "image", "img_ref", "img_ref_binary" -> "img_marker_free", "img_obj_enhance",
                   "img_deform_binary", "img_depth", "flow": all of the above in one graph, with
                   the object-enhanced difference and the binary marker map computed the way the
                   processing graph computes them, and the flow at full resolution.

Inputs are float16 N x C x H x W (as the engine feeds them), outputs float16. Opset 17, which
both ONNX Runtime and python3-onnx 1.12 support.

Usage: /usr/bin/python3 gen_models.py OUTPUT_DIR
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
NEUTRAL = 110.0 / 255.0  # the object-enhanced difference of two equal images
DEPTH_GAIN = 4.0  # depth units per unit of mean deviation from NEUTRAL
COARSE_DEPTH_GAIN = 2.0
MAX_FLOW = 60.0  # the marker tracker multiplies the flow by this many pixels
MARKER_FRAME = (400, 700)  # (width, height) of the marker coordinate frame
MARKER_THRESHOLD = -0.025  # the processing graph's default binary threshold
EPS = 1e-6


class Graph:
    """Collects nodes and constants of one graph under unique names."""

    def __init__(self):
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, stem):
        self.count += 1
        return f"{stem}_{self.count}"

    def const(self, value, stem="c"):
        name = self.name(stem)
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=np.float32), name))
        return name

    def op(self, op_type, inputs, stem=None, output=None, **attrs):
        out = output or self.name(stem or op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def pool(self, op_type, x, k, stride=1, out=None):
        pad = (k - stride) // 2 if stride > 1 else k // 2
        attrs = dict(kernel_shape=[k, k], strides=[stride, stride], pads=[pad] * 4)
        if op_type == "AveragePool":
            attrs["count_include_pad"] = 0
        return self.op(op_type, [x], output=out, **attrs)

    def closing(self, x, k):
        """Fills dark spots smaller than k x k: dilation (max) then erosion (min)."""
        dilated = self.pool("MaxPool", x, k)
        negated = self.op("Neg", [dilated])
        return self.op("Neg", [self.pool("MaxPool", negated, k)])

    def half_in(self, name, channels, h, w):
        self.inputs.append(
            helper.make_tensor_value_info(name, TensorProto.FLOAT16, [1, channels, h, w]))
        return self.op("Cast", [name], to=TensorProto.FLOAT)

    def half_out(self, x, name, channels, h, w):
        self.op("Cast", [x], output=name, to=TensorProto.FLOAT16)
        self.outputs.append(
            helper.make_tensor_value_info(name, TensorProto.FLOAT16, [1, channels, h, w]))

    def model(self, title):
        graph = helper.make_graph(self.nodes, title, self.inputs, self.outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="tavex sample models")
        model.ir_version = 8
        model.doc_string = "Sample model of the kit, built from fixed image operations; not trained."
        onnx.checker.check_model(model, full_check=True)
        return model


def new_graph():
    g = Graph()
    g.inputs, g.outputs = [], []
    return g


def closing_kernel(h):
    return 7 if h >= 200 else 5


def marker_free(g, image, h):
    closed = g.closing(image, closing_kernel(h))
    return g.pool("AveragePool", closed, 3)


def depth_from_difference(g, diff):
    deviation = g.op("Abs", [g.op("Sub", [diff, g.const(NEUTRAL)])])
    mean = g.op("ReduceMean", [deviation], axes=[1], keepdims=1)
    smooth = g.pool("AveragePool", mean, 9)
    return g.op("Mul", [smooth, g.const(DEPTH_GAIN)])


def flow_field(g, ref, deform, h, w, cell):
    """Marker centroid shifts per pooling window; cell 1 keeps the full resolution."""
    xs = g.const(np.arange(w, dtype=np.float32).reshape(1, 1, 1, w), "xs")
    ys = g.const(np.arange(h, dtype=np.float32).reshape(1, 1, h, 1), "ys")
    k, stride = (2 * cell, cell) if cell > 1 else (15, 1)

    def centroid(m):
        mass = g.pool("AveragePool", m, k, stride)
        safe = g.op("Add", [mass, g.const(EPS)])
        cx = g.op("Div", [g.pool("AveragePool", g.op("Mul", [m, xs]), k, stride), safe])
        cy = g.op("Div", [g.pool("AveragePool", g.op("Mul", [m, ys]), k, stride), safe])
        present = g.op("Cast", [g.op("Greater", [mass, g.const(0.01)])], to=TensorProto.FLOAT)
        return cx, cy, present

    rx, ry, rp = centroid(ref)
    dx, dy, dp = centroid(deform)
    both = g.op("Mul", [rp, dp])
    scale_x = MARKER_FRAME[0] / w / MAX_FLOW
    scale_y = MARKER_FRAME[1] / h / MAX_FLOW
    fx = g.op("Mul", [g.op("Mul", [g.op("Sub", [dx, rx]), both]), g.const(scale_x)])
    fy = g.op("Mul", [g.op("Mul", [g.op("Sub", [dy, ry]), both]), g.const(scale_y)])
    change = g.pool("AveragePool", g.op("Abs", [g.op("Sub", [deform, ref])]), k, stride)
    cd = g.op("Mul", [change, g.const(COARSE_DEPTH_GAIN)])
    return g.op("Concat", [fx, fy, cd], axis=1)


def grid_size(n, cell):
    k, stride = 2 * cell, cell
    pad = (k - stride) // 2
    return (n + 2 * pad - k) // stride + 1


def diff_model(h, w):
    g = new_graph()
    image = g.half_in("image", 3, h, w)
    g.half_out(marker_free(g, image, h), "image_plain", 3, h, w)
    return g.model("marker_free")


def depth_model(h, w):
    g = new_graph()
    diff = g.half_in("image_diff", 3, h, w)
    g.half_out(depth_from_difference(g, diff), "image_depth", 1, h, w)
    return g.model("depth")


def flow_model(h, w, cell=8):
    g = new_graph()
    ref = g.half_in("image_ref", 1, h, w)
    deform = g.half_in("image_deform", 1, h, w)
    flow = flow_field(g, ref, deform, h, w, cell)
    g.half_out(flow, "flow", 3, grid_size(h, cell), grid_size(w, cell))
    return g.model("flow")


def multi_model(h, w):
    g = new_graph()
    image = g.half_in("image", 3, h, w)
    ref = g.half_in("img_ref", 3, h, w)
    ref_binary = g.half_in("img_ref_binary", 1, h, w)

    free = marker_free(g, image, h)
    # Object-enhanced difference: clip((free - ref) * 2.5 + 110/255, 0, 1).
    scaled = g.op("Add", [g.op("Mul", [g.op("Sub", [free, ref]), g.const(2.5)]), g.const(NEUTRAL)])
    enhanced = g.op("Clip", [scaled, g.const(0.0), g.const(1.0)])
    # Binary marker map: every channel at least 0.0125 darker than the marker-free image.
    darker = g.op("Mul", [g.op("Sub", [image, free]), g.const(2.0)])
    worst = g.op("ReduceMax", [darker], axes=[1], keepdims=1)
    binary = g.op("Cast", [g.op("LessOrEqual", [worst, g.const(MARKER_THRESHOLD)])],
                  to=TensorProto.FLOAT)
    depth = depth_from_difference(g, enhanced)
    flow = flow_field(g, ref_binary, binary, h, w, 1)

    g.half_out(free, "img_marker_free", 3, h, w)
    g.half_out(enhanced, "img_obj_enhance", 3, h, w)
    g.half_out(binary, "img_deform_binary", 1, h, w)
    g.half_out(depth, "img_depth", 1, h, w)
    g.half_out(flow, "flow", 3, h, w)
    return g.model("all_in_one")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    models = {
        "depth-240x144.onnx": depth_model(240, 144),
        "diff-240x144.onnx": diff_model(240, 144),
        "flow-240x144.onnx": flow_model(240, 144),
        "multi-160x96.onnx": multi_model(160, 96),
    }
    for name, model in models.items():
        path = os.path.join(out_dir, name)
        tmp = path + ".tmp"
        onnx.save(model, tmp)
        os.replace(tmp, path)


if __name__ == "__main__":
    main()
