"""Reference forward pass of the olmo architecture: layer norms without
weights, query, key and value clamped to the clamp bound when one is set,
rotary embedding in adjacent pairs, and an output matrix of its own or the
token embedding."""

import numpy as np

import llama_reference as ref
import reference_blocks as rb


class Model(rb.ArchModel):
    ARCHS = ("olmo",)
    NORM = "ln"
    ROPE = rb.NORMAL

    def read_arch_weights(self):
        self.clamp = self.get("olmo.attention.clamp_kqv", 0.0)
        self.output_norm = None
        self.output = self.output_matrix(required=False)
        self.layers = [dict(**self.attention_weights("blk.%d." % i), **self.ffn_weights("blk.%d." % i, "", self.n_ff))
                       for i in range(self.n_layer)]

    def clamped(self, x):
        return np.clip(x, -self.clamp, self.clamp) if self.clamp > 0 else x

    def layer(self, num, cache, il, cells, L, x, pos, seq_ids):
        cur = self.norm(num, x)
        q = self.clamped(num.matmul(L["wq"], cur))
        k = self.clamped(num.matmul(L["wk"], cur))
        v = self.clamped(num.matmul(L["wv"], cur))
        q = self.rope(num, self.heads(q, self.n_head), pos)
        k = self.rope(num, self.heads(k, self.n_head_kv), pos)
        att = self.attention(num, cache, il, cells, q, k, v, pos, seq_ids, ref.kq_scale_of(num, self.head_dim))
        ffn_inp = num.add(num.matmul(L["wo"], att), x)
        cur = self.ffn(num, self.norm(num, ffn_inp), L["ffn_up"], L["ffn_down"], "silu", gate=L["ffn_gate"])
        return num.add(cur, ffn_inp)
