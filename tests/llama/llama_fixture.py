"""Writes tiny language-model files for the runtime's tests.

The files are built here from the GGUF layout and the model's key and tensor
names alone (numpy and struct, through tests/ggml/gguf/gguf_writer.py), so a fault
in the library's own reader or writer cannot hide behind the same fault in
the fixtures. Weights are random; the vocabulary has the shape of a real one.

Usage: llama_fixture.py CONFIG.json OUTDIR

CONFIG is a dict (or a list of dicts, one file set each); every field has a
default (see DEFAULTS). Beside each model file NAME it writes NAME.expect.json
with what a correct reader must find: per tensor its type, shape and the
FNV-1a 64 hash of its data bytes.
"""

import importlib
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ggml", "gguf"))
import gguf_writer  # noqa: E402

UINT8, INT8, UINT16, INT16, UINT32, INT32, FLOAT32, BOOL, STRING, ARRAY, UINT64, INT64, FLOAT64 = range(13)

# ggml element types: id, values per block, bytes per block
TYPES = {
    "f32": (0, 1, 4), "f16": (1, 1, 2), "q4_0": (2, 32, 18), "q4_1": (3, 32, 20),
    "q5_0": (6, 32, 22), "q5_1": (7, 32, 24), "q8_0": (8, 32, 34), "q8_1": (9, 32, 36),
    "q2_k": (10, 256, 84), "q3_k": (11, 256, 110), "q4_k": (12, 256, 144), "q5_k": (13, 256, 176),
    "q6_k": (14, 256, 210), "q8_k": (15, 256, 292), "iq4_nl": (20, 32, 18), "iq4_xs": (23, 256, 136),
    "i8": (24, 1, 1), "i16": (25, 1, 2), "i32": (26, 1, 4),
}

DEFAULTS = {
    "name": "model.gguf",
    "arch": "llama",
    "general_name": "tiny llama",
    "vocab": "spm",          # spm, bpe, wpm, none
    "n_vocab": 320,
    "n_ctx_train": 256,
    "n_embd": 64,
    "n_head": 4,
    "n_head_kv": 2,          # None: key absent
    "n_layer": 2,
    "n_ff": 96,
    "n_expert": 0,
    "n_expert_used": 0,
    "experts": "stacked",    # stacked or split (one tensor per expert)
    "router": "random",      # random, or tied (see Layout.router)
    "wtype": "f32",          # type of the 2-D matrices; norms stay f32
    "wscale": 0.3,           # spread of the random weights (deep models want less)
    "output": True,          # False: the token embedding serves as output
    "biases": False,         # the four attention biases
    "rms_eps": 1e-5,
    "rope_freq_base": 10000.0,
    "file_type": None,       # general.file_type, absent when None
    "seed": 1,
    "version": 3,
    "alignment": 32,
    "n_split": 1,
    "kv": [],                # extra pairs [key, type, value]; an existing key is replaced
    "drop_kv": [],           # keys left out
    "drop_tensors": [],      # tensor names left out
    "extra_tensors": [],     # [name, type, shape]
    "reshape": {},           # tensor name -> shape written instead
    "retype": {},            # tensor name -> element type written instead
    "offsets": {},           # tensor name -> data offset written instead of the layout's
    "truncate": 0,           # bytes cut from the end of the (last) file
    "scores": "f32",         # f32, none, short, i32
    "token_type": "i32",     # i32, none, short, f32
    "tokens": "str",         # str, or u32 (a token list of the wrong element type)
    "empty_token": None,     # index of a token whose text is made empty
    "duplicate_token": None, # [i, j]: token j gets the text of token i
    "token_bytes": {},       # token index -> hex of raw bytes written as its text
    "merge_list": None,      # explicit merge lines of a byte-level vocabulary
    "token_list": None,      # explicit token texts (kind normal, score 0) instead of the generated ones
    "no_tensors": False,     # metadata only (for vocabulary-only loads)
}


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def hexs(text):
    return text.encode("utf-8").hex() if isinstance(text, str) else text.hex()


def kv_value(t, v):
    """A value in the JSON form of gguf_writer."""
    if t == STRING:
        return hexs(v)
    if t == FLOAT32:
        return f32_bits(v)
    if t == FLOAT64:
        return struct.unpack("<Q", struct.pack("<d", v))[0]
    if t == BOOL:
        return 1 if v else 0
    if t == ARRAY:
        et, items = v
        return {"type": et, "items": [kv_value(et, i) for i in items]}
    return v


# Quantizers of the block types the inference tests use, from the block
# layouts: q8_0 = f16 scale + 32 int8; q4_0 = f16 scale + 16 bytes of nibbles.
def quantize_q8_0(x):
    x = x.reshape(-1, 32).astype(np.float32)
    amax = np.abs(x).max(axis=1)
    d = amax / 127.0
    inv = np.where(d > 0, 1.0 / np.where(d > 0, d, 1), 0.0)
    q = np.round(x * inv[:, None]).astype(np.int8)
    out = bytearray()
    for i in range(x.shape[0]):
        out += np.float16(d[i]).tobytes() + q[i].tobytes()
    return bytes(out)


def quantize_q4_0(x):
    x = x.reshape(-1, 32).astype(np.float32)
    idx = np.abs(x).argmax(axis=1)
    mx = x[np.arange(x.shape[0]), idx]
    d = mx / -8.0
    inv = np.where(d != 0, 1.0 / np.where(d != 0, d, 1), 0.0)
    q = np.clip(np.floor(x * inv[:, None] + 8.5), 0, 15).astype(np.uint8)
    out = bytearray()
    for i in range(x.shape[0]):
        lo, hi = q[i, :16], q[i, 16:]
        out += np.float16(d[i]).tobytes() + (lo | (hi << 4)).astype(np.uint8).tobytes()
    return bytes(out)


def encode(values, tname, rng):
    """Bytes of a tensor of the type; random blocks for the types the tests
    only load and never compute with."""
    _, blck, tsize = TYPES[tname]
    n = values.size
    if tname == "f32":
        return values.astype("<f4").tobytes()
    if tname == "f16":
        return values.astype("<f2").tobytes()
    if tname == "q8_0":
        return quantize_q8_0(values)
    if tname == "q4_0":
        return quantize_q4_0(values)
    if tname in ("i8", "i16", "i32"):
        return rng.integers(-100, 100, size=n).astype({"i8": "<i1", "i16": "<i2", "i32": "<i4"}[tname]).tobytes()
    assert n % blck == 0, (tname, n)
    return rng.integers(0, 256, size=n // blck * tsize, dtype=np.uint8).tobytes()


def spm_vocab(n_vocab):
    tokens = ["<unk>", "<s>", "</s>"] + ["<0x%02X>" % b for b in range(256)]
    types = [2, 3, 3] + [6] * 256
    letters = "etaoinshrdlucmfwypvbgkjqxz"
    pieces = ["\u2581"] + ["\u2581" + c for c in letters] + list(letters)
    for a in letters:
        for b in letters:
            pieces.append(a + b)
            pieces.append("\u2581" + a + b)
    if n_vocab > len(tokens) + len(pieces):
        pieces += ["\u2581" + a + b + c for a in letters for b in letters for c in letters]
        pieces += [a + b + c for a in letters for b in letters for c in letters]
    for p in pieces:
        if len(tokens) >= n_vocab:
            break
        tokens.append(p)
        types.append(1)
    assert len(tokens) == n_vocab, "n_vocab too large for the generated vocabulary"
    scores = [0.0] * len(tokens)
    for i in range(259, len(tokens)):
        scores[i] = -float(i - 259)
    return tokens, scores, types, None


def byte_alphabet():
    bs = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


def bpe_vocab(n_vocab):
    alpha = byte_alphabet()
    tokens = [alpha[b] for b in range(256)]
    merges = []
    letters = "etaoinshrdlucmfwypvbgkjqxz"
    for a in letters:
        for b in letters:
            if len(tokens) >= n_vocab - 1:
                break
            merges.append(a + " " + b)
            tokens.append(a + b)
    tokens.append("<|endoftext|>")
    assert len(tokens) == n_vocab, "n_vocab too large for the generated vocabulary"
    types = [1] * (n_vocab - 1) + [3]
    return tokens, None, types, merges


def wpm_vocab(n_vocab):
    tokens = ["[PAD]"] + ["[unused%d]" % i for i in range(99)] + ["[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    types = [3] + [5] * 99 + [3, 3, 3, 3]
    letters = "etaoinshrdlucmfwypvbgkjqxz"
    pieces = list(letters) + ["##" + c for c in letters] + [a + b for a in letters for b in letters]
    for p in pieces:
        if len(tokens) >= n_vocab:
            break
        tokens.append(p)
        types.append(1)
    assert len(tokens) == n_vocab
    return tokens, None, types, None


# Architectures whose tensors are not laid out as llama's, and the module that
# lays them out (its tensors(layout)) and adds their keys (its keys(config)).
FAMILY_LAYOUTS = {
    "orion": "fixture_llama_family",
    "grok": "fixture_moe", "dbrx": "fixture_moe", "qwen2moe": "fixture_moe",
    "gemma": "fixture_gemma", "command-r": "fixture_command_r", "olmo": "fixture_olmo", "qwen": "fixture_qwen",
    "qwen2": "fixture_qwen2", "stablelm": "fixture_stablelm", "plamo": "fixture_plamo", "phi2": "fixture_phi2",
    "persimmon": "fixture_persimmon",
    "falcon": "fixture_gpt", "gpt2": "fixture_gpt", "starcoder": "fixture_gpt", "codeshell": "fixture_gpt",
    "starcoder2": "fixture_gpt", "bloom": "fixture_gpt", "mpt": "fixture_gpt",
    "bert": "fixture_bert", "nomic-bert": "fixture_bert", "mamba": "fixture_mamba",
}


class Layout:
    """The tensors of one file as they are added, with the dimensions of the
    configuration and the random values they are filled with."""

    def __init__(self, c, rng):
        self.c, self.rng = c, rng
        self.tensors = []
        self.wt = c["wtype"]
        self.n_embd, self.n_ff, self.n_vocab = c["n_embd"], c["n_ff"], c["n_vocab"]
        n_head = c["n_head"]
        n_head_kv = c["n_head_kv"] if c["n_head_kv"] is not None else n_head
        # "head_k": a head size other than n_embd / n_head
        self.n_embd_kv = (c.get("head_k") or (self.n_embd // n_head if n_head else 0)) * n_head_kv

    def draw(self, name, n, scale):
        values = (self.rng.standard_normal(n) * scale).astype(np.float32)
        if name.endswith("norm.weight"):
            values = (1.0 + 0.1 * self.rng.standard_normal(n)).astype(np.float32)
        return values

    def add(self, name, shape, tname="f32", scale=None, values=None):
        """values: what the tensor holds instead of fresh random ones."""
        tname = self.c["retype"].get(name, tname)
        if name in self.c["reshape"]:
            shape, values = self.c["reshape"][name], None
        if values is None:
            values = self.draw(name, int(np.prod(shape)), self.c["wscale"] if scale is None else scale)
        self.tensors.append((name, TYPES[tname][0], list(shape), encode(values.reshape(-1), tname, self.rng)))

    def attention(self, p, biases):
        e, kvw = self.n_embd, self.n_embd_kv
        self.add(p + "attn_q.weight", [e, e], self.wt)
        self.add(p + "attn_k.weight", [e, kvw], self.wt)
        self.add(p + "attn_v.weight", [e, kvw], self.wt)
        self.add(p + "attn_output.weight", [e, e], self.wt)
        for name, width in biases:
            self.add(p + name, [width], scale=0.1)

    def router(self, p):
        """The router; "tied" gives experts 1 and 2 zero rows, so their logits
        are equal (0) and lie between those of experts 0 (-u) and 3 (u)."""
        ne = self.c["n_expert"]
        if self.c["router"] == "tied":
            assert ne == 4, "a tied router has four experts"
            u = self.draw("", self.n_embd, self.c["wscale"])
            values = np.stack([-u, np.zeros_like(u), np.zeros_like(u), u])
            self.add(p + "ffn_gate_inp.weight", [self.n_embd, ne], values=values)
        else:
            self.add(p + "ffn_gate_inp.weight", [self.n_embd, ne])

    def experts(self, p, width):
        """The stacked expert matrices of a layer, or with experts "split"
        one tensor per expert holding the same values."""
        ne = self.c["n_expert"]
        for kind, shape in (("gate", [self.n_embd, width]), ("down", [width, self.n_embd]),
                            ("up", [self.n_embd, width])):
            if self.c["experts"] == "stacked":
                self.add(p + "ffn_%s_exps.weight" % kind, shape + [ne], self.wt)
                continue
            values = self.draw("", int(np.prod(shape)) * ne, self.c["wscale"]).reshape(ne, -1)
            for x in range(ne):
                self.add(p + "ffn_%s.%d.weight" % (kind, x), shape, self.wt, values=values[x])


def llama_tensors(L):
    c = L.c
    e = L.n_embd
    L.add("token_embd.weight", [e, L.n_vocab], L.wt)
    L.add("output_norm.weight", [e])
    if c["output"]:
        L.add("output.weight", [e, L.n_vocab], L.wt)
    biases = (("attn_q.bias", e), ("attn_k.bias", L.n_embd_kv), ("attn_v.bias", L.n_embd_kv),
              ("attn_output.bias", e)) if c["biases"] else ()
    for i in range(c["n_layer"]):
        p = "blk.%d." % i
        L.add(p + "attn_norm.weight", [e])
        L.attention(p, biases)
        L.add(p + "ffn_norm.weight", [e])
        if c["n_expert"] == 0:
            L.add(p + "ffn_gate.weight", [e, L.n_ff], L.wt)
            L.add(p + "ffn_down.weight", [L.n_ff, e], L.wt)
            L.add(p + "ffn_up.weight", [e, L.n_ff], L.wt)
        else:
            L.router(p)
            L.experts(p, L.n_ff)


def build(cfg):
    c = dict(DEFAULTS)
    c.update(cfg)
    rng = np.random.default_rng(c["seed"])
    arch = c["arch"]
    n_embd, n_head, n_layer, n_ff, n_vocab = c["n_embd"], c["n_head"], c["n_layer"], c["n_ff"], c["n_vocab"]
    n_head_kv = c["n_head_kv"] if c["n_head_kv"] is not None else n_head

    kv = [
        ["general.architecture", STRING, arch],
        ["general.name", STRING, c["general_name"]],
        [arch + ".context_length", UINT32, c["n_ctx_train"]],
        [arch + ".embedding_length", UINT32, n_embd],
        [arch + ".feed_forward_length", UINT32, n_ff],
        [arch + ".attention.head_count", UINT32, n_head],
        [arch + ".block_count", UINT32, n_layer],
        [arch + ".attention.layer_norm_rms_epsilon", FLOAT32, c["rms_eps"]],
        [arch + ".rope.freq_base", FLOAT32, c["rope_freq_base"]],
    ]
    if c["n_head_kv"] is not None:
        kv.append([arch + ".attention.head_count_kv", UINT32, n_head_kv])
    if c["n_expert"]:
        kv.append([arch + ".expert_count", UINT32, c["n_expert"]])
        kv.append([arch + ".expert_used_count", UINT32, c["n_expert_used"]])
    if c["alignment"] != 32:
        kv.append(["general.alignment", UINT32, c["alignment"]])
    if c["file_type"] is not None:
        kv.append(["general.file_type", UINT32, c["file_type"]])

    vocab_kind = c["vocab"]
    if vocab_kind == "none":
        kv.append(["tokenizer.ggml.model", STRING, "no_vocab"])
    else:
        if c["token_list"] is not None:
            tokens, scores, types, merges = list(c["token_list"]), None, [1] * len(c["token_list"]), None
            if vocab_kind == "bpe":
                merges = []
        else:
            tokens, scores, types, merges = {"spm": spm_vocab, "bpe": bpe_vocab, "wpm": wpm_vocab}[vocab_kind](n_vocab)
        for i, raw in c["token_bytes"].items():
            tokens[int(i)] = bytes.fromhex(raw)
        if c["empty_token"] is not None:
            tokens[c["empty_token"]] = ""
        if c["duplicate_token"] is not None:
            i, j = c["duplicate_token"]
            tokens[j] = tokens[i]
        kv.append(["tokenizer.ggml.model", STRING, {"spm": "llama", "bpe": "gpt2", "wpm": "bert"}[vocab_kind]])
        if c["tokens"] == "u32":
            kv.append(["tokenizer.ggml.tokens", ARRAY, (UINT32, list(range(len(tokens))))])
        else:
            kv.append(["tokenizer.ggml.tokens", ARRAY, (STRING, tokens)])
        if scores is None:
            scores = [0.0] * len(tokens)
        if c["scores"] == "f32":
            kv.append(["tokenizer.ggml.scores", ARRAY, (FLOAT32, scores)])
        elif c["scores"] == "short":
            kv.append(["tokenizer.ggml.scores", ARRAY, (FLOAT32, scores[: len(scores) // 2])])
        elif c["scores"] == "i32":
            kv.append(["tokenizer.ggml.scores", ARRAY, (INT32, [int(s) for s in scores])])
        if c["token_type"] == "i32":
            kv.append(["tokenizer.ggml.token_type", ARRAY, (INT32, types)])
        elif c["token_type"] == "short":
            kv.append(["tokenizer.ggml.token_type", ARRAY, (INT32, types[:-1])])
        elif c["token_type"] == "f32":
            kv.append(["tokenizer.ggml.token_type", ARRAY, (FLOAT32, [float(t) for t in types])])
        if c["merge_list"] is not None:
            merges = list(c["merge_list"])
        if merges is not None:
            kv.append(["tokenizer.ggml.merges", ARRAY, (STRING, merges)])

    family = importlib.import_module(FAMILY_LAYOUTS[arch]) if arch in FAMILY_LAYOUTS else None
    if family is not None:
        kv += family.keys(c)
    for key, t, v in c["kv"]:
        kv = [e for e in kv if e[0] != key]
        kv.append([key, t, v if t != ARRAY else (v[0], v[1])])
    kv = [e for e in kv if e[0] not in c["drop_kv"]]

    # tensors in the order a converter writes them
    L = Layout(c, rng)
    (family.tensors if family is not None else llama_tensors)(L)
    for name, tname, shape in c["extra_tensors"]:
        L.add(name, shape, tname)
    tensors = [t for t in L.tensors if t[0] not in c["drop_tensors"]]
    if c["no_tensors"]:
        tensors = []
    return c, kv, tensors


def layout(tensors, alignment, offsets):
    """Data offsets by the layout rule, with the overrides of the config."""
    out = []
    offset = 0
    for name, _, _, data in tensors:
        out.append(offsets.get(name, offset))
        offset += len(data) + (-len(data)) % alignment
    return out


def write_set(cfg, outdir):
    c, kv, tensors = build(cfg)
    n_split = c["n_split"]
    base = os.path.join(outdir, c["name"])
    if n_split > 1:
        prefix = base[: -len(".gguf")] if base.endswith(".gguf") else base
        paths = ["%s-%05d-of-%05d.gguf" % (prefix, i + 1, n_split) for i in range(n_split)]
    else:
        paths = [base]
    per = (len(tensors) + n_split - 1) // n_split
    groups = [tensors[i * per:(i + 1) * per] for i in range(n_split)]
    expect = {"tensors": [], "files": paths}
    for i, (path, group) in enumerate(zip(paths, groups)):
        file_kv = list(kv) if i == 0 else [["general.architecture", STRING, c["arch"]]]
        if n_split > 1:
            split_kv = [["split.no", UINT16, i], ["split.count", UINT16, n_split],
                        ["split.tensors.count", INT32, len(tensors)]]
            file_kv += [e for e in split_kv if e[0] not in c["drop_kv"] and
                        not any(x[0] == e[0] for x in c["kv"])]
            if i == 0:
                file_kv += [e for e in c["kv"] if e[0].startswith("split.")]
        desc = {
            "version": c["version"],
            "alignment": c["alignment"],
            "kv": [{"key": hexs(k), "type": t, "value": kv_value(t, v)} for k, t, v in file_kv],
            "tensors": [],
        }
        offs = layout(group, c["alignment"], c["offsets"])
        for (name, t, shape, data), off in zip(group, offs):
            desc["tensors"].append({"name": hexs(name), "ne": shape, "type": t, "data": data.hex(), "offset": off})
            expect["tensors"].append({"name": name, "type": t, "ne": shape, "fnv": "%016x" % fnv1a64(data),
                                      "file": i})
        raw = gguf_writer.write_gguf(desc)
        if i == n_split - 1 and c["truncate"]:
            raw = raw[: len(raw) - c["truncate"]]
        with open(path, "wb") as f:
            f.write(raw)
    with open(base + ".expect.json", "w") as f:
        json.dump(expect, f)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: llama_fixture.py CONFIG.json OUTDIR")
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    for one in cfg if isinstance(cfg, list) else [cfg]:
        write_set(one, sys.argv[2])


if __name__ == "__main__":
    main()
