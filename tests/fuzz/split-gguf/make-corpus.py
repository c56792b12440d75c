#!/usr/bin/env python3
"""Writes the seed corpus of the split-model fuzz target.

    make-corpus.py [OUTPUT_DIR]   (default: corpus beside this file)

Each seed is a part count byte (count - 1), the lengths of all parts but
the last (u32) and the parts: tiny models of the runtime's test fixtures
(tests/llama/llama_fixture.py) in two, three and four parts, of plain and
quantized weights, with per-expert tensors, a single-part model; and
refused ones, named bad-*: a part missing, the parts out of order, a wrong
or missing tensor total, a cut last part, a part count of one for a split
model, a tensor repeated in two parts.
"""

import json
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "..", "llama", "llama_fixture.py")

SMALL = {"n_embd": 32, "n_head": 2, "n_head_kv": 1, "n_ff": 32, "n_layer": 1, "n_vocab": 272, "wtype": "f32"}

# (model name, fixture settings)
MODELS = [
    ("two", {"n_split": 2}),
    ("three-q8_0", {"n_split": 3, "wtype": "q8_0", "n_layer": 2}),
    ("four", {"n_split": 4, "output": False}),
    ("moe", {"n_split": 2, "n_expert": 2, "n_expert_used": 1, "experts": "split", "wtype": "q8_0"}),
    ("gpt2", {"n_split": 2, "arch": "gpt2", "vocab": "bpe", "n_vocab": 300}),
    ("one", {}),
    ("count", {"n_split": 2, "kv": [["split.tensors.count", 5, 3]]}),
    ("no-count", {"n_split": 2, "drop_kv": ["split.tensors.count"]}),
    ("cut", {"n_split": 2, "truncate": 40}),
]


def parts_of(tmp, name, n):
    if n == 1:
        paths = [os.path.join(tmp, name + ".gguf")]
    else:
        paths = [os.path.join(tmp, "%s-%05d-of-%05d.gguf" % (name, i + 1, n)) for i in range(n)]
    out = []
    for p in paths:
        with open(p, "rb") as f:
            out.append(f.read())
    return out


def pack(parts):
    out = struct.pack("<B", len(parts) - 1)
    for p in parts[:-1]:
        out += struct.pack("<I", len(p))
    return out + b"".join(parts)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        configs = []
        for name, extra in MODELS:
            cfg = dict(SMALL)
            cfg.update(extra)
            cfg["name"] = name + ".gguf"
            configs.append(cfg)
        path = os.path.join(tmp, "models.json")
        with open(path, "w") as f:
            json.dump(configs, f)
        subprocess.run([sys.executable, FIXTURE, path, tmp], check=True)
        models = {name: parts_of(tmp, name, cfg.get("n_split", 1)) for name, cfg in MODELS}
    two = models["two"]
    seeds = {
        "two.bin": pack(two),
        "three-q8_0.bin": pack(models["three-q8_0"]),
        "four-tied.bin": pack(models["four"]),
        "moe-experts.bin": pack(models["moe"]),
        "gpt2.bin": pack(models["gpt2"]),
        "one.bin": pack(models["one"]),
        "bad-part-missing.bin": pack(two[:1]),
        "bad-parts-swapped.bin": pack([two[1], two[0]]),
        "bad-tensor-count.bin": pack(models["count"]),
        "bad-no-tensor-count.bin": pack(models["no-count"]),
        "bad-last-part-cut.bin": pack(models["cut"]),
        "bad-three-of-two.bin": pack(two + [two[1]]),
        "bad-part-repeated.bin": pack([two[0], two[0]]),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
