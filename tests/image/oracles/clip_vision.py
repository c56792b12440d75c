"""A small random CLIP vision encoder (the fixed 224-pixel, 14-patch input;
a narrow, shallow transformer) and its projected image embedding, written
from the architecture: patch convolution, class embedding first, position
embeddings, pre-norm, bidirectional self-attention layers, post-norm, the
class position projected. The patch convolution's half-precision weights
and patches and the library's tables are modelled."""

import math
import sys

import numpy as np
import torch

from act_tables import gelu_quick, softmax_rows
from safetensors_np import save

torch.manual_seed(9)
torch.set_grad_enabled(False)
width, heads, layers, proj = 64, 4, 2, 32
p = "cond_stage_model.transformer.visual_model."
out = {}
w = lambda *s, std=0.05: (torch.randn(*s) * std)
conv = w(width, 3, 14, 14).half()
cls, pos = w(width), w(257, width, std=0.02)
out[p + "embeddings.patch_embedding.weight"] = conv
out[p + "embeddings.class_embedding"] = cls
out[p + "embeddings.position_embedding.weight"] = pos
img = torch.rand(1, 3, 224, 224)
patches = torch.nn.functional.conv2d(img.half().double(), conv.double(), stride=14).float()  # [1, C, 16, 16]
x = torch.cat([cls[None], patches.reshape(width, 256).T]) + pos


def ln(name, x):
    g, b = 1 + 0.1 * torch.randn(width), 0.1 * torch.randn(width)
    out[name + ".weight"], out[name + ".bias"] = g, b
    return torch.nn.functional.layer_norm(x, (width,), g, b, 1e-5)


def linear(name, x, i, o):
    wt, bs = w(o, i), w(o)
    out[name + ".weight"], out[name + ".bias"] = wt, bs
    return x @ wt.T + bs


x = ln(p + "pre_layernorm", x)
d = width // heads
for i in range(layers):
    q = p + "encoder.layers.%d." % i
    h = ln(q + "layer_norm1", x)
    qs = linear(q + "self_attn.q_proj", h, width, width).view(257, heads, d).transpose(0, 1)
    ks = linear(q + "self_attn.k_proj", h, width, width).view(257, heads, d).transpose(0, 1)
    vs = linear(q + "self_attn.v_proj", h, width, width).view(257, heads, d).transpose(0, 1)
    s = (qs @ ks.transpose(1, 2)) * np.float32(1.0 / math.sqrt(d))
    a = (softmax_rows(s) @ vs).transpose(0, 1).reshape(257, width)
    x = x + linear(q + "self_attn.out_proj", a, width, width)
    h = ln(q + "layer_norm2", x)
    x = x + linear(q + "mlp.fc2", gelu_quick(linear(q + "mlp.fc1", h, width, 4 * width)), 4 * width, width)
x = ln(p + "post_layernorm", x)
vp = w(width, proj)
out[p + "visual_projection"] = vp
save(sys.argv[1], {k: v.numpy() for k, v in out.items()})
save(sys.argv[1] + ".ref", {"image": img.numpy(), "embedding": (x[0] @ vp).numpy()})
