"""The v3 kernels in numpy float64, written from their formulas.

Input: int32 case count, then per case: a 32-byte name, int32 n_params,
n_params float32 words, int32 n_operands and per operand four int64
extents (dimension 0 first) and its values as float32 in memory order.
Output: per case the result as float64 in memory order (dimension 0
fastest)."""

import struct
import sys

import numpy as np


def softmax(x):
    m = np.max(x, axis=-1, keepdims=True)
    e = np.exp(x - m)
    return e / np.sum(e, axis=-1, keepdims=True)


def alibi_slopes(n_head, max_bias):
    n_log2 = 1 << int(np.floor(np.log2(n_head)))
    m0 = 2.0 ** (-max_bias / n_log2)
    m1 = 2.0 ** (-max_bias / 2.0 / n_log2)
    return np.array([m0 ** (h + 1) if h < n_log2 else m1 ** (2 * (h - n_log2) + 1) for h in range(n_head)])


def causal(shape, n_past):
    rows, cols = shape[-2], shape[-1]
    i1 = np.arange(rows)[:, None]
    i0 = np.arange(cols)[None, :]
    return i0 > n_past + i1


def mul_mat(a, b):
    # a [.., N, K], b [.., T, K]: planes of b share the planes of a
    r2 = b.shape[1] // a.shape[1]
    r3 = b.shape[0] // a.shape[0]
    a = np.repeat(np.repeat(a, r2, axis=1), r3, axis=0)
    return b @ np.swapaxes(a, -1, -2)


def group_norm(x, groups):
    out = np.empty_like(x)
    ne2 = x.shape[1]
    cpg = (ne2 + groups - 1) // groups
    for g in range(groups):
        sl = x[:, g * cpg:min((g + 1) * cpg, ne2)]
        mean = sl.mean(axis=(1, 2, 3), keepdims=True)
        var = ((sl - mean) ** 2).mean(axis=(1, 2, 3), keepdims=True)
        out[:, g * cpg:min((g + 1) * cpg, ne2)] = (sl - mean) / np.sqrt(var + 1e-6)
    return out


def flash_attn(q, k, v, masked):
    # q [.., N, D], k [.., M, D], v [.., D, M]
    s = q @ np.swapaxes(k, -1, -2) / np.sqrt(q.shape[-1])
    if masked:
        n, m = s.shape[-2], s.shape[-1]
        s = np.where(np.arange(m)[None, :] > (m - n) + np.arange(n)[:, None], -np.inf, s)
    return softmax(s) @ np.swapaxes(v, -1, -2)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


OPS = {
    "add": lambda x, p: x[0] + x[1],
    "sub": lambda x, p: x[0] - x[1],
    "mul": lambda x, p: x[0] * x[1],
    "div": lambda x, p: x[0] / x[1],
    "sqr": lambda x, p: x[0] ** 2,
    "sqrt": lambda x, p: np.sqrt(x[0]),
    "log": lambda x, p: np.log(x[0]),
    "sum": lambda x, p: np.array([x[0].sum()]),
    "sum_rows": lambda x, p: x[0].sum(axis=-1, keepdims=True),
    "mean": lambda x, p: x[0].mean(axis=-1, keepdims=True),
    "argmax": lambda x, p: np.argmax(x[0], axis=-1),
    "repeat": lambda x, p: np.tile(x[0], [t // s for t, s in zip(x[1].shape, x[0].shape)]),
    "scale": lambda x, p: x[0] * p[0],
    "clamp": lambda x, p: np.clip(x[0], p[0], p[1]),
    "abs": lambda x, p: np.abs(x[0]),
    "sgn": lambda x, p: np.sign(x[0]),
    "neg": lambda x, p: -x[0],
    "step": lambda x, p: (x[0] > 0).astype(np.float64),
    "tanh": lambda x, p: np.tanh(x[0]),
    "elu": lambda x, p: np.where(x[0] > 0, x[0], np.expm1(x[0])),
    "relu": lambda x, p: np.maximum(x[0], 0),
    "gelu": lambda x, p: 0.5 * x[0] * (1 + np.tanh(np.sqrt(2 / np.pi) * (x[0] + 0.044715 * x[0] ** 3))),
    "gelu_quick": lambda x, p: x[0] * sigmoid(1.702 * x[0]),
    "silu": lambda x, p: x[0] * sigmoid(x[0]),
    "leaky_relu": lambda x, p: np.maximum(x[0], 0) + p[0] * np.minimum(x[0], 0),
    "norm": lambda x, p: (x[0] - x[0].mean(-1, keepdims=True)) / np.sqrt(x[0].var(-1, keepdims=True) + p[0]),
    "rms_norm": lambda x, p: x[0] / np.sqrt((x[0] ** 2).mean(-1, keepdims=True) + p[0]),
    "group_norm": lambda x, p: group_norm(x[0], int(p[0])),
    "soft_max": lambda x, p: softmax(x[0]),
    "soft_max_ext": lambda x, p: softmax(x[0] * p[0] + x[1][0, 0]),
    "soft_max_back": lambda x, p: x[1] * (x[0] - np.sum(x[0] * x[1], axis=-1, keepdims=True)),
    "silu_back": lambda x, p: x[1] * sigmoid(x[0]) * (1 + x[0] * (1 - sigmoid(x[0]))),
    "diag_mask_inf": lambda x, p: np.where(causal(x[0].shape, int(p[0])), -np.inf, x[0]),
    "diag_mask_zero": lambda x, p: np.where(causal(x[0].shape, int(p[0])), 0.0, x[0]),
    "alibi": lambda x, p: x[0] + alibi_slopes(x[0].shape[1], p[0])[None, :, None, None] * np.arange(x[0].shape[-1]),
    "copy": lambda x, p: x[0],
    "copy_f16": lambda x, p: x[0].astype(np.float16).astype(np.float64),
    "get_rows": lambda x, p: x[0][:, :, x[1][0, 0, 0].astype(np.int64), :],
    "mul_mat": lambda x, p: mul_mat(x[0], x[1]),
    "out_prod": lambda x, p: np.swapaxes(x[1], -1, -2) @ x[0],
    "argsort_asc": lambda x, p: np.argsort(x[0], axis=-1, kind="stable"),
    "argsort_desc": lambda x, p: np.argsort(-x[0], axis=-1, kind="stable"),
    "diag": lambda x, p: np.diag(x[0][0, 0, 0])[None, None],
    "flash_attn": lambda x, p: flash_attn(x[0], x[1], x[2], p[0] != 0),
    "cross_entropy_loss": lambda x, p: np.array(
        [-np.sum(x[1] * np.log(softmax(x[0]))) / (x[0].size // x[0].shape[-1])]),
}

data = open(sys.argv[1], "rb").read()
(n_cases,) = struct.unpack_from("<i", data, 0)
off = 4
out = []
for _ in range(n_cases):
    name = data[off:off + 32].split(b"\0")[0].decode()
    off += 32
    (n_params,) = struct.unpack_from("<i", data, off)
    off += 4
    params = struct.unpack_from("<%df" % n_params, data, off)
    off += 4 * n_params
    (n_ops,) = struct.unpack_from("<i", data, off)
    off += 4
    operands = []
    for _ in range(n_ops):
        ne = struct.unpack_from("<4q", data, off)
        off += 32
        n = ne[0] * ne[1] * ne[2] * ne[3]
        v = np.frombuffer(data, dtype=np.float32, count=n, offset=off).astype(np.float64)
        off += 4 * n
        operands.append(v.reshape(ne[3], ne[2], ne[1], ne[0]))
    out.append(np.asarray(OPS[name](operands, params), dtype=np.float64).ravel())
open(sys.argv[2], "wb").write(np.concatenate(out).tobytes())
