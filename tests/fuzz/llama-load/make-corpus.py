#!/usr/bin/env python3
"""Writes the seed corpus of the model loader's fuzz target.

    make-corpus.py [OUTPUT_DIR]   (default: corpus beside this file)

Tiny models of every vocabulary type, with the output matrix standing in,
with per-expert tensors, of the LLaMA-family and mixture-of-experts
architectures and of the others with weight tables of their own (the
GPT-style, encoder and state-space ones among them), split into parts, with
custom alignment, and a few refused files, named bad-* (short score
arrays, a wrong shape, a missing key, a bad split count), so that the fuzzer
starts next to the error paths too.
"""

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "..", "llama", "llama_fixture.py")

SMALL = {"n_embd": 32, "n_head": 2, "n_head_kv": 1, "n_ff": 32, "n_layer": 1, "n_vocab": 272, "wtype": "q8_0"}

SEEDS = [
    ("spm.gguf", {}),
    ("spm-f32-tied.gguf", {"wtype": "f32", "output": False}),
    ("spm-biases.gguf", {"biases": True, "n_layer": 2}),
    ("moe-split.gguf", {"n_expert": 2, "n_expert_used": 1, "experts": "split"}),
    ("moe-stacked.gguf", {"n_expert": 2, "n_expert_used": 1}),
    ("wpm.gguf", {"vocab": "wpm", "n_vocab": 160}),
    ("bpe.gguf", {"vocab": "bpe", "n_vocab": 300}),
    ("no-vocab.gguf", {"vocab": "none", "kv": [["llama.vocab_size", 4, 272]]}),
    ("minicpm.gguf", {"arch": "minicpm", "output": False}),
    ("baichuan.gguf", {"arch": "baichuan"}),
    ("orion.gguf", {"arch": "orion"}),
    ("grok-split.gguf", {"arch": "grok", "n_expert": 2, "n_expert_used": 1, "experts": "split", "output": False}),
    ("dbrx.gguf", {"arch": "dbrx", "n_expert": 2, "n_expert_used": 1}),
    # experts of n_ff / n_expert_used = 32 values, whole Q8_0 blocks
    ("qwen2moe.gguf", {"arch": "qwen2moe", "n_expert": 2, "n_expert_used": 2, "n_ff": 64}),
    ("gpt2.gguf", {"arch": "gpt2", "vocab": "bpe", "n_vocab": 300}),
    ("falcon-norm2-tied.gguf", {"arch": "falcon", "norm_2": True, "output": False}),
    ("starcoder2.gguf", {"arch": "starcoder2", "output": False}),
    ("bloom.gguf", {"arch": "bloom"}),
    ("mpt-bare.gguf", {"arch": "mpt", "optional": False, "output": False}),
    ("mpt-norms.gguf", {"arch": "mpt", "n_head_kv": 2, "qk_norm": True, "act_scales": True, "clamp_kqv": 1.0}),
    ("bert.gguf", {"arch": "bert", "vocab": "wpm", "n_vocab": 160, "n_head_kv": 2}),
    ("nomic-bert.gguf", {"arch": "nomic-bert", "vocab": "wpm", "n_vocab": 160, "pooling": 1}),
    ("mamba.gguf", {"arch": "mamba", "n_head": 0, "n_head_kv": 0, "n_ff": 0, "wtype": "f32"}),
    ("bad-mamba-inner.gguf", {"arch": "mamba", "n_head": 0, "n_head_kv": 0, "n_ff": 0, "wtype": "f32",
                              "d_inner": 48}),
    ("bad-grok-no-experts.gguf", {"arch": "grok"}),
    ("bad-qwen2moe-no-experts.gguf", {"arch": "qwen2moe"}),
    ("align16.gguf", {"alignment": 16, "wtype": "f32", "n_embd": 36, "n_head": 2, "n_ff": 20}),
    ("gemma.gguf", {"arch": "gemma", "head_k": 32}),
    ("command-r.gguf", {"arch": "command-r"}),
    ("olmo.gguf", {"arch": "olmo", "output": False, "clamp_kqv": 4.0}),
    ("qwen.gguf", {"arch": "qwen", "n_head_kv": 2, "n_ff": 65}),
    ("qwen2.gguf", {"arch": "qwen2", "output": False}),
    ("stablelm.gguf", {"arch": "stablelm", "biases": True, "qk_norm": True, "n_layer": 2}),
    ("plamo.gguf", {"arch": "plamo"}),
    ("phi2-mixed.gguf", {"arch": "phi2", "qkv": "mixed", "n_layer": 2}),
    ("persimmon.gguf", {"arch": "persimmon", "n_embd": 64, "n_head": 1, "n_head_kv": 1}),
    ("split.gguf", {"n_split": 2}),
    ("bad-short-scores.gguf", {"scores": "short"}),
    ("bad-shape.gguf", {"reshape": {"blk.0.attn_q.weight": [32, 30]}}),
    ("bad-missing-key.gguf", {"drop_kv": ["llama.block_count"]}),
    ("bad-split-count.gguf", {"n_split": 2, "kv": [["split.tensors.count", 5, 3]]}),
    # a special id beyond the vocabulary: replaced by the default with a
    # warning, the file loads
    ("special-id-beyond-vocab.gguf", {"kv": [["tokenizer.ggml.bos_token_id", 4, 100000]]}),
]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        configs = []
        for name, extra in SEEDS:
            cfg = dict(SMALL)
            cfg.update(extra)
            cfg["name"] = name
            configs.append(cfg)
        path = os.path.join(tmp, "seeds.json")
        with open(path, "w") as f:
            json.dump(configs, f)
        subprocess.run([sys.executable, FIXTURE, path, tmp], check=True)
        for name in sorted(os.listdir(tmp)):
            if name.endswith(".gguf"):
                os.replace(os.path.join(tmp, name), os.path.join(out, name))


if __name__ == "__main__":
    main()
