"""The library's half-precision activation tables, for oracles that model
them: GELU (tanh form), quick GELU and SiLU evaluated in single precision on every
half value and stored as half; inputs are looked up after rounding to half,
and GELU passes |x| >= 10 through as 0 or x."""

import numpy as np
import torch

_h = np.arange(1 << 16, dtype=np.uint32).astype(np.uint16).view(np.float16).astype(np.float32)
with np.errstate(all="ignore"):
    _t = np.float32(1.0) + (_h * _h) * np.float32(0.044715)
    _u = (_h * np.float32(0.7978846)) * _t
    GELU = ((np.tanh(_u) + np.float32(1.0)) * (_h * np.float32(0.5))).astype(np.float16)
    _e = np.exp(_h * np.float32(-1.702))
    GELU_QUICK = ((np.float32(1.0) / (_e + np.float32(1.0))) * _h).astype(np.float16)
    EXP = np.exp(_h).astype(np.float16)
    SILU = (_h / (np.exp(-_h) + np.float32(1.0))).astype(np.float16)


def _lookup(table, x):
    idx = x.float().half().numpy().view(np.uint16).astype(np.int64)
    return torch.from_numpy(table[idx].astype(np.float32)).to(x.dtype)


def gelu(x):
    y = _lookup(GELU, x)
    y = torch.where(x >= 10, x, y)
    return torch.where(x <= -10, torch.zeros_like(x), y)


def silu(x):
    return _lookup(SILU, x)


def gelu_quick(x):
    return _lookup(GELU_QUICK, x)


def softmax_rows(s):
    """The library's soft-max: exp of the half-rounded shifted score from the
    half table, summed, divided."""
    m = s.max(dim=-1, keepdim=True).values
    e = _lookup(EXP, s - m)
    e = torch.where(torch.isinf(s), torch.zeros_like(e), e)
    return e / e.sum(dim=-1, keepdim=True)
