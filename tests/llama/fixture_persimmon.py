"""persimmon files for llama_fixture.py: a fused projection interleaved per
head, query and key norms of 64 values with biases, biases everywhere; n_rot
is half the head size unless "n_rot" says otherwise. The head size must be a
multiple of 64."""

import fixture_blocks as fb


def keys(c):
    return fb.keys(c, layer_norm=True, n_rot=fb.sizes(c)[3] // 2)


def tensors(L):
    c = L.c
    e, kv, _, _ = fb.sizes(c)
    fb.embedding(L, output=True, norm_bias=True)
    for i in range(c["n_layer"]):
        p = "blk.%d." % i
        L.add(p + "attn_norm.weight", [e])
        L.add(p + "attn_norm.bias", [e], scale=0.1)
        fb.matrix(L, p + "attn_qkv.weight", [e, e + 2 * kv])
        L.add(p + "attn_qkv.bias", [e + 2 * kv], scale=0.1)
        fb.matrix(L, p + "attn_output.weight", [e, e])
        L.add(p + "attn_output.bias", [e], scale=0.1)
        fb.biased_ffn(L, p)
        L.add(p + "ffn_norm.weight", [e])
        L.add(p + "ffn_norm.bias", [e], scale=0.1)
        for qk in ("q", "k"):
            L.add(p + "attn_%s_norm.weight" % qk, [64])
            L.add(p + "attn_%s_norm.bias" % qk, [64], scale=0.1)
