"""Writes the second-generation runtime's model fixtures and their expected
outputs into a folder.

    make_v2_models.py OUTPUT_DIR

<container>-<type>.bin for the containers "ggml", "ggmf", "ggjt1" (legacy
nibble order) and "ggjt2" (new nibble order), each with every weight type
of its layout (Q4_2 and Q4_3 in the legacy one only): two layers, n_embd
64, the matrices of that type as random valid blocks packed from their byte
layout (no quantizer), the embedding F32 (F32 model) or F16, the norms F32.
<name>.logits: the float32 logits of the 7 positions of TOKENS from the
numpy forward pass over the weights that the block bytes stand for;
<name>.embd the last position's final-norm row. Besides them:
ggjt2-<type>.swapped.logits, the same bytes read in the legacy order;
f32.ggjt3.bin, the F32 model as a third-generation file; gpt4all.bin, an
unversioned file announcing 32001 entries and holding 32000; parts.bin and
parts.bin.1, the F32 model split over two part files; header-only files
class-<n_layer>.bin and notes-<container>-<ftype>.bin for the summary
tests, zero-<field>.bin with one size zeroed, extra.bin and missing.bin
with one tensor more or less than the model has, gpt4all-q4_0.bin (the
unversioned file of 32001 entries with Q4_0 matrices), and the files the
loader refuses before an evaluation would stop the process:
odd-head-<n_embd>-<n_head>.bin, deep-105.bin and layers-huge.bin (105 and
2^32 - 16 layers over the tensors of two) and n_mult-max.bin (an n_mult that wraps a
32-bit feed-forward width to 0, with feed-forward tensors of that width).
"""
import os
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import legacy_llama_writer as w  # noqa: E402
import llama_v3_reference as ref  # noqa: E402

TOKENS = [1, 5, 9, 3, 7, 2, 11]
HP = dict(n_vocab=64, n_embd=64, n_mult=32, n_head=4, n_layer=2, n_rot=16)
N_FF = ((8 * 64 // 3 + 31) // 32) * 32  # 192
EPS = 1e-6  # the second generation's fixed RMS-norm epsilon
# type code of the second generation's numbering, and the file's ftype
TYPES = {"f32": (0, 0), "f16": (1, 1), "q4_0": (2, 2), "q4_1": (3, 3), "q4_2": (4, 5), "q4_3": (5, 6),
         "q5_0": (6, 8), "q5_1": (7, 9), "q8_0": (8, 7)}
LEGACY_ONLY = {"q4_2", "q4_3"}
CONTAINERS = {"ggml": "legacy", "ggmf": "legacy", "ggjt1": "legacy", "ggjt2": "new"}
rng = np.random.default_rng(5)


def f16s(n, lo, hi):
    return rng.uniform(lo, hi, n).astype("<f2")


def f32s(n, lo, hi):
    return rng.uniform(lo, hi, n).astype("<f4")


def signs(n):
    return np.where(rng.integers(0, 2, n) == 0, -1, 1)


def random_blocks(type_, n_values):
    """Random block bytes of a type: scales of both signs, random quants."""
    vals = {2: 32, 3: 32, 4: 16, 5: 16, 6: 32, 7: 32, 8: 32}[type_]
    nb = n_values // vals
    qbytes = lambda k: rng.integers(0, 256, (nb, k), dtype=np.uint8)
    cols = []
    if type_ == 2:
        cols = [(f32s(nb, 0.006, 0.016) * signs(nb)).astype("<f4").view(np.uint8).reshape(nb, 4), qbytes(16)]
    elif type_ == 3:
        cols = [f32s(nb, 0.006, 0.014).view(np.uint8).reshape(nb, 4),
                f32s(nb, -0.11, -0.07).view(np.uint8).reshape(nb, 4), qbytes(16)]
    elif type_ == 4:
        cols = [(f16s(nb, 0.006, 0.016) * signs(nb)).astype("<f2").view(np.uint8).reshape(nb, 2), qbytes(8)]
    elif type_ == 5:
        cols = [f16s(nb, 0.006, 0.014).view(np.uint8).reshape(nb, 2),
                f16s(nb, -0.11, -0.07).view(np.uint8).reshape(nb, 2), qbytes(8)]
    elif type_ == 6:
        cols = [(f16s(nb, 0.003, 0.008) * signs(nb)).astype("<f2").view(np.uint8).reshape(nb, 2), qbytes(4), qbytes(16)]
    elif type_ == 7:
        cols = [f16s(nb, 0.003, 0.007).view(np.uint8).reshape(nb, 2),
                f16s(nb, -0.11, -0.07).view(np.uint8).reshape(nb, 2), qbytes(4), qbytes(16)]
    elif type_ == 8:
        q = rng.integers(-127, 128, (nb, 32)).astype(np.int8).view(np.uint8)
        cols = [(f32s(nb, 4e-4, 1e-3) * signs(nb)).astype("<f4").view(np.uint8).reshape(nb, 4), q]
    return np.concatenate(cols, axis=1).tobytes()


def nibbles(qs, layout):
    """(blocks, bytes) -> (blocks, 2 * bytes) quants in value order"""
    lo, hi = (qs & 15).astype(np.int32), (qs >> 4).astype(np.int32)
    if layout == "new":  # byte j: values j and j + half
        return np.concatenate([lo, hi], axis=1)
    out = np.empty((qs.shape[0], 2 * qs.shape[1]), dtype=np.int32)  # byte j: values 2j and 2j + 1
    out[:, 0::2], out[:, 1::2] = lo, hi
    return out


def fma(d, q, m):
    """d x q + m rounded once, as the fused multiply-add does"""
    return (d.astype(np.float64) * q + m.astype(np.float64)).astype(np.float32)


def dequantize(type_, data, layout):
    """The values the block bytes stand for, from the byte layouts."""
    b = np.frombuffer(data, dtype=np.uint8)
    f32 = lambda blk, o: blk[:, o:o + 4].copy().view("<f4").astype(np.float32)
    f16 = lambda blk, o: blk[:, o:o + 2].copy().view("<f2").astype(np.float32)
    if type_ == 2:
        blk = b.reshape(-1, 20)
        y = f32(blk, 0) * (nibbles(blk[:, 4:], layout) - 8).astype(np.float32)
    elif type_ == 3:
        blk = b.reshape(-1, 24)
        y = fma(f32(blk, 0), nibbles(blk[:, 8:], layout), f32(blk, 4))
    elif type_ == 4:
        blk = b.reshape(-1, 10)
        y = f16(blk, 0) * (nibbles(blk[:, 2:], "legacy") - 8).astype(np.float32)
    elif type_ == 5:
        blk = b.reshape(-1, 12)
        y = fma(f16(blk, 0), nibbles(blk[:, 4:], "legacy"), f16(blk, 2))
    elif type_ in (6, 7):
        off = 2 if type_ == 6 else 4
        blk = b.reshape(-1, 22 if type_ == 6 else 24)
        qh = blk[:, off:off + 4].copy().view("<u4").astype(np.int64)
        high = (qh >> np.arange(32)) & 1  # bit k: bit 4 of value k
        q = nibbles(blk[:, off + 4:], layout) + 16 * high
        if type_ == 6:
            y = f16(blk, 0) * (q - 16).astype(np.float32)
        else:
            y = fma(f16(blk, 0), q, f16(blk, 2))
    elif type_ == 8:
        blk = b.reshape(-1, 36)
        y = f32(blk, 0) * blk[:, 4:].copy().view(np.int8).astype(np.float32)
    return y.astype(np.float32).reshape(-1)


def tensors(kind, n_vocab=HP["n_vocab"]):
    """(name, float array, type) of a model whose matrices have the kind's
    type; the arrays of quantized tensors are placeholders for their shape"""
    t = TYPES[kind][0]
    E = HP["n_embd"]
    mat = lambda o, i: rng.normal(0, 0.05, size=(o, i)).astype(np.float32)
    norm = lambda: (1 + rng.normal(0, 0.1, size=E)).astype(np.float32)
    out = [("tok_embeddings.weight", rng.normal(0, 1.0, size=(n_vocab, E)).astype(np.float32), 0 if t == 0 else 1),
           ("norm.weight", norm(), 0), ("output.weight", mat(n_vocab, E), t)]
    for il in range(HP["n_layer"]):
        p = "layers.%d." % il
        out.append((p + "attention_norm.weight", norm(), 0))
        out += [(p + "attention.%s.weight" % m, mat(E, E), t) for m in ("wq", "wk", "wv", "wo")]
        out.append((p + "ffn_norm.weight", norm(), 0))
        out += [(p + "feed_forward.w1.weight", mat(N_FF, E), t), (p + "feed_forward.w2.weight", mat(E, N_FF), t),
                (p + "feed_forward.w3.weight", mat(N_FF, E), t)]
    return out


def encode(specs, layout):
    """records and, per layout read, the weights the reference uses"""
    recs, wts, swapped = [], {"_f16": set(), "_q8": set()}, {"_f16": set(), "_q8": set()}
    for name, a, type_ in specs:
        if type_ == 0:
            data, used = w.f32_data(a), a.astype(np.float32)
            other = used
        elif type_ == 1:
            data, used = w.f16_data(a), a.astype(np.float16).astype(np.float32)
            other = used
            wts["_f16"].add(name)
            swapped["_f16"].add(name)
        else:
            data = random_blocks(type_, a.size)
            wts["_q8"].add(name)
            swapped["_q8"].add(name)
            used = dequantize(type_, data, layout).reshape(a.shape)
            other = dequantize(type_, data, "legacy" if layout == "new" else "new").reshape(a.shape)
        recs.append((name, type_, list(a.shape[::-1]), data))
        wts[name], swapped[name] = used, other
    return recs, wts, swapped


def hparams(n_vocab=HP["n_vocab"], n_layer=HP["n_layer"], ftype=0, **kw):
    hp = dict(HP, n_vocab=n_vocab, n_layer=n_layer, **kw)
    return [hp["n_vocab"], hp["n_embd"], hp["n_mult"], hp["n_head"], hp["n_layer"], hp["n_rot"], ftype]


VOCAB = [(b"<unk>", 0.0), (b"<s>", 0.0), (b"</s>", 0.0)] + [(b"w%d" % i, -float(i)) for i in range(3, 64)]


def save(out, name, wts, hp=HP, tokens=TOKENS):
    norms = []
    logits = ref.forward(wts, hp, tokens, rounding=True, eps=EPS, final_norm=norms)
    with open(os.path.join(out, name + ".logits"), "wb") as f:
        f.write(logits.astype("<f4").tobytes())
    with open(os.path.join(out, name + ".embd"), "wb") as f:
        f.write(norms[0][-1].astype("<f4").tobytes())


def split(recs):
    """The records of a model as two part files: matrices joined by columns
    (embedding, wo, w2) or by rows (the others) halved, 1-D tensors whole."""
    parts = ([], [])
    for name, type_, ne, data in recs:
        if len(ne) == 1:
            for p in parts:
                p.append((name, type_, ne, data))
            continue
        a = np.frombuffer(data, dtype="<f4").reshape(ne[1], ne[0])
        by_columns = name.startswith("tok_embeddings.") or ".attention.wo." in name or ".feed_forward.w2." in name
        halves = np.split(a, 2, axis=1 if by_columns else 0)
        for p, h in zip(parts, halves):
            p.append((name, type_, list(h.shape[::-1]), w.f32_data(h)))
    return parts


def main(out):
    os.makedirs(out, exist_ok=True)
    for container, layout in CONTAINERS.items():
        for kind, (type_, ftype) in TYPES.items():
            if kind in LEGACY_ONLY and layout == "new":
                continue
            recs, wts, swapped = encode(tensors(kind), layout)
            name = "%s-%s" % (container, kind)
            w.write(os.path.join(out, name + ".bin"), container, hparams(ftype=ftype), VOCAB, recs)
            save(out, name, wts)
            if container == "ggjt2" and kind in ("q4_0", "q5_0"):
                save(out, name + ".swapped", swapped)
            if container == "ggjt1" and kind == "f32":
                # the oracle itself against the torch formulation, exact arithmetic
                got = ref.forward(wts, HP, TOKENS, rounding=False, eps=EPS)
                want = ref.torch_forward(wts, HP, TOKENS, eps=EPS)
                err = np.abs(got - want).max()
                if err > 1e-4:
                    raise SystemExit("numpy reference differs from torch by %g" % err)
                w.write(os.path.join(out, "f32.ggjt3.bin"), "ggjt3", hparams(ftype=0), VOCAB, recs)
                parts = split(recs)
                w.write(os.path.join(out, "parts.bin"), "ggjt1", hparams(ftype=0), VOCAB, parts[0])
                w.write(os.path.join(out, "parts.bin.1"), "ggjt1", hparams(ftype=0), VOCAB, parts[1])
                save(out, "parts", wts)
                extra = ("extra.weight", 0, [64], w.f32_data(np.ones(64)))
                w.write(os.path.join(out, "extra.bin"), "ggjt1", hparams(ftype=0), VOCAB, recs + [extra])
                w.write(os.path.join(out, "missing.bin"), "ggjt1", hparams(ftype=0), VOCAB, recs[:-1])

    # 32001 entries announced, 32000 written: the last id has no text; as
    # F16 and as Q4_0, whose output matrix takes a size that is no multiple
    # of 16 bytes
    g_vocab = [(b"<unk>", 0.0), (b"<s>", 0.0), (b"</s>", 0.0)] + [(b"g%d" % i, 0.0) for i in range(3, 32000)]
    g_tokens = [1, 31999, 32000, 7, 20000, 2, 13]
    for name, kind in (("gpt4all", "f16"), ("gpt4all-q4_0", "q4_0")):
        recs, wts, _ = encode(tensors(kind, n_vocab=32001), "legacy")
        w.write(os.path.join(out, name + ".bin"), "ggml", hparams(n_vocab=32001, ftype=TYPES[kind][1]), g_vocab, recs)
        save(out, name, wts, hp=dict(HP, n_vocab=32001), tokens=g_tokens)
    with open(os.path.join(out, "gpt4all.tokens"), "w") as f:
        f.write(" ".join(str(t) for t in g_tokens) + "\n")

    for n_layer in (26, 32, 40, 60, 80):
        w.write(os.path.join(out, "class-%d.bin" % n_layer), "ggjt1", hparams(n_layer=n_layer), VOCAB, [])
    for container in ("ggmf", "ggjt1", "ggjt2", "ggjt3"):
        for ftype in (1, 2, 4, 7):
            w.write(os.path.join(out, "notes-%s-%d.bin" % (container, ftype)), container, hparams(ftype=ftype), VOCAB, [])
    for field in ("n_embd", "n_mult", "n_head", "n_layer"):
        w.write(os.path.join(out, "zero-%s.bin" % field), "ggjt1", hparams(**{field: 0}), VOCAB, [])

    # files whose first evaluation would stop the process, or whose header
    # asks for more than the file holds: heads of an odd width; more layers
    # than a graph holds, and 2^32 - 16, over the tensors of two; a
    # rounding unit that wraps a 32-bit feed-forward width to 0, with
    # feed-forward tensors of that width
    for n_embd, n_head in ((6, 2), (12, 4)):
        emb = ("tok_embeddings.weight", 0, [n_embd, HP["n_vocab"]], w.f32_data(np.zeros((HP["n_vocab"], n_embd))))
        w.write(os.path.join(out, "odd-head-%d-%d.bin" % (n_embd, n_head)), "ggjt1",
                hparams(n_embd=n_embd, n_head=n_head, n_rot=3), VOCAB, [emb])
    f32_recs, _, _ = encode(tensors("f32"), "legacy")
    w.write(os.path.join(out, "deep-105.bin"), "ggjt1", hparams(n_layer=105), VOCAB, f32_recs)
    w.write(os.path.join(out, "layers-huge.bin"), "ggjt1", hparams(n_layer=2**32 - 16), VOCAB, f32_recs)
    no_ff = [(n, t, [ne[0], 0] if ".w1." in n or ".w3." in n else [0, ne[1]], b"") if ".feed_forward." in n
             else (n, t, ne, d) for n, t, ne, d in f32_recs]
    w.write(os.path.join(out, "n_mult-max.bin"), "ggjt1", hparams(n_mult=0xFFFFFFFF), VOCAB, no_ff)
    with open(os.path.join(out, "tokens"), "w") as f:
        f.write(" ".join(str(t) for t in TOKENS) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
