"""Reference forward pass of the GPT-style architectures falcon, gpt2,
starcoder, codeshell, starcoder2, bloom and mpt, for llama_reference.py
(which reads the files, keeps the cache and runs the scenarios).

Written from the models' formulas: layer norms (weight, then bias where the
file has one) in front of attention and of a GELU feed-forward block
without gate (up, GELU, down, each with its bias), attention over the cache
with scale 1 / sqrt(head size), a layer-normed output head. Per
architecture:

  gpt2, starcoder  learned positions (row p of position_embd added to the
                   token embedding); Q, K and V from one fused projection
                   with bias; no rotation
  codeshell        the same without learned positions, Q and K rotated in
                   adjacent pairs
  starcoder2       separate Q, K, V projections with biases; neox rotation
                   (pairs i and i + head size / 2)
  falcon           fused projection without biases, neox rotation; the
                   feed-forward block runs beside the attention on the first
                   norm's output (the attention reads the second norm when
                   the layer has one): x + attn(norm_2 or norm_1) +
                   ffn(norm_1); no biases in attention or feed-forward
  bloom            the token embedding layer-normed first; no rotation; ALiBi
                   with maximum bias 8
  mpt              learned positions when the file has them; the fused
                   projection clamped to [-clamp_kqv, clamp_kqv] when that key
                   is positive; query and key rows layer-normed (all heads
                   together) when the file has those norms; ALiBi with the
                   file's maximum bias; the GELU output divided by the
                   activation scales when present; every bias optional

ALiBi: slope(h) times the cell's position added to the scaled scores (see
reference_llama_family.py). The output matrix may be the token embedding
(falcon, mpt, starcoder2).
"""

import numpy as np

import llama_reference as ref
import reference_llama_family as family


class Model(ref.Model):
    ARCHS = ("falcon", "gpt2", "starcoder", "codeshell", "starcoder2", "bloom", "mpt")

    def norm_kind(self):
        return "layer"

    def read_hparams(self, a):
        super().read_hparams(a)
        self.rotate = self.arch in ("falcon", "codeshell", "starcoder2")
        self.neox = self.arch in ("falcon", "starcoder2")
        self.max_alibi_bias = 0.0
        if self.arch == "bloom":
            self.max_alibi_bias = 8.0
        elif self.arch == "mpt":
            self.max_alibi_bias = self.get(a + "attention.max_alibi_bias", required=True)
        self.clamp_kqv = self.get(a + "attention.clamp_kqv", 0.0) if self.arch == "mpt" else 0.0
        self.n_ctx_train = self.get(a + "context_length", required=True)
        if self.n_expert:
            raise ref.FormatError("%s has no mixture-of-experts path" % self.arch)

    def read_weights(self, a):
        e, kvw, ff = self.n_embd, self.head_dim * self.n_head_kv, self.n_ff
        arch = self.arch
        mpt = arch == "mpt"
        opt = not mpt  # which of the biases are required

        def b(name, n):
            return None if arch == "falcon" else self.w(name, [n], required=opt)

        self.tok_embd = self.w("token_embd.weight", [e, self.n_vocab])
        self.pos_embd = self.w("position_embd.weight", [e, self.n_ctx_train], required=not mpt) \
            if arch in ("gpt2", "starcoder", "mpt") else None
        self.tok_norm = self.w("token_embd_norm.weight", [e]) if arch == "bloom" else None
        self.tok_norm_b = self.w("token_embd_norm.bias", [e]) if arch == "bloom" else None
        self.output_norm = self.w("output_norm.weight", [e])
        self.output_norm_b = self.w("output_norm.bias", [e], required=opt)
        tied = arch in ("falcon", "mpt", "starcoder2")
        self.output = self.w("output.weight", [e, self.n_vocab], required=not tied) or self.tok_embd
        self.layers = []
        for i in range(self.n_layer):
            p = "blk.%d." % i
            L = {"attn_norm": self.w(p + "attn_norm.weight", [e]),
                 "attn_norm_b": self.w(p + "attn_norm.bias", [e], required=opt)}
            if arch == "falcon":
                L["attn_norm_2"] = self.w(p + "attn_norm_2.weight", [e], required=False)
                L["attn_norm_2_b"] = self.w(p + "attn_norm_2.bias", [e], required=False)
            if arch == "starcoder2":
                L.update(self.attention_weights(p, ("bq", "bk", "bv", "bo")))
            else:
                L["wqkv"] = self.w(p + "attn_qkv.weight", [e, e + 2 * kvw])
                L["bqkv"] = b(p + "attn_qkv.bias", e + 2 * kvw)
                L["wo"] = self.w(p + "attn_output.weight", [e, e])
                L["bo"] = b(p + "attn_output.bias", e)
            if arch != "falcon":
                L["ffn_norm"] = self.w(p + "ffn_norm.weight", [e])
                L["ffn_norm_b"] = self.w(p + "ffn_norm.bias", [e], required=opt)
            L["ffn_down"] = self.w(p + "ffn_down.weight", [ff, e])
            L["ffn_up"] = self.w(p + "ffn_up.weight", [e, ff])
            L["ffn_down_b"] = b(p + "ffn_down.bias", e)
            L["ffn_up_b"] = b(p + "ffn_up.bias", ff)
            for slot, name in (("q_norm", "attn_q_norm"), ("k_norm", "attn_k_norm")):
                L[slot] = self.w(p + name + ".weight", [e], required=False) if mpt else None
                L[slot + "_b"] = self.w(p + name + ".bias", [e], required=False) if mpt else None
            L["act"] = self.w(p + "ffn.act.scales", [ff], required=False) if mpt else None
            self.layers.append(L)

    def shift_keys(self, num, k, deltas):
        return num.rope(k, deltas, self.freq_base, self.freq_scale, neox=self.neox) if self.rotate else None

    def decode(self, cache, tokens, pos, seq_ids, want):
        return decode(self, cache, tokens, pos, seq_ids, want)


def lnorm(m, num, x, w, b):
    """Layer norm of the rows of x, times w when given, plus b when given."""
    y = num.layer_norm(x, m.norm_eps)
    if w is not None:
        y = num.mul(y, w.values)
    return num.add(y, b.values) if b is not None else y


def plus(num, y, b):
    return num.add(y, b.values) if b is not None else y


def decode(m, cache, tokens, pos, seq_ids, want):
    num = cache.num
    n = len(tokens)
    hd, kvw, e = m.head_dim, m.head_dim * m.n_head_kv, m.n_embd
    for p in pos:
        if m.pos_embd is not None and not (0 <= p < m.n_ctx_train):
            raise ValueError("position %d outside the learned positions" % p)
    cells = ref.place(cache, tokens, pos, seq_ids)

    x = num.f32(m.tok_embd.values[np.asarray(tokens)])
    if m.pos_embd is not None:
        x = num.add(x, num.f32(m.pos_embd.values[np.asarray(pos)]))
    if m.tok_norm is not None:
        x = lnorm(m, num, x, m.tok_norm, m.tok_norm_b)
    kq_scale = ref.kq_scale_of(num, hd)
    bias = family.alibi(m)
    for il, L in enumerate(m.layers):
        h = lnorm(m, num, x, L["attn_norm"], L["attn_norm_b"])
        if m.arch == "starcoder2":
            q, k, v = family.project(num, L, h)
        else:
            a_in = h
            if L.get("attn_norm_2") is not None:
                a_in = lnorm(m, num, x, L["attn_norm_2"], L["attn_norm_2_b"])
            qkv = plus(num, num.matmul(L["wqkv"], a_in), L["bqkv"])
            if m.clamp_kqv > 0:
                qkv = np.clip(qkv, -m.clamp_kqv, m.clamp_kqv)
            q, k, v = qkv[:, :e], qkv[:, e:e + kvw], qkv[:, e + kvw:]
            if L["q_norm"] is not None:
                q = lnorm(m, num, q, L["q_norm"], L["q_norm_b"])
                k = lnorm(m, num, k, L["k_norm"], L["k_norm_b"])
        q = q.reshape(n, m.n_head, hd)
        k = k.reshape(n, m.n_head_kv, hd)
        if m.rotate:
            q = num.rope(q, pos, m.freq_base, m.freq_scale, neox=m.neox)
            k = num.rope(k, pos, m.freq_base, m.freq_scale, neox=m.neox)
        att = ref.attend(m, cache, il, cells, q, k, v.reshape(n, m.n_head_kv, hd), pos, seq_ids, kq_scale,
                         bias=bias)
        a = plus(num, num.matmul(L["wo"], att), L["bo"])

        if m.arch == "falcon":
            f = num.matmul(L["ffn_down"], num.gelu(num.matmul(L["ffn_up"], h)))
            x = num.add(num.add(f, a), x)
            continue
        ffn_inp = num.add(a, x)
        cur = lnorm(m, num, ffn_inp, L["ffn_norm"], L["ffn_norm_b"])
        cur = num.gelu(plus(num, num.matmul(L["ffn_up"], cur), L["ffn_up_b"]))
        if L["act"] is not None:
            cur = num.f32(cur / L["act"].values)
        cur = plus(num, num.matmul(L["ffn_down"], cur), L["ffn_down_b"])
        x = num.add(cur, ffn_inp)

    rows = [t for t in range(n) if want[t]]
    if not rows:
        return np.zeros((0, m.n_vocab))
    return num.matmul(m.output, lnorm(m, num, x[rows], m.output_norm, m.output_norm_b))
