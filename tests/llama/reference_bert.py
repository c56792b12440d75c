"""Reference forward pass of the encoders bert and nomic-bert, for
llama_reference.py (which reads the files and runs the scenarios).

Written from the models' formulas. Every decode is a batch on its own (no
cache): the token embedding plus the embedding of token type 0, plus (bert)
the learned position row, layer-normed; then per layer attention without a
causal mask among the batch's tokens, each token seeing the tokens that
carry its first sequence (nomic-bert rotates Q and K in the neox layout),
the output projection, the residual and a layer norm (post-norm), the
feed-forward block (bert: GELU with biases; nomic-bert: SiLU-gated, no
biases), the residual and a layer norm.

The scenario's "pooling" ("none", "mean" or "cls", default "none") picks
the rows written: "none" the embeddings of the tokens whose flag is set;
"mean" per sequence, in the order of their first token, the mean of the
rows of the tokens whose first sequence it is; "cls" the row of that
sequence's token at position 0. Rows have n_embd values.
"""

import numpy as np

import llama_reference as ref
import reference_llama_family as family


class Model(ref.Model):
    ARCHS = ("bert", "nomic-bert")

    def norm_kind(self):
        return "layer"

    def read_hparams(self, a):
        super().read_hparams(a)
        self.n_ctx_train = self.get(a + "context_length", required=True)
        self.n_types = self.get("tokenizer.ggml.token_type_count", required=True)

    def read_weights(self, a):
        e, kvw, ff = self.n_embd, self.head_dim * self.n_head_kv, self.n_ff
        bert = self.arch == "bert"
        self.tok_embd = self.w("token_embd.weight", [e, self.n_vocab])
        self.type_embd = self.w("token_types.weight", [e, self.n_types])
        self.pos_embd = self.w("position_embd.weight", [e, self.n_ctx_train]) if bert else None
        self.tok_norm = self.w("token_embd_norm.weight", [e])
        self.tok_norm_b = self.w("token_embd_norm.bias", [e])
        self.layers = []
        for i in range(self.n_layer):
            p = "blk.%d." % i
            if bert:
                L = self.attention_weights(p, ("bq", "bk", "bv", "bo"))
                L["ffn_up_b"] = self.w(p + "ffn_up.bias", [ff])
                L["ffn_down_b"] = self.w(p + "ffn_down.bias", [e])
            else:
                L = {"wqkv": self.w(p + "attn_qkv.weight", [e, e + 2 * kvw]),
                     "wo": self.w(p + "attn_output.weight", [e, e]), "bo": None,
                     "ffn_gate": self.w(p + "ffn_gate.weight", [e, ff])}
            L["ffn_up"] = self.w(p + "ffn_up.weight", [e, ff])
            L["ffn_down"] = self.w(p + "ffn_down.weight", [ff, e])
            for n in ("attn_output_norm", "layer_output_norm"):
                L[n] = self.w(p + n + ".weight", [e])
                L[n + "_b"] = self.w(p + n + ".bias", [e])
            self.layers.append(L)

    def new_cache(self, num, scenario):
        pooling = scenario.get("pooling", "none")
        if pooling not in ("none", "mean", "cls"):
            raise ValueError("pooling %r" % pooling)
        return Batch(num, pooling)

    def decode(self, cache, tokens, pos, seq_ids, want):
        return decode(self, cache.num, cache.pooling, tokens, pos, seq_ids, want)


class Batch:
    """What an encoder keeps between decodes: nothing but the numerics and
    the pooling of the scenario."""

    def __init__(self, num, pooling):
        self.num, self.pooling = num, pooling


def lnorm(m, num, x, w, b):
    return num.add(num.mul(num.layer_norm(x, m.norm_eps), w.values), b.values)


def plus(num, y, b):
    return num.add(y, b.values) if b is not None else y


def decode(m, num, pooling, tokens, pos, seq_ids, want):
    n = len(tokens)
    hd, kvw, e = m.head_dim, m.head_dim * m.n_head_kv, m.n_embd
    g = m.n_head // m.n_head_kv

    x = num.f32(m.tok_embd.values[np.asarray(tokens)])
    x = num.add(x, m.type_embd.values[0])
    if m.pos_embd is not None:
        x = num.add(num.f32(m.pos_embd.values[np.asarray(pos)]), x)
    x = lnorm(m, num, x, m.tok_norm, m.tok_norm_b)

    kq_scale = ref.kq_scale_of(num, hd)
    for L in m.layers:
        if m.arch == "bert":
            q, k, v = family.project(num, L, x)
        else:
            qkv = num.matmul(L["wqkv"], x)
            q, k, v = qkv[:, :e], qkv[:, e:e + kvw], qkv[:, e + kvw:]
        q = q.reshape(n, m.n_head, hd)
        k = k.reshape(n, m.n_head_kv, hd)
        if m.arch == "nomic-bert":
            q = num.rope(q, pos, m.freq_base, m.freq_scale, neox=True)
            k = num.rope(k, pos, m.freq_base, m.freq_scale, neox=True)
        kh = np.repeat(k, g, axis=1)
        vh = np.repeat(v.reshape(n, m.n_head_kv, hd), g, axis=1)
        att = np.empty((n, m.n_head, hd))
        for t in range(n):
            vis = [i for i in range(n) if seq_ids[t][0] in seq_ids[i]]
            scores = num.f32(np.einsum("chd,hd->hc", kh[vis], q[t]))
            probs = num.soft_max(scores, kq_scale)
            att[t] = num.f32(np.einsum("hc,chd->hd", probs, vh[vis]))
        cur = plus(num, num.matmul(L["wo"], att.reshape(n, e)), L["bo"])
        cur = lnorm(m, num, num.add(cur, x), L["attn_output_norm"], L["attn_output_norm_b"])
        if m.arch == "bert":
            f = num.gelu(plus(num, num.matmul(L["ffn_up"], cur), L["ffn_up_b"]))
            f = plus(num, num.matmul(L["ffn_down"], f), L["ffn_down_b"])
        else:
            f = num.mul(num.silu(num.matmul(L["ffn_gate"], cur)), num.matmul(L["ffn_up"], cur))
            f = num.matmul(L["ffn_down"], f)
        x = lnorm(m, num, num.add(f, cur), L["layer_output_norm"], L["layer_output_norm_b"])

    if pooling == "none":
        return x[[t for t in range(n) if want[t]]]
    seqs = []
    for s in seq_ids:
        if s[0] not in seqs:
            seqs.append(s[0])
    rows = []
    for s in seqs:
        mine = [t for t in range(n) if seq_ids[t][0] == s]
        if pooling == "mean":
            w = np.float32(1.0) / np.float32(len(mine))
            rows.append(num.f32(np.sum(num.f32(x[mine] * float(w)), axis=0)))
        else:
            first = [t for t in mine if pos[t] == 0]
            if not first:
                raise ValueError("CLS pooling of sequence %d without a token at position 0" % s)
            rows.append(x[first[-1]])
    return np.array(rows)
