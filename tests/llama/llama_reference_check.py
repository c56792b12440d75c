"""Self-check of the reference forward pass (llama_reference.py).

Runs on fixtures of llama_fixture.py. The reference is compared with a plain
torch model written here from torch.nn.functional (exact formulas, the whole
sequence at once, no cache, weights decoded from the fixture writer's own
bytes rather than through the reference's reader): within TOL_EXACT with
every emulation switch off, and within the measured bounds of TOL_SWITCH with
each switch on alone and with all on. Then the cache is checked against
itself: a batch against token-by-token decoding, two sequences in one batch
against each alone, micro-batches, and for a one-layer model removing and
shifting a sequence's cells against a fresh decode of the shifted sequence.
The references of the other architectures are checked by
reference_arch_check.py and reference_gpt_check.py, run from here.

Usage: llama_reference_check.py [-v]   (exit status 0 when every check holds)
"""

import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import llama_fixture  # noqa: E402
import llama_reference as ref  # noqa: E402
import reference_arch_check  # noqa: E402
import reference_gpt_check  # noqa: E402

VERBOSE = "-v" in sys.argv
FLOAT32 = 6
ALL_OFF = {k: False for k in ref.EMULATE}

FIXTURES = {
    "dense": {},
    "f16": {"wtype": "f16", "biases": True, "rope_freq_base": 500000.0,
            "kv": [["llama.rope.scaling.factor", FLOAT32, 2.0]]},
    "q8": {"wtype": "q8_0", "output": False},
    "q4moe": {"wtype": "q4_0", "n_expert": 4, "n_expert_used": 2},
    "f16moe": {"wtype": "f16", "n_expert": 4, "n_expert_used": 2, "experts": "split", "n_head_kv": None},
    "one": {"n_layer": 1, "wtype": "f16", "seed": 7},
}

# Largest relative deviation (max |ref - torch| / max |torch| over the logits)
# allowed with every switch off, and with one switch (or all) on, f16 cache.
TOL_EXACT = 1e-9
TOL_SWITCH = {"f32": 1e-5, "silu_table": 2e-3, "gelu_table": 2e-3, "exp_table": 2e-3, "f16_act": 2e-3,
              "q8_act": 2e-1, "rope_f32": 1e-4, "cache_f16": 3e-3, "all": 2e-1, "q8_torch": 1e-6}

failures = []
passes = []
measured = {}


def check(cond, what):
    if VERBOSE or not cond:
        print(("ok   " if cond else "FAIL ") + what)
    (passes if cond else failures).append(what)


def rel(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return float(np.max(np.abs(a - b)) / np.max(np.abs(b)))


# ------------------------------------------------------- torch oracle --

def torch_weights(cfg):
    """Tensors of the fixture as float64 torch tensors, decoded here from
    the bytes the fixture writer produced."""
    c, kv, tensors = llama_fixture.build(cfg)
    out = {}
    for name, t, shape, data in tensors:
        raw = torch.frombuffer(bytearray(data), dtype=torch.uint8)
        if t == 0:
            v = raw.view(torch.float32).double()
        elif t == 1:
            v = raw.view(torch.float16).double()
        elif t == 8:
            b = raw.reshape(-1, 34)
            d = b[:, :2].contiguous().view(torch.float16).double()
            v = (b[:, 2:].contiguous().view(torch.int8).double() * d).reshape(-1)
        elif t == 2:
            b = raw.reshape(-1, 18)
            d = b[:, :2].contiguous().view(torch.float16).double()
            q = b[:, 2:].long()
            v = ((torch.cat([q % 16, q // 16], dim=1) - 8).double() * d).reshape(-1)
        else:
            raise ValueError(t)
        out[name] = v.reshape(list(reversed(shape)))
    return c, out


def q8_0_rows(x):
    """Rows quantized to q8_0 blocks and back: scale amax/127 stored as
    half, quants rint(x * 127/amax) in single precision."""
    b = x.float().reshape(*x.shape[:-1], -1, 32)
    amax = b.abs().amax(-1, keepdim=True)
    d = (amax / 127).half().double()
    inv = torch.where(amax > 0, 127 / amax, torch.zeros_like(amax))
    return (torch.round(b * inv).clamp(-127, 127).double() * d).reshape(x.shape)


def torch_experts(W, pre, h, n_used, stacked, act=F.silu, linear=F.linear, normalise=True):
    """The routed experts of the layer of prefix pre on the rows h: the
    n_used most probable by the (F32) router, their gated outputs weighted
    by the probabilities, normalised to sum 1 when asked."""
    probs = F.softmax(F.linear(h, W[pre + "ffn_gate_inp.weight"]), dim=-1)
    top, idx = torch.topk(probs, n_used, dim=-1)
    if normalise:
        top = top / top.sum(-1, keepdim=True)

    def expert(kind, e):
        if stacked:
            return W[pre + "ffn_%s_exps.weight" % kind][e]
        return W[pre + "ffn_%s.%d.weight" % (kind, e)]

    f = torch.zeros_like(h)
    for t in range(h.shape[0]):
        for j in range(n_used):
            e = int(idx[t, j])
            y = act(linear(h[t], expert("gate", e))) * linear(h[t], expert("up", e))
            f[t] += top[t, j] * linear(y, expert("down", e))
    return f


def torch_forward(cfg, tokens, pos, seqs, q8_act=False):
    """Logits of every token, each attending to the tokens of its sequence
    at positions up to its own. q8_act: the operands of the products with
    the quantized matrices go through q8_0 blocks."""
    c, W = torch_weights(cfg)
    if q8_act:
        def linear(x, w, b=None):
            return F.linear(q8_0_rows(x), w, b)
    else:
        linear = F.linear
    n_head = c["n_head"]
    n_head_kv = c["n_head_kv"] or n_head
    hd = c["n_embd"] // n_head
    eps = c["rms_eps"]
    base = c["rope_freq_base"]
    scale = 1.0
    for key, _, value in c["kv"]:
        if key == "llama.rope.scaling.factor":
            scale = 1.0 / value

    def norm(x, w):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w

    p = torch.tensor(pos, dtype=torch.float64)
    inv = base ** (-torch.arange(0, hd, 2, dtype=torch.float64) / hd)
    rot = torch.polar(torch.ones(len(pos), hd // 2, dtype=torch.float64), p[:, None] * scale * inv[None, :])

    def rope(x):  # (T, heads, hd), adjacent pairs
        z = torch.view_as_complex(x.reshape(*x.shape[:-1], hd // 2, 2).contiguous())
        return torch.view_as_real(z * rot[:, None, :]).reshape(x.shape)

    s = torch.tensor(seqs)
    allowed = (s[:, None] == s[None, :]) & (p[None, :] <= p[:, None])
    mask = torch.zeros(allowed.shape, dtype=torch.float64).masked_fill(~allowed, float("-inf"))
    x = F.embedding(torch.tensor(tokens), W["token_embd.weight"])
    T = len(tokens)
    for i in range(c["n_layer"]):
        pre = "blk.%d." % i
        h = norm(x, W[pre + "attn_norm.weight"])
        q = linear(h, W[pre + "attn_q.weight"], W.get(pre + "attn_q.bias"))
        k = linear(h, W[pre + "attn_k.weight"], W.get(pre + "attn_k.bias"))
        v = linear(h, W[pre + "attn_v.weight"], W.get(pre + "attn_v.bias"))
        q = rope(q.view(T, n_head, hd)).transpose(0, 1)
        k = rope(k.view(T, n_head_kv, hd)).transpose(0, 1).repeat_interleave(n_head // n_head_kv, dim=0)
        v = v.view(T, n_head_kv, hd).transpose(0, 1).repeat_interleave(n_head // n_head_kv, dim=0)
        a = F.softmax(q @ k.transpose(1, 2) / hd ** 0.5 + mask, dim=-1) @ v
        a = linear(a.transpose(0, 1).reshape(T, -1), W[pre + "attn_output.weight"],
                     W.get(pre + "attn_output.bias"))
        x = x + a
        h = norm(x, W[pre + "ffn_norm.weight"])
        if c["n_expert"] == 0:
            f = linear(F.silu(linear(h, W[pre + "ffn_gate.weight"])) * linear(h, W[pre + "ffn_up.weight"]),
                         W[pre + "ffn_down.weight"])
        else:
            f = torch_experts(W, pre, h, c["n_expert_used"], c["experts"] == "stacked", linear=linear)
        x = x + f
    out = W.get("output.weight", W["token_embd.weight"])
    return linear(norm(x, W["output_norm.weight"]), out).numpy()


# ---------------------------------------------------------- the checks --

def run(path, scenario, model):
    return ref.run(path, scenario, model, dtype=np.float64)


def decode_op(tokens, pos, seqs=None, logits=None):
    op = {"op": "decode", "tokens": list(tokens), "pos": list(pos)}
    if seqs is not None:
        op["seq_ids"] = [[s] for s in seqs]
    op["logits"] = [True] * len(tokens) if logits is None else logits
    return op


def check_primitives():
    num = ref.Numerics()
    silu = num.silu(np.array([1.0, -1.0, 0.0]))
    check(list(silu) == [0.73095703125, -0.26904296875, 0.0], "SiLU table at 1, -1, 0: %s" % list(silu))
    check(ref.table("exp")[0] == 1.0, "exp table at half 0 is 1")
    sm = num.soft_max(np.array([[0.0, -np.inf], [0.0, 0.0]]))
    check(sm.tolist() == [[1.0, 0.0], [0.5, 0.5]], "soft-max of [0, -inf] and [0, 0]")
    blk = np.zeros((1, 32))
    blk[0, 0], blk[0, 1] = 127.0, 2.5
    q = num.q8_0_rows(blk)
    check(q[0, 0] == 127.0 and q[0, 1] == 2.0, "q8_0 fast row rounds 2.5 to 2 (ties to even)")
    raw = np.frombuffer(np.float16(1.0).tobytes() + bytes([0x9F]) + bytes(15), dtype=np.uint8)
    d = ref.dequantize("q4_0", raw, 32)
    check(d[0] == 7.0 and d[16] == 1.0, "q4_0 byte 0x9F holds 7 and 1")
    cos, sin = num.rope_cos_sin([1], 4, 10000.0, 1.0)
    check(abs(cos[0, 0] - np.cos(1.0)) < 1e-7 and abs(sin[0, 1] - np.sin(0.01)) < 1e-7,
          "RoPE angles of position 1: 1 and 10000^-0.5")
    rng = np.random.default_rng(3)
    x = rng.standard_normal(256).astype(np.float32)
    for tname, quant, step in (("q8_0", llama_fixture.quantize_q8_0, 254), ("q4_0", llama_fixture.quantize_q4_0, 8)):
        raw = np.frombuffer(quant(x), dtype=np.uint8)
        y = ref.dequantize(tname, raw, 256)
        # half a level (and the scale's rounding to half), a whole level
        # where q4_0 clamps the opposite extreme
        bound = np.repeat(np.abs(x.reshape(-1, 32)).max(axis=1) / step, 32) * 1.2
        check(bool(np.all(np.abs(y - x) <= bound)), "%s round trip within its levels" % tname)
    # a product with quantized weights as the dot product forms it: per
    # block the integer sum of the quants times the product of the scales
    w = rng.standard_normal((5, 64)).astype(np.float32)
    a = rng.standard_normal((3, 64)).astype(np.float32)
    for tname, quant in (("q8_0", llama_fixture.quantize_q8_0), ("q4_0", llama_fixture.quantize_q4_0)):
        raw = np.frombuffer(quant(w), dtype=np.uint8)
        W = ref.Weight(tname, [64, 5], ref.dequantize(tname, raw, 320))
        got = num.matmul(W, a.astype(np.float64))
        bs = 34 if tname == "q8_0" else 18
        blocks = raw.reshape(5, 2, bs)
        dw = blocks[..., :2].copy().view("<f2")[..., 0].astype(np.float32)
        if tname == "q8_0":
            qw = blocks[..., 2:].copy().view(np.int8).astype(np.int64)
        else:
            qs = blocks[..., 2:].astype(np.int64)
            qw = np.concatenate([qs & 15, qs >> 4], axis=-1) - 8
        ab = a.reshape(3, 2, 32)
        amax = np.abs(ab).max(-1)
        da = (amax / np.float32(127)).astype(np.float16).astype(np.float32)
        qa = np.rint(ab * (np.float32(127) / amax)[..., None]).astype(np.int64)
        want = np.zeros((3, 5), dtype=np.float32)
        for r in range(3):
            for o in range(5):
                for b in range(2):
                    want[r, o] += np.float32(int(np.dot(qw[o, b], qa[r, b]))) * (dw[o, b] * da[r, b])
        check(rel(got, want) < 1e-6, "%s product equals the integer block sums: %.1e" % (tname, rel(got, want)))


def check_reader(path):
    with open(path + ".expect.json") as f:
        expect = json.load(f)
    g = ref.open_model_files(path)[0]
    ok = len(g.tensors) == len(expect["tensors"])
    for t in expect["tensors"]:
        tname, ne, raw = g.raw(t["name"])
        ok = ok and ref.GGML_TYPES[t["type"]][0] == tname and ne == t["ne"]
        ok = ok and "%016x" % llama_fixture.fnv1a64(raw.tobytes()) == t["fnv"]
    check(ok, "reader: names, types, shapes and data of %s" % os.path.basename(path))


def check_against_torch(name, cfg, path, model):
    rng = np.random.default_rng(11)
    tokens = [int(t) for t in rng.integers(0, 320, 12)]
    pos = list(range(8)) + list(range(300, 304))  # a gap: large angles
    want = torch_forward(cfg, tokens, pos, [0] * 12)
    ops = [decode_op(tokens[:8], pos[:8]), decode_op(tokens[8:], pos[8:])]
    exact = run(path, {"cache_type": "f32", "emulate": ALL_OFF, "ops": ops}, model)
    r = rel(exact, want)
    measured.setdefault("exact", {})[name] = r
    check(r <= TOL_EXACT, "%s: exact reference against torch: %.2e" % (name, r))
    got = {}
    for sw in list(ref.EMULATE) + ["cache_f16", "all"]:
        emulate = dict(ALL_OFF)
        if sw == "all":
            emulate = {}
        elif sw in emulate:
            emulate[sw] = True
        cache = "f16" if sw in ("cache_f16", "all") else "f32"
        got[sw] = run(path, {"cache_type": cache, "emulate": emulate, "ops": ops}, model)
        r = rel(got[sw], want)
        measured.setdefault(sw, {})[name] = r
        check(r <= TOL_SWITCH[sw], "%s: %s against torch: %.2e" % (name, sw, r))
    # each switch reaches the products it is meant for, and only those
    for sw in ("q8_act", "f16_act"):
        applies = cfg.get("wtype") in {"q8_act": ("q8_0", "q4_0"), "f16_act": ("f16",)}[sw]
        if sw == "f16_act":
            applies = applies and cfg.get("n_expert", 0) > 0  # dense F16 products take the blocked path
        d = rel(got[sw], exact)
        check((d > 1e-6) if applies else (d == 0.0), "%s: %s %s the result (%.1e)"
              % (name, sw, "changes" if applies else "leaves", d))
    if cfg.get("wtype") in ("q8_0", "q4_0"):
        # the same quantization of the products' operands done in torch
        r = rel(got["q8_act"], torch_forward(cfg, tokens, pos, [0] * 12, q8_act=True))
        measured.setdefault("q8_torch", {})[name] = r
        check(r <= TOL_SWITCH["q8_torch"], "%s: q8_act against torch quantizing likewise: %.2e" % (name, r))


def same(name, a, b, tol=0.0):
    r = rel(a, b) if len(a) and len(b) and len(a) == len(b) else np.inf
    check(r <= tol, "%s: %.2e" % (name, r))
    return r


def check_cache(path, model, tag):
    rng = np.random.default_rng(5)
    toks = [int(t) for t in rng.integers(0, 320, 10)]
    for cache in ("f32", "f16"):
        sc = {"cache_type": cache}
        batch = run(path, dict(sc, ops=[decode_op(toks, range(10))]), model)
        single = run(path, dict(sc, ops=[decode_op([t], [i]) for i, t in enumerate(toks)]), model)
        same("%s %s: batch equals token by token" % (tag, cache), batch, single, 1e-12)
        ub = run(path, dict(sc, n_ubatch=3, ops=[decode_op(toks, range(10))]), model)
        same("%s %s: micro-batches of 3 equal one batch" % (tag, cache), ub, batch, 1e-12)

        a, b = toks[:6], toks[6:]
        mixed = [a[0], b[0], a[1], b[1], a[2], b[2], a[3], b[3], a[4], a[5]]
        mpos = [0, 0, 1, 1, 2, 2, 3, 3, 4, 5]
        mseq = [0, 1, 0, 1, 0, 1, 0, 1, 0, 0]
        both = run(path, dict(sc, ops=[decode_op(mixed, mpos, mseq)]), model)
        alone_a = run(path, dict(sc, ops=[decode_op(a, range(6), [0] * 6)]), model)
        alone_b = run(path, dict(sc, ops=[decode_op(b, range(4), [1] * 4)]), model)
        ia = [i for i, s in enumerate(mseq) if s == 0]
        ib = [i for i, s in enumerate(mseq) if s == 1]
        same("%s %s: sequence 0 of a shared batch equals it alone" % (tag, cache), [both[i] for i in ia], alone_a, 1e-12)
        same("%s %s: sequence 1 of a shared batch equals it alone" % (tag, cache), [both[i] for i in ib], alone_b, 1e-12)

        cp = run(path, dict(sc, ops=[decode_op(toks[:6], range(6), [0] * 6, [False] * 6),
                                         {"op": "seq_cp", "seq_id_src": 0, "seq_id_dst": 3},
                                         {"op": "seq_rm", "seq_id": 0},
                                         decode_op(toks[6:], range(6, 10), [3] * 4)]), model)
        same("%s %s: a copied sequence continues like the original" % (tag, cache), cp, batch[6:], 1e-12)
        keep = run(path, dict(sc, ops=[decode_op(mixed[:8], mpos[:8], mseq[:8], [False] * 8),
                                           {"op": "seq_keep", "seq_id": 1},
                                           decode_op(b[:1], [4], [1])]), model)
        fresh = run(path, dict(sc, ops=[decode_op(b[:4] + b[:1], range(5), [1] * 5)]), model)
        same("%s %s: seq_keep leaves the kept sequence whole" % (tag, cache), keep, fresh[4:], 1e-12)
        clr = run(path, dict(sc, ops=[decode_op(toks[:3], range(3)), {"op": "clear"},
                                          decode_op(toks, range(10))]), model)
        same("%s %s: clear empties the cache" % (tag, cache), clr[3:], batch, 1e-12)


def check_shift(path, model):
    """One layer: K and V of a cell depend on its token and position only,
    so after removing the middle of a sequence and shifting its tail down
    the last logits must match a fresh decode of the shortened sequence."""
    rng = np.random.default_rng(9)
    toks = [int(t) for t in rng.integers(0, 320, 9)]
    kept = toks[:3] + toks[6:]
    for cache, tol_key in (("f32", "shift_f32"), ("f16", "shift_f16")):
        for emulate, tag in (({}, "emulated"), (ALL_OFF, "exact")):
            sc = {"cache_type": cache, "emulate": emulate}
            shifted = run(path, dict(sc, ops=[
                decode_op(toks[:8], range(8), logits=[False] * 8),
                {"op": "seq_rm", "seq_id": 0, "p0": 3, "p1": 6},
                {"op": "seq_add", "seq_id": 0, "p0": 6, "p1": -1, "delta": -3},
                decode_op(toks[8:], [5])]), model)
            fresh = run(path, dict(sc, ops=[decode_op(kept, range(6))]), model)
            r = rel(shifted, fresh[5:])
            measured.setdefault(tol_key, {})[tag] = r
            check(r <= (1e-5 if cache == "f32" else 5e-3),
                  "%s cache, %s: remove and shift equals a fresh decode: %.2e" % (cache, tag, r))
            # halving positions: 0..5 become 0,0,1,1,2,2
            div = run(path, dict(sc, ops=[
                decode_op(toks[:6], range(6), logits=[False] * 6),
                {"op": "seq_div", "seq_id": 0, "p0": 0, "p1": -1, "d": 2},
                decode_op(toks[6:7], [3])]), model)
            fresh = run(path, dict(sc, ops=[decode_op(toks[:7], [0, 0, 1, 1, 2, 2, 3])]), model)
            r = rel(div, fresh[6:])
            check(r <= (1e-5 if cache == "f32" else 5e-3),
                  "%s cache, %s: seq_div equals a fresh decode: %.2e" % (cache, tag, r))
    # a shift by 0 and an empty range change nothing
    base = run(path, {"ops": [decode_op(toks[:4], range(4))]}, model)
    noop = run(path, {"ops": [decode_op(toks[:3], range(3), logits=[False] * 3),
                                  {"op": "seq_add", "seq_id": 0, "p0": 0, "p1": -1, "delta": 0},
                                  {"op": "seq_add", "seq_id": 0, "p0": 5, "p1": 9, "delta": 4},
                                  decode_op(toks[3:4], [3])]}, model)
    same("shift by 0 or of no cell changes nothing", noop, base[3:], 0.0)
    # a shift below 0 frees the cells it moves there
    gone = run(path, {"ops": [decode_op(toks[:4], range(4), logits=[False] * 4),
                                  {"op": "seq_add", "seq_id": 0, "p0": 0, "p1": 2, "delta": -2},
                                  decode_op(toks[4:5], [4])]}, model)
    fresh = run(path, {"ops": [decode_op(toks[2:5], [2, 3, 4])]}, model)
    same("cells shifted below 0 are freed", gone, fresh[2:], 1e-12)


def check_file_forms(tmp, base):
    """The same model as a version 2 file, with another alignment and split
    in three gives the same logits; a truncated file is refused."""
    scen = {"ops": [decode_op([3, 1, 4, 1, 5], range(5))]}
    want = run(base, scen, None)
    for extra in ({"version": 2}, {"alignment": 64}, {"n_split": 3}):
        name = "form%d" % len(os.listdir(tmp))
        llama_fixture.write_set(dict(extra, name=name + ".gguf"), tmp)
        path = os.path.join(tmp, name + (".gguf" if "n_split" not in extra else "-00001-of-00003.gguf"))
        same("file form %s gives the same logits" % extra, run(path, scen, None), want)
    llama_fixture.write_set({"name": "cut.gguf", "truncate": 100}, tmp)
    try:
        ref.Model(os.path.join(tmp, "cut.gguf"))
        refused = False
    except ref.FormatError as e:
        refused = "beyond the end" in str(e)
    check(refused, "a truncated file is refused")


def check_cli(path, tmp):
    scen = {"ops": [decode_op([1, 2, 3], [0, 1, 2], logits=[True, False, True])]}
    sp, out = os.path.join(tmp, "s.json"), os.path.join(tmp, "out.bin")
    with open(sp, "w") as f:
        json.dump(scen, f)
    script = os.path.join(HERE, "llama_reference.py")
    rc = subprocess.call([sys.executable, script, path, sp, out])
    rows = np.fromfile(out, dtype="<f4").reshape(-1, 320) if rc == 0 else None
    want = ref.run(path, scen, dtype=np.float32)
    check(rc == 0 and rows.shape == (2, 320) and np.array_equal(rows, np.stack(want)),
          "command line writes the requested rows as float32")
    with open(sp, "w") as f:
        json.dump({"ops": [decode_op([320], [0])]}, f)
    p = subprocess.run([sys.executable, script, path, sp, out], capture_output=True, text=True)
    check(p.returncode == 1 and "outside the vocabulary" in p.stderr, "a token outside the vocabulary is refused")


def main():
    torch.set_num_threads(1)
    check_primitives()
    with tempfile.TemporaryDirectory() as tmp:
        paths, models = {}, {}
        for name, cfg in FIXTURES.items():
            cfg = dict(cfg, name=name + ".gguf")
            FIXTURES[name] = cfg
            llama_fixture.write_set(cfg, tmp)
            paths[name] = os.path.join(tmp, name + ".gguf")
            models[name] = ref.Model(paths[name])
            check_reader(paths[name])
        for name in FIXTURES:
            if name != "one":
                check_against_torch(name, FIXTURES[name], paths[name], models[name])
        check_cache(paths["q4moe"], models["q4moe"], "q4moe")
        check_cache(paths["f16"], models["f16"], "f16")
        check_shift(paths["one"], models["one"])
        check_file_forms(tmp, paths["dense"])
        check_cli(paths["dense"], tmp)
        reference_arch_check.run(tmp, check, measured)
        reference_gpt_check.run(tmp, check, measured)
    print("largest relative deviations measured:")
    for key, per in measured.items():
        print("  %-10s %s" % (key, "  ".join("%s %.1e" % kv for kv in per.items())))
    print("self-check: %d passed, %d failed" % (len(passes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
