"""Writes the LoRA fixtures of the legacy LLaMA tests into a folder: a small
model, "ggla" adapters, and the merged weights numpy expects.

    make_lora_fixtures.py OUTPUT_DIR

model-f32.bin / model-f16.bin / model-q4_0.bin: one layer (n_vocab 32, n_embd
64, n_ff 192, two heads), "ggjt" v3, the matrices F32, F16 or Q4_0 (blocks
from the v3 quantizer's numpy rendering), the norms F32.
Adapters: ordered.ggla (pairs of wq, wv (B first) and output, r 4, alpha 8),
interleaved.ggla (A of wq, A of wk, B of wq, B of wk; alpha = r), unpaired.ggla
(a lone A beside a pair), empty.ggla (the header only), and bad-*.ggla, each
a good pair followed by one refused record (or a refused header).
Expectations, float32 per merged matrix: <adapter>.<weight> for the F32
model, <adapter>.q4_0-base.<weight> (the Q4_0 model merged from the F32
base: quantize(W + delta)), <adapter>.q4_0.<weight> (the Q4_0 model on
its own: quantize(dequantize(Q) + delta)), all dequantized, and the F16
model's <adapter>.f16.<weight> (on its own: half(half(W) + delta)) and
<adapter>.f16-base.<weight> (from the F32 base: half(W + delta)), widened.
"""
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import legacy_llama_writer as w  # noqa: E402

QUANT_V3 = os.path.join(here, "..", "..", "ggml", "v3", "quantize_v3_oracle.py")
N_VOCAB, N_EMBD, N_FF, R = 32, 64, 192, 4
HP = [N_VOCAB, N_EMBD, 32, 2, 1, 32, 0]
VOCAB = [(b"t%d" % i, 0.0) for i in range(N_VOCAB)]
rng = np.random.default_rng(5)


def quantize_q4_0(x):
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        with open(src, "wb") as f:
            f.write(b"q4_0".ljust(16, b"\0") + struct.pack("<ii", x.size, x.shape[-1]) + x.astype("<f4").tobytes())
        subprocess.run([sys.executable, QUANT_V3, src, dst], check=True)
        return open(dst, "rb").read()[:-16 * 8]


def dequantize_q4_0(b, shape):
    blk = np.frombuffer(b, dtype=np.uint8).reshape(-1, 18)
    d = blk[:, :2].copy().view("<f2").astype(np.float32)
    q = blk[:, 2:]
    return ((np.concatenate([q & 15, q >> 4], axis=1).astype(np.float32) - 8) * d).reshape(shape)


def weights():
    def m(rows, cols):
        return (rng.normal(size=(rows, cols)) * 0.1).astype(np.float32)

    out = {"tok_embeddings.weight": m(N_VOCAB, N_EMBD), "norm.weight": np.ones(N_EMBD, np.float32),
           "output.weight": m(N_VOCAB, N_EMBD), "layers.0.attention_norm.weight": np.ones(N_EMBD, np.float32),
           "layers.0.ffn_norm.weight": np.ones(N_EMBD, np.float32)}
    for name in ("wq", "wk", "wv", "wo"):
        out["layers.0.attention.%s.weight" % name] = m(N_EMBD, N_EMBD)
    out["layers.0.feed_forward.w1.weight"] = m(N_FF, N_EMBD)
    out["layers.0.feed_forward.w2.weight"] = m(N_EMBD, N_FF)
    out["layers.0.feed_forward.w3.weight"] = m(N_FF, N_EMBD)
    return out


def ggla(records, r=R, alpha=2 * R, magic=0x67676C61, version=1):
    """records: (name, type, ne list, data bytes, n_dims override or None)"""
    out = bytearray(struct.pack("<IIii", magic, version, r, alpha))
    for name, type_, ne, data, n_dims in records:
        name = name.encode() if isinstance(name, str) else name
        out += struct.pack("<iii", len(ne) if n_dims is None else n_dims, len(name), type_)
        out += struct.pack("<%di" % len(ne), *ne) + name
        out += b"\0" * ((-len(out)) % 32)
        out += data
    return bytes(out)


def factor(name, a):
    """numpy (rows, rank) as a record of ne0 = rank, ne1 = rows"""
    return (name, 0, [a.shape[1], a.shape[0]], a.astype("<f4").tobytes(), None)


def bad_adapters(p_q, p_v):
    """name -> bytes: a good pair of wq followed by one refused record (or a
    refused header); wq and wv are N_EMBD x N_EMBD in the model"""
    wq, wv = ("layers.0.attention.%s.weight" % x for x in ("wq", "wv"))
    good = [factor(wq + ".loraA", p_q[0]), factor(wq + ".loraB", p_q[1])]
    a_v, b_v = p_v
    return {
        "magic": ggla(good, magic=0x67676D6C),
        "version": ggla(good, version=2),
        "rank-zero": ggla(good, r=0),
        "rank-negative": ggla(good, r=-4),
        "three-dims": ggla(good + [(wv + ".loraA", 0, [R, N_EMBD, 1], a_v.tobytes(), None)]),
        "name-empty": ggla(good + [("", 0, [R, N_EMBD], a_v.tobytes(), None)]),
        "name-too-long": ggla(good + [("x" * 1025, 0, [R, N_EMBD], a_v.tobytes(), None)]),
        "not-lora": ggla(good + [(wv + ".A", 0, [R, N_EMBD], a_v.tobytes(), None)]),
        "unknown-weight": ggla(good + [("layers.9.attention.wv.weight.loraA", 0, [R, N_EMBD], a_v.tobytes(), None)]),
        "f16-pair": ggla(good + [(wv + ".loraA", 1, [R, N_EMBD], a_v.astype("<f2").tobytes(), None)]),
        "type-7": ggla(good + [(wv + ".loraA", 7, [R, N_EMBD], a_v.tobytes(), None)]),
        "rank-mismatch": ggla(good + [factor(wv + ".loraA", a_v), factor(wv + ".loraB", b_v[:, :2])]),
        "shape-mismatch": ggla(good + [factor(wv + ".loraA", a_v[:32]), factor(wv + ".loraB", b_v)]),
        "data-cut": ggla(good + [factor(wv + ".loraA", a_v)])[:-8],
        "header-cut": ggla(good + [factor(wv + ".loraA", a_v)])[:len(ggla(good)) + 6],
        "extent-zero": ggla(good + [(wv + ".loraA", 0, [0, N_EMBD], b"", None)]),
    }


def main(out):
    W = weights()
    names = list(W)
    q4 = {n: quantize_q4_0(a) for n, a in W.items() if a.ndim == 2}
    recs = lambda quant: [(n, 2, list(a.shape[::-1]), q4[n]) if quant and a.ndim == 2 else
                          (n, 0, list(a.shape[::-1]), w.f32_data(a)) for n, a in W.items()]
    half = [(n, 1, list(a.shape[::-1]), w.f16_data(a)) if a.ndim == 2 else
            (n, 0, list(a.shape[::-1]), w.f32_data(a)) for n, a in W.items()]
    w.write(os.path.join(out, "model-f32.bin"), "ggjt3", HP, VOCAB, recs(False))
    w.write(os.path.join(out, "model-f16.bin"), "ggjt3", HP[:6] + [1], VOCAB, half)
    w.write(os.path.join(out, "model-q4_0.bin"), "ggjt3", HP[:6] + [2], VOCAB, recs(True))

    def pair(weight, rank=R):
        n_out, n_in = W[weight].shape
        return (rng.normal(size=(n_in, rank)) * 0.1).astype(np.float32), (rng.normal(size=(n_out, rank)) * 0.1).astype(np.float32)

    def expect(adapter, merges, scaling):
        for weight, (A, B) in merges.items():
            delta = np.float32(scaling) * (B.astype(np.float64) @ A.astype(np.float64).T).astype(np.float32)
            merged = (W[weight] + delta).astype(np.float32)
            base = "%s/%s.%s" % (out, adapter, weight)
            open(base, "wb").write(merged.astype("<f4").tobytes())
            open("%s/%s.q4_0-base.%s" % (out, adapter, weight), "wb").write(
                dequantize_q4_0(quantize_q4_0(merged), merged.shape).astype("<f4").tobytes())
            own = dequantize_q4_0(q4[weight], merged.shape) + delta
            open("%s/%s.q4_0.%s" % (out, adapter, weight), "wb").write(
                dequantize_q4_0(quantize_q4_0(own.astype(np.float32)), merged.shape).astype("<f4").tobytes())
            own_half = W[weight].astype(np.float16).astype(np.float32) + delta
            open("%s/%s.f16.%s" % (out, adapter, weight), "wb").write(
                own_half.astype(np.float16).astype("<f4").tobytes())
            open("%s/%s.f16-base.%s" % (out, adapter, weight), "wb").write(
                merged.astype(np.float16).astype("<f4").tobytes())
        with open("%s/%s.merged" % (out, adapter), "w") as f:
            f.write("\n".join(merges) + "\n")

    wq, wk, wv, wo = ("layers.0.attention.%s.weight" % x for x in ("wq", "wk", "wv", "wo"))
    p_q, p_v, p_out, p_k = pair(wq), pair(wv), pair("output.weight"), pair(wk)
    open(os.path.join(out, "ordered.ggla"), "wb").write(ggla([
        factor(wq + ".loraA", p_q[0]), factor(wq + ".loraB", p_q[1]),
        factor(wv + ".loraB", p_v[1]), factor(wv + ".loraA", p_v[0]),
        factor("output.weight.loraA", p_out[0]), factor("output.weight.loraB", p_out[1])]))
    expect("ordered", {wq: p_q, wv: p_v, "output.weight": p_out}, 2.0)
    open(os.path.join(out, "interleaved.ggla"), "wb").write(ggla([
        factor(wq + ".loraA", p_q[0]), factor(wk + ".loraA", p_k[0]),
        factor(wq + ".loraB", p_q[1]), factor(wk + ".loraB", p_k[1])], alpha=R))
    expect("interleaved", {wq: p_q, wk: p_k}, 1.0)
    open(os.path.join(out, "unpaired.ggla"), "wb").write(ggla([
        factor(wo + ".loraA", pair(wo)[0]), factor(wq + ".loraA", p_q[0]), factor(wq + ".loraB", p_q[1]),
        factor(wv + ".loraC", p_v[0])]))
    expect("unpaired", {wq: p_q}, 2.0)
    open(os.path.join(out, "empty.ggla"), "wb").write(ggla([]))
    expect("empty", {}, 1.0)

    bad = bad_adapters(p_q, p_v)
    for name, data in bad.items():
        open(os.path.join(out, "bad-%s.ggla" % name), "wb").write(data)
    with open(os.path.join(out, "weights"), "w") as f:
        f.write("\n".join(n for n in names if W[n].ndim == 2) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
