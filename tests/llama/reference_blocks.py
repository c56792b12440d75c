"""Shared pieces of the reference forward passes of the modules built on
this one (reference_gemma.py, reference_command_r.py, reference_olmo.py,
reference_qwen.py, reference_qwen2.py, reference_stablelm.py,
reference_plamo.py, reference_phi2.py, reference_persimmon.py): the row
operations those architectures add to llama's (squared ReLU, scaling), both
rotary layouts, the feed-forward block and the frame of one micro-batch.

Written from the models' formulas and the kernels' documented roundings,
like llama_reference.py, whose GGUF reader, numerics and cache they use.
"""

import numpy as np

import llama_reference as ref

FormatError = ref.FormatError

# RoPE layouts: adjacent pairs over the whole row (the angles keep shrinking
# past the rotated count), or element i with i + n_dims/2 over the first
# n_dims values only.
NORMAL, NEOX = "normal", "neox"


def relu_sqr(num, x):
    r = np.maximum(x, 0.0)
    return num.f32(r * r)


def scale(num, x, s):
    """x times s, a single-precision factor."""
    return num.f32(x * (float(np.float32(s)) if num.e["f32"] else s))


class ArchModel(ref.Model):
    """One architecture's file: hyperparameters and weights, and the frame of
    a micro-batch. A subclass names its architecture in ARCHS, sets NORM
    ("ln": layer norm with the "layer_norm_epsilon" key, or "rms") and ROPE
    (NORMAL or NEOX), reads its weights but the token embedding in
    read_arch_weights() and computes a layer in layer(); embed() and logits()
    are the plain ones unless it says otherwise."""

    NORM = "rms"
    ROPE = NEOX
    output_norm_b = None

    def norm_kind(self):
        return "layer" if self.NORM == "ln" else "rms"

    def read_hparams(self, a):
        super().read_hparams(a)
        self.eps = self.norm_eps if self.NORM == "ln" else self.rms_eps

    def read_head_sizes(self, a):
        """The head sizes of the keys and values, which must agree, and any
        rotation count: the attention has a width of its own."""
        head = self.n_embd // self.n_head
        self.n_rot = self.get(a + "rope.dimension_count", head)
        self.head_k = self.get(a + "attention.key_length", head)
        self.head_dim = self.get(a + "attention.value_length", head)
        if self.head_k != self.head_dim:
            raise FormatError("key and value heads of %d and %d values" % (self.head_k, self.head_dim))
        self.n_embd_gqa = self.head_dim * self.n_head_kv

    def read_weights(self, a):
        self.tok_embd = self.w("token_embd.weight", [self.n_embd, self.n_vocab])
        self.read_arch_weights()

    def output_matrix(self, required):
        """The file's output matrix, or else the token embedding."""
        out = self.w("output.weight", [self.n_embd, self.n_vocab], required)
        return self.tok_embd if out is None else out

    # ------------------------------------------------------ the blocks --

    def norm(self, num, x, w=None, b=None):
        """The architecture's normalisation of rows, times w, plus b."""
        y = num.layer_norm(x, self.eps) if self.NORM == "ln" else num.rms_norm(x, self.eps)
        if w is not None:
            y = num.mul(y, w.values)
        if b is not None:
            y = num.add(y, b.values)
        return y

    @staticmethod
    def proj(num, w, x, b=None):
        y = num.matmul(w, x)
        return y if b is None else num.add(y, b.values)

    @staticmethod
    def ffn(num, x, up, down, act, gate=None, up_b=None, down_b=None):
        """down(act(gate x) * up x), or down(act(up x)) without a gate."""
        u = ArchModel.proj(num, up, x, up_b)
        a = num.matmul(gate, x) if gate is not None else u
        a = {"silu": num.silu, "gelu": num.gelu, "relu_sqr": lambda v: relu_sqr(num, v)}[act](a)
        if gate is not None:
            a = num.mul(a, u)
        return ArchModel.proj(num, down, a, down_b)

    def heads(self, x, n):
        return x.reshape(x.shape[0], n, self.head_dim)

    def rope(self, num, x, pos, n_dims=None):
        return num.rope(x, pos, self.freq_base, self.freq_scale, neox=self.ROPE == NEOX,
                        n_dims=self.n_rot if n_dims is None else n_dims)

    def shift_keys(self, num, k, deltas):
        """The cache's K-shift: cached keys rotated by their position change
        over the dimensions the architecture rotates."""
        return self.rope(num, k, deltas, self.rotated_dims())

    def rotated_dims(self):
        return self.n_rot

    def attention(self, num, cache, il, cells, q, k, v, pos, seq_ids, kq_scale):
        """q (tokens, n_head, head) and k (tokens, n_head_kv, head) after RoPE,
        v rows of n_head_kv heads; returns the attention rows, heads joined."""
        return ref.attend(self, cache, il, cells, q, k, self.heads(v, self.n_head_kv), pos, seq_ids, kq_scale)

    # ------------------------------------------------------- the frame --

    def embed(self, num, tokens):
        return num.f32(self.tok_embd.values[np.asarray(tokens)])

    def logits(self, num, x):
        return num.matmul(self.output, self.norm(num, x, self.output_norm, self.output_norm_b))

    def decode(self, cache, tokens, pos, seq_ids, want):
        """One micro-batch through the cache; the logits rows (float64) of the
        tokens whose flag is set. Rows are dropped only at the end: every step
        after the last attention works row by row."""
        num = cache.num
        cells = ref.place(cache, tokens, pos, seq_ids)
        x = self.embed(num, tokens)
        for il, L in enumerate(self.layers):
            x = self.layer(num, cache, il, cells, L, x, pos, seq_ids)
        rows = [t for t in range(len(tokens)) if want[t]]
        if not rows:
            return np.zeros((0, self.n_vocab))
        return self.logits(num, x[rows])
