"""LoRA cases and their patched weights, computed with numpy from the update
rule: weight + multiplier * scale * (up @ down) reshaped to the weight, with
scale = the scale tensor, else alpha / rank, else 1 (torch shapes, up
[out, rank, ...], down [rank, in, ...]).

    lora_ref.py OUT_DIR MULTIPLIER

writes OUT_DIR/base.safetensors (the weights before, F32),
OUT_DIR/case.safetensors (the LoRA file), OUT_DIR/expected.safetensors
(the weights after, F32; half-precision weights rounded as stored) and
OUT_DIR/types.txt (name and library type of every weight)."""

import os
import sys

import numpy as np

from safetensors_np import save

out, mult = sys.argv[1], float(sys.argv[2])
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(17)
f32 = lambda *shape: (rng.standard_normal(shape) * 0.1).astype(np.float32)

base, lora, expected, types = {}, {}, {}, []


def case(weight, wtype, up, down, alpha=None, scale=None, up_type=np.float32, down_type=np.float32, patched=True):
    """A weight of torch shape `weight` stored as wtype, and its pair under
    the LoRA name of the weight (its dots as underscores)."""
    name = "blk%d.%s.weight" % (len(base), wtype)
    w = f32(*weight)
    base[name] = w
    k = "lora." + name[:-len(".weight")].replace(".", "_")
    u, d = f32(*up).astype(up_type), f32(*down).astype(down_type)
    lora[k + ".lora_up.weight"] = u
    lora[k + ".lora_down.weight"] = d
    if alpha is not None:
        lora[k + ".alpha"] = np.array(alpha, dtype=np.float32)
    if scale is not None:
        lora[k + ".scale"] = np.array(scale, dtype=np.float32)
    stored = w.astype(np.float16).astype(np.float32) if wtype == "f16" else w
    result = stored
    if patched:
        rank = d.shape[0]
        s = scale if scale is not None else (alpha / rank if alpha is not None else 1.0)
        upd = u.astype(np.float64).reshape(u.shape[0], -1) @ d.astype(np.float64).reshape(rank, -1)
        result = stored + np.float32(mult * s) * upd.reshape(w.shape).astype(np.float32)
    expected[name] = result.astype(np.float16).astype(np.float32) if wtype == "f16" else result
    types.append((name, wtype))


# The linear case: up [320, 4], down [4, 768], alpha 8 (8 / 4 x 0.5 = 1), on
# the half-precision 1x1 kernel of a UNet projection, under the diffusers
# LoRA name of that weight.
name = "model.diffusion_model.input_blocks.1.1.proj_in.weight"
w = f32(320, 768, 1, 1)
base[name] = w
u, d = f32(320, 4), f32(4, 768)
stem = "lora_unet_down_blocks_0_attentions_0_proj_in"
lora[stem + ".lora_up.weight"], lora[stem + ".lora_down.weight"] = u, d
lora[stem + ".alpha"] = np.array(8.0, dtype=np.float32)
stored = w.astype(np.float16).astype(np.float32)
expected[name] = (stored + np.float32(mult * 2.0) * (u @ d).reshape(w.shape)).astype(np.float16).astype(np.float32)
types.append((name, "f16"))

# A convolution: up [320, 4, 1, 1], down [4, 320, 3, 3] on [320, 320, 3, 3].
case((320, 320, 3, 3), "f16", (320, 4, 1, 1), (4, 320, 3, 3), alpha=4.0, up_type=np.float16, down_type=np.float16)
# Scale wins over alpha; neither: the multiplier alone.
case((8, 16), "f32", (8, 2), (2, 16), alpha=100.0, scale=0.25)
case((8, 16), "f32", (8, 2), (2, 16))
# Half-precision pair on a half weight; a single-precision up side with a
# half-precision down side.
case((24, 40), "f16", (24, 3), (3, 40), up_type=np.float16, down_type=np.float16)
case((24, 40), "f32", (24, 3), (3, 40), up_type=np.float32, down_type=np.float16)
# A block-quantized weight.
case((8, 64), "q8_0", (8, 2), (2, 64))
# Pairs that cannot patch their weight: an up side alone, ranks that differ,
# a product of another size, a NaN alpha.
w = f32(6, 10)
base["blk.alone.weight"] = w
lora["lora.blk_alone.lora_up.weight"] = f32(6, 2)
expected["blk.alone.weight"] = w
types.append(("blk.alone.weight", "f32"))
case((6, 10), "f32", (6, 3), (4, 10), patched=False)
case((6, 10), "f32", (5, 2), (2, 10), patched=False)
case((6, 10), "f32", (6, 2), (2, 10), alpha=float("nan"), patched=False)
# A bias is never patched, even with a pair under its stem.
b = f32(10)
base["blk.bias"] = b
lora["lora.blk.lora_up.weight"] = f32(10, 1)
lora["lora.blk.lora_down.weight"] = f32(1, 1)
expected["blk.bias"] = b
types.append(("blk.bias", "f32"))

save(os.path.join(out, "base.safetensors"), {k: v.astype(np.float32) for k, v in base.items()})
save(os.path.join(out, "case.safetensors"), lora)
save(os.path.join(out, "expected.safetensors"), {k: v.astype(np.float32) for k, v in expected.items()})
with open(os.path.join(out, "types.txt"), "w") as f:
    for name, t in types:
        f.write("%s %s\n" % (name, t))
