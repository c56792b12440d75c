"""plamo files for llama_fixture.py: one norm per layer, no biases."""

import fixture_blocks as fb


def keys(c):
    return fb.keys(c, layer_norm=False)


def tensors(c, add):
    fb.embedding(c, add, output=True)
    for i in range(c["n_layer"]):
        p = "blk.%d." % i
        add(p + "attn_norm.weight", [c["n_embd"]])
        fb.attention(c, add, p)
        fb.gated_ffn(c, add, p)
