"""The third-generation LLaMA forward pass in numpy (float32), written from
the model's definition with the rounding of the tensor library's kernels,
and its cross-check against a torch formulation in float64.

forward(w, hp, tokens, rounding) -> logits of every position, (N, n_vocab).
w: dict of float32 arrays by tensor name, a weight {ne0 = in, ne1 = out}
being the numpy array (out, in); w["_f16"] the names of F16 weights and
w["_q8"] the names of weights whose products take the activations as
8-bit blocks (the quantized ones, when modelled). With rounding, the half-precision
cache (K, V), the half query for K.Q, the half probabilities for .V, the
half SiLU and exponential tables and the half activations before an F16
product are modelled.
"""
import numpy as np

F = np.float32


def rf16(x):
    return np.asarray(x, dtype=np.float32).astype(np.float16).astype(np.float32)


def q8(x):
    """x as the 8-bit blocks of 32 values that a product with a quantized
    weight turns it into: d = amax / 127, quants rounded"""
    b = np.asarray(x, dtype=np.float32).reshape(-1, 32)
    d = (np.abs(b).max(axis=1, keepdims=True) * np.float32(1 / 127)).astype(np.float32)
    inv = np.divide(np.float32(1), d, out=np.zeros_like(d), where=d != 0)
    return (np.round(b * inv) * d).astype(np.float32).reshape(np.shape(x))


def rms_norm(x, eps):
    x = x.astype(np.float64)
    return (x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps)).astype(F)


def rope(x, pos, base, scale):
    """x: (N, heads, d); adjacent pairs (2j, 2j+1) over the whole head"""
    d = x.shape[-1]
    j = np.arange(d // 2)
    theta = (pos[:, None] * scale * base ** (-2.0 * j / d)).astype(np.float64)
    c, s = np.cos(theta)[:, None, :], np.sin(theta)[:, None, :]
    x0, x1 = x[..., 0::2].astype(np.float64), x[..., 1::2].astype(np.float64)
    out = np.empty(x.shape, dtype=np.float64)
    out[..., 0::2] = x0 * c - x1 * s
    out[..., 1::2] = x0 * s + x1 * c
    return out.astype(F)


def forward(w, hp, tokens, rounding=True, eps=5e-6, base=10000.0, scale=1.0, final_norm=None):
    r = rf16 if rounding else (lambda v: np.asarray(v, dtype=F))
    f16w = w.get("_f16", set())

    q8w = w.get("_q8", set())

    def mm(name, x):
        W = w[name]
        xin = r(x) if name in f16w else q8(x) if name in q8w else x
        return (xin.astype(np.float64) @ W.astype(np.float64).T).astype(F)

    n_embd, n_head, n_layer = hp["n_embd"], hp["n_head"], hp["n_layer"]
    d = n_embd // n_head
    N = len(tokens)
    pos = np.arange(N, dtype=np.float64)
    x = w["tok_embeddings.weight"][tokens].astype(F)
    for il in range(n_layer):
        p = "layers.%d." % il
        h = rms_norm(x, eps) * w[p + "attention_norm.weight"]
        q = rope(mm(p + "attention.wq.weight", h).reshape(N, n_head, d), pos, base, scale)
        k = rope(mm(p + "attention.wk.weight", h).reshape(N, n_head, d), pos, base, scale)
        v = mm(p + "attention.wv.weight", h).reshape(N, n_head, d)
        k, v, q = r(k), r(v), r(q)
        att = np.einsum("ihd,jhd->hij", q.astype(np.float64), k.astype(np.float64)).astype(F)
        att = att * F(1.0 / np.sqrt(np.float32(n_embd) / np.float32(n_head)))
        mask = np.triu(np.ones((N, N), dtype=bool), 1)
        att[:, mask] = -np.inf
        e = r(np.exp(r(att - att.max(axis=-1, keepdims=True))))
        prob = (e / e.sum(axis=-1, keepdims=True, dtype=np.float64)).astype(F)
        o = np.einsum("hij,jhd->ihd", r(prob).astype(np.float64), v.astype(np.float64)).astype(F)
        x = x + mm(p + "attention.wo.weight", o.reshape(N, n_embd))
        h = rms_norm(x, eps) * w[p + "ffn_norm.weight"]
        a = mm(p + "feed_forward.w1.weight", h)
        a16 = r(a)
        silu = r(a16 / (1.0 + np.exp(-a16.astype(np.float64)))).astype(F) if rounding else a / (1 + np.exp(-a))
        x = x + mm(p + "feed_forward.w2.weight", silu * mm(p + "feed_forward.w3.weight", h))
    h = rms_norm(x, eps) * w["norm.weight"]
    if final_norm is not None:
        final_norm.append(h)
    return mm("output.weight", h)


def torch_forward(w, hp, tokens, eps=5e-6, base=10000.0):
    """The same model as a torch module would write it, in float64 and
    without rounding: the cross-check of forward()."""
    import torch
    t = {k: torch.tensor(v, dtype=torch.float64) for k, v in w.items() if not k.startswith("_")}
    n_embd, n_head = hp["n_embd"], hp["n_head"]
    d = n_embd // n_head
    N = len(tokens)

    def norm(x, g):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * g

    freqs = 1.0 / (base ** (torch.arange(0, d, 2, dtype=torch.float64) / d))
    ang = torch.outer(torch.arange(N, dtype=torch.float64), freqs)
    cis = torch.polar(torch.ones_like(ang), ang)

    def rot(x):  # (N, H, d) as complex pairs
        xc = torch.view_as_complex(x.reshape(N, n_head, d // 2, 2).contiguous())
        return torch.view_as_real(xc * cis[:, None, :]).reshape(N, n_head, d)

    x = t["tok_embeddings.weight"][torch.tensor(tokens)]
    for il in range(hp["n_layer"]):
        p = "layers.%d." % il
        h = norm(x, t[p + "attention_norm.weight"])
        q = rot((h @ t[p + "attention.wq.weight"].T).view(N, n_head, d)).transpose(0, 1)
        k = rot((h @ t[p + "attention.wk.weight"].T).view(N, n_head, d)).transpose(0, 1)
        v = (h @ t[p + "attention.wv.weight"].T).view(N, n_head, d).transpose(0, 1)
        scores = (q @ k.transpose(-1, -2)) / d ** 0.5
        scores = scores.masked_fill(torch.triu(torch.ones(N, N, dtype=torch.bool), 1), float("-inf"))
        o = torch.softmax(scores, dim=-1) @ v
        x = x + o.transpose(0, 1).reshape(N, n_embd) @ t[p + "attention.wo.weight"].T
        h = norm(x, t[p + "ffn_norm.weight"])
        ff = torch.nn.functional.silu(h @ t[p + "feed_forward.w1.weight"].T) * (h @ t[p + "feed_forward.w3.weight"].T)
        x = x + ff @ t[p + "feed_forward.w2.weight"].T
    return (norm(x, t["norm.weight"]) @ t["output.weight"].T).numpy()
