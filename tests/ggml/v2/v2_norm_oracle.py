"""NORM, RMS_NORM, RMS_NORM_BACK and SOFT_MAX of the second generation in
numpy float32 with the double sums the kernels take, and the soft-max
exponential through the half-precision table (glibc expf of each half,
rounded to half). Input: R, C, then x and dz (R*C float32 each), then a
soft-max input s (R*C float32, may hold -inf). Output: the four results."""

import ctypes
import struct
import sys

import numpy as np

libm = ctypes.CDLL("libm.so.6")
libm.expf.restype = ctypes.c_float
libm.expf.argtypes = [ctypes.c_float]
f32 = np.float32

data = open(sys.argv[1], "rb").read()
R, C = struct.unpack_from("<ii", data, 0)
n = R * C
x, dz, s = (np.frombuffer(data, dtype=np.float32, count=n, offset=8 + 4 * n * k).reshape(R, C) for k in range(3))


def dsum(values):
    total = 0.0
    for v in values:
        total += float(v)
    return total


norm = np.empty_like(x)
rms = np.empty_like(x)
back = np.empty_like(x)
soft = np.empty_like(x)
for r in range(R):
    row = x[r]
    mean = f32(dsum(row) * (1.0 / C))
    v = (row - mean).astype(np.float32)
    var = f32(dsum(v * v) * (1.0 / C))
    norm[r] = v * (f32(1.0) / np.sqrt(var + f32(1e-5)))

    ms = f32(dsum(row * row) * (1.0 / C))
    rms[r] = row * (f32(1.0) / np.sqrt(ms + f32(1e-6)))

    sxx = f32(dsum(row * row))
    sxdz = f32(dsum(row * dz[r]))
    mean_eps = sxx * (f32(1.0) / f32(C)) + f32(1e-6)
    sum_eps = sxx + f32(1e-6) * f32(C)
    rrms = f32(1.0) / np.sqrt(mean_eps)
    k = -sxdz / sum_eps
    back[r] = (row * k + dz[r]) * rrms

    srow = s[r]
    mx = srow.max()
    vals = np.zeros(C, dtype=np.float32)
    total = 0.0
    for i in range(C):
        if srow[i] == -np.inf:
            continue
        h = np.float16(f32(srow[i] - mx))
        vals[i] = f32(np.float16(libm.expf(f32(h))))
        total += float(vals[i])
    soft[r] = vals * f32(1.0 / total) if total != 0.0 else vals

open(sys.argv[2], "wb").write(b"".join(a.astype(np.float32).tobytes() for a in (norm, rms, back, soft)))
