"""GPT-J fixtures and their reference logits, written from the model's
public definition: one shared layer norm feeding attention and MLP in
parallel, rotate-every-two on the first n_rot values of each head (pairs
2i, 2i+1, angle p * scale * base^(-2i/n_rot)), no q/k/v/out bias, an LM head
with a bias. The numpy pass rounds the way the libraries round (F16
weights take F16 activations, keys and values are stored as F16, the
queries and the probabilities meet them as F16, GELU and the soft-max
exponential go through half tables); a plain float64 twin of it is checked
against a torch formulation before anything is written.

    gptj_reference.py OUTDIR     writes every fixture of the table below:
        NAME.bin     the model file
        NAME.tokens  int32 prompt ids
        NAME.logits  float32 [T, n_vocab], the logits after each prompt prefix
"""

import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gpt_fixture import container  # noqa: E402

rf16 = lambda x: np.asarray(x, np.float32).astype(np.float16).astype(np.float32)

# weight encodings: (record type per generation, bytes writer). Each writer
# turns a float matrix of shape (rows, ne0) into stored bytes and returns
# the values those bytes decode to.


def enc_f32(w, rng):
    w = np.asarray(w, np.float32)
    return w.tobytes(), w


def enc_f16(w, rng):
    h = np.asarray(w, np.float32).astype(np.float16)
    return h.tobytes(), h.astype(np.float32)


def q_blocks(w, rng, scale_dtype, nibbles, layout):
    """Random valid blocks of 32 values with a scale of the block's
    magnitude; nibbles: 4-bit (value (q - 8) * d) or 8-bit (q * d)."""
    rows, n = w.shape
    blocks = w.reshape(rows * n // 32, 32)
    amax = np.abs(blocks).max(axis=1) + 1e-3
    d = (amax / (7 if nibbles else 127)).astype(scale_dtype)
    out = bytearray()
    vals = np.empty_like(blocks)
    for b in range(blocks.shape[0]):
        if nibbles:
            q = rng.integers(0, 16, 32)
            vals[b] = (q - 8) * np.float32(d[b])
            if layout == "new":
                packed = (q[:16] | (q[16:] << 4)).astype(np.uint8)
            else:
                packed = (q[0::2] | (q[1::2] << 4)).astype(np.uint8)
        else:
            q = rng.integers(-127, 128, 32)
            vals[b] = q * np.float32(d[b])
            packed = q.astype(np.int8).view(np.uint8)
        out += np.array([d[b]], scale_dtype).tobytes() + packed.tobytes()
    return bytes(out), vals.reshape(rows, n).astype(np.float32)


ENCODINGS = {
    # name: (ftype of the weights, per generation record type, writer)
    "f32": (0, {"v1": 0, "v2": 0, "v3": 0}, enc_f32),
    "f16": (1, {"v1": 1, "v2": 1, "v3": 1}, enc_f16),
    "q8_0_v3": (7, {"v3": 8}, lambda w, r: q_blocks(w, r, np.float16, False, "new")),
    "q4_0_v3": (2, {"v3": 2}, lambda w, r: q_blocks(w, r, np.float16, True, "new")),
    "q4_0_v2_new": (2, {"v2": 2}, lambda w, r: q_blocks(w, r, np.float32, True, "new")),
    "q4_0_v2_legacy": (2, {"v2": 2}, lambda w, r: q_blocks(w, r, np.float32, True, "legacy")),
    "q8_0_v2": (7, {"v2": 8}, lambda w, r: q_blocks(w, r, np.float32, False, "new")),
}


def make_weights(hp, seed):
    rng = np.random.default_rng(seed)
    E, V, L = hp["n_embd"], hp["n_vocab"], hp["n_layer"]
    g = lambda *s: (rng.standard_normal(s) * 0.2).astype(np.float32)
    w = {"wte": g(V, E), "ln_f_w": 1 + g(E), "ln_f_b": g(E), "lm_w": g(V, E), "lm_b": g(V), "layers": []}
    for _ in range(L):
        w["layers"].append({"ln_w": 1 + g(E), "ln_b": g(E), "q": g(E, E), "k": g(E, E), "v": g(E, E), "o": g(E, E),
                            "fc_in": g(4 * E, E), "fc_in_b": g(4 * E), "fc_out": g(E, 4 * E), "fc_out_b": g(E)})
    return w, rng


def layernorm(x, w, b):
    x64 = x.astype(np.float64)
    mu = x64.mean(-1, keepdims=True)
    var = ((x64 - mu) ** 2).mean(-1, keepdims=True)
    return ((x64 - mu) / np.sqrt(var + 1e-5)).astype(np.float32) * w + b


def gelu_tab(x):
    h = rf16(x)
    c = np.float32(0.7978845608)
    return rf16(np.float32(0.5) * h * (1 + np.tanh(c * h * (1 + np.float32(0.044715) * h * h))))


def rope(x, pos, n_rot, base, scale):
    """x: [T, H, d]; rotates pairs (2i, 2i+1) of the first n_rot values."""
    out = x.copy().astype(np.float64)
    i = np.arange(n_rot // 2)
    theta = np.outer(pos * scale, base ** (-2.0 * i / n_rot))  # [T, n_rot/2]
    c, s = np.cos(theta)[:, None, :], np.sin(theta)[:, None, :]
    x0, x1 = x[..., 0:n_rot:2].astype(np.float64), x[..., 1:n_rot:2].astype(np.float64)
    out[..., 0:n_rot:2] = x0 * c - x1 * s
    out[..., 1:n_rot:2] = x0 * s + x1 * c
    return out.astype(np.float32)


def forward(hp, w, tokens, base, scale, f16_acts, rounding=True):
    """Logits [T, V] of every prefix. f16_acts: the weight matrices are F16,
    so their products take F16 activations."""
    r = rf16 if rounding else (lambda x: np.asarray(x, np.float32))
    mm = lambda W, x: (r(x) if f16_acts else x) @ W.T
    E, H, n_rot = hp["n_embd"], hp["n_head"], hp["n_rot"]
    d = E // H
    T = len(tokens)
    pos = np.arange(T, dtype=np.float64)
    x = w["wte"][tokens]
    mask = np.triu(np.ones((T, T), bool), 1)
    for lw in w["layers"]:
        a = layernorm(x, lw["ln_w"], lw["ln_b"])
        q = rope(mm(lw["q"], a).reshape(T, H, d), pos, n_rot, base, scale)
        k = r(rope(mm(lw["k"], a).reshape(T, H, d), pos, n_rot, base, scale))
        v = r(mm(lw["v"], a).reshape(T, H, d))
        s = np.einsum("thd,jhd->htj", r(q), k) * np.float32(1.0 / np.sqrt(np.float32(E) / H))
        s = np.where(mask[None], -np.inf, s)
        e = s - s.max(-1, keepdims=True)
        p = (rf16(np.exp(rf16(e))) if rounding else np.exp(e)).astype(np.float64)
        p = (p / p.sum(-1, keepdims=True)).astype(np.float32)
        o = np.einsum("htj,jhd->thd", r(p), v).reshape(T, E)
        h = mm(lw["o"], o)
        f = mm(lw["fc_in"], a) + lw["fc_in_b"]
        f = gelu_tab(f) if rounding else 0.5 * f * (1 + np.tanh(0.7978845608 * (f + 0.044715 * f ** 3)))
        f = mm(lw["fc_out"], f) + lw["fc_out_b"]
        x = ((f + h) + x).astype(np.float32)
    y = layernorm(x, w["ln_f_w"], w["ln_f_b"])
    return (mm(w["lm_w"], y) + w["lm_b"]).astype(np.float32)


def torch_forward(hp, w, tokens, base, scale):
    import torch
    import torch.nn.functional as F
    t = lambda a: torch.tensor(np.asarray(a), dtype=torch.float64)
    E, H, n_rot = hp["n_embd"], hp["n_head"], hp["n_rot"]
    d, T = E // H, len(tokens)
    x = t(w["wte"])[torch.tensor(tokens)]
    inv = base ** (-torch.arange(0, n_rot, 2, dtype=torch.float64) / n_rot)
    ang = torch.outer(torch.arange(T, dtype=torch.float64) * scale, inv)
    cos, sin = ang.cos().repeat_interleave(2, -1)[:, None], ang.sin().repeat_interleave(2, -1)[:, None]

    def rot(z):  # rotate_every_two
        zr = z[..., :n_rot]
        z2 = torch.stack((-zr[..., 1::2], zr[..., 0::2]), -1).flatten(-2)
        return torch.cat((zr * cos + z2 * sin, z[..., n_rot:]), -1)

    for lw in w["layers"]:
        a = F.layer_norm(x, (E,), t(lw["ln_w"]), t(lw["ln_b"]), 1e-5)
        q = rot((a @ t(lw["q"]).T).view(T, H, d)).transpose(0, 1)
        k = rot((a @ t(lw["k"]).T).view(T, H, d)).transpose(0, 1)
        v = (a @ t(lw["v"]).T).view(T, H, d).transpose(0, 1)
        sc = (q @ k.transpose(1, 2)) / np.sqrt(d)
        sc = sc.masked_fill(torch.ones(T, T, dtype=torch.bool).triu(1), float("-inf"))
        att = F.softmax(sc, -1) @ v
        h = att.transpose(0, 1).reshape(T, E) @ t(lw["o"]).T
        f = F.gelu(a @ t(lw["fc_in"]).T + t(lw["fc_in_b"]), approximate="tanh") @ t(lw["fc_out"]).T
        x = x + h + f + t(lw["fc_out_b"])
    y = F.layer_norm(x, (E,), t(w["ln_f_w"]), t(w["ln_f_b"]), 1e-5)
    return (y @ t(w["lm_w"]).T + t(w["lm_b"])).numpy()


def check_against_torch():
    hp = dict(n_vocab=11, n_ctx=8, n_embd=16, n_head=2, n_layer=2, n_rot=4)
    w, _ = make_weights(hp, 7)
    tokens = [3, 1, 4, 1, 5, 9]
    ours = forward(hp, w, tokens, 5000.0, 0.5, False, rounding=False)
    theirs = torch_forward(hp, w, tokens, 5000.0, 0.5)
    err = np.abs(ours - theirs).max()
    if err > 1e-4:
        sys.exit("the numpy GPT-J pass disagrees with torch by %g" % err)


# name: generation, encoding, fc_in/attention stored transposed, header, prompt,
# rope base and scale the evaluator applies, requested n_ctx (third generation)
HP = dict(n_vocab=48, n_ctx=24, n_embd=32, n_head=4, n_layer=2, n_rot=4)
# the first generation multiplies by its position-major values as by a
# transposed F16 matrix, which takes head widths of a multiple of 32
HP_V1 = dict(HP, n_embd=64, n_head=2)
FIXTURES = {
    "v3-f32": ("v3", "f32", False, 5000.0, 0.5),
    "v3-f16": ("v3", "f16", False, 5000.0, 0.5),
    "v3-q8_0": ("v3", "q8_0_v3", False, 10000.0, 1.0),
    "v3-q4_0": ("v3", "q4_0_v3", False, 10000.0, 1.0),
    "v3-f16-transposed": ("v3", "f16", True, 10000.0, 1.0),
    "v2-f16": ("v2", "f16", False, 10000.0, 1.0),
    "v2-f32": ("v2", "f32", False, 10000.0, 1.0),
    "v2-q4_0-new": ("v2", "q4_0_v2_new", False, 10000.0, 1.0),
    "v2-q4_0-legacy": ("v2", "q4_0_v2_legacy", False, 10000.0, 1.0),
    "v2-q8_0": ("v2", "q8_0_v2", False, 10000.0, 1.0),
    "v2-f16-transposed": ("v2", "f16", True, 10000.0, 1.0),
    "v1-f32-transposed": ("v1", "f32", True, 10000.0, 1.0),
    "v1-f16-transposed": ("v1", "f16", True, 10000.0, 1.0),
    "v1-f16": ("v1", "f16", False, 10000.0, 1.0),
}
PROMPT = [5, 17, 2, 40, 33, 8, 8, 21, 0, 47, 12, 30]


def ftype_field(gen, name, ftype):
    if gen == "v1":
        return ftype
    if gen == "v2":
        return (0 if name == "q4_0_v2_legacy" else 1000) + ftype
    return 2000 + ftype


def model_records(gen, enc_name, transposed, hp, w, rng):
    """The tensor records of a model of weights w in the generation's
    layout; every entry of w becomes the values its stored bytes decode to."""
    ftype, rtypes, enc = ENCODINGS[enc_name]
    records = []

    def add(rname, arr, matrix=False, stored_t=False):
        if matrix:
            data, used = enc(arr.T.copy() if stored_t else arr, rng)
            used = used.T.copy() if stored_t else used
            ttype = rtypes[gen]
        else:
            data, used, ttype = arr.astype(np.float32).tobytes(), arr, 0
        stored = used.T if stored_t else used
        dims = list(reversed(stored.shape))
        nb = rname.encode()
        records.append(struct.pack("<iii", len(dims), len(nb), ttype) + b"".join(struct.pack("<i", x) for x in dims)
                       + nb + data)
        return used

    w["wte"] = add("transformer.wte.weight", w["wte"], True)
    w["ln_f_w"] = add("transformer.ln_f.weight", w["ln_f_w"])
    w["ln_f_b"] = add("transformer.ln_f.bias", w["ln_f_b"])
    w["lm_w"] = add("lm_head.weight", w["lm_w"], True)
    w["lm_b"] = add("lm_head.bias", w["lm_b"])
    for i, lw in enumerate(w["layers"]):
        p = "transformer.h.%d" % i
        lw["ln_w"] = add(p + ".ln_1.weight", lw["ln_w"])
        lw["ln_b"] = add(p + ".ln_1.bias", lw["ln_b"])
        for key, suffix in (("q", "q_proj"), ("k", "k_proj"), ("v", "v_proj"), ("o", "out_proj")):
            lw[key] = add(p + ".attn.%s.weight" % suffix, lw[key], True, transposed)
        lw["fc_in"] = add(p + ".mlp.fc_in.weight", lw["fc_in"], True, transposed)
        lw["fc_in_b"] = add(p + ".mlp.fc_in.bias", lw["fc_in_b"])
        lw["fc_out"] = add(p + ".mlp.fc_out.weight", lw["fc_out"], True)
        lw["fc_out_b"] = add(p + ".mlp.fc_out.bias", lw["fc_out_b"])
    header = [hp["n_vocab"], hp["n_ctx"], hp["n_embd"], hp["n_head"], hp["n_layer"], hp["n_rot"],
              ftype_field(gen, enc_name, ftype)]
    return header, [(r,) for r in records]


def write_fixture(out, name, seed):
    gen, enc_name, transposed, base, scale = FIXTURES[name]
    hp = HP_V1 if gen == "v1" else HP
    w, rng = make_weights(hp, seed)
    header, records = model_records(gen, enc_name, transposed, hp, w, rng)
    vocab = [b"t%d" % i for i in range(hp["n_vocab"])]
    with open(os.path.join(out, name + ".bin"), "wb") as f:
        f.write(container("gptj", header, vocab, records))
    f16_acts = enc_name != "f32"
    logits = forward(hp, w, PROMPT, base, scale, f16_acts)
    np.asarray(PROMPT, np.int32).tofile(os.path.join(out, name + ".tokens"))
    logits.astype(np.float32).tofile(os.path.join(out, name + ".logits"))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    check_against_torch()
    for seed, name in enumerate(sorted(FIXTURES)):
        write_fixture(out, name, 100 + seed)


if __name__ == "__main__":
    main()
