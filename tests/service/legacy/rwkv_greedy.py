"""The greedy continuation of an RWKV-4 model after a prompt, by the numpy
pass of the runtime tests (tests/legacy/rwkv/rwkv_reference.py, run anew on
the whole text for every token).

As a program (rwkv_greedy.py IN OUT): IN holds (little-endian) u32 n_new,
u32 n_allowed, then the pass's own input (n_vocab, n_embed, n_ffn, n_layer,
n_tokens, the prompt's tokens, the F32 weights); each step takes the most
likely id among 1 .. n_allowed - 1 (id 0 ends the text and is never asked
for; ids from n_allowed on have no text). OUT gets the n_new ids (u32), then
the smallest gap between the best and the second-best logit over the steps
(f32), which tells how firmly the steps are decided."""

import os
import runpy
import struct
import sys
import tempfile

import numpy as np

REF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "legacy", "rwkv", "rwkv_reference.py")


def last_logits(sizes, tokens, weights):
    """The pass's logits after the last of `tokens`; sizes is (V, E, F, L),
    weights the bytes of the F32 weights in the pass's order."""
    V = sizes[0]
    with tempfile.TemporaryDirectory() as folder:
        given, got = os.path.join(folder, "in.bin"), os.path.join(folder, "out.bin")
        with open(given, "wb") as f:
            f.write(struct.pack("<5I", *sizes, len(tokens)) + struct.pack("<%dI" % len(tokens), *tokens) + weights)
        argv, sys.argv = sys.argv, [REF, given, got]
        try:
            runpy.run_path(REF, run_name="__main__")
        finally:
            sys.argv = argv
        return np.fromfile(got, dtype="<f4")[(len(tokens) - 1) * V:len(tokens) * V]


def greedy(sizes, tokens, weights, n_new, first, n_allowed):
    """The best id among first .. n_allowed - 1 at each of n_new steps, and
    the smallest gap between the two best logits."""
    tokens, out, gap = list(tokens), [], np.inf
    for _ in range(n_new):
        logits = last_logits(sizes, tokens, weights)[first:n_allowed]
        order = np.argsort(logits)
        gap = min(gap, float(logits[order[-1]] - logits[order[-2]]))
        best = int(order[-1]) + first
        out.append(best)
        tokens.append(best)
    return out, gap


def main(given, answer):
    raw = open(given, "rb").read()
    n_new, n_allowed = struct.unpack_from("<2I", raw, 0)
    V, E, F, L, T = struct.unpack_from("<5I", raw, 8)
    tokens = list(struct.unpack_from("<%dI" % T, raw, 28))
    ids, gap = greedy((V, E, F, L), tokens, raw[28 + 4 * T:], n_new, 1, n_allowed)
    with open(answer, "wb") as f:
        f.write(struct.pack("<%dI" % n_new, *ids) + struct.pack("<f", gap))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
