"""A small random ControlNet and UNet of one configuration (the torch
rendition): the ControlNet's hint features and residuals for a latent and a
hint, and the UNet's output with those residuals at a strength.

    controlnet_ref.py OUT_DIR

writes OUT_DIR/control.safetensors (names under "control_model.", as
ControlNet files have them), OUT_DIR/unet.safetensors and OUT_DIR/ref.safetensors."""

import os
import sys

import numpy as np
import torch

import ldm_torch
from safetensors_np import save

torch.set_grad_enabled(False)
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
net = ldm_torch.ControlNet("tiny", mc=32, ted=64, res=1)
unet = ldm_torch.UNet("tiny", mc=32, ted=64, res=1)
ldm_torch.randomize(net, 31, std=0.2)
ldm_torch.randomize(unet, 32, std=0.2)
g = torch.Generator().manual_seed(5)
x = torch.randn(1, 4, 8, 8, generator=g)
hint = torch.rand(1, 3, 64, 64, generator=g)
t = torch.tensor([420.0])
ctx = torch.randn(1, 3, 24, generator=g)
outs = net(x, hint, t, ctx)
strength = 0.7
ref = {"x": x, "hint": hint, "t": t, "context": ctx, "unet": unet(x, t, ctx, controls=outs[1:], strength=strength)}
for i, o in enumerate(outs):
    ref["out.%d" % i] = o
save(os.path.join(out, "control.safetensors"), ldm_torch.state(net, "control_model."))
save(os.path.join(out, "unet.safetensors"), ldm_torch.state(unet, "model.diffusion_model."))
save(os.path.join(out, "ref.safetensors"), {k: v.numpy() for k, v in ref.items()})
