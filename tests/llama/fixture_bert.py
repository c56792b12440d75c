"""Tensor layouts and keys of the encoders bert and nomic-bert. Used by
llama_fixture.py; the config fields of its DEFAULTS apply, and these beside
them:
  "norm_eps":   layer-norm epsilon (default 1e-12)
  "n_types":    token types (default 2; only type 0 is ever used)
  "pooling":    the file's pooling type, 0 none, 1 mean, 2 CLS (default
                None: no key, which nomic-bert requires)
  "causal":     the attention.causal key (default False)"""

import llama_fixture as fx


def keys(c):
    a = c["arch"]
    out = [[a + ".attention.layer_norm_epsilon", fx.FLOAT32, c.get("norm_eps", 1e-12)],
           [a + ".attention.causal", fx.BOOL, c.get("causal", False)],
           ["tokenizer.ggml.token_type_count", fx.UINT32, c.get("n_types", 2)]]
    if c.get("pooling") is not None:
        out.append([a + ".pooling_type", fx.UINT32, c["pooling"]])
    return out


def tensors(L):
    c, e, kvw, wt, ff = L.c, L.n_embd, L.n_embd_kv, L.wt, L.n_ff
    bert = c["arch"] == "bert"
    L.add("token_embd.weight", [e, L.n_vocab], wt)
    L.add("token_types.weight", [e, c.get("n_types", 2)])
    if bert:
        L.add("position_embd.weight", [e, c["n_ctx_train"]])
    L.add("token_embd_norm.weight", [e])
    L.add("token_embd_norm.bias", [e], scale=0.1)
    for i in range(c["n_layer"]):
        p = "blk.%d." % i
        if bert:
            L.add(p + "attn_q.weight", [e, e], wt)
            L.add(p + "attn_q.bias", [e], scale=0.1)
            L.add(p + "attn_k.weight", [e, kvw], wt)
            L.add(p + "attn_k.bias", [kvw], scale=0.1)
            L.add(p + "attn_v.weight", [e, kvw], wt)
            L.add(p + "attn_v.bias", [kvw], scale=0.1)
        else:
            L.add(p + "attn_qkv.weight", [e, e + 2 * kvw], wt)
        L.add(p + "attn_output.weight", [e, e], wt)
        L.add(p + "attn_output_norm.weight", [e])
        L.add(p + "attn_output_norm.bias", [e], scale=0.1)
        L.add(p + "ffn_up.weight", [e, ff], wt)
        L.add(p + "ffn_down.weight", [ff, e], wt)
        if bert:
            L.add(p + "attn_output.bias", [e], scale=0.1)
            L.add(p + "ffn_up.bias", [ff], scale=0.1)
            L.add(p + "ffn_down.bias", [e], scale=0.1)
        else:
            L.add(p + "ffn_gate.weight", [e, ff], wt)
        L.add(p + "layer_output_norm.weight", [e])
        L.add(p + "layer_output_norm.bias", [e], scale=0.1)
