"""Reference outputs of the basic layers from torch.nn, with the library's
roundings modelled: convolution weights and their im2col patches are half
precision (a half-by-half product), half-precision linear weights whose rows
are a multiple of 8 long meet single-precision inputs in the blocked
multiply, and the soft-max exponential comes from a half-precision table."""

import math
import sys

import numpy as np
import torch

from safetensors_np import save

torch.manual_seed(1234)
torch.set_grad_enabled(False)
out = {}


def half(t):
    return t.half().double()


def randn(*shape):
    """Single-precision values, so the fixture holds them exactly."""
    return torch.randn(*shape, dtype=torch.float32).double()


def single(t):
    return t.float().double()


def param(name, t):
    out["toy." + name] = t.float().numpy()


# Linear with a bias, in single precision.
fc = torch.nn.Linear(16, 24).double()
x_fc = randn(2, 5, 16)
param("fc.weight", fc.weight)
param("fc.bias", fc.bias)
out["in.fc"] = x_fc.float().numpy()
out["ref.fc"] = fc(x_fc).float().numpy()
# The same layer with half-precision weights; 16-long rows take the blocked
# multiply, which keeps the input in single precision.
fc_h = torch.nn.Linear(16, 24).double()
fc_h.weight.copy_(half(fc.weight))
fc_h.bias.copy_(fc.bias)
out["ref.fc_half"] = fc_h(x_fc).float().numpy()

# Linear without a bias.
proj = torch.nn.Linear(24, 8, bias=False).double()
x_proj = randn(3, 24)
param("proj.weight", proj.weight)
out["in.proj"] = x_proj.float().numpy()
out["ref.proj"] = proj(x_proj).float().numpy()

# Conv2d with unequal kernel, stride, padding and dilation pairs (height first).
conv = torch.nn.Conv2d(3, 8, (3, 5), stride=(2, 1), padding=(1, 2), dilation=(1, 2)).double()
conv.weight.copy_(half(conv.weight))
x_conv = randn(2, 3, 11, 13)
param("conv.weight", conv.weight)
param("conv.bias", conv.bias)
out["in.conv"] = x_conv.float().numpy()
out["ref.conv"] = conv(half(x_conv)).float().numpy()

# The temporal convolution: time along the height, positions along the width.
conv_t = torch.nn.Conv2d(4, 6, (3, 1), stride=(1, 1), padding=(1, 0)).double()
conv_t.weight.copy_(half(conv_t.weight))
x_t = randn(1, 4, 7, 10)
param("conv_t.weight", conv_t.weight)
param("conv_t.bias", conv_t.bias)
out["in.conv_t"] = x_t.float().numpy()
out["ref.conv_t"] = conv_t(half(x_t)).float().numpy()

# LayerNorm with and without affine parameters.
norm = torch.nn.LayerNorm(8).double()
norm.weight.copy_(torch.randn(8))
norm.bias.copy_(torch.randn(8))
x_norm = single(randn(4, 3, 8) * 3 + 1)
param("norm.weight", norm.weight)
param("norm.bias", norm.bias)
out["in.norm"] = x_norm.float().numpy()
out["ref.norm"] = norm(x_norm).float().numpy()
out["ref.norm_plain"] = torch.nn.LayerNorm(8, elementwise_affine=False).double()(x_norm).float().numpy()

# GroupNorm32 over 64 channels.
gn = torch.nn.GroupNorm(32, 64, eps=1e-6).double()
gn.weight.copy_(torch.randn(64))
gn.bias.copy_(torch.randn(64))
x_gn = single(randn(2, 64, 5, 6) * 2 - 0.5)
param("gn.weight", gn.weight)
param("gn.bias", gn.bias)
out["in.gn"] = x_gn.float().numpy()
out["ref.gn"] = gn(x_gn).float().numpy()


def attention(q, k, v, causal):
    """q [B, Lq, d], k [B, Lk, d], v [B, Lk, d]; the scores are scaled in
    single precision and exponentiated through the half table."""
    d = q.shape[-1]
    s = (q @ k.transpose(1, 2)).float() * np.float32(1.0 / math.sqrt(d))
    s = s.double()
    if causal:
        mask = torch.triu(torch.ones(s.shape[1], s.shape[2], dtype=torch.bool), diagonal=1)
        s = s.masked_fill(mask, float("-inf"))
    m = s.max(dim=-1, keepdim=True).values
    e = torch.exp(half(s - m)).half().double()
    p = e / e.sum(dim=-1, keepdim=True)
    return p @ v


for name, lq, lk, causal in (("attn", 5, 9, False), ("attn_causal", 7, 7, True)):
    q = randn(3, lq, 16)
    k = randn(3, lk, 16)
    v = randn(3, lk, 16)
    out["in.%s.q" % name] = q.float().numpy()
    out["in.%s.k" % name] = k.float().numpy()
    # The library takes the values transposed: [B, d, Lk] in torch order.
    out["in.%s.v" % name] = v.transpose(1, 2).contiguous().float().numpy()
    out["ref." + name] = attention(q, k, v, causal).float().numpy()

save(sys.argv[1], out)
