"""The UNet building blocks one by one (torch rendition): residual blocks with
and without a skip convolution, GEGLU, cross-attention over one context
token, spatial transformers of depth 0, 1 and 2, and the resamplers."""

import sys

import torch

import ldm_torch as L
from safetensors_np import save

torch.set_grad_enabled(False)
torch.manual_seed(12)
blocks = {
    "rb0": L.ResBlock(64, 40, 64), "rb1": L.ResBlock(64, 40, 96), "geglu": L.GEGLU(32, 48),
    "xattn": L.CrossAttention(32, 48, 2, 16), "st0": L.SpatialTransformer(64, 2, 32, 0, 48),
    "st1": L.SpatialTransformer(64, 2, 32, 1, 48), "st2": L.SpatialTransformer(64, 2, 32, 2, 48),
    "down": L.Downsample(32), "up": L.Upsample(32), "vdown": L.VaeDown(32),
}
out = {}
for i, (name, b) in enumerate(blocks.items()):
    L.randomize(b, 20 + i, std=0.1)
    out.update(L.state(b, name + "."))
x = torch.randn(2, 64, 6, 5)
emb = torch.randn(2, 40)
tokens = torch.randn(2, 7, 32)
ctx1 = torch.randn(2, 1, 48)
ctx = torch.randn(2, 3, 48)
img = torch.randn(1, 32, 65, 64)
out.update({"in.x": x.numpy(), "in.emb": emb.numpy(), "in.tokens": tokens.numpy(), "in.ctx1": ctx1.numpy(),
            "in.ctx": ctx.numpy(), "in.img": img.numpy()})
refs = {
    "rb0": blocks["rb0"](x, emb), "rb1": blocks["rb1"](x, emb), "geglu": blocks["geglu"](tokens),
    "xattn": blocks["xattn"](tokens, ctx1), "st0": blocks["st0"](x, ctx), "st1": blocks["st1"](x, ctx),
    "st2": blocks["st2"](x, ctx), "down": blocks["down"](img), "up": blocks["up"](img),
    "vdown": blocks["vdown"](img),
}
for k, v in refs.items():
    out["ref." + k] = v.numpy()
save(sys.argv[1], out)
