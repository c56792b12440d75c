"""The second generation's block quantizers rendered in numpy float32: the
reference quantizers of both nibble layouts (x * id + c as one glibc fmaf,
truncation toward zero, or x * id rounded half away from zero), the fast
quantizers (half to even), the dequantizers (d * q + m as one fmaf) and the
16-bin histograms of the file quantizers.

Input: int32 N (a multiple of 32), int32 K (the row length of the file
quantizers), then N float32. Output, in order: the blocks of every routine
of ROUTINES, the dequantized values (N float32) of every entry of DEQUANT,
and the histogram (16 int64) of every entry of HIST."""

import ctypes
import struct
import sys

import numpy as np

libm = ctypes.CDLL("libm.so.6")
libm.fmaf.restype = ctypes.c_float
libm.fmaf.argtypes = [ctypes.c_float, ctypes.c_float, ctypes.c_float]
f32 = np.float32
FLT_MAX = f32(3.4028235e38)


def fmaf(a, b, c):
    return f32(libm.fmaf(float(a), float(b), float(c)))


def trunc(v):
    return int(np.trunc(np.float64(v)))


def round_away(v):
    v = f32(v)
    return trunc(f32(v + (f32(0.49999997) if v >= 0 else f32(-0.49999997))))


def round_even(v):
    return int(np.rint(np.float64(f32(v))))


def sat8(q):
    return max(-128, min(127, q))


def signed_max(x):
    amax, mx = f32(0), f32(0)
    for v in x:
        if amax < abs(v):
            amax, mx = abs(v), v
    return mx


def min_max(x):
    lo, hi = FLT_MAX, -FLT_MAX
    for v in x:
        lo = v if v < lo else lo
        hi = v if v > hi else hi
    return lo, hi


def half_bytes(v):
    return np.array([f32(v)], dtype=np.float32).astype(np.float16).tobytes()


def float_bytes(v):
    return struct.pack("<f", f32(v))


def pack(q, legacy):
    n = len(q)
    out = bytearray(n // 2)
    for j in range(n // 2):
        if legacy:
            out[j] = (q[2 * j] & 15) | ((q[2 * j + 1] & 15) << 4)
        else:
            out[j] = (q[j] & 15) | ((q[j + n // 2] & 15) << 4)
    return bytes(out)


def qh_bytes(q):
    bits = 0
    for j, v in enumerate(q):
        bits |= ((v >> 4) & 1) << j
    return struct.pack("<I", bits)


def sym4(x, legacy_round, scale_bytes, legacy):
    mx = signed_max(x)
    d = f32(mx * f32(-0.125))
    idv = f32(f32(-8.0) / mx) if d != 0 else f32(0)
    if legacy_round:
        q = [min(15, round_away(f32(v * idv)) + 8) for v in x]
    else:
        q = [min(15, trunc(fmaf(v, idv, 8.5))) for v in x]
    return scale_bytes(d) + pack(q, legacy), q


def off4(x, rounded, limited, scale_bytes, legacy):
    lo, hi = min_max(x)
    d = f32(f32(hi - lo) * f32(0.06666667))
    idv = f32(f32(14.999999) / f32(hi - lo)) if d != 0 else f32(0)
    q = []
    for v in x:
        r = round_away(f32(f32(v - lo) * idv)) if rounded else trunc(fmaf(f32(v - lo), idv, 0.5))
        q.append(min(15, r) if limited else r)
    return scale_bytes(d) + scale_bytes(lo) + pack(q, legacy), q


def q5_0(x, legacy):
    mx = signed_max(x)
    d = f32(mx * f32(-0.0625))
    idv = f32(f32(-16.0) / mx) if d != 0 else f32(0)
    q = [min(31, trunc(fmaf(v, idv, 16.5))) for v in x]
    return half_bytes(d) + qh_bytes(q) + pack(q, legacy), q


def q5_1(x, legacy):
    lo, hi = min_max(x)
    d = f32(f32(hi - lo) * f32(0.032258064))
    idv = f32(f32(31.0) / f32(hi - lo)) if d != 0 else f32(0)
    q = [trunc(fmaf(f32(v - lo), idv, 0.5)) & 31 for v in x]
    return half_bytes(d) + half_bytes(lo) + qh_bytes(q) + pack(q, legacy), q


def q8(x, kind, fast):
    amax = max([abs(v) for v in x] + [f32(0)])
    d = f32(amax * f32(0.007874016))
    idv = f32(f32(127.0) / amax) if d != 0 else f32(0)
    q = [sat8(round_even(f32(v * idv))) if fast else round_away(f32(v * idv)) for v in x]
    qs = bytes([v & 0xFF for v in q])
    if kind == "q8_0":
        return float_bytes(d) + qs, q
    if kind == "q8_1":
        return float_bytes(d) + float_bytes(d * f32(sum(q))) + qs, q
    return float_bytes(d) + float_bytes(d * f32(sum(q[:16]))) + float_bytes(d * f32(sum(q[16:]))) + qs, q


def q4_0_fast(x):
    lo, hi = min_max(x)
    src = hi if abs(lo) <= hi else lo
    d = f32(src * f32(-0.125))
    idv = f32(f32(-8.0) / src) if src != 0 else f32(0)
    q = [min(15, sat8(round_even(f32(v * idv))) + 8) for v in x]
    return float_bytes(d) + pack(q, True), q


def q4_1_fast(x):
    lo, hi = min_max(x)
    d = f32(f32(hi - lo) * f32(0.06666667))
    idv = f32(f32(14.999999) / f32(hi - lo)) if d != 0 else f32(0)
    q = [round_even(f32(f32(v - lo) * idv)) for v in x]
    return float_bytes(d) + float_bytes(lo) + pack(q, True), q


# name: (values per block, block function)
ROUTINES = [
    ("q4_0_reference", 32, lambda x: sym4(x, False, float_bytes, False)),
    ("q4_1_reference", 32, lambda x: off4(x, False, True, float_bytes, False)),
    ("q5_0_reference", 32, lambda x: q5_0(x, False)),
    ("q5_1_reference", 32, lambda x: q5_1(x, False)),
    ("q8_0_reference", 32, lambda x: q8(x, "q8_0", False)),
    ("q8_1_reference", 32, lambda x: q8(x, "q8_1", False)),
    ("q8_1b_reference", 32, lambda x: q8(x, "q8_1b", False)),
    ("q4_0_reference_v2", 32, lambda x: sym4(x, True, float_bytes, True)),
    ("q4_1_reference_v2", 32, lambda x: off4(x, True, False, float_bytes, True)),
    ("q4_2_reference_v2", 16, lambda x: sym4(x, False, half_bytes, True)),
    ("q4_3_reference_v2", 16, lambda x: off4(x, False, False, half_bytes, True)),
    ("q5_0_reference_v2", 32, lambda x: q5_0(x, True)),
    ("q5_1_reference_v2", 32, lambda x: q5_1(x, True)),
    ("q8_0", 32, lambda x: q8(x, "q8_0", True)),
    ("q8_1", 32, lambda x: q8(x, "q8_1", True)),
    ("q8_1b", 32, lambda x: q8(x, "q8_1b", True)),
    ("q4_0_v2", 32, q4_0_fast),
    ("q4_1_v2", 32, q4_1_fast),
]

data = open(sys.argv[1], "rb").read()
N, K = struct.unpack_from("<ii", data, 0)
x = np.frombuffer(data, dtype=np.float32, count=N, offset=8)

blocks, quants = {}, {}
out = bytearray()
for name, qk, fn in ROUTINES:
    raw, qs = bytearray(), []
    for b in range(N // qk):
        r, q = fn(x[b * qk:(b + 1) * qk])
        raw += r
        qs.append(q)
    blocks[name], quants[name] = bytes(raw), qs
    out += raw


def scales(name, qk, i):
    """d and m of block i, widened to float32."""
    raw = blocks[name]
    size = len(raw) // (N // qk)
    blk = raw[i * size:(i + 1) * size]
    if name.startswith(("q4_2", "q4_3", "q5")):
        h = np.frombuffer(blk[:4], dtype=np.float16).astype(np.float32)
        return h[0], (h[1] if name.startswith(("q4_3", "q5_1")) else None)
    d, m = struct.unpack_from("<ff", blk + bytes(4), 0)
    return f32(d), f32(m)


# name, values per block, offset of the symmetric types (None: d * q + m)
DEQUANT = [
    ("q4_0_reference", 32, 8), ("q4_1_reference", 32, None), ("q5_0_reference", 32, 16),
    ("q5_1_reference", 32, None), ("q8_0_reference", 32, 0), ("q4_0_reference_v2", 32, 8),
    ("q4_1_reference_v2", 32, None), ("q4_2_reference_v2", 16, 8), ("q4_3_reference_v2", 16, None),
    ("q5_0_reference_v2", 32, 16), ("q5_1_reference_v2", 32, None),
]
for name, qk, offset in DEQUANT:
    vals = np.empty(N, dtype=np.float32)
    for i, q in enumerate(quants[name]):
        d, m = scales(name, qk, i)
        for j, v in enumerate(q):
            vals[i * qk + j] = f32(f32(v - offset) * d) if offset is not None else fmaf(d, f32(v & 31), m)
    out += vals.tobytes()

# name, bin of a quant
HIST = [
    ("q4_0_reference", lambda q: q), ("q4_1_reference", lambda q: q), ("q5_0_reference", lambda q: q // 2),
    ("q5_1_reference", lambda q: q // 2), ("q8_0_reference", lambda q: int(q / 16) + 8),
    ("q4_0_reference_v2", lambda q: q), ("q4_1_reference_v2", lambda q: q & 15),
    ("q4_2_reference_v2", lambda q: q), ("q4_3_reference_v2", lambda q: q & 15),
    ("q5_0_reference_v2", lambda q: q // 2), ("q5_1_reference_v2", lambda q: q // 2),
    ("q8_0_reference", lambda q: int(q / 16) + 8),
]
for name, bin_of in HIST:
    hist = np.zeros(16, dtype=np.int64)
    for q in quants[name]:
        for v in q:
            hist[bin_of(v)] += 1
    out += hist.tobytes()

open(sys.argv[2], "wb").write(bytes(out))
