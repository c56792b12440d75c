#!/usr/bin/env python3
"""Writes the seed corpus of the model quantizer's fuzz target.

    make-corpus.py [OUTPUT_DIR]   (default: corpus beside this file)

Each seed is a file-type byte, an option byte and a model: the tiny models
of the model loader's seeds (llama-load/corpus) quantized to the plain, the
k-quant (whose rows of 32 values fall back) and the copy types, requantized,
with the output tensor kept or forced, on two threads; and refused ones,
named bad-*: file types there are none of, a quantized input without
requantizing, a very-low-bit type without importance weights, a cut or
damaged file, the first part of a split model alone.
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MODELS = os.path.join(HERE, "..", "llama-load", "corpus")

# option bits of the target
REQUANTIZE, KEEP_OUTPUT, ONLY_COPY, PURE, TWO_THREADS, FORCE_OUTPUT = 1, 2, 4, 8, 16, 32

# (seed name, model, file type, options, change of the model bytes)
SEEDS = [
    ("f16.gguf", "spm-f32-tied.gguf", 1, 0, None),
    ("q4_0-threads.gguf", "spm-f32-tied.gguf", 2, TWO_THREADS, None),
    ("q4_0-keep-output.gguf", "spm-f32-tied.gguf", 2, KEEP_OUTPUT, None),
    ("q8_0-pure-align16.gguf", "align16.gguf", 7, PURE, None),
    ("q4_k_m-fallback.gguf", "spm-f32-tied.gguf", 15, 0, None),
    ("q6_k-forced-output.gguf", "spm-f32-tied.gguf", 18, FORCE_OUTPUT, None),
    ("iq4_nl.gguf", "spm-f32-tied.gguf", 25, TWO_THREADS, None),
    ("copy.gguf", "spm.gguf", 2, ONLY_COPY, None),
    ("requantize-q4_1.gguf", "spm.gguf", 3, REQUANTIZE, None),
    ("requantize-f32.gguf", "spm.gguf", 0, REQUANTIZE | TWO_THREADS, None),
    ("moe-q5_0.gguf", "moe-stacked.gguf", 8, REQUANTIZE | TWO_THREADS, None),
    ("mamba-q8_0.gguf", "mamba.gguf", 7, 0, None),
    ("gpt2-q5_1.gguf", "gpt2.gguf", 9, REQUANTIZE, None),
    ("bad-ftype-4.gguf", "spm-f32-tied.gguf", 4, 0, None),
    ("bad-ftype-40.gguf", "spm-f32-tied.gguf", 40, 0, None),
    ("bad-requantize-off.gguf", "spm.gguf", 2, 0, None),
    ("bad-iq2_xxs-no-imatrix.gguf", "spm-f32-tied.gguf", 19, 0, None),
    ("bad-cut.gguf", "spm-f32-tied.gguf", 2, 0, lambda b: b[: len(b) // 2]),
    ("bad-magic.gguf", "spm-f32-tied.gguf", 2, 0, lambda b: b"GGUX" + b[4:]),
    ("bad-split-part.gguf", "split-00001-of-00002.gguf", 2, REQUANTIZE, None),
]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, model, ftype, options, change in SEEDS:
        with open(os.path.join(MODELS, model), "rb") as f:
            data = f.read()
        if change is not None:
            data = change(data)
        with open(os.path.join(out, name), "wb") as f:
            f.write(struct.pack("<BB", ftype, options) + data)


if __name__ == "__main__":
    main()
