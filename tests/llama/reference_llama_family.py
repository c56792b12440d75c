"""Reference forward pass of the LLaMA-family architectures refact, minicpm,
baichuan, xverse, orion and internlm2, for llama_reference.py (which reads
the files, keeps the cache and runs the scenarios).

Written from the models' formulas: pre-norm decoder layers, attention over
the cache, a gated SiLU feed-forward block, with per architecture

  refact     no rotation; ALiBi bias (maximum 8) on the attention scores;
             biases in the file are not used; the output matrix may be the
             token embedding
  minicpm    embeddings times 12, both residual branches times
             1.4 / sqrt(n_layer), the final norm's output times
             256 / n_embd, logits from the token embedding; attention
             biases when the file has them
  baichuan   32 layers (the 7B form): RoPE; 40 layers (the 13B form): no
             rotation, ALiBi (maximum 8), and the cached keys hold no
             position, so a cache shift only moves the cells' positions
  xverse, internlm2
             the plain skeleton (RoPE, RMS norms, no biases)
  orion      layer norms with weight and bias instead of RMS norms

The ALiBi bias of head h over a cell at position p is slope(h) * p with
slope(h) = m0^(h+1) for h < n = 2^floor(log2(n_head)), else
m1^(2 (h - n) + 1), m0 = 2^(-max_bias / n), m1 = 2^(-max_bias / 2 / n),
each evaluated as one single-precision exp2 of a single-precision product.
"""

import numpy as np

import llama_reference as ref


class Model(ref.Model):
    ARCHS = ("refact", "minicpm", "baichuan", "xverse", "orion", "internlm2")

    def norm_kind(self):
        return "layer" if self.arch == "orion" else "rms"

    def read_hparams(self, a):
        super().read_hparams(a)
        self.rotate = True
        self.max_alibi_bias = 0.0
        if self.arch == "refact":
            self.rotate, self.max_alibi_bias = False, 8.0
        elif self.arch == "baichuan":
            if self.n_layer == 40:
                self.rotate, self.max_alibi_bias = False, 8.0
                if self.n_head_kv != self.n_head:
                    raise ref.FormatError("the 40-layer baichuan form needs as many key heads as heads")
            elif self.n_layer != 32:
                raise ref.FormatError("baichuan with %d layers has no forward pass" % self.n_layer)
        if self.n_expert:
            raise ref.FormatError("%s has no mixture-of-experts path" % self.arch)

    def read_weights(self, a):
        e = self.n_embd
        orion = self.arch == "orion"
        self.tok_embd = self.w("token_embd.weight", [e, self.n_vocab])
        self.output_norm = self.w("output_norm.weight", [e])
        self.output_norm_b = self.w("output_norm.bias", [e]) if orion else None
        if self.arch == "minicpm":
            self.output = self.tok_embd
        else:
            tied = self.arch == "refact"
            self.output = self.w("output.weight", [e, self.n_vocab], required=not tied) or self.tok_embd
        biases = ("bq", "bk", "bv", "bo") if self.arch == "minicpm" else ()
        self.layers = []
        for i in range(self.n_layer):
            p = "blk.%d." % i
            L = {"attn_norm": self.w(p + "attn_norm.weight", [e]),
                 "attn_norm_b": self.w(p + "attn_norm.bias", [e]) if orion else None,
                 "ffn_norm": self.w(p + "ffn_norm.weight", [e]),
                 "ffn_norm_b": self.w(p + "ffn_norm.bias", [e]) if orion else None}
            L.update(self.attention_weights(p, biases))
            L.update(self.ffn_weights(p, "", self.n_ff))
            self.layers.append(L)

    def shift_keys(self, num, k, deltas):
        return super().shift_keys(num, k, deltas) if self.rotate else None

    def decode(self, cache, tokens, pos, seq_ids, want):
        return decode(self, cache, tokens, pos, seq_ids, want)


def norm(m, num, x, w, b=None):
    """The architecture's norm of the rows of x, times w, plus b."""
    if m.norm_kind() == "layer":
        y = num.mul(num.layer_norm(x, m.norm_eps), w.values)
    else:
        y = num.mul(num.rms_norm(x, m.rms_eps), w.values)
    return num.add(y, b.values) if b is not None else y


def alibi_slopes(n_head, max_bias):
    n = 1 << int(np.floor(np.log2(n_head)))
    e0 = np.float32(-max_bias / n)
    e1 = np.float32(-(max_bias * 0.5) / n)
    h = np.arange(n_head)
    expo = np.where(h < n, np.float32(h + 1) * e0, np.float32(2 * h - 2 * n + 1) * e1).astype(np.float32)
    return np.exp2(expo.astype(np.float64)).astype(np.float32)


def alibi(m):
    """The bias function of ref.attend: slope(h) * cell position, or None."""
    if m.max_alibi_bias <= 0:
        return None
    slopes = alibi_slopes(m.n_head, m.max_alibi_bias)
    return lambda cell_pos: (slopes[:, None] * cell_pos.astype(np.float32)[None, :]).astype(np.float64)


def project(num, L, cur):
    """Q, K and V of the rows cur, with the biases the layer has."""
    out = []
    for w, b in (("wq", "bq"), ("wk", "bk"), ("wv", "bv")):
        y = num.matmul(L[w], cur)
        out.append(num.add(y, L[b].values) if L[b] is not None else y)
    return out


def decode(m, cache, tokens, pos, seq_ids, want):
    num = cache.num
    n = len(tokens)
    hd = m.head_dim
    cells = ref.place(cache, tokens, pos, seq_ids)
    minicpm = m.arch == "minicpm"
    # minicpm's residual branch scale: the float 1.4 over sqrt(n_layer) as a float
    branch = float(np.float32(1.4) / np.sqrt(np.float32(m.n_layer)))

    x = num.f32(m.tok_embd.values[np.asarray(tokens)])
    if minicpm:
        x = num.mul(x, 12.0)
    kq_scale = ref.kq_scale_of(num, hd)
    bias = alibi(m)
    for il, L in enumerate(m.layers):
        cur = norm(m, num, x, L["attn_norm"], L["attn_norm_b"])
        q, k, v = project(num, L, cur)
        q = q.reshape(n, m.n_head, hd)
        k = k.reshape(n, m.n_head_kv, hd)
        if m.rotate:
            q = num.rope(q, pos, m.freq_base, m.freq_scale)
            k = num.rope(k, pos, m.freq_base, m.freq_scale)
        att = ref.attend(m, cache, il, cells, q, k, v.reshape(n, m.n_head_kv, hd), pos, seq_ids, kq_scale,
                         bias=bias)
        cur = num.matmul(L["wo"], att)
        if L["bo"] is not None:
            cur = num.add(cur, L["bo"].values)
        if minicpm:
            cur = num.mul(cur, branch)
        ffn_inp = num.add(cur, x)

        cur = ref.ffn(num, L, norm(m, num, ffn_inp, L["ffn_norm"], L["ffn_norm_b"]))
        if minicpm:
            cur = num.mul(cur, branch)
        x = num.add(cur, ffn_inp)

    rows = [t for t in range(n) if want[t]]
    if not rows:
        return np.zeros((0, m.n_vocab))
    out = norm(m, num, x[rows], m.output_norm, m.output_norm_b)
    if minicpm:
        out = num.mul(out, float(np.float32(256.0) / np.float32(m.n_embd)))
    return num.matmul(m.output, out)
