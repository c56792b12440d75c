"""Writes the quantizer fixtures of the legacy LLaMA tests into a folder,
and checks quantizer outputs with the independent container parser.

    make_quantize_fixtures.py OUTPUT_DIR
    make_quantize_fixtures.py --parse GENERATION FILE   (prints the parser's dump)

One model of one layer (n_vocab 64, n_embd 256, n_ff 768, four heads),
weights N(0, 0.06^2): model-ggjt3.bin and model-ggjt3-f16.bin ("ggjt" v3,
F32 and F16 matrices), model-ggjt1.bin ("ggjt" v1 F32), model-split.bin and
model-split.bin.1 (the same model in two part files: by columns for the
embedding, wo and w2, by rows for the other matrices, 1-D tensors in both),
row33-ggjt3.bin / row33-ggjt1.bin (an extra F32 weight whose rows of 33
values no block type divides) and dup-ggjt1.bin (the first layer's wq
written twice in one file).
"""
import os
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import legacy_llama_parse as parse  # noqa: E402
import legacy_llama_writer as w  # noqa: E402

N_VOCAB, N_EMBD, N_FF, N_HEAD = 64, 256, 768, 4
HP = [N_VOCAB, N_EMBD, 256, N_HEAD, 1, N_EMBD // N_HEAD, 0]
VOCAB = [(b"t%d" % i, float(i) / 10) for i in range(N_VOCAB)]
rng = np.random.default_rng(11)


def weights():
    def m(rows, cols):
        return (rng.normal(size=(rows, cols)) * 0.06).astype(np.float32)

    def norm():
        return (1 + rng.normal(size=N_EMBD) * 0.1).astype(np.float32)

    out = [("tok_embeddings.weight", m(N_VOCAB, N_EMBD)), ("norm.weight", norm()),
           ("output.weight", m(N_VOCAB, N_EMBD)), ("layers.0.attention_norm.weight", norm())]
    for name in ("wq", "wk", "wv", "wo"):
        out.append(("layers.0.attention.%s.weight" % name, m(N_EMBD, N_EMBD)))
    out += [("layers.0.ffn_norm.weight", norm()), ("layers.0.feed_forward.w1.weight", m(N_FF, N_EMBD)),
            ("layers.0.feed_forward.w2.weight", m(N_EMBD, N_FF)), ("layers.0.feed_forward.w3.weight", m(N_FF, N_EMBD))]
    return out


def rec(name, a, f16=False):
    ne = list(a.shape[::-1])
    if f16 and a.ndim == 2:
        return (name, w.F16, ne, w.f16_data(a))
    return (name, w.F32, ne, w.f32_data(a))


def by_columns(name):
    return name.startswith("tok_embeddings.") or ".attention.wo." in name or ".feed_forward.w2." in name


def main(out):
    ws = weights()
    recs = [rec(n, a) for n, a in ws]
    w.write(os.path.join(out, "model-ggjt3.bin"), "ggjt3", HP, VOCAB, recs)
    w.write(os.path.join(out, "model-ggjt3-f16.bin"), "ggjt3", HP[:6] + [1], VOCAB, [rec(n, a, True) for n, a in ws])
    w.write(os.path.join(out, "model-ggjt1.bin"), "ggjt1", HP, VOCAB, recs)
    for part in range(2):
        prec = []
        for n, a in ws:
            if a.ndim == 1:
                prec.append(rec(n, a))
            elif by_columns(n):
                prec.append(rec(n, np.ascontiguousarray(np.split(a, 2, axis=1)[part])))
            else:
                prec.append(rec(n, np.ascontiguousarray(np.split(a, 2, axis=0)[part])))
        w.write(os.path.join(out, "model-split.bin" + ("" if part == 0 else ".1")), "ggjt1", HP, VOCAB, prec)
    extra = rec("layers.0.extra.weight", (rng.normal(size=(2, 33)) * 0.2).astype(np.float32))
    w.write(os.path.join(out, "row33-ggjt3.bin"), "ggjt3", HP, VOCAB, recs + [extra])
    w.write(os.path.join(out, "row33-ggjt1.bin"), "ggjt1", HP, VOCAB, recs + [extra])
    wq = [r for (n, _), r in zip(ws, recs) if n == "layers.0.attention.wq.weight"]
    w.write(os.path.join(out, "dup-ggjt1.bin"), "ggjt1", HP, VOCAB, recs + wq)
    for n, a in ws:
        with open(os.path.join(out, "weight-" + n), "wb") as f:
            f.write(w.f32_data(a))


if sys.argv[1] == "--parse":
    with open(sys.argv[3], "rb") as f:
        sys.stdout.write(parse.dump(parse.parse(f.read(), int(sys.argv[2]))))
else:
    main(sys.argv[1])
