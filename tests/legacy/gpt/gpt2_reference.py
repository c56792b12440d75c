"""GPT-2 fixtures of the three file generations and their expected logits,
from an independent numpy forward pass of the model (pre-norm layers, fused
q | k | v projection, learned positions, tanh GELU, causal attention, wte or
lm_head as the head), itself checked once against a torch formulation.

    gpt2_reference.py OUTDIR    writes the files, OUTDIR/<case>.logits
                                (float32, one row of n_vocab per token)
                                and OUTDIR/manifest.txt
"""

import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import family_reference as ref  # noqa: E402
from gpt_fixture import F16, F32, container, record  # noqa: E402

# the first generation's transposed F16 products need a head width of 32
V, C, E, H, L = 40, 16, 64, 2, 2
TOKENS = [3, 17, 0, 39, 8, 8, 25]


def make_weights(rng):
    w = lambda *shape: (rng.standard_normal(shape) * 0.2).astype(np.float32)
    g = lambda n: (1 + rng.standard_normal(n) * 0.1).astype(np.float32)
    m = {"wte": w(V, E), "wpe": w(C, E), "ln_f_g": g(E), "ln_f_b": w(E), "lm_head": w(V, E)}
    for il in range(L):
        # logical (out, in) matrices
        m[il] = {"ln_1_g": g(E), "ln_1_b": w(E), "ln_2_g": g(E), "ln_2_b": w(E),
                 "c_attn_w": w(3 * E, E), "c_attn_b": w(3 * E), "c_proj_w": w(E, E), "c_proj_b": w(E),
                 "fc_w": w(4 * E, E), "fc_b": w(4 * E), "proj_w": w(E, 4 * E), "proj_b": w(E)}
    return m


def forward(m, tokens, f16, head, gen=2):
    """gen 1 multiplies by three stored transposes and by the values in
    their permuted layout, both without rounding the activations."""
    T = len(tokens)
    t = gen == 1
    x = m["wte"][tokens] + m["wpe"][np.arange(T)]
    for il in range(L):
        p = m[il]
        h = ref.layer_norm(x, p["ln_1_g"], p["ln_1_b"])
        y = ref.mm(h, p["c_attn_w"], f16, t) + p["c_attn_b"]
        a = ref.attention(y[:, :E], y[:, E:2 * E], y[:, 2 * E:], H, v1=t)
        x1 = ref.mm(a, p["c_proj_w"], f16, t) + p["c_proj_b"] + x
        h2 = ref.layer_norm(x1, p["ln_2_g"], p["ln_2_b"])
        f = ref.gelu_tab(ref.mm(h2, p["fc_w"], f16, t) + p["fc_b"])
        x = ref.mm(f, p["proj_w"], f16) + p["proj_b"] + x1
    x = ref.layer_norm(x, m["ln_f_g"], m["ln_f_b"])
    return ref.mm(x, m[head], f16)


def torch_forward(m, tokens, head):
    import torch
    import torch.nn.functional as F
    t = lambda a: torch.tensor(np.asarray(a), dtype=torch.float64)
    T = len(tokens)
    x = t(m["wte"])[tokens] + t(m["wpe"])[:T]
    d = E // H
    mask = torch.triu(torch.ones(T, T, dtype=torch.bool), 1)
    for il in range(L):
        p = {k: t(v) for k, v in m[il].items()}
        h = F.layer_norm(x, (E,), p["ln_1_g"], p["ln_1_b"], 1e-5)
        q, k, v = F.linear(h, p["c_attn_w"], p["c_attn_b"]).split(E, dim=1)
        heads = lambda z: z.view(T, H, d).transpose(0, 1)
        s = heads(q) @ heads(k).transpose(1, 2) / d ** 0.5
        a = torch.softmax(s.masked_fill(mask, float("-inf")), dim=-1) @ heads(v)
        x1 = F.linear(a.transpose(0, 1).reshape(T, E), p["c_proj_w"], p["c_proj_b"]) + x
        h2 = F.layer_norm(x1, (E,), p["ln_2_g"], p["ln_2_b"], 1e-5)
        x = F.linear(F.gelu(F.linear(h2, p["fc_w"], p["fc_b"]), approximate="tanh"), p["proj_w"], p["proj_b"]) + x1
    x = F.layer_norm(x, (E,), t(m["ln_f_g"]), t(m["ln_f_b"]), 1e-5)
    return (x @ t(m[head]).T).numpy()


def check_against_torch(m):
    ref.EXACT[0] = True
    try:
        for head in ("wte", "lm_head"):
            ours = forward(m, TOKENS, False, head)
            theirs = torch_forward(m, TOKENS, head)
            err = np.abs(ours - theirs).max()
            assert err < 1e-4, "numpy GPT-2 pass disagrees with torch by %g" % err
    finally:
        ref.EXACT[0] = False


Q4_0 = 2  # the second generation's type number


def quantized(m, rng, new_layout):
    """m with every weight matrix replaced by random Q4_0 blocks: the
    dequantized model and the blocks' bytes by matrix."""
    qm, blobs = dict(m), {}

    def q(key, a):
        data, values = ref.q4_0_matrix(rng, a.shape[0], a.shape[1], new_layout)
        blobs[key] = data
        return values

    qm["wte"] = q("wte", m["wte"])
    qm["lm_head"] = qm["wte"]
    for il in range(L):
        qm[il] = dict(m[il])
        for k in ("c_attn_w", "c_proj_w", "fc_w", "proj_w"):
            qm[il][k] = q((il, k), m[il][k])
    return qm, blobs


def raw_record(name, rows, cols, ttype, data):
    n = name.encode()
    return struct.pack("<iiiii", 2, len(n), ttype, cols, rows) + n + data, None


def records(m, gen, wt, head_record, head_first=False, blobs=None):
    """gen 1: c_attn, attn c_proj and c_fc stored transposed; mlp c_proj as
    it is in every generation. blobs: the bytes of the block-quantized
    matrices (type wt) by their key in m."""
    T = (lambda a: a.T) if gen == 1 else (lambda a: a)

    def mat(name, key, a):
        if blobs is None:
            return record(name, a, wt)
        return raw_record(name, a.shape[0], a.shape[1], wt, blobs[key])

    out = []
    if head_record and head_first:
        out.append(mat("model/lm_head", "lm_head", m["lm_head"]))
    out += [record("model/ln_f/g", m["ln_f_g"], F32), record("model/ln_f/b", m["ln_f_b"], F32),
            mat("model/wte", "wte", m["wte"]), record("model/wpe", m["wpe"], F32)]
    if head_record and not head_first:
        out.append(mat("model/lm_head", "lm_head", m["lm_head"]))
    for il in range(L):
        p, n = m[il], "model/h%d/" % il
        out += [record(n + "ln_1/g", p["ln_1_g"], F32), record(n + "ln_1/b", p["ln_1_b"], F32),
                record(n + "ln_2/g", p["ln_2_g"], F32), record(n + "ln_2/b", p["ln_2_b"], F32),
                mat(n + "attn/c_attn/w", (il, "c_attn_w"), T(p["c_attn_w"])),
                record(n + "attn/c_attn/b", p["c_attn_b"], F32),
                mat(n + "attn/c_proj/w", (il, "c_proj_w"), T(p["c_proj_w"])),
                record(n + "attn/c_proj/b", p["c_proj_b"], F32),
                mat(n + "mlp/c_fc/w", (il, "fc_w"), T(p["fc_w"])), record(n + "mlp/c_fc/b", p["fc_b"], F32),
                mat(n + "mlp/c_proj/w", (il, "proj_w"), p["proj_w"]), record(n + "mlp/c_proj/b", p["proj_b"], F32)]
    return out


def vocab():
    v = [b"t%d" % i for i in range(V)]
    v[5], v[6] = b"<|user|>", b"<|assistant|>"  # "<|system|>" and "<|end|>" absent
    return v


def main():
    global E, H, L
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    m = make_weights(np.random.default_rng(104))
    check_against_torch(m)
    voc = vocab()
    manifest = []

    def write(name, data):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

    # case name, generation, ftype field, weight type, lm_head record, head first
    cases = [("v1-f16", 1, 1, F16, False, False), ("v1-flag0", 1, 0, F16, False, False),
             ("v2-f16-head", 2, 1, F16, True, False), ("v2-f32-nohead", 2, 0, F32, False, False),
             ("v3-f16-nohead", 3, 2001, F16, False, False), ("v3-f32-headfirst", 3, 2000, F32, True, True)]
    for name, gen, ftype, wt, head_record, head_first in cases:
        recs = records(m, gen, wt, head_record, head_first)
        write(name + ".bin", container("gpt2", [V, C, E, H, L, ftype], voc, recs))
        head = "lm_head" if head_record else "wte"
        ref.write_logits(os.path.join(out, name + ".logits"), forward(m, TOKENS, wt == F16, head, gen))
        manifest.append("case %s %d : %s" % (name, gen, " ".join(map(str, TOKENS))))

    # second-generation Q4_0 in both nibble layouts (201 legacy, 202 new);
    # the weights are what the blocks hold
    for name, ftype, new_layout in (("v2-q4_0-legacy", 2, False), ("v2-q4_0-new", 1002, True)):
        qrng = np.random.default_rng(202)
        qm, blobs = quantized(m, qrng, new_layout)
        recs = records(qm, 2, Q4_0, False, blobs=blobs)
        write(name + ".bin", container("gpt2", [V, C, E, H, L, ftype], voc, recs))
        ref.write_logits(os.path.join(out, name + ".logits"), forward(qm, TOKENS, "q8", "wte", 2))
        manifest.append("case %s 2 unshuffled=%d quantized=1 : %s" % (name, int(new_layout), " ".join(map(str, TOKENS))))

    # hostile files: name, generation, expected status, message fragment
    good = {gen: records(m, gen, F16, False) for gen in (1, 2, 3)}
    ftypes = {1: 1, 2: 1, 3: 2001}

    def hostile(name, gen, status, message, fields=None, recs=None, cut=None, vocab_count=None):
        fields = fields or [V, C, E, H, L, ftypes[gen]]
        data = container("gpt2", fields, voc, good[gen] if recs is None else recs, vocab_count)
        write(name + ".bin", data if cut is None else data[:cut])
        manifest.append("hostile %s %d %d %s" % (name, gen, status, message.replace(" ", "~")))

    for gen in (1, 2, 3):
        g = "g%d-" % gen
        hostile(g + "n-head-0", gen, 0, "n_head = 0 is outside 1 to 2147483647", fields=[V, C, E, 0, L, ftypes[gen]])
        hostile(g + "n-embd-negative", gen, 0, "n_embd = -64 is outside 1 to", fields=[V, C, -E, H, L, ftypes[gen]])
        hostile(g + "n-embd-not-heads", gen, 0, "n_embd is not a multiple of n_head", fields=[V, C, 63, H, L, ftypes[gen]])
        hostile(g + "n-ctx-huge", gen, 0, "n_ctx = 1073741824 is outside 1 to 1048576", fields=[V, 1 << 30, E, H, L, ftypes[gen]])
        hostile(g + "sizes-exceed-file", gen, 0, "the header's sizes exceed the file",
                fields=[V, C, 4096, H, 64, ftypes[gen]])
        hostile(g + "vocab-count", gen, 0, "bad vocab size 41 != 40", vocab_count=V + 1)
        hostile(g + "missing-tensor", gen, 0, "tensor 'model/h1/mlp/c_proj/b' is missing", recs=good[gen][:-1])
        full = container("gpt2", [V, C, E, H, L, ftypes[gen]], voc, good[gen])
        write(g + "bad-magic.bin", b"lmgh" + full[4:])
        manifest.append("hostile %sbad-magic %d 0 (bad~magic)" % (g, gen))
        hostile(g + "cut-in-data", gen, 0, "unexpected end of file in tensor 'model/h1/mlp/c_proj/b'", cut=len(full) - 5)
        swapped = list(good[gen])
        swapped[2] = record("model/wte", m["wte"].T, F16)
        hostile(g + "wte-swapped", gen, 0, "tensor 'model/wte' has wrong shape", recs=swapped)
        hostile(g + "unknown-tensor", gen, 0, "unknown tensor 'model/nothing'",
                recs=good[gen] + [record("model/nothing", m["ln_f_g"], F32)])
    # the first generation: a file in the later orientation asks for a retry,
    # F32 matrices and an output head are refused
    hostile("g1-later-orientation", 1, 2, "Found a transposed tensor", recs=records(m, 2, F16, False))
    hostile("g1-f32-matrices", 1, 0, "tensor 'model/wte' has wrong size in model file: got 10240, expected 5120",
            recs=records(m, 1, F32, False))
    hostile("g1-lm-head", 1, 0, "unknown tensor 'model/lm_head'", recs=records(m, 1, F16, True))
    hostile("g1-head-width", 1, 0, "the head width is not a multiple of 32", fields=[V, C, E, 4, L, 1])
    hostile("g2-ftype-4", 2, 0, "bad ftype value 4", fields=[V, C, E, H, L, 4])
    hostile("g3-ftype-2005", 3, 0, "bad ftype value 5", fields=[V, C, E, H, L, 2005])
    # the third generation checks the shape before the element count
    hostile("g3-count", 3, 0, "tensor 'model/ln_f/g' has wrong shape",
            recs=[record("model/ln_f/g", np.zeros(E + 1, np.float32), F32)] + good[3][1:])
    # whole files one layer deeper than each generation's graph holds (150
    # layers of the second generation stopped the process at the first
    # evaluation); narrow layers keep them small
    saved = E, H, L
    for gen, depth in ((1, 82), (2, 150), (3, 171)):
        E, H, L = 32, 1, depth
        deep = make_weights(np.random.default_rng(105))
        hostile("g%d-deeper-than-the-graph" % gen, gen, 0, "%d layers need a graph of" % depth,
                fields=[V, C, E, H, L, ftypes[gen]], recs=records(deep, gen, F16, False))
    E, H, L = saved

    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
