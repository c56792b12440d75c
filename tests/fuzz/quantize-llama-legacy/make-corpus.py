#!/usr/bin/env python3
"""Writes the seed corpus of the legacy LLaMA quantizers' fuzz target.

    make-corpus.py [OUTPUT_DIR]   (default: corpus beside this file)

Each seed is a file-type byte, an option byte and a model file written with
the legacy LLaMA tests' container writer (tests/legacy/llama/
legacy_llama_writer.py): a one-layer model of width 32 in every container,
of F32, F16 and Q8_0 weights, and a file of 256-wide rows for the k-quants,
quantized by both generations; and refused ones, named bad-*: file types
there are none of (or that a generation cannot write), a quantized input
without requantizing, k-quants over rows of 32, a cut file, a damaged
magic.
"""

import os
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "legacy", "llama"))
import legacy_llama_writer as w  # noqa: E402

# option bits of the target
SECOND, REQUANTIZE, KEEP_OUTPUT, TWO_THREADS = 1, 2, 4, 8

N_VOCAB, N_EMBD, N_MULT, N_HEAD = 8, 32, 32, 2
N_FF = ((2 * (4 * N_EMBD) // 3 + N_MULT - 1) // N_MULT) * N_MULT
VOCAB = [(b"t%d" % i, float(i) / 8) for i in range(N_VOCAB)]
Q8_0 = 8  # in the third generation's numbering
rng = np.random.default_rng(72)


def q8_0_data(a):
    out = bytearray()
    for block in a.reshape(-1, 32):
        d = float(np.abs(block).max()) / 127 or 1.0
        out += np.float16(d).tobytes() + np.round(block / d).astype(np.int8).tobytes()
    return bytes(out)


def model(variant, wtype=w.F32):
    """The records of a one-layer model; 2-D weights in wtype."""
    def m(rows, cols):
        return (rng.normal(size=(rows, cols)) * 0.1).astype(np.float32)

    def norm():
        return np.ones(N_EMBD, np.float32)

    weights = [("tok_embeddings.weight", m(N_VOCAB, N_EMBD)), ("norm.weight", norm()),
               ("output.weight", m(N_VOCAB, N_EMBD)), ("layers.0.attention_norm.weight", norm())]
    for name in ("wq", "wk", "wv", "wo"):
        weights.append(("layers.0.attention.%s.weight" % name, m(N_EMBD, N_EMBD)))
    weights += [("layers.0.ffn_norm.weight", norm()), ("layers.0.feed_forward.w1.weight", m(N_FF, N_EMBD)),
                ("layers.0.feed_forward.w2.weight", m(N_EMBD, N_FF)),
                ("layers.0.feed_forward.w3.weight", m(N_FF, N_EMBD))]
    recs = []
    for name, a in weights:
        ne = list(a.shape[::-1])
        if a.ndim == 2 and wtype == w.F16:
            recs.append((name, w.F16, ne, w.f16_data(a)))
        elif a.ndim == 2 and wtype == Q8_0:
            recs.append((name, Q8_0, ne, q8_0_data(a)))
        else:
            recs.append((name, w.F32, ne, w.f32_data(a)))
    ftype = {w.F32: 0, w.F16: 1, Q8_0: 7}[wtype]
    hparams = [N_VOCAB, N_EMBD, N_MULT, N_HEAD, 1, N_EMBD // N_HEAD, ftype]
    return file_bytes(variant, hparams, recs)


def wide_rows():
    """A weight of 256 x 256 (whole k-quant super-blocks in both
    dimensions) beside an output and an embedding whose rows fall back."""
    recs = [("norm.weight", w.F32, [256], w.f32_data(np.ones(256, np.float32)))]
    for name in ("output.weight", "tok_embeddings.weight"):
        recs.append((name, w.F32, [256, 2], w.f32_data(rng.normal(size=(2, 256)).astype(np.float32))))
    wv = (rng.normal(size=(256, 256)) * 0.1).astype(np.float16)
    recs.append(("layers.0.attention.wv.weight", w.F16, [256, 256], w.f16_data(wv)))
    return file_bytes("ggjt3", [2, 256, 256, 2, 1, 128, 1], recs, vocab=VOCAB[:2])


def file_bytes(variant, hparams, recs, vocab=VOCAB):
    out = w.header_bytes(variant, hparams, vocab)
    for name, type_, ne, data in recs:
        out += w.record_bytes(variant, len(out), name, type_, ne, data)
    return bytes(out)


def seeds():
    ggjt3, ggjt3_f16, ggjt3_q8 = model("ggjt3"), model("ggjt3", w.F16), model("ggjt3", Q8_0)
    ggjt1, ggmf, ggml = model("ggjt1"), model("ggmf"), model("ggml")
    wide = wide_rows()
    return [
        ("v3-q4_0.bin", 2, 0, ggjt3),
        ("v3-q8_0-threads-ggjt1.bin", 7, TWO_THREADS, ggjt1),
        ("v3-f16-ggml.bin", 1, 0, ggml),
        ("v3-q5_1-ggmf.bin", 9, 0, ggmf),
        ("v3-f32-from-f16.bin", 0, TWO_THREADS, ggjt3_f16),
        ("v3-q5_0-keep-output.bin", 8, KEEP_OUTPUT, ggjt3_f16),
        ("v3-requantize-q4_1.bin", 3, REQUANTIZE, ggjt3_q8),
        ("v3-q4_k_m-wide.bin", 15, TWO_THREADS, wide),
        ("v3-q3_k_l-wide.bin", 13, KEEP_OUTPUT, wide),
        ("v2-q4_0-ggjt1.bin", 2, SECOND, ggjt1),
        ("v2-q4_1-ggml.bin", 3, SECOND, ggml),
        ("v2-q8_0-threads.bin", 7, SECOND | TWO_THREADS, ggmf),
        ("v2-q5_0-f16.bin", 8, SECOND, model("ggjt1", w.F16)),
        ("v2-q5_1.bin", 9, SECOND, ggjt1),
        ("bad-v3-ftype-4.bin", 4, 0, ggjt3),
        ("bad-v3-ftype-200.bin", 200, 0, ggjt3),
        ("bad-v3-requantize-off.bin", 2, 0, ggjt3_q8),
        ("bad-v3-q4_k-rows-32.bin", 14, 0, ggjt3),
        ("bad-v3-cut.bin", 2, 0, ggjt3[: len(ggjt3) - 100]),
        ("bad-v3-magic.bin", 2, 0, b"xxxx" + ggjt3[4:]),
        ("bad-v2-q4_2.bin", 5, SECOND, ggjt1),
        ("bad-v2-f16.bin", 1, SECOND, ggjt1),
        ("bad-v2-cut.bin", 2, SECOND, ggjt1[: len(ggjt1) - 100]),
    ]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, ftype, options, data in seeds():
        with open(os.path.join(out, name), "wb") as f:
            f.write(struct.pack("<BB", ftype, options) + data)


if __name__ == "__main__":
    main()
