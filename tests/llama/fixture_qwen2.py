"""qwen2 files for llama_fixture.py: the llama layout with query, key and
value biases; the output matrix is written when "output" is set."""

import fixture_blocks as fb


def keys(c):
    return fb.keys(c, layer_norm=False)


def tensors(c, add):
    fb.embedding(c, add, output=c["output"])
    for i in range(c["n_layer"]):
        p = "blk.%d." % i
        add(p + "attn_norm.weight", [c["n_embd"]])
        fb.attention(c, add, p)
        fb.qkv_biases(c, add, p)
        add(p + "ffn_norm.weight", [c["n_embd"]])
        fb.gated_ffn(c, add, p)
