#!/usr/bin/env python3
"""Writes the seed corpus of the structured fuzz target of the legacy LLaMA
runtimes (fuzz-legacy-llama-model.cpp, whose comment gives the input's
fields).

    make-corpus.py [OUTPUT_DIR]   (default: corpus beside this file)

Models of every container and weight type, grouped-query heads, the depths
of the size classes, the unversioned file of 32001 entries with Q4_0
matrices, older containers through the third generation (whose data is then
unaligned), buffers cut below what a batch needs, and the known-bad files
(bad-*) that would stop the process at their first evaluation or ask for
more than they hold: heads of an odd width, an n_mult that wraps a 32-bit
feed-forward width to 0, more layers than a graph holds, 2^32 - 16 layers
over the tensors of two, and an unknown size class.
"""
import os
import struct
import sys

CONTAINERS = {"ggml": 0, "ggmf": 1, "ggjt1": 2, "ggjt2": 3, "ggjt3": 4}
V2_TYPES = [0, 1, 2, 3, 4, 5, 6, 7, 8]
V3_TYPES = [0, 1, 2, 3, 6, 7, 8, 10, 11, 12, 13, 14]
DEPTHS = [26, 32, 33, 40, 48, 60, 80, 81, 104, 105]


def seed(container="ggjt3", v3_runtime=False, head_width=8, heads=4, layers=1, depth=None, n_mult=32,
         n_vocab=64, gpt4all=False, matrix=0, embd=0, output=0, n_ctx=32, mmap=False, kv_f16=True,
         all_logits=False, embedding=False, gqa=1, threads=1, batch=8, prompt=12, buffers=0, raw_field=0,
         raw_value=0, weights=1, pieces=(3, 1, 2)):
    """The input bytes of one seed; types are codes of the container's
    numbering, head_width its real value (odd ones marked)."""
    out = bytearray(22)
    out[0] = CONTAINERS[container] | (8 if v3_runtime else 0)
    out[1] = (head_width - 1) | 128 if head_width % 2 else head_width // 2 - 1
    out[2] = heads - 1
    out[3] = 128 | DEPTHS.index(depth) if depth is not None else layers - 1
    out[4] = n_mult - 1
    v = n_vocab - 3
    out[5], out[6] = v & 255, (v >> 8) | (128 if gpt4all else 0)
    types = V3_TYPES if container == "ggjt3" else V2_TYPES
    out[7], out[8], out[9] = types.index(matrix), types.index(embd), types.index(output)
    out[10] = n_ctx - 8
    out[11] = (1 if mmap else 0) | (2 if kv_f16 else 0) | (4 if all_logits else 0) | (8 if embedding else 0) | \
        ({1: 0, 2: 1, 4: 2, 8: 3}[gqa] << 4)
    out[12] = 7 if threads == 2 else 0
    out[13] = batch - 1
    out[14] = prompt - 1
    out[15] = buffers
    out[16] = raw_field
    out[17:21] = struct.pack("<I", raw_value)
    out[21] = weights
    for i in range(prompt):
        out += struct.pack("<H", (7 * i + 5) % 65536)
    out += bytes(pieces)
    return bytes(out)


def seeds():
    out = {}
    for container in ("ggml", "ggmf", "ggjt1", "ggjt2"):
        for t in V2_TYPES:
            if container == "ggjt2" and t in (4, 5):
                continue
            out["v2-%s-type%d.bin" % (container, t)] = seed(container, head_width=16, heads=2, n_mult=32, matrix=t,
                                                            embd=t if t < 2 else 1, output=t, mmap=t % 2 == 0)
    for t in V3_TYPES:
        # rows of whole blocks: 64 values, 256 for the k-quants
        out["v3-type%d.bin" % t] = seed("ggjt3", head_width=32, heads=8 if t >= 10 else 2, matrix=t, embd=t,
                                        output=t, n_mult=32, mmap=True)
    for container in ("ggml", "ggmf", "ggjt1", "ggjt2"):
        out["v3-runs-%s.bin" % container] = seed(container, v3_runtime=True, matrix=0, embd=1, output=0, mmap=True)
    for gqa in (2, 4, 8):
        out["v3-gqa%d.bin" % gqa] = seed("ggjt3", heads=8, gqa=gqa, layers=2)
    for depth in (26, 40, 60, 80):
        out["v3-depth%d.bin" % depth] = seed("ggjt3", head_width=4, heads=2, depth=depth, n_vocab=16, prompt=4,
                                             batch=3)
    out["v2-depth48.bin"] = seed("ggjt1", head_width=2, heads=2, depth=48, n_vocab=16, prompt=4, batch=3)
    out["v2-depth104.bin"] = seed("ggjt1", head_width=4, heads=2, depth=104, n_vocab=16, prompt=4, batch=3)
    out["v2-gpt4all-q4_0.bin"] = seed("ggml", head_width=32, heads=2, matrix=2, embd=1, output=2, gpt4all=True,
                                      prompt=4, batch=2)
    for buffers in (1, 2, 3, 4):
        for container in ("ggjt1", "ggjt3"):
            out["%s-buffers%d.bin" % (container, buffers)] = seed(container, heads=4, layers=2, n_ctx=40, prompt=30,
                                                                  batch=30, buffers=buffers, pieces=(7, 5, 1, 9))
    out["v2-all-logits.bin"] = seed("ggmf", all_logits=True, embedding=True, kv_f16=False, threads=2)
    out["v3-all-logits.bin"] = seed("ggjt3", all_logits=True, embedding=True, kv_f16=False, threads=2)
    out["v3-raw-ftype.bin"] = seed("ggjt3", raw_field=7, raw_value=0xFFFFFFFF)
    out["v2-raw-rot.bin"] = seed("ggjt1", raw_field=6, raw_value=1)

    # known-bad: refused before an evaluation would stop the process, or
    # before the header's counts are allocated for
    out["bad-odd-head-6-2-v2.bin"] = seed("ggjt1", head_width=3, heads=2)
    out["bad-odd-head-6-2-v3.bin"] = seed("ggjt3", head_width=3, heads=2)
    out["bad-odd-head-12-4-v2.bin"] = seed("ggmf", head_width=3, heads=4)
    out["bad-odd-head-12-4-v3.bin"] = seed("ggjt3", head_width=3, heads=4)
    out["bad-n_mult-max-v2.bin"] = seed("ggjt1", raw_field=8, raw_value=0xFFFFFFFF)
    out["bad-n_mult-max-v3.bin"] = seed("ggjt3", raw_field=8, raw_value=0xFFFFFFFF)
    out["bad-deep-105-v2.bin"] = seed("ggjt1", head_width=4, heads=2, depth=105, n_vocab=16)
    out["bad-layers-huge-v2.bin"] = seed("ggjt1", layers=2, raw_field=5, raw_value=2**32 - 16)
    out["bad-unknown-class-v3.bin"] = seed("ggjt3", head_width=4, heads=2, depth=33, n_vocab=16)
    out["bad-gqa-v3.bin"] = seed("ggjt3", heads=3, gqa=2)
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds().items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
