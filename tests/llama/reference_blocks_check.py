"""Self-check of the reference forward passes built on reference_blocks.py
(gemma, command-r, olmo, qwen, qwen2, stablelm, plamo, phi2, persimmon; run
through llama_reference.py).

Each architecture's reference is compared with a plain torch model written
here from torch.nn.functional (exact formulas, the whole sequence at once, no
cache, weights decoded from the fixture writer's own bytes): within
TOL_EXACT with every emulation switch off, and within TOL_EMULATED with all
on. Then, for a one-layer model of each rotary layout, removing part of a
sequence and shifting the rest down must give what a fresh decode of the
shortened sequence gives (the cached keys turned over the right values).

Usage: reference_blocks_check.py [-v]   (exit status 0 when every check holds)
"""

import os
import sys
import tempfile

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import llama_fixture  # noqa: E402
import llama_reference as ref  # noqa: E402
from llama_reference_check import ALL_OFF, decode_op, rel, torch_weights  # noqa: E402

VERBOSE = "-v" in sys.argv
UINT32, FLOAT32 = 4, 6

FIXTURES = {
    "gemma": {"arch": "gemma", "head_k": 24, "kv": [["gemma.rope.dimension_count", UINT32, 8]]},
    "command-r": {"arch": "command-r", "n_embd": 32, "n_head": 2, "n_head_kv": 1, "n_ff": 32, "n_layer": 64,
                  "wscale": 0.15, "kv": [["command-r.rope.dimension_count", UINT32, 8]]},
    "olmo": {"arch": "olmo", "clamp_kqv": 0.5, "output": False},
    "qwen": {"arch": "qwen", "n_head_kv": 4, "n_ff": 97, "n_rot": 8},
    "qwen2": {"arch": "qwen2", "output": False},
    "stablelm": {"arch": "stablelm", "n_rot": 8, "biases": True, "qk_norm": True},
    "stablelm-parallel": {"arch": "stablelm", "ffn_norm": False},
    "plamo": {"arch": "plamo"},
    "phi2": {"arch": "phi2", "qkv": "mixed", "n_embd": 160, "n_head": 2, "n_head_kv": 2, "n_ff": 64, "n_rot": 32},
    "persimmon": {"arch": "persimmon", "n_embd": 128, "n_head": 2, "n_head_kv": 2},
}

# the one-layer models of the shift check, one per rotary layout
SHIFT = {
    "gemma-1": dict(FIXTURES["gemma"], n_layer=1),
    "command-r-1": {"arch": "command-r", "n_layer": 1, "kv": [["command-r.rope.dimension_count", UINT32, 8]]},
    "stablelm-1": dict(FIXTURES["stablelm"], n_layer=1),
    "persimmon-1": dict(FIXTURES["persimmon"], n_layer=1),
}

TOL_EXACT = 1e-9
# every table and rounding on: GELU and SiLU of half-rounded inputs, the
# half-precision exponential, an f16 cache (measured: at most 2.1e-3, the
# 64-layer command-r)
TOL_EMULATED = 5e-3

failures = []
passes = []


def check(cond, what):
    if VERBOSE or not cond:
        print(("ok   " if cond else "FAIL ") + what)
    (passes if cond else failures).append(what)


# ------------------------------------------------------ torch models --

class Torch:
    """What every architecture's torch model uses: the hyperparameters of
    the configuration and the weights, the rotary angles of the positions,
    the attention mask of the sequences."""

    def __init__(self, cfg, pos, seqs):
        c, self.W = torch_weights(cfg)
        self.c = c
        self.n_head = c["n_head"]
        self.n_head_kv = c["n_head_kv"] or c["n_head"]
        self.hd = c.get("head_k") or c["n_embd"] // c["n_head"]
        self.eps = c.get("norm_eps", 1e-5)
        self.rms_eps = c["rms_eps"]
        self.n_rot = c.get("n_rot", self.hd)
        for key, _, value in c["kv"]:
            if key.endswith(".rope.dimension_count"):
                self.n_rot = value
        self.p = torch.tensor(pos, dtype=torch.float64)
        s = torch.tensor(seqs)
        allowed = (s[:, None] == s[None, :]) & (self.p[None, :] <= self.p[:, None])
        self.mask = torch.zeros(allowed.shape, dtype=torch.float64).masked_fill(~allowed, float("-inf"))

    def w(self, name):
        return self.W.get(name)

    def angles(self, n_dims, n_pairs):
        inv = self.c["rope_freq_base"] ** (-2.0 * torch.arange(n_pairs, dtype=torch.float64) / n_dims)
        return self.p[:, None] * inv[None, :]

    def rope_pairs(self, x, n_dims):
        """Adjacent pairs over the whole head (T, heads, hd); the angles
        keep shrinking past n_dims."""
        hd = x.shape[-1]
        rot = torch.polar(torch.ones(x.shape[0], hd // 2, dtype=torch.float64), self.angles(n_dims, hd // 2))
        z = torch.view_as_complex(x.reshape(*x.shape[:-1], hd // 2, 2).contiguous())
        return torch.view_as_real(z * rot[:, None, :]).reshape(x.shape)

    def rope_halves(self, x, n_dims):
        """Element i with element i + n_dims/2 over the first n_dims values."""
        h = n_dims // 2
        a = self.angles(n_dims, h)[:, None, :]
        x0, x1, rest = x[..., :h], x[..., h:n_dims], x[..., n_dims:]
        return torch.cat([x0 * a.cos() - x1 * a.sin(), x0 * a.sin() + x1 * a.cos(), rest], dim=-1)

    def ln(self, x, w=None, b=None):
        y = F.layer_norm(x, x.shape[-1:], eps=self.eps)
        return (y if w is None else y * w) + (0 if b is None else b)

    def rms(self, x, w):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.rms_eps) * w

    def attend(self, q, k, v, scale):
        """q (T, n_head, hd), k and v (T, n_head_kv, hd): heads joined."""
        g = self.n_head // self.n_head_kv
        q, k, v = (t.transpose(0, 1) for t in (q, k, v))
        k, v = k.repeat_interleave(g, dim=0), v.repeat_interleave(g, dim=0)
        a = F.softmax(q @ k.transpose(1, 2) * scale + self.mask, dim=-1) @ v
        return a.transpose(0, 1).reshape(q.shape[1], -1)

    def heads(self, x, n):
        return x.reshape(x.shape[0], n, -1)


def gated(t, pre, x, act=F.silu):
    return F.linear(act(F.linear(x, t.w(pre + "ffn_gate.weight"))) * F.linear(x, t.w(pre + "ffn_up.weight")),
                    t.w(pre + "ffn_down.weight"))


def forward(cfg, tokens, pos, seqs):
    t = Torch(cfg, pos, seqs)
    arch, W, n = cfg["arch"], t.W, len(tokens)
    x = F.embedding(torch.tensor(tokens), W["token_embd.weight"])
    e = t.c["n_embd"]
    if arch == "gemma":
        x = x * e ** 0.5
    for i in range(t.c["n_layer"]):
        p = "blk.%d." % i

        def lin(name, h, bias=True):
            return F.linear(h, t.w(p + name + ".weight"), t.w(p + name + ".bias") if bias else None)

        if arch == "gemma":
            h = t.rms(x, t.w(p + "attn_norm.weight"))
            q = t.rope_halves(t.heads(lin("attn_q", h), t.n_head), t.hd) / t.hd ** 0.5
            k = t.rope_halves(t.heads(lin("attn_k", h), t.n_head_kv), t.hd)
            x = x + lin("attn_output", t.attend(q, k, t.heads(lin("attn_v", h), t.n_head_kv), 1.0))
            x = x + gated(t, p, t.rms(x, t.w(p + "ffn_norm.weight")), lambda g: F.gelu(g, approximate="tanh"))
        elif arch == "command-r":
            h = t.ln(x, t.w(p + "attn_norm.weight"))
            q, k = t.heads(lin("attn_q", h), t.n_head), t.heads(lin("attn_k", h), t.n_head_kv)
            if t.w(p + "attn_q_norm.weight") is not None:
                q, k = t.ln(q, t.w(p + "attn_q_norm.weight")), t.ln(k, t.w(p + "attn_k_norm.weight"))
            q, k = t.rope_pairs(q, t.n_rot), t.rope_pairs(k, t.n_rot)
            a = lin("attn_output", t.attend(q, k, t.heads(lin("attn_v", h), t.n_head_kv), t.hd ** -0.5))
            x = x + gated(t, p, h) + a
        elif arch == "olmo":
            h = t.ln(x)
            c = t.c.get("clamp_kqv") or float("inf")
            q, k, v = (lin("attn_" + w, h).clamp(-c, c) for w in "qkv")
            q, k = t.rope_pairs(t.heads(q, t.n_head), t.hd), t.rope_pairs(t.heads(k, t.n_head_kv), t.hd)
            x = x + lin("attn_output", t.attend(q, k, t.heads(v, t.n_head_kv), t.hd ** -0.5))
            x = x + gated(t, p, t.ln(x))
        elif arch == "qwen":
            qkv = lin("attn_qkv", t.rms(x, t.w(p + "attn_norm.weight")))
            q, k, v = (t.heads(part, t.n_head) for part in qkv.split(e, dim=-1))
            q, k = t.rope_halves(q, t.n_rot), t.rope_halves(k, t.n_rot)
            x = x + lin("attn_output", t.attend(q, k, v, t.hd ** -0.5))
            x = x + gated(t, p, t.rms(x, t.w(p + "ffn_norm.weight")))
        elif arch == "qwen2":
            h = t.rms(x, t.w(p + "attn_norm.weight"))
            q, k = t.rope_halves(t.heads(lin("attn_q", h), t.n_head), t.hd), \
                t.rope_halves(t.heads(lin("attn_k", h), t.n_head_kv), t.hd)
            x = x + lin("attn_output", t.attend(q, k, t.heads(lin("attn_v", h), t.n_head_kv), t.hd ** -0.5))
            x = x + gated(t, p, t.rms(x, t.w(p + "ffn_norm.weight")))
        elif arch == "stablelm":
            h = t.ln(x, t.w(p + "attn_norm.weight"), t.w(p + "attn_norm.bias"))
            q, k = t.heads(lin("attn_q", h), t.n_head), t.heads(lin("attn_k", h), t.n_head_kv)
            if t.w(p + "attn_q_norm.weight") is not None:
                q, k = t.ln(q, t.w(p + "attn_q_norm.weight")), t.ln(k, t.w(p + "attn_k_norm.weight"))
            q, k = t.rope_halves(q, t.n_rot), t.rope_halves(k, t.n_rot)
            x = x + lin("attn_output", t.attend(q, k, t.heads(lin("attn_v", h), t.n_head_kv), t.hd ** -0.5))
            if t.w(p + "ffn_norm.weight") is not None:
                h = t.ln(x, t.w(p + "ffn_norm.weight"), t.w(p + "ffn_norm.bias"))
            x = x + gated(t, p, h)
        elif arch == "plamo":
            h = t.rms(x, t.w(p + "attn_norm.weight"))
            q, k = t.rope_pairs(t.heads(lin("attn_q", h), t.n_head), t.hd), \
                t.rope_pairs(t.heads(lin("attn_k", h), t.n_head_kv), t.hd)
            x = x + lin("attn_output", t.attend(q, k, t.heads(lin("attn_v", h), t.n_head_kv), t.hd ** -0.5)) \
                + gated(t, p, h)
        elif arch == "phi2":
            h = t.ln(x, t.w(p + "attn_norm.weight"), t.w(p + "attn_norm.bias"))
            kv = t.hd * t.n_head_kv
            if t.w(p + "attn_qkv.weight") is not None:
                q, k, v = lin("attn_qkv", h).split([e, kv, kv], dim=-1)
            else:
                q, k, v = (lin("attn_" + w, h) for w in "qkv")
            q = t.rope_halves(t.heads(q, t.n_head), t.n_rot) / t.hd ** 0.5
            k = t.rope_halves(t.heads(k, t.n_head_kv), t.n_rot)
            a = lin("attn_output", t.attend(q, k, t.heads(v, t.n_head_kv), 1.0))
            x = x + a + lin("ffn_down", F.gelu(lin("ffn_up", h), approximate="tanh"))
        elif arch == "persimmon":
            h = t.ln(x, t.w(p + "attn_norm.weight"), t.w(p + "attn_norm.bias"))
            qkv = lin("attn_qkv", h).reshape(n, t.n_head, 3, t.hd)
            reps = t.hd // 64

            def qk_norm(y, which):
                return t.ln(y, t.w(p + which + ".weight").repeat(reps), t.w(p + which + ".bias").repeat(reps))

            q, k = qk_norm(qkv[:, :, 0], "attn_q_norm"), qk_norm(qkv[:, :, 1], "attn_k_norm")
            q, k = t.rope_halves(q, t.hd // 2), t.rope_halves(k, t.hd // 2)
            x = x + lin("attn_output", t.attend(q, k, qkv[:, :, 2], t.hd ** -0.5))
            h = t.ln(x, t.w(p + "ffn_norm.weight"), t.w(p + "ffn_norm.bias"))
            x = x + lin("ffn_down", F.relu(lin("ffn_up", h)) ** 2)
        else:
            raise ValueError(arch)
    if arch == "olmo":
        h = t.ln(x)
    elif arch in ("gemma", "qwen", "qwen2", "plamo"):
        h = t.rms(x, W["output_norm.weight"])
    else:
        h = t.ln(x, W["output_norm.weight"], W.get("output_norm.bias"))
    logits = F.linear(h, W.get("output.weight", W["token_embd.weight"]), W.get("output.bias"))
    if arch == "command-r":
        logits = logits * 0.0625
    return logits.numpy()


# ---------------------------------------------------------- the checks --

def check_gelu():
    num = ref.Numerics()
    x = np.array([-12.0, -10.0, -3.0, -1.0, -0.25, 0.0, 0.5, 1.0, 2.0, 9.99, 10.0, 30.0])
    got = num.gelu(x)
    exact = 0.5 * x * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (x + 0.044715 * x ** 3)))
    inside = np.abs(x) < 10
    # the table's value of the half-rounded input, itself rounded to half
    check(np.all(np.abs(got - exact)[inside] <= 2e-3 * np.maximum(1.0, np.abs(exact[inside]))),
          "GELU table within half precision of the formula")
    check(list(got[~inside]) == [0.0, 0.0, 10.0, 30.0], "GELU bypass: 0 at and below -10, x at and above 10")
    check(np.array_equal(ref.Numerics(ALL_OFF).gelu(x), exact), "GELU without the table is the formula")


def check_switch_reach(paths):
    """The GELU switch changes the architectures with GELU, and no other."""
    ops = [decode_op([5, 9, 33, 2], range(4))]
    for name, uses in (("gemma", True), ("phi2", True), ("stablelm", False), ("persimmon", False)):
        off = dict(ALL_OFF)
        on = dict(ALL_OFF, gelu_table=True)
        a = ref.run(paths[name], {"cache_type": "f32", "emulate": off, "ops": ops}, dtype=np.float64)
        b = ref.run(paths[name], {"cache_type": "f32", "emulate": on, "ops": ops}, dtype=np.float64)
        d = rel(b, a)
        check((d > 1e-6) if uses else (d == 0.0), "%s: gelu_table %s the result (%.1e)"
              % (name, "changes" if uses else "leaves", d))


def check_against_torch(name, cfg, path):
    rng = np.random.default_rng(11)
    tokens = [int(t) for t in rng.integers(0, 320, 10)]
    pos = list(range(7)) + list(range(200, 203))
    seqs = [0] * 7 + [1] * 3
    want = forward(cfg, tokens, pos, seqs)
    ops = [decode_op(tokens[:4], pos[:4], seqs[:4]), decode_op(tokens[4:], pos[4:], seqs[4:])]
    model = ref.load_model(path)
    exact = ref.run(path, {"cache_type": "f32", "emulate": ALL_OFF, "ops": ops}, model, dtype=np.float64)
    r = rel(exact, want)
    check(r <= TOL_EXACT, "%s: exact reference against torch: %.2e" % (name, r))
    emulated = ref.run(path, {"cache_type": "f16", "ops": ops}, model, dtype=np.float64)
    r = rel(emulated, want)
    check(r <= TOL_EMULATED, "%s: emulated reference, f16 cache, against torch: %.2e" % (name, r))


def check_shift(name, path):
    rng = np.random.default_rng(9)
    toks = [int(t) for t in rng.integers(0, 320, 9)]
    kept = toks[:3] + toks[6:]
    model = ref.load_model(path)
    for emulate, tag in (({}, "emulated"), (ALL_OFF, "exact")):
        sc = {"cache_type": "f32", "emulate": emulate}
        shifted = ref.run(path, dict(sc, ops=[
            decode_op(toks[:8], range(8), logits=[False] * 8),
            {"op": "seq_rm", "seq_id": 0, "p0": 3, "p1": 6},
            {"op": "seq_add", "seq_id": 0, "p0": 6, "p1": -1, "delta": -3},
            decode_op(toks[8:], [5])]), model, dtype=np.float64)
        fresh = ref.run(path, dict(sc, ops=[decode_op(kept, range(6))]), model, dtype=np.float64)
        r = rel(shifted, fresh[5:])
        check(r <= 1e-5, "%s, %s: remove and shift equals a fresh decode: %.2e" % (name, tag, r))


def main():
    torch.set_num_threads(1)
    check_gelu()
    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for table in (FIXTURES, SHIFT):
            for name, cfg in table.items():
                table[name] = dict(cfg, name=name + ".gguf")
                llama_fixture.write_set(table[name], tmp)
                paths[name] = os.path.join(tmp, name + ".gguf")
        for name, cfg in FIXTURES.items():
            check_against_torch(name, cfg, paths[name])
        for name in SHIFT:
            check_shift(name, paths[name])
        check_switch_reach(paths)
    print("self-check: %d passed, %d failed" % (len(passes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
