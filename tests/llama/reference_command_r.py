"""Reference forward pass of the command-r architecture: one layer norm per
layer feeding attention and the feed-forward block side by side, per-head
layer norms of queries and keys in models of 64 layers and more, rotary
embedding in adjacent pairs, the token embedding as the output matrix and
the logits multiplied by the logit scale."""

import llama_reference as ref
import reference_blocks as rb


class Model(rb.ArchModel):
    ARCHS = ("command-r",)
    NORM = "ln"
    ROPE = rb.NORMAL

    def read_arch_weights(self):
        e, hd = self.n_embd, self.head_dim
        self.logit_scale = self.get("command-r.logit_scale", required=True)
        self.output_norm = self.w("output_norm.weight", [e])
        self.output = self.tok_embd
        qk_norm = self.n_layer >= 64
        self.layers = []
        for i in range(self.n_layer):
            p = "blk.%d." % i
            self.layers.append(dict(
                attn_norm=self.w(p + "attn_norm.weight", [e]),
                q_norm=self.w(p + "attn_q_norm.weight", [hd, self.n_head]) if qk_norm else None,
                k_norm=self.w(p + "attn_k_norm.weight", [hd, self.n_head_kv]) if qk_norm else None,
                **self.attention_weights(p), **self.ffn_weights(p, "", self.n_ff)))

    def layer(self, num, cache, il, cells, L, x, pos, seq_ids):
        h = self.norm(num, x, L["attn_norm"])
        q = self.heads(num.matmul(L["wq"], h), self.n_head)
        k = self.heads(num.matmul(L["wk"], h), self.n_head_kv)
        v = num.matmul(L["wv"], h)
        if L["q_norm"] is not None:
            # each head over its own values, times its own weight row
            q = self.norm(num, q, L["q_norm"])
            k = self.norm(num, k, L["k_norm"])
        q = self.rope(num, q, pos)
        k = self.rope(num, k, pos)
        att = self.attention(num, cache, il, cells, q, k, v, pos, seq_ids, ref.kq_scale_of(num, self.head_dim))
        attn = num.matmul(L["wo"], att)
        ffn = self.ffn(num, h, L["ffn_up"], L["ffn_down"], "silu", gate=L["ffn_gate"])
        return num.add(num.add(ffn, x), attn)

    def logits(self, num, x):
        out = super().logits(num, x)
        return out if self.logit_scale == 0.0 else rb.scale(num, out, self.logit_scale)
