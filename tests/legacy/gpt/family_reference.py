"""Shared pieces of the GPT-family reference forward passes: rounding the
way the tensor libraries round (F16 operands of F16 weight products, F16
key/value memory, the half tables of GELU and the soft-max exponential),
layer norm, attention over the cached positions, and the files of expected
logits the evaluator tests read."""

import numpy as np

# set by the one-off torch cross-check: every rounding off
EXACT = [False]


def rf16(x):
    x = np.asarray(x, np.float32)
    return x if EXACT[0] else x.astype(np.float16).astype(np.float32)


def gelu_tab(x):
    h = rf16(x)
    c = np.float32(np.sqrt(2 / np.pi))
    return rf16(np.float32(0.5) * h * (1 + np.tanh(c * h * (1 + np.float32(0.044715) * h * h))))


def mad_f16(x, w, n_threads=2):
    """The first-generation library's product with a transposed F16
    operand: x (T, K) times w (out, K), each thread adding its share of the
    K columns into an F16 accumulator one column at a time, the threads'
    sums then added in F32."""
    T, K = x.shape
    w, x = rf16(w), np.asarray(x, np.float32)
    share = -(-K // n_threads)
    out = np.zeros((T, w.shape[0]), np.float32)
    for k0 in range(0, K, share):
        acc = np.zeros((T, w.shape[0]), np.float32)
        for k in range(k0, min(K, k0 + share)):
            acc = rf16(acc + w[:, k][None, :] * x[:, k:k + 1])
        out = out + acc
    return out


def q8_0(x):
    """x rounded the way a block-quantized product quantizes its
    activations: blocks of 32 values, scale amax / 127, int8 steps."""
    if EXACT[0]:
        return x
    b = np.asarray(x, np.float32).reshape(x.shape[0], -1, 32)
    d = np.abs(b).max(axis=2, keepdims=True) / np.float32(127)
    q = np.where(d > 0, np.round(b / np.where(d > 0, d, 1)), 0)
    return (q * d).reshape(x.shape).astype(np.float32)


def mm(x, w, f16, transposed=False):
    """x (N, in) times the weight w (out, in) as the file holds it; f16 is
    True (an F16 weight), False (F32) or "q8" (a block-quantized weight,
    given dequantized, whose product takes Q8_0 activations).
    transposed: the first generation's product with a transposed F16
    operand (mad_f16)."""
    if f16 == "q8":
        return q8_0(x) @ w.T
    if f16 and transposed:
        return mad_f16(x, w)
    if f16:
        return rf16(x) @ rf16(w).T
    return x.astype(np.float32) @ w.T


def layer_norm(x, g=None, b=None, eps=1e-5):
    mu = x.mean(axis=1, keepdims=True, dtype=np.float64)
    var = ((x - mu) ** 2).mean(axis=1, keepdims=True, dtype=np.float64)
    y = ((x - mu) / np.sqrt(var + eps)).astype(np.float32)
    if g is not None:
        y = y * g
    if b is not None:
        y = y + b
    return y.astype(np.float32)


def attention(q, k, v, n_heads, bias=None, v1=False):
    """Causal attention of the T positions q (T, E) over k, v (T, E), with
    the keys and values stored F16; bias(head) gives an additive (T, T)
    term; v1: the values are multiplied in their permuted layout (mad_f16)
    rather than with F16 probabilities. Token i sees positions 0 to i."""
    T, E = q.shape
    d = E // n_heads
    k, v = rf16(k), rf16(v)
    out = np.zeros((T, E), np.float32)
    scale = np.float32(1.0) / np.sqrt(np.float32(E) / np.float32(n_heads))
    mask = np.triu(np.ones((T, T), bool), 1)
    for h in range(n_heads):
        sl = slice(h * d, (h + 1) * d)
        s = (rf16(q[:, sl]) @ k[:, sl].T) * scale
        if bias is not None:
            s = s + bias(h)
        s = np.where(mask, -np.inf, s).astype(np.float32)
        e = rf16(np.exp(rf16(s - s.max(axis=1, keepdims=True))))
        p = (e / e.sum(axis=1, keepdims=True, dtype=np.float64)).astype(np.float32)
        if v1:
            # row i sums over its own positions 0 to i: the batch of the
            # product is one token at a time
            for i in range(T):
                out[i, sl] = mad_f16(p[i:i + 1, :i + 1], v[:i + 1, sl].T)[0]
        else:
            out[:, sl] = rf16(p) @ v[:, sl]
    return out


def write_logits(path, logits):
    np.asarray(logits, np.float32).tofile(path)


def q4_0_matrix(rng, rows, cols, new_layout):
    """A random Q4_0 matrix of the second generation's blocks (a float32
    scale, 16 bytes of nibbles per 32 values): its bytes and its values.
    Legacy layout: byte j holds values 2j (low nibble) and 2j + 1; new
    layout: values j and j + 16."""
    q = rng.integers(0, 16, (rows, cols // 32, 32)).astype(np.uint8)
    d = rng.uniform(0.02, 0.04, (rows, cols // 32, 1)).astype(np.float32)
    lo, hi = (q[..., :16], q[..., 16:]) if new_layout else (q[..., 0::2], q[..., 1::2])
    data = np.concatenate([d.view(np.uint8), lo | (hi << 4)], axis=2).tobytes()
    return data, ((q.astype(np.float32) - 8) * d).reshape(rows, cols)
