"""Writes a LLaMA GGUF file from given weights and a given vocabulary.

The sibling of llama_fixture.py for trained models: the same independent
writer (tests/ggml/gguf/gguf_writer.py, struct only) and the same key names, but
the caller supplies the tensors (numpy arrays) and the tokenizer's pieces
instead of random ones.

    write(path, hparams, vocab, tensors, name=...)

hparams: n_ctx_train, n_embd, n_ff, n_head, n_head_kv, n_layer, rms_eps,
rope_freq_base. vocab: dict with "tokens", "scores", "types" (lists of one
entry per id) and "bos", "eos", "unk" ids. tensors: list of (name, array,
element type "f32" or "f16") in file order; an array is shaped outermost
dimension first, so a matrix {in, out} is an (out, in) array.
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import llama_fixture  # noqa: E402
from llama_fixture import ARRAY, BOOL, FLOAT32, INT32, STRING, UINT32, TYPES, gguf_writer, hexs, kv_value  # noqa: E402

# general.file_type of a model whose matrices all have one type
FILE_TYPES = {"f32": 0, "f16": 1}


def write(path, hparams, vocab, tensors, name="tiny llama", alignment=32):
    h = hparams
    wtypes = {t for n, _, t in tensors if n.endswith(".weight") and not n.endswith("norm.weight")}
    kv = [
        ["general.architecture", STRING, "llama"],
        ["general.name", STRING, name],
        ["llama.context_length", UINT32, h["n_ctx_train"]],
        ["llama.embedding_length", UINT32, h["n_embd"]],
        ["llama.block_count", UINT32, h["n_layer"]],
        ["llama.feed_forward_length", UINT32, h["n_ff"]],
        ["llama.rope.dimension_count", UINT32, h["n_embd"] // h["n_head"]],
        ["llama.attention.head_count", UINT32, h["n_head"]],
        ["llama.attention.head_count_kv", UINT32, h["n_head_kv"]],
        ["llama.attention.layer_norm_rms_epsilon", FLOAT32, h["rms_eps"]],
        ["llama.rope.freq_base", FLOAT32, h["rope_freq_base"]],
        ["llama.vocab_size", UINT32, len(vocab["tokens"])],
    ]
    if len(wtypes) == 1:
        kv.append(["general.file_type", UINT32, FILE_TYPES[wtypes.pop()]])
    kv += [
        ["tokenizer.ggml.model", STRING, "llama"],
        ["tokenizer.ggml.tokens", ARRAY, (STRING, vocab["tokens"])],
        ["tokenizer.ggml.scores", ARRAY, (FLOAT32, vocab["scores"])],
        ["tokenizer.ggml.token_type", ARRAY, (INT32, vocab["types"])],
        ["tokenizer.ggml.bos_token_id", UINT32, vocab["bos"]],
        ["tokenizer.ggml.eos_token_id", UINT32, vocab["eos"]],
        ["tokenizer.ggml.unknown_token_id", UINT32, vocab["unk"]],
        ["tokenizer.ggml.add_bos_token", BOOL, True],
        ["tokenizer.ggml.add_eos_token", BOOL, False],
        ["tokenizer.ggml.add_space_prefix", BOOL, True],
    ]
    desc = {
        "version": 3,
        "alignment": alignment,
        "kv": [{"key": hexs(k), "type": t, "value": kv_value(t, v)} for k, t, v in kv],
        "tensors": [],
    }
    for tname, values, ttype in tensors:
        values = np.ascontiguousarray(values, dtype=np.float32)
        assert TYPES[ttype][1] == 1, "only the plain float types are written here"
        data = llama_fixture.encode(values, ttype, None)
        desc["tensors"].append({"name": hexs(tname), "ne": list(reversed(values.shape)),
                                "type": TYPES[ttype][0], "data": data.hex()})
    with open(path, "wb") as f:
        f.write(gguf_writer.write_gguf(desc))
