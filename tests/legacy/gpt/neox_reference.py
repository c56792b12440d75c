"""GPT-NeoX fixtures of both generations and their expected logits, from an
independent numpy forward pass of the model (per-head interleaved q | k | v
with bias, rotate-half rotary embedding on the first n_rot values of each
head, parallel x + attn(ln1 x) + mlp(ln2 x) or sequential residual, a
separate embed_out), itself checked once against a torch formulation.

    neox_reference.py OUTDIR    writes the files, OUTDIR/<case>.logits for
                                the file's par_res and <case>.flip.logits
                                for the other one, and OUTDIR/manifest.txt
"""

import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import family_reference as ref  # noqa: E402
from gpt_fixture import F16, F32, container, record  # noqa: E402

V, C, E, H, L, ROT = 40, 16, 32, 4, 2, 4  # head width 8: only half of it turns
D = E // H
TOKENS = [3, 17, 0, 39, 8, 8, 25]
Q4_2 = 5  # the oldest numbering's code; 16 values in 10 bytes


def make_weights(rng):
    w = lambda *shape: (rng.standard_normal(shape) * 0.2).astype(np.float32)
    g = lambda n: (1 + rng.standard_normal(n) * 0.1).astype(np.float32)
    m = {"embed_in": w(V, E), "embed_out": w(V, E), "ln_f_w": g(E), "ln_f_b": w(E)}
    for il in range(L):
        m[il] = {"ln1_w": g(E), "ln1_b": w(E), "ln2_w": g(E), "ln2_b": w(E), "qkv_w": w(3 * E, E),
                 "qkv_b": w(3 * E), "dense_w": w(E, E), "dense_b": w(E), "h4h_w": w(4 * E, E), "h4h_b": w(4 * E),
                 "4hh_w": w(E, 4 * E), "4hh_b": w(E)}
    return m


def rotate(x, base=10000.0):
    """Rotate-half on the first ROT values of each head of x (T, H, D):
    pairs (j, j + ROT/2) turn by p * base^(-2j/ROT)."""
    T = x.shape[0]
    half = ROT // 2
    theta = np.arange(T, dtype=np.float64)[:, None] * base ** (-2.0 * np.arange(half) / ROT)[None, :]
    cos, sin = np.cos(theta)[:, None, :], np.sin(theta)[:, None, :]
    a, b = x[..., :half].astype(np.float64), x[..., half:ROT].astype(np.float64)
    out = x.copy()
    out[..., :half] = (a * cos - b * sin).astype(np.float32)
    out[..., half:ROT] = (a * sin + b * cos).astype(np.float32)
    return out


def forward(m, tokens, par_res, f16=True):
    T = len(tokens)
    x = m["embed_in"][tokens]
    for il in range(L):
        p = m[il]
        a = ref.layer_norm(x, p["ln1_w"], p["ln1_b"])
        qkv = (ref.mm(a, p["qkv_w"], f16) + p["qkv_b"]).reshape(T, H, 3, D)
        q, k, v = rotate(qkv[:, :, 0]), rotate(qkv[:, :, 1]), qkv[:, :, 2]
        o = ref.attention(q.reshape(T, E), k.reshape(T, E), v.reshape(T, E), H)
        h = ref.mm(o, p["dense_w"], f16) + p["dense_b"]

        def ff(z):
            y = ref.layer_norm(z, p["ln2_w"], p["ln2_b"])
            return ref.mm(ref.gelu_tab(ref.mm(y, p["h4h_w"], f16) + p["h4h_b"]), p["4hh_w"], f16) + p["4hh_b"]

        if par_res:
            x = ff(x) + h + x
        else:
            y = h + x
            x = ff(y) + y
    x = ref.layer_norm(x, m["ln_f_w"], m["ln_f_b"])
    return ref.mm(x, m["embed_out"], f16)


def torch_forward(m, tokens, par_res):
    import torch
    import torch.nn.functional as F
    t = lambda a: torch.tensor(np.asarray(a), dtype=torch.float64)
    T = len(tokens)
    x = t(m["embed_in"])[tokens]
    half = ROT // 2
    inv = 10000.0 ** (-torch.arange(0, ROT, 2, dtype=torch.float64) / ROT)
    ang = torch.arange(T, dtype=torch.float64)[:, None] * inv[None, :]
    cos, sin = torch.cat([ang.cos()] * 2, -1)[:, None, :], torch.cat([ang.sin()] * 2, -1)[:, None, :]
    rot_half = lambda z: torch.cat([-z[..., half:], z[..., :half]], -1)
    rope = lambda z: torch.cat([z[..., :ROT] * cos + rot_half(z[..., :ROT]) * sin, z[..., ROT:]], -1)
    mask = torch.triu(torch.ones(T, T, dtype=torch.bool), 1)
    for il in range(L):
        p = {k: t(v) for k, v in m[il].items()}
        qkv = F.linear(F.layer_norm(x, (E,), p["ln1_w"], p["ln1_b"], 1e-5), p["qkv_w"], p["qkv_b"]).view(T, H, 3 * D)
        q, k, v = rope(qkv[..., :D]), rope(qkv[..., D:2 * D]), qkv[..., 2 * D:]
        s = q.transpose(0, 1) @ k.transpose(0, 1).transpose(1, 2) / D ** 0.5
        o = (torch.softmax(s.masked_fill(mask, float("-inf")), -1) @ v.transpose(0, 1)).transpose(0, 1).reshape(T, E)
        h = F.linear(o, p["dense_w"], p["dense_b"])
        ff = lambda z: F.linear(F.gelu(F.linear(F.layer_norm(z, (E,), p["ln2_w"], p["ln2_b"], 1e-5), p["h4h_w"],
                                                p["h4h_b"]), approximate="tanh"), p["4hh_w"], p["4hh_b"])
        x = ff(x) + h + x if par_res else ff(h + x) + h + x
    x = F.layer_norm(x, (E,), t(m["ln_f_w"]), t(m["ln_f_b"]), 1e-5)
    return (x @ t(m["embed_out"]).T).numpy()


def check_against_torch(m):
    ref.EXACT[0] = True
    try:
        for par_res in (0, 1):
            err = np.abs(forward(m, TOKENS, par_res, False) - torch_forward(m, TOKENS, par_res)).max()
            assert err < 1e-4, "numpy GPT-NeoX pass disagrees with torch by %g" % err
    finally:
        ref.EXACT[0] = False


def records(m, wt=F16, types=None, wdata=None):
    """types overrides the type code of named records; wdata gives the
    bytes of the weight matrices (for block types)."""
    types = types or {}

    def rec(name, a, t):
        data, meta = record(name, a, types.get(name, t))
        if wdata is not None and t != F32:
            head = data[: len(data) - a.size * 2]
            return head + wdata(a.size), meta
        return data, meta

    out = [rec("gpt_neox.embed_in.weight", m["embed_in"], wt),
           rec("gpt_neox.final_layer_norm.weight", m["ln_f_w"], F32),
           rec("gpt_neox.final_layer_norm.bias", m["ln_f_b"], F32), rec("embed_out.weight", m["embed_out"], wt)]
    for il in range(L):
        p, n = m[il], "gpt_neox.layers.%d." % il
        out += [rec(n + "input_layernorm.weight", p["ln1_w"], F32), rec(n + "input_layernorm.bias", p["ln1_b"], F32),
                rec(n + "attention.query_key_value.weight", p["qkv_w"], wt),
                rec(n + "attention.query_key_value.bias", p["qkv_b"], F32),
                rec(n + "attention.dense.weight", p["dense_w"], wt), rec(n + "attention.dense.bias", p["dense_b"], F32),
                rec(n + "post_attention_layernorm.weight", p["ln2_w"], F32),
                rec(n + "post_attention_layernorm.bias", p["ln2_b"], F32),
                rec(n + "mlp.dense_h_to_4h.weight", p["h4h_w"], wt), rec(n + "mlp.dense_h_to_4h.bias", p["h4h_b"], F32),
                rec(n + "mlp.dense_4h_to_h.weight", p["4hh_w"], wt), rec(n + "mlp.dense_4h_to_h.bias", p["4hh_b"], F32)]
    return out


def vocab():
    return [b"t%d" % i for i in range(V)]


def main():
    global E, H, L, D
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    m = make_weights(np.random.default_rng(105))
    check_against_torch(m)
    voc = vocab()
    manifest = []

    def write(name, data):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

    seven = lambda ftype: [V, C, E, H, L, ROT, ftype]
    eight = lambda par, ftype: [V, C, E, H, L, ROT, par, ftype]
    # case, generation, FileFormat, header shape, fields, par_res after the load
    cases = [("ff400", 2, 400, "neox7", seven(1), 1), ("ff401", 2, 401, "neox7", seven(1), 1),
             ("ff402", 2, 402, "neox7", seven(1), 0), ("ff403", 2, 403, "neox8", eight(1, 1001), 1),
             ("ff404", 2, 404, "neox8", eight(0, 1001), 0), ("ff405", 3, 405, "neox8", eight(1, 2001), 1),
             ("ff406", 3, 406, "neox8", eight(0, 2001), 0)]
    good = records(m)
    for name, gen, ff, shape, fields, par in cases:
        write(name + ".bin", container(shape, fields, voc, good))
        ref.write_logits(os.path.join(out, name + ".logits"), forward(m, TOKENS, par))
        ref.write_logits(os.path.join(out, name + ".flip.logits"), forward(m, TOKENS, 1 - par))
        manifest.append("case %s %d ff=%d par=%d : %s" % (name, gen, ff, par, " ".join(map(str, TOKENS))))

    # hostile files: name, generation, FileFormat, expected status, message
    def hostile(name, gen, ff, status, message, shape="neox8", fields=None, recs=None, cut=None):
        fields = fields or (eight(1, 1001) if gen == 2 else eight(1, 2001))
        data = container(shape, fields, voc, good if recs is None else recs)
        write(name + ".bin", data if cut is None else data[:cut])
        manifest.append("hostile %s %d %d %s" % (name, gen, status, message.replace(" ", "~")) + " ff=%d" % ff)

    for gen, ff, ft in ((2, 403, 1001), (3, 405, 2001)):
        g = "g%d-" % gen
        hostile(g + "n-head-0", gen, ff, 0, "n_head = 0 is outside 1 to", fields=[V, C, E, 0, L, ROT, 1, ft])
        hostile(g + "n-rot-odd", gen, ff, 0, "n_rot is odd or wider than a head", fields=[V, C, E, H, L, 3, 1, ft])
        hostile(g + "n-rot-wide", gen, ff, 0, "n_rot is odd or wider than a head", fields=[V, C, E, H, L, 10, 1, ft])
        hostile(g + "n-embd-not-heads", gen, ff, 0, "n_embd is not a multiple of n_head",
                fields=[V, C, 30, H, L, ROT, 1, ft])
        hostile(g + "n-ctx-huge", gen, ff, 0, "n_ctx = 1073741824 is outside 1 to 1048576", fields=[V, 1 << 30, E, H, L, ROT, 1, ft])
        hostile(g + "sizes-exceed-file", gen, ff, 0, "the header's sizes exceed the file",
                fields=[V, C, 4096, H, 64, ROT, 1, ft])
        hostile(g + "missing-tensor", gen, ff, 0, "tensor 'gpt_neox.layers.1.mlp.dense_4h_to_h.bias' is missing",
                recs=good[:-1])
        full = container("neox8", eight(1, ft), voc, good)
        hostile(g + "cut-in-data", gen, ff, 0, "unexpected end of file in tensor", cut=len(full) - 5)
        hostile(g + "embed-out-swapped", gen, ff, 0, "tensor 'embed_out.weight' has wrong shape",
                recs=good[:3] + [record("embed_out.weight", m["embed_out"].T, F16)] + good[4:])
        # an F32 record where the file type says F16: the byte size asks for
        # the next FileFormat
        hostile(g + "byte-size", gen, ff, 2, "has wrong size in model file: got 5120, expected 2560",
                recs=records(m, types={"gpt_neox.embed_in.weight": F32}))
        hostile(g + "ftype", gen, ff, 0, "bad ftype value 4", fields=eight(1, ft - 1 + 4))
    # the second generation looks a name up with every byte it holds
    zero_name = good[:2] + [record("gpt_neox.final_layer_norm.bias\x00junk", m["ln_f_b"], F32)] + good[3:]
    hostile("g2-name-with-zero", 2, 403, 0, "unknown tensor 'gpt_neox.final_layer_norm.bias'", recs=zero_name)
    write("g3-name-with-zero.bin", container("neox8", eight(1, 2001), voc, zero_name))
    # the oldest numbering: code 5 is Q4_2 under 400, any other reading
    # refuses it or retries; code 4 names nothing there
    rng = np.random.default_rng(5)

    def q4_2(n):
        blocks = []
        for _ in range(n // 16):
            blocks.append(struct.pack("<e", rng.uniform(0.01, 0.05)) + rng.integers(0, 256, 8, np.uint8).tobytes())
        return b"".join(blocks)

    oldest = records(m, wt=Q4_2, wdata=q4_2)
    write("oldest-q4_2.bin", container("neox7", seven(5), voc, oldest))
    manifest.append("hostile oldest-q4_2 2 1 - ff=400")
    manifest.append("hostile oldest-q4_2 2 2 has~wrong~size~in~model~file ff=401")
    manifest.append("hostile oldest-q4_2 2 2 has~wrong~size~in~model~file ff=402")
    hostile("oldest-code-4", 2, 400, 0, "unknown ftype 4 in model file", shape="neox7", fields=seven(1),
            recs=records(m, types={"gpt_neox.embed_in.weight": 4}))

    # whole files one layer deeper than each generation's graph holds (150
    # layers of the second generation stopped the process at the first
    # evaluation); narrow layers keep them small
    saved = E, H, L, D
    for gen, ff, ft, depth in ((2, 403, 1001, 150), (3, 405, 2001, 161)):
        E, H, L = 8, 2, depth
        D = E // H
        deep = make_weights(np.random.default_rng(106))
        hostile("g%d-deeper-than-the-graph" % gen, gen, ff, 0, "%d layers need a graph of" % depth,
                fields=[V, C, E, H, L, ROT, 1, ft], recs=records(deep))
    E, H, L, D = saved

    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
