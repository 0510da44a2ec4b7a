#!/usr/bin/python3
"""Writes weight files for the kit's weight-file reader tests.

Usage: /usr/bin/python3 make_weight_files.py OUT_DIR. Exits 77 when torch is missing.
Real torch.save output (a module's state dictionary, a plain dict, views of one storage) and
hand-made pickles of files that torch would never write (a foreign global, storages and views
that do not fit their records, an unknown storage type).
"""
import sys, os
try:
    import torch
except ImportError:
    sys.exit(77)
import collections, io, pickle, zipfile

out = sys.argv[1]

def save(name, obj):
    torch.save(obj, os.path.join(out, name))

# A real module's state dictionary: OrderedDict with _metadata, float32 and int64 buffers.
torch.manual_seed(0)
net = torch.nn.Sequential(torch.nn.Conv2d(2, 3, 1), torch.nn.BatchNorm2d(3))
with torch.no_grad():
    net[0].weight.copy_(torch.arange(6, dtype=torch.float32).reshape(3, 2, 1, 1))
    net[0].bias.copy_(torch.tensor([0.5, -0.5, 1.5]))
    net[1].running_mean.copy_(torch.tensor([1.0, 2.0, 3.0]))
net[1].num_batches_tracked.fill_(7)
save("module.pth", net.state_dict())
# One entry (a plain dict: SETITEM), half precision, an int64 scalar, views of one storage.
save("single.pth", {"w": torch.tensor([1.5, -2.0], dtype=torch.float16)})
base = torch.arange(12, dtype=torch.float64)
save("views.pth", collections.OrderedDict([
    ("scalar", torch.tensor(41, dtype=torch.int64)),
    ("head", base[:4]),
    ("tail", base[8:].reshape(2, 2)),
    ("t", base.reshape(3, 4).t()),
    ("flag", torch.tensor([True, False])),
]))
# Many small tensors: the pickle is a large part of the file.
save("many.pth", collections.OrderedDict(
    ("layer%d.bias" % i, torch.full((4,), float(i))) for i in range(20000)))

# Tied weights: a head sharing its embedding's weight (as language models do), and a layer of
# its own. tied.pth is small (1 MiB shared, 1 MiB own); tied_large.pth has the sizes of a real
# model: 60 MiB shared, 137 MiB own, 205 MB on disk.
class Tied(torch.nn.Module):
    def __init__(self, vocab, dim, inner):
        super().__init__()
        self.emb = torch.nn.Embedding(vocab, dim)
        self.layer = torch.nn.Linear(inner, inner)
        self.head = torch.nn.Linear(dim, vocab, bias=False)
        self.head.weight = self.emb.weight
        with torch.no_grad():
            self.emb.weight.copy_((torch.arange(vocab * dim) % 1000).reshape(vocab, dim))
            self.layer.weight.copy_((torch.arange(inner * inner) % 999).reshape(inner, inner))
            self.layer.bias.fill_(0.5)

save("tied.pth", Tied(256, 1024, 512).state_dict())
save("tied_large.pth", Tied(15360, 1024, 6000).state_dict())
# Expanded views, as expand() makes them: a row repeated (`grid`, stride 0 outside)
# and a column repeated (stride 0 inside).
save("expanded.pth", {
    "grid": torch.arange(1024, dtype=torch.float32).reshape(1, 1024).expand(512, 1024),
    "col": torch.arange(3, dtype=torch.int16).reshape(3, 1).expand(3, 4),
})
# 17 KB on disk, 64 MiB once gathered: more than the default allowance of so small a file.
save("expanded_large.pth", {"x": torch.ones(1, 1, 1, 4096).expand(1, 1, 4096, 4096)})

# Hand-made pickles for files a tensor library would never write.
class Storage:
    def __init__(self, key, numel, kind="FloatStorage"):
        self.key, self.numel, self.kind = key, numel, kind

class Tensor:
    def __init__(self, storage, offset, size, stride):
        self.args = (storage, offset, size, stride, False, collections.OrderedDict())
    def __reduce__(self):
        return (torch._utils._rebuild_tensor_v2, self.args)

class Evil:
    def __reduce__(self):
        return (os.system, ("true",))

class Writer(pickle.Pickler):
    def persistent_id(self, obj):
        if isinstance(obj, Storage):
            return ("storage", getattr(torch, obj.kind), obj.key, "cpu", obj.numel)
        return None

def craft(name, obj, records, compress=zipfile.ZIP_STORED):
    buf = io.BytesIO()
    Writer(buf, protocol=2).dump(obj)
    with zipfile.ZipFile(os.path.join(out, name), "w", compress) as z:
        z.writestr("archive/data.pkl", buf.getvalue())
        for key, data in records.items():
            z.writestr("archive/data/" + key, data)

four = bytes(16)
craft("ok.pth", {"x": Tensor(Storage("0", 4), 1, (3,), (1,))}, {"0": four})
craft("evil.pth", {"x": Evil()}, {})
craft("numel.pth", {"x": Tensor(Storage("0", 8), 0, (4,), (1,))}, {"0": four})
craft("offset.pth", {"x": Tensor(Storage("0", 4), 2, (3,), (1,))}, {"0": four})
craft("stride.pth", {"x": Tensor(Storage("0", 4), 0, (2, 2), (3, 1))}, {"0": four})
craft("huge.pth", {"x": Tensor(Storage("0", 4), 0, (1 << 20, 1 << 20), (0, 0))}, {"0": four})
craft("key.pth", {"x": Tensor(Storage("../0", 4), 0, (4,), (1,))}, {"0": four})
craft("missing.pth", {"x": Tensor(Storage("1", 4), 0, (4,), (1,))}, {"0": four})
craft("bf16.pth", {"x": Tensor(Storage("0", 8, "BFloat16Storage"), 0, (8,), (1,))}, {"0": four})
craft("notensor.pth", {"x": 3}, {})
print("ok")
