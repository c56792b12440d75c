"""qwen2 files for llama_fixture.py: the llama layout with query, key and
value biases; the output matrix is written when "output" is set."""

import fixture_blocks as fb


def keys(c):
    return fb.keys(c, layer_norm=False)


def tensors(L):
    c = L.c
    fb.embedding(L, output=c["output"])
    for i in range(c["n_layer"]):
        p = "blk.%d." % i
        L.add(p + "attn_norm.weight", [c["n_embd"]])
        L.attention(p, fb.qkv_biases(L))
        L.add(p + "ffn_norm.weight", [c["n_embd"]])
        fb.gated_ffn(L, p)
