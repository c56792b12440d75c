#!/usr/bin/env python3
"""Writes the seed corpus of the LoRA fuzz target, aimed at the weight set of
lora-weights.h (w.lin, w.half, w.conv, w.q, w.bias): files that patch it
(ok-*, their values multiples of 1/8 so that the updates add and subtract
exactly) and files that must be skipped with a message (bad-*: pairs that do
not fit their weight, scales that are not finite, tensors the reader or the
patch graph cannot take, files that are not LoRA files)."""

import json
import os
import struct
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "image", "oracles"))
sys.path.insert(0, os.path.join(here, "..", "..", "ggml", "gguf"))
from gguf_writer import write_gguf  # noqa: E402
from safetensors_np import save  # noqa: E402

out = os.path.join(here, "corpus")
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(3)
eighths = lambda *shape, dtype=np.float32: (rng.integers(-8, 9, shape) / 8).astype(dtype)
p = lambda name: os.path.join(out, name)


def pair(stem, up, down, up_type=np.float32, down_type=np.float32, **scalars):
    """The pair of a weight stem in torch shapes (up [out, rank, ...], down
    [rank, in, ...]) with its alpha or scale."""
    d = {"lora.%s.lora_up.weight" % stem: eighths(*up, dtype=up_type),
         "lora.%s.lora_down.weight" % stem: eighths(*down, dtype=down_type)}
    for k, v in scalars.items():
        d["lora.%s.%s" % (stem, k)] = np.array(v, dtype=np.float32)
    return d


save(p("ok-linear.safetensors"), pair("w_lin", (8, 2), (2, 16), alpha=4.0))
save(p("ok-half-conv.safetensors"), {**pair("w_half", (8, 2), (2, 16), np.float16, np.float16, scale=0.5),
                                     **pair("w_conv", (8, 2, 1, 1), (2, 4, 3, 3), np.float16, np.float16)})
save(p("ok-mixed.safetensors"), pair("w_lin", (8, 3), (3, 16), np.float32, np.float16))
save(p("ok-q8.safetensors"), pair("w_q", (4, 2), (2, 32)))

# Pairs that do not fit their weight; scales that are not finite.
save(p("bad-rank.safetensors"), pair("w_lin", (8, 3), (2, 16)))
save(p("bad-count.safetensors"), pair("w_lin", (8, 2), (2, 15)))
save(p("bad-nan-alpha.safetensors"), pair("w_lin", (8, 2), (2, 16), alpha=float("nan")))
save(p("bad-inf-scale.safetensors"), pair("w_half", (8, 2), (2, 16), scale=float("inf")))
save(p("bad-five-dims.safetensors"), {"lora.w_lin.lora_up.weight": eighths(2, 2, 2, 2, 2)})
save(p("bad-no-tensors.safetensors"), {})
with open(p("bad-not-json.safetensors"), "wb") as f:
    text = b"{\"lora.w_lin.alpha\": {\"dtype\": "
    f.write(struct.pack("<Q", len(text)) + text)
with open(p("bad-truncated.safetensors"), "wb") as f:
    text = json.dumps({"lora.w_lin.alpha": {"dtype": "F32", "shape": [], "data_offsets": [0, 4]}}).encode()
    f.write(struct.pack("<Q", len(text)) + text + b"\0\0")
with open(p("bad-empty.safetensors"), "wb") as f:
    pass


def gguf_tensor(name, ne, type_, data):
    return {"name": name.encode().hex(), "ne": ne, "type": type_, "data": data.hex()}


F32, Q8_0, I32 = 0, 8, 26
up, down = eighths(8, 2), eighths(2, 16)
# A GGUF LoRA whose alpha is an integer tensor, and one whose pair is block
# quantized (its down side cannot be transposed in that form).
with open(p("bad-int-alpha.gguf"), "wb") as f:
    f.write(write_gguf({"tensors": [
        gguf_tensor("lora.w_lin.lora_up.weight", [2, 8], F32, up.tobytes()),
        gguf_tensor("lora.w_lin.lora_down.weight", [16, 2], F32, down.tobytes()),
        gguf_tensor("lora.w_lin.alpha", [1], I32, struct.pack("<i", 2)),
    ]}))
q8_zero_block = struct.pack("<e", 0.125) + bytes(32)
with open(p("bad-quantized-pair.gguf"), "wb") as f:
    f.write(write_gguf({"tensors": [
        gguf_tensor("lora.w_q.lora_up.weight", [32, 4], Q8_0, q8_zero_block * 4),
        gguf_tensor("lora.w_q.lora_down.weight", [32, 32], Q8_0, q8_zero_block * 32),
    ]}))
