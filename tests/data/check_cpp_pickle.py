#!/usr/bin/python3
"""Loads a pickle written by the kit's C++ writer and compares it with the values of
gen_pickle_fixtures.py, as the C++ test wrote them: {"basic": ..., "arrays": ..., "kit": ...,
"big_bytes": ..., "big_text": ..., "long": ...}.

Usage: /usr/bin/python3 check_cpp_pickle.py FILE. Prints "ok" and exits 0 when equal.
Values the C++ side has no type for are compared with what it writes instead: numpy scalars as
Python numbers, bytearray as bytes, OrderedDict as dict, Fortran arrays as C-ordered arrays.
"""

import collections
import dataclasses
import enum
import os
import pickle
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The C++ test writes these classes as __main__.Mode, __main__.Level and __main__.Config.
from gen_pickle_fixtures import Config, Level, Mode  # noqa: E402,F401
from gen_pickle_fixtures import arrays_value, basic_value, kit_value  # noqa: E402


def expected():
    return {
        "basic": basic_value(),
        "arrays": arrays_value(),
        "kit": kit_value(),
        "big_bytes": bytes(range(256)) * 300,
        "big_text": "\u00e9" * 40000,
        "long": list(range(2500)),
    }


def same(got, want, path="value"):
    def fail(why):
        raise AssertionError(f"{path}: {why}: got {got!r}, want {want!r}")

    if isinstance(want, np.ndarray):
        if not isinstance(got, np.ndarray):
            fail("not an array")
        if got.dtype != want.dtype or got.shape != want.shape or not np.array_equal(got, want):
            fail("array differs")
        return
    if isinstance(want, np.generic):
        want = want.item()
    if isinstance(want, bytearray):
        want = bytes(want)
    if isinstance(want, collections.OrderedDict):
        want = dict(want)
    if type(got) is not type(want):
        fail("type differs")
    if isinstance(want, dict):
        if len(got) != len(want):
            fail("length differs")
        for i, ((gk, gv), (wk, wv)) in enumerate(zip(got.items(), want.items())):
            same(gk, wk, f"{path} key {i}")
            same(gv, wv, f"{path}[{wk!r}]")
    elif isinstance(want, (list, tuple)):
        if len(got) != len(want):
            fail("length differs")
        for i, (g, w) in enumerate(zip(got, want)):
            same(g, w, f"{path}[{i}]")
    elif dataclasses.is_dataclass(want):
        for field in dataclasses.fields(want):
            same(getattr(got, field.name), getattr(want, field.name), f"{path}.{field.name}")
    elif isinstance(want, enum.Enum):
        if got is not want:
            fail("member differs")
    elif got != want:
        fail("value differs")


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    # The pure-Python reader checks the framing strictly; the C reader is what users run.
    same(pickle._loads(data), expected())
    same(pickle.loads(data), expected())
    print("ok")


if __name__ == "__main__":
    main()
