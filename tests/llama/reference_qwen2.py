"""Reference forward pass of the qwen2 architecture: the llama layer with
query, key and value biases always added, rotary embedding in the NeoX
layout, and an output matrix of its own or the token embedding."""

import reference_blocks as rb


class Model(rb.ArchModel):
    ARCH = "qwen2"
    NORM = "rms"
    ROPE = rb.NEOX

    def read_weights(self):
        e, kv, ff = self.n_embd, self.n_embd_gqa, self.n_ff
        self.output_norm = self.tensor("output_norm.weight", [e])
        out = self.tensor("output.weight", [e, self.n_vocab], required=False)
        self.output = self.tok_embd if out is None else out
        self.layers = []
        for i in range(self.n_layer):
            p = "blk.%d." % i
            self.layers.append({
                "attn_norm": self.tensor(p + "attn_norm.weight", [e]),
                "wq": self.tensor(p + "attn_q.weight", [e, e]),
                "wk": self.tensor(p + "attn_k.weight", [e, kv]),
                "wv": self.tensor(p + "attn_v.weight", [e, kv]),
                "wo": self.tensor(p + "attn_output.weight", [e, e]),
                "bq": self.tensor(p + "attn_q.bias", [e]),
                "bk": self.tensor(p + "attn_k.bias", [kv]),
                "bv": self.tensor(p + "attn_v.bias", [kv]),
                "ffn_norm": self.tensor(p + "ffn_norm.weight", [e]),
                "ffn_gate": self.tensor(p + "ffn_gate.weight", [e, ff]),
                "ffn_down": self.tensor(p + "ffn_down.weight", [ff, e]),
                "ffn_up": self.tensor(p + "ffn_up.weight", [e, ff]),
            })

    def layer(self, num, cache, il, cells, L, x, pos, seq_ids):
        cur = self.norm(num, x, L["attn_norm"])
        q = self.rope(num, self.heads(self.proj(num, L["wq"], cur, L["bq"]), self.n_head), pos)
        k = self.rope(num, self.heads(self.proj(num, L["wk"], cur, L["bk"]), self.n_head_kv), pos)
        v = self.proj(num, L["wv"], cur, L["bv"])
        att = self.attention(num, cache, il, cells, q, k, v, pos, seq_ids, rb.inv_sqrt(num, self.head_dim))
        ffn_inp = num.add(num.matmul(L["wo"], att), x)
        cur = self.norm(num, ffn_inp, L["ffn_norm"])
        cur = self.ffn(num, cur, L["ffn_up"], L["ffn_down"], "silu", gate=L["ffn_gate"])
        return num.add(cur, ffn_inp)
