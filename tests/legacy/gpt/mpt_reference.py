"""MPT fixtures and their expected logits, from an independent numpy forward
pass of the model (weight-only layer norms, the fused q | k | v projection
clamped to +-clip_qkv when that is above 0, ALiBi adding j * slope_k at key
position j with the power-of-two split of the slopes, sequential residuals,
the tied embedding as head, no biases), itself checked once against a torch
formulation.

    mpt_reference.py OUTDIR     writes the files, OUTDIR/<case>.logits (one
                                row of n_vocab float32 per token) and
                                OUTDIR/manifest.txt
"""

import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import family_reference as ref  # noqa: E402
from gpt_fixture import F16, F32, container, record  # noqa: E402

V, SEQ, L = 40, 16, 2
TOKENS = [3, 17, 0, 39, 8, 8, 25]


def slopes(n_heads, bias_max):
    h = 1 << (n_heads.bit_length() - 1)  # the largest power of two not above n_heads
    m0 = 2.0 ** (-bias_max / h)
    m1 = 2.0 ** (-(bias_max / 2) / h)
    return [m0 ** (k + 1) if k < h else m1 ** (2 * (k - h) + 1) for k in range(n_heads)]


def make_weights(rng, E):
    w = lambda *shape: (rng.standard_normal(shape) * 0.2).astype(np.float32)
    g = lambda n: (1 + rng.standard_normal(n) * 0.1).astype(np.float32)
    m = {"wte": w(V, E), "norm_f": g(E)}
    for il in range(L):
        m[il] = {"norm_1": g(E), "wqkv": w(3 * E, E), "out_proj": w(E, E), "norm_2": g(E), "up": w(4 * E, E),
                 "down": w(E, 4 * E)}
    return m


def forward(m, tokens, H, bias_max, clip, f16=True):
    T = len(tokens)
    E = m["wte"].shape[1]
    sl = slopes(H, bias_max)
    j = np.arange(T, dtype=np.float32)[None, :]
    x = m["wte"][tokens]
    for il in range(L):
        p = m[il]
        qkv = ref.mm(ref.layer_norm(x, p["norm_1"]), p["wqkv"], f16)
        if clip > 0:
            qkv = np.clip(qkv, -clip, clip)
        o = ref.attention(qkv[:, :E], qkv[:, E:2 * E], qkv[:, 2 * E:], H,
                          bias=lambda h: np.repeat(j * np.float32(sl[h]), T, axis=0))
        r = x + ref.mm(o, p["out_proj"], f16)
        b = ref.layer_norm(r, p["norm_2"])
        x = r + ref.mm(ref.gelu_tab(ref.mm(b, p["up"], f16)), p["down"], f16)
    return ref.mm(ref.layer_norm(x, m["norm_f"]), m["wte"], f16)


def torch_forward(m, tokens, H, bias_max, clip):
    import torch
    import torch.nn.functional as F
    t = lambda a: torch.tensor(np.asarray(a), dtype=torch.float64)
    T, E = len(tokens), m["wte"].shape[1]
    D = E // H
    x = t(m["wte"])[tokens]
    pos = torch.arange(T, dtype=torch.float64)
    alibi = t(slopes(H, bias_max))[:, None, None] * pos[None, None, :]
    mask = torch.triu(torch.ones(T, T, dtype=torch.bool), 1)
    for il in range(L):
        p = {k: t(v) for k, v in m[il].items()}
        qkv = F.linear(F.layer_norm(x, (E,), p["norm_1"], None, 1e-5), p["wqkv"])
        if clip > 0:
            qkv = qkv.clamp(-clip, clip)
        q, k, v = (z.view(T, H, D).transpose(0, 1) for z in qkv.split(E, dim=1))
        s = q @ k.transpose(1, 2) / D ** 0.5 + alibi
        o = (torch.softmax(s.masked_fill(mask, float("-inf")), -1) @ v).transpose(0, 1).reshape(T, E)
        r = x + F.linear(o, p["out_proj"])
        x = r + F.linear(F.gelu(F.linear(F.layer_norm(r, (E,), p["norm_2"], None, 1e-5), p["up"]),
                                approximate="tanh"), p["down"])
    return (F.layer_norm(x, (E,), t(m["norm_f"]), None, 1e-5) @ t(m["wte"]).T).numpy()


def records(m, wt=F16, types=None):
    types = types or {}
    rec = lambda name, a, t: record(name, a, types.get(name, t))
    out = [rec("transformer.wte.weight", m["wte"], wt), rec("transformer.norm_f.weight", m["norm_f"], F32)]
    for il in range(L):
        p, n = m[il], "transformer.blocks.%d." % il
        out += [rec(n + "norm_1.weight", p["norm_1"], F32), rec(n + "attn.Wqkv.weight", p["wqkv"], wt),
                rec(n + "attn.out_proj.weight", p["out_proj"], wt), rec(n + "norm_2.weight", p["norm_2"], F32),
                rec(n + "ffn.up_proj.weight", p["up"], wt), rec(n + "ffn.down_proj.weight", p["down"], wt)]
    return out


def main():
    global L
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    voc = [b"t%d" % i for i in range(V)]
    manifest = []

    def write(name, data):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

    # case: d_model, heads, alibi_bias_max, clip_qkv. Six heads: h = 4, and
    # heads 4 and 5 take the odd powers of m1; a clip of 0.3 clamps a good
    # part of the projection.
    cases = [("h4-noclip", 32, 4, 8.0, 0.0), ("h6-clip", 48, 6, 8.0, 0.3), ("h3-bias4", 48, 3, 4.0, 0.0)]
    rng = np.random.default_rng(106)
    for name, E, H, bias_max, clip in cases:
        m = make_weights(rng, E)
        ref.EXACT[0] = True
        try:
            err = np.abs(forward(m, TOKENS, H, bias_max, clip, False) - torch_forward(m, TOKENS, H, bias_max, clip))
            assert err.max() < 1e-4, "numpy MPT pass disagrees with torch by %g" % err.max()
        finally:
            ref.EXACT[0] = False
        if clip > 0:
            qkv = ref.layer_norm(m["wte"][TOKENS], m[0]["norm_1"]) @ m[0]["wqkv"].T
            assert (np.abs(qkv) > clip).mean() > 0.2, "the clip must bite"
            # the same weights unclamped differ: the clamp is seen
            ref.write_logits(os.path.join(out, name + ".noclip.logits"), forward(m, TOKENS, H, bias_max, 0.0))
        write(name + ".bin", container("mpt", [E, SEQ, H, L, V, bias_max, clip, 2001], voc, records(m)))
        ref.write_logits(os.path.join(out, name + ".logits"), forward(m, TOKENS, H, bias_max, clip))
        manifest.append("case %s 3 : %s" % (name, " ".join(map(str, TOKENS))))

    m = make_weights(np.random.default_rng(7), 32)
    good = records(m)
    fields = lambda **kw: [kw.get("E", 32), kw.get("seq", SEQ), kw.get("H", 4), kw.get("L", L), kw.get("V", V),
                           kw.get("bias", 8.0), kw.get("clip", 0.0), kw.get("ftype", 2001)]

    def hostile(name, message, f=None, recs=None, cut=None):
        data = container("mpt", f or fields(), voc, good if recs is None else recs)
        write(name + ".bin", data if cut is None else data[:cut])
        manifest.append("hostile %s 3 0 %s" % (name, message.replace(" ", "~")))

    hostile("n-heads-0", "n_heads = 0 is outside 1 to", fields(H=0))
    hostile("max-seq-len-0", "max_seq_len = 0 is outside 1 to", fields(seq=0))
    hostile("d-model-not-heads", "d_model is not a multiple of n_heads", fields(H=5))
    hostile("clip-nan", "alibi_bias_max or clip_qkv is not finite", fields(clip=float("nan")))
    hostile("sizes-exceed-file", "the header's sizes exceed the file", fields(E=4096, L=64))
    hostile("missing-tensor", "tensor 'transformer.blocks.1.norm_2.weight' is missing", recs=good[:-3] + good[-2:])
    full = container("mpt", fields(), voc, good)
    hostile("cut-in-data", "unexpected end of file in tensor", cut=len(full) - 5)
    hostile("wte-swapped", "tensor 'transformer.wte.weight' has wrong shape",
            recs=[record("transformer.wte.weight", m["wte"].T, F16)] + good[1:])
    # MPT answers a wrong byte size with a failure, never a retry
    hostile("byte-size", "has wrong size in model file: got 5120, expected 2560",
            recs=records(m, types={"transformer.wte.weight": F32}))
    hostile("ftype", "bad ftype value 4", fields(ftype=2004))
    # a whole file one layer deeper than the graph holds; narrow layers keep
    # it small
    saved = L
    L = 216
    deep = make_weights(np.random.default_rng(8), 8)
    hostile("deeper-than-the-graph", "216 layers need a graph of", fields(E=8, H=2, L=L), recs=records(deep))
    L = saved
    # no vocabulary count: the first entry's length follows the header
    write("vocab-entry-too-long.bin", full[:36] + struct.pack("<I", 0xFFFFFF00) + full[40:])
    manifest.append("hostile vocab-entry-too-long 3 0 vocabulary~entry~0~runs~past~the~end~of~the~file")

    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
