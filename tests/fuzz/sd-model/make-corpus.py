#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz target of whole image-model loads.

    make-corpus.py [OUTPUT_DIR]   (default: corpus beside this file)

Each seed describes a small model in the target's record layout: the text
encoder's token embedding that tells the generation (1.x, 2.x, under the
checkpoint, the diffusers and the XL names, with the SVD marker), a few
weights of each network in their true shapes, a stored "alphas_cumprod",
in every format the load takes and with both weight types. None of them is
a whole model (that would be a file of gigabytes), so each is refused, and
named bad-*: the target looks for faults on the way to the refusal.
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

SAFETENSORS, GGUF, DIFFUSERS = 0, 1, 2
F32, F16, OTHER = 0, 1, 2  # OTHER: BF16 in safetensors, Q8_0 in GGUF
UNET, VAE, TEXT = 0, 1, 2

CLIP_L = "cond_stage_model.transformer.text_model."
SD1 = [
    (TEXT, CLIP_L + "embeddings.token_embedding.weight", F16, [4, 768]),
    (TEXT, CLIP_L + "embeddings.position_embedding.weight", F16, [77, 768]),
    (TEXT, CLIP_L + "final_layer_norm.weight", F32, [768]),
    (UNET, "model.diffusion_model.input_blocks.0.0.weight", F16, [320, 4, 3, 3]),
    (UNET, "model.diffusion_model.input_blocks.0.0.bias", F32, [320]),
    (UNET, "model.diffusion_model.time_embed.0.weight", OTHER, [1280, 320]),
    (VAE, "first_stage_model.decoder.conv_in.weight", F16, [512, 4, 3, 3]),
    (VAE, "first_stage_model.post_quant_conv.weight", F32, [4, 4, 1, 1]),
    (TEXT, "alphas_cumprod", F32, [1000]),
]
SD2 = [
    (TEXT, "cond_stage_model.model.token_embedding.weight", F16, [2, 1024]),
    (TEXT, "cond_stage_model.model.positional_embedding", F32, [77, 1024]),
    (UNET, "model.diffusion_model.out.2.bias", F32, [4]),
]
DIFFUSERS_NAMES = [
    (TEXT, "text_model.embeddings.token_embedding.weight", F16, [3, 768]),
    (TEXT, "text_model.final_layer_norm.bias", F32, [768]),
    (UNET, "conv_in.weight", F16, [320, 4, 3, 3]),
    (UNET, "conv_in.bias", F32, [320]),
    (UNET, "down_blocks.0.attentions.0.proj_in.weight", F16, [320, 320, 1, 1]),
    (VAE, "decoder.conv_in.weight", F16, [512, 4, 3, 3]),
    (VAE, "post_quant_conv.bias", F32, [4]),
]
XL = [
    (TEXT, "conditioner.embedders.0.transformer.text_model.embeddings.token_embedding.weight", F16, [2, 768]),
    (TEXT, "conditioner.embedders.1.model.token_embedding.weight", F16, [2, 1280]),
    (UNET, "model.diffusion_model.label_emb.0.0.bias", F32, [1280]),
]
SVD = [
    (UNET, "model.diffusion_model.input_blocks.8.0.time_mixer.mix_factor", F32, [1]),
    (TEXT, "cond_stage_model.transformer.visual_model.embeddings.class_embedding", F32, [1024]),
]

SEEDS = [
    ("sd1.safetensors", SAFETENSORS, 0, SD1),
    ("sd1-diffusers", DIFFUSERS, 0, DIFFUSERS_NAMES),
    ("sd1-wrong-embedding", SAFETENSORS, 0, [(TEXT, CLIP_L + "embeddings.token_embedding.weight", F16, [49408, 2])]),
    ("sd2.gguf", GGUF, 1, SD2),
    ("xl-q4_0.safetensors", SAFETENSORS, 1, XL),
    ("svd-q4_0.safetensors", SAFETENSORS, 1, SVD),
    ("no-generation.safetensors", SAFETENSORS, 0, [(UNET, "some.tensor", F32, [8])]),
    ("empty.safetensors", SAFETENSORS, 0, []),
]


def describe(fmt, options, records):
    out = struct.pack("<BB", fmt, options)
    for part, name, type_, shape in records:
        name = name.encode()
        out += struct.pack("<BB", part, len(name)) + name + struct.pack("<BB", type_, len(shape) - 1)
        out += struct.pack("<%dH" % len(shape), *shape)
    return out


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, fmt, options, records in SEEDS:
        with open(os.path.join(out, "bad-" + name), "wb") as f:
            f.write(describe(fmt, options, records))


if __name__ == "__main__":
    main()
