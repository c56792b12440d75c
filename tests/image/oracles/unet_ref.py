"""A full-size random SD 1.x UNet (torch rendition, weights stored in half
precision) and its output for one small latent, timestep and context."""

import sys

import numpy as np
import torch

import ldm_torch
from safetensors_np import save

torch.set_grad_enabled(False)
args = dict(a.split("=") for a in sys.argv[2:])
# the weights in half, as they are stored: in float the model takes 3.4 GB
ldm_torch.DTYPE = torch.float16
unet = ldm_torch.UNet(args.get("version", "1.x"))
ldm_torch.randomize(unet, 4)
ldm_torch.widen_while_running(unet)
g = torch.Generator().manual_seed(8)
side = int(args.get("side", 8))
x = torch.randn(1, 4, side, side, generator=g)
t = torch.tensor([float(args.get("t", 500))])
ctx = torch.randn(1, 77, 768, generator=g)
out = unet(x, t, ctx)
save(sys.argv[1], ldm_torch.state(unet, "model.diffusion_model."), cast=np.float16)
save(sys.argv[1] + ".ref", {"x": x.numpy(), "t": t.numpy(), "context": ctx.numpy(), "out": out.numpy()})
