"""The element-wise, activation and reduction kernels of the second
generation in numpy float32 (float64 where the kernels sum in double), with
the half-precision GELU and SILU tables computed from their formulas with
glibc's fmaf, tanhf and expf. Input: R, C, then x, y, dy (R*C float32 each).
Output: the kernels' results in the order the test lists them."""

import ctypes
import struct
import sys

import numpy as np

libm = ctypes.CDLL("libm.so.6")
for name in ("fmaf", "tanhf", "expf"):
    getattr(libm, name).restype = ctypes.c_float
libm.fmaf.argtypes = [ctypes.c_float] * 3
libm.tanhf.argtypes = [ctypes.c_float]
libm.expf.argtypes = [ctypes.c_float]

f32 = np.float32


def gelu_half(h):
    x = f32(h)
    t = f32(libm.fmaf(f32(x * x), f32(0.044715), f32(1.0)))
    u = f32(f32(x * f32(0.7978845608)) * t)
    return np.float16(f32(f32(libm.tanhf(u) + f32(1.0)) * f32(x * f32(0.5))))


def silu_half(h):
    x = f32(h)
    return np.float16(f32(x / f32(libm.expf(-x) + f32(1.0))))


data = open(sys.argv[1], "rb").read()
R, C = struct.unpack_from("<ii", data, 0)
n = R * C
x, y, dy = (np.frombuffer(data, dtype=np.float32, count=n, offset=8 + 4 * n * k).reshape(R, C) for k in range(3))

out = []
with np.errstate(all="ignore"):
    out.append(x - y)
    out.append(x * y)
    out.append(x / y)
    out.append(x * x)
    ax = np.abs(x)
    out.append(np.sqrt(ax))
    out.append(np.log(ax + f32(0.1)))
    out.append(np.abs(x))
    out.append(np.where(x > 0, f32(1), np.where(x < 0, f32(-1), f32(0))).astype(np.float32))
    out.append(-x)
    out.append((x > 0).astype(np.float32))
    out.append(np.where(x > 0, x, f32(0)).astype(np.float32))
    h = x.astype(np.float16)
    out.append(np.array([[f32(gelu_half(v)) for v in row] for row in h], dtype=np.float32))
    out.append(np.array([[f32(silu_half(v)) for v in row] for row in h], dtype=np.float32))
    u = h.astype(np.float32)
    s = np.array([[f32(1.0) / (f32(1.0) + f32(libm.expf(-v))) for v in row] for row in u], dtype=np.float32)
    out.append(dy * s * (f32(1.0) + u * (f32(1.0) - s)))
    out.append(x * f32(0.37))
    row_sums = [sum(float(v) for v in row) for row in x]
    total = 0.0
    for r in row_sums:
        total += r
    out.append(np.array([total], dtype=np.float32))
    out.append(np.array(row_sums, dtype=np.float32))
    out.append(np.array([f32(r) / f32(C) for r in row_sums], dtype=np.float32))
    # repeat of the first two values of x into a {6, 3} tensor
    out.append(np.tile(x.reshape(-1)[:2], (3, 3)).astype(np.float32))
    # diag of the first row
    out.append(np.diag(x[0]).astype(np.float32))

open(sys.argv[2], "wb").write(b"".join(np.ascontiguousarray(o, dtype=np.float32).tobytes() for o in out))
