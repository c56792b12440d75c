"""Reference forward pass of LLaMA-architecture models stored in GGUF files.

An oracle for the runtime's inference tests, written from the model's
formulas and the kernels' documented roundings, not from the library's code:
its own GGUF reader (struct and numpy), dequantizers of the four weight types
the tests compute with, and an explicit key-value cache of cells (position,
sequences, per layer the stored K row after RoPE and the V row).

Usage: llama_reference.py MODEL.gguf SCENARIO.json OUT.bin

SCENARIO is a JSON object:
  "cache_type":   "f32" or "f16" (default "f16"); "cache_type_k" and
                  "cache_type_v" override it for one of the two.
  "n_ubatch":     optional; a decode is cut into micro-batches of at most
                  this many tokens (default: the batch is one unit).
  "emulate":      switches of the kernels' roundings, all true by default
                  (see EMULATE); "f16_act" also takes "always".
  "ops":          list of operations, in order:
    {"op": "decode", "tokens": [...], "pos": [...],
     "seq_ids": [[0], ...] (default [0] each),
     "logits": [true, ...] (default: the last token only)}
    {"op": "seq_rm",   "seq_id": s, "p0": a, "p1": b}     (s < 0: every sequence)
    {"op": "seq_add",  "seq_id": s, "p0": a, "p1": b, "delta": d}
    {"op": "seq_div",  "seq_id": s, "p0": a, "p1": b, "d": d}
    {"op": "seq_cp",   "seq_id_src": s, "seq_id_dst": t, "p0": a, "p1": b}
    {"op": "seq_keep", "seq_id": s}
    {"op": "clear"}
  p0 < 0 means 0 and p1 < 0 means no upper bound (p0 and p1 default to -1).

OUT.bin receives, as little-endian float32, one row of n_vocab logits per
requested output, in op order and within a decode in token order (the
encoders write embeddings instead: see reference_bert.py).

As a module: run(model_path, scenario) returns the same rows as a list of
float32 numpy arrays; Model, Cache and Numerics are usable on their own.
llama_reference_check.py checks this file against a plain torch model.

The llama architecture is computed here; the others of ARCH_MODULES by
their modules (reference_llama_family.py, reference_moe.py and the modules
on reference_blocks.py), which use its reader, numerics and cache. Only F32, F16, Q8_0 and Q4_0 tensors and RoPE
scaling "none" or "linear" are computed; anything else is refused (exit 1).
"""

import importlib
import json
import mmap
import os
import re
import struct
import sys

import numpy as np

# Which of the CPU kernels' roundings are reproduced. Off, the quantity is
# computed with the exact formula in double precision.
EMULATE = {
    # every operation's result is stored in single precision, the norm,
    # soft-max and RoPE kernels round their intermediates as the kernels do
    "f32": True,
    # SiLU read from the half-precision table: SiLU of the half value of x,
    # computed in single precision, rounded to half
    "silu_table": True,
    # GELU (tanh form) likewise from its table, passed by below -10 and
    # above 10
    "gelu_table": True,
    # the soft-max exponential read from the half-precision table: exp of
    # the half value of (x - max), rounded to half
    "exp_table": True,
    # F16 weights: the right-hand operand is rounded to half where the
    # product converts it (row length not a multiple of 8, or the
    # expert product, which never takes the blocked path); "always" rounds
    # it for every product with an F16 matrix, the cached K and V included
    "f16_act": True,
    # Q8_0 and Q4_0 weights: the right-hand operand is quantized to q8_0
    # blocks first (the fast row quantizer: ties to even, inverse 127/amax)
    "q8_act": True,
    # RoPE angles: single-precision power for the frequency ratio, angles
    # made by repeated single-precision multiplication, single-precision
    # sine and cosine
    "rope_f32": True,
}



class FormatError(ValueError):
    pass


# ---------------------------------------------------------------- GGUF --

_SCALARS = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f",
            7: "<B", 10: "<Q", 11: "<q", 12: "<d"}
_STRING, _ARRAY = 8, 9

# element types: name, values per block, bytes per block (only the ones the
# reference dequantizes; any other type is refused)
GGML_TYPES = {0: ("f32", 1, 4), 1: ("f16", 1, 2), 2: ("q4_0", 32, 18), 8: ("q8_0", 32, 34)}


class GGUFFile:
    """One GGUF file: metadata pairs, tensor infos and the data section,
    every count and offset checked against the file."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            self.buf = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) if size else b""
        self.size = size
        self.pos = 0
        self._parse()

    def _take(self, n):
        if n < 0 or self.pos + n > self.size:
            raise FormatError("%s: truncated at byte %d" % (self.path, self.pos))
        b = self.buf[self.pos:self.pos + n]
        self.pos += n
        return b

    def _unpack(self, fmt):
        return struct.unpack(fmt, self._take(struct.calcsize(fmt)))[0]

    def _count(self):
        return self._unpack("<I" if self.version == 1 else "<Q")

    def _string(self):
        n = self._count()
        return self._take(n).decode("utf-8", errors="surrogateescape")

    def _value(self, t):
        if t in _SCALARS:
            v = self._unpack(_SCALARS[t])
            return bool(v) if t == 7 else v
        if t == _STRING:
            return self._string()
        if t == _ARRAY:
            et = self._unpack("<I")
            n = self._count()
            if et == _STRING:
                if n > self.size:
                    raise FormatError("%s: array of %d strings" % (self.path, n))
                return [self._string() for _ in range(n)]
            if et not in _SCALARS:
                raise FormatError("%s: bad array element type %d" % (self.path, et))
            fmt = _SCALARS[et]
            width = struct.calcsize(fmt)
            if n > self.size // width:
                raise FormatError("%s: array of %d elements" % (self.path, n))
            arr = np.frombuffer(self._take(n * width), dtype=np.dtype(fmt))
            return arr.tolist()
        raise FormatError("%s: bad value type %d" % (self.path, t))

    def _parse(self):
        if self._take(4) != b"GGUF":
            raise FormatError("%s: not a GGUF file" % self.path)
        self.version = self._unpack("<I")
        if self.version not in (1, 2, 3):
            raise FormatError("%s: GGUF version %d" % (self.path, self.version))
        n_tensors = self._count()
        n_kv = self._count()
        if n_tensors > self.size or n_kv > self.size:
            raise FormatError("%s: counts beyond the file" % self.path)
        self.kv = {}
        for _ in range(n_kv):
            key = self._string()
            t = self._unpack("<I")
            value = self._value(t)
            self.kv.setdefault(key, (t, value))  # the first pair of a key counts
        self.infos = []
        for _ in range(n_tensors):
            name = self._string()
            n_dims = self._unpack("<I")
            if n_dims > 4:
                raise FormatError("%s: tensor %s has %d dimensions" % (self.path, name, n_dims))
            ne = [self._count() for _ in range(n_dims)]
            ttype = self._unpack("<I")
            offset = self._unpack("<Q")
            self.infos.append((name, ne, ttype, offset))
        align = 32
        if "general.alignment" in self.kv:
            t, align = self.kv["general.alignment"]
            if t != 4 or align == 0 or align & (align - 1):
                raise FormatError("%s: bad general.alignment" % self.path)
        self.data_offset = (self.pos + align - 1) // align * align
        self.tensors = {}
        for name, ne, ttype, offset in self.infos:
            n = 1
            for d in ne:
                if d == 0:
                    raise FormatError("%s: tensor %s has a zero dimension" % (self.path, name))
                n *= d
            if ttype not in GGML_TYPES:
                raise FormatError("%s: tensor %s has element type %d, which the reference does not compute with"
                                  % (self.path, name, ttype))
            tname, blck, tsize = GGML_TYPES[ttype]
            if n % blck:
                raise FormatError("%s: tensor %s: %d values are not whole blocks" % (self.path, name, n))
            nbytes = n // blck * tsize
            start = self.data_offset + offset
            if start + nbytes > self.size:
                raise FormatError("%s: tensor %s lies beyond the end of the file" % (self.path, name))
            if name in self.tensors:
                continue
            self.tensors[name] = (tname, list(ne), start, nbytes)

    def raw(self, name):
        tname, ne, start, nbytes = self.tensors[name]
        return tname, ne, np.frombuffer(self.buf, dtype=np.uint8, count=nbytes, offset=start)


# The modules that compute the other architectures, by architecture name;
# each has a Model derived from the one here.
ARCH_MODULES = {
    "refact": "reference_llama_family", "minicpm": "reference_llama_family",
    "baichuan": "reference_llama_family", "xverse": "reference_llama_family",
    "orion": "reference_llama_family", "internlm2": "reference_llama_family",
    "grok": "reference_moe", "dbrx": "reference_moe", "qwen2moe": "reference_moe",
    "gemma": "reference_gemma", "command-r": "reference_command_r", "olmo": "reference_olmo",
    "qwen": "reference_qwen", "qwen2": "reference_qwen2", "stablelm": "reference_stablelm",
    "plamo": "reference_plamo", "phi2": "reference_phi2", "persimmon": "reference_persimmon",
    "falcon": "reference_gpt", "gpt2": "reference_gpt", "starcoder": "reference_gpt", "codeshell": "reference_gpt",
    "starcoder2": "reference_gpt", "bloom": "reference_gpt", "mpt": "reference_gpt",
    "bert": "reference_bert", "nomic-bert": "reference_bert", "mamba": "reference_mamba",
}


def load_model(path):
    """The Model of the file's architecture."""
    files = open_model_files(path)
    arch = files[0].kv.get("general.architecture", (None, None))[1]
    if arch in ARCH_MODULES:
        return importlib.import_module(ARCH_MODULES[arch]).Model(path, files)
    return Model(path, files)


def open_model_files(path):
    """The file and, for a split model, its siblings (NAME-%05d-of-%05d.gguf)."""
    first = GGUFFile(path)
    files = [first]
    count = first.kv.get("split.count", (None, 1))[1]
    if count > 1:
        m = re.match(r"^(.*)-(\d{5})-of-(\d{5})\.gguf$", path)
        if not m or int(m.group(2)) != 1:
            raise FormatError("%s: a split model is opened by its first file" % path)
        for i in range(2, count + 1):
            files.append(GGUFFile("%s-%05d-of-%05d.gguf" % (m.group(1), i, count)))
    return files


# ------------------------------------------------------ dequantization --

def dequantize(tname, raw, n):
    """n values of a tensor stored as tname, exactly, as float64."""
    if tname == "f32":
        return np.frombuffer(raw, dtype="<f4", count=n).astype(np.float64)
    if tname == "f16":
        return np.frombuffer(raw, dtype="<f2", count=n).astype(np.float64)
    if tname == "q8_0":
        blocks = raw.reshape(-1, 34)
        d = blocks[:, :2].copy().view("<f2").astype(np.float64)
        q = blocks[:, 2:].copy().view(np.int8).astype(np.float64)
        return (q * d).reshape(-1)
    if tname == "q4_0":
        blocks = raw.reshape(-1, 18)
        d = blocks[:, :2].copy().view("<f2").astype(np.float64)
        qs = blocks[:, 2:]
        q = np.concatenate([qs & 15, qs >> 4], axis=1).astype(np.float64) - 8.0
        return (q * d).reshape(-1)
    raise FormatError("no dequantizer for " + tname)


class Weight:
    """A weight tensor: its element type and its values as float64, shaped
    with the outermost dimension first (a matrix {in, out} is (out, in))."""

    def __init__(self, tname, ne, values):
        self.type = tname
        self.ne = ne
        self.values = values.reshape(list(reversed(ne)))


# --------------------------------------------------------------- model --

class Model:
    """A llama model. The other architectures' modules (ARCH_MODULES) derive
    from it: they name their architectures in ARCHS and replace
    read_weights, decode and, where they need it, norm_kind and shift_keys."""

    ARCHS = ("llama",)

    def __init__(self, path, files=None):
        self.files = files or open_model_files(path)
        kv = self.files[0].kv
        self.kv = kv
        self.arch = self.get("general.architecture", required=True)
        if self.arch not in self.ARCHS:
            raise FormatError("architecture %r is not computed by the reference" % self.arch)
        self.read_hparams(self.arch + ".")
        self.read_weights(self.arch + ".")

    def get(self, key, default=None, required=False):
        if key in self.kv:
            return self.kv[key][1]
        if required:
            raise FormatError("key not found in model: " + key)
        return default

    def norm_kind(self):
        """"rms" or "layer": the norm of the architecture."""
        return "rms"

    def read_hparams(self, a):
        get = self.get
        self.n_embd = get(a + "embedding_length", required=True)
        self.n_ff = get(a + "feed_forward_length", required=True)
        self.n_head = get(a + "attention.head_count", required=True)
        self.n_layer = get(a + "block_count", required=True)
        self.n_head_kv = get(a + "attention.head_count_kv", self.n_head)
        self.n_expert = get(a + "expert_count", 0)
        self.n_expert_used = get(a + "expert_used_count", 0)
        rms = self.norm_kind() == "rms"
        self.rms_eps = get(a + "attention.layer_norm_rms_epsilon", required=rms)
        self.norm_eps = get(a + "attention.layer_norm_epsilon", required=not rms)
        self.freq_base = get(a + "rope.freq_base", 10000.0)
        scaling = get(a + "rope.scaling.type", "linear")
        if scaling not in ("none", "linear"):
            raise FormatError("RoPE scaling %r is not computed by the reference" % scaling)
        factor = get(a + "rope.scaling.factor", None)
        if factor is None:
            factor = get(a + "rope.scale_linear", 0.0)
        self.freq_scale = 1.0 if factor == 0.0 or scaling == "none" else float(np.float32(1.0 / np.float32(factor)))
        if self.n_head <= 0 or self.n_head_kv <= 0 or self.n_head % self.n_head_kv:
            raise FormatError("head counts %d / %d" % (self.n_head, self.n_head_kv))
        self.read_head_sizes(a)
        if not (0 <= self.n_expert_used <= self.n_expert) or (self.n_expert > 0) != (self.n_expert_used > 0):
            raise FormatError("experts %d, used %d" % (self.n_expert, self.n_expert_used))
        self.n_vocab = self.vocab_size(a)

    def vocab_size(self, a):
        """The vocabulary size key, or the number of tokens."""
        n = self.get(a + "vocab_size", None)
        return n if n is not None else len(self.get("tokenizer.ggml.tokens", required=True))

    def read_head_sizes(self, a):
        """head_k, head_dim (the value head) and n_rot: llama's are equal and
        fill n_embd."""
        get = self.get
        head = self.n_embd // self.n_head
        self.n_rot = get(a + "rope.dimension_count", head)
        self.head_k = get(a + "attention.key_length", head)
        self.head_v = get(a + "attention.value_length", head)
        if not (self.head_v == self.head_k == self.n_rot) or self.n_rot % 2:
            raise FormatError("head sizes k %d, v %d and n_rot %d must agree (and be even)"
                              % (self.head_k, self.head_v, self.n_rot))
        self.head_dim = self.head_v
        if self.head_dim * self.n_head != self.n_embd:
            raise FormatError("n_embd %d is not n_head x head size" % self.n_embd)

    def read_weights(self, a):
        e = self.n_embd
        self.tok_embd = self.w("token_embd.weight", [e, self.n_vocab])
        self.output_norm = self.w("output_norm.weight", [e])
        self.output = self.w("output.weight", [e, self.n_vocab], required=False) or self.tok_embd
        self.layers = []
        for i in range(self.n_layer):
            p = "blk.%d." % i
            L = {"attn_norm": self.w(p + "attn_norm.weight", [e])}
            L.update(self.attention_weights(p, ("bq", "bk", "bv", "bo")))
            L["ffn_norm"] = self.w(p + "ffn_norm.weight", [e])
            if self.n_expert == 0:
                L.update(self.ffn_weights(p, "", self.n_ff))
            else:
                L.update(self.expert_weights(p, self.n_ff))
            self.layers.append(L)

    def w(self, name, shape, required=True):
        """The weight of that name, which must have that shape; None when it
        is optional and absent."""
        t = self.weight(name, required)
        return self.check(t, shape) if t is not None else None

    def attention_weights(self, p, biases=()):
        """wq, wk, wv, wo of layer prefix p, and those of the optional biases
        bq, bk, bv, bo named in biases (None when absent)."""
        e, kvw = self.n_embd, self.head_dim * self.n_head_kv
        L = {"wq": self.w(p + "attn_q.weight", [e, e]), "wk": self.w(p + "attn_k.weight", [e, kvw]),
             "wv": self.w(p + "attn_v.weight", [e, kvw]), "wo": self.w(p + "attn_output.weight", [e, e])}
        for slot, name, width in (("bq", "attn_q", e), ("bk", "attn_k", kvw), ("bv", "attn_v", kvw),
                                  ("bo", "attn_output", e)):
            L[slot] = self.w(p + name + ".bias", [width], required=False) if slot in biases else None
        return L

    def ffn_weights(self, p, suffix, width):
        """The gate, down and up matrices ffn_gate<suffix> ... of width."""
        e = self.n_embd
        return {"ffn_gate" + suffix: self.w(p + "ffn_gate%s.weight" % suffix, [e, width]),
                "ffn_down" + suffix: self.w(p + "ffn_down%s.weight" % suffix, [width, e]),
                "ffn_up" + suffix: self.w(p + "ffn_up%s.weight" % suffix, [e, width])}

    def expert_weights(self, p, width, split=True):
        """The router and the stacked expert matrices of width; split: a file
        may hold one tensor per expert instead, stacked here."""
        e, ne = self.n_embd, self.n_expert
        L = {"ffn_gate_inp": self.w(p + "ffn_gate_inp.weight", [e, ne])}
        for kind, shape in (("gate", [e, width]), ("down", [width, e]), ("up", [e, width])):
            stacked = self.w(p + "ffn_%s_exps.weight" % kind, shape + [ne], required=not split)
            if stacked is not None:
                L["ffn_%s_exps" % kind] = stacked
                continue
            parts = [self.w(p + "ffn_%s.%d.weight" % (kind, x), shape) for x in range(ne)]
            if len({w.type for w in parts}) != 1:
                raise FormatError("experts of %sffn_%s differ in type" % (p, kind))
            L["ffn_%s_exps" % kind] = Weight(parts[0].type, shape + [ne], np.stack([w.values for w in parts]))
        return L

    def weight(self, name, required=True):
        for f in self.files:
            if name in f.tensors:
                tname, ne, raw = f.raw(name)
                n = int(np.prod(ne))
                return Weight(tname, ne, dequantize(tname, raw, n))
        if required:
            raise FormatError("tensor %s not found" % name)
        return None

    def decode(self, cache, tokens, pos, seq_ids, want):
        return decode(self, cache, tokens, pos, seq_ids, want)

    def new_cache(self, num, scenario):
        """The cache the scenario's operations run on, with its numerics."""
        ct = scenario.get("cache_type", "f16")
        return Cache(self, num, scenario.get("cache_type_k", ct), scenario.get("cache_type_v", ct))

    def shift_keys(self, num, k, deltas):
        """Cached keys k (cells, heads, head size) moved by deltas positions,
        rotated as RoPE placed them; None when the keys carry no position."""
        return num.rope(k, deltas, self.freq_base, self.freq_scale)

    @staticmethod
    def check(w, shape):
        if w.ne != shape:
            raise FormatError("tensor shape %s, expected %s" % (w.ne, shape))
        return w


# ------------------------------------------------------------ numerics --

def _to_half(x):
    """Round-to-nearest-even conversion of single-precision values to half
    (beyond the half range: infinity)."""
    with np.errstate(over="ignore", invalid="ignore"):
        return np.asarray(x, dtype=np.float32).astype(np.float16)


def _half_bits():
    return np.arange(65536, dtype=np.uint32).astype(np.uint16).view(np.float16)


def _expf(x32):
    """Single-precision exp: the exact value rounded once to single."""
    with np.errstate(over="ignore", invalid="ignore"):
        return np.exp(x32.astype(np.float64)).astype(np.float32)


_TABLES = {}


def table(name):
    """One of the kernels' half-precision tables, indexed by half bit pattern."""
    if name not in _TABLES:
        h = _half_bits().astype(np.float32)
        with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
            if name == "silu":
                v = h / (_expf(-h) + np.float32(1.0))
            elif name == "exp":
                v = _expf(h)
            elif name == "gelu":
                # x*x, then one fused multiply-add with 0.044715 and 1
                t = (np.float64(1.0) + (h * h).astype(np.float64) * np.float64(np.float32(0.044715)))
                u = ((h * np.float32(0.7978846)) * t.astype(np.float32)).astype(np.float32)
                th = np.tanh(u.astype(np.float64)).astype(np.float32)
                v = (th + np.float32(1.0)) * (h * np.float32(0.5))
            else:
                raise KeyError(name)
        _TABLES[name] = _to_half(v.astype(np.float32)).astype(np.float64)
    return _TABLES[name]


def _lookup(name, x):
    return table(name)[_to_half(x).view(np.uint16)]


class Numerics:
    """The operations of the forward pass, each either as the CPU kernel
    rounds it or with the exact formula, by the switches."""

    def __init__(self, emulate=None):
        e = dict(EMULATE)
        for k, v in (emulate or {}).items():
            if k not in EMULATE:
                raise ValueError("unknown emulation switch %r" % k)
            if v not in (True, False) and not (k == "f16_act" and v == "always"):
                raise ValueError("bad value %r of emulation switch %r" % (v, k))
            e[k] = v
        self.e = e

    def f32(self, x):
        return x.astype(np.float32).astype(np.float64) if self.e["f32"] else x

    @staticmethod
    def half(x):
        return _to_half(x).astype(np.float64)

    def add(self, a, b):
        return self.f32(a + b)

    def mul(self, a, b):
        return self.f32(a * b)

    def rms_norm(self, x, eps):
        n = x.shape[-1]
        if not self.e["f32"]:
            return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps)
        # squares in single, their sum in double, mean and scale in single
        x32 = x.astype(np.float32)
        sq = (x32 * x32).astype(np.float64).sum(axis=-1, keepdims=True)
        mean = (sq / n).astype(np.float32)
        scale = np.float32(1.0) / np.sqrt(mean + np.float32(eps))
        return (x32 * scale).astype(np.float64)

    def layer_norm(self, x, eps):
        """(x - mean) / sqrt(variance + eps) per row."""
        n = x.shape[-1]
        if not self.e["f32"]:
            d = x - np.mean(x, axis=-1, keepdims=True)
            return d / np.sqrt(np.mean(d * d, axis=-1, keepdims=True) + eps)
        # sums in double, everything else in single
        x32 = x.astype(np.float32)
        mean = (x32.astype(np.float64).sum(axis=-1, keepdims=True) / n).astype(np.float32)
        d = (x32 - mean).astype(np.float32)
        var = ((d * d).astype(np.float64).sum(axis=-1, keepdims=True) / n).astype(np.float32)
        scale = np.float32(1.0) / np.sqrt((var + np.float32(eps)).astype(np.float32))
        return (d * scale).astype(np.float64)

    def silu(self, x):
        if self.e["silu_table"]:
            return _lookup("silu", x)
        return self.f32(x / (1.0 + np.exp(-x)))

    def gelu(self, x):
        if self.e["gelu_table"]:
            return np.where(x <= -10.0, 0.0, np.where(x >= 10.0, x, _lookup("gelu", x)))
        return self.f32(0.5 * x * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (x + 0.044715 * x ** 3))))

    def tanh(self, x):
        return self.f32(np.tanh(x))

    def sigmoid(self, x):
        return self.f32(1.0 / (1.0 + np.exp(-x)))

    def soft_max(self, x, scale=1.0, bias=None):
        """Rows of x (last axis), scaled first, then bias added (an array
        that broadcasts to x); -inf entries give exactly 0."""
        if self.e["f32"]:
            w = (x.astype(np.float32) * np.float32(scale)).astype(np.float32)
        else:
            w = x * scale
        if bias is not None:
            w = self.f32(w + bias)
        mx = np.max(w, axis=-1, keepdims=True)
        masked = np.isneginf(w)
        with np.errstate(invalid="ignore"):
            if self.e["exp_table"]:
                d = (w - mx).astype(np.float32) if self.e["f32"] else (w - mx)
                e = _lookup("exp", d)
            else:
                e = np.exp((w - mx).astype(np.float64))
        e = np.where(masked, 0.0, e)
        s = e.sum(axis=-1, keepdims=True)
        if self.e["f32"]:
            return (e * (1.0 / s).astype(np.float32)).astype(np.float32).astype(np.float64)
        return e / s

    def q8_0_rows(self, x):
        """x quantized to q8_0 blocks by the fast row quantizer, dequantized."""
        rows, n = x.shape
        if n % 32:
            raise ValueError("q8_0 rows of %d values" % n)
        b = x.astype(np.float32).reshape(rows, n // 32, 32)
        amax = np.abs(b).max(axis=-1, keepdims=True)
        d = _to_half(amax / np.float32(127.0)).astype(np.float64)
        with np.errstate(divide="ignore"):
            inv = np.where(amax > 0, np.float32(127.0) / amax, np.float32(0.0)).astype(np.float32)
        q = np.clip(np.rint(b * inv), -127, 127)
        return (q * d).reshape(rows, n)

    def matmul(self, w, x, expert=False):
        """x (rows, in) times the matrix w (values (out, in)); the right-hand
        operand is converted as the product of w's type does it."""
        x = self.convert(w.type, x, expert)
        return self.f32(x @ w.values.T)

    def convert(self, wtype, x, expert=False):
        """What the product with a matrix of wtype does to its operand x (rows
        of the dot-product length): the blocked path takes F32 rows for F32
        and F16 matrices with a length that is a multiple of 8; otherwise F16
        matrices get half rows; Q8_0 and Q4_0 matrices always get q8_0 rows.
        The expert product has no blocked path."""
        if wtype == "f16":
            mode = self.e["f16_act"]
            if mode == "always" or (mode and (expert or x.shape[-1] % 8)):
                return self.half(x)
        elif wtype in ("q8_0", "q4_0") and self.e["q8_act"]:
            shape = x.shape
            return self.q8_0_rows(x.reshape(-1, shape[-1])).reshape(shape)
        return x

    def rope_cos_sin(self, pos, n_dims, freq_base, freq_scale, neox=False, n_pairs=None):
        """cos and sin (positions, n_pairs) of pair i, whose angles shrink by
        the step of n_dims; n_pairs defaults to n_dims // 2. The neox kernel
        starts its angles at position x scale and scales them again, so the
        scale enters squared."""
        pos = np.asarray(pos)
        k = n_dims // 2 if n_pairs is None else n_pairs
        if not self.e["rope_f32"]:
            inv = float(freq_base) ** (-2.0 * np.arange(k) / n_dims)
            fs = float(freq_scale) ** (2 if neox else 1)
            theta = pos[:, None].astype(np.float64) * fs * inv[None, :]
            return np.cos(theta), np.sin(theta)
        ratio = np.float32(np.float64(np.float32(freq_base)) ** np.float64(np.float32(-2.0) / np.float32(n_dims)))
        scale = np.float32(freq_scale)
        t = pos.astype(np.float32)
        if neox:
            t = (t * scale).astype(np.float32)
        cos = np.empty((len(pos), k))
        sin = np.empty((len(pos), k))
        for i in range(k):
            theta = (scale * t).astype(np.float32).astype(np.float64)
            cos[:, i] = np.cos(theta).astype(np.float32)
            sin[:, i] = np.sin(theta).astype(np.float32)
            t = (t * ratio).astype(np.float32)
        return cos, sin

    def rope(self, x, pos, freq_base, freq_scale, neox=False, n_dims=None):
        """x (tokens, heads, row) rotated in pairs, pos per token, over n_dims
        values (default: the row): with neox the pairs (i, i + n_dims / 2) of
        the first n_dims values, the others passed; else adjacent pairs over
        the whole row, whose angles keep shrinking past n_dims."""
        row = x.shape[-1]
        n_dims = row if n_dims is None else n_dims
        if neox:
            cos, sin = self.rope_cos_sin(pos, n_dims, freq_base, freq_scale, neox=True)
            first, second = slice(0, n_dims // 2), slice(n_dims // 2, n_dims)
        else:
            cos, sin = self.rope_cos_sin(pos, n_dims, freq_base, freq_scale, n_pairs=row // 2)
            first, second = slice(0, None, 2), slice(1, None, 2)
        c, s = cos[:, None, :], sin[:, None, :]
        x0, x1 = x[..., first], x[..., second]
        out = x.copy()
        out[..., first] = x0 * c - x1 * s
        out[..., second] = x0 * s + x1 * c
        return self.f32(out)


# --------------------------------------------------------------- cache --

class Cache:
    """Cells holding a position (-1: empty), a set of sequences, the pending
    position change for the next K-shift, and per layer the stored K row
    (after RoPE) and V row, rounded to the cache's element types (an F32
    cache rounds to single precision only under the f32 switch). Which
    cells a batch takes does not change its results, so empty cells are
    simply taken lowest index first, and the cache grows as needed."""

    def __init__(self, model, num, type_k="f16", type_v="f16"):
        for t in (type_k, type_v):
            if t not in ("f32", "f16"):
                raise ValueError("cache type %r" % t)
        self.model, self.num = model, num
        self.type_k, self.type_v = type_k, type_v
        self.pos = []
        self.seqs = []
        self.delta = []
        self.has_shift = False
        shape = (0, model.n_head_kv, model.head_dim)
        self.k = [np.zeros(shape) for _ in range(model.n_layer)]
        self.v = [np.zeros(shape) for _ in range(model.n_layer)]

    def store(self, t, x):
        return self.num.half(x) if t == "f16" else self.num.f32(x)

    def free_cell(self, i):
        self.pos[i] = -1
        self.seqs[i] = set()

    def allocate(self, n):
        """n empty cells, lowest indices first."""
        cells = [i for i, p in enumerate(self.pos) if p < 0][:n]
        while len(cells) < n:
            cells.append(len(self.pos))
            self.pos.append(-1)
            self.seqs.append(set())
            self.delta.append(0)
        grow = len(self.pos) - (self.k[0].shape[0] if self.k else 0)
        if grow > 0 and self.k:
            pad = np.zeros((grow, self.model.n_head_kv, self.model.head_dim))
            self.k = [np.concatenate([k, pad]) for k in self.k]
            self.v = [np.concatenate([v, pad]) for v in self.v]
        return cells

    @staticmethod
    def _range(p0, p1):
        return (0 if p0 < 0 else p0), (2 ** 31 - 1 if p1 < 0 else p1)

    def clear(self):
        for i in range(len(self.pos)):
            self.free_cell(i)

    def seq_rm(self, seq_id, p0, p1):
        p0, p1 = self._range(p0, p1)
        for i, p in enumerate(self.pos):
            if p < 0 or not (p0 <= p < p1):
                continue
            if seq_id < 0:
                self.seqs[i] = set()
            elif seq_id in self.seqs[i]:
                self.seqs[i].discard(seq_id)
            if not self.seqs[i]:
                self.free_cell(i)

    def seq_cp(self, src, dst, p0, p1):
        if src == dst:
            return
        p0, p1 = self._range(p0, p1)
        for i, p in enumerate(self.pos):
            if p >= 0 and src in self.seqs[i] and p0 <= p < p1:
                self.seqs[i].add(dst)

    def seq_keep(self, seq_id):
        for i, p in enumerate(self.pos):
            if p < 0:
                continue
            if seq_id in self.seqs[i]:
                self.seqs[i] = {seq_id}
            else:
                self.free_cell(i)

    def seq_add(self, seq_id, p0, p1, delta):
        if delta == 0:
            return
        p0, p1 = self._range(p0, p1)
        for i, p in enumerate(self.pos):
            if p >= 0 and seq_id in self.seqs[i] and p0 <= p < p1:
                self.has_shift = True
                self.pos[i] = p + delta
                self.delta[i] += delta
                if self.pos[i] < 0:
                    self.free_cell(i)

    def seq_div(self, seq_id, p0, p1, d):
        if d == 1:
            return
        if d == 0:
            raise ValueError("seq_div by 0")
        p0, p1 = self._range(p0, p1)
        for i, p in enumerate(self.pos):
            if p >= 0 and seq_id in self.seqs[i] and p0 <= p < p1:
                self.has_shift = True
                q = abs(p) // abs(d) * (1 if (p >= 0) == (d > 0) else -1)  # toward zero
                self.pos[i] = q
                self.delta[i] += q - p

    def k_shift(self):
        """Re-rotate the stored K rows of every cell by its pending delta,
        in the cache's element type, and forget the deltas."""
        if not self.has_shift:
            return
        m = self.model
        cells = [i for i, d in enumerate(self.delta) if d != 0 and self.pos[i] >= 0]
        if cells:
            deltas = [self.delta[i] for i in cells]
            for il in range(m.n_layer):
                rotated = m.shift_keys(self.num, self.k[il][cells], deltas)
                if rotated is not None:
                    self.k[il][cells] = self.store(self.type_k, rotated)
        self.delta = [0] * len(self.delta)
        self.has_shift = False


# ------------------------------------------------------------- forward --

def _argsort_desc(row):
    """The kernels' exchange sort, descending, strict comparisons."""
    idx = list(range(len(row)))
    for j in range(len(idx) - 1):
        for k in range(j + 1, len(idx)):
            if row[idx[j]] < row[idx[k]]:
                idx[j], idx[k] = idx[k], idx[j]
    return idx


def place(cache, tokens, pos, seq_ids):
    """Pending K-shift first, then cells for the micro-batch's tokens, which
    get their positions and sequences; returns the cells."""
    cache.k_shift()
    cells = cache.allocate(len(tokens))
    for c, p, s in zip(cells, pos, seq_ids):
        cache.pos[c] = p
        cache.seqs[c] = set(s)
    return cells


def attend(m, cache, il, cells, q, k, v, pos, seq_ids, kq_scale, cap=None, bias=None):
    """Stores k and v (tokens, n_head_kv, head size) of layer il in the cells,
    then attends from each query (tokens, n_head, head size) to the cells of
    its token's first sequence at positions up to its own. cap(scores)
    replaces the raw scores before the soft-max; bias(cell positions) gives
    per head (heads, cells) what is added to the scaled scores. Returns
    (tokens, n_head x head size)."""
    num = cache.num
    n = q.shape[0]
    g = m.n_head // m.n_head_kv
    hd = m.head_dim
    cache.k[il][cells] = cache.store(cache.type_k, k)
    cache.v[il][cells] = cache.store(cache.type_v, v)
    att = np.empty((n, m.n_head, hd))
    for t in range(n):
        s0, p = seq_ids[t][0], pos[t]
        vis = [c for c, cp in enumerate(cache.pos) if 0 <= cp <= p and s0 in cache.seqs[c]]
        kc = np.repeat(cache.k[il][vis], g, axis=1)   # (cells, n_head, hd)
        vc = np.repeat(cache.v[il][vis], g, axis=1)
        qt = q[t]
        if cache.type_k == "f16":
            qt = num.convert("f16", qt)
        scores = num.f32(np.einsum("chd,hd->hc", kc, qt))
        if cap is not None:
            scores = cap(scores)
        extra = bias(np.array([cache.pos[c] for c in vis])) if bias is not None else None
        probs = num.soft_max(scores, kq_scale, extra)
        if cache.type_v == "f16":
            # the dot-product length is the padded cell count, a multiple of 32
            probs = num.convert("f16", probs) if num.e["f16_act"] == "always" else probs
        att[t] = num.f32(np.einsum("hc,chd->hd", probs, vc))
    return att.reshape(n, m.n_head * hd)


def kq_scale_of(num, hd):
    """1 / sqrt(head size) as the graphs compute it."""
    return float(np.float32(1.0) / np.sqrt(np.float32(hd))) if num.e["f32"] else 1.0 / np.sqrt(hd)


def decode(model, cache, tokens, pos, seq_ids, want):
    """One micro-batch: its tokens go into the cache, then attend to the
    cells of their first sequence at positions up to their own. Returns the
    logits rows (float64) of the tokens whose flag is set."""
    m, num = model, cache.num
    n = len(tokens)
    cells = place(cache, tokens, pos, seq_ids)

    x = m.tok_embd.values[np.asarray(tokens)]
    x = num.f32(x)
    hd = m.head_dim
    kq_scale = kq_scale_of(num, hd)
    for il, L in enumerate(m.layers):
        cur = num.mul(num.rms_norm(x, m.rms_eps), L["attn_norm"].values)
        q = num.matmul(L["wq"], cur)
        k = num.matmul(L["wk"], cur)
        v = num.matmul(L["wv"], cur)
        if L["bq"] is not None:
            q = num.add(q, L["bq"].values)
        if L["bk"] is not None:
            k = num.add(k, L["bk"].values)
        if L["bv"] is not None:
            v = num.add(v, L["bv"].values)
        q = num.rope(q.reshape(n, m.n_head, hd), pos, m.freq_base, m.freq_scale)
        k = num.rope(k.reshape(n, m.n_head_kv, hd), pos, m.freq_base, m.freq_scale)
        att = attend(m, cache, il, cells, q, k, v.reshape(n, m.n_head_kv, hd), pos, seq_ids, kq_scale)
        cur = num.matmul(L["wo"], att)
        if L["bo"] is not None:
            cur = num.add(cur, L["bo"].values)
        ffn_inp = num.add(cur, x)

        cur = num.mul(num.rms_norm(ffn_inp, m.rms_eps), L["ffn_norm"].values)
        if m.n_expert == 0:
            cur = ffn(num, L, cur)
        else:
            cur = moe(m, num, L, cur)
        x = num.add(cur, ffn_inp)

    rows = [t for t in range(n) if want[t]]
    if not rows:
        return np.zeros((0, m.n_vocab))
    out = num.mul(num.rms_norm(x[rows], m.rms_eps), m.output_norm.values)
    return num.matmul(m.output, out)


def ffn(num, L, cur, suffix=""):
    """The gated SiLU feed-forward block of the matrices ffn_gate<suffix> ..."""
    up = num.matmul(L["ffn_up" + suffix], cur)
    gate = num.silu(num.matmul(L["ffn_gate" + suffix], cur))
    return num.matmul(L["ffn_down" + suffix], num.mul(gate, up))


def moe(m, num, L, cur, act=None, norm_w=True):
    """The routed experts: per token the n_expert_used most probable in the
    kernels' sort order, their gated outputs (act, SiLU by default) summed
    with their probabilities, normalised to sum 1 when norm_w."""
    act = act or num.silu
    logits = num.matmul(L["ffn_gate_inp"], cur)
    probs = num.soft_max(logits)
    out = np.empty_like(cur)
    for t in range(cur.shape[0]):
        sel = _argsort_desc(probs[t])[: m.n_expert_used]
        w = probs[t][sel]
        if norm_w:
            total = num.f32(np.array([w.sum()]))[0]
            w = num.f32(w / total)
        acc = None
        for e, we in zip(sel, w):
            xe = cur[t:t + 1]
            up = num.matmul(_expert(L["ffn_up_exps"], e), xe, expert=True)
            gate = act(num.matmul(_expert(L["ffn_gate_exps"], e), xe, expert=True))
            down = num.matmul(_expert(L["ffn_down_exps"], e), num.mul(up, gate), expert=True)
            y = num.mul(down, we)
            acc = y if acc is None else num.add(acc, y)
        out[t] = acc[0]
    return out


def _expert(w, e):
    return Weight(w.type, w.ne[:2], w.values[e])


# ----------------------------------------------------------- scenarios --

def run(model_path, scenario, model=None, dtype=np.float32):
    """The logits rows (arrays of n_vocab, float32 as written to OUT.bin, or
    dtype) that the scenario asks for; model: an already loaded Model."""
    m = model or load_model(model_path)
    cache = m.new_cache(Numerics(scenario.get("emulate")), scenario)
    n_ubatch = scenario.get("n_ubatch")
    rows = []
    for op in scenario.get("ops", []):
        kind = op.get("op")
        if kind == "decode":
            tokens = list(op["tokens"])
            n = len(tokens)
            pos = list(op["pos"])
            seq_ids = [list(s) for s in op.get("seq_ids", [[0]] * n)]
            want = list(op.get("logits", [False] * (n - 1) + [True]))
            if n == 0:
                raise ValueError("decode of an empty batch")
            if not (len(pos) == len(seq_ids) == len(want) == n):
                raise ValueError("decode: tokens, pos, seq_ids and logits differ in length")
            for t, s in zip(tokens, seq_ids):
                if not (0 <= t < m.n_vocab):
                    raise ValueError("token %d outside the vocabulary" % t)
                if not s or min(s) < 0:
                    raise ValueError("every token needs one or more non-negative sequence ids")
            if min(pos) < 0:
                raise ValueError("negative position (a cell at -1 is an empty one)")
            step = n_ubatch or n
            for b in range(0, n, step):
                sl = slice(b, b + step)
                out = m.decode(cache, tokens[sl], pos[sl], seq_ids[sl], want[sl])
                rows.extend(r.astype(dtype) for r in out)
        elif kind == "seq_rm":
            cache.seq_rm(op["seq_id"], op.get("p0", -1), op.get("p1", -1))
        elif kind == "seq_add":
            cache.seq_add(op["seq_id"], op.get("p0", -1), op.get("p1", -1), op["delta"])
        elif kind == "seq_div":
            cache.seq_div(op["seq_id"], op.get("p0", -1), op.get("p1", -1), op["d"])
        elif kind == "seq_cp":
            cache.seq_cp(op["seq_id_src"], op["seq_id_dst"], op.get("p0", -1), op.get("p1", -1))
        elif kind == "seq_keep":
            cache.seq_keep(op["seq_id"])
        elif kind == "clear":
            cache.clear()
        else:
            raise ValueError("unknown op %r" % kind)
    return rows


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: llama_reference.py MODEL.gguf SCENARIO.json OUT.bin\n")
        return 2
    try:
        with open(argv[2]) as f:
            scenario = json.load(f)
        rows = run(argv[1], scenario)
    except (OSError, ValueError, KeyError, TypeError) as e:
        sys.stderr.write("llama_reference: %s\n" % e)
        return 1
    with open(argv[3], "wb") as f:
        for r in rows:
            f.write(r.astype("<f4").tobytes())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
