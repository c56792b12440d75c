"""The first generation's GELU table from its formula in double precision:
x the value of each half pattern, 0.5*x*(1 + tanh(0.7978845608028654*x*
fma(0.044715, x*x, 1))) with glibc's fma and tanh, narrowed to float32 and
then to float16 with round-to-nearest-even (numpy). Output: 65536 uint16
patterns."""

import ctypes
import sys

import numpy as np

libm = ctypes.CDLL("libm.so.6")
libm.fma.restype = ctypes.c_double
libm.fma.argtypes = [ctypes.c_double] * 3
libm.tanh.restype = ctypes.c_double
libm.tanh.argtypes = [ctypes.c_double]

x = np.arange(1 << 16, dtype=np.uint32).astype(np.uint16).view(np.float16).astype(np.float64)
g = np.empty(1 << 16, dtype=np.float64)
for i, v in enumerate(x.tolist()):
    t = libm.fma(0.044715, v * v, 1.0)
    g[i] = 0.5 * v * (1.0 + libm.tanh(0.7978845608028654 * v * t))
with np.errstate(all="ignore"):
    out = g.astype(np.float32).astype(np.float16).view(np.uint16)
open(sys.argv[2], "wb").write(out.tobytes())
