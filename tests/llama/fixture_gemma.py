"""gemma files for llama_fixture.py: the token embedding serves as output
matrix. Option "head_k": a head size other than n_embd / n_head (written as
the key and value lengths)."""

import fixture_blocks as fb


def keys(c):
    out = fb.keys(c, layer_norm=False)
    if c.get("head_k"):
        out += [["gemma.attention.key_length", fb.UINT32, c["head_k"]],
                ["gemma.attention.value_length", fb.UINT32, c["head_k"]]]
    return out


def tensors(L):
    c = L.c
    e, kv, ff, head = fb.sizes(c)
    hq = head * c["n_head"]
    fb.embedding(L, output=False)
    for i in range(c["n_layer"]):
        p = "blk.%d." % i
        L.add(p + "attn_norm.weight", [e])
        fb.matrix(L, p + "attn_q.weight", [e, hq])
        fb.matrix(L, p + "attn_k.weight", [e, kv])
        fb.matrix(L, p + "attn_v.weight", [e, kv])
        fb.matrix(L, p + "attn_output.weight", [hq, e])
        L.add(p + "ffn_norm.weight", [e])
        fb.matrix(L, p + "ffn_gate.weight", [e, ff])
        fb.matrix(L, p + "ffn_up.weight", [e, ff])
        fb.matrix(L, p + "ffn_down.weight", [ff, e])
