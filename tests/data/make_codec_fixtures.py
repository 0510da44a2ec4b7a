#!/usr/bin/python3
"""Writes the small golden files that the codec tests decode: encrypted containers, LZ4 frames,
and .npy/.npz archives, each made by the Python libraries whose output the kit must read.

Run with Debian's python3 (python3-cryptography, python3-lz4, python3-numpy) from this folder:
    /usr/bin/python3 make_codec_fixtures.py
Random salts and nonces make the containers differ on every run; the tests only decrypt them.
"""
import hashlib
import json
import os
import pickle
import zipfile

import lz4.frame
import numpy as np
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))
RUNTIME_PASSCODE = "Pf4vYx6nTg1JwE8u"  # the kit's default for configuration files


def out(*parts):
    path = os.path.join(HERE, *parts)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    return path


def seal(payload: bytes, password: str) -> bytes:
    """salt(16) | nonce(12) | tag(16) | ciphertext, AES-256-GCM, PBKDF2-HMAC-SHA256 100000."""
    salt = os.urandom(16)
    key = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, 100000, 32)
    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, payload, None)  # ciphertext then tag
    return salt + nonce + sealed[-16:] + sealed[:-16]


def write(path, data: bytes):
    with open(path, "wb") as f:
        f.write(data)


def containers():
    write(out("container", "plain.bin"), seal(b"hello container", "fixture"))
    write(out("container", "empty.bin"), seal(b"", "fixture"))
    doc = {
        "SensorType": "Halo",
        "name": "gel \u00e9\u2713 \U0001d11e",
        "values": [1, 2.5, -3, 1e100],
        "ok": True,
        "none": None,
        "nested": {"k": []},
        "nan": float("nan"),
    }
    write(out("container", "config_json.bin"), seal(json.dumps(doc).encode("utf-8"), RUNTIME_PASSCODE))
    runtime = {"ConfigManager": {"serial": "A1"}, "values": [1, 2.5], "pair": (1, "a"), "raw": b"\x00\x01"}
    write(out("container", "runtime_pickle.bin"), seal(pickle.dumps(runtime, protocol=4), RUNTIME_PASSCODE))


def lz4_payload(n):
    """Deterministic, partly compressible bytes; the C++ tests rebuild the same sequence."""
    return bytes(((i >> 3) if i % 1000 == 0 else ((i >> 8) * 37 + (i >> 12))) & 0xFF for i in range(n))


def lz4_frames():
    data = lz4_payload(140000)  # three 64 KiB blocks
    write(out("lz4", "default.lz4"), lz4.frame.compress(data))
    write(out("lz4", "checksums.lz4"), lz4.frame.compress(
        data[:5000], content_checksum=True, block_checksum=True, block_linked=False,
        store_size=False, block_size=lz4.frame.BLOCKSIZE_MAX256KB))
    # A header that claims 1 GiB in front of the blocks and end mark of three bytes of data
    # (python-lz4 writes the claim but refuses to end such a frame, so the two are joined).
    header = lz4.frame.LZ4FrameCompressor().begin(source_size=1 << 30)
    plain = lz4.frame.compress(b"abc", store_size=False)
    write(out("lz4", "claims_1gib.lz4"), header + plain[7:])


def arrays():
    """Every numeric dtype, a 0-d, an empty and a Fortran-ordered array."""
    return {
        "a": (np.arange(6, dtype=np.float32).reshape(2, 3) * 0.5),
        "b": np.arange(5, dtype=np.int64) - 2,
        "c": np.arange(8, dtype=np.uint8).reshape(2, 2, 2),
        "d": np.array([True, False, True]),
        "e": np.array(3.25),
        "f": np.zeros((0, 3), dtype=np.float32),
        "g": np.array([1.5, -2.0], dtype=np.float16),
        "h": np.asfortranarray(np.arange(6, dtype=np.int32).reshape(3, 2)),
        "k": np.asfortranarray(np.arange(24, dtype=np.float64).reshape(2, 3, 4)),
        "i8": np.array([-128, 127], dtype=np.int8),
        "i16": np.array([-30000, 30000], dtype=np.int16),
        "u16": np.array([65535], dtype=np.uint16),
        "u32": np.array([4000000000], dtype=np.uint32),
        "u64": np.array([2**64 - 1], dtype=np.uint64),
    }


def npz_files():
    arr = arrays()
    np.savez(out("npz", "arrays.npz"), **arr)
    np.savez_compressed(out("npz", "arrays_compressed.npz"), **arr)
    # Archives beyond 4 GiB get zip64 sizes, offsets and end records; lowering the module's limit
    # makes zipfile write exactly those records into a small file.
    limit = zipfile.ZIP64_LIMIT
    zipfile.ZIP64_LIMIT = 64
    try:
        np.savez(out("npz", "zip64.npz"), a=arr["a"], b=arr["b"], c=arr["c"])
    finally:
        zipfile.ZIP64_LIMIT = limit
    np.save(out("npz", "a_f4.npy"), arr["a"])
    np.save(out("npz", "scalar_f8.npy"), arr["e"])
    np.savez(out("npz", "big_endian.npz"), f8=np.array([1.5, -2.25, np.inf], dtype=">f8"),
             i4=np.asfortranarray(np.arange(6, dtype=">i4").reshape(2, 3) - 2),
             u2=np.array([1, 258, 65535], dtype=">u2"))
    np.save(out("npz", "object.npy"), np.array([{"x": 1}, None], dtype=object), allow_pickle=True)
    np.savez(out("npz", "object.npz"), ok=arr["b"], bad=np.array([1, "x"], dtype=object))


if __name__ == "__main__":
    containers()
    lz4_frames()
    npz_files()
