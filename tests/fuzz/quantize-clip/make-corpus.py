#!/usr/bin/env python3
"""Writes the seed corpus of the projector quantizer's fuzz target.

    make-corpus.py [OUTPUT_DIR]   (default: corpus beside this file)

Each seed is a type byte and a tiny projector of width 32 written with the
vision tests' fixture writer (tests/vision/clip_fixture.py), of the MLP kind in F32 and
F16, with a grid, quantized to the 32-block types and kept in F16; and
refused ones, named bad-*: types the quantizer does not write, k-quants over
rows of 32, an LDP projector whose smallest rows no block divides, a
quantized input, an input that does not load as a projector.
"""

import os
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "vision"))
import clip_fixture  # noqa: E402

SMALL = {"image_size": 4, "patch_size": 2, "hidden": 32, "n_head": 2, "n_layer": 1, "n_ff": 32, "mm_hidden": 32,
         "n_embd_out": 32}

# element types: F16 1, Q4_0 2, Q4_1 3, Q5_0 6, Q5_1 7, Q8_0 8, Q8_1 9, Q4_K 12, IQ4_NL 20
PROJECTORS = {
    "mlp": {},
    "mlp-f16": {"wtype": "f16", "pos_type": "f16", "use_gelu": False},
    "grid": {"pinpoints": [4, 8, 8, 4, 8, 8], "merge_type": "spatial_unpad", "newline": True},
    "ldp": {"kind": "ldp", "projector_type": "ldp", "image_size": 24, "patch_size": 1, "n_ff": 32},
    "q8_0": {"wtype": "q8_0"},
    "missing-tensor": {"drop_tensors": ["mm.2.bias"]},
}

SEEDS = [
    ("q4_0.gguf", 2, "mlp"),
    ("q4_1-f16.gguf", 3, "mlp-f16"),
    ("q5_0-grid.gguf", 6, "grid"),
    ("q5_1.gguf", 7, "mlp"),
    ("q8_0.gguf", 8, "grid"),
    ("f16.gguf", 1, "mlp"),
    ("iq4_nl.gguf", 20, "mlp-f16"),
    ("bad-type-q8_1.gguf", 9, "mlp"),
    ("bad-type-4.gguf", 4, "mlp"),
    ("bad-type-63.gguf", 63, "mlp"),
    ("bad-q4_k-rows-32.gguf", 12, "mlp"),
    ("bad-quantized-input.gguf", 2, "q8_0"),
    ("bad-not-a-projector.gguf", 2, "missing-tensor"),
    # its squeeze-excitation rows hold a quarter of the width
    ("bad-ldp-rows-8.gguf", 8, "ldp"),
]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        files = {}
        for name, extra in PROJECTORS.items():
            clip_fixture.write(dict(SMALL, name=name + ".gguf", **extra), tmp)
            with open(os.path.join(tmp, name + ".gguf"), "rb") as f:
                files[name] = f.read()
    for name, itype, projector in SEEDS:
        with open(os.path.join(out, name), "wb") as f:
            f.write(struct.pack("<B", itype) + files[projector])


if __name__ == "__main__":
    main()
