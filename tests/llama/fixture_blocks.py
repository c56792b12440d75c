"""Pieces the family modules of llama_fixture.py share: the sizes of a
configuration, the keys beyond llama's, and the tensor groups several
architectures write alike (on llama_fixture.Layout)."""

UINT32, FLOAT32 = 4, 6


def sizes(c):
    """n_embd, the key-value width, n_ff and the head size of a configuration
    (the head size is "head_k" when it is given)."""
    n_head_kv = c["n_head_kv"] if c["n_head_kv"] is not None else c["n_head"]
    head = c.get("head_k") or c["n_embd"] // c["n_head"]
    return c["n_embd"], head * n_head_kv, c["n_ff"], head


def keys(c, layer_norm, n_rot=None):
    """The layer-norm epsilon of an architecture with layer norms, and the
    rotation count when one is given (by the configuration's "n_rot" or the
    argument)."""
    out = []
    if layer_norm:
        out.append([c["arch"] + ".attention.layer_norm_epsilon", FLOAT32, c.get("norm_eps", 1e-5)])
    n_rot = c.get("n_rot", n_rot)
    if n_rot is not None:
        out.append([c["arch"] + ".rope.dimension_count", UINT32, n_rot])
    return out


def matrix(L, name, shape):
    """A layer matrix of the configuration's weight type."""
    L.add(name, shape, L.wt)


def qkv_biases(L):
    """The query, key and value biases, as Layout.attention takes them."""
    return (("attn_q.bias", L.n_embd), ("attn_k.bias", L.n_embd_kv), ("attn_v.bias", L.n_embd_kv))


def gated_ffn(L, p, ff=None):
    """The gate, down and up matrices of a gated feed-forward block."""
    e, ff = L.n_embd, L.n_ff if ff is None else ff
    matrix(L, p + "ffn_gate.weight", [e, ff])
    matrix(L, p + "ffn_down.weight", [ff, e])
    matrix(L, p + "ffn_up.weight", [e, ff])


def biased_ffn(L, p):
    """The up and down matrices of a feed-forward block without gate, with
    their biases."""
    e, ff = L.n_embd, L.n_ff
    matrix(L, p + "ffn_down.weight", [ff, e])
    L.add(p + "ffn_down.bias", [e], scale=0.1)
    matrix(L, p + "ffn_up.weight", [e, ff])
    L.add(p + "ffn_up.bias", [ff], scale=0.1)


def embedding(L, output, norm_bias=False):
    """The token embedding, the output norm (with its bias) and, when asked,
    the output matrix."""
    e = L.n_embd
    L.add("token_embd.weight", [e, L.n_vocab], L.wt)
    L.add("output_norm.weight", [e])
    if norm_bias:
        L.add("output_norm.bias", [e], scale=0.1)
    if output:
        L.add("output.weight", [e, L.n_vocab], L.wt)
