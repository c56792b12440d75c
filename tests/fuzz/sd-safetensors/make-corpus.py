#!/usr/bin/env python3
"""Writes the seed corpus of the safetensors fuzz target: small valid files
of every dtype and shape kind the loader records, and known-bad files that
it must refuse (bad lengths, JSON, kinds, sizes, ranges, overlaps)."""

import json
import os
import struct
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "image", "oracles"))
from safetensors_np import save  # noqa: E402

out = os.path.join(here, "corpus")
os.makedirs(out, exist_ok=True)


def raw(name, header, data=b"", declared=None):
    text = header if isinstance(header, bytes) else json.dumps(header).encode()
    n = len(text) if declared is None else declared
    with open(os.path.join(out, name), "wb") as f:
        f.write(struct.pack("<Q", n) + text + data)


rng = np.random.default_rng(1)
save(os.path.join(out, "ok-f32-f16.safetensors"), {
    "model.diffusion_model.time_embed.0.weight": rng.standard_normal((4, 32)).astype(np.float16),
    "first_stage_model.decoder.mid.attn_1.to_q.weight": rng.standard_normal((4, 4)).astype(np.float32),
    "s": np.array(1.5, dtype=np.float32),
})
save(os.path.join(out, "ok-bf16-5d.safetensors"), {"w": np.arange(6, dtype=np.uint16).reshape(1, 2, 3, 1, 1)},
     dtypes={"w": "BF16"})
save(os.path.join(out, "ok-fused.safetensors"), {
    "cond_stage_model.model.transformer.resblocks.0.attn.in_proj_weight": np.ones((12, 4), dtype=np.float32),
    "cond_stage_model.model.transformer.resblocks.0.attn.in_proj_bias": np.ones((12,), dtype=np.float32),
    "model_ema.num_updates": np.array([3], dtype=np.int64),
})
f32 = lambda shape, b, e: {"dtype": "F32", "shape": shape, "data_offsets": [b, e]}
raw("bad-length-beyond-file.safetensors", b"{}", declared=1 << 40)
raw("bad-not-json.safetensors", b'{"a": [1, 2', b"\0" * 8)
raw("bad-kinds.safetensors", {"a": {"dtype": 3, "shape": "x", "data_offsets": [0]}}, b"\0" * 4)
raw("bad-negative-shape.safetensors", {"a": f32([-2], 0, 8)}, b"\0" * 8)
raw("bad-zero-shape.safetensors", {"a": f32([0, 4], 0, 0)}, b"\0" * 4)
raw("bad-overflow-shape.safetensors", {"a": f32([1 << 32, 1 << 32, 1 << 32], 0, 4)}, b"\0" * 4)
raw("bad-range-past-end.safetensors", {"a": f32([4], 0, 16)}, b"\0" * 8)
raw("bad-range-reversed.safetensors", {"a": f32([1], 8, 4)}, b"\0" * 8)
raw("bad-overlap.safetensors", {"a": f32([2], 0, 8), "b": f32([2], 4, 12)}, b"\0" * 12)
raw("bad-size-mismatch.safetensors", {"a": f32([3], 0, 8)}, b"\0" * 8)
raw("bad-fused-too-small.safetensors",
    {"cond_stage_model.model.transformer.resblocks.0.attn.in_proj_bias": f32([2], 0, 8)}, b"\0" * 8)
raw("bad-six-dims.safetensors", {"a": f32([1, 1, 1, 1, 1, 1], 0, 4)}, b"\0" * 4)
raw("bad-dtype.safetensors", {"a": {"dtype": "I32", "shape": [1], "data_offsets": [0, 4]}}, b"\0" * 4)
raw("bad-truncated-header.safetensors", b'{"a": {"dtype": "F32"', declared=200)
