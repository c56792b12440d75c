"""Reference forward pass of the qwen2 architecture: the llama layer with
query, key and value biases always added, rotary embedding in the NeoX
layout, and an output matrix of its own or the token embedding."""

import llama_reference as ref
import reference_blocks as rb


class Model(rb.ArchModel):
    ARCHS = ("qwen2",)
    NORM = "rms"
    ROPE = rb.NEOX

    def read_arch_weights(self):
        e, kv = self.n_embd, self.n_embd_gqa
        self.output_norm = self.w("output_norm.weight", [e])
        self.output = self.output_matrix(required=False)
        self.layers = []
        for i in range(self.n_layer):
            p = "blk.%d." % i
            L = dict(attn_norm=self.w(p + "attn_norm.weight", [e]), ffn_norm=self.w(p + "ffn_norm.weight", [e]),
                     **self.attention_weights(p), **self.ffn_weights(p, "", self.n_ff))
            L.update(bq=self.w(p + "attn_q.bias", [e]), bk=self.w(p + "attn_k.bias", [kv]),
                     bv=self.w(p + "attn_v.bias", [kv]))
            self.layers.append(L)

    def layer(self, num, cache, il, cells, L, x, pos, seq_ids):
        cur = self.norm(num, x, L["attn_norm"])
        q = self.rope(num, self.heads(self.proj(num, L["wq"], cur, L["bq"]), self.n_head), pos)
        k = self.rope(num, self.heads(self.proj(num, L["wk"], cur, L["bk"]), self.n_head_kv), pos)
        v = self.proj(num, L["wv"], cur, L["bv"])
        att = self.attention(num, cache, il, cells, q, k, v, pos, seq_ids, ref.kq_scale_of(num, self.head_dim))
        ffn_inp = num.add(num.matmul(L["wo"], att), x)
        cur = self.norm(num, ffn_inp, L["ffn_norm"])
        cur = self.ffn(num, cur, L["ffn_up"], L["ffn_down"], "silu", gate=L["ffn_gate"])
        return num.add(cur, ffn_inp)
