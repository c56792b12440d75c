"""Writes LoRA adapter files ("ggla", version 1) for the runtime's tests, with
the merged weights a correct reader must produce, computed here in numpy.

The files are built from the record layout alone: a 16-byte header (magic
0x67676C61, version, rank r, alpha), then records of i32 n_dims, i32
name_len, i32 ftype (0 f32, 1 f16), n_dims i32 sizes, the name, zero padding
to the next multiple of 32 of the file offset, and the data. A pair of
records "<weight>.loraA" {r, W0} and "<weight>.loraB" {r, W1} adds
s * B A^T to the weight (numpy shape (W1, W0)), s = alpha * scale / r in
single precision.

Usage: lora_fixture.py CONFIG.json OUTDIR

CONFIG is a list of adapters:
  {"name": "a.ggla",
   "model": PATH, "base": PATH (optional; the weights the merge starts from),
   "r": 4, "alpha": 8, "scale": 1.0, "seed": 1,
   "magic": ..., "version": ... (optional overrides of the header),
   "pairs": [{"weight": NAME, "ftype_a": 0, "ftype_b": 0, "rank": r,
              "rank_b": rank (B's inner size), "only": "A" or "B" (optional:
              one record of the pair)}],
   "records": [{"name": TEXT, "ftype": 0, "ne": [..], "n_dims": len(ne),
                "name_len": len(name), "data_bytes": size (optional)}]
               (extra raw records after the pairs),
   "tail": hex of bytes appended, "truncate": bytes cut from the end}
Beside each adapter NAME it writes NAME.expect.bin: per complete pair, in
order, the merged weight and then the added term s * B A^T, as
little-endian float32 in the tensor's element order (W0 fastest).
"""

import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from llama_reference import GGUFFile, dequantize  # noqa: E402

MAGIC = 0x67676C61


def record(name, ftype, ne, data, n_dims=None, name_len=None, offset=0):
    """The bytes of one record that starts at file offset `offset`."""
    raw_name = name.encode("utf-8")
    n_dims = len(ne) if n_dims is None else n_dims
    name_len = len(raw_name) if name_len is None else name_len
    head = struct.pack("<iii", n_dims, name_len, ftype) + b"".join(struct.pack("<i", n) for n in ne) + raw_name
    pad = (-(offset + len(head))) % 32
    return head + b"\0" * pad + data


def weight_values(path, name):
    f = GGUFFile(path)
    tname, ne, raw = f.raw(name)
    n = int(np.prod(ne))
    return ne, dequantize(tname, raw, n).reshape(list(reversed(ne)))


def build(cfg, outdir):
    rng = np.random.default_rng(cfg.get("seed", 1))
    r, alpha, scale = cfg.get("r", 4), cfg.get("alpha", 8), cfg.get("scale", 1.0)
    s = np.float32(np.float32(alpha) * np.float32(scale) / np.float32(r)) if r else np.float32(0)
    out = struct.pack("<IIii", cfg.get("magic", MAGIC), cfg.get("version", 1), r, alpha)
    expect = bytearray()
    for p in cfg.get("pairs", []):
        ne, w = weight_values(cfg["model"], p["weight"])
        w0, w1 = ne[0], ne[1]
        rank = p.get("rank", r)
        a = (rng.standard_normal((w0, rank)) * 0.2).astype(np.float32)
        b = (rng.standard_normal((w1, p.get("rank_b", rank))) * 0.2).astype(np.float32)
        fa, fb = p.get("ftype_a", 0), p.get("ftype_b", 0)
        # the values the file holds
        a = a.astype(np.float16).astype(np.float32) if fa == 1 else a
        b = b.astype(np.float16).astype(np.float32) if fb == 1 else b
        enc = {0: "<f4", 1: "<f2"}
        if p.get("only") != "B":
            out += record(p["weight"] + ".loraA", fa, [rank, w0], a.astype(enc[fa]).tobytes(), offset=len(out))
        if p.get("only") != "A":
            out += record(p["weight"] + ".loraB", fb, [b.shape[1], w1], b.astype(enc[fb]).tobytes(), offset=len(out))
        if p.get("only") or b.shape[1] != rank:
            continue
        src = w if "base" not in cfg else weight_values(cfg["base"], p["weight"])[1]
        delta = float(s) * (b.astype(np.float64) @ a.astype(np.float64).T)
        expect += (src + delta).astype("<f4").tobytes() + delta.astype("<f4").tobytes()
    for rec in cfg.get("records", []):
        ne = rec["ne"]
        ftype = rec.get("ftype", 0)
        n = 1
        for d in ne:
            n *= max(d, 0)
        nbytes = rec.get("data_bytes", n * (2 if ftype == 1 else 4))
        data = rng.integers(0, 256, size=nbytes, dtype=np.uint8).tobytes()
        out += record(rec["name"], ftype, ne, data, rec.get("n_dims"), rec.get("name_len"), offset=len(out))
    out += bytes.fromhex(cfg.get("tail", ""))
    if cfg.get("truncate"):
        out = out[: len(out) - cfg["truncate"]]
    path = os.path.join(outdir, cfg["name"])
    with open(path, "wb") as f:
        f.write(out)
    with open(path + ".expect.bin", "wb") as f:
        f.write(bytes(expect))


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: lora_fixture.py CONFIG.json OUTDIR")
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    for one in cfg:
        build(one, sys.argv[2])


if __name__ == "__main__":
    main()
