#!/usr/bin/python3
"""Writes the pickle fixtures of the kit's pickle codec tests into tests/data/pickle/.

Run with Debian's interpreter, which has numpy:  /usr/bin/python3 tests/data/gen_pickle_fixtures.py

What the files are:
  basic_p{0..5}.pkl       plain Python values (basic_value) at every protocol
  arrays_p{0,2,4,5}.pkl   numpy arrays and scalars (arrays_value) as numpy 1.x writes them
  arrays_np2_p{2,5}.pkl   the same with numpy 2.x's module paths (numpy._core...)
  big_endian_p{0,2,5}.pkl big-endian arrays (big_endian_value), which the reader byte-swaps
  kit_p{0,2,4}.pkl        enum members and a dataclass record (kit_value)
  store_p4.pkl            a dict of name -> bytes, as the model store writes it
  writer_p4.pkl           the optimised protocol-4 pickle of writer_value, which the C++ writer
                          must reproduce byte for byte (no memo, same framing)
  evil_*.pkl              hostile or malformed pickles the reader must refuse

The C++ tests build the expected values themselves; keep them in step with this script.
"""

import collections
import dataclasses
import enum
import os
import pickle
import pickletools
import struct
import sys
import types

import numpy as np

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pickle")


class Mode(enum.Enum):
    Idle = 0
    Run = 1


class Level(enum.Enum):
    Low = "low"
    High = "high"

    # Written as Level(value), the form of older Pythons and of the kit's own writer.
    def __reduce_ex__(self, proto):
        return self.__class__, (self._value_,)


@dataclasses.dataclass
class Config:
    name: str
    size: tuple
    mode: Mode
    level: Level
    weights: np.ndarray
    extra: dict


def basic_value():
    shared = [1, "two"]
    return {
        "none": None,
        "bools": [True, False],
        "ints": [0, 1, -1, 255, 256, 65535, 65536, -2**31, 2**31 - 1, 2**31, 2**63 - 1, -2**63],
        "floats": [0.0, -1.5, 1e300, 5e-324, float("inf"), float("-inf")],
        "text": ["", "plain", "üñí ✓ 𝄞", "back\\slash\nnew\rline\x00\x1a'\"", "x" * 300],
        "bytes": [b"", b"\x00\xff\n", bytes(range(256)) * 2],
        "bytearray": bytearray(b"ba"),
        "tuples": [(), (1,), (1, 2), (1, 2, 3), (1, 2, 3, 4)],
        "sets": [set(), {1, 2}, frozenset(), frozenset({"a"})],
        "nested": {"k": [{"deep": (1, [2, {3: "x"}])}]},
        "shared": [shared, shared],
        "ordered": collections.OrderedDict([("z", 1), ("a", 2)]),
        "keys": {(1, "a"): 1, 2: "two", 3.5: None, b"k": 4, frozenset({5}): 5, None: 6, True: 7},
    }


def arrays_value():
    return {
        "f32": np.arange(6, dtype=np.float32).reshape(2, 3) * np.float32(0.5),
        "f64": np.array([1.5, -2.25, np.inf]),
        "f16": np.array([0.5, -1.0, 65504.0], dtype=np.float16),
        "i64": np.array([-2**63, 2**63 - 1, 0], dtype=np.int64),
        "i32": np.array([-7, 7], dtype=np.int32),
        "u16": np.array([0, 65535], dtype=np.uint16),
        "i8": np.array([-128, 127], dtype=np.int8),
        "u32": np.array([4000000000], dtype=np.uint32),
        "bool": np.array([[True, False], [False, True]]),
        "image": (np.arange(4 * 5 * 3) * 7 % 256).astype(np.uint8).reshape(4, 5, 3),
        "zero_d": np.array(7.5),
        "empty": np.zeros((0, 3), dtype=np.int16),
        "fortran": np.asfortranarray(np.arange(24, dtype=np.int32).reshape(2, 3, 4)),
        "scalars": [np.float32(1.5), np.float64(-0.25), np.float16(2.0), np.int64(-3),
                    np.uint8(200), np.uint64(2**63 - 1), np.bool_(True), np.int32(-7)],
    }


def big_endian_value():
    return {
        "f8": np.array([1.5, -2.25, np.inf], dtype=">f8"),
        "f4": np.array([[0.5, -1.0], [2.0, 3.5]], dtype=">f4"),
        "i4": np.asfortranarray(np.arange(6, dtype=">i4").reshape(2, 3) - 2),
        "u2": np.array([1, 258, 65535], dtype=">u2"),
        "i8": np.array([-(2**40), 7], dtype=">i8"),
        "u1": np.array([1, 255], dtype=">u1"),
    }


def kit_value():
    return [
        Mode.Run,
        Level.High,
        Config(name="gel", size=(240, 144), mode=Mode.Idle, level=Level.Low,
               weights=np.array([0.25, 0.75], dtype=np.float32), extra={"k": [1, 2]}),
    ]


def store_value():
    return {"model.onnx": bytes(range(256)) * 4, "model.onnx.config": b"depth: 1\n", "empty": b""}


def writer_value():
    # No object appears twice (CPython would reference it through the memo).
    return {
        "name": "tavex",
        "size": (240, 144),
        "ratio": 0.5,
        "flags": [True, False, None],
        "blob": b"\x00\x01",
        "big": 2**40,
        "neg": -70000,
        "small": -1,
        "mid": 60000,
        "text": "ü" * 200,
        "long": list(range(1001)),
        "nothing": {},
        "quad": (1, 2, 3, 4),
        "single": frozenset({7}),
        "bag": {8},
        "one": [9],
    }


def numpy2_pickle(obj, protocol):
    """Pickles obj the way numpy 2.x does, whose functions live in numpy._core."""
    def fake(module, name, real):
        for part in ("numpy._core", module):
            sys.modules.setdefault(part, types.ModuleType(part))

        def f(*args):
            return real(*args)
        f.__module__, f.__name__, f.__qualname__ = module, name, name
        setattr(sys.modules[module], name, f)
        return f

    swap = {
        np.core.multiarray._reconstruct:
            fake("numpy._core.multiarray", "_reconstruct", np.core.multiarray._reconstruct),
        np.core.numeric._frombuffer:
            fake("numpy._core.numeric", "_frombuffer", np.core.numeric._frombuffer),
        np.core.multiarray.scalar:
            fake("numpy._core.multiarray", "scalar", np.core.multiarray.scalar),
    }

    class Numpy2Pickler(pickle.Pickler):
        def reducer_override(self, o):
            if isinstance(o, (np.ndarray, np.generic)):
                r = o.__reduce_ex__(protocol)
                return (swap[r[0]],) + tuple(r[1:])
            return NotImplemented

    import io
    buf = io.BytesIO()
    Numpy2Pickler(buf, protocol).dump(obj)
    return buf.getvalue()


class Evil:
    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __reduce__(self):
        return self.func, self.args


class HugeShape:
    # A real numpy array pickle whose shape claims far more data than it holds.
    def __reduce__(self):
        return (np.core.multiarray._reconstruct, (np.ndarray, (0,), b"b"),
                (1, (2**40, 2**40), np.dtype("f8"), False, b"\x00" * 8))


def laughs():
    level = ["x" * 1000]
    for _ in range(6):
        level = [level] * 64
    return level


def evil_files():
    oob = pickle.dumps(np.arange(4), protocol=5, buffer_callback=lambda b: False)
    return {
        "evil_system_p0": pickle.dumps(Evil(os.system, "echo pwned"), protocol=0),
        "evil_system_p4": pickle.dumps(Evil(os.system, "echo pwned"), protocol=4),
        "evil_os_global": b"cos\nsystem\n(S'echo pwned'\ntR.",
        "evil_eval_p2": pickle.dumps(Evil(eval, "1+1"), protocol=2),
        "evil_getattr": b"c__builtin__\ngetattr\n(ccollections\nOrderedDict\nS'fromkeys'\ntR.",
        "evil_object_array": pickle.dumps(np.array([1, "a"], dtype=object), protocol=2),
        "evil_deep_lists": b"\x80\x04" + b"]" * 5000 + b"a" * 4999 + b".",
        "evil_deep_tuples": b"\x80\x04)" + b"\x85" * 5000 + b".",
        "evil_huge_binbytes8": b"\x80\x04\x8e" + struct.pack("<Q", 2**62) + b"abc.",
        "evil_huge_binunicode": b"\x80\x03X" + struct.pack("<I", 0xFFFFFFFF) + b"abc.",
        "evil_huge_frame": b"\x80\x04\x95" + struct.pack("<Q", 2**63) + b"N.",
        "evil_huge_long4": b"\x80\x02\x8b" + struct.pack("<i", 2**31 - 1) + b"\x00" * 16 + b".",
        "evil_huge_shape": pickle.dumps(HugeShape(), protocol=2),
        "evil_big_int": pickle.dumps(2**64, protocol=2),
        "evil_laughs": pickle.dumps(laughs(), protocol=4),
        "evil_out_of_band": oob,
    }


def main():
    os.makedirs(OUT, exist_ok=True)
    files = {}
    for p in range(6):
        files[f"basic_p{p}"] = pickle.dumps(basic_value(), protocol=p)
    for p in (0, 2, 4, 5):
        files[f"arrays_p{p}"] = pickle.dumps(arrays_value(), protocol=p)
    for p in (2, 5):
        files[f"arrays_np2_p{p}"] = numpy2_pickle(arrays_value(), p)
    for p in (0, 2, 5):
        files[f"big_endian_p{p}"] = pickle.dumps(big_endian_value(), protocol=p)
    for p in (0, 2, 4):
        files[f"kit_p{p}"] = pickle.dumps(kit_value(), protocol=p)
    files["store_p4"] = pickle.dumps(store_value(), protocol=4)
    files["writer_p4"] = pickletools.optimize(pickle.dumps(writer_value(), protocol=4))
    files.update(evil_files())
    for name, data in files.items():
        with open(os.path.join(OUT, name + ".pkl"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
