"""Reference forward pass of the plamo architecture: one RMS norm per layer
feeding attention and the feed-forward block side by side, rotary embedding
of the whole head in adjacent pairs, no biases."""

import reference_blocks as rb


class Model(rb.ArchModel):
    ARCH = "plamo"
    NORM = "rms"
    ROPE = rb.NORMAL

    def read_weights(self):
        e, kv, ff = self.n_embd, self.n_embd_gqa, self.n_ff
        self.output_norm = self.tensor("output_norm.weight", [e])
        self.output = self.tensor("output.weight", [e, self.n_vocab])
        self.layers = []
        for i in range(self.n_layer):
            p = "blk.%d." % i
            self.layers.append({
                "attn_norm": self.tensor(p + "attn_norm.weight", [e]),
                "wq": self.tensor(p + "attn_q.weight", [e, e]),
                "wk": self.tensor(p + "attn_k.weight", [e, kv]),
                "wv": self.tensor(p + "attn_v.weight", [e, kv]),
                "wo": self.tensor(p + "attn_output.weight", [e, e]),
                "ffn_gate": self.tensor(p + "ffn_gate.weight", [e, ff]),
                "ffn_down": self.tensor(p + "ffn_down.weight", [ff, e]),
                "ffn_up": self.tensor(p + "ffn_up.weight", [e, ff]),
            })

    def layer(self, num, cache, il, cells, L, x, pos, seq_ids):
        attn_in = self.norm(num, x, L["attn_norm"])
        q = self.rope(num, self.heads(num.matmul(L["wq"], attn_in), self.n_head), pos, self.head_dim)
        k = self.rope(num, self.heads(num.matmul(L["wk"], attn_in), self.n_head_kv), pos, self.head_dim)
        v = num.matmul(L["wv"], attn_in)
        att = self.attention(num, cache, il, cells, q, k, v, pos, seq_ids, rb.inv_sqrt(num, self.head_dim))
        attn = num.matmul(L["wo"], att)
        ffn = self.ffn(num, attn_in, L["ffn_up"], L["ffn_down"], "silu", gate=L["ffn_gate"])
        return num.add(num.add(ffn, attn), x)
