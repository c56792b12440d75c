"""Reference forward pass of the stablelm architecture: layer norms with
biases, optional query, key and value biases, optional per-head layer norms
of queries and keys, rotary embedding of the first n_rot values of each head
(NeoX layout), and, when a layer has no FFN norm, the feed-forward block fed
the attention's normalised input (a parallel block)."""

import reference_blocks as rb


class Model(rb.ArchModel):
    ARCH = "stablelm"
    NORM = "ln"
    ROPE = rb.NEOX

    def read_weights(self):
        e, kv, ff, hd = self.n_embd, self.n_embd_gqa, self.n_ff, self.head_dim
        self.output_norm_b = self.tensor("output_norm.bias", [e])
        self.output_norm = self.tensor("output_norm.weight", [e])
        self.output = self.tensor("output.weight", [e, self.n_vocab])
        self.layers = []
        for i in range(self.n_layer):
            p = "blk.%d." % i
            self.layers.append({
                "attn_norm": self.tensor(p + "attn_norm.weight", [e]),
                "attn_norm_b": self.tensor(p + "attn_norm.bias", [e]),
                "wq": self.tensor(p + "attn_q.weight", [e, e]),
                "wk": self.tensor(p + "attn_k.weight", [e, kv]),
                "wv": self.tensor(p + "attn_v.weight", [e, kv]),
                "wo": self.tensor(p + "attn_output.weight", [e, e]),
                "bq": self.tensor(p + "attn_q.bias", [e], required=False),
                "bk": self.tensor(p + "attn_k.bias", [kv], required=False),
                "bv": self.tensor(p + "attn_v.bias", [kv], required=False),
                "q_norm": self.tensor(p + "attn_q_norm.weight", [hd, self.n_head], required=False),
                "k_norm": self.tensor(p + "attn_k_norm.weight", [hd, self.n_head_kv], required=False),
                "ffn_norm": self.tensor(p + "ffn_norm.weight", [e], required=False),
                "ffn_norm_b": self.tensor(p + "ffn_norm.bias", [e], required=False),
                "ffn_gate": self.tensor(p + "ffn_gate.weight", [e, ff]),
                "ffn_down": self.tensor(p + "ffn_down.weight", [ff, e]),
                "ffn_up": self.tensor(p + "ffn_up.weight", [e, ff]),
            })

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
        att = self.attention(num, cache, il, cells, q, k, v, pos, seq_ids, rb.inv_sqrt(num, self.head_dim))
        ffn_inp = num.add(num.matmul(L["wo"], att), x)
        h = attn_in if L["ffn_norm"] is None else self.norm(num, ffn_inp, L["ffn_norm"], L["ffn_norm_b"])
        cur = self.ffn(num, h, L["ffn_up"], L["ffn_down"], "silu", gate=L["ffn_gate"])
        return num.add(cur, ffn_inp)
