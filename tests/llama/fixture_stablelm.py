"""stablelm files for llama_fixture.py: norms with biases. Options: "biases"
(query, key and value biases, as for llama), "qk_norm" (per-head query and key
norms, default off), "ffn_norm" (the FFN norm with its bias, default on;
without it the layer is a parallel block), "n_rot"."""

import fixture_blocks as fb


def keys(c):
    return fb.keys(c, layer_norm=True)


def tensors(L):
    c = L.c
    e, _, _, head = fb.sizes(c)
    n_head_kv = c["n_head_kv"] if c["n_head_kv"] is not None else c["n_head"]
    fb.embedding(L, output=True, norm_bias=True)
    for i in range(c["n_layer"]):
        p = "blk.%d." % i
        L.add(p + "attn_norm.weight", [e])
        L.add(p + "attn_norm.bias", [e], scale=0.1)
        L.attention(p, fb.qkv_biases(L) if c["biases"] else ())
        if c.get("qk_norm", False):
            L.add(p + "attn_q_norm.weight", [head, c["n_head"]])
            L.add(p + "attn_k_norm.weight", [head, n_head_kv])
        if c.get("ffn_norm", True):
            L.add(p + "ffn_norm.weight", [e])
            L.add(p + "ffn_norm.bias", [e], scale=0.1)
        fb.gated_ffn(L, p)
