"""A full-size random VAE (torch rendition, weights stored in half
precision): the decode of a small latent and the encode of a small image."""

import sys

import numpy as np
import torch

import ldm_torch
from safetensors_np import save

torch.set_grad_enabled(False)
vae = ldm_torch.VAE()
ldm_torch.randomize(vae, 6)
with torch.no_grad():
    for p in vae.parameters():
        p.copy_(p.half().float())
g = torch.Generator().manual_seed(2)
z = torch.randn(1, 4, 8, 8, generator=g)
img = torch.rand(1, 3, 64, 64, generator=g) * 2 - 1
save(sys.argv[1], ldm_torch.state(vae, "first_stage_model."), cast=np.float16)
save(sys.argv[1] + ".ref", {"z": z.numpy(), "decoded": vae.decode(z).numpy(), "image": img.numpy(),
                            "moments": vae.encode(img).numpy()})
