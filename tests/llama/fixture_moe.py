"""Tensor layouts and keys of the mixture-of-experts architectures grok, dbrx
and qwen2moe. Used by llama_fixture.py; the config fields of its DEFAULTS
apply, and these beside them:
  "norm_eps":   layer-norm epsilon of dbrx (default 1e-5)
  "clamp_kqv":  dbrx's clamp of the fused projection (default 3.0, so that
                the tiny random models do clamp)
  "shexp_gate": "random" or "zero": qwen2moe's shared-expert gate vector
                (zero: every token's gate input is exactly 0)
  "embd_scale": spread of the token embedding (default 0.3; grok's graph
                multiplies it by 78, so its tests give it less)
A file with no experts gets no router and no expert tensors."""

import numpy as np

import llama_fixture as fx


def keys(c):
    a = c["arch"]
    if a != "dbrx":
        return []
    return [[a + ".attention.layer_norm_epsilon", fx.FLOAT32, c.get("norm_eps", 1e-5)],
            [a + ".attention.clamp_kqv", fx.FLOAT32, c.get("clamp_kqv", 3.0)]]


def tensors(L):
    c, e, kvw, wt = L.c, L.n_embd, L.n_embd_kv, L.wt
    arch = c["arch"]
    moe = c["n_expert"] > 0
    L.add("token_embd.weight", [e, L.n_vocab], wt, scale=c.get("embd_scale", 0.3))
    L.add("output_norm.weight", [e])
    if c["output"]:
        L.add("output.weight", [e, L.n_vocab], wt)
    for i in range(c["n_layer"]):
        p = "blk.%d." % i
        L.add(p + "attn_norm.weight", [e])
        if arch == "dbrx":
            L.add(p + "attn_qkv.weight", [e, e + 2 * kvw], wt)
            L.add(p + "attn_output.weight", [e, e], wt)
            L.add(p + "attn_output_norm.weight", [e])
            if moe:
                L.router(p)
                L.experts(p, L.n_ff)
        elif arch == "grok":
            L.attention(p, ())
            L.add(p + "attn_output_norm.weight", [e])
            L.add(p + "ffn_norm.weight", [e])
            if moe:
                L.router(p)
                L.experts(p, L.n_ff)
            L.add(p + "layer_output_norm.weight", [e])
        else:
            L.attention(p, (("attn_q.bias", e), ("attn_k.bias", kvw), ("attn_v.bias", kvw)))
            L.add(p + "ffn_norm.weight", [e])
            if moe:
                L.router(p)
                L.experts(p, L.n_ff // max(1, c["n_expert_used"]))
            zero = np.zeros(e, dtype=np.float32) if c.get("shexp_gate") == "zero" else None
            L.add(p + "ffn_gate_inp_shexp.weight", [e], values=zero)
            L.add(p + "ffn_gate_shexp.weight", [e, L.n_ff], wt)
            L.add(p + "ffn_down_shexp.weight", [L.n_ff, e], wt)
            L.add(p + "ffn_up_shexp.weight", [e, L.n_ff], wt)
