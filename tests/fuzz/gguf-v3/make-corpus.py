#!/usr/bin/env python3
"""Writes the seed corpus of the v3 GGUF reader's fuzz target.

    make-corpus.py [OUTPUT_DIR]   (default: corpus beside this file)

The seeds of the current reader's corpus (gguf/make-corpus.py) with the v3
type numbers, less those whose meaning differs between the generations
(IQ4 types do not exist in v3; IQ2_XXS is readable there), and the files
only v3 tells apart: its I8 and I32 numbers, a lattice type read by size, a
type past the v3 types, a retired slot, and general.alignment values that
are not a UINT32 power of two, in version 1 and version 3 layouts; refused
files are named bad-*.
"""

import os
import sys
import types

here = os.path.dirname(os.path.abspath(__file__))
# the current corpus maker, loaded as a module (its file name has a dash)
current_path = os.path.join(here, "..", "gguf", "make-corpus.py")
cur = types.ModuleType("current_corpus")
cur.__file__ = current_path
with open(current_path) as f:
    exec(compile(f.read(), current_path, "exec"), cur.__dict__)
g = cur.g

F32, F16, Q4_0, Q8_0, Q4_K, IQ2_XXS, I8, I32, TYPE_COUNT, RETIRED = 0, 1, 2, 8, 12, 16, 18, 20, 21, 4

# the current numbers of the types the current seeds use, as v3 numbers
V3_TYPE = {cur.F32: F32, cur.F16: F16, cur.Q4_0: Q4_0, cur.Q8_0: Q8_0, cur.Q4_K: Q4_K, cur.I8: I8, cur.I32: I32}


def v3_seed(desc):
    """The seed with v3 type numbers, or None when it uses a type v3 lacks."""
    out = dict(desc)
    tensors = []
    for t in desc.get("tensors", []):
        if t["type"] not in V3_TYPE:
            return None
        tensors.append(dict(t, type=V3_TYPE[t["type"]]))
    out["tensors"] = tensors
    return out


def alignment(value, type_=g.UINT32, version=3):
    return {"version": version, "kv": [cur.kv("general.alignment", type_, value)],
            "tensors": [cur.tensor("t", [8], F32, 32)]}


SEEDS = {}
for name, desc in cur.SEEDS.items():
    if name in ("v3-iq4", "bad-lattice-type"):
        continue
    seed = v3_seed(desc)
    if seed is not None:
        SEEDS[name] = seed
SEEDS.update({
    "v3-i8-i32": {"version": 3, "tensors": [cur.tensor("a", [4], I8, 4), cur.tensor("b", [2, 2], I32, 16)]},
    "v3-iq2-xxs": {"version": 3, "tensors": [cur.tensor("w", [256], IQ2_XXS, 66)]},
    "v1-align-64": dict(alignment(64, version=1), alignment=64),
    "bad-type-past-v3": {"version": 3, "tensors": [cur.tensor("t", [8], TYPE_COUNT, 32)]},
    "bad-retired-type": {"version": 3, "tensors": [cur.tensor("t", [8], RETIRED, 32)]},
    "bad-align-0": alignment(0),
    "bad-align-3-v1": alignment(3, version=1),
    "bad-align-i32": alignment(32, g.INT32),
    "bad-align-u64-v1": alignment(32, g.UINT64, version=1),
})


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")
    os.makedirs(out_dir, exist_ok=True)
    for name, desc in SEEDS.items():
        with open(os.path.join(out_dir, name + ".gguf"), "wb") as f:
            f.write(g.write_gguf(desc))
    # cut short inside the pairs, the infos and the data, in both layouts
    for version in (1, 3):
        full = g.write_gguf(dict(SEEDS["v3-tensors"], version=version))
        for cut in (20, 100, len(full) // 2, len(full) - 40):
            with open(os.path.join(out_dir, "bad-cut-v%d-%d.gguf" % (version, cut)), "wb") as f:
                f.write(full[:cut])


if __name__ == "__main__":
    main()
