"""The v3 block quantizers and level histograms in numpy, written from the
block layouts and the quantizer arithmetic (single precision throughout).

input (argv[1]): 16-byte type name, int32 n, int32 k, n float32 values
output (argv[2]): the quantized bytes, then the 16 int64 histogram bins
Names: q4_0 q4_1 q5_0 q5_1 q8_0 (the quantize entry points with their
histograms), q8_1 (reference) and q8_1_fast (run-time) for the 40-byte v3 q8_1.
"""
import sys

import numpy as np

F = np.float32
raw = open(sys.argv[1], "rb").read()
name = raw[:16].split(b"\0")[0].decode()
n, k = np.frombuffer(raw[16:24], dtype="<i4")
x = np.frombuffer(raw[24:], dtype="<f4")[:n]
np.seterr(all="ignore")


def half(v):
    return np.asarray(v, F).astype(np.float16).view(np.uint8).reshape(-1, 2)


def f32_bytes(v):
    return np.asarray(v, "<f4").view(np.uint8).reshape(-1, 4)


def first_absmax(b):
    return b[np.arange(b.shape[0]), np.argmax(np.abs(b), axis=1)]


def inverse(d):
    safe = np.where(d != 0, d, F(1))
    return np.where(d != 0, F(1) / safe, F(0)).astype(F)


def trunc_clip(v, top):
    return np.minimum(np.trunc(v).astype(np.int64), top)


def pack_nibbles(q):
    return ((q[:, :16] & 15) | ((q[:, 16:] & 15) << 4)).astype(np.uint8)


def pack_fifth(q):
    w = (((q.astype(np.uint64) >> 4) & 1) << np.arange(32, dtype=np.uint64)).sum(axis=1)
    return w.astype("<u4").view(np.uint8).reshape(-1, 4)


def round_away(v):
    return (np.sign(v) * np.floor(np.abs(v).astype(np.float64) + 0.5)).astype(np.int64)


hist = np.zeros(16, np.int64)
b = x.reshape(-1, 32)
if name == "q4_0":
    d = (first_absmax(b) / F(-8)).astype(F)
    q = trunc_clip(b * inverse(d)[:, None] + F(8.5), 15)
    out = np.concatenate([half(d), pack_nibbles(q)], axis=1)
    np.add.at(hist, q.ravel(), 1)
elif name == "q5_0":
    d = (first_absmax(b) / F(-16)).astype(F)
    q = trunc_clip(b * inverse(d)[:, None] + F(16.5), 31)
    out = np.concatenate([half(d), pack_fifth(q), pack_nibbles(q)], axis=1)
    np.add.at(hist, (q // 2).ravel(), 1)
elif name in ("q4_1", "q5_1"):
    top = 15 if name == "q4_1" else 31
    lo = b.min(axis=1)
    d = ((b.max(axis=1) - lo) / F(top)).astype(F)
    q = np.trunc((b - lo[:, None]) * inverse(d)[:, None] + F(0.5)).astype(np.int64)
    if top == 15:
        q = np.minimum(q, 15)
        out = np.concatenate([half(d), half(lo), pack_nibbles(q)], axis=1)
        np.add.at(hist, q.ravel(), 1)
    else:
        out = np.concatenate([half(d), half(lo), pack_fifth(q), pack_nibbles(q)], axis=1)
        np.add.at(hist, (q // 2).ravel(), 1)
elif name in ("q8_0", "q8_1", "q8_1_fast"):
    amax = np.abs(b).max(axis=1)
    d = (amax / F(127)).astype(F)
    if name == "q8_1_fast":
        inv127 = np.where(amax != 0, F(127) / np.where(amax != 0, amax, F(1)), F(0)).astype(F)
        q = np.rint(b * inv127[:, None]).astype(np.int64)
    else:
        q = round_away(b * inverse(d)[:, None])
    qs = q.astype(np.int8).view(np.uint8)
    if name == "q8_0":
        out = np.concatenate([half(d), qs], axis=1)
        np.add.at(hist, (np.trunc(q / 16).astype(np.int64) + 8).ravel(), 1)
    else:
        s = (d * q.sum(axis=1).astype(F)).astype(F)
        out = np.concatenate([f32_bytes(d), f32_bytes(s), qs], axis=1)
else:
    raise SystemExit("unknown type " + name)

with open(sys.argv[2], "wb") as f:
    f.write(np.ascontiguousarray(out, dtype=np.uint8).tobytes())
    f.write(hist.astype("<i8").tobytes())
