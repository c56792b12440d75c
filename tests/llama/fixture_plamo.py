"""plamo files for llama_fixture.py: one norm per layer, no biases."""

import fixture_blocks as fb


def keys(c):
    return fb.keys(c, layer_norm=False)


def tensors(L):
    c = L.c
    fb.embedding(L, output=True)
    for i in range(c["n_layer"]):
        p = "blk.%d." % i
        L.add(p + "attn_norm.weight", [c["n_embd"]])
        L.attention(p, ())
        fb.gated_ffn(L, p)
