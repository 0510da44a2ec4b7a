#!/usr/bin/python3
"""The model store format as Python writes and reads it, for the C++ store tests.

  encryptdb_python.py fixtures OUTDIR   writes python_store.edb (plain) and python_store_z.edb
                                        (zlib) holding EXPECTED, as the Python tools write stores
  encryptdb_python.py check FILE [z]    reads a store the C++ side wrote (z: compressed) and
                                        prints "ok" when it holds EXPECTED, in order

Store file: salt(16) | nonce(12) | tag(16) | AES-256-GCM ciphertext, key from PBKDF2-HMAC-SHA256
(100000 iterations) of the password; the payload is the pickled dict (protocol 4), optionally
zlib-compressed.
"""

import os
import pickle
import sys
import zlib

try:
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
except ImportError as e:  # the C++ tests skip on exit status 77
    print(e)
    sys.exit(77)

PASSWORD = os.environ.get("TAVEX_MODEL_STORE_PASSWORD", "Hb3tRq7pLc9NsK2d")

# Key order is deliberately not sorted; the C++ test holds the same table.
EXPECTED = {
    "zeta.onnx": bytes(range(256)) * 3,
    "alpha": b"",
    "depth-240x144.onnx.config": b"yaml: 1\n",
    "unicode-\u30ad\u30fc": b"\x00\xff" * 700,
    "n": 3,
}


def derive(salt):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=100000)
    return kdf.derive(PASSWORD.encode("utf-8"))


def seal(payload):
    salt, nonce = os.urandom(16), os.urandom(12)
    sealed = AESGCM(derive(salt)).encrypt(nonce, payload, None)  # ciphertext | tag
    return salt + nonce + sealed[-16:] + sealed[:-16]


def open_sealed(data):
    salt, nonce, tag, cipher = data[:16], data[16:28], data[28:44], data[44:]
    return AESGCM(derive(salt)).decrypt(nonce, cipher + tag, None)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "fixtures":
        os.makedirs(sys.argv[2], exist_ok=True)
        payload = pickle.dumps(EXPECTED, protocol=4)
        for name, data in (("python_store.edb", payload),
                           ("python_store_z.edb", zlib.compress(payload))):
            with open(os.path.join(sys.argv[2], name), "wb") as f:
                f.write(seal(data))
        return
    if len(sys.argv) in (3, 4) and sys.argv[1] == "check":
        with open(sys.argv[2], "rb") as f:
            payload = open_sealed(f.read())
        if len(sys.argv) == 4 and sys.argv[3] == "z":
            payload = zlib.decompress(payload)
        data = pickle.loads(payload)
        if data != EXPECTED or list(data) != list(EXPECTED):
            sys.exit(f"store differs: {data!r}")
        print("ok")
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main()
