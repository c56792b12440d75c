"""Reference forward pass of the plamo architecture: one RMS norm per layer
feeding attention and the feed-forward block side by side, rotary embedding
of the whole head in adjacent pairs, no biases."""

import llama_reference as ref
import reference_blocks as rb


class Model(rb.ArchModel):
    ARCHS = ("plamo",)
    NORM = "rms"
    ROPE = rb.NORMAL

    def read_arch_weights(self):
        self.output_norm = self.w("output_norm.weight", [self.n_embd])
        self.output = self.output_matrix(required=True)
        self.layers = [dict(attn_norm=self.w("blk.%d.attn_norm.weight" % i, [self.n_embd]),
                            **self.attention_weights("blk.%d." % i), **self.ffn_weights("blk.%d." % i, "", self.n_ff))
                       for i in range(self.n_layer)]

    def layer(self, num, cache, il, cells, L, x, pos, seq_ids):
        attn_in = self.norm(num, x, L["attn_norm"])
        q = self.rope(num, self.heads(num.matmul(L["wq"], attn_in), self.n_head), pos, self.head_dim)
        k = self.rope(num, self.heads(num.matmul(L["wk"], attn_in), self.n_head_kv), pos, self.head_dim)
        v = num.matmul(L["wv"], attn_in)
        att = self.attention(num, cache, il, cells, q, k, v, pos, seq_ids, ref.kq_scale_of(num, self.head_dim))
        attn = num.matmul(L["wo"], att)
        ffn = self.ffn(num, attn_in, L["ffn_up"], L["ffn_down"], "silu", gate=L["ffn_gate"])
        return num.add(num.add(ffn, attn), x)
