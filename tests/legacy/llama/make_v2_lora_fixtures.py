"""Writes the second-generation LoRA fixtures into a folder: a small v2
model, "ggla" adapters, the merged weights numpy expects and the logits of
the numpy forward pass over them.

    make_v2_lora_fixtures.py OUTPUT_DIR

v2-f32.bin / v2-q4_0.bin: "ggjt" v2 (the new nibble order), two layers of
make_v2_models.py's shape; the matrices F32 or Q4_0 (20-byte blocks from a
numpy rendering of the new layout's quantizer, checked against the v2 block
oracle), the embedding and norms F32.
Adapters (r 4): ordered.ggla (wq, wv with B first, and output.weight as F16
factors; alpha 8), interleaved.ggla (A of wq, A of layer 1's wk, B of wq, B
of wk; alpha = r), empty.ggla, and the shared bad-*.ggla table.
Expectations, float32 per merged matrix: <adapter>.<weight> (F32 model),
<adapter>.q4_0.<weight> (quantize(dequantize(Q) + delta)) and
<adapter>.q4_0-base.<weight> (quantize(W + delta)), dequantized; the
logits of TOKENS after a merge: <adapter>.logits and
<adapter>.q4_0-base.logits.
"""
import ctypes
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import legacy_llama_writer as w  # noqa: E402
import llama_v3_reference as ref  # noqa: E402
import make_lora_fixtures as lf  # noqa: E402
import make_v2_models as v2  # noqa: E402

V2_QUANT = os.path.join(here, "..", "..", "ggml", "v2", "v2_quant_oracle.py")
Q4_0 = 2
rng = np.random.default_rng(11)
libm = ctypes.CDLL("libm.so.6")
libm.fmaf.restype = ctypes.c_float
libm.fmaf.argtypes = [ctypes.c_float, ctypes.c_float, ctypes.c_float]
fmaf = np.vectorize(lambda a, b, c: libm.fmaf(float(a), float(b), float(c)), otypes=[np.float32])


def quantize_q4_0(x):
    """The new layout's Q4_0 blocks: d = max * -1/8 (the signed value of the
    largest magnitude), q = min(15, trunc(fmaf(x, -8 / max, 8.5)))"""
    x = np.asarray(x, dtype=np.float32).reshape(-1, 32)
    mx = x[np.arange(len(x)), np.abs(x).argmax(axis=1)]
    d = (mx * np.float32(-0.125)).astype(np.float32)
    with np.errstate(divide="ignore"):
        idv = np.where(d != 0, np.float32(-8.0) / mx, np.float32(0)).astype(np.float32)
    q = np.minimum(15, np.trunc(fmaf(x, idv[:, None], np.float32(8.5)).astype(np.float64))).astype(np.uint8)
    qs = (q[:, :16] & 15) | ((q[:, 16:] & 15) << 4)
    return np.concatenate([d.astype("<f4").view(np.uint8).reshape(-1, 4), qs], axis=1).tobytes()


def check_quantizer():
    """The rendering above against the v2 block oracle's new-layout reference"""
    x = rng.normal(0, 0.05, 512).astype(np.float32)
    x[40:72] = 0  # a block of zeros
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        with open(src, "wb") as f:
            f.write(struct.pack("<ii", x.size, x.size) + x.tobytes())
        subprocess.run([sys.executable, V2_QUANT, src, dst], check=True)
        want = open(dst, "rb").read()
    if want[:x.size // 32 * 20] != quantize_q4_0(x):
        raise SystemExit("the Q4_0 rendering differs from the v2 block oracle")


def deq(b, shape):
    return v2.dequantize(Q4_0, b, "new").reshape(shape)


def main(out):
    os.makedirs(out, exist_ok=True)
    check_quantizer()
    specs = [(n, a, 0) for n, a, _ in v2.tensors("f32")]
    W = {n: a.astype(np.float32) for n, a, _ in specs}
    q4 = {n: quantize_q4_0(a) for n, a in W.items() if a.ndim == 2 and n != "tok_embeddings.weight"}
    recs = lambda quant: [(n, Q4_0, list(a.shape[::-1]), q4[n]) if quant and n in q4 else
                          (n, 0, list(a.shape[::-1]), w.f32_data(a)) for n, a in W.items()]
    w.write(os.path.join(out, "v2-f32.bin"), "ggjt2", v2.hparams(ftype=0), v2.VOCAB, recs(False))
    w.write(os.path.join(out, "v2-q4_0.bin"), "ggjt2", v2.hparams(ftype=2), v2.VOCAB, recs(True))

    def pair(weight, rank=lf.R):
        n_out, n_in = W[weight].shape
        return ((rng.normal(size=(n_in, rank)) * 0.1).astype(np.float32),
                (rng.normal(size=(n_out, rank)) * 0.1).astype(np.float32))

    def half(a):
        return a.astype(np.float16).astype(np.float32)

    def f16_factor(name, a):
        return (name, 1, [a.shape[1], a.shape[0]], a.astype("<f2").tobytes(), None)

    def expect(adapter, merges, scaling):
        f32_w, base_w = dict(W), dict(W, _q8=set(q4))
        for weight, (A, B) in merges.items():
            delta = np.float32(scaling) * (B.astype(np.float64) @ A.astype(np.float64).T).astype(np.float32)
            merged = (W[weight] + delta).astype(np.float32)
            from_base = deq(quantize_q4_0(merged), merged.shape)
            own = deq(quantize_q4_0((deq(q4[weight], merged.shape) + delta).astype(np.float32)), merged.shape)
            for infix, value in (("", merged), ("q4_0-base.", from_base), ("q4_0.", own)):
                with open("%s/%s.%s%s" % (out, adapter, infix, weight), "wb") as f:
                    f.write(value.astype("<f4").tobytes())
            f32_w[weight] = merged
        for n in q4:
            base_w[n] = deq(quantize_q4_0(f32_w[n]), W[n].shape)
        for infix, wts in (("", f32_w), ("q4_0-base.", base_w)):
            logits = ref.forward(wts, v2.HP, v2.TOKENS, rounding=True, eps=v2.EPS)
            with open("%s/%s.%slogits" % (out, adapter, infix), "wb") as f:
                f.write(logits.astype("<f4").tobytes())
        with open("%s/%s.merged" % (out, adapter), "w") as f:
            f.write("".join(n + "\n" for n in merges))

    wq, wk, wv = ("layers.0.attention.%s.weight" % x for x in ("wq", "wk", "wv"))
    wk1 = "layers.1.attention.wk.weight"
    p_q, p_v, p_out, p_k = pair(wq), pair(wv), pair("output.weight"), pair(wk1)
    with open(os.path.join(out, "ordered.ggla"), "wb") as f:
        f.write(lf.ggla([lf.factor(wq + ".loraA", p_q[0]), lf.factor(wq + ".loraB", p_q[1]),
                         lf.factor(wv + ".loraB", p_v[1]), lf.factor(wv + ".loraA", p_v[0]),
                         f16_factor("output.weight.loraA", p_out[0]), f16_factor("output.weight.loraB", p_out[1])]))
    expect("ordered", {wq: p_q, wv: p_v, "output.weight": (half(p_out[0]), half(p_out[1]))}, 2.0)
    with open(os.path.join(out, "interleaved.ggla"), "wb") as f:
        f.write(lf.ggla([lf.factor(wq + ".loraA", p_q[0]), lf.factor(wk1 + ".loraA", p_k[0]),
                         lf.factor(wq + ".loraB", p_q[1]), lf.factor(wk1 + ".loraB", p_k[1])], alpha=lf.R))
    expect("interleaved", {wq: p_q, wk1: p_k}, 1.0)
    with open(os.path.join(out, "empty.ggla"), "wb") as f:
        f.write(lf.ggla([]))
    expect("empty", {}, 1.0)
    for name, data in lf.bad_adapters(p_q, p_v).items():
        with open(os.path.join(out, "bad-%s.ggla" % name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
