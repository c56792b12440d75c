"""The v3 kernels in numpy float64, written from their formulas; the
convolutions, pooling and the image-to-column unfolding against torch.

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


def torch_op(name, *args, **kw):
    import torch
    import torch.nn.functional as F
    t = [torch.from_numpy(np.ascontiguousarray(a)) for a in args]
    return getattr(F, name)(*t, **kw).numpy()


def pool_2d(x, p, kind):
    # x (1, C, H, W); words: k0, k1, s0, s1, p0, p1
    k0, k1, s0, s1, p0, p1 = (int(v) for v in p)
    return torch_op(kind, x[0], kernel_size=(k1, k0), stride=(s1, s0), padding=(p1, p0),
                    **({"count_include_pad": True} if kind == "avg_pool2d" else {}))[None]


def im2col(x, p):
    # kernel (OC, IC, KH, KW) gives only its shape; image (N, IC, IH, IW)
    s0, s1, p0, p1, d0, d1 = (int(v) for v in p)
    k, img = x[0], x[1]
    cols = torch_op("unfold", img, kernel_size=k.shape[-2:], dilation=(d1, d0), padding=(p1, p0), stride=(s1, s0))
    n, c, l = cols.shape
    ow = (img.shape[3] + 2 * p0 - d0 * (k.shape[3] - 1) - 1) // s0 + 1
    out = cols.transpose(0, 2, 1).reshape(n, l // ow, ow, c)
    return out.astype(np.float16).astype(np.float64)


def im2col_1d(x, p):
    # kernel [K, IC, OC]: numpy (1, OC, IC, K); image [L, IC, N]: (1, N, IC, L)
    s0, p0, d0 = (int(v) for v in p)
    k = x[0][0][:, :, None, :]
    img = x[1][0][:, :, None, :]
    out = im2col([k, img], [s0, 1, p0, 0, d0, 1])
    return out[:, 0]


def half(a):
    return a.astype(np.float16).astype(np.float64)


def win_part(x, w):
    a = x[0][0]  # (H, W, C)
    H, W, C = a.shape
    npx, npy = (W + w - 1) // w, (H + w - 1) // w
    padded = np.zeros((npy * w, npx * w, C))
    padded[:H, :W] = a
    out = np.zeros((npy * npx, w, w, C))
    for py in range(npy):
        for px in range(npx):
            out[py * npx + px] = padded[py * w:(py + 1) * w, px * w:(px + 1) * w]
    return out


def get_rel_pos(x, p):
    a = x[0][0, 0]  # (2w - 1, C)
    w = int(p[0])
    idx = (w - 1) - np.arange(w)[None, :] + np.arange(w)[:, None]
    return a[idx][None]  # (w [i2], w [i1], C)


def add_rel_pos(x, p):
    a, pw, ph = x  # a (1, B, Q, K*K); pw, ph (B, ne12, ne11, K)
    B, K = pw.shape[0], pw.shape[3]
    pw = pw.reshape(B, -1, K)
    ph = ph.reshape(B, -1, K)
    out = a.reshape(B, -1, K, K) + ph[:, :, :, None] + pw[:, :, None, :]
    return out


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
    "concat": lambda x, p: np.concatenate([x[0], x[1]], axis=1),
    "pool_1d_max": lambda x, p: torch_op("max_pool1d", x[0][0], kernel_size=int(p[0]))[None],
    "pool_1d_avg": lambda x, p: torch_op("avg_pool1d", x[0][0], kernel_size=int(p[0]))[None],
    "pool_2d_max": lambda x, p: pool_2d(x[0], p, "max_pool2d"),
    "pool_2d_avg": lambda x, p: pool_2d(x[0], p, "avg_pool2d"),
    "upscale": lambda x, p: x[0].repeat(int(p[0]), axis=2).repeat(int(p[0]), axis=3),
    "pad": lambda x, p: np.pad(x[0], [(0, int(p[3])), (0, int(p[2])), (0, int(p[1])), (0, int(p[0]))]),
    "win_part": lambda x, p: win_part(x, int(p[0])),
    "win_round_trip": lambda x, p: x[0],
    "get_rel_pos": lambda x, p: half(get_rel_pos(x, p)),
    "add_rel_pos": add_rel_pos,
    "im2col": lambda x, p: im2col([x[0], x[1]], p),
    "im2col_1d": im2col_1d,
    "conv_transpose_1d": lambda x, p: torch_op("conv_transpose1d", x[1][0], x[0][0], stride=int(p[0]))[None],
    "conv_transpose_2d": lambda x, p: torch_op("conv_transpose2d", half(x[1]), x[0], stride=int(p[0])),
    "conv_1d": lambda x, p: torch_op("conv1d", half(x[1][0]), x[0][0], stride=int(p[0]), padding=int(p[1]),
                                     dilation=int(p[2]))[None],
    "conv_2d": lambda x, p: torch_op("conv2d", half(x[1]), x[0], stride=(int(p[1]), int(p[0])),
                                     padding=(int(p[3]), int(p[2])), dilation=(int(p[5]), int(p[4]))),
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
