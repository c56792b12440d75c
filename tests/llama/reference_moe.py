"""Reference forward pass of the mixture-of-experts architectures grok, dbrx
and qwen2moe, for llama_reference.py (which reads the files, keeps the cache
and runs the scenarios).

Written from the models' formulas. All three rotate Q and K in the neox
layout (pairs i and i + head size / 2). In every layer the feed-forward step
routes each token: soft-max of the router's logits, the n_expert_used most
probable experts in the order of the kernels' descending sort (ties keep the
order that sort leaves them in), each expert's gated output weighted by its
probability and summed in that order. Per architecture:

  grok      embeddings times 78.383675 (the float nearest sqrt(6144));
            attention scale 1 with the raw scores soft-capped to
            30 tanh(s * 0.0029462783); RMS norms (attn_output_norm) of the
            attention output and (layer_output_norm) of the routed output;
            GELU experts with weights normalised to sum 1; one tensor per
            expert or stacked; logits times 0.57735026 (the float nearest
            1 / sqrt(3))
  dbrx      layer norms without bias; Q, K and V from one fused projection
            clamped to [-clamp_kqv, clamp_kqv]; attn_output_norm is the norm
            before the experts; SiLU experts, weights normalised
  qwen2moe  Q, K and V biases; SiLU experts of width n_ff / n_expert_used
            with the raw probabilities as weights, plus a shared gated SiLU
            expert of width n_ff scaled per token by the logistic sigmoid
            1 / (1 + exp(-g)) of its gate g = ffn_gate_inp_shexp . x
"""

import numpy as np

import llama_reference as ref
import reference_llama_family as family


class Model(ref.Model):
    ARCHS = ("grok", "dbrx", "qwen2moe")

    def norm_kind(self):
        return "layer" if self.arch == "dbrx" else "rms"

    def read_hparams(self, a):
        super().read_hparams(a)
        if self.n_expert == 0:
            raise ref.FormatError("%s needs experts" % self.arch)
        self.clamp_kqv = self.get(a + "attention.clamp_kqv", required=True) if self.arch == "dbrx" else None

    def read_weights(self, a):
        e, kvw = self.n_embd, self.head_dim * self.n_head_kv
        self.tok_embd = self.w("token_embd.weight", [e, self.n_vocab])
        self.output_norm = self.w("output_norm.weight", [e])
        self.output_norm_b = None
        self.output = self.w("output.weight", [e, self.n_vocab], required=self.arch != "grok") or self.tok_embd
        self.layers = []
        for i in range(self.n_layer):
            p = "blk.%d." % i
            L = {"attn_norm": self.w(p + "attn_norm.weight", [e]), "attn_norm_b": None, "ffn_norm_b": None}
            if self.arch == "dbrx":
                L["wqkv"] = self.w(p + "attn_qkv.weight", [e, e + 2 * kvw])
                L["wo"] = self.w(p + "attn_output.weight", [e, e])
                L["ffn_norm"] = self.w(p + "attn_output_norm.weight", [e])
                L.update(self.expert_weights(p, self.n_ff, split=False))
            elif self.arch == "grok":
                L.update(self.attention_weights(p))
                L["attn_out_norm"] = self.w(p + "attn_output_norm.weight", [e])
                L["ffn_norm"] = self.w(p + "ffn_norm.weight", [e])
                L.update(self.expert_weights(p, self.n_ff))
                L["layer_out_norm"] = self.w(p + "layer_output_norm.weight", [e])
            else:
                L.update(self.attention_weights(p, ("bq", "bk", "bv")))
                L["ffn_norm"] = self.w(p + "ffn_norm.weight", [e])
                L.update(self.expert_weights(p, self.n_ff // self.n_expert_used, split=False))
                L["ffn_gate_inp_shexp"] = self.w(p + "ffn_gate_inp_shexp.weight", [e])
                L["ffn_gate_inp_shexp"].values = L["ffn_gate_inp_shexp"].values.reshape(1, e)
                L.update(self.ffn_weights(p, "_shexp", self.n_ff))
            self.layers.append(L)

    def shift_keys(self, num, k, deltas):
        return num.rope(k, deltas, self.freq_base, self.freq_scale, neox=True)

    def decode(self, cache, tokens, pos, seq_ids, want):
        return decode(self, cache, tokens, pos, seq_ids, want)


def f32(c):
    """A constant as the graphs hold it, in single precision."""
    return float(np.float32(c))


def grok_cap(num):
    return lambda s: num.mul(num.tanh(num.mul(s, f32(0.0029462783))), 30.0)


def rms(m, num, x, w):
    return num.mul(num.rms_norm(x, m.rms_eps), w.values)


def routed(m, num, L, x):
    """The feed-forward step of the layer on the normalised rows x."""
    if m.arch == "grok":
        return rms(m, num, ref.moe(m, num, L, x, act=num.gelu), L["layer_out_norm"])
    if m.arch == "dbrx":
        return ref.moe(m, num, L, x)
    moe_out = ref.moe(m, num, L, x, norm_w=False)
    g = num.sigmoid(num.matmul(L["ffn_gate_inp_shexp"], x))     # (tokens, 1)
    shexp = num.mul(ref.ffn(num, L, x, "_shexp"), g)
    return num.add(moe_out, shexp)


def decode(m, cache, tokens, pos, seq_ids, want):
    num = cache.num
    n = len(tokens)
    hd, kvw = m.head_dim, m.head_dim * m.n_head_kv
    cells = ref.place(cache, tokens, pos, seq_ids)
    grok = m.arch == "grok"

    x = num.f32(m.tok_embd.values[np.asarray(tokens)])
    if grok:
        x = num.mul(x, f32(78.383675))
    kq_scale = 1.0 if grok else ref.kq_scale_of(num, hd)
    cap = grok_cap(num) if grok else None
    for il, L in enumerate(m.layers):
        cur = family.norm(m, num, x, L["attn_norm"])
        if m.arch == "dbrx":
            qkv = num.matmul(L["wqkv"], cur)
            qkv = np.clip(qkv, -m.clamp_kqv, m.clamp_kqv)
            q, k, v = qkv[:, :m.n_embd], qkv[:, m.n_embd:m.n_embd + kvw], qkv[:, m.n_embd + kvw:]
        else:
            q, k, v = family.project(num, L, cur)
        q = num.rope(q.reshape(n, m.n_head, hd), pos, m.freq_base, m.freq_scale, neox=True)
        k = num.rope(k.reshape(n, m.n_head_kv, hd), pos, m.freq_base, m.freq_scale, neox=True)
        att = ref.attend(m, cache, il, cells, q, k, v.reshape(n, m.n_head_kv, hd), pos, seq_ids, kq_scale,
                         cap=cap)
        cur = num.matmul(L["wo"], att)
        if L.get("bo") is not None:
            cur = num.add(cur, L["bo"].values)
        if grok:
            cur = rms(m, num, cur, L["attn_out_norm"])
        ffn_inp = num.add(cur, x)
        cur = routed(m, num, L, family.norm(m, num, ffn_inp, L["ffn_norm"]))
        x = num.add(cur, ffn_inp)

    rows = [t for t in range(n) if want[t]]
    if not rows:
        return np.zeros((0, m.n_vocab))
    logits = num.matmul(m.output, family.norm(m, num, x[rows], m.output_norm))
    return num.mul(logits, f32(0.57735026)) if grok else logits
