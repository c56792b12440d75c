"""Tensor layout and keys of the LLaMA-family architectures whose files are
not laid out as llama's: orion, whose norms are layer norms with biases.
(refact, minicpm, baichuan, xverse and internlm2 files have llama's layout.)
Used by llama_fixture.py."""

import llama_fixture as fx


def keys(c):
    return [[c["arch"] + ".attention.layer_norm_epsilon", fx.FLOAT32, c.get("norm_eps", 1e-5)]]


def tensors(L):
    fx.llama_tensors(L)
    e = L.n_embd
    L.add("output_norm.bias", [e], scale=0.1)
    for i in range(L.c["n_layer"]):
        L.add("blk.%d.attn_norm.bias" % i, [e], scale=0.1)
        L.add("blk.%d.ffn_norm.bias" % i, [e], scale=0.1)
