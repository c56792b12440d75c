#!/usr/bin/env python3
"""Writes the seed corpus of the GGUF reader's fuzz target.

    make-corpus.py [OUTPUT_DIR]   (default: corpus beside this file)

Small files covering every layout version, value type, array element type,
tensor shapes of block and non-block types, a custom alignment, duplicates,
and a few refused files, named bad-* (cut short, bad alignment, bad
offsets), so that the fuzzer starts next to the error paths too. Crashers
found by fuzzing are added to the same folder by hand, under names starting
with "crash-" (or "bad-crash-" when the reader must refuse them).
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ggml", "gguf"))
import gguf_writer as g  # noqa: E402

F32, F16, Q4_0, Q8_0, Q4_K, IQ2_XXS, IQ4_NL, IQ4_XS, I8, I32, F64 = 0, 1, 2, 8, 12, 16, 20, 23, 24, 26, 28


def h(text):
    return text.encode().hex() if isinstance(text, str) else text.hex()


def f32(v):
    return struct.unpack("<I", struct.pack("<f", v))[0]


def f64(v):
    return struct.unpack("<Q", struct.pack("<d", v))[0]


def kv(key, type_, value):
    return {"key": h(key), "type": type_, "value": value}


def arr(key, etype, items):
    return kv(key, g.ARRAY, {"type": etype, "items": items})


def tensor(name, ne, type_, nbytes, offset=None):
    t = {"name": h(name), "ne": ne, "type": type_, "data": bytes((i * 13) & 0xFF for i in range(nbytes)).hex()}
    if offset is not None:
        t["offset"] = offset
    return t


ALL_TYPES = [
    kv("general.architecture", g.STRING, h("llama")),
    kv("u8", g.UINT8, 200), kv("i8", g.INT8, -100), kv("u16", g.UINT16, 60000), kv("i16", g.INT16, -30000),
    kv("u32", g.UINT32, 4000000000), kv("i32", g.INT32, -2000000000), kv("f32", g.FLOAT32, f32(0.125)),
    kv("bool", g.BOOL, 1), kv("str", g.STRING, h("text")), kv("empty", g.STRING, ""),
    kv("u64", g.UINT64, 2**63), kv("i64", g.INT64, -(2**62)), kv("f64", g.FLOAT64, f64(-1.5)),
    arr("a.u8", g.UINT8, [1, 2, 3]), arr("a.i8", g.INT8, [-1]), arr("a.u16", g.UINT16, [7, 8]),
    arr("a.i16", g.INT16, [-7]), arr("a.u32", g.UINT32, [1, 2]), arr("a.i32", g.INT32, [-5, 5]),
    arr("a.f32", g.FLOAT32, [f32(1.0), f32(-2.0)]), arr("a.bool", g.BOOL, [0, 1]),
    arr("a.str", g.STRING, [h("a"), "", h("ccc")]), arr("a.u64", g.UINT64, [3]), arr("a.i64", g.INT64, [-3]),
    arr("a.f64", g.FLOAT64, [f64(0.5)]), arr("a.empty", g.FLOAT32, []), arr("a.empty.str", g.STRING, []),
]

TENSORS = [
    tensor("tok_embd.weight", [4, 2], F32, 32),
    tensor("norm", [3], F16, 6),
    tensor("blk.0.q", [32, 2], Q4_0, 36),
    tensor("blk.0.k", [32], Q8_0, 34),
    tensor("kq", [256], Q4_K, 144),
    tensor("scalar", [], I32, 4),
    tensor("cube", [2, 1, 2, 2], I8, 8),
]

SEEDS = {
    "empty-v3": {"version": 3},
    "empty-v2": {"version": 2},
    "empty-v1": {"version": 1},
    "v3-all-types": {"version": 3, "kv": ALL_TYPES},
    "v1-all-types": {"version": 1, "kv": ALL_TYPES},
    "v3-tensors": {"version": 3, "kv": ALL_TYPES[:2], "tensors": TENSORS},
    "v1-tensors": {"version": 1, "kv": ALL_TYPES[:2], "tensors": TENSORS},
    "v2-one-tensor": {"version": 2, "tensors": [tensor("w", [5], F64, 40)]},
    "v3-align-64": {"version": 3, "alignment": 64, "kv": [kv("general.alignment", g.UINT32, 64)],
                    "tensors": [tensor("a", [25], F32, 100), tensor("b", [8], F32, 32)]},
    "v3-align-1": {"version": 3, "alignment": 1, "kv": [kv("general.alignment", g.UINT32, 1)],
                   "tensors": [tensor("a", [3], F16, 6), tensor("b", [1], F32, 4)]},
    "v3-duplicates": {"version": 3, "kv": [kv("k", g.UINT8, 1), kv("k", g.STRING, h("two"))],
                      "tensors": [tensor("t", [8], F32, 32), tensor("t", [8], F32, 32)]},
    "v7-future": {"version": 7, "kv": [kv("k", g.UINT32, 1)], "tensors": [tensor("t", [2], F32, 8)]},
    # refused
    "bad-align-48": {"version": 3, "kv": [kv("general.alignment", g.UINT32, 48)],
                     "tensors": [tensor("t", [8], F32, 32)]},
    "bad-align-type": {"version": 3, "kv": [kv("general.alignment", g.UINT64, 32)]},
    "bad-offset": {"version": 3, "tensors": [tensor("t", [8], F32, 32, offset=64)]},
    "bad-block": {"version": 3, "tensors": [tensor("t", [33], Q4_0, 0)]},
    "v3-iq4": {"version": 3, "tensors": [tensor("nl", [64, 2], IQ4_NL, 72), tensor("xs", [256], IQ4_XS, 136)]},
    "bad-lattice-type": {"version": 3, "tensors": [tensor("w", [256], IQ2_XXS, 66)]},
    "bad-nested-array": {"version": 3, "kv": [arr("a", g.ARRAY, [])]},
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")
    os.makedirs(out_dir, exist_ok=True)
    for name, desc in SEEDS.items():
        data = g.write_gguf(desc)
        with open(os.path.join(out_dir, name + ".gguf"), "wb") as f:
            f.write(data)
    # cut short inside the pairs, the infos and the data
    full = g.write_gguf(SEEDS["v3-tensors"])
    for cut in (20, 100, len(full) // 2, len(full) - 40):
        with open(os.path.join(out_dir, "bad-cut-%d.gguf" % cut), "wb") as f:
            f.write(full[:cut])


if __name__ == "__main__":
    main()
