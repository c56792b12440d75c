"""Reference outputs of the four video blocks from the torch rendition of
video_torch.py, random weights (convolution kernels stored in half
precision) under the names "vrb." (residual block), "svt." (transformer),
"vrn." (VAE residual block) and "ae3." (VAE output convolution), with mix
factors of both signs; inputs are clips of three frames."""

import sys

import numpy as np
import torch

import ldm_torch
import video_torch
from safetensors_np import save

torch.set_grad_enabled(False)
blocks = {
    "vrb": video_torch.VideoResBlock(32, 16, 64),
    "svt": video_torch.SpatialVideoTransformer(64, 2, 32, 24),
    "vrn": video_torch.VideoResnetBlock(32, 64),
    "ae3": video_torch.AE3DConv(64, 3),
}
mix = {"vrb": 0.4, "svt": -1.3, "vrn": 0.7}
weights = {}
for seed, (name, block) in enumerate(blocks.items()):
    ldm_torch.randomize(block, 40 + seed, std=0.2)
    for pname, p in block.named_parameters():
        if p.dim() >= 4:
            p.copy_(p.half().float())
        if pname.endswith("mix_factor"):
            p.fill_(mix[name])
    for k, v in block.state_dict().items():
        weights[name + "." + k] = v.numpy().astype(np.float16) if v.dim() >= 4 else v.numpy()

g = torch.Generator().manual_seed(9)
t = 3
x32 = torch.randn(t, 32, 4, 5, generator=g)
x64 = torch.randn(t, 64, 4, 5, generator=g)
emb = torch.randn(t, 16, generator=g)
ctx = torch.randn(t, 2, 24, generator=g)
ref = {
    "in.x32": x32, "in.x64": x64, "in.emb": emb, "in.ctx": ctx,
    "ref.vrb": blocks["vrb"](x32, emb, t),
    "ref.svt": blocks["svt"](x64, ctx, t),
    "ref.vrn": blocks["vrn"](x32),
    "ref.ae3": blocks["ae3"](x64),
}
save(sys.argv[1], weights)
save(sys.argv[1] + ".ref", {k: v.numpy() for k, v in ref.items()})
