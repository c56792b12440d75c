"""Shared pieces of the reference forward passes that llama_reference.py
hands to the family modules (reference_*.py): the model record read from the
file, the row operations those architectures add to llama's (layer norm,
GELU, squared ReLU, scaling, clamping), both rotary layouts, the
feed-forward block and the frame of one micro-batch.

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

_GELU = []


def _gelu_table():
    """The kernels' GELU table indexed by half bit pattern: the tanh form in
    single precision (x*x, then one fused multiply-add), rounded to half."""
    if not _GELU:
        x = ref._half_bits().astype(np.float32)
        with np.errstate(over="ignore", invalid="ignore"):
            xx = (x * x).astype(np.float32)
            t = (xx.astype(np.float64) * np.float64(np.float32(0.044715)) + 1.0).astype(np.float32)
            u = ((x * np.float32(0.7978846)).astype(np.float32) * t).astype(np.float32)
            g = ((np.tanh(u) + np.float32(1.0)).astype(np.float32) * (x * np.float32(0.5))).astype(np.float32)
        _GELU.append(ref._to_half(g).astype(np.float64))
    return _GELU[0]


def gelu(num, x):
    """GELU (tanh form): 0 at and below -10, x at and above 10, else the
    table value of the half-rounded input."""
    if not num.e["gelu_table"]:
        return num.f32(0.5 * x * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (x + 0.044715 * x ** 3))))
    x32 = x.astype(np.float32)
    y = _gelu_table()[ref._to_half(x32).view(np.uint16)]
    y = np.where(x32 >= 10.0, x32.astype(np.float64), y)
    return np.where(x32 <= -10.0, 0.0, y)


def relu_sqr(num, x):
    r = np.maximum(x, 0.0)
    return num.f32(r * r)


def scale(num, x, s):
    """x times s, a single-precision factor."""
    return num.f32(x * (float(np.float32(s)) if num.e["f32"] else s))


def inv_sqrt(num, n):
    """1 / sqrt(n) computed in single precision, as the graphs do."""
    return float(np.float32(1.0) / np.sqrt(np.float32(n))) if num.e["f32"] else 1.0 / np.sqrt(n)


def layer_norm(num, x, eps):
    """Rows (last axis) centred and scaled to unit variance: the mean and the
    variance from double sums of single-precision values, the rest single."""
    if not num.e["f32"]:
        d = x - x.mean(axis=-1, keepdims=True)
        return d / np.sqrt((d * d).mean(axis=-1, keepdims=True) + eps)
    n = x.shape[-1]
    x32 = x.astype(np.float32)
    mean = (x32.astype(np.float64).sum(axis=-1, keepdims=True) / n).astype(np.float32)
    d = (x32 - mean).astype(np.float32)
    var = ((d * d).astype(np.float64).sum(axis=-1, keepdims=True) / n).astype(np.float32)
    s = (np.float32(1.0) / np.sqrt(var + np.float32(eps))).astype(np.float32)
    return (d * s).astype(np.float64)


def rotate(num, x, pos, n_dims, layout, freq_base, freq_scale):
    """x (tokens, heads, row) rotated by the tokens' positions in a layout."""
    row = x.shape[-1]
    out = x.copy()
    if layout == NEOX:
        half = n_dims // 2
        cos, sin = num.rope_cos_sin(pos, n_dims, freq_base, freq_scale)
        c, s = cos[:, None, :], sin[:, None, :]
        x0, x1 = x[..., :half], x[..., half:n_dims]
        out[..., :half] = x0 * c - x1 * s
        out[..., half:n_dims] = x0 * s + x1 * c
    else:
        cos, sin = num.rope_cos_sin(pos, n_dims, freq_base, freq_scale, n_pairs=row // 2)
        c, s = cos[:, None, :], sin[:, None, :]
        x0, x1 = x[..., 0::2], x[..., 1::2]
        out[..., 0::2] = x0 * c - x1 * s
        out[..., 1::2] = x0 * s + x1 * c
    return num.f32(out)


class ArchModel(ref.Model):
    """One architecture's file: hyperparameters and weights, and the frame of
    a micro-batch. A subclass sets ARCH, NORM ("ln": layer norm with the
    "layer_norm_epsilon" key, or "rms"), ROPE (NORMAL or NEOX), reads its
    weights in read_weights() and computes a layer in layer(); embed() and
    logits() are the plain ones unless it says otherwise."""

    ARCH = None
    NORM = "rms"
    ROPE = NEOX

    def __init__(self, path):
        self.files = ref.open_model_files(path)
        self.kv = self.files[0].kv
        if self.get("general.architecture", required=True) != self.ARCH:
            raise FormatError("not a %s model" % self.ARCH)
        a = self.ARCH + "."
        self.n_embd = self.get(a + "embedding_length", required=True)
        self.n_ff = self.get(a + "feed_forward_length", required=True)
        self.n_head = self.get(a + "attention.head_count", required=True)
        self.n_head_kv = self.get(a + "attention.head_count_kv", self.n_head)
        self.n_layer = self.get(a + "block_count", required=True)
        eps_key = "attention.layer_norm_epsilon" if self.NORM == "ln" else "attention.layer_norm_rms_epsilon"
        self.eps = self.get(a + eps_key, required=True)
        self.freq_base = self.get(a + "rope.freq_base", 10000.0)
        if self.get(a + "rope.scaling.type", "linear") not in ("none", "linear"):
            raise FormatError("RoPE scaling other than none or linear is not computed by the reference")
        factor = self.get(a + "rope.scaling.factor", 0.0)
        self.freq_scale = 1.0 if factor == 0.0 else float(np.float32(1.0 / np.float32(factor)))
        if self.n_head <= 0 or self.n_head_kv <= 0 or self.n_head % self.n_head_kv:
            raise FormatError("head counts %d / %d" % (self.n_head, self.n_head_kv))
        head = self.n_embd // self.n_head
        self.n_rot = self.get(a + "rope.dimension_count", head)
        self.head_k = self.get(a + "attention.key_length", head)
        self.head_dim = self.get(a + "attention.value_length", head)
        if self.head_k != self.head_dim:
            raise FormatError("key and value heads of %d and %d values" % (self.head_k, self.head_dim))
        self.n_vocab = self.get(a + "vocab_size", None)
        if self.n_vocab is None:
            self.n_vocab = len(self.get("tokenizer.ggml.tokens", required=True))
        self.n_embd_gqa = self.head_dim * self.n_head_kv
        self.tok_embd = self.tensor("token_embd.weight", [self.n_embd, self.n_vocab])
        self.output_norm_b = None
        self.read_weights()

    def get(self, key, default=None, required=False):
        if key in self.kv:
            return self.kv[key][1]
        if required:
            raise FormatError("key not found in model: " + key)
        return default

    def tensor(self, name, shape, required=True):
        w = self.weight(name, required)
        return None if w is None else self.check(w, shape)

    def output_matrix(self, required):
        """The file's output matrix, or else the token embedding."""
        out = self.tensor("output.weight", [self.n_embd, self.n_vocab], required)
        return self.tok_embd if out is None else out

    def attention_weights(self, p):
        """The Q, K, V and output matrices of the layer of prefix p."""
        e, kv = self.n_embd, self.n_embd_gqa
        return {"wq": self.tensor(p + "attn_q.weight", [e, e]), "wk": self.tensor(p + "attn_k.weight", [e, kv]),
                "wv": self.tensor(p + "attn_v.weight", [e, kv]), "wo": self.tensor(p + "attn_output.weight", [e, e])}

    def gated_ffn_weights(self, p, ff=None):
        """The gate, down and up matrices of a gated feed-forward block."""
        e, ff = self.n_embd, self.n_ff if ff is None else ff
        return {"ffn_gate": self.tensor(p + "ffn_gate.weight", [e, ff]),
                "ffn_down": self.tensor(p + "ffn_down.weight", [ff, e]),
                "ffn_up": self.tensor(p + "ffn_up.weight", [e, ff])}

    # ------------------------------------------------------ the blocks --

    def norm(self, num, x, w=None, b=None):
        """The architecture's normalisation of rows, times w, plus b."""
        y = layer_norm(num, x, self.eps) if self.NORM == "ln" else num.rms_norm(x, self.eps)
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
        a = {"silu": num.silu, "gelu": lambda v: gelu(num, v), "relu_sqr": lambda v: relu_sqr(num, v)}[act](a)
        if gate is not None:
            a = num.mul(a, u)
        return ArchModel.proj(num, down, a, down_b)

    def heads(self, x, n):
        return x.reshape(x.shape[0], n, self.head_dim)

    def rope(self, num, x, pos, n_dims=None):
        return rotate(num, x, pos, self.n_rot if n_dims is None else n_dims, self.ROPE, self.freq_base,
                      self.freq_scale)

    def shift_keys(self, num, k, deltas):
        """The cache's K-shift: cached keys rotated by their position change
        over the dimensions the architecture rotates."""
        return self.rope(num, k, deltas, self.rotated_dims())

    def rotated_dims(self):
        return self.n_rot

    def attention(self, num, cache, il, cells, q, k, v, pos, seq_ids, kq_scale):
        """q (tokens, n_head, head) and k (tokens, n_head_kv, head) after RoPE,
        v rows of n_head_kv heads; returns the attention rows, heads joined."""
        att = ref.attend(self, cache, il, cells, q, k, self.heads(v, self.n_head_kv), pos, seq_ids, kq_scale)
        return att.reshape(len(pos), self.n_head * self.head_dim)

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
        cache.k_shift()
        cells = cache.allocate(len(tokens))
        for c, p, s in zip(cells, pos, seq_ids):
            cache.pos[c] = p
            cache.seqs[c] = set(s)
        x = self.embed(num, tokens)
        for il, L in enumerate(self.layers):
            x = self.layer(num, cache, il, cells, L, x, pos, seq_ids)
        rows = [t for t in range(len(tokens)) if want[t]]
        if not rows:
            return np.zeros((0, self.n_vocab))
        return self.logits(num, x[rows])
