#!/usr/bin/python3
"""Writes the seeds of the RWKV quantizers' fuzz target into corpus/ (or the
folder given). Each seed is a choice byte (bit 7: the second generation's
quantizer; bits 0-2: the type name, in the target's tables) and a model
file written with the RWKV tests' byte-layout writer: a one-layer model of
width 32 in FP32 and FP16, versions 100 and 101, quantized to every type
of each generation; and refused ones, named bad-*: type names a quantizer
does not write, a quantized input, a matrix of rows no block divides, a
cut file."""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "legacy", "rwkv"))
import rwkv_fixture as fx  # noqa: E402

SECOND = 0x80
# indices into the target's type-name tables
CUR = {"Q4_0": 0, "Q4_1": 1, "Q5_0": 2, "Q5_1": 3, "Q8_0": 4, "Q4_2": 5, "FP16": 6, "empty": 7}
V2 = {"Q4_0": 0, "Q4_1": 1, "Q4_2": 2, "Q5_0": 3, "Q5_1": 4, "Q8_0": 5, "Q4_3": 6, "FP32": 7}


def model(version=101, data_type=0, width=32, seed=9):
    """A whole one-layer model (n_vocab 4, n_embed `width`, feed-forward
    twice that); matrices in data_type (0 FP32, 1 FP16), vectors FP32."""
    rng = np.random.default_rng(seed)
    V, E, F = 4, width, 2 * width
    vectors = ["ln1.weight", "ln1.bias", "att.time_mix_k", "att.time_mix_v", "att.time_mix_r", "att.time_first",
               "att.time_decay", "ln2.weight", "ln2.bias", "ffn.time_mix_k", "ffn.time_mix_r"]
    matrices = [("att.key.weight", (E, E)), ("att.value.weight", (E, E)), ("att.receptance.weight", (E, E)),
                ("att.output.weight", (E, E)), ("ffn.receptance.weight", (E, E)), ("ffn.key.weight", (F, E)),
                ("ffn.value.weight", (E, F))]
    out = fx.header(version=version, n_vocab=V, n_embed=E, n_layer=1, data_type=data_type)
    out += fx.record("emb.weight", rng.uniform(-0.5, 0.5, (V, E)), data_type)
    for name in ("blocks.0.ln0.weight", "blocks.0.ln0.bias"):
        out += fx.record(name, rng.uniform(-0.5, 0.5, (E,)), 0)
    for name in vectors:
        out += fx.record("blocks.0." + name, rng.uniform(-0.5, 0.5, (E,)), 0)
    for name, shape in matrices:
        out += fx.record("blocks.0." + name, rng.uniform(-0.5, 0.5, shape), data_type)
    for name in ("ln_out.weight", "ln_out.bias"):
        out += fx.record(name, rng.uniform(-0.5, 0.5, (E,)), 0)
    return out + fx.record("head.weight", rng.uniform(-0.5, 0.5, (V, E)), data_type)


def seeds():
    f32, f16, v100, v100_f16 = model(), model(data_type=1), model(version=100), model(version=100, data_type=1)
    quantized = (fx.header(version=101, n_vocab=2, n_embed=32, n_layer=1, data_type=2)
                 + fx.record("blocks.0.att.key.weight", data_type=2, shape=[32, 2], data=bytes(36)))
    odd = model(width=33)
    out = {}
    for name, t in [("q4_0", "Q4_0"), ("q4_1", "Q4_1"), ("q5_0", "Q5_0"), ("q5_1", "Q5_1"), ("q8_0", "Q8_0")]:
        out["current-%s.bin" % name] = bytes([CUR[t]]) + (f32 if t != "Q5_1" else f16)
    out["current-q8_0-v100-f16.bin"] = bytes([CUR["Q8_0"]]) + v100_f16
    for name, t in [("q4_0", "Q4_0"), ("q4_1", "Q4_1"), ("q4_2", "Q4_2"), ("q5_0", "Q5_0"), ("q5_1", "Q5_1"),
                    ("q8_0", "Q8_0")]:
        out["second-%s.bin" % name] = bytes([SECOND | V2[t]]) + (v100 if t not in ("Q5_0", "Q8_0") else v100_f16)
    out["bad-current-q4_2.bin"] = bytes([CUR["Q4_2"]]) + f32
    out["bad-current-fp16.bin"] = bytes([CUR["FP16"]]) + f32
    out["bad-current-empty-name.bin"] = bytes([CUR["empty"]]) + f32
    out["bad-current-quantized-input.bin"] = bytes([CUR["Q4_0"]]) + quantized
    out["bad-current-width-33.bin"] = bytes([CUR["Q4_0"]]) + odd
    out["bad-current-cut.bin"] = bytes([CUR["Q4_0"]]) + f32[:-7]
    out["bad-second-q4_3.bin"] = bytes([SECOND | V2["Q4_3"]]) + v100
    out["bad-second-fp32.bin"] = bytes([SECOND | V2["FP32"]]) + v100
    out["bad-second-width-33.bin"] = bytes([SECOND | V2["Q4_0"]]) + model(version=100, width=33)
    out["bad-second-cut.bin"] = bytes([SECOND | V2["Q5_1"]]) + v100[:-7]
    return out


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds().items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
