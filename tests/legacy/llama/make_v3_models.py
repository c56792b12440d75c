"""Writes the third-generation runtime's model fixtures and their expected
outputs into a folder.

    make_v3_models.py OUTPUT_DIR

<type>.bin for F32, F16, Q4_0, Q8_0, Q4_K and Q6_K ("ggjt" v3, two layers,
n_embd 256): the matrices of that type, the embedding F32 (F32 model) or
F16, the norms F32. Q4_0 and Q8_0 come from the v3 quantizer's numpy
rendering; Q4_K and Q6_K are random valid blocks (the k-quant rendering
runs per value, far too slow for these sizes). <type>.logits: the float32
logits of the 7 positions of TOKENS from the numpy forward pass over the
dequantized weights; <type>.embd the final-norm rows. Header-only files
(class-<n_layer>.bin, rot-mismatch.bin, odd-head-<n_embd>-<n_head>.bin),
the older-version files of the refusal tests (ggjt2-q4_0.bin,
ggjt2-f32.bin, ggjt1-q5_0.bin), n_mult-max.bin (an n_mult that wraps a
32-bit feed-forward width to 0, with feed-forward tensors of that width)
and f32.ggmf.bin (the F32 model at unaligned offsets) beside them.
The numpy pass is checked against the torch formulation first.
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
import llama_v3_reference as ref  # noqa: E402

QUANT_V3 = os.path.join(here, "..", "..", "ggml", "v3", "quantize_v3_oracle.py")
TOKENS = [1, 5, 9, 3, 7, 2, 11]
HP = dict(n_vocab=64, n_embd=256, n_mult=256, n_head=4, n_layer=2, n_rot=64)
N_FF = ((8 * 256 // 3 + 255) // 256) * 256  # 768
TYPES = {"f32": 0, "f16": 1, "q4_0": 2, "q8_0": 8, "q4_k": 12, "q6_k": 14}
FTYPES = {"f32": 0, "f16": 1, "q4_0": 2, "q8_0": 7, "q4_k": 15, "q6_k": 18}
rng = np.random.default_rng(3)


def half(b, off):
    return np.frombuffer(b, dtype="<f2", count=1, offset=off).astype(np.float32)[0]


def quantize_v3(name, x):
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        with open(src, "wb") as f:
            f.write(name.encode().ljust(16, b"\0") + struct.pack("<ii", x.size, x.shape[-1]) + x.astype("<f4").tobytes())
        subprocess.run([sys.executable, QUANT_V3, src, dst], check=True)
        return open(dst, "rb").read()[:-16 * 8]


def random_k_blocks(type_, n_blocks):
    out = bytearray()
    for _ in range(n_blocks):
        if type_ == 12:  # q4_K: d, dmin, 12 bytes of 6-bit scales and mins, 128 bytes of nibbles
            out += np.float16(rng.uniform(4e-4, 8e-4)).tobytes() + np.float16(rng.uniform(1e-4, 4e-4)).tobytes()
            out += rng.integers(0, 256, 12, dtype=np.uint8).tobytes() + rng.integers(0, 256, 128, dtype=np.uint8).tobytes()
        else:  # q6_K: 128 low nibbles, 64 high pairs, 16 int8 scales, d
            out += rng.integers(0, 256, 192, dtype=np.uint8).tobytes()
            out += rng.integers(-24, 25, 16).astype(np.int8).tobytes() + np.float16(rng.uniform(1e-4, 2e-4)).tobytes()
    return bytes(out)


def dequantize(type_, b, n):
    y = np.empty(n, dtype=np.float32)
    if type_ == 2:  # f16 d, 16 bytes: values j (low nibble) and j + 16 (high)
        blk = np.frombuffer(b, dtype=np.uint8).reshape(-1, 18)
        d = blk[:, :2].copy().view("<f2").astype(np.float32)
        q = blk[:, 2:]
        y = (np.concatenate([q & 15, q >> 4], axis=1).astype(np.float32) - 8) * d
    elif type_ == 8:  # f16 d, 32 x int8
        blk = np.frombuffer(b, dtype=np.uint8).reshape(-1, 34)
        d = blk[:, :2].copy().view("<f2").astype(np.float32)
        y = blk[:, 2:].copy().view(np.int8).astype(np.float32) * d
    elif type_ == 12:
        for i in range(n // 256):
            blk = b[144 * i:144 * i + 144]
            d, dmin, sc, qs = half(blk, 0), half(blk, 2), blk[4:16], blk[16:]
            for j in range(8):
                if j < 4:
                    s, m = sc[j] & 63, sc[j + 4] & 63
                else:
                    s = (sc[j + 4] & 0xF) | ((sc[j - 4] >> 6) << 4)
                    m = (sc[j + 4] >> 4) | ((sc[j] >> 6) << 4)
                q = np.frombuffer(qs[32 * (j // 2):32 * (j // 2) + 32], dtype=np.uint8)
                q = (q & 15) if j % 2 == 0 else (q >> 4)
                y[256 * i + 32 * j:256 * i + 32 * j + 32] = np.float32(d * s) * q.astype(np.float32) - np.float32(dmin * m)
    elif type_ == 14:
        for i in range(n // 256):
            blk = b[210 * i:210 * i + 210]
            ql = np.frombuffer(blk[0:128], dtype=np.uint8).astype(np.int32)
            qh = np.frombuffer(blk[128:192], dtype=np.uint8).astype(np.int32)
            sc = np.frombuffer(blk[192:208], dtype=np.int8).astype(np.float32)
            d = half(blk, 208)
            for h in range(2):
                l, hh, s = ql[64 * h:64 * h + 64], qh[32 * h:32 * h + 32], sc[8 * h:8 * h + 8]
                base = 256 * i + 128 * h
                for c, (lo, shift_l, shift_h) in enumerate([(0, 0, 0), (32, 0, 2), (0, 4, 4), (32, 4, 6)]):
                    q = (((l[lo:lo + 32] >> shift_l) & 15) | (((hh >> shift_h) & 3) << 4)) - 32
                    for half_ in range(2):
                        idx = slice(16 * half_, 16 * half_ + 16)
                        y[base + 32 * c + 16 * half_:base + 32 * c + 16 * half_ + 16] = d * s[2 * c + half_] * q[idx]
    return y.reshape(-1)


def model(kind):
    """records and the weights the reference uses"""
    t = TYPES[kind]
    E, V = HP["n_embd"], HP["n_vocab"]
    mat = lambda o, i: rng.normal(0, 0.05, size=(o, i)).astype(np.float32)
    norm = lambda: (1 + rng.normal(0, 0.1, size=E)).astype(np.float32)
    tensors = [("tok_embeddings.weight", rng.normal(0, 1.0, size=(V, E)).astype(np.float32), 0 if t == 0 else 1),
               ("norm.weight", norm(), 0), ("output.weight", mat(V, E), t)]
    for il in range(HP["n_layer"]):
        p = "layers.%d." % il
        tensors.append((p + "attention_norm.weight", norm(), 0))
        tensors += [(p + "attention.%s.weight" % m, mat(E, E), t) for m in ("wq", "wk", "wv", "wo")]
        tensors.append((p + "ffn_norm.weight", norm(), 0))
        tensors += [(p + "feed_forward.w1.weight", mat(N_FF, E), t), (p + "feed_forward.w2.weight", mat(E, N_FF), t),
                    (p + "feed_forward.w3.weight", mat(N_FF, E), t)]
    quantized = b""
    if t in (2, 8):
        # blocks are independent: one quantizer run over every matrix
        quantized = quantize_v3({2: "q4_0", 8: "q8_0"}[t], np.concatenate([a.ravel() for _, a, tt in tensors if tt == t]))
    wts, recs, f16, pos = {}, [], set(), 0
    for name, a, type_ in tensors:
        if type_ == 0:
            data, used = w.f32_data(a), a.astype(np.float32)
        elif type_ == 1:
            data, used = w.f16_data(a), a.astype(np.float16).astype(np.float32)
            f16.add(name)
        else:
            if type_ in (2, 8):
                n = w.data_size("v3", type_, list(a.shape[::-1]))
                data, pos = quantized[pos:pos + n], pos + n
            else:
                data = random_k_blocks(type_, a.size // 256)
            used = dequantize(type_, data, a.size).reshape(a.shape)
        recs.append((name, type_, list(a.shape[::-1]), data))
        wts[name] = used
    wts["_f16"] = f16
    return recs, wts


def hparams(n_layer=HP["n_layer"], n_head=HP["n_head"], n_rot=HP["n_rot"], ftype=0):
    return [HP["n_vocab"], HP["n_embd"], HP["n_mult"], n_head, n_layer, n_rot, ftype]


VOCAB = [(b"<unk>", 0.0), (b"<s>", 0.0), (b"</s>", 0.0)] + [(b"w%d" % i, -float(i)) for i in range(3, 64)]


def main(out):
    os.makedirs(out, exist_ok=True)
    for kind in TYPES:
        recs, wts = model(kind)
        w.write(os.path.join(out, kind + ".bin"), "ggjt3", hparams(ftype=FTYPES[kind]), VOCAB, recs)
        if kind == "f32":
            # the oracle itself against the torch formulation, exact arithmetic
            got = ref.forward(wts, HP, TOKENS, rounding=False)
            want = ref.torch_forward(wts, HP, TOKENS)
            err = np.abs(got - want).max()
            if err > 1e-4:
                raise SystemExit("numpy reference differs from torch by %g" % err)
            f32_recs = recs
        norms = []
        logits = ref.forward(wts, HP, TOKENS, rounding=True, final_norm=norms)
        with open(os.path.join(out, kind + ".logits"), "wb") as f:
            f.write(logits.astype("<f4").tobytes())
        with open(os.path.join(out, kind + ".embd"), "wb") as f:
            f.write(norms[0].astype("<f4").tobytes())

    for n_layer in (1, 26, 27, 32, 33, 40, 41, 48, 60, 80, 81):
        w.write(os.path.join(out, "class-%d.bin" % n_layer), "ggjt3", hparams(n_layer=n_layer, n_head=8, n_rot=32), VOCAB, [])
    w.write(os.path.join(out, "rot-mismatch.bin"), "ggjt3", hparams(n_rot=32), VOCAB, f32_recs)
    q4_recs, _ = model("q4_0")
    w.write(os.path.join(out, "ggjt2-q4_0.bin"), "ggjt2", hparams(ftype=2), VOCAB, q4_recs)
    w.write(os.path.join(out, "ggjt2-f32.bin"), "ggjt2", hparams(ftype=0), VOCAB, f32_recs)
    q5 = [(n, 6 if t == 0 and len(ne) == 2 and n != "tok_embeddings.weight" else t, ne,
           bytes(w.data_size("v3", 6, ne)) if t == 0 and len(ne) == 2 and n != "tok_embeddings.weight" else d)
          for n, t, ne, d in f32_recs]
    w.write(os.path.join(out, "ggjt1-q5_0.bin"), "ggjt1", hparams(ftype=8), VOCAB, q5)
    # the F32 model in a container without padding: its data lies at
    # offsets that are not multiples of 4
    w.write(os.path.join(out, "f32.ggmf.bin"), "ggmf", hparams(ftype=0), VOCAB, f32_recs)
    # files whose first evaluation would stop the process: heads of an odd
    # width, and a rounding unit that wraps a 32-bit feed-forward width to 0
    # with feed-forward tensors of that width
    w.write(os.path.join(out, "odd-head-6-2.bin"), "ggjt3", [HP["n_vocab"], 6, 256, 2, 1, 3, 0], VOCAB, [])
    w.write(os.path.join(out, "odd-head-12-4.bin"), "ggjt3", [HP["n_vocab"], 12, 256, 4, 1, 3, 0], VOCAB, [])
    no_ff = [(n, t, [ne[0], 0] if ".w1." in n or ".w3." in n else [0, ne[1]], b"") if ".feed_forward." in n
             else (n, t, ne, d) for n, t, ne, d in f32_recs]
    hp = hparams(ftype=0)
    hp[2] = 0xFFFFFFFF
    w.write(os.path.join(out, "n_mult-max.bin"), "ggjt3", hp, VOCAB, no_ff)
    with open(os.path.join(out, "tokens"), "w") as f:
        f.write(" ".join(str(t) for t in TOKENS) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
