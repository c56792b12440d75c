"""GPT-J, GPT-2, GPT-NeoX and MPT files the service's format detection
recognises, with the greedy continuation the numpy forward passes of
tests/legacy/gpt give for their prompts.

    make_gpt_fixtures.py OUTDIR          every format but MPT, the warm-up
                                         and probe cases and the hostile files
    make_gpt_fixtures.py --mpt OUTDIR    the MPT file (d_model 4096, about
                                         113 MB), kept when it is already there

For each case NAME: NAME.bin (the model), NAME.prompt (the prompt text),
NAME.pieces (the oracle's 8 greedy pieces, one per line in hexadecimal)
and NAME.load (the load settings the case needs: "force F", "rope S B", and
"positions N", what the model's memory holds). The vocabularies are words
of a space and four letters, and the prompts are whole entries, so the
tokenizer's ids are the oracle's. Every greedy step must win by a margin
well above the rounding differences between the oracle and the libraries,
over the end-of-stream id too; a prompt whose continuation does not is
replaced by the next one the generator draws.
"""

import hashlib
import os
import struct
import sys

# products this small only wait on a pool of threads
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

Q4_0 = 2  # the record type of the second and third generations
Q4_2 = 5  # the oldest NeoX files' record type and file type of Q4_2
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "legacy", "gpt"))

import family_reference as ref  # noqa: E402
import gpt2_reference as g2  # noqa: E402
import gptj_reference as gj  # noqa: E402
import mpt_reference as mp  # noqa: E402
import neox_reference as nx  # noqa: E402
import gpt_fixture  # noqa: E402
from gpt_fixture import F16, F32, container, record  # noqa: E402

# the records' digests serve the container tests' manifests alone, and
# hashing megabytes in Python takes seconds
gpt_fixture.fnv1a = lambda data: 0

# random second-generation Q4_0 blocks of either nibble order, made at once
# rather than block by block
gj.ENCODINGS["q4_0_v2_random_legacy"] = (2, {"v2": Q4_0},
                                         lambda w, rng: ref.q4_0_matrix(rng, w.shape[0], w.shape[1], False))
gj.ENCODINGS["q4_0_v2_random_new"] = (2, {"v2": Q4_0},
                                      lambda w, rng: ref.q4_0_matrix(rng, w.shape[0], w.shape[1], True))


def v1_q4_0_rows(w, rng):
    """Random first-generation Q4_0 rows (the row's float scales, then 16
    bytes per block, byte j holding values 2j and 2j + 1): their bytes and
    values. Bytes 12 to 15 of a row's first block read as a float NaN, so
    that the second generation, which takes a row for blocks of a scale and
    16 bytes each, finds a NaN scale in every row of two blocks."""
    rows, cols = w.shape
    nb = cols // 32
    d = rng.uniform(0.02, 0.04, (rows, nb)).astype(np.float32)
    packed = rng.integers(0, 256, (rows, nb, 16), np.uint8)
    packed[:, 0, 12:16] = [0xFF, 0xFF, 0xFF, 0x7F]
    q = np.empty((rows, nb, 32), np.float32)
    q[..., 0::2], q[..., 1::2] = packed & 15, packed >> 4
    data = np.concatenate([d.view(np.uint8).reshape(rows, 4 * nb), packed.reshape(rows, 16 * nb)], axis=1)
    return data.tobytes(), ((q - 8) * d[..., None]).reshape(rows, cols)


gj.ENCODINGS["q4_0_v1_rows"] = (2, {"v1": Q4_0}, v1_q4_0_rows)


def v1_quantized(x):
    """x as the first generation's product quantizes it: blocks of 32 into
    the 4-bit format of the weights, d = amax / 7, values rounded half away."""
    b = np.asarray(x, np.float32).reshape(x.shape[0], -1, 32)
    amax = np.abs(b).max(axis=2, keepdims=True)
    d = amax * np.float32(0.14285715)
    inv = np.where(amax > 0, np.float32(6.9999995) / np.where(amax > 0, amax, 1), 0).astype(np.float32)
    t = (b * inv).astype(np.float32)
    q = np.trunc(t + np.copysign(np.float32(0.49999997), t))
    return (q * d).reshape(x.shape).astype(np.float32)


class V1Q4Weight:
    """A first-generation Q4_0 weight in the reference pass: its products
    take the activations quantized as the library quantizes them."""

    __array_ufunc__ = None  # ndarray @ this defers to __rmatmul__

    def __init__(self, values):
        self.values = values
        self.shape = values.shape

    def __getitem__(self, sel):
        return self.values[sel]

    @property
    def T(self):
        return self

    def __rmatmul__(self, x):
        return v1_quantized(x) @ self.values.T

N_PREDICT = 8
PROMPT_LEN = 6


def words(n):
    """n distinct entries: a space and four letters each."""
    out = []
    for i in range(n):
        s = ""
        for _ in range(4):
            s = chr(97 + i % 26) + s
            i //= 26
        out.append((" " + s).encode())
    return out


def greedy(logits_of, prompt, eos, n=N_PREDICT, min_lead=0.0):
    """The n ids the argmax picks after prompt, and the smallest lead of a
    pick over the runner-up, the end of stream included (a lead of 0 when it
    would be picked), so that a host which allows it gets the same text;
    stops early once a lead is below min_lead."""
    ids = list(prompt)
    lead = np.inf
    for _ in range(n):
        row = np.array(logits_of(ids)[-1], np.float64)
        if int(np.argmax(row)) == eos:
            return ids[len(prompt):], 0.0
        best = int(np.argmax(row))
        top = row[best]
        row[best] = -np.inf
        lead = min(lead, top - row.max())
        ids.append(best)
        if lead < min_lead:
            break
    return ids[len(prompt):], lead


def pick_prompt(rng, logits_of, vocab, eos, min_lead, avoid=(), length=PROMPT_LEN, n=N_PREDICT):
    """A prompt of whole entries whose greedy continuation wins every step
    by min_lead."""
    choices = [i for i in range(len(vocab)) if i != eos and i not in avoid and vocab[i].startswith(b" ")]
    for _ in range(400):
        prompt = [int(i) for i in rng.choice(choices, length, replace=False)]
        out, lead = greedy(logits_of, prompt, eos, n, min_lead)
        if lead >= min_lead:
            return prompt, out
    sys.exit("no prompt with a clear greedy continuation")


def write_case(outdir, name, data, vocab, prompt, pieces, load=()):
    with open(os.path.join(outdir, name + ".bin"), "wb") as f:
        f.write(data)
    with open(os.path.join(outdir, name + ".prompt"), "wb") as f:
        f.write(b"".join(vocab[i] for i in prompt))
    with open(os.path.join(outdir, name + ".pieces"), "w") as f:
        f.write("".join(vocab[i].hex() + "\n" for i in pieces))
    with open(os.path.join(outdir, name + ".load"), "w") as f:
        f.write("".join(line + "\n" for line in load))


def write_file(outdir, name, data):
    with open(os.path.join(outdir, name + ".bin"), "wb") as f:
        f.write(data)


# -- GPT-J ----------------------------------------------------------------------

GPTJ_V = 50400
GPTJ_EOS = 50256  # the GPT-J and GPT-2 formats end a stream at 50256


def gptj_model(gen, enc, transposed, seed, n_vocab=GPTJ_V, tweak=None):
    hp = dict(gj.HP_V1 if gen == "v1" else gj.HP, n_vocab=n_vocab)
    w, rng = gj.make_weights(hp, seed)
    if tweak:
        tweak(w)
    header, records = gj.model_records(gen, enc, transposed, hp, w, rng)
    return hp, w, header, records


def gptj_cases(outdir, rng):
    vocab = words(GPTJ_V)
    # name, generation, weights, stored transposed, forced format, RoPE (scale, base) of the load
    # 101 is what a file detected as 102 turns out to be when both block
    # orders of the second generation read NaN from its rows
    cases = [("gptj-100", "v1", "f16", True, 0, None), ("gptj-101", "v1", "q4_0_v1_rows", False, 0, None),
             ("gptj-102", "v2", "q4_0_v2_random_legacy", False, 0, None),
             ("gptj-103", "v2", "q4_0_v2_random_new", False, 0, None),
             ("gptj-104", "v3", "f16", False, 0, (0.5, 5000.0))]
    for seed, (name, gen, enc, transposed, force, rope) in enumerate(cases):
        hp, w, header, records = gptj_model(gen, enc, transposed, 300 + seed)
        if enc == "q4_0_v2_random_legacy":
            header[-1] = 2  # the type field of the legacy nibble order
        scale, base = rope or (1.0, 10000.0)
        quantized = enc.startswith("q")
        f16_acts = enc == "f16" or enc.startswith("q4_0_v2")
        if enc == "q4_0_v1_rows":
            for key in ("wte", "lm_w"):
                w[key] = V1Q4Weight(w[key])
            for lw in w["layers"]:
                for key in ("q", "k", "v", "o", "fc_in", "fc_out"):
                    lw[key] = V1Q4Weight(lw[key])
        logits_of = lambda ids: gj.forward(hp, w, ids, base, scale, f16_acts)
        prompt, out = pick_prompt(rng, logits_of, vocab, GPTJ_EOS, 0.08 if quantized else 0.03)
        # the memory of the first two generations holds the file's positions,
        # the third's as many as the load asks for (256)
        load = (["force %d" % force] if force else []) + (["rope %g %g" % rope] if rope else [])
        load.append("positions %d" % (256 if gen == "v3" else hp["n_ctx"]))
        write_case(outdir, name, container("gptj", header, vocab, records), vocab, prompt, out, load)

    # warm-up outcomes: logits that do not depend on the input (a final norm
    # of weight 0), four logits, and a first logit of NaN or infinity
    def flat(w):
        w["ln_f_w"][:] = 0

    _, _, header, records = gptj_model("v2", "f16", False, 320, tweak=flat)
    header[-1] = 1001
    write_file(outdir, "gptj-v2-flat", container("gptj", header, vocab, records))
    _, _, header, records = gptj_model("v3", "f16", False, 321, n_vocab=4)
    write_file(outdir, "gptj-v3-vocab4", container("gptj", header, vocab[:4], records))
    for name, value in (("gptj-v1-nan", np.nan), ("gptj-v1-inf", np.inf)):
        def first(w, value=value):
            w["lm_b"][0] = value

        _, _, header, records = gptj_model("v1", "f16", True, 322, tweak=first)
        write_file(outdir, name, container("gptj", header, vocab, records))
    # hostile: the detected header of a file cut inside its last tensor
    _, _, header, records = gptj_model("v3", "f16", False, 323)
    write_file(outdir, "gptj-cut", container("gptj", header, vocab, records)[:-7])


# -- GPT-2 ----------------------------------------------------------------------


def gpt2_cases(outdir, rng):
    g2.V, g2.C, g2.E, g2.H, g2.L = 50257, 16, 64, 2, 2
    vocab = words(g2.V)
    m = g2.make_weights(np.random.default_rng(400))
    # name, generation, ftype field, second-generation Q4_0 nibble layout (None: F16)
    cases = [("gpt2-200", 1, 1, None), ("gpt2-201", 2, 2, False), ("gpt2-202", 2, 1002, True),
             ("gpt2-203", 3, 2001, None)]
    for name, gen, ftype, new_layout in cases:
        if new_layout is None:
            model, recs, f16 = m, g2.records(m, gen, F16, False), True
        else:
            model, blobs = g2.quantized(m, np.random.default_rng(401), new_layout)
            recs, f16 = g2.records(model, gen, Q4_0, False, blobs=blobs), "q8"
        logits_of = lambda ids: g2.forward(model, ids, f16, "wte", gen)
        prompt, out = pick_prompt(rng, logits_of, vocab, GPTJ_EOS, 0.15 if f16 == "q8" else 0.03)
        data = container("gpt2", [g2.V, g2.C, g2.E, g2.H, g2.L, ftype], vocab, recs)
        write_case(outdir, name, data, vocab, prompt, out, ["positions %d" % g2.C])
        if gen == 3:
            # a prompt of 12 in a context of the file's 16 positions keeps its
            # last 8 tokens when 8 are to be generated
            kept, kept_out = pick_prompt(rng, logits_of, vocab, GPTJ_EOS, 0.03, length=g2.C - N_PREDICT)
            front = [int(i) for i in rng.choice(g2.V - 1, 4, replace=False)]
            write_case(outdir, name + "-long", data, vocab, front + kept, kept_out)
    # hostile: a header with no heads
    write_file(outdir, "gpt2-no-heads", container("gpt2", [g2.V, g2.C, g2.E, 0, g2.L, 2001], vocab,
                                                  g2.records(m, 3, F16, False)))
    # hostile: a whole file of 150 layers, more than the second generation's
    # graph holds (narrow layers keep it small)
    g2.E, g2.H, g2.L = 32, 1, 150
    deep = g2.make_weights(np.random.default_rng(402))
    write_file(outdir, "gpt2-deep", container("gpt2", [g2.V, g2.C, g2.E, g2.H, g2.L, 1001], vocab,
                                              g2.records(deep, 2, F16, False)))


# -- GPT-NeoX -------------------------------------------------------------------

NEOX_DIGITS = [b"1", b" 2", b" 3", b" 4", b" 5", b" 6", b" 7"]
NEOX_DIGIT_IDS = list(range(10, 17))


def neox_vocab():
    v = words(nx.V)
    for i, text in zip(NEOX_DIGIT_IDS, NEOX_DIGITS):
        v[i] = text
    return v


def neox_quantized(m, encode):
    """m with every weight matrix replaced by what encode(matrix) gives
    (bytes, values), and the writer of those bytes in record order."""
    qm, blobs = dict(m), []

    def q(a):
        data, values = encode(a)
        blobs.append(data)
        return values

    qm["embed_in"], qm["embed_out"] = q(m["embed_in"]), q(m["embed_out"])
    for il in range(nx.L):
        qm[il] = dict(m[il])
        for k in ("qkv_w", "dense_w", "h4h_w", "4hh_w"):
            qm[il][k] = q(m[il][k])
    return qm, lambda size: blobs.pop(0)


def neox_q4_0(m, rng):
    """Second-generation Q4_0 blocks in the new nibble order."""
    return neox_quantized(m, lambda a: ref.q4_0_matrix(rng, a.shape[0], a.shape[1], True))


def neox_q4_2(m, rng):
    """Q4_2 blocks of the oldest files: an F16 scale and 8 bytes per 16
    values, byte j holding values 2j and 2j + 1."""

    def encode(a):
        rows, cols = a.shape
        nb = cols // 16
        d = rng.uniform(0.02, 0.04, (rows, nb)).astype(np.float16)
        quants = rng.integers(0, 16, (rows, nb, 16)).astype(np.uint8)
        packed = quants[..., 0::2] | (quants[..., 1::2] << 4)
        data = np.concatenate([d.view(np.uint8).reshape(rows, nb, 2), packed], axis=2).tobytes()
        return data, ((quants.astype(np.float32) - 8) * d.astype(np.float32)[..., None]).reshape(rows, cols)

    return neox_quantized(m, encode)


def neox_cases(outdir, rng):
    nx.V, nx.C, nx.E, nx.H, nx.L, nx.ROT = 1000, 16, 32, 4, 2, 4
    nx.D = nx.E // nx.H
    eos = 0
    seven = lambda ftype: [nx.V, nx.C, nx.E, nx.H, nx.L, nx.ROT, ftype]
    eight = lambda par, ftype: [nx.V, nx.C, nx.E, nx.H, nx.L, nx.ROT, par, ftype]

    # the counting probe of format 401 runs with a sequential residual; the
    # entry its argmax lands on is given the text that decides the chain
    def probed(seed):
        for s in range(seed, seed + 50):
            m = nx.make_weights(np.random.default_rng(s))
            row = np.array(nx.forward(m, NEOX_DIGIT_IDS, 0)[-1], np.float64)
            order = np.argsort(-row, kind="stable")
            best = int(order[0])
            if best not in NEOX_DIGIT_IDS and best != eos and row[best] - row[order[1]] > 0.03:
                return m, best
        sys.exit("no NeoX model with a clear probe answer")

    # name, header, par_res the load settles on, weights, forced format, probe text
    m_probe, best = probed(500)
    m = nx.make_weights(np.random.default_rng(510))
    # 400 is what a file detected as 401 turns out to be when the later
    # type numbering finds its tensors of the wrong size twice
    cases = [("neox-400", seven(Q4_2), 1, m, "q4_2", 0, None), ("neox-401", seven(1), 1, m_probe, "f16", 0, b" 9"),
             ("neox-402", seven(1), 0, m_probe, "f16", 0, b" 8"), ("neox-403", eight(1, 1002), 1, m, "q4", 0, None),
             ("neox-404", eight(0, 1002), 0, m, "q4", 0, None), ("neox-405", eight(1, 2001), 1, m, "f16", 0, None),
             ("neox-406", eight(0, 2001), 0, m, "f16", 0, None)]
    for name, fields, par, model, weights, force, probe_text in cases:
        vocab = neox_vocab()
        if probe_text is not None:
            vocab[best] = probe_text
        if weights == "q4":
            model, wdata = neox_q4_0(model, np.random.default_rng(520))
            recs, f16 = nx.records(model, Q4_0, wdata=wdata), "q8"
        elif weights == "q4_2":
            model, wdata = neox_q4_2(model, np.random.default_rng(521))
            recs, f16 = nx.records(model, Q4_2, wdata=wdata), "q8"
        else:
            recs, f16 = nx.records(model), True
        logits_of = lambda ids: nx.forward(model, ids, par, f16)
        prompt, out = pick_prompt(rng, logits_of, vocab, eos, 0.15 if f16 == "q8" else 0.03, avoid=[best])
        shape = "neox7" if len(fields) == 7 else "neox8"
        load = ["force %d" % force] if force else []
        load.append("positions %d" % (256 if fields[-1] >= 2000 else nx.C))
        write_case(outdir, name, container(shape, fields, vocab, recs), vocab, prompt, out, load)
    # the probe's answer "8" without the space retries as well
    vocab = neox_vocab()
    vocab[best] = b"8"
    write_file(outdir, "neox-probe-8", container("neox7", seven(1), vocab, nx.records(m_probe)))
    # a vocabulary without the digits, whose warm-up's best entry is " 8": the
    # probe has nothing to evaluate and must not judge by the warm-up
    row = np.array(nx.forward(m_probe, [0, 1, 2, 3], 1)[-1], np.float64)
    vocab = words(nx.V)
    vocab[int(np.argmax(row))] = b" 8"
    write_file(outdir, "neox-probe-no-digits", container("neox7", seven(1), vocab, nx.records(m_probe)))
    # hostile: a tensor missing
    write_file(outdir, "neox-missing", container("neox8", eight(1, 2001), neox_vocab(), nx.records(m)[:-1]))


# -- MPT ------------------------------------------------------------------------


class Q4Matrix:
    """A third-generation Q4_0 matrix (blocks of an F16 scale and 16 bytes,
    value j in the low nibble of byte j and value j + 16 in the high one) kept
    as its bytes: rows are decoded when read, and products with it decode a
    slice of rows at a time."""

    __array_ufunc__ = None  # ndarray @ this defers to __rmatmul__

    def __init__(self, rng, rows, cols):
        nb = cols // 32
        self.shape = (rows, cols)
        self.blocks = np.empty((rows, nb, 18), np.uint8)
        d = rng.uniform(0.004, 0.008, (rows, nb)).astype(np.float16)
        self.blocks[:, :, :2] = d.view(np.uint8).reshape(rows, nb, 2)
        self.blocks[:, :, 2:] = rng.integers(0, 256, (rows, nb, 16), np.uint8)
        self.values = None

    def rows(self, sel):
        b = self.blocks[sel]
        d = b[..., :2].copy().view(np.float16).astype(np.float32)
        q = np.concatenate([b[..., 2:] & 15, b[..., 2:] >> 4], axis=-1).astype(np.float32) - 8
        return (q * d).reshape(b.shape[0], -1)

    def __getitem__(self, sel):
        return self.rows(np.asarray(sel))

    @property
    def T(self):
        return _Transposed(self)

    def tobytes(self):
        return self.blocks.tobytes()


class _Transposed:
    __array_ufunc__ = None

    def __init__(self, m):
        self.m = m

    def __rmatmul__(self, x):
        # decoded once: every greedy step multiplies by it again
        if self.m.values is None:
            self.m.values = self.m.rows(np.arange(self.m.shape[0]))
        return x @ self.m.values.T


def q4_record(name, mat):
    rows, cols = mat.shape
    n = name.encode()
    return struct.pack("<iiiii", 2, len(n), Q4_0, cols, rows) + n + mat.tobytes()


def mpt_case(outdir):
    name = "mpt-500"
    E, H, V, SEQ, BIAS = 4096, 32, 64, 32, 8.0
    mp.V, mp.L = V, 1
    rng = np.random.default_rng(600)
    vocab = words(V)
    m = {"wte": Q4Matrix(rng, V, E), "norm_f": (1 + rng.standard_normal(E) * 0.1).astype(np.float32),
         0: {"norm_1": (1 + rng.standard_normal(E) * 0.1).astype(np.float32), "wqkv": Q4Matrix(rng, 3 * E, E),
             "out_proj": Q4Matrix(rng, E, E), "norm_2": (1 + rng.standard_normal(E) * 0.1).astype(np.float32),
             "up": Q4Matrix(rng, 4 * E, E), "down": Q4Matrix(rng, E, 4 * E)}}
    recs = [q4_record("transformer.wte.weight", m["wte"]), record("transformer.norm_f.weight", m["norm_f"], F32)[0]]
    p, n = m[0], "transformer.blocks.0."
    recs += [record(n + "norm_1.weight", p["norm_1"], F32)[0], q4_record(n + "attn.Wqkv.weight", p["wqkv"]),
             q4_record(n + "attn.out_proj.weight", p["out_proj"]), record(n + "norm_2.weight", p["norm_2"], F32)[0],
             q4_record(n + "ffn.up_proj.weight", p["up"]), q4_record(n + "ffn.down_proj.weight", p["down"])]
    logits_of = lambda ids: mp.forward(m, ids, H, BIAS, 0.0, "q8")
    prompt, out = pick_prompt(np.random.default_rng(601), logits_of, vocab, 0, 0.1)
    data = container("mpt", [E, SEQ, H, 1, V, BIAS, 0.0, 2002], vocab, [(r,) for r in recs])
    write_case(outdir, name, data, vocab, prompt, out, ["positions %d" % SEQ])
    # hostile: the detected header over a file that ends after its vocabulary
    write_file(outdir, "mpt-empty", container("mpt", [E, SEQ, H, 1, V, BIAS, 0.0, 2002], vocab, []))


def sources_digest():
    """What the files are made from: this script and the references it uses."""
    h = hashlib.sha256()
    for module in (sys.modules[__name__], ref, g2, gj, mp, nx, gpt_fixture):
        with open(module.__file__, "rb") as f:
            h.update(f.read())
    return h.hexdigest()


def main(argv):
    mpt = argv[0] == "--mpt"
    out = argv[-1]
    os.makedirs(out, exist_ok=True)
    # a build folder keeps its files while their sources stay the same
    stamp = os.path.join(out, "mpt.stamp" if mpt else "gpt.stamp")
    digest = sources_digest()
    if os.path.exists(stamp) and open(stamp).read() == digest:
        return
    if mpt:
        mpt_case(out)
    else:
        rng = np.random.default_rng(57)
        gptj_cases(out, rng)
        gpt2_cases(out, rng)
        neox_cases(out, rng)
    with open(stamp, "w") as f:
        f.write(digest)


if __name__ == "__main__":
    main(sys.argv[1:])
