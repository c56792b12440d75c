"""qwen files for llama_fixture.py: a fused query-key-value projection with
its bias, feed-forward matrices n_ff / 2 wide (n_head_kv must equal n_head)."""

import fixture_blocks as fb


def keys(c):
    return fb.keys(c, layer_norm=False)


def tensors(c, add):
    e = c["n_embd"]
    fb.embedding(c, add, output=True)
    for i in range(c["n_layer"]):
        p = "blk.%d." % i
        add(p + "attn_norm.weight", [e])
        fb.matrix(c, add, p + "attn_qkv.weight", [e, 3 * e])
        add(p + "attn_qkv.bias", [3 * e], scale=0.1)
        fb.matrix(c, add, p + "attn_output.weight", [e, e])
        add(p + "ffn_norm.weight", [e])
        fb.gated_ffn(c, add, p, ff=c["n_ff"] // 2)
