#!/usr/bin/env python3
"""Writes the seed corpus of the control-vector reader's fuzz target.

    make-corpus.py [OUTPUT_DIR]   (default: corpus beside this file)

Small control-vector files (directions of a few layers, a gap between
layers, a tensor of another name) and refused ones (layer 0, a negative or
huge layer, a matrix, an f16 tensor, mismatched sizes, no tensors), written
with the independent GGUF writer beside this script.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ggml", "gguf"))
import gguf_writer  # noqa: E402

F32, F16 = 0, 1
STRING = 8


def hexs(text):
    return text.encode("utf-8").hex()


def values(n, seed):
    # small exact binary fractions, so every seed reads back bit for bit
    return [((i * 7 + seed * 13) % 17 - 8) / 8.0 for i in range(n)]


def tensor(name, ne, ttype=F32, seed=1):
    n = 1
    for d in ne:
        n *= d
    v = values(n, seed)
    if ttype == F16:
        data = b"".join(struct.pack("<e", x) for x in v)
    else:
        data = b"".join(struct.pack("<f", x) for x in v)
    return {"name": hexs(name), "ne": ne, "type": ttype, "data": data.hex()}


def gguf(tensors):
    kv = [{"key": hexs("controlvector.model_hint"), "type": STRING, "value": hexs("llama")}]
    return gguf_writer.write_gguf({"version": 3, "alignment": 32, "kv": kv, "tensors": tensors})


SEEDS = {
    "three-layers.gguf": [tensor("direction.1", [16], seed=1), tensor("direction.2", [16], seed=2),
                          tensor("direction.3", [16], seed=3)],
    "gap.gguf": [tensor("direction.1", [8]), tensor("direction.4", [8], seed=4)],
    "with-other.gguf": [tensor("direction.2", [8]), tensor("other.7", [8], seed=5)],
    "column.gguf": [tensor("direction.1", [8, 1])],
    "bad-layer-zero.gguf": [tensor("direction.0", [8])],
    "bad-negative-layer.gguf": [tensor("direction.-3", [8])],
    "bad-huge-layer.gguf": [tensor("direction.2147483647", [8])],
    "bad-matrix.gguf": [tensor("direction.1", [4, 4])],
    "bad-f16.gguf": [tensor("direction.1", [8], F16)],
    "bad-sizes.gguf": [tensor("direction.1", [8]), tensor("direction.2", [4])],
    "bad-empty.gguf": [],
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, tensors in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(gguf(tensors))


if __name__ == "__main__":
    main()
