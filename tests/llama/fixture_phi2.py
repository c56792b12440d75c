"""phi2 files for llama_fixture.py: biases everywhere, an output bias. Option
"qkv": "fused" (default), "separate", or "mixed" (fused in even layers,
separate in odd ones); "n_rot"."""

import fixture_blocks as fb


def keys(c):
    return fb.keys(c, layer_norm=True)


def tensors(L):
    c = L.c
    e, kv, _, _ = fb.sizes(c)
    fb.embedding(L, output=True, norm_bias=True)
    L.add("output.bias", [c["n_vocab"]], scale=0.1)
    kind = c.get("qkv", "fused")
    for i in range(c["n_layer"]):
        p = "blk.%d." % i
        L.add(p + "attn_norm.weight", [e])
        L.add(p + "attn_norm.bias", [e], scale=0.1)
        if kind == "fused" or (kind == "mixed" and i % 2 == 0):
            fb.matrix(L, p + "attn_qkv.weight", [e, e + 2 * kv])
            L.add(p + "attn_qkv.bias", [e + 2 * kv], scale=0.1)
        else:
            for w, size in (("q", e), ("k", kv), ("v", kv)):
                fb.matrix(L, p + "attn_%s.weight" % w, [e, size])
                L.add(p + "attn_%s.bias" % w, [size], scale=0.1)
        fb.matrix(L, p + "attn_output.weight", [e, e])
        L.add(p + "attn_output.bias", [e], scale=0.1)
        fb.biased_ffn(L, p)
