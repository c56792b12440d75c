"""Writes the model-loader fixtures of the legacy LLaMA tests into a folder.

    make_loader_fixtures.py OUTPUT_DIR

split.bin and split.bin.1: a "ggjt" v1 model in two part files whose
shards join by columns (tok_embeddings, wo), by rows (wq) or not at all (the
1-D norm, repeated); split.expect holds, per tensor, "name ne0 ne1 file",
the file holding the numpy concatenation of the shards. Beside them: files
with damage only the loaders see (a part file with other hyperparameters,
shards of other types or shapes, a zero first extent, a missing embedding,
a name written twice, every zero size), one "ggml" model (offsets not
multiples of 4) and one "ggjt" v3 model of several types.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import legacy_llama_writer as w  # noqa: E402

rng = np.random.default_rng(7)
N_EMBD, N_VOCAB = 8, 6
HP = [N_VOCAB, N_EMBD, 4, 2, 1, 4, 0]  # n_vocab n_embd n_mult n_head n_layer n_rot ftype
VOCAB = [(b"t%d" % i, float(i)) for i in range(N_VOCAB)]


def f32(*shape):
    return rng.normal(size=shape).astype(np.float32)


def write(out, name, recs, variant="ggjt1", hp=HP):
    w.write(os.path.join(out, name), variant, hp, VOCAB[:hp[0]], recs)


def rec(name, a, type_=w.F32):
    """a numpy (ne1, ne0) or (ne0,) array as an F32 or F16 record"""
    ne = list(a.shape[::-1])
    return (name, type_, ne, w.f32_data(a) if type_ == w.F32 else w.f16_data(a))


def main(out):
    os.makedirs(out, exist_ok=True)
    emb = [f32(N_VOCAB, N_EMBD // 2) for _ in range(2)]
    wq = [f32(N_EMBD // 2, N_EMBD) for _ in range(2)]
    wo = [f32(N_EMBD, N_EMBD // 2) for _ in range(2)]
    norm = f32(N_EMBD)
    for part in range(2):
        suffix = "" if part == 0 else ".%d" % part
        write(out, "split.bin" + suffix, [rec("tok_embeddings.weight", emb[part]), rec("norm.weight", norm),
                                          rec("layers.0.attention.wq.weight", wq[part]),
                                          rec("layers.0.attention.wo.weight", wo[part])])
    joined = {"tok_embeddings.weight": np.concatenate(emb, axis=1), "norm.weight": norm,
              "layers.0.attention.wq.weight": np.concatenate(wq, axis=0),
              "layers.0.attention.wo.weight": np.concatenate(wo, axis=1)}
    with open(os.path.join(out, "split.expect"), "w") as f:
        for name, a in joined.items():
            path = name + ".f32"
            with open(os.path.join(out, path), "wb") as g:
                g.write(w.f32_data(a))
            ne = list(a.shape[::-1]) + [1]
            f.write("%s %d %d %s\n" % (name, ne[0], ne[1], path))

    # part files that cannot join
    base = [rec("tok_embeddings.weight", emb[0]), rec("norm.weight", norm)]
    write(out, "parts-hparams.bin", base)
    write(out, "parts-hparams.bin.1", base, hp=HP[:4] + [2] + HP[5:])
    write(out, "parts-type.bin", base)
    write(out, "parts-type.bin.1", [rec("tok_embeddings.weight", emb[1], w.F16), rec("norm.weight", norm)])
    write(out, "parts-shape.bin", base)
    write(out, "parts-shape.bin.1", [rec("tok_embeddings.weight", f32(N_VOCAB + 1, N_EMBD // 2)), rec("norm.weight", norm)])
    write(out, "parts-missing.bin", base)

    whole = [rec("tok_embeddings.weight", f32(N_VOCAB, N_EMBD)), rec("norm.weight", norm)]
    write(out, "zero-extent.bin", [("tok_embeddings.weight", w.F32, [0, N_VOCAB], b"")])
    write(out, "no-embeddings.bin", [rec("norm.weight", norm)])
    write(out, "dup-name.bin", whole + [rec("norm.weight", f32(N_EMBD))])
    for i, field in enumerate(["n_vocab", "n_embd", "n_mult", "n_head", "n_layer"]):
        hp = list(HP)
        hp[i] = 0
        write(out, "zero-%s.bin" % field, whole, variant="ggjt3", hp=hp)
    write(out, "head-not-divisor.bin", whole, variant="ggjt3", hp=HP[:3] + [3] + HP[4:])
    write(out, "whole-ggml.bin", whole, variant="ggml")
    write(out, "whole-ggjt1.bin", whole)
    q4 = rng.integers(0, 256, size=w.data_size("v3", 2, [32, 3]), dtype=np.uint8).tobytes()
    q8 = rng.integers(0, 256, size=w.data_size("v3", 8, [32, 2]), dtype=np.uint8).tobytes()
    write(out, "whole-ggjt3.bin", whole + [rec("f16", f32(3, 8), w.F16), ("q4", 2, [32, 3], q4), ("q8", 8, [32, 2], q8)],
          variant="ggjt3")


if __name__ == "__main__":
    main(sys.argv[1])
