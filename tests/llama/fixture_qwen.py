"""qwen files for llama_fixture.py: a fused query-key-value projection with
its bias, feed-forward matrices n_ff / 2 wide (n_head_kv must equal n_head)."""

import fixture_blocks as fb


def keys(c):
    return fb.keys(c, layer_norm=False)


def tensors(L):
    c = L.c
    e = c["n_embd"]
    fb.embedding(L, output=True)
    for i in range(c["n_layer"]):
        p = "blk.%d." % i
        L.add(p + "attn_norm.weight", [e])
        fb.matrix(L, p + "attn_qkv.weight", [e, 3 * e])
        L.add(p + "attn_qkv.bias", [3 * e], scale=0.1)
        fb.matrix(L, p + "attn_output.weight", [e, e])
        L.add(p + "ffn_norm.weight", [e])
        fb.gated_ffn(L, p, ff=c["n_ff"] // 2)
