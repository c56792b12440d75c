"""Tensor layouts and keys of the GPT-style architectures falcon, gpt2,
starcoder, codeshell, starcoder2, bloom and mpt. Used by llama_fixture.py;
the config fields of its DEFAULTS apply ("output": False leaves out
output.weight), and these beside them:
  "norm_eps":       layer-norm epsilon (default 1e-5)
  "norm_2":         falcon: the second attention norm per layer (default False)
  "optional":       mpt: its optional tensors (position table, biases, output
                    norm bias; default True)
  "qk_norm":        mpt: query and key norms (default False)
  "act_scales":     mpt: activation scales of the feed-forward block (default
                    False)
  "clamp_kqv":      mpt: clamp of the fused projection (default None: no key)
  "max_alibi_bias": mpt: maximum ALiBi bias (default 8.0)"""

import llama_fixture as fx


def keys(c):
    a = c["arch"]
    out = [[a + ".attention.layer_norm_epsilon", fx.FLOAT32, c.get("norm_eps", 1e-5)]]
    if a == "mpt":
        out.append([a + ".attention.max_alibi_bias", fx.FLOAT32, c.get("max_alibi_bias", 8.0)])
        if c.get("clamp_kqv") is not None:
            out.append([a + ".attention.clamp_kqv", fx.FLOAT32, c["clamp_kqv"]])
    return out


def tensors(L):
    c, e, kvw, wt, ff = L.c, L.n_embd, L.n_embd_kv, L.wt, L.n_ff
    arch = c["arch"]
    mpt = arch == "mpt"
    full = not mpt or c.get("optional", True)

    def bias(name, n):
        if full:
            L.add(name, [n], scale=0.1)

    L.add("token_embd.weight", [e, L.n_vocab], wt)
    if arch in ("gpt2", "starcoder") or (mpt and full):
        L.add("position_embd.weight", [e, c["n_ctx_train"]], wt)
    if arch == "bloom":
        L.add("token_embd_norm.weight", [e])
        L.add("token_embd_norm.bias", [e], scale=0.1)
    L.add("output_norm.weight", [e])
    bias("output_norm.bias", e)
    if c["output"]:
        L.add("output.weight", [e, L.n_vocab], wt)
    for i in range(c["n_layer"]):
        p = "blk.%d." % i
        L.add(p + "attn_norm.weight", [e])
        bias(p + "attn_norm.bias", e)
        if arch == "falcon":
            if c.get("norm_2", False):
                L.add(p + "attn_norm_2.weight", [e])
                L.add(p + "attn_norm_2.bias", [e], scale=0.1)
            L.add(p + "attn_qkv.weight", [e, e + 2 * kvw], wt)
            L.add(p + "attn_output.weight", [e, e], wt)
            L.add(p + "ffn_down.weight", [ff, e], wt)
            L.add(p + "ffn_up.weight", [e, ff], wt)
            continue
        if arch == "starcoder2":
            L.attention(p, (("attn_q.bias", e), ("attn_k.bias", kvw), ("attn_v.bias", kvw),
                            ("attn_output.bias", e)))
        else:
            L.add(p + "attn_qkv.weight", [e, e + 2 * kvw], wt)
            bias(p + "attn_qkv.bias", e + 2 * kvw)
            L.add(p + "attn_output.weight", [e, e], wt)
            bias(p + "attn_output.bias", e)
        L.add(p + "ffn_norm.weight", [e])
        bias(p + "ffn_norm.bias", e)
        L.add(p + "ffn_down.weight", [ff, e], wt)
        bias(p + "ffn_down.bias", e)
        L.add(p + "ffn_up.weight", [e, ff], wt)
        bias(p + "ffn_up.bias", ff)
        if mpt and c.get("qk_norm", False):
            L.add(p + "attn_q_norm.weight", [e])
            L.add(p + "attn_q_norm.bias", [e], scale=0.1)
            L.add(p + "attn_k_norm.weight", [e])
            L.add(p + "attn_k_norm.bias", [e], scale=0.1)
        if mpt and c.get("act_scales", False):
            # positive, near 1
            L.add(p + "ffn.act.scales", [ff], values=1.0 + 0.5 * L.rng.random(ff).astype("float32"))
