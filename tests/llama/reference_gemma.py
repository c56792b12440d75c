"""Reference forward pass of the gemma architecture: input embeddings scaled
by sqrt(n_embd), RMS-normalised layers whose rotary embedding turns the whole
key head whatever the rotation count says, queries scaled before attention,
a GELU feed-forward block, and the token embedding as the output matrix."""

import numpy as np

import llama_reference as ref
import reference_blocks as rb


class Model(rb.ArchModel):
    ARCHS = ("gemma",)
    NORM = "rms"
    ROPE = rb.NEOX

    def read_arch_weights(self):
        e, hq, kv, ff = self.n_embd, self.head_k * self.n_head, self.n_embd_gqa, self.n_ff
        self.output_norm = self.w("output_norm.weight", [e])
        self.output = self.tok_embd
        self.layers = []
        for i in range(self.n_layer):
            p = "blk.%d." % i
            self.layers.append({
                "attn_norm": self.w(p + "attn_norm.weight", [e]),
                "wq": self.w(p + "attn_q.weight", [e, hq]),
                "wk": self.w(p + "attn_k.weight", [e, kv]),
                "wv": self.w(p + "attn_v.weight", [e, kv]),
                "wo": self.w(p + "attn_output.weight", [hq, e]),
                "ffn_norm": self.w(p + "ffn_norm.weight", [e]),
                "ffn_gate": self.w(p + "ffn_gate.weight", [e, ff]),
                "ffn_up": self.w(p + "ffn_up.weight", [e, ff]),
                "ffn_down": self.w(p + "ffn_down.weight", [ff, e]),
            })

    def rotated_dims(self):
        return self.head_k

    def embed(self, num, tokens):
        return rb.scale(num, super().embed(num, tokens), np.sqrt(np.float32(self.n_embd)))

    def layer(self, num, cache, il, cells, L, x, pos, seq_ids):
        cur = self.norm(num, x, L["attn_norm"])
        q = self.rope(num, self.heads(num.matmul(L["wq"], cur), self.n_head), pos, self.head_k)
        q = rb.scale(num, q, ref.kq_scale_of(num, self.head_k))
        k = self.rope(num, self.heads(num.matmul(L["wk"], cur), self.n_head_kv), pos, self.head_k)
        v = num.matmul(L["wv"], cur)
        att = self.attention(num, cache, il, cells, q, k, v, pos, seq_ids, 1.0)
        sa = num.add(num.matmul(L["wo"], att), x)
        cur = self.norm(num, sa, L["ffn_norm"])
        return num.add(self.ffn(num, cur, L["ffn_up"], L["ffn_down"], "gelu", gate=L["ffn_gate"]), sa)
