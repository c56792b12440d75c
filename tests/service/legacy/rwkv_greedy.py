"""The greedy continuation of an RWKV-4 model after a prompt, by the numpy
pass of the runtime tests (tests/legacy/rwkv/rwkv_reference.py, run anew on
the whole text for every token; REF names it).

Input (little-endian): u32 n_new, u32 n_allowed, then the pass's own input
(n_vocab, n_embed, n_ffn, n_layer, n_tokens, the prompt's tokens, the
weights). Each step takes the most likely id among 1 .. n_allowed - 1 (id 0
ends the text and is never asked for; ids from n_allowed on have no text).
Output: the n_new ids (u32), then the smallest gap between the best and the
second-best logit over the steps (f32), which tells how firmly the steps are
decided."""

import os
import runpy
import struct
import sys
import tempfile

import numpy as np


def main():
    raw = open(sys.argv[1], "rb").read()
    n_new, n_allowed = struct.unpack_from("<2I", raw, 0)
    V, E, F, L, T = struct.unpack_from("<5I", raw, 8)
    tokens = list(struct.unpack_from("<%dI" % T, raw, 28))
    weights = raw[28 + 4 * T:]
    out, gap = [], np.inf
    with tempfile.TemporaryDirectory() as folder:
        given, got = os.path.join(folder, "in.bin"), os.path.join(folder, "out.bin")
        for _ in range(n_new):
            with open(given, "wb") as f:
                f.write(struct.pack("<5I", V, E, F, L, len(tokens)) + struct.pack("<%dI" % len(tokens), *tokens))
                f.write(weights)
            argv, sys.argv = sys.argv, [REF, given, got]
            runpy.run_path(REF, run_name="__main__")
            sys.argv = argv
            logits = np.fromfile(got, dtype="<f4")[(len(tokens) - 1) * V:len(tokens) * V][1:n_allowed]
            order = np.argsort(logits)
            gap = min(gap, float(logits[order[-1]] - logits[order[-2]]))
            best = int(order[-1]) + 1
            out.append(best)
            tokens.append(best)
    with open(sys.argv[2], "wb") as f:
        f.write(struct.pack("<%dI" % n_new, *out) + struct.pack("<f", gap))


main()
