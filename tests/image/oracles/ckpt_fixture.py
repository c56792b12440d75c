"""Checkpoints written by torch.save, and what a reader must find in them.

    ckpt_fixture.py DIR KIND...

KIND: float, half (one 320x4x3x3 tensor under its UNet name), mixed (F32
and F16 tensors in turn, 0-D to 4-D, a 64-bit tensor, a nested dict and
plain values), views (tensors sharing storages at offsets of each integer
width), transposed (a non-contiguous view), bf16, proto4 (pickle protocol
4). DIR/archive-KIND.ckpt is the checkpoint (its folder inside the archive
is the file's stem); beside it, .json lists the records expected (name,
type, torch shape, the archive entry of the storage, the byte offset in it)
or "refused", and .ref holds each expected tensor's values as F32."""

import collections
import json
import os
import sys
import zipfile

import numpy as np
import torch

from safetensors_np import save

def make(out, kind):
    g = torch.Generator().manual_seed(7)

    def randn(*shape, dtype=torch.float32):
        return torch.randn(*shape, generator=g).to(dtype)

    sd = collections.OrderedDict()
    top = {"state_dict": sd}
    protocol = 2
    refused = False
    if kind in ("float", "half"):
        sd["model.diffusion_model.input_blocks.0.0.weight"] = randn(320, 4, 3, 3,
                                                                    dtype=torch.float16 if kind == "half" else torch.float32)
    elif kind == "mixed":
        sd["a.weight"] = randn(8, 3)
        sd["b.bias"] = randn(5, dtype=torch.float16)
        sd["c.three"] = randn(2, 3, 4)
        sd["d.half"] = randn(4, 4, dtype=torch.float16)
        sd["e.scalar"] = torch.tensor(2.5)
        sd["f.long"] = torch.arange(6)
        sd["g.four"] = randn(2, 3, 2, 2)
        sd["h.many"] = randn(300)
        sd["i.half"] = randn(7, 2, dtype=torch.float16)
        top["global_step"] = 5
        top["note"] = "storage"
        top["nested"] = {"x": {"inner.weight": randn(3, 2)}}
    elif kind == "views":
        base = randn(10, 30)
        big = randn(80000)
        sd["v.base"] = base
        sd["v.row"] = base[3]
        sd["v.rows"] = base[2:9]
        sd["v.mid"] = big[300:310]
        sd["v.tail"] = big[70000:70012].view(3, 4)
    elif kind == "transposed":
        sd["ok.weight"] = randn(3, 3)
        sd["t.weight"] = randn(4, 5).t()
        refused = True
    elif kind == "bf16":
        sd["b.weight"] = randn(4, dtype=torch.bfloat16)
        sd["f.weight"] = randn(4)
    elif kind == "proto4":
        sd["a.weight"] = randn(4)
        protocol = 4
        refused = True
    else:
        raise SystemExit("unknown kind " + kind)

    torch.save(top, out, pickle_protocol=protocol)

    # The storage keys in the order torch gives them (first use of a storage),
    # and the records a reader finds: every F32 or F16 tensor, under its key.
    folder = os.path.splitext(os.path.basename(out))[0] + "/"
    names = zipfile.ZipFile(out).namelist()
    keys = {}
    records, values = [], {}

    def visit(d):
        for name, v in d.items():
            if isinstance(v, dict):
                visit(v)
            elif isinstance(v, torch.Tensor):
                storage = v.storage()
                key = keys.setdefault(storage.data_ptr(), str(len(keys)))
                if v.dtype not in (torch.float32, torch.float16):
                    continue
                records.append({"name": name, "type": "f32" if v.dtype == torch.float32 else "f16",
                                "shape": list(v.shape), "entry": names.index(folder + "data/" + key),
                                "offset": v.storage_offset() * v.element_size()})
                values[name] = v.float().contiguous().numpy()

    visit(top)
    with open(out + ".json", "w") as f:
        json.dump({"refused": refused, "records": [] if refused else records}, f)
    save(out + ".ref", values if values else {"none": np.zeros(1, np.float32)})


for kind in sys.argv[2:]:
    make(os.path.join(sys.argv[1], "archive-%s.ckpt" % kind), kind)
