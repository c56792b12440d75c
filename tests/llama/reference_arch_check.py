"""Self-check of the reference forward passes of the LLaMA-family and
mixture-of-experts architectures (reference_llama_family.py,
reference_moe.py); run by llama_reference_check.py.

Each architecture is compared with a plain torch model written here from the
formulas (torch.nn.functional, the whole sequence at once, no cache, weights
decoded from the fixture writer's own bytes, the rotation in complex form or
as the rotation of halves, ALiBi as the relative distance bias): within
TOL_EXACT with every emulation switch off and within TOL_ALL with all on.
Then the cache: on one-layer models, removing part of a sequence and
shifting the rest equals a fresh decode, for keys rotated in the neox
layout and for ALiBi keys that hold no position; and rotating the unrotated
keys of the 40-layer baichuan form, as its architecture's rotary type would,
moves the logits far beyond the runtime tests' bound (measured: by half
their size).
"""

import os

import numpy as np
import torch
import torch.nn.functional as F

import llama_fixture
import llama_reference as ref
import llama_reference_check as base  # its torch helpers; its checks run this module
import reference_llama_family

ALL_OFF = {k: False for k in ref.EMULATE}
TOL_EXACT = 1e-9
# the half-precision tables' roundings add up over the layers
TOL_ALL_PER_LAYER = 2.5e-3

# The constants the architectures define as single-precision values.
SQRT_6144 = 78.38367462158203125
INV_SQRT_3 = 0.57735025882720947265625
GROK_CAP = 0.00294627831317484378814697265625  # nearest (1 / sqrt(128)) / 30

FIXTURES = {
    "refact": {"arch": "refact", "output": False, "biases": True},
    "minicpm": {"arch": "minicpm", "output": False, "biases": True, "seed": 2},
    # the deep models as the runtime's tests have them, with small weights
    "baichuan7": {"arch": "baichuan", "n_layer": 32, "seed": 3, "wscale": 0.1},
    "baichuan13": {"arch": "baichuan", "n_layer": 40, "n_head_kv": 4, "seed": 4, "wscale": 0.1},
    "xverse": {"arch": "xverse", "seed": 5},
    "orion": {"arch": "orion", "seed": 6},
    "internlm2": {"arch": "internlm2", "seed": 7},
    "grok": {"arch": "grok", "n_expert": 4, "n_expert_used": 2, "output": False, "seed": 8, "embd_scale": 0.004},
    "grok-split": {"arch": "grok", "n_expert": 4, "n_expert_used": 2, "output": False, "seed": 8,
                   "embd_scale": 0.004, "experts": "split"},
    "dbrx": {"arch": "dbrx", "n_expert": 4, "n_expert_used": 2, "seed": 9},
    "qwen2moe": {"arch": "qwen2moe", "n_expert": 4, "n_expert_used": 2, "n_ff": 128, "seed": 10},
    "qwen2moe-f16": {"arch": "qwen2moe", "n_expert": 4, "n_expert_used": 3, "n_ff": 96, "wtype": "f16",
                     "seed": 11},
}


def rel(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return float(np.max(np.abs(a - b)) / np.max(np.abs(b)))


def torch_forward(cfg, tokens, pos):
    """Logits of every token of one sequence, each attending to the tokens
    at positions up to its own."""
    c, W = base.torch_weights(cfg)
    arch = c["arch"]
    E, H = c["n_embd"], c["n_head"]
    Hkv = c["n_head_kv"] or H
    hd = E // H
    T = len(tokens)
    n_layer = c["n_layer"]
    layer_norm = arch in ("orion", "dbrx")
    eps = c.get("norm_eps", 1e-5) if layer_norm else c["rms_eps"]
    alibi = arch == "refact" or (arch == "baichuan" and n_layer == 40)
    neox = arch in ("grok", "dbrx", "qwen2moe")

    def norm(x, w, b=None):
        if layer_norm:
            return F.layer_norm(x, (E,), w, b, eps)
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w

    p = torch.tensor(pos, dtype=torch.float64)
    inv = c["rope_freq_base"] ** (-torch.arange(0, hd, 2, dtype=torch.float64) / hd)
    ang = p[:, None] * inv[None, :]

    def rope(x):  # (T, heads, hd)
        if neox:
            a, b = x[..., : hd // 2], x[..., hd // 2:]
            cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
            return torch.cat([a * cos - b * sin, a * sin + b * cos], dim=-1)
        z = torch.view_as_complex(x.reshape(*x.shape[:-1], hd // 2, 2).contiguous())
        return torch.view_as_real(z * torch.polar(torch.ones_like(ang), ang)[:, None, :]).reshape(x.shape)

    allowed = p[None, :] <= p[:, None]
    bias = torch.zeros(H, T, T, dtype=torch.float64).masked_fill(~allowed, float("-inf"))
    if alibi:
        slopes = torch.tensor([2.0 ** (-8.0 * (h + 1) / H) for h in range(H)], dtype=torch.float64)
        bias = bias - slopes[:, None, None] * (p[:, None] - p[None, :])[None, :, :]

    def experts(h, pre, act, normalise):
        return base.torch_experts(W, pre, h, c["n_expert_used"], c["experts"] == "stacked", act, normalise=normalise)

    def dense(h, pre, suffix=""):
        return F.linear(F.silu(F.linear(h, W[pre + "ffn_gate%s.weight" % suffix])) *
                        F.linear(h, W[pre + "ffn_up%s.weight" % suffix]), W[pre + "ffn_down%s.weight" % suffix])

    x = F.embedding(torch.tensor(tokens), W["token_embd.weight"])
    if arch == "minicpm":
        x = x * 12.0
    if arch == "grok":
        x = x * SQRT_6144
    branch = float(np.float32(1.4) / np.sqrt(np.float32(n_layer))) if arch == "minicpm" else 1.0
    use_bias = arch == "minicpm" or arch == "qwen2moe"
    for i in range(n_layer):
        pre = "blk.%d." % i
        h = norm(x, W[pre + "attn_norm.weight"], W.get(pre + "attn_norm.bias"))
        if arch == "dbrx":
            qkv = F.linear(h, W[pre + "attn_qkv.weight"]).clamp(-c.get("clamp_kqv", 3.0), c.get("clamp_kqv", 3.0))
            q, k, v = qkv.split([E, hd * Hkv, hd * Hkv], dim=-1)
        else:
            q, k, v = (F.linear(h, W[pre + "attn_%s.weight" % n], W.get(pre + "attn_%s.bias" % n) if use_bias else None)
                       for n in "qkv")
        q, k = q.view(T, H, hd), k.view(T, Hkv, hd)
        if not alibi:
            q, k = rope(q), rope(k)
        q = q.transpose(0, 1)
        k = k.transpose(0, 1).repeat_interleave(H // Hkv, dim=0)
        v = v.view(T, Hkv, hd).transpose(0, 1).repeat_interleave(H // Hkv, dim=0)
        s = q @ k.transpose(1, 2)
        if arch == "grok":
            s = 30.0 * torch.tanh(s * GROK_CAP)
        else:
            s = s / hd ** 0.5
        a = (F.softmax(s + bias, dim=-1) @ v).transpose(0, 1).reshape(T, E)
        a = F.linear(a, W[pre + "attn_output.weight"], W.get(pre + "attn_output.bias") if arch == "minicpm" else None)
        if arch == "grok":
            a = norm(a, W[pre + "attn_output_norm.weight"])
        x = x + branch * a
        if arch == "dbrx":
            h = norm(x, W[pre + "attn_output_norm.weight"])
        else:
            h = norm(x, W[pre + "ffn_norm.weight"], W.get(pre + "ffn_norm.bias"))
        if arch == "grok":
            f = norm(experts(h, pre, lambda y: F.gelu(y, approximate="tanh"), True), W[pre + "layer_output_norm.weight"])
        elif arch == "dbrx":
            f = experts(h, pre, F.silu, True)
        elif arch == "qwen2moe":
            g = torch.sigmoid(F.linear(h, W[pre + "ffn_gate_inp_shexp.weight"][None, :]))
            f = experts(h, pre, F.silu, False) + g * dense(h, pre, "_shexp")
        else:
            f = dense(h, pre)
        x = x + branch * f
    out = norm(x, W["output_norm.weight"], W.get("output_norm.bias"))
    if arch == "minicpm":
        out = out * (256.0 / E)
    emb = W["token_embd.weight"] if arch == "minicpm" else W.get("output.weight", W["token_embd.weight"])
    logits = F.linear(out, emb)
    return (logits * INV_SQRT_3 if arch == "grok" else logits).numpy()


def decode_op(tokens, pos, logits=None):
    return {"op": "decode", "tokens": list(tokens), "pos": list(pos),
            "logits": [True] * len(tokens) if logits is None else logits}


def check_primitives(check):
    num = ref.Numerics()
    g = num.gelu(np.array([-10.0, 10.0, 12.5, 1.0]))
    check(list(g) == [0.0, 10.0, 12.5, 0.84130859375], "GELU table at -10, 10, 12.5, 1: %s" % list(g))
    check(num.sigmoid(np.array([0.0]))[0] == 0.5, "the logistic sigmoid of 0 is 0.5")
    s = [float(v) for v in reference_llama_family.alibi_slopes(12, 8.0)]
    check(s[:2] == [0.5, 0.25] and abs(s[8] - 2 ** -0.5) < 1e-7 and abs(s[9] - 2 ** -1.5) < 1e-7,
          "ALiBi slopes of 12 heads: 2^-(h+1) below 8, then odd powers of 2^-0.5")
    x = np.arange(8, dtype=np.float64).reshape(1, 1, 8)
    r = num.rope(x, [0], 10000.0, 1.0, neox=True)
    check(np.array_equal(r, x), "neox rotation at position 0 changes nothing")
    r = num.rope(np.array([[[1.0, 0.0, 0.0, 0.0]]]), [1], 10000.0, 1.0, neox=True)
    check(abs(r[0, 0, 0] - np.cos(1.0)) < 1e-7 and abs(r[0, 0, 2] - np.sin(1.0)) < 1e-7,
          "neox rotation pairs element 0 with element n_dims / 2")


def check_against_torch(check, name, cfg, path, measured):
    rng = np.random.default_rng(13)
    tokens = [int(t) for t in rng.integers(0, 320, 10)]
    pos = list(range(6)) + list(range(40, 44))
    want = torch_forward(cfg, tokens, pos)
    model = ref.load_model(path)
    ops = [decode_op(tokens[:6], pos[:6]), decode_op(tokens[6:], pos[6:])]
    exact = ref.run(path, {"cache_type": "f32", "emulate": ALL_OFF, "ops": ops}, model, dtype=np.float64)
    r = rel(exact, want)
    measured.setdefault("arch exact", {})[name] = r
    check(r <= TOL_EXACT, "%s: exact reference against torch: %.2e" % (name, r))
    emulated = ref.run(path, {"cache_type": "f16", "ops": ops}, model, dtype=np.float64)
    r = rel(emulated, want)
    measured.setdefault("arch all", {})[name] = r
    check(r <= TOL_ALL_PER_LAYER * max(2, cfg.get("n_layer", 2)), "%s: emulating reference against torch: %.2e" % (name, r))


def shifted_and_fresh(path, model, emulate):
    toks = [5, 77, 140, 9, 250, 31, 66, 180, 12]
    shifted = ref.run(path, {"cache_type": "f32", "emulate": emulate, "ops": [
        decode_op(toks[:8], range(8), [False] * 8),
        {"op": "seq_rm", "seq_id": 0, "p0": 3, "p1": 6},
        {"op": "seq_add", "seq_id": 0, "p0": 6, "p1": -1, "delta": -3},
        decode_op(toks[8:], [5])]}, model, dtype=np.float64)
    fresh = ref.run(path, {"cache_type": "f32", "emulate": emulate,
                           "ops": [decode_op(toks[:3] + toks[6:], range(6))]}, model, dtype=np.float64)
    return shifted, fresh[5:]


def check_shift(check, tmp, measured):
    # one layer: K and V of a cell depend on its token and position only
    # (ALiBi keys as refact's: baichuan's ALiBi form has 40 layers)
    for arch, extra in (("refact", {}), ("qwen2moe", {"n_expert": 4, "n_expert_used": 2})):
        cfg = dict({"arch": arch, "n_layer": 1, "seed": 21, "name": "shift-%s.gguf" % arch}, **extra)
        llama_fixture.write_set(cfg, tmp)
        path = os.path.join(tmp, cfg["name"])
        model = ref.load_model(path)
        for emulate, tag in (({}, "emulated"), (ALL_OFF, "exact")):
            a, b = shifted_and_fresh(path, model, emulate)
            r = rel(a, b)
            measured.setdefault("arch shift", {})["%s %s" % (arch, tag)] = r
            check(r <= 1e-5, "%s, one layer, %s: remove and shift equals a fresh decode: %.2e" % (arch, tag, r))

    # the 40-layer baichuan form: rotating its unrotated keys corrupts them
    path = os.path.join(tmp, "baichuan13.gguf")
    model = ref.load_model(path)
    right, _ = shifted_and_fresh(path, model, {})
    model.shift_keys = lambda num, k, deltas: num.rope(k, deltas, model.freq_base, model.freq_scale)
    wrong, _ = shifted_and_fresh(path, model, {})
    r = rel(wrong, right)
    measured.setdefault("arch shift", {})["baichuan13 rotated"] = r
    # a hundred times the runtime tests' bound
    check(r > 0.1, "40-layer baichuan: rotating the keys on a shift moves the logits by %.2f of their size" % r)


def check_ties(check, tmp, measured):
    """The tied router (llama_fixture.Layout.router) decides at the cut of
    the top two: a stable sort would pick other experts than the kernels'
    exchange sort, and the logits tell."""
    sort = ref._argsort_desc
    for arch in ("llama", "qwen2moe"):
        cfg = {"arch": arch, "n_expert": 4, "n_expert_used": 2, "router": "tied", "seed": 15,
               "name": "tied-%s.gguf" % arch}
        llama_fixture.write_set(cfg, tmp)
        path = os.path.join(tmp, cfg["name"])
        model = ref.load_model(path)
        ops = [decode_op(range(1, 200, 13), range(16))]
        picked = []
        try:
            ref._argsort_desc = lambda row: picked.append(sort(row)) or picked[-1]
            kernel = ref.run(path, {"cache_type": "f32", "ops": ops}, model, dtype=np.float64)
            ref._argsort_desc = lambda row: sorted(range(len(row)), key=lambda i: -row[i])
            stable = ref.run(path, {"cache_type": "f32", "ops": ops}, model, dtype=np.float64)
        finally:
            ref._argsort_desc = sort
        tops = {tuple(p[:2]) for p in picked}
        check(tops <= {(3, 2), (0, 1)} and len(tops) == 2,
              "%s: the tied router's top two are experts 3 and 2 or 0 and 1: %s" % (arch, sorted(tops)))
        r = rel(stable, kernel)
        measured.setdefault("arch ties", {})[arch] = r
        check(r > 0.01, "%s: a stable sort of the tied router moves the logits by %.2f of their size" % (arch, r))


def run(tmp, check, measured):
    """Writes the fixtures into tmp and checks; check(cond, text) records."""
    check_primitives(check)
    for name, cfg in FIXTURES.items():
        cfg = dict(cfg, name=name + ".gguf")
        llama_fixture.write_set(cfg, tmp)
        check_against_torch(check, name, cfg, os.path.join(tmp, cfg["name"]), measured)
    check_shift(check, tmp, measured)
    check_ties(check, tmp, measured)
