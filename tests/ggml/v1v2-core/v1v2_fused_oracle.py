"""The fused attention, fused feed-forward and 1-D convolutions of the
second and first tensor generations from their formulas in numpy.

Dot products of fewer than 32 values are formed as those generations form
them (float32 products; the generation-2 F32 sum in float32, every other
sum in float64 and rounded once), so such results are exact; longer dots
and the convolutions are summed in float64. Exponentials go through half
precision on both sides (glibc expf of the half value, rounded to half);
the GELU of a hidden value is the entry of the half table passed in.

Input (little endian, the file sys.argv[1]; the output goes to sys.argv[2]): int32 gen (1 or 2), op (0 attention, 1 feed-forward,
2 convolution), then the op's header and float32 arrays:
  attention: f16, D, N, P, ne2, masked; q [ne2][N][D], k [ne2][M][D],
             v [ne2][D][M] (M = P + N); output dst [ne2][N][D]
  feed-forward: D, M, N; a [N][D], b0 [M][D], b1 [M], c0 [D][M], c1 [D],
             then the GELU table (65536 uint16); output [N][D]
  convolution: nk, C, K, L, stride; w [K][C][nk], x [C][L];
             output [K][L // stride]
Values of F16 operands arrive already representable in half precision."""

import ctypes
import struct
import sys

import numpy as np

libm = ctypes.CDLL("libm.so.6")
libm.expf.restype = ctypes.c_float
libm.expf.argtypes = [ctypes.c_float]
f32 = np.float32
f16 = np.float16

data = open(sys.argv[1], "rb").read()
gen, op = struct.unpack_from("<ii", data, 0)
pos = 8


def ints(n):
    global pos
    v = struct.unpack_from("<%di" % n, data, pos)
    pos += 4 * n
    return v


def floats(*shape):
    global pos
    n = int(np.prod(shape))
    a = np.frombuffer(data, dtype=np.float32, count=n, offset=pos).reshape(shape)
    pos += 4 * n
    return a


def dot(x, y, half):
    """<x, y> as the generation's dot product forms it."""
    n = len(x)
    if n >= 32:
        return f32(np.dot(x.astype(np.float64), y.astype(np.float64)))
    if gen == 2 and not half:
        s = f32(0)
        for i in range(n):
            s = f32(s + f32(x[i] * y[i]))
        return s
    s = 0.0
    for i in range(n):
        s += float(f32(f32(x[i]) * f32(y[i])))
    return f32(s)


def exp_table(x):
    """The half exponential table at the half rounding of x."""
    h = f32(f16(x))
    return f32(f16(libm.expf(float(h))))


def attention():
    half, D, N, P, ne2, masked = ints(6)
    M = P + N
    q = floats(ne2, N, D)
    k = floats(ne2, M, D)
    v = floats(ne2, D, M)
    out = np.zeros((ne2, N, D), dtype=np.float32)
    if gen == 1:
        scale = f32(1.0 / np.sqrt(float(D)))
    else:
        scale = f32(1) / np.sqrt(f32(D))
    Mpad = (M + 3) // 4 * 4
    for i2 in range(ne2):
        for i1 in range(N):
            S = [f32(-np.inf)] * Mpad
            for j in range(M):
                S[j] = f32(dot(k[i2, j], q[i2, i1], half) * scale)
            if masked:
                for j in range(P + i1 + 1, M):
                    S[j] = f32(-np.inf)
            mx = f32(-np.inf)
            for j in range(M):
                mx = max(mx, S[j])
            partial = [0.0] * 4
            for j in range(Mpad):
                if S[j] == -np.inf:
                    S[j] = f32(0)
                else:
                    S[j] = exp_table(f32(S[j] - mx))
                    partial[j % 4] += float(S[j])
            if gen == 1:
                s = f32(partial[0])
                for p in partial[1:]:
                    s = f32(float(s) + p)
                r = f32(0) if s == 0 else f32(f32(1) / s)
            else:
                s = partial[0] + partial[1] + partial[2] + partial[3]
                r = f32(0) if s == 0 else f32(1.0 / s)
            w = np.array([f32(S[j] * r) for j in range(M)], dtype=np.float32)
            if half:
                w = w.astype(np.float16).astype(np.float32)
            for c in range(D):
                out[i2, i1, c] = dot(v[i2, c], w, half)
    return out


def feed_forward():
    D, M, N = ints(3)
    a = floats(N, D)
    b0 = floats(M, D)
    b1 = floats(M)
    c0 = floats(D, M)
    c1 = floats(D)
    global pos
    gelu = np.frombuffer(data, dtype=np.uint16, count=65536, offset=pos)
    out = np.zeros((N, D), dtype=np.float32)
    for i in range(N):
        h = np.zeros(M, dtype=np.float32)
        for j in range(M):
            s = f32(dot(b0[j], a[i], True) + b1[j])
            h[j] = f32(gelu[f16(s).view(np.uint16)].view(np.float16))
        for c in range(D):
            out[i, c] = f32(dot(c0[c], h, True) + c1[c])
    return out


def convolution():
    nk, C, K, L, stride = ints(5)
    w = floats(K, C, nk).astype(np.float64)
    x = floats(C, L).astype(np.float64)
    nh = nk // 2
    xp = np.zeros((C, L + 2 * nh))
    xp[:, nh:nh + L] = x
    out = np.zeros((K, L // stride), dtype=np.float32)
    for ko in range(K):
        for j in range(L // stride):
            p = j * stride
            out[ko, j] = np.sum(w[ko] * xp[:, p:p + nk])
    return out


result = [attention, feed_forward, convolution][op]()
open(sys.argv[2], "wb").write(np.ascontiguousarray(result, dtype=np.float32).tobytes())
