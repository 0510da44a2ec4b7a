#!/usr/bin/python3
"""Writes the kit's sample ONNX models for the inference engines.

These are NOT trained networks. They stand in for them: small hand-built graphs of fixed image
operations, with the input and output names, element types and shapes the engines expect, that
invert the kit's synthetic sample recording (tools/samplerec/syntheticGel.h) so that the pipeline
recovers the recording's ground truth. They are calibrated to that synthetic gel (its light
directions, shading gains, printed dot size and dot growth) and know nothing about a real sensor.

  diff-HxW.onnx    "image" -> "image_plain": the marker-free image. A closing (dilation, then
                   erosion) finds the dots, the pixels well below it in every channel; every pixel
                   becomes the mean of the other pixels in a tent-shaped window around it, which
                   keeps the smooth shading and averages the image noise away.
  depth-HxW.onnx   "image_diff" -> "image_depth": depth in mm. The object-enhanced difference
                   gives each colour channel's shading change against the reference; the synthetic
                   gel shades each channel by a fixed mix of the surface slope (x, y) and the depth,
                   so one fixed 3 x 3 unmixing per pixel recovers the depth, which is then smoothed.
  flow-HxW.onnx    "image_ref", "image_deform" -> "flow" (1 x 3 x 34 x 22): one cell per marker of
                   the tracker's 26 x 14 lattice inside a border of four empty cells (the graph
                   trims four, so the tracker reads exactly one cell per marker). Each dot is found
                   by mean shift in a patch of the binary map around its rest point (a window a
                   little smaller than half the lattice spacing, which never reaches a neighbouring
                   dot, moved to the dot's centroid a few times), first in the reference map from
                   its rest point, then in the current map from there; channels 0 and 1 are the
                   shift, in units of 60 pixels of the 400 x 700 marker frame. Channel 2 is the
                   coarse depth: the depth whose slope best explains the markers' push (the
                   synthetic gel pushes its markers down the slope of the dent), a least-squares
                   fit over the lattice, spread bilinearly over cells that, once the graph trims
                   three and resizes to the rectified frame, tile that frame evenly.
  multi-HxW.onnx   "image", "img_ref", "img_ref_binary" -> "img_marker_free", "img_obj_enhance",
                   "img_deform_binary", "img_depth", "flow": all of the above in one graph. Its
                   binary marker map takes pixels at least 0.1 darker than the marker-free image
                   (the dots stay apart at this small size); its flow field has the input's size,
                   each marker's shift filling the block the tracker samples, and its coarse depth
                   is the depth map pooled to 8-pixel cells.

Inputs are float16 N x C x H x W (as the engine feeds them), outputs float16. Opset 17, which
both ONNX Runtime and python3-onnx 1.12 support.

Usage: /usr/bin/python3 gen_models.py OUTPUT_DIR
"""

import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
NEUTRAL = 110.0 / 255.0  # the object-enhanced difference of two equal images
ENHANCE_GAIN = 2.5
MAX_FLOW = 60.0  # the marker tracker multiplies the flow by this many pixels
MARKER_FRAME = (400, 700)  # (width, height) of the marker coordinate frame
LATTICE = (26, 14)  # the tracker's marker rows and columns
LATTICE_BORDER = 2  # the tracker's border of unused lattice positions
FLOW_TRIM = 4  # cells the graph trims from the flow field before the tracker reads it
COARSE_TRIM = 3  # cells it trims before resizing the coarse depth
MULTI_THRESHOLD = -0.2  # the multi-output network's binary threshold (as (image - free) x 2)

# The synthetic gel of the sample recording (tools/samplerec/syntheticGel.h).
SLOPE_GAIN = 48.0  # grey levels per unit slope
DEPTH_GAIN = 18.0  # grey levels per mm
LIGHTS = ((-1.0, 0.0), (0.0, -1.0), (0.9, 0.45))  # blue, green, red
MOTION_GATE = 1.0  # marker-frame pixels of motion below which a marker counts as still
PUSH = 160.0  # pixels of marker push per (mm of depth per pixel): the push is -PUSH x grad(depth)


class Graph:
    """Collects nodes and constants of one graph under unique names."""

    def __init__(self):
        self.nodes = []
        self.inits = []
        self.inputs = []
        self.outputs = []
        self.count = 0

    def name(self, stem):
        self.count += 1
        return f"{stem}_{self.count}"

    def const(self, value, stem="c", dtype=np.float32):
        name = self.name(stem)
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def ints(self, value, stem="i"):
        return self.const(value, stem, np.int64)

    def op(self, op_type, inputs, stem=None, output=None, **attrs):
        out = output or self.name(stem or op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def box(self, op_type, x, k):
        """A k x k pooling window (stride 1, same size) as two passes, a row then a column."""
        attrs = dict(count_include_pad=0) if op_type == "AveragePool" else {}
        half = k // 2
        rows = self.op(op_type, [x], kernel_shape=[1, k], pads=[0, half, 0, half], **attrs)
        return self.op(op_type, [rows], kernel_shape=[k, 1], pads=[half, 0, half, 0], **attrs)

    def closing(self, x, k):
        """Fills dark spots smaller than k x k: dilation (max) then erosion (min)."""
        dilated = self.box("MaxPool", x, k)
        negated = self.op("Neg", [dilated])
        return self.op("Neg", [self.box("MaxPool", negated, k)])

    def reshape(self, x, shape):
        return self.op("Reshape", [x, self.ints(shape)])

    def reduce_sum(self, x, axes, keepdims=0):
        return self.op("ReduceSum", [x, self.ints(axes)], keepdims=keepdims)

    def matmul(self, a, b):
        return self.op("MatMul", [a, b])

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
        model.doc_string = ("Sample model of the kit, built from fixed image operations matched to "
                            "the kit's synthetic sample recording; not a trained network.")
        onnx.checker.check_model(model, full_check=True)
        return model


# ---- geometry ------------------------------------------------------------------------------

def lattice_axis(extent, count):
    """The tracker's rest positions along one axis (float32 steps, truncated to whole pixels)."""
    n = count + 2 * LATTICE_BORDER
    step = (extent - 1.0) / (n - 1)
    p = np.array([np.float32(k * step) for k in range(n)], dtype=np.float32)
    p[-1] = extent - 1
    return np.trunc(p[LATTICE_BORDER:LATTICE_BORDER + count]).astype(np.float64)


def to_infer(p, frame, size):
    """Marker-frame pixel coordinates to inference pixel coordinates (pixel centres line up)."""
    return (p + 0.5) * size / frame - 0.5


def rest_lattice(h, w):
    """The rest lattice in inference pixels: rows x cols x (x, y)."""
    xs = to_infer(lattice_axis(MARKER_FRAME[0], LATTICE[1]), MARKER_FRAME[0], w)
    ys = to_infer(lattice_axis(MARKER_FRAME[1], LATTICE[0]), MARKER_FRAME[1], h)
    grid = np.zeros(LATTICE + (2,), dtype=np.float32)
    grid[..., 0] = xs[None, :]
    grid[..., 1] = ys[:, None]
    return grid


def linear_weights(src, dst):
    """Rows: linear interpolation weights of the values at ascending positions `src` at the
    positions `dst`, falling linearly to zero one spacing beyond either end."""
    step0, step1 = src[1] - src[0], src[-1] - src[-2]
    ext = np.concatenate([[src[0] - step0], src, [src[-1] + step1]])
    m = np.zeros((len(dst), len(src)))
    for r, y in enumerate(dst):
        if y <= ext[0] or y >= ext[-1]:
            continue
        k = np.searchsorted(ext, y) - 1
        t = (y - ext[k]) / (ext[k + 1] - ext[k])
        for idx, wt in ((k, 1 - t), (k + 1, t)):
            if 1 <= idx <= len(src):
                m[r, idx - 1] += wt
    return m


def resize_positions(field, trim, extent):
    """Where each cell of a field of `field` cells lands (in pixels of a frame of `extent`) when
    the graph trims `trim` cells from both ends and resizes the rest to that frame (whatever its
    pixel count, the cells land at the same place of it); cells in the trimmed border get
    positions outside it."""
    k = np.arange(field) - trim
    return (k + 0.5) * extent / (field - 2 * trim) - 0.5


def nearest_blocks(cells, count):
    """cells x count matrix that fills each cell with the value of the lattice index whose block
    it lies in, as the tracker's bilinear resize of the cells to `count` samples them."""
    m = np.zeros((cells, count))
    for y in range(cells):
        m[y, min(count - 1, max(0, int(round((y + 0.5) * count / cells - 0.5))))] = 1
    return m


def depth_from_push(xs, ys):
    """(rows cols) x (2 rows cols): the least-squares depth (mm) at the markers whose slope best
    explains their push, -PUSH x grad(depth), from their displacements (marker-frame pixels, all x
    then all y, rows first). Each pair of neighbours gives one equation, their depth difference
    over their distance against the mean of their displacements along that step; the depth is
    zero on a ring one spacing outside the lattice, where the gel moves like its neighbour
    inside. Neither the drag, which has no divergent part, nor a shift of the whole gel enters
    the fit."""
    rows, cols = len(ys), len(xs)
    n = rows * cols
    xe = np.concatenate([[2 * xs[0] - xs[1]], xs, [2 * xs[-1] - xs[-2]]])
    ye = np.concatenate([[2 * ys[0] - ys[1]], ys, [2 * ys[-1] - ys[-2]]])

    def index(i, j):
        return i * cols + j if 0 <= i < rows and 0 <= j < cols else None

    grads, data = [], []
    for i in range(-1, rows + 1):
        for j in range(-1, cols + 1):
            for di, dj, axis in ((0, 1, 0), (1, 0, 1)):
                a, b = index(i, j), index(i + di, j + dj)
                if a is None and b is None:
                    continue
                if (di and not 0 <= j < cols) or (dj and not 0 <= i < rows):
                    continue
                step = ye[i + 2] - ye[i + 1] if di else xe[j + 2] - xe[j + 1]
                grad, d = np.zeros(n), np.zeros(2 * n)
                for node, sign in ((a, -1.0), (b, 1.0)):
                    if node is not None:
                        grad[node] = sign / step
                        # Mean of both ends; at the ring, the inner marker's alone.
                        share = 0.5 if a is not None and b is not None else 1.0
                        d[axis * n + node] = -share / PUSH
                grads.append(grad)
                data.append(d)
    return np.linalg.pinv(np.array(grads)) @ np.array(data)


# ---- building blocks -----------------------------------------------------------------------

def closing_kernel(h):
    return 9 if h >= 200 else 7


DOT_MASK_THRESHOLD = -0.1  # dot pixels: at least this much darker (in green) than the closing


def marker_free(g, image, h, w):
    """The image with the dots filled in by the mean of the gel around them. A closing of the
    green channel finds the dots (pixels well below it); the mean of the other pixels in a
    tent-shaped window around every pixel replaces it, which keeps the smooth shading and
    averages the noise away. At the larger input size the mean is taken at half resolution and
    brought back."""
    grey = g.op("Slice", [image, g.ints([1]), g.ints([2]), g.ints([1])])  # dark in every channel
    closed = g.closing(grey, closing_kernel(h))
    dots = g.op("Cast", [g.op("Less", [g.op("Sub", [grey, closed]), g.const(DOT_MASK_THRESHOLD)])],
                to=TensorProto.FLOAT)
    keep = g.op("Sub", [g.const(1.0), g.box("MaxPool", dots, 3)])
    kept = g.op("Concat", [g.op("Mul", [image, keep]), keep], axis=1)
    reduced = h >= 200
    if reduced:
        kept = g.op("AveragePool", [kept], kernel_shape=[2, 2], strides=[2, 2])
    # Two passes of a box: a tent-shaped window, which leaves no blocks behind.
    k = 3 if reduced else 5
    tent = g.box("AveragePool", g.box("AveragePool", kept, k), k)
    sums = g.op("Slice", [tent, g.ints([0]), g.ints([3]), g.ints([1])])
    count = g.op("Slice", [tent, g.ints([3]), g.ints([4]), g.ints([1])])
    mean = g.op("Div", [sums, g.op("Max", [count, g.const(0.05)])])
    if not reduced:
        return mean
    return g.op("Resize", [mean, "", "", g.ints([1, 3, h, w])], mode="linear",
                coordinate_transformation_mode="half_pixel")


def opening(g, binary):
    """Removes specks of one pixel from a binary map: 2 x 2 erosion, then 2 x 2 dilation placed
    the other way round, so that nothing shifts."""
    neg = g.op("Neg", [binary])
    eroded = g.op("Neg", [g.op("MaxPool", [neg], kernel_shape=[2, 2], pads=[0, 0, 1, 1])])
    return g.op("MaxPool", [eroded], kernel_shape=[2, 2], pads=[1, 1, 0, 0])


def depth_from_difference(g, diff):
    """Depth (mm) from the object-enhanced difference: undo the enhancement into grey levels,
    unmix the three channels into (slope x, slope y, depth), keep the depth, smooth."""
    mix = np.array([[SLOPE_GAIN * lx, SLOPE_GAIN * ly, DEPTH_GAIN] for lx, ly in LIGHTS])
    per_level = np.linalg.inv(mix)[2]  # mm per grey level of each channel
    weights = per_level * 255.0 / ENHANCE_GAIN  # mm per unit of the enhanced image
    levels = g.op("Sub", [diff, g.const(NEUTRAL)])
    channel = [g.op("Slice", [levels, g.ints([c]), g.ints([c + 1]), g.ints([1])]) for c in range(3)]
    depth = g.op("Sum", [g.op("Mul", [channel[c], g.const(weights[c])]) for c in range(3)])
    return g.box("AveragePool", depth, 5)


def lattice_patches(g, binary, h, w, half):
    """Every marker's patch of the binary map: P x P whole pixels (P = 2 half + 1) centred on
    the pixel nearest its rest point, zero outside the map, as one cols x P x rows x P array
    (column j, patch column b, row i, patch row a). Taken as two gathers of whole rows (the
    lattice is a grid, so the patches share their rows and columns). Also answers the rest
    points' offsets from those centre pixels, x and y, each cols x 1 x rows x 1."""
    rows, cols = LATTICE
    rest = rest_lattice(h, w)  # rows x cols x (x, y)
    centre = np.round(rest)
    offsets = np.arange(-half, half + 1)
    ys = (centre[:, 0, 1].astype(np.int64)[:, None] + offsets[None, :] + half).reshape(-1)
    xs = (centre[0, :, 0].astype(np.int64)[:, None] + offsets[None, :] + half).reshape(-1)
    padded = g.op("Pad", [g.reshape(binary, [h, w]), g.ints([half, half, half, half])])
    by_rows = g.op("Gather", [padded, g.ints(ys)], axis=0)  # (rows P) x (w + 2 half)
    by_cols = g.op("Gather", [g.op("Transpose", [by_rows], perm=[1, 0]), g.ints(xs)], axis=0)
    k = 2 * half + 1
    start = (rest - centre).astype(np.float32).transpose(1, 0, 2)  # cols x rows x 2
    start_x = start[:, :, 0].reshape(cols, 1, rows, 1)
    start_y = start[:, :, 1].reshape(cols, 1, rows, 1)
    return g.reshape(by_cols, [cols, k, rows, k]), start_x, start_y


def mean_shift(g, patches, start, half, radius, iterations):
    """Moves every marker's point (x and y offsets from its patch's centre pixel, each
    cols x 1 x rows x 1) to the centroid of its patch inside a window of half-width `radius`
    around it, `iterations` times. The window's edges fall off over one pixel, so the result
    moves smoothly with the point; a point whose window is empty stays where it is."""
    k = 2 * half + 1
    offsets = np.arange(-half, half + 1, dtype=np.float32)
    along_b = g.const(offsets.reshape(1, k, 1, 1))
    along_a = g.const(offsets.reshape(1, 1, 1, k))
    edge = g.const(radius + 0.5)
    zero, one = g.const(0.0), g.const(1.0)

    def window(offs, centre):
        distance = g.op("Abs", [g.op("Sub", [offs, centre])])
        return g.op("Clip", [g.op("Sub", [edge, distance]), zero, one])

    x, y = start
    for _ in range(iterations):
        # Over the patch rows first (the big arrays), then over its columns.
        rows_weighted = g.op("Mul", [patches, window(along_a, y)])
        column_mass = g.reduce_sum(rows_weighted, [3], keepdims=1)
        column_y = g.reduce_sum(g.op("Mul", [rows_weighted, along_a]), [3], keepdims=1)
        wx = window(along_b, x)
        weighted_mass = g.op("Mul", [column_mass, wx])
        mass = g.reduce_sum(weighted_mass, [1], keepdims=1)
        mx = g.reduce_sum(g.op("Mul", [weighted_mass, along_b]), [1], keepdims=1)
        my = g.reduce_sum(g.op("Mul", [column_y, wx]), [1], keepdims=1)
        safe = g.op("Max", [mass, g.const(1e-6)])
        present = g.op("Greater", [mass, g.const(0.5)])
        x = g.op("Where", [present, g.op("Div", [mx, safe]), x])
        y = g.op("Where", [present, g.op("Div", [my, safe]), y])
    return x, y


def track_markers(g, ref_binary, binary, h, w):
    """The markers' shifts from the reference map to the current one: 2 x rows x cols (x, then
    y), inference pixels."""
    rows, cols = LATTICE
    # The lattice spacing in inference pixels, the closer of the two directions.
    spacing = min((MARKER_FRAME[0] - 1) / (cols + 2 * LATTICE_BORDER - 1) * w / MARKER_FRAME[0],
                  (MARKER_FRAME[1] - 1) / (rows + 2 * LATTICE_BORDER - 1) * h / MARKER_FRAME[1])
    radius = 0.42 * spacing  # never reaches a neighbour's dot
    # Patches that hold a dot moved by up to 0.4 spacing (the window may reach past them: there
    # is nothing but gel there).
    half = int(math.ceil(0.7 * spacing))
    ref_patches, start_x, start_y = lattice_patches(g, opening(g, ref_binary), h, w, half)
    patches, _, _ = lattice_patches(g, opening(g, binary), h, w, half)
    # A dot lies whole inside its window once the window is on it: a step or two to find it.
    ref = mean_shift(g, ref_patches, (g.const(start_x), g.const(start_y)), half, radius, 2)
    cur = mean_shift(g, patches, ref, half, radius, 3)
    # cols x 1 x rows x 1 -> 1 x rows x cols, x then y.
    shift = [g.op("Transpose", [g.reshape(g.op("Sub", [c, r]), [1, cols, rows])], perm=[0, 2, 1])
             for c, r in zip(cur, ref)]
    return g.op("Concat", shift, axis=0)


def shift_to_flow(g, shift, h, w):
    """2 x rows x cols shifts in inference pixels -> the same in the tracker's units."""
    scale = np.array([MARKER_FRAME[0] / w, MARKER_FRAME[1] / h], np.float32) / MAX_FLOW
    return g.op("Mul", [shift, g.const(scale.reshape(2, 1, 1))])


# ---- models ----------------------------------------------------------------------------------

def diff_model(h, w):
    g = Graph()
    image = g.half_in("image", 3, h, w)
    g.half_out(marker_free(g, image, h, w), "image_plain", 3, h, w)
    return g.model("marker_free")


def depth_model(h, w):
    g = Graph()
    diff = g.half_in("image_diff", 3, h, w)
    g.half_out(depth_from_difference(g, diff), "image_depth", 1, h, w)
    return g.model("depth")


def flow_model(h, w):
    rows, cols = LATTICE
    g = Graph()
    ref = g.half_in("image_ref", 1, h, w)
    deform = g.half_in("image_deform", 1, h, w)
    shift = track_markers(g, ref, deform, h, w)
    pads = [0, FLOW_TRIM, FLOW_TRIM, 0, FLOW_TRIM, FLOW_TRIM]
    flow = g.op("Pad", [shift_to_flow(g, shift, h, w), g.ints(pads)])

    # Coarse depth: the depth whose slope explains the markers' push, spread over the cells.
    fh, fw = rows + 2 * FLOW_TRIM, cols + 2 * FLOW_TRIM
    ys = lattice_axis(MARKER_FRAME[1], rows)
    xs = lattice_axis(MARKER_FRAME[0], cols)
    spread_rows = linear_weights(ys, resize_positions(fh, COARSE_TRIM, MARKER_FRAME[1]))
    spread_cols = linear_weights(xs, resize_positions(fw, COARSE_TRIM, MARKER_FRAME[0]))
    frame_scale = np.array([MARKER_FRAME[0] / w, MARKER_FRAME[1] / h], np.float32)
    pixels = g.op("Mul", [shift, g.const(frame_scale.reshape(2, 1, 1))])
    # Below a pixel, a dot's measured motion is mostly its few-pixel outline flickering; the
    # depth integrates motion over the whole lattice, so only clear motion enters it.
    size = g.op("Sqrt", [g.reduce_sum(g.op("Mul", [pixels, pixels]), [0], keepdims=1)])
    moving = g.op("Cast", [g.op("Greater", [size, g.const(MOTION_GATE)])], to=TensorProto.FLOAT)
    pixels = g.op("Mul", [pixels, moving])
    marker_depth = g.matmul(g.reshape(pixels, [1, 2 * rows * cols]),
                            g.const(depth_from_push(xs, ys).T))
    coarse = g.matmul(g.matmul(g.const(spread_rows), g.reshape(marker_depth, [rows, cols])),
                      g.const(spread_cols.T))
    field = g.op("Concat", [flow, g.reshape(coarse, [1, fh, fw])], axis=0)
    g.half_out(g.op("Unsqueeze", [field, g.ints([0])]), "flow", 3, fh, fw)
    return g.model("flow")


def multi_model(h, w):
    rows, cols = LATTICE
    g = Graph()
    image = g.half_in("image", 3, h, w)
    ref = g.half_in("img_ref", 3, h, w)
    ref_binary = g.half_in("img_ref_binary", 1, h, w)

    free = marker_free(g, image, h, w)
    # Object-enhanced difference: clip((free - ref) * 2.5 + 110/255, 0, 1).
    scaled = g.op("Add", [g.op("Mul", [g.op("Sub", [free, ref]), g.const(ENHANCE_GAIN)]),
                          g.const(NEUTRAL)])
    enhanced = g.op("Clip", [scaled, g.const(0.0), g.const(1.0)])
    darker = g.op("Mul", [g.op("Sub", [image, free]), g.const(2.0)])
    worst = g.op("ReduceMax", [darker], axes=[1], keepdims=1)
    binary = g.op("Cast", [g.op("LessOrEqual", [worst, g.const(MULTI_THRESHOLD)])],
                  to=TensorProto.FLOAT)
    depth = depth_from_difference(g, enhanced)

    shift = track_markers(g, ref_binary, binary, h, w)
    flow = shift_to_flow(g, shift, h, w)
    inner_h, inner_w = h - 2 * FLOW_TRIM, w - 2 * FLOW_TRIM
    blocks = g.matmul(g.matmul(g.const(nearest_blocks(inner_h, rows)), flow),
                      g.const(nearest_blocks(inner_w, cols).T))
    pads = [0, FLOW_TRIM, FLOW_TRIM, 0, FLOW_TRIM, FLOW_TRIM]
    flow_field = g.op("Pad", [blocks, g.ints(pads)])

    # Coarse depth: the depth pooled to 8-pixel cells and spread back over the field so that the
    # graph's trim of three and resize to the depth's size put every value where it was pooled.
    cell = 8
    pooled = g.op("AveragePool", [depth], kernel_shape=[cell, cell], strides=[cell, cell])
    centres_y = np.arange(h // cell) * cell + (cell - 1) / 2
    centres_x = np.arange(w // cell) * cell + (cell - 1) / 2
    at_y = resize_positions(h, COARSE_TRIM, h)
    at_x = resize_positions(w, COARSE_TRIM, w)
    spread_rows = g.const(linear_weights(centres_y, at_y))
    spread_cols = g.const(linear_weights(centres_x, at_x).T)
    coarse = g.matmul(g.matmul(spread_rows, g.reshape(pooled, [h // cell, w // cell])),
                      spread_cols)
    field = g.op("Concat", [flow_field, g.reshape(coarse, [1, h, w])], axis=0)

    g.half_out(free, "img_marker_free", 3, h, w)
    g.half_out(enhanced, "img_obj_enhance", 3, h, w)
    g.half_out(binary, "img_deform_binary", 1, h, w)
    g.half_out(depth, "img_depth", 1, h, w)
    g.half_out(g.op("Unsqueeze", [field, g.ints([0])]), "flow", 3, h, w)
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
