"""Reference forward pass of the stablelm architecture: layer norms with
biases, optional query, key and value biases, optional per-head layer norms
of queries and keys, rotary embedding of the first n_rot values of each head
(NeoX layout), and, when a layer has no FFN norm, the feed-forward block fed
the attention's normalised input (a parallel block)."""

import llama_reference as ref
import reference_blocks as rb


class Model(rb.ArchModel):
    ARCHS = ("stablelm",)
    NORM = "ln"
    ROPE = rb.NEOX

    def read_arch_weights(self):
        e, hd = self.n_embd, self.head_dim
        self.output_norm_b = self.w("output_norm.bias", [e])
        self.output_norm = self.w("output_norm.weight", [e])
        self.output = self.output_matrix(required=True)
        self.layers = []
        for i in range(self.n_layer):
            p = "blk.%d." % i

            def optional(name, shape):
                return self.w(p + name, shape, required=False)

            self.layers.append(dict(
                attn_norm=self.w(p + "attn_norm.weight", [e]),
                attn_norm_b=self.w(p + "attn_norm.bias", [e]),
                q_norm=optional("attn_q_norm.weight", [hd, self.n_head]),
                k_norm=optional("attn_k_norm.weight", [hd, self.n_head_kv]),
                ffn_norm=optional("ffn_norm.weight", [e]), ffn_norm_b=optional("ffn_norm.bias", [e]),
                **self.attention_weights(p, ("bq", "bk", "bv")), **self.ffn_weights(p, "", self.n_ff)))

    def layer(self, num, cache, il, cells, L, x, pos, seq_ids):
        attn_in = self.norm(num, x, L["attn_norm"], L["attn_norm_b"])
        q = self.heads(self.proj(num, L["wq"], attn_in, L["bq"]), self.n_head)
        k = self.heads(self.proj(num, L["wk"], attn_in, L["bk"]), self.n_head_kv)
        v = self.proj(num, L["wv"], attn_in, L["bv"])
        if L["q_norm"] is not None:
            q = self.norm(num, q, L["q_norm"])
        if L["k_norm"] is not None:
            k = self.norm(num, k, L["k_norm"])
        q = self.rope(num, q, pos)
        k = self.rope(num, k, pos)
        att = self.attention(num, cache, il, cells, q, k, v, pos, seq_ids, ref.kq_scale_of(num, self.head_dim))
        ffn_inp = num.add(num.matmul(L["wo"], att), x)
        h = attn_in if L["ffn_norm"] is None else self.norm(num, ffn_inp, L["ffn_norm"], L["ffn_norm_b"])
        cur = self.ffn(num, h, L["ffn_up"], L["ffn_down"], "silu", gate=L["ffn_gate"])
        return num.add(cur, ffn_inp)
