"""The first generation's F32 kernels written from their formulas in numpy:
NORM with the mean and deviations in double precision; SOFT_MAX with the
maximum taken in double, the exponential through the half table (glibc
expf of each half, rounded to half) and the sum in double; GELU of the half
value from its double-precision formula rounded to half; ROPE on adjacent
pairs of the first n_dims values, each angle from its own exp() in double;
GET_ROWS of the 4-bit rows (scales of a row first, then the packed values;
Q4_1 reconstructed with fmaf).

Input: R, C, n_past, n_dims (int32); x and s (R*C float32 each, s may hold
-inf); the ROPE input of C*H*T float32 with H = 2, T = 3; Q4_0 rows and
Q4_1 rows of K values each (K int32 before each block of 3 rows); then
the row indices (int32 count, then values).
Output: norm, soft, gelu (R*C each), rope mode 0 and mode 1 (C*H*T each),
rows of Q4_0 and of Q4_1 (len(idx)*K each), all float32."""

import ctypes
import math
import struct
import sys

import numpy as np

libm = ctypes.CDLL("libm.so.6")
libm.expf.restype = ctypes.c_float
libm.expf.argtypes = [ctypes.c_float]
libm.fmaf.restype = ctypes.c_float
libm.fmaf.argtypes = [ctypes.c_float] * 3
libm.fma.restype = ctypes.c_double
libm.fma.argtypes = [ctypes.c_double] * 3
libm.tanh.restype = ctypes.c_double
libm.tanh.argtypes = [ctypes.c_double]
f32 = np.float32

data = open(sys.argv[1], "rb").read()
R, C, n_past, n_dims = struct.unpack_from("<iiii", data, 0)
off = 16
n = R * C
x = np.frombuffer(data, dtype=np.float32, count=n, offset=off).reshape(R, C)
off += 4 * n
s = np.frombuffer(data, dtype=np.float32, count=n, offset=off).reshape(R, C)
off += 4 * n
H, T = 2, 3
xr = np.frombuffer(data, dtype=np.float32, count=C * H * T, offset=off).reshape(T, H, C)
off += 4 * C * H * T


def rows_of(block):
    global off
    (k,) = struct.unpack_from("<i", data, off)
    off += 4
    size = 3 * (k // 32) * block
    raw = data[off:off + size]
    off += size
    return k, raw


K0, q40 = rows_of(20)
K1, q41 = rows_of(24)
(n_idx,) = struct.unpack_from("<i", data, off)
idx = struct.unpack_from("<%di" % n_idx, data, off + 4)

norm = np.empty_like(x)
soft = np.empty_like(x)
gelu = np.empty_like(x)
eps = float(f32(1e-5))
for r in range(R):
    row = x[r]
    total = 0.0
    for v in row:
        total += float(v)
    mean = total * (1.0 / C)
    acc = 0.0
    y = np.empty(C, dtype=np.float32)
    for i in range(C):
        d = float(row[i]) - mean
        y[i] = f32(d)
        acc += d * d
    scale = f32(1.0 / math.sqrt(acc * (1.0 / C) + eps))
    norm[r] = y * scale

    srow = s[r]
    mx = f32(max(float(v) for v in srow))
    vals = np.zeros(C, dtype=np.float32)
    total = 0.0
    for i in range(C):
        if srow[i] == -np.inf:
            continue
        h = np.float16(f32(srow[i] - mx))
        vals[i] = f32(np.float16(libm.expf(f32(h))))
        total += float(vals[i])
    soft[r] = vals * (f32(1.0 / total) if total != 0.0 else f32(0.0))

    for i in range(C):
        v = float(np.float16(row[i]))
        g = 0.5 * v * (1.0 + libm.tanh(0.7978845608028654 * v * libm.fma(0.044715, v * v, 1.0)))
        with np.errstate(all="ignore"):
            gelu[r, i] = f32(np.float16(f32(g)))


def rope(mode):
    out = xr.copy()
    inv = 1.0 / n_dims
    for i2 in range(n_past if mode != 0 else 0, T):
        p = i2 if mode != 0 else n_past + i2
        for i1 in range(H):
            for i0 in range(0, n_dims, 2):
                theta = 1.0 if i0 == 0 else math.exp(-i0 * inv * 9.210340371976184)
                sn, cs = math.sin(p * theta), math.cos(p * theta)
                x0, x1 = float(xr[i2, i1, i0]), float(xr[i2, i1, i0 + 1])
                out[i2, i1, i0] = f32(x0 * cs - x1 * sn)
                out[i2, i1, i0 + 1] = f32(x0 * sn + x1 * cs)
    return out


def decode(raw, k, with_min):
    nb = k // 32
    size = nb * (24 if with_min else 20)
    out = []
    for r in idx:
        row = raw[r * size:(r + 1) * size]
        if with_min:
            m = np.frombuffer(row, dtype=np.float32, count=nb, offset=0)
            d = np.frombuffer(row, dtype=np.float32, count=nb, offset=4 * nb)
            q = np.frombuffer(row, dtype=np.uint8, offset=8 * nb)
        else:
            d = np.frombuffer(row, dtype=np.float32, count=nb, offset=0)
            q = np.frombuffer(row, dtype=np.uint8, offset=4 * nb)
        y = np.empty(k, dtype=np.float32)
        for b in range(nb):
            for j in range(16):
                v = int(q[16 * b + j])
                for t, quant in ((0, v & 15), (1, v >> 4)):
                    if with_min:
                        y[32 * b + 2 * j + t] = libm.fmaf(float(quant), float(d[b]), float(m[b]))
                    else:
                        y[32 * b + 2 * j + t] = f32(quant - 8) * d[b]
        out.append(y)
    return np.concatenate(out)


outs = (norm, soft, gelu, rope(0), rope(1), decode(q40, K0, False), decode(q41, K1, True))
open(sys.argv[2], "wb").write(b"".join(a.astype(np.float32).tobytes() for a in outs))
