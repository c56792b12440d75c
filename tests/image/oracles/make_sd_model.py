"""A random-weight model file of the SD 1.x layout (CLIP-L text encoder, UNet,
VAE under their checkpoint names), weights in half precision; or, with
kind=v2, a 2.x layout (OpenCLIP-H text encoder) whose weights are all zero
except the UNet's output bias of -2, written sparse (a v-prediction model
for the load probe); or, with kind=controlnet, an all-zero SD 1.x ControlNet
under the names of ControlNet files, written sparse (its residuals are 0);
or, with kind=lora, a random rank-4 LoRA of the SD 1.x UNet's first
projection under its diffusers LoRA names.
The names and shapes come from the torch rendition of the architecture and
the CLIP naming. An existing file of the right size is kept.

    make_sd_model.py OUT [kind=v1|v2|controlnet|lora]"""

import json
import os
import struct
import sys

import numpy as np

import ldm_torch

out_path = sys.argv[1]
kind = dict(a.split("=") for a in sys.argv[2:]).get("kind", "v1")
ldm_torch.DEV = "meta"
shapes = {}
if kind == "controlnet":
    for name, p in ldm_torch.ControlNet("1.x").state_dict().items():
        shapes["control_model." + name] = tuple(p.shape)
elif kind == "lora":
    shapes["lora_unet_down_blocks_0_attentions_0_proj_in.lora_up.weight"] = (320, 4)
    shapes["lora_unet_down_blocks_0_attentions_0_proj_in.lora_down.weight"] = (4, 320)
else:
    for name, p in ldm_torch.UNet("1.x" if kind == "v1" else "2.x").state_dict().items():
        shapes["model.diffusion_model." + name] = tuple(p.shape)
    for name, p in ldm_torch.VAE().state_dict().items():
        shapes["first_stage_model." + name] = tuple(p.shape)
if kind == "v1":
    width, layers, pre = 768, 12, "cond_stage_model.transformer.text_model."
    shapes[pre + "embeddings.token_embedding.weight"] = (49408, width)
    shapes[pre + "embeddings.position_embedding.weight"] = (77, width)
    for i in range(layers):
        q = pre + "encoder.layers.%d." % i
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            shapes[q + "self_attn.%s.weight" % proj] = (width, width)
            shapes[q + "self_attn.%s.bias" % proj] = (width,)
        for ln in ("layer_norm1", "layer_norm2"):
            shapes[q + ln + ".weight"] = (width,)
            shapes[q + ln + ".bias"] = (width,)
        shapes[q + "mlp.fc1.weight"], shapes[q + "mlp.fc1.bias"] = (4 * width, width), (4 * width,)
        shapes[q + "mlp.fc2.weight"], shapes[q + "mlp.fc2.bias"] = (width, 4 * width), (width,)
    shapes[pre + "final_layer_norm.weight"] = (width,)
    shapes[pre + "final_layer_norm.bias"] = (width,)
elif kind == "v2":
    width, layers, pre = 1024, 24, "cond_stage_model.model."
    shapes[pre + "token_embedding.weight"] = (49408, width)
    shapes[pre + "positional_embedding"] = (77, width)
    for i in range(layers):
        q = pre + "transformer.resblocks.%d." % i
        shapes[q + "attn.in_proj_weight"], shapes[q + "attn.in_proj_bias"] = (3 * width, width), (3 * width,)
        shapes[q + "attn.out_proj.weight"], shapes[q + "attn.out_proj.bias"] = (width, width), (width,)
        for ln in ("ln_1", "ln_2"):
            shapes[q + ln + ".weight"] = (width,)
            shapes[q + ln + ".bias"] = (width,)
        shapes[q + "mlp.c_fc.weight"], shapes[q + "mlp.c_fc.bias"] = (4 * width, width), (4 * width,)
        shapes[q + "mlp.c_proj.weight"], shapes[q + "mlp.c_proj.bias"] = (width, 4 * width), (width,)
    shapes[pre + "ln_final.weight"] = (width,)
    shapes[pre + "ln_final.bias"] = (width,)

names = sorted(shapes)
header, offset = {}, 0
for name in names:
    n = int(np.prod(shapes[name])) * 2
    header[name] = {"dtype": "F16", "shape": list(shapes[name]), "data_offsets": [offset, offset + n]}
    offset += n
text = json.dumps(header).encode()
total = 8 + len(text) + offset
if os.path.exists(out_path) and os.path.getsize(out_path) == total:
    sys.exit(0)
rng = np.random.default_rng(11)
os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
tmp = out_path + ".tmp"
with open(tmp, "wb") as f:
    f.write(struct.pack("<Q", len(text)) + text)
    base = f.tell()
    for name in names:
        shape = shapes[name]
        if kind in ("v2", "controlnet"):
            if name == "model.diffusion_model.out.2.bias":
                f.seek(base + header[name]["data_offsets"][0])
                f.write(np.full(shape, -2.0, np.float16).tobytes())
            continue
        if len(shape) == 1:
            values = np.ones(shape, np.float16) if name.endswith("weight") else np.zeros(shape, np.float16)
        else:
            fan_in = int(np.prod(shape[1:]))
            values = (rng.standard_normal(shape, dtype=np.float32) / np.sqrt(fan_in)).astype(np.float16)
            if "embedding" in name:
                values = (rng.standard_normal(shape, dtype=np.float32) * 0.02).astype(np.float16)
        f.seek(base + header[name]["data_offsets"][0])
        f.write(values.tobytes())
    f.truncate(total)
os.replace(tmp, out_path)
