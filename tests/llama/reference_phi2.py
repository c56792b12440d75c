"""Reference forward pass of the phi2 architecture: one layer norm with bias
per layer feeding attention and a GELU feed-forward block side by side,
query, key and value from a fused projection or three separate ones (chosen
per layer), rotary embedding of the first n_rot values of each head (NeoX
layout), queries scaled before attention, biases on every projection and on
the logits."""

import llama_reference as ref
import reference_blocks as rb


class Model(rb.ArchModel):
    ARCHS = ("phi2",)
    NORM = "ln"
    ROPE = rb.NEOX

    def read_arch_weights(self):
        e, kv, ff = self.n_embd, self.n_embd_gqa, self.n_ff
        self.output_norm = self.w("output_norm.weight", [e])
        self.output_norm_b = self.w("output_norm.bias", [e])
        self.output = self.w("output.weight", [e, self.n_vocab])
        self.output_b = self.w("output.bias", [self.n_vocab])
        self.layers = []
        for i in range(self.n_layer):
            p = "blk.%d." % i
            L = {
                "attn_norm": self.w(p + "attn_norm.weight", [e]),
                "attn_norm_b": self.w(p + "attn_norm.bias", [e]),
                "wqkv": self.w(p + "attn_qkv.weight", [e, e + 2 * kv], required=False),
            }
            if L["wqkv"] is not None:
                L["bqkv"] = self.w(p + "attn_qkv.bias", [e + 2 * kv])
            else:
                for w, size in (("q", e), ("k", kv), ("v", kv)):
                    L["w" + w] = self.w(p + "attn_%s.weight" % w, [e, size])
                    L["b" + w] = self.w(p + "attn_%s.bias" % w, [size])
            L.update({
                "wo": self.w(p + "attn_output.weight", [e, e]),
                "bo": self.w(p + "attn_output.bias", [e]),
                "ffn_down": self.w(p + "ffn_down.weight", [ff, e]),
                "ffn_down_b": self.w(p + "ffn_down.bias", [e]),
                "ffn_up": self.w(p + "ffn_up.weight", [e, ff]),
                "ffn_up_b": self.w(p + "ffn_up.bias", [ff]),
            })
            self.layers.append(L)

    def layer(self, num, cache, il, cells, L, x, pos, seq_ids):
        e, kv = self.n_embd, self.n_embd_gqa
        attn_in = self.norm(num, x, L["attn_norm"], L["attn_norm_b"])
        if L["wqkv"] is not None:
            qkv = self.proj(num, L["wqkv"], attn_in, L["bqkv"])
            q, k, v = qkv[:, :e], qkv[:, e:e + kv], qkv[:, e + kv:]
        else:
            q, k, v = (self.proj(num, L["w" + w], attn_in, L["b" + w]) for w in "qkv")
        q = rb.scale(num, self.rope(num, self.heads(q, self.n_head), pos), ref.kq_scale_of(num, self.head_dim))
        k = self.rope(num, self.heads(k, self.n_head_kv), pos)
        att = self.attention(num, cache, il, cells, q, k, v, pos, seq_ids, 1.0)
        attn = self.proj(num, L["wo"], att, L["bo"])
        ffn = self.ffn(num, attn_in, L["ffn_up"], L["ffn_down"], "gelu", up_b=L["ffn_up_b"], down_b=L["ffn_down_b"])
        return num.add(num.add(attn, ffn), x)

    def logits(self, num, x):
        return num.add(super().logits(num, x), self.output_b.values)
