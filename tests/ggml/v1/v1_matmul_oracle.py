"""The first generation's matrix product from its formulas in numpy: the
4-bit quantizers of a row (scales of a row first, then the packed values;
round half away from zero as truncation of t + 0.49999997; all float32),
the weights decoded, the activations converted to half or quantized into
the weights' format, and the dot products in float64.

Input: type (0 Q4_0, 1 Q4_1, 5 F16, 6 F32), K, M, N, transposed (int32);
the M weight rows of K values as stored; the N activation rows of K
float32 (of M float32 when transposed).
Output: the N*M products (float32, row ic holds the M values), then the N
quantized activation rows (nothing for F16 and F32). Transposed (4-bit
weights only): the N*K products of the activations with the decoded rows
seen as columns, nothing else."""

import ctypes
import struct
import sys

import numpy as np

libm = ctypes.CDLL("libm.so.6")
libm.fmaf.restype = ctypes.c_float
libm.fmaf.argtypes = [ctypes.c_float] * 3
f32 = np.float32

data = open(sys.argv[1], "rb").read()
typ, K, M, N, transposed = struct.unpack_from("<iiiii", data, 0)
nb = K // 32
row_bytes = {0: 20 * nb, 1: 24 * nb, 5: 2 * K, 6: 4 * K}[typ]
wraw = data[20:20 + M * row_bytes]
n_act = M if transposed else K
act = np.frombuffer(data, dtype=np.float32, count=N * n_act, offset=20 + M * row_bytes).reshape(N, n_act)


def round_away(t):
    t = f32(t)
    return int(np.trunc(t + f32(0.49999997))) if t >= 0 else int(np.trunc(t - f32(0.49999997)))


def quantize(x, with_min):
    d = np.zeros(nb, dtype=np.float32)
    m = np.zeros(nb, dtype=np.float32)
    q = bytearray(16 * nb)
    for b in range(nb):
        xb = x[32 * b:32 * b + 32]
        if with_min:
            lo, hi = f32(3.4028235e38), f32(-3.4028235e38)
            for v in xb:
                lo = min(lo, v)
                hi = max(hi, v)
            m[b] = lo
            d[b] = f32(hi - lo) * f32(0.06666667)
            ide = f32(14.999999) / f32(hi - lo) if d[b] != 0 else f32(0)
            qs = [round_away(f32(v - lo) * ide) for v in xb]
        else:
            amax = f32(0)
            for v in xb:
                amax = max(amax, abs(v))
            d[b] = amax * f32(0.14285715)
            ide = f32(6.9999995) / amax if d[b] != 0 else f32(0)
            qs = [round_away(v * ide) + 8 for v in xb]
        for j in range(16):
            q[16 * b + j] = qs[2 * j] | (qs[2 * j + 1] << 4)
    head = (m.tobytes() if with_min else b"") + d.tobytes()
    return head + bytes(q)


def decode(raw, with_min):
    if with_min:
        m = np.frombuffer(raw, dtype=np.float32, count=nb, offset=0)
        d = np.frombuffer(raw, dtype=np.float32, count=nb, offset=4 * nb)
        q = np.frombuffer(raw, dtype=np.uint8, offset=8 * nb)
    else:
        d = np.frombuffer(raw, dtype=np.float32, count=nb, offset=0)
        q = np.frombuffer(raw, dtype=np.uint8, offset=4 * nb)
    y = np.empty(K, dtype=np.float64)
    for b in range(nb):
        for j in range(16):
            for t, quant in ((0, int(q[16 * b + j]) & 15), (1, int(q[16 * b + j]) >> 4)):
                if with_min:
                    y[32 * b + 2 * j + t] = libm.fmaf(float(quant), float(d[b]), float(m[b]))
                else:
                    y[32 * b + 2 * j + t] = float(f32(quant - 8) * d[b])
    return y


rows = [wraw[i * row_bytes:(i + 1) * row_bytes] for i in range(M)]
extra = b""
if transposed:
    # the weights seen through a transpose: out[n][k] = sum over rows m of
    # row m's value k times activation m (kept in float32)
    W = np.stack([decode(r, typ == 1) for r in rows])
    out = (act.astype(np.float64) @ W).astype(np.float32)
    open(sys.argv[2], "wb").write(out.tobytes())
    sys.exit(0)
if typ == 6:
    W = np.stack([np.frombuffer(r, dtype=np.float32).astype(np.float64) for r in rows])
    A = act.astype(np.float64)
elif typ == 5:
    W = np.stack([np.frombuffer(r, dtype=np.float16).astype(np.float64) for r in rows])
    A = act.astype(np.float16).astype(np.float64)
else:
    with_min = typ == 1
    W = np.stack([decode(r, with_min) for r in rows])
    qa = [quantize(act[i], with_min) for i in range(N)]
    extra = b"".join(qa)
    A = np.stack([decode(r, with_min) for r in qa])
out = (A @ W.T).astype(np.float32)
open(sys.argv[2], "wb").write(out.tobytes() + extra)
