"""ROPE of the second generation in numpy float32 with glibc's expf, sinf
and cosf: pair k of a row at position p turns by p * theta_ratio^k, theta
advanced by one float32 multiplication per pair; normal mode rotates the
adjacent pairs of the first n_dims values, NeoX mode (bit 1) the pairs
(k, k + n_dims/2) of the first n_dims values; values from n_dims on and the
rows skipped by bit 1 (i2 < n_past) keep their input. Input: int32 ne0,
ne1, ne2, n_past, n_dims, mode, then x (ne2*ne1*ne0 float32). Output: the
result, same shape."""

import ctypes
import struct
import sys

import numpy as np

libm = ctypes.CDLL("libm.so.6")
for name in ("expf", "sinf", "cosf"):
    getattr(libm, name).restype = ctypes.c_float
    getattr(libm, name).argtypes = [ctypes.c_float]
f32 = np.float32

data = open(sys.argv[1], "rb").read()
ne0, ne1, ne2, n_past, n_dims, mode = struct.unpack_from("<6i", data, 0)
x = np.frombuffer(data, dtype=np.float32, count=ne0 * ne1 * ne2, offset=24).reshape(ne2, ne1, ne0)
y = x.copy()
ratio = f32(libm.expf(float(f32(-18.420681) / f32(n_dims))))
for i2 in range(ne2):
    if (mode & 1) and i2 < n_past:
        continue
    p = i2 if (mode & 1) else n_past + i2
    for i1 in range(ne1):
        theta = f32(p)
        for k in range(n_dims // 2):
            s, c = f32(libm.sinf(float(theta))), f32(libm.cosf(float(theta)))
            theta = f32(theta * ratio)
            a, b = (k, k + n_dims // 2) if (mode & 2) else (2 * k, 2 * k + 1)
            x0, x1 = x[i2, i1, a], x[i2, i1, b]
            y[i2, i1, a] = f32(f32(x0 * c) - f32(x1 * s))
            y[i2, i1, b] = f32(f32(x0 * s) + f32(x1 * c))
open(sys.argv[2], "wb").write(y.astype(np.float32).tobytes())
