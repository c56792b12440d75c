"""command-r files for llama_fixture.py: one norm per layer, no output matrix.
Options: "logit_scale" (default 0.0625); "qk_norm", whether the per-head query
and key norms are written (default: from 64 layers on)."""

import fixture_blocks as fb


def keys(c):
    return fb.keys(c, layer_norm=True) + [["command-r.logit_scale", fb.FLOAT32, c.get("logit_scale", 0.0625)]]


def tensors(L):
    c = L.c
    e, _, _, head = fb.sizes(c)
    n_head_kv = c["n_head_kv"] if c["n_head_kv"] is not None else c["n_head"]
    fb.embedding(L, output=False)
    for i in range(c["n_layer"]):
        p = "blk.%d." % i
        L.add(p + "attn_norm.weight", [e])
        if c.get("qk_norm", c["n_layer"] >= 64):
            L.add(p + "attn_q_norm.weight", [head, c["n_head"]])
            L.add(p + "attn_k_norm.weight", [head, n_head_kv])
        L.attention(p, ())
        fb.gated_ffn(L, p)
