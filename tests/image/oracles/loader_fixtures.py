"""Model-loader fixtures written with the numpy safetensors writer: the
cases of the loader's tables, each a small file (or folder) in the output
directory named by what it holds."""

import os
import sys

import numpy as np

from safetensors_np import save

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
p = lambda *names: os.path.join(out, *names)
rng = np.random.default_rng(5)
f32 = lambda *shape: rng.standard_normal(shape).astype(np.float32)

# Members "b" before "a" in the file; the records come in key order.
save(p("order.safetensors"), {"b": f32(2), "a": f32(3)}, metadata={"format": "pt"})

# BF16 [4] at [0, 8]: the top halves of known floats.
vals = np.array([1.0, -2.5, 3.140625, 0.0078125], dtype=np.float32)
save(p("bf16.safetensors"), {"w": (vals.view(np.uint32) >> 16).astype(np.uint16)}, dtypes={"w": "BF16"})

# A scalar and a 5-D shape with trailing ones; a bad 5-D shape apart.
save(p("shapes.safetensors"), {"s": np.array(2.5, dtype=np.float32), "v": f32(2, 3, 4, 1, 1)})
save(p("shape5-bad.safetensors"), {"v": f32(2, 3, 4, 5, 2)})

# 64-bit integers: skipped as model_ema.num_updates, refused elsewhere.
save(p("i64-skipped.safetensors"), {"model_ema.num_updates": np.array([7], dtype=np.int64), "x": f32(2)})
save(p("i64-bad.safetensors"), {"counts": np.array([7], dtype=np.int64), "x": f32(2)})

# A diffusers folder with the worked names.
for sub in ("unet", "vae", "text_encoder"):
    os.makedirs(p("diffusers", sub), exist_ok=True)
save(p("diffusers", "unet", "diffusion_pytorch_model.safetensors"), {
    "conv_in.weight": f32(4, 4, 3, 3),
    "time_embedding.linear_1.weight": f32(8, 4),
    "down_blocks.1.attentions.0.proj_in.weight": f32(6, 6),
    "down_blocks.2.resnets.1.conv1.weight": f32(2, 2, 3, 3),
    "mid_block.resnets.1.time_emb_proj.weight": f32(2, 8),
    "up_blocks.0.upsamplers.0.conv.weight": f32(2, 2, 3, 3),
    "up_blocks.1.upsamplers.0.conv.weight": f32(2, 2, 3, 3),
})
save(p("diffusers", "vae", "diffusion_pytorch_model.safetensors"), {
    "decoder.up_blocks.0.resnets.2.conv_shortcut.weight": f32(2, 2, 1, 1),
    "decoder.mid_block.attentions.0.to_out.0.weight": f32(4, 4),
    "encoder.down_blocks.3.resnets.0.norm1.weight": f32(4),
    "encoder.down_blocks.0.downsamplers.0.conv.bias": f32(4),
    "post_quant_conv.weight": f32(4, 4, 1, 1),
})
save(p("diffusers", "text_encoder", "model.safetensors"), {
    "text_model.final_layer_norm.weight": f32(8),
    "text_model.encoder.layers.11.mlp.fc2.weight": f32(8, 8),
    "text_model.embeddings.token_embedding.weight": f32(16, 768),
})

# An OpenCLIP fused attention bias, values 0..3071.
save(p("openclip.safetensors"), {
    "cond_stage_model.model.transformer.resblocks.7.attn.in_proj_bias": np.arange(3072, dtype=np.float32),
    "cond_stage_model.model.transformer.resblocks.7.attn.in_proj_weight": np.arange(48, dtype=np.float32).reshape(12, 4),
    "cond_stage_model.model.token_embedding.weight": f32(4, 1024),
})

# A model whose VAE a later file replaces.
save(p("model.safetensors"), {
    "first_stage_model.decoder.conv_in.weight": np.full((2, 2, 1, 1), 1.0, dtype=np.float32),
    "model.diffusion_model.time_embed.0.weight": np.full((4, 320), 0.5, dtype=np.float16),
    "model.diffusion_model.input_blocks.1.1.proj_in.weight": np.full((320, 320), 0.25, dtype=np.float16),
    "model.diffusion_model.out.2.bias": np.full((4,), 0.125, dtype=np.float32),
    "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight": f32(3, 768),
})
save(p("vae.safetensors"), {"decoder.conv_in.weight": np.full((2, 2, 1, 1), 2.0, dtype=np.float32)})
