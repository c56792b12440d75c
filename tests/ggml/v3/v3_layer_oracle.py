"""A tiny transformer layer in numpy float64, the weights decoded from their
block layouts (q4_0, q4_K, q6_K, q8_0, f16, f32).

Input (little-endian): int32 E, H, T, V, F, n_rot; float32 eps, freq_base,
max_bias; int32 tokens[T], positions[T]; then the weights: embeddings q4_0
[V, E], norm f32 [E], wq q4_0, wk q4_K, wv q6_K, wo q8_0 (each [E, E]),
up f16 [F, E], down f32 [E, F].
The layer: x = embeddings[tokens]; h = rms_norm(x) * norm; q = h wq^T with
RoPE of the first n_rot values of each head in the normal layout, k = h wk^T
with RoPE of every value in the neox layout, both in half precision as the
F16 key cache makes them; scores k.q / sqrt(D) plus ALiBi, causal mask,
soft-max; o = (scores v) wo^T; x2 = x + o; output x2 + (x2 up^T) down^T.
Output: float64 [T, E]."""

import struct
import sys

import numpy as np


def f16(raw):
    return raw.copy().view("<f2").astype(np.float64)


def q4_0(raw, n):
    b = raw[: n // 32 * 18].reshape(-1, 18)
    d = f16(b[:, :2])
    q = b[:, 2:]
    lo = (q & 0xF).astype(np.float64) - 8
    hi = (q >> 4).astype(np.float64) - 8
    return (np.concatenate([lo, hi], axis=1) * d).ravel()


def q8_0(raw, n):
    b = raw[: n // 32 * 34].reshape(-1, 34)
    d = f16(b[:, :2])
    return (b[:, 2:].copy().view(np.int8).astype(np.float64) * d).ravel()


def q4_K(raw, n):
    b = raw[: n // 256 * 144].reshape(-1, 144)
    d = f16(b[:, 0:2])[:, 0]
    dmin = f16(b[:, 2:4])[:, 0]
    s = b[:, 4:16].astype(np.int64)
    qs = b[:, 16:]
    out = np.empty((b.shape[0], 256))
    for j in range(8):
        if j < 4:
            sc, m = s[:, j] & 63, s[:, j + 4] & 63
        else:
            sc = (s[:, j + 4] & 0xF) | ((s[:, j - 4] >> 6) << 4)
            m = (s[:, j + 4] >> 4) | ((s[:, j] >> 6) << 4)
        q = qs[:, 32 * (j // 2): 32 * (j // 2) + 32]
        q = (q & 0xF) if j % 2 == 0 else (q >> 4)
        out[:, 32 * j: 32 * j + 32] = (d * sc)[:, None] * q - (dmin * m)[:, None]
    return out.ravel()


def q6_K(raw, n):
    b = raw[: n // 256 * 210].reshape(-1, 210)
    ql = b[:, 0:128].astype(np.int64)
    qh = b[:, 128:192].astype(np.int64)
    sc = b[:, 192:208].copy().view(np.int8).astype(np.float64)
    d = f16(b[:, 208:210])[:, 0]
    out = np.empty((b.shape[0], 256))
    for half in range(2):
        L = ql[:, 64 * half: 64 * half + 64]
        Hh = qh[:, 32 * half: 32 * half + 32]
        S = sc[:, 8 * half: 8 * half + 8]
        quads = [
            (L[:, :32] & 0xF) | (((Hh >> 0) & 3) << 4),
            (L[:, 32:] & 0xF) | (((Hh >> 2) & 3) << 4),
            (L[:, :32] >> 4) | (((Hh >> 4) & 3) << 4),
            (L[:, 32:] >> 4) | (((Hh >> 6) & 3) << 4),
        ]
        for k, q in enumerate(quads):
            for l16 in range(2):
                base = 128 * half + 32 * k + 16 * l16
                out[:, base: base + 16] = (d * S[:, 2 * k + l16])[:, None] * (q[:, 16 * l16: 16 * l16 + 16] - 32)
    return out.ravel()


def rope(x, pos, n_rot, base, neox):
    # x [T, H, D]
    y = x.copy()
    k = np.arange(n_rot // 2)
    for t in range(x.shape[0]):
        theta = pos[t] * base ** (-2.0 * k / n_rot)
        c, s = np.cos(theta), np.sin(theta)
        if neox:
            a, b = x[t, :, : n_rot // 2], x[t, :, n_rot // 2: n_rot]
            y[t, :, : n_rot // 2] = a * c - b * s
            y[t, :, n_rot // 2: n_rot] = a * s + b * c
        else:
            a, b = x[t, :, 0:n_rot:2], x[t, :, 1:n_rot:2]
            y[t, :, 0:n_rot:2] = a * c - b * s
            y[t, :, 1:n_rot:2] = a * s + b * c
    return y


def alibi_slopes(n_head, max_bias):
    n_log2 = 1 << int(np.floor(np.log2(n_head)))
    m0 = 2.0 ** (-max_bias / n_log2)
    m1 = 2.0 ** (-max_bias / 2.0 / n_log2)
    return np.array([m0 ** (h + 1) if h < n_log2 else m1 ** (2 * (h - n_log2) + 1) for h in range(n_head)])


raw = np.frombuffer(open(sys.argv[1], "rb").read(), dtype=np.uint8)
E, H, T, V, F, n_rot = struct.unpack_from("<6i", raw, 0)
eps, freq_base, max_bias = struct.unpack_from("<3f", raw, 24)
off = 36
tokens = np.frombuffer(raw, dtype="<i4", count=T, offset=off); off += 4 * T
pos = np.frombuffer(raw, dtype="<i4", count=T, offset=off); off += 4 * T


def take(nbytes):
    global off
    r = raw[off: off + nbytes]
    off += nbytes
    return r


D = E // H
emb = q4_0(take(V * E // 32 * 18), V * E).reshape(V, E)
norm = np.frombuffer(take(4 * E).copy(), dtype="<f4").astype(np.float64)
wq = q4_0(take(E * E // 32 * 18), E * E).reshape(E, E)
wk = q4_K(take(E * E // 256 * 144), E * E).reshape(E, E)
wv = q6_K(take(E * E // 256 * 210), E * E).reshape(E, E)
wo = q8_0(take(E * E // 32 * 34), E * E).reshape(E, E)
up = f16(take(2 * F * E)).reshape(F, E)
down = np.frombuffer(take(4 * E * F).copy(), dtype="<f4").astype(np.float64).reshape(E, F)

x = emb[tokens]
h = x / np.sqrt((x ** 2).mean(axis=1, keepdims=True) + eps) * norm
q = rope((h @ wq.T).reshape(T, H, D), pos, n_rot, freq_base, False)
k = rope((h @ wk.T).reshape(T, H, D), pos, D, freq_base, True)
v = (h @ wv.T).reshape(T, H, D)
q = q.astype(np.float16).astype(np.float64)
k = k.astype(np.float16).astype(np.float64)
s = np.einsum("qhd,khd->hqk", q, k) / np.sqrt(D)
s = s + alibi_slopes(H, max_bias)[:, None, None] * np.arange(T)[None, None, :]
s = np.where(np.arange(T)[None, None, :] > np.arange(T)[None, :, None], -np.inf, s)
s = np.exp(s - s.max(axis=2, keepdims=True))
s = s / s.sum(axis=2, keepdims=True)
o = np.einsum("hqk,khd->qhd", s, v).reshape(T, E) @ wo.T
x2 = x + o
out = x2 + (x2 @ up.T) @ down.T
open(sys.argv[2], "wb").write(out.astype(np.float64).tobytes())
