"""Writes the service's LLaMA fixtures of the older containers and the greedy
continuations the numpy forward pass gives for them.

    make_llama_fixtures.py OUTPUT_DIR

format-<n>.bin, one model per FileFormat that detection gives for it:
1 "ggml" (F16, n_vocab 32000 as detection needs), 2 "ggmf" (Q4_1), 3 "ggjt"
v1 (Q5_0), 4 "ggjt" v2 (Q4_0 in the new nibble order, which reads as other
weights in the legacy one), 5 "ggjt" v3 (Q4_0 of the third generation's
blocks). Each prompt is made of whole vocabulary entries ("w5" is id 5), so
that its ids are known without a tokenizer; the first of a fixed list of
such prompts whose greedy continuation is clear at every step is taken.
format-<n>.prompt holds it, format-<n>.pieces the texts of the N_PREDICT
tokens that the most likely token at every step gives (legacy_host.py's
expectation format).

Beside them: long-<n>.prompt and .pieces for formats 2 and 5, a prompt
repeated ten times and its continuation when only its last CUT_CTX -
N_PREDICT ids fit the context; rope-5.bin (F32, "ggjt" v3, attention
sharp enough for the rotation to matter) with rope-<case>-5.prompt and
.pieces for the RoPE values of ROPE_CASES, each continuation different
under the other cases' values;
lora-<n>.bin (F32, formats 3 and 5), lora.ggla (pairs on wq, wv and the
output matrix) and lora-<n>.prompt and .pieces (the continuation with the
adapter merged); bad-lora.ggla (a pair whose shapes do not fit the model); and
hostile-*.bin, files whose load must fail: a vocabulary count beyond the
file, a tensor whose data runs past the end, a tensor extent that
overflows, a third-generation file cut inside its tensor data, and one of
heads 3 values wide; heads-32-<n>.bin (formats 3 and 5): one layer of 32
heads, whose long prompts take more than the fixed buffers in big batches.
"""
import os
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
legacy_llama = os.path.join(here, "..", "..", "legacy", "llama")
sys.path.insert(0, here)
sys.path.insert(0, legacy_llama)
import legacy_host  # noqa: E402
import legacy_llama_writer as w  # noqa: E402
import llama_v3_reference as ref  # noqa: E402
import make_lora_fixtures as lora  # noqa: E402
import make_v2_models as v2  # noqa: E402
import make_v3_models as v3  # noqa: E402

CUT_CTX = 32
N_PREDICT = 8
EOS = 2
# the logits of the two best tokens must differ by more than the runtimes'
# rounding can move them (they agree to about 1e-3), or the greedy
# continuation is not decided
MARGIN = 0.005

# format -> container, weight kind of the second generation's fixture maker
V2_FORMATS = {1: ("ggml", "f16"), 2: ("ggmf", "q4_1"), 3: ("ggjt1", "q5_0"), 4: ("ggjt2", "q4_0")}
V2_LAYOUT = {"ggml": "legacy", "ggmf": "legacy", "ggjt1": "legacy", "ggjt2": "new"}
BIG_VOCAB = 32000
# RoPE (base, scale) of the third generation: the default, the automatic
# base of a 16384-token context (8 x 16384), and a host's own values
ROPE_CASES = {"default": (10000.0, 1.0), "auto": (131072.0, 1.0), "custom": (20000.0, 0.5)}
V3_EPS = 5e-6  # the third generation's default RMS-norm epsilon


def big_vocab():
    """The fixture vocabulary, then filler entries up to BIG_VOCAB."""
    return v2.VOCAB + [(b"g%d" % i, -float(i)) for i in range(len(v2.VOCAB), BIG_VOCAB)]


def candidate_prompts():
    """Prompts of whole vocabulary entries ("w5" is id 5, reached by merging
    "w" and "5"), so that their ids are known without a tokenizer."""
    for n in (4, 5, 3):
        for start in range(3, 10):
            digits = [3 + (start - 3 + 2 * k) % 7 for k in range(n)]
            yield "".join("w%d" % d for d in digits), [1] + digits


def greedy(wts, hp, ids, eps, n=N_PREDICT, rope=(10000.0, 1.0)):
    """The ids the most likely token gives at every step, ending after an
    end-of-stream id; None when a step is too close to call."""
    ids, out = list(ids), []
    for _ in range(n):
        logits = ref.forward(wts, hp, ids, rounding=True, eps=eps, base=rope[0], scale=rope[1])[-1]
        order = np.argsort(logits)[::-1]
        if logits[order[0]] - logits[order[1]] < MARGIN:
            return None
        ids.append(int(order[0]))
        out.append(int(order[0]))
        if out[-1] == EOS:
            break
    return out


def decided(wts, hp, eps, repeat=1, ctx=None, rope=(10000.0, 1.0)):
    """The first candidate prompt (repeated) whose greedy continuation is
    decided at every step, with that continuation; when ctx is given, only
    the last ctx - N_PREDICT ids of the prompt are fed, as the service cuts
    a prompt to fit its context (formats 2 to 5 have no start token to put
    in front again)."""
    for text, ids in candidate_prompts():
        ids = [1] + ids[1:] * repeat
        if ctx is not None:
            ids = ids[-(ctx - N_PREDICT):]
        got = greedy(wts, hp, ids, eps, rope=rope)
        if got is not None:
            return text * repeat, got
    raise SystemExit("no candidate prompt has a decided continuation")


def save_continuation(out, name, vocab, case):
    prompt, ids = case
    with open(os.path.join(out, name + ".prompt"), "w") as f:
        f.write(prompt)
    legacy_host.write_pieces(os.path.join(out, name + ".pieces"), [vocab[i][0] for i in ids])


def random_q4_0_v3(n_values):
    """Third-generation Q4_0 blocks: an F16 scale of either sign, 16 bytes of nibbles."""
    nb = n_values // 32
    d = (v2.f16s(nb, 0.006, 0.016) * v2.signs(nb)).astype("<f2").view(np.uint8).reshape(nb, 2)
    return np.concatenate([d, v2.rng.integers(0, 256, (nb, 16), dtype=np.uint8)], axis=1).tobytes()


def v3_model(kind):
    """The second generation's fixture shapes as a "ggjt" v3 file: Q4_0
    matrices (v3 blocks) or F32 throughout."""
    specs = v2.tensors("f32")
    recs, wts = [], {"_f16": set(), "_q8": set()}
    for name, a, _ in specs:
        if kind == "q4_0" and a.ndim == 2 and name != "tok_embeddings.weight":
            data = random_q4_0_v3(a.size)
            wts[name] = v3.dequantize(2, data, a.size).reshape(a.shape)
            wts["_q8"].add(name)
            recs.append((name, 2, list(a.shape[::-1]), data))
        else:
            wts[name] = a.astype(np.float32)
            recs.append((name, 0, list(a.shape[::-1]), w.f32_data(a)))
    return recs, wts


def hostile(out, recs):
    """Files that claim more than they hold."""
    hp = v2.hparams(ftype=0)
    good = w.write(os.path.join(out, "hostile-good.bin"), "ggjt3", hp, v2.VOCAB, recs)
    os.remove(os.path.join(out, "hostile-good.bin"))
    # the vocabulary announces 2^31 - 1 entries
    with open(os.path.join(out, "hostile-vocab.bin"), "wb") as f:
        f.write(w.header_bytes("ggmf", [0x7FFFFFFF] + hp[1:], v2.VOCAB[:4]))
    # a matrix whose data would run far past the end of the file
    head = w.header_bytes("ggjt1", hp, v2.VOCAB)
    rec = w.record_bytes("ggjt1", len(head), "tok_embeddings.weight", 0, [64, 1 << 20], b"\0" * 64)
    with open(os.path.join(out, "hostile-extent.bin"), "wb") as f:
        f.write(head + rec)
    # a matrix whose size in bytes overflows 64 bits
    head = w.header_bytes("ggjt2", hp, v2.VOCAB)
    rec = w.record_bytes("ggjt2", len(head), "tok_embeddings.weight", 0, [0xFFFFFFFF, 0xFFFFFFFF], b"\0" * 64)
    with open(os.path.join(out, "hostile-overflow.bin"), "wb") as f:
        f.write(head + rec)
    # a whole third-generation file cut inside its last tensor
    with open(os.path.join(out, "hostile-cut.bin"), "wb") as f:
        f.write(good[:len(good) - 100])
    # a whole third-generation model of heads 3 values wide, which the
    # rotation cannot take in pairs
    odd = [("tok_embeddings.weight", (64, 6)), ("norm.weight", (6,)), ("output.weight", (64, 6))]
    odd += [("layers.0.attention_norm.weight", (6,)), ("layers.0.ffn_norm.weight", (6,))]
    odd += [("layers.0.attention.%s.weight" % m, (6, 6)) for m in ("wq", "wk", "wv", "wo")]
    odd += [("layers.0.feed_forward.w1.weight", (32, 6)), ("layers.0.feed_forward.w2.weight", (6, 32)),
            ("layers.0.feed_forward.w3.weight", (32, 6))]
    w.write(os.path.join(out, "hostile-odd-head.bin"), "ggjt3", [64, 6, 32, 2, 1, 3, 0], v2.VOCAB,
            [(n, 0, list(shape[::-1]), w.f32_data(v2.rng.normal(0, 0.1, size=shape))) for n, shape in odd])


def many_heads(out):
    """One layer of the F32 model with 32 heads of 2 values, as formats 3
    and 5, for the long prompts in big batches of a 7B model's head count."""
    recs, _, _ = v2.encode(v2.tensors("f32"), "legacy")
    recs = [r for r in recs if not r[0].startswith("layers.1.")]
    hp = v2.hparams(n_layer=1, n_head=32, n_rot=2)
    for fmt, container in ((3, "ggjt1"), (5, "ggjt3")):
        w.write(os.path.join(out, "heads-32-%d.bin" % fmt), container, hp, v2.VOCAB, recs)


def main(out):
    os.makedirs(out, exist_ok=True)
    for fmt, (container, kind) in V2_FORMATS.items():
        n_vocab = BIG_VOCAB if container == "ggml" else v2.HP["n_vocab"]
        vocab = big_vocab() if container == "ggml" else v2.VOCAB
        recs, wts, _ = v2.encode(v2.tensors(kind, n_vocab=n_vocab), V2_LAYOUT[container])
        hp = dict(v2.HP, n_vocab=n_vocab)
        w.write(os.path.join(out, "format-%d.bin" % fmt), container,
                v2.hparams(n_vocab=n_vocab, ftype=v2.TYPES[kind][1]), vocab, recs)
        save_continuation(out, "format-%d" % fmt, vocab, decided(wts, hp, v2.EPS))
        if fmt == 2:
            save_continuation(out, "long-%d" % fmt, vocab, decided(wts, hp, v2.EPS, repeat=10, ctx=CUT_CTX))

    recs, wts = v3_model("q4_0")
    w.write(os.path.join(out, "format-5.bin"), "ggjt3", v2.hparams(ftype=2), v2.VOCAB, recs)
    save_continuation(out, "format-5", v2.VOCAB, decided(wts, v2.HP, V3_EPS))
    save_continuation(out, "long-5", v2.VOCAB, decided(wts, v2.HP, V3_EPS, repeat=10, ctx=CUT_CTX))

    # RoPE: an F32 model whose attention is sharp enough for the rotation
    # angles to decide the continuation
    recs, wts = v3_model("f32")
    for name in wts:
        if ".attention.wq." in name or ".attention.wk." in name:
            wts[name] = (wts[name] * np.float32(16)).astype(np.float32)
            recs = [(n, t, ne, w.f32_data(wts[name]) if n == name else d) for n, t, ne, d in recs]
    w.write(os.path.join(out, "rope-5.bin"), "ggjt3", v2.hparams(ftype=0), v2.VOCAB, recs)
    for name, rope in ROPE_CASES.items():
        prompt, ids = decided(wts, v2.HP, V3_EPS, rope=rope)
        prompt_ids = next(i for t, i in candidate_prompts() if t == prompt)
        for other in ROPE_CASES.values():
            if other != rope and greedy(wts, v2.HP, prompt_ids, V3_EPS, rope=other) == ids:
                raise SystemExit("RoPE %r and %r give one continuation" % (rope, other))
        save_continuation(out, "rope-%s-5" % name, v2.VOCAB, (prompt, ids))

    # LoRA: W += (alpha / r) B A^T on three matrices of an F32 model
    recs, wts = v3_model("f32")
    r, alpha = 4, 8
    pairs = {}
    for name in ("layers.0.attention.wq.weight", "layers.1.attention.wv.weight", "output.weight"):
        n_out, n_in = wts[name].shape
        pairs[name] = ((v2.rng.normal(size=(n_in, r)) * 0.3).astype(np.float32),
                       (v2.rng.normal(size=(n_out, r)) * 0.3).astype(np.float32))
    adapter = []
    for name, (a, b) in pairs.items():
        adapter += [lora.factor(name + ".loraA", a), lora.factor(name + ".loraB", b)]
    with open(os.path.join(out, "lora.ggla"), "wb") as f:
        f.write(lora.ggla(adapter, r=r, alpha=alpha))
    a, b = pairs["output.weight"]
    with open(os.path.join(out, "bad-lora.ggla"), "wb") as f:
        f.write(lora.ggla([lora.factor("output.weight.loraA", a[:32]), lora.factor("output.weight.loraB", b)],
                          r=r, alpha=alpha))
    merged = dict(wts)
    for name, (a, b) in pairs.items():
        delta = np.float32(alpha / r) * (b.astype(np.float64) @ a.astype(np.float64).T).astype(np.float32)
        merged[name] = (wts[name] + delta).astype(np.float32)
    for fmt, container, eps in ((3, "ggjt1", v2.EPS), (5, "ggjt3", V3_EPS)):
        w.write(os.path.join(out, "lora-%d.bin" % fmt), container, v2.hparams(ftype=0), v2.VOCAB, recs)
        prompt, ids = decided(merged, v2.HP, eps)
        save_continuation(out, "lora-%d" % fmt, v2.VOCAB, (prompt, ids))
        prompt_ids = next(i for t, i in candidate_prompts() if t == prompt)
        if greedy(wts, v2.HP, prompt_ids, eps) == ids:
            raise SystemExit("the adapter does not change the continuation")

    hostile(out, recs)
    many_heads(out)


if __name__ == "__main__":
    main(sys.argv[1])
