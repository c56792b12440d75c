"""olmo files for llama_fixture.py: no norm weights; the output matrix is
written when "output" is set. Option "clamp_kqv": the clamp bound (the key is
absent when None, the default)."""

import fixture_blocks as fb


def keys(c):
    out = fb.keys(c, layer_norm=True)
    if c.get("clamp_kqv") is not None:
        out.append(["olmo.attention.clamp_kqv", fb.FLOAT32, c["clamp_kqv"]])
    return out


def tensors(L):
    c = L.c
    L.add("token_embd.weight", [c["n_embd"], c["n_vocab"]], L.wt)
    if c["output"]:
        L.add("output.weight", [c["n_embd"], c["n_vocab"]], L.wt)
    for i in range(c["n_layer"]):
        p = "blk.%d." % i
        L.attention(p, ())
        fb.gated_ffn(L, p)
