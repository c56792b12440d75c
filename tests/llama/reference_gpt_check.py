"""Self-check of the reference forward passes of the GPT-style and ALiBi
architectures, the encoders and mamba (reference_gpt.py, reference_bert.py,
reference_mamba.py); run by llama_reference_check.py.

Each is compared with a plain torch model written here from the formulas
(torch.nn.functional, weights decoded from the fixture writer's own bytes,
the rotation as the rotation of coordinate pairs, ALiBi as the distance
bias -slope (p_query - p_key), GELU in its tanh form; the encoders over the
whole batch with a block mask, mamba as an explicit loop over the tokens):
within TOL_EXACT with every emulation switch off and within
TOL_ALL_PER_LAYER per layer with all on.
"""

import os

import numpy as np
import torch
import torch.nn.functional as F

import llama_fixture
import llama_reference as ref
import llama_reference_check as base
import reference_arch_check as arch_check

TOL_EXACT = 1e-9
# the reference keeps the kernels' single-precision ALiBi slopes even with
# the switches off: 2^-0.5 and its odd powers are inexact there
TOL_EXACT_ALIBI = 1e-7
TOL_ALL_PER_LAYER = 2.5e-3

GPT = {
    "gpt2": {"arch": "gpt2", "vocab": "bpe", "seed": 61},
    "codeshell": {"arch": "codeshell", "vocab": "bpe", "seed": 62},
    "starcoder2": {"arch": "starcoder2", "vocab": "bpe", "seed": 63, "output": False},
    "falcon": {"arch": "falcon", "vocab": "bpe", "seed": 64, "output": False},
    "falcon-norm2": {"arch": "falcon", "vocab": "bpe", "seed": 65, "norm_2": True},
    "bloom-12": {"arch": "bloom", "vocab": "bpe", "seed": 66, "n_embd": 96, "n_head": 12, "n_head_kv": 12},
    "mpt": {"arch": "mpt", "vocab": "bpe", "seed": 67, "n_head_kv": None, "clamp_kqv": 0.5, "qk_norm": True,
            "act_scales": True},
    "mpt-bare": {"arch": "mpt", "vocab": "bpe", "seed": 68, "n_head_kv": None, "optional": False,
                 "max_alibi_bias": 4.0},
}
BERT = {
    "bert": {"arch": "bert", "vocab": "wpm", "seed": 71, "n_head_kv": None},
    "nomic-bert": {"arch": "nomic-bert", "vocab": "wpm", "seed": 72, "n_head_kv": 2, "pooling": 1},
}
MAMBA = {"mamba": {"arch": "mamba", "seed": 73, "n_head": 0, "n_head_kv": 0, "n_ff": 0}}


def rotate(x, pos, base_freq, neox):
    """x (T, heads, d): coordinate pairs (i, i + d/2) with neox, else
    (2i, 2i + 1), turned by pos * base^(-2i/d)."""
    d = x.shape[-1]
    ang = torch.tensor(pos, dtype=torch.float64)[:, None] * base_freq ** (-torch.arange(d // 2, dtype=torch.float64)
                                                                          * 2 / d)
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    i0 = torch.arange(d // 2) if neox else torch.arange(0, d, 2)
    i1 = i0 + d // 2 if neox else i0 + 1
    out = x.clone()
    out[..., i0] = x[..., i0] * c - x[..., i1] * s
    out[..., i1] = x[..., i0] * s + x[..., i1] * c
    return out


def slopes(n_head, max_bias):
    n = 2 ** int(np.floor(np.log2(n_head)))
    m0, m1 = 2.0 ** (-max_bias / n), 2.0 ** (-max_bias / (2 * n))
    return torch.tensor([m0 ** (h + 1) if h < n else m1 ** (2 * (h - n) + 1) for h in range(n_head)],
                        dtype=torch.float64)


def attention(q, k, v, allowed, bias=None):
    """q (T, H, d), k and v (T, Hkv, d), allowed (T, T) -> (T, H d)."""
    T, H, d = q.shape
    g = H // k.shape[1]
    k, v = k.repeat_interleave(g, dim=1), v.repeat_interleave(g, dim=1)
    s = torch.einsum("thd,uhd->htu", q, k) / d ** 0.5
    if bias is not None:
        s = s + bias
    s = s.masked_fill(~allowed[None], float("-inf"))
    return torch.einsum("htu,uhd->thd", F.softmax(s, dim=-1), v).reshape(T, H * d)


def gpt_forward(cfg, tokens, pos):
    c, W = base.torch_weights(cfg)
    arch = c["arch"]
    E, H = c["n_embd"], c["n_head"]
    Hkv = c["n_head_kv"] or H
    hd, kvw = E // H, (E // H) * (c["n_head_kv"] or H)
    eps = c.get("norm_eps", 1e-5)
    p = torch.tensor(pos, dtype=torch.float64)

    def ln(x, name):
        return F.layer_norm(x, (x.shape[-1],), W.get(name + ".weight"), W.get(name + ".bias"), eps)

    def lin(x, name):
        return F.linear(x, W[name + ".weight"], W.get(name + ".bias"))

    max_bias = {"bloom": 8.0, "mpt": c.get("max_alibi_bias", 8.0)}.get(arch, 0.0)
    bias = -slopes(H, max_bias)[:, None, None] * (p[:, None] - p[None, :])[None] if max_bias else None
    allowed = p[None, :] <= p[:, None]

    x = W["token_embd.weight"][torch.tensor(tokens)]
    if "position_embd.weight" in W:
        x = x + W["position_embd.weight"][torch.tensor(pos)]
    if arch == "bloom":
        x = ln(x, "token_embd_norm")
    for i in range(c["n_layer"]):
        pre = "blk.%d." % i
        h = ln(x, pre + "attn_norm")
        if arch == "starcoder2":
            q, k, v = (lin(h, pre + "attn_" + n) for n in "qkv")
        else:
            a_in = ln(x, pre + "attn_norm_2") if pre + "attn_norm_2.weight" in W else h
            qkv = lin(a_in, pre + "attn_qkv")
            if c.get("clamp_kqv"):
                qkv = qkv.clamp(-c["clamp_kqv"], c["clamp_kqv"])
            q, k, v = qkv.split([E, kvw, kvw], dim=-1)
            if pre + "attn_q_norm.weight" in W:
                q, k = ln(q, pre + "attn_q_norm"), ln(k, pre + "attn_k_norm")
        q, k, v = q.view(-1, H, hd), k.view(-1, Hkv, hd), v.view(-1, Hkv, hd)
        if arch in ("falcon", "codeshell", "starcoder2"):
            neox = arch != "codeshell"
            q, k = rotate(q, pos, c["rope_freq_base"], neox), rotate(k, pos, c["rope_freq_base"], neox)
        a = lin(attention(q, k, v, allowed, bias), pre + "attn_output")
        gelu = lambda y: F.gelu(y, approximate="tanh")  # noqa: E731
        if arch == "falcon":
            x = x + a + lin(gelu(lin(h, pre + "ffn_up")), pre + "ffn_down")
            continue
        x = x + a
        f = gelu(lin(ln(x, pre + "ffn_norm"), pre + "ffn_up"))
        if pre + "ffn.act.scales" in W:
            f = f / W[pre + "ffn.act.scales"]
        x = x + lin(f, pre + "ffn_down")
    return F.linear(ln(x, "output_norm"), W.get("output.weight", W["token_embd.weight"])).numpy()


def bert_forward(cfg, tokens, pos, seqs, pooling):
    """Rows of the tokens (pooling "none") or per sequence in the order of
    its first token."""
    c, W = base.torch_weights(cfg)
    nomic = c["arch"] == "nomic-bert"
    E, H = c["n_embd"], c["n_head"]
    Hkv = c["n_head_kv"] or H
    hd, kvw = E // H, (E // H) * Hkv
    eps = c.get("norm_eps", 1e-12)

    def ln(x, name):
        return F.layer_norm(x, (E,), W[name + ".weight"], W[name + ".bias"], eps)

    def lin(x, name):
        return F.linear(x, W[name + ".weight"], W.get(name + ".bias"))

    s = torch.tensor(seqs)
    allowed = s[None, :] == s[:, None]
    x = W["token_embd.weight"][torch.tensor(tokens)] + W["token_types.weight"][0]
    if not nomic:
        x = x + W["position_embd.weight"][torch.tensor(pos)]
    x = ln(x, "token_embd_norm")
    for i in range(c["n_layer"]):
        pre = "blk.%d." % i
        if nomic:
            q, k, v = lin(x, pre + "attn_qkv").split([E, kvw, kvw], dim=-1)
        else:
            q, k, v = (lin(x, pre + "attn_" + n) for n in "qkv")
        q, k, v = q.view(-1, H, hd), k.view(-1, Hkv, hd), v.view(-1, Hkv, hd)
        if nomic:
            q, k = rotate(q, pos, c["rope_freq_base"], True), rotate(k, pos, c["rope_freq_base"], True)
        x = ln(x + lin(attention(q, k, v, allowed), pre + "attn_output"), pre + "attn_output_norm")
        if nomic:
            f = F.silu(lin(x, pre + "ffn_gate")) * lin(x, pre + "ffn_up")
        else:
            f = F.gelu(lin(x, pre + "ffn_up"), approximate="tanh")
        x = ln(x + lin(f, pre + "ffn_down"), pre + "layer_output_norm")
    if pooling == "none":
        return x.numpy()
    order = list(dict.fromkeys(seqs))
    if pooling == "mean":
        return torch.stack([x[s == q].mean(dim=0) for q in order]).numpy()
    return torch.stack([x[[t for t in range(len(seqs)) if seqs[t] == q and pos[t] == 0][-1]] for q in order]).numpy()


def mamba_forward(cfg, tokens, seqs):
    """Logits of every token; each sequence's states start from zero."""
    c, W = base.torch_weights(cfg)
    d_conv, d_inner, d_state, dt_rank = 4, 2 * c["n_embd"], 16, 4
    eps = c["rms_eps"]

    def rms(x, w):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w

    conv, ssm, out = {}, {}, []
    for tok, sq in zip(tokens, seqs):
        x = W["token_embd.weight"][tok]
        for i in range(c["n_layer"]):
            pre = "blk.%d." % i
            key = (sq, i)
            conv.setdefault(key, torch.zeros(d_inner, d_conv - 1, dtype=torch.float64))
            ssm.setdefault(key, torch.zeros(d_inner, d_state, dtype=torch.float64))
            xz = F.linear(rms(x, W[pre + "attn_norm.weight"]), W[pre + "ssm_in.weight"])
            xi, z = xz[:d_inner], xz[d_inner:]
            window = torch.cat([conv[key], xi[:, None]], dim=1)
            conv[key] = window[:, 1:]
            xc = F.silu((window * W[pre + "ssm_conv1d.weight"]).sum(dim=1) + W[pre + "ssm_conv1d.bias"])
            dbc = F.linear(xc, W[pre + "ssm_x.weight"])
            dt = F.softplus(F.linear(dbc[:dt_rank], W[pre + "ssm_dt.weight"], W[pre + "ssm_dt.bias"]))
            B, C = dbc[dt_rank:dt_rank + d_state], dbc[dt_rank + d_state:]
            A = W[pre + "ssm_a"]
            ssm[key] = ssm[key] * torch.exp(dt[:, None] * A) + B[None, :] * (xc * dt)[:, None]
            y = ssm[key] @ C + W[pre + "ssm_d"] * xc
            x = x + F.linear(y * F.silu(z), W[pre + "ssm_out.weight"])
        out.append(F.linear(rms(x, W["output_norm.weight"]), W.get("output.weight", W["token_embd.weight"])))
    return torch.stack(out).numpy()


def compare(check, measured, name, path, scenario, want, n_layer, tol_exact=TOL_EXACT):
    model = ref.load_model(path)
    exact = np.stack(ref.run(path, dict(scenario, emulate=arch_check.ALL_OFF), model, dtype=np.float64))
    r = arch_check.rel(exact, want)
    measured.setdefault("gpt exact", {})[name] = r
    check(r <= tol_exact, "%s: exact reference against torch: %.2e" % (name, r))
    emulated = np.stack(ref.run(path, scenario, model, dtype=np.float64))
    r = arch_check.rel(emulated, want)
    measured.setdefault("gpt all", {})[name] = r
    check(r <= TOL_ALL_PER_LAYER * max(2, n_layer), "%s: emulating reference against torch: %.2e" % (name, r))


def decode_op(tokens, pos, seqs):
    return {"op": "decode", "tokens": list(tokens), "pos": list(pos), "seq_ids": [[s] for s in seqs],
            "logits": [True] * len(tokens)}


def write(tmp, name, cfg):
    cfg = dict(cfg, name=name + ".gguf")
    llama_fixture.write_set(cfg, tmp)
    return cfg, os.path.join(tmp, cfg["name"])


def run(tmp, check, measured):
    rng = np.random.default_rng(17)
    tokens = [int(t) for t in rng.integers(0, 320, 10)]
    pos = list(range(6)) + list(range(40, 44))
    for name, cfg in GPT.items():
        cfg, path = write(tmp, name, cfg)
        ops = [decode_op(tokens[:6], pos[:6], [0] * 6), decode_op(tokens[6:], pos[6:], [0] * 4)]
        tol = TOL_EXACT_ALIBI if cfg["arch"] in ("bloom", "mpt") else TOL_EXACT
        compare(check, measured, name, path, {"cache_type": "f32", "ops": ops}, gpt_forward(cfg, tokens, pos), 2,
                tol)

    seqs = [0, 1, 0, 1, 1, 0, 1, 0]
    bpos = [0, 0, 1, 1, 2, 2, 3, 3]
    btok = [int(t) for t in rng.integers(104, 320, 8)]
    for name, cfg in BERT.items():
        cfg, path = write(tmp, name, cfg)
        for pooling in ("none", "mean", "cls"):
            scenario = {"pooling": pooling, "ops": [decode_op(btok, bpos, seqs)]}
            compare(check, measured, "%s %s" % (name, pooling), path, scenario,
                    bert_forward(cfg, btok, bpos, seqs, pooling), 2)

    for name, cfg in MAMBA.items():
        cfg, path = write(tmp, name, cfg)
        mseq = [0, 1, 0, 0, 1, 1, 0, 1, 0]
        mpos = [0, 0, 1, 2, 1, 2, 3, 3, 4]
        mtok = [int(t) for t in rng.integers(0, 320, 9)]
        ops = [decode_op(mtok[:5], mpos[:5], mseq[:5]), decode_op(mtok[5:], mpos[5:], mseq[5:])]
        compare(check, measured, name, path, {"ops": ops}, mamba_forward(cfg, mtok, mseq), 2)
