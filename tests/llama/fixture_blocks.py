"""Pieces the family modules of llama_fixture.py share: the sizes of a
configuration, the keys beyond llama's, matrices, and the tensor groups
several architectures write alike. Option of every family: "weight_scale",
the standard deviation of the layers' matrices' random values (default 0.3, as
llama's): smaller values keep deep models from amplifying the roundings
in which two correct forward passes may differ."""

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


def matrix(c, add, name, shape):
    """A layer matrix of the configuration's weight type."""
    add(name, shape, c["wtype"], scale=c.get("weight_scale", 0.3))


def attention(c, add, p):
    """The four separate attention matrices of a layer."""
    e, kv, _, _ = sizes(c)
    matrix(c, add, p + "attn_q.weight", [e, e])
    matrix(c, add, p + "attn_k.weight", [e, kv])
    matrix(c, add, p + "attn_v.weight", [e, kv])
    matrix(c, add, p + "attn_output.weight", [e, e])


def qkv_biases(c, add, p):
    e, kv, _, _ = sizes(c)
    add(p + "attn_q.bias", [e], scale=0.1)
    add(p + "attn_k.bias", [kv], scale=0.1)
    add(p + "attn_v.bias", [kv], scale=0.1)


def gated_ffn(c, add, p, ff=None):
    """The gate, down and up matrices of a gated feed-forward block."""
    e, _, n_ff, _ = sizes(c)
    ff = n_ff if ff is None else ff
    matrix(c, add, p + "ffn_gate.weight", [e, ff])
    matrix(c, add, p + "ffn_down.weight", [ff, e])
    matrix(c, add, p + "ffn_up.weight", [e, ff])


def biased_ffn(c, add, p):
    """The up and down matrices of a feed-forward block without gate, with
    their biases."""
    e, _, ff, _ = sizes(c)
    matrix(c, add, p + "ffn_down.weight", [ff, e])
    add(p + "ffn_down.bias", [e], scale=0.1)
    matrix(c, add, p + "ffn_up.weight", [e, ff])
    add(p + "ffn_up.bias", [ff], scale=0.1)


def embedding(c, add, output, norm_bias=False):
    """The token embedding, the output norm (with its bias) and, when asked,
    the output matrix."""
    e = c["n_embd"]
    add("token_embd.weight", [e, c["n_vocab"]], c["wtype"])
    add("output_norm.weight", [e])
    if norm_bias:
        add("output_norm.bias", [e], scale=0.1)
    if output:
        add("output.weight", [e, c["n_vocab"]], c["wtype"])
