"""Reference forward pass of the qwen architecture: RMS-normalised layers
with one fused query-key-value projection and its bias, rotary embedding in
the NeoX layout, and a feed-forward block half as wide as the file's
feed-forward length."""

import llama_reference as ref
import reference_blocks as rb


class Model(rb.ArchModel):
    ARCHS = ("qwen",)
    NORM = "rms"
    ROPE = rb.NEOX

    def read_arch_weights(self):
        e = self.n_embd
        if self.n_embd_gqa != e:
            raise rb.FormatError("the fused projection holds keys of n_embd values")
        self.output_norm = self.w("output_norm.weight", [e])
        self.output = self.output_matrix(required=True)
        self.layers = []
        for i in range(self.n_layer):
            p = "blk.%d." % i
            self.layers.append(dict(
                attn_norm=self.w(p + "attn_norm.weight", [e]),
                wqkv=self.w(p + "attn_qkv.weight", [e, 3 * e]),
                bqkv=self.w(p + "attn_qkv.bias", [3 * e]),
                wo=self.w(p + "attn_output.weight", [e, e]),
                ffn_norm=self.w(p + "ffn_norm.weight", [e]),
                **self.ffn_weights(p, "", self.n_ff // 2)))

    def layer(self, num, cache, il, cells, L, x, pos, seq_ids):
        e = self.n_embd
        qkv = self.proj(num, L["wqkv"], self.norm(num, x, L["attn_norm"]), L["bqkv"])
        q = self.rope(num, self.heads(qkv[:, :e], self.n_head), pos)
        k = self.rope(num, self.heads(qkv[:, e:2 * e], self.n_head_kv), pos)
        att = self.attention(num, cache, il, cells, q, k, qkv[:, 2 * e:], pos, seq_ids,
                             ref.kq_scale_of(num, self.head_dim))
        ffn_inp = num.add(num.matmul(L["wo"], att), x)
        cur = self.norm(num, ffn_inp, L["ffn_norm"])
        cur = self.ffn(num, cur, L["ffn_up"], L["ffn_down"], "silu", gate=L["ffn_gate"])
        return num.add(cur, ffn_inp)
