#!/usr/bin/python3
"""Writes the middleware's golden payloads as a Python peer pickles them (protocol 4), plain and
in an LZ4 frame, plus one payload that names a global the kit must refuse to load."""
import os
import pickle

import lz4.frame
import numpy as np

here = os.path.dirname(os.path.abspath(__file__))


def write(name, data):
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)


frame = {
    "image": np.arange(24, dtype=np.uint8).reshape(2, 4, 3),
    "depth": np.array([[0.5, -1.25]], dtype=np.float32),
    "stamp": 12.5,
    "name": "cam",
    "ok": True,
    "items": [1, 2.5, None],
    "pair": (1, "a"),
    "raw": b"\x00\x01",
}
frame_pickle = pickle.dumps(frame, protocol=4)
write("frame.pkl", frame_pickle)
write("frame.pkl.lz4", lz4.frame.compress(frame_pickle))
write("request_payload.pkl", pickle.dumps({"args": (1, 2), "kwargs": {"x": 3}}, protocol=4))


class Evil:
    def __reduce__(self):
        return (os.system, ("echo pwned",))


write("evil.pkl", pickle.dumps(Evil(), protocol=4))
