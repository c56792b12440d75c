"""Reference forward pass of the persimmon architecture: layer norms with
biases, a fused projection whose rows hold each head's query, key and value
in turn, per-head layer norms of queries and keys with one 64-value weight
and bias for every head, rotary embedding of the first half of each head
(NeoX layout), and a squared-ReLU feed-forward block with biases."""

import numpy as np

import llama_reference as ref
import reference_blocks as rb

QK_NORM = 64  # values of the query and key norm weights, whatever the head size


class Model(rb.ArchModel):
    ARCHS = ("persimmon",)
    NORM = "ln"
    ROPE = rb.NEOX

    def read_arch_weights(self):
        e, ff, hd = self.n_embd, self.n_ff, self.head_dim
        if self.n_head_kv != self.n_head or self.n_rot != hd // 2 or hd % QK_NORM:
            raise rb.FormatError("persimmon needs as many key heads as heads, n_rot = head / 2 and "
                                 "heads of a multiple of 64 values")
        self.output_norm = self.w("output_norm.weight", [e])
        self.output_norm_b = self.w("output_norm.bias", [e])
        self.output = self.w("output.weight", [e, self.n_vocab])
        self.layers = []
        names = [("attn_norm", [e]), ("attn_qkv", [e, 3 * e], [3 * e]), ("attn_output", [e, e], [e]),
                 ("ffn_down", [ff, e], [e]), ("ffn_up", [e, ff], [ff]), ("ffn_norm", [e]),
                 ("attn_q_norm", [QK_NORM]), ("attn_k_norm", [QK_NORM])]
        for i in range(self.n_layer):
            p = "blk.%d." % i
            L = {}
            for name, shape, *bias in names:
                L[name] = self.w(p + name + ".weight", shape)
                L[name + "_b"] = self.w(p + name + ".bias", bias[0] if bias else shape)
            self.layers.append(L)

    def head_norm(self, num, x, w, b):
        """Each head normalised over its values; the 64-value weight and bias
        repeat along the head."""
        reps = self.head_dim // QK_NORM
        y = num.mul(num.layer_norm(x, self.eps), np.tile(w.values, reps))
        return num.add(y, np.tile(b.values, reps))

    def layer(self, num, cache, il, cells, L, x, pos, seq_ids):
        n = len(pos)
        cur = self.norm(num, x, L["attn_norm"], L["attn_norm_b"])
        qkv = self.proj(num, L["attn_qkv"], cur, L["attn_qkv_b"]).reshape(n, self.n_head, 3, self.head_dim)
        q = self.head_norm(num, qkv[:, :, 0], L["attn_q_norm"], L["attn_q_norm_b"])
        k = self.head_norm(num, qkv[:, :, 1], L["attn_k_norm"], L["attn_k_norm_b"])
        q = self.rope(num, q, pos)
        k = self.rope(num, k, pos)
        v = qkv[:, :, 2].reshape(n, self.n_embd)
        att = self.attention(num, cache, il, cells, q, k, v, pos, seq_ids, ref.kq_scale_of(num, self.head_dim))
        ffn_inp = num.add(x, self.proj(num, L["attn_output"], att, L["attn_output_b"]))
        h = self.norm(num, ffn_inp, L["ffn_norm"], L["ffn_norm_b"])
        cur = self.ffn(num, h, L["ffn_up"], L["ffn_down"], "relu_sqr", up_b=L["ffn_up_b"], down_b=L["ffn_down_b"])
        return num.add(cur, ffn_inp)
