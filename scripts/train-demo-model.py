#!/usr/bin/python3
"""Trains the small model that the host program runs out of the box.

A LLaMA-architecture model of 1.3 million weights, trained for a few
minutes on the CPU on the fortune-cookie databases of Debian's `fortunes`
package, with a SentencePiece vocabulary trained by Debian's spm_train. The
torch model below computes exactly what the runtime's llama graph computes
(RMS norm, rotary embeddings on adjacent pairs, grouped-query attention,
SiLU-gated feed-forward, output matrix), so the weights mean the same to
both. Everything is seeded and runs on a fixed number of threads, so a rerun
on the same machine gives the same files.

    apt-get install fortunes sentencepiece python3-sentencepiece python3-torch
    scripts/train-demo-model.py [OUT-DIR]        (default: models/)

Writes into OUT-DIR:
  NAME.gguf             the model, written by the independent GGUF writer of
                        the tests (tests/llama/llama_gguf.py)
  NAME.spm.model        the SentencePiece model its vocabulary comes from
  NAME.reference.json   a prompt, its ids, the torch model's greedy
                        continuation and some of its logits rows, for the
                        runtime's test
"""

import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

THREADS = 4
# before numpy and torch load OpenBLAS: its own pool would otherwise take
# every core and fight torch's threads
os.environ["OPENBLAS_NUM_THREADS"] = str(THREADS)
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import numpy as np
import sentencepiece as spm
import torch
import torch.nn.functional as F

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "llama"))
import llama_gguf  # noqa: E402
import spm_oracle  # noqa: E402

NAME = "tiny-fortunes"
FORTUNES = "/usr/share/games/fortunes"
# pictures, program text, foreign languages and shouted nonsense
SKIP = {"ascii-art", "perl", "translate-me", "zippy"}

SEED = 18

HPARAMS = {
    "n_vocab": 2048,
    "n_ctx_train": 256,
    "n_embd": 128,
    "n_head": 4,
    "n_head_kv": 2,
    "n_layer": 4,
    "n_ff": 384,
    "rms_eps": 1e-5,
    "rope_freq_base": 10000.0,
}

TRAIN = {
    "steps": 800,
    "batch": 32,
    "seq": 128,
    "lr": 3e-3,
    "lr_min": 3e-4,
    "warmup": 100,
    "weight_decay": 0.1,
}

# the reference takes, of the prompts whose greedy continuation never has a
# second choice within MIN_GAP of the first (so that no rounding of the
# runtime's can flip a token), the one whose continuation repeats itself
# least
PROMPTS = ["The secret of success is", "Why is it that", "If you want to", "There is no", "Never trust a",
           "I think", "Life is", "A good programmer"]
MIN_GAP = 0.02
N_GREEDY = 40
# logits rows kept for the runtime's test: the prompt's last token and some
# steps of the continuation
REFERENCE_ROWS = [0, 10, 20, 30, 39]


# ---------------------------------------------------------------- text --

def read_fortunes():
    """Every fortune as one text: the hard-wrapped lines of a paragraph
    joined, attribution lines ("-- Name") kept on lines of their own."""
    if not os.path.isdir(FORTUNES):
        sys.exit("%s is missing: apt-get install fortunes" % FORTUNES)
    out = []
    for name in sorted(os.listdir(FORTUNES)):
        path = os.path.join(FORTUNES, name)
        if "." in name or name in SKIP or not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            entries = f.read().split("\n%\n")
        for entry in entries:
            paragraphs, cur = [], []
            for line in entry.split("\n"):
                words = line.split()
                if not words or words[0] == "--":
                    if cur:
                        paragraphs.append(" ".join(cur))
                        cur = []
                    if words:
                        paragraphs.append(" ".join(words))
                    continue
                cur += words
            if cur:
                paragraphs.append(" ".join(cur))
            text = "\n".join(paragraphs).strip("%\n ")
            if text:
                out.append(text)
    return out


def train_tokenizer(texts, path):
    """A byte-fallback BPE SentencePiece model, with no normalisation, so
    that the text the runtime tokenizes is the text it was trained on. It
    is trained in a scratch folder under relative names, which the model
    records, so that a rerun writes the same bytes."""
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "corpus.txt"), "w", encoding="utf-8") as f:
            for t in texts:
                f.write(t + "\n")
        subprocess.run(["spm_train", "--input=corpus.txt", "--model_prefix=" + NAME + ".spm", "--model_type=bpe",
                        "--vocab_size=%d" % HPARAMS["n_vocab"], "--byte_fallback=true",
                        "--character_coverage=0.9995", "--split_digits=true",
                        "--normalization_rule_name=identity", "--remove_extra_whitespaces=false",
                        "--num_threads=1", "--random_seed=%d" % SEED, "--minloglevel=2"],
                       cwd=tmp, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.move(os.path.join(tmp, NAME + ".spm.model"), path)
    return spm.SentencePieceProcessor(model_file=path)


# --------------------------------------------------------------- model --

def rms_norm(x, w, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def rope(x, pos, base):
    """x (batch, tokens, heads, head size): pairs (2i, 2i + 1) turned by the
    angle pos * base^(-2i / head size)."""
    d = x.shape[-1]
    inv = base ** (-torch.arange(0, d, 2, dtype=torch.float64) / d)
    ang = pos.to(torch.float64)[:, None] * inv[None, :]
    cos = ang.cos().to(x.dtype)[:, None, :]
    sin = ang.sin().to(x.dtype)[:, None, :]
    x0, x1 = x[..., 0::2], x[..., 1::2]
    return torch.stack([x0 * cos - x1 * sin, x0 * sin + x1 * cos], dim=-1).flatten(-2)


class Layer(torch.nn.Module):
    def __init__(self, h):
        super().__init__()
        e, self.n_head, self.n_head_kv = h["n_embd"], h["n_head"], h["n_head_kv"]
        self.head = e // self.n_head
        self.eps, self.base = h["rms_eps"], h["rope_freq_base"]
        kv = self.head * self.n_head_kv
        self.attn_norm = torch.nn.Parameter(torch.ones(e))
        self.wq = torch.nn.Linear(e, e, bias=False)
        self.wk = torch.nn.Linear(e, kv, bias=False)
        self.wv = torch.nn.Linear(e, kv, bias=False)
        self.wo = torch.nn.Linear(e, e, bias=False)
        self.ffn_norm = torch.nn.Parameter(torch.ones(e))
        self.ffn_gate = torch.nn.Linear(e, h["n_ff"], bias=False)
        self.ffn_up = torch.nn.Linear(e, h["n_ff"], bias=False)
        self.ffn_down = torch.nn.Linear(h["n_ff"], e, bias=False)

    def forward(self, x, pos, mask):
        b, t, e = x.shape
        cur = rms_norm(x, self.attn_norm, self.eps)
        q = rope(self.wq(cur).view(b, t, self.n_head, self.head), pos, self.base)
        k = rope(self.wk(cur).view(b, t, self.n_head_kv, self.head), pos, self.base)
        v = self.wv(cur).view(b, t, self.n_head_kv, self.head)
        # query head j reads key/value head j / (n_head / n_head_kv)
        g = self.n_head // self.n_head_kv
        k = k.repeat_interleave(g, dim=2)
        v = v.repeat_interleave(g, dim=2)
        q, k, v = (a.transpose(1, 2) for a in (q, k, v))
        att = (q @ k.transpose(-1, -2)) * (1.0 / math.sqrt(self.head)) + mask
        att = (att.softmax(-1) @ v).transpose(1, 2).reshape(b, t, e)
        x = x + self.wo(att)
        cur = rms_norm(x, self.ffn_norm, self.eps)
        return x + self.ffn_down(F.silu(self.ffn_gate(cur)) * self.ffn_up(cur))


class Model(torch.nn.Module):
    def __init__(self, h):
        super().__init__()
        self.h = h
        self.tok_embd = torch.nn.Embedding(h["n_vocab"], h["n_embd"])
        self.layers = torch.nn.ModuleList([Layer(h) for _ in range(h["n_layer"])])
        self.output_norm = torch.nn.Parameter(torch.ones(h["n_embd"]))
        self.output = torch.nn.Linear(h["n_embd"], h["n_vocab"], bias=False)
        for name, p in self.named_parameters():
            if p.dim() == 2:
                std = 0.02
                if name.endswith("wo.weight") or name.endswith("ffn_down.weight"):
                    std /= math.sqrt(2 * h["n_layer"])
                torch.nn.init.normal_(p, 0.0, std)

    def forward(self, tokens):
        t = tokens.shape[1]
        pos = torch.arange(t)
        mask = torch.full((t, t), float("-inf")).triu(1)
        x = self.tok_embd(tokens)
        for layer in self.layers:
            x = layer(x, pos, mask)
        return self.output(rms_norm(x, self.output_norm, self.h["rms_eps"]))

    def gguf_tensors(self):
        """The weights under the runtime's tensor names, in file order."""
        named = [("token_embd", self.tok_embd.weight), ("output_norm", self.output_norm),
                 ("output", self.output.weight)]
        for i, L in enumerate(self.layers):
            named += [("blk.%d.%s" % (i, n), p) for n, p in (
                ("attn_norm", L.attn_norm), ("attn_q", L.wq.weight), ("attn_k", L.wk.weight),
                ("attn_v", L.wv.weight), ("attn_output", L.wo.weight), ("ffn_norm", L.ffn_norm),
                ("ffn_gate", L.ffn_gate.weight), ("ffn_down", L.ffn_down.weight), ("ffn_up", L.ffn_up.weight))]
        # single precision throughout: the reference logits are those of
        # exactly the stored weights
        return [(n + ".weight", p.detach().numpy(), "f32") for n, p in named]


# ------------------------------------------------------------ training --

def batches(data, starts, rng, batch, seq):
    """Windows of seq + 1 tokens that begin at a fortune's BOS, as at
    inference, and run on into the fortunes after it."""
    while True:
        pick = starts[rng.integers(0, len(starts), size=batch)]
        w = torch.from_numpy(np.stack([data[s:s + seq + 1] for s in pick]).astype(np.int64))
        yield w[:, :-1], w[:, 1:]


def train(model, data, starts, val_x, val_y):
    cfg = TRAIN
    rng = np.random.default_rng(SEED)
    decay = [p for p in model.parameters() if p.dim() == 2]
    other = [p for p in model.parameters() if p.dim() != 2]
    opt = torch.optim.AdamW([{"params": decay, "weight_decay": cfg["weight_decay"]},
                             {"params": other, "weight_decay": 0.0}], lr=cfg["lr"], betas=(0.9, 0.95))
    t0 = time.time()
    it = batches(data, starts, rng, cfg["batch"], cfg["seq"])
    for step in range(cfg["steps"]):
        if step < cfg["warmup"]:
            lr = cfg["lr"] * (step + 1) / cfg["warmup"]
        else:
            f = (step - cfg["warmup"]) / max(1, cfg["steps"] - cfg["warmup"])
            lr = cfg["lr_min"] + 0.5 * (cfg["lr"] - cfg["lr_min"]) * (1 + math.cos(math.pi * f))
        for g in opt.param_groups:
            g["lr"] = lr
        x, y = next(it)
        loss = F.cross_entropy(model(x).flatten(0, 1), y.flatten())
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        if step % 100 == 0 or step == cfg["steps"] - 1:
            print("step %5d  loss %.3f  val %.3f  lr %.2e  %.0fs" % (step, loss.item(), evaluate(model, val_x, val_y),
                                                                   lr, time.time() - t0), flush=True)


@torch.no_grad()
def evaluate(model, x, y):
    return F.cross_entropy(model(x).flatten(0, 1), y.flatten()).item()


@torch.no_grad()
def greedy(model, ids, n):
    """The continuation, each step's logits row, and the smallest gap
    between the first and second choice."""
    ids = list(ids)
    rows, gap = [], float("inf")
    for _ in range(n):
        row = model(torch.tensor([ids]))[0, -1]
        top = torch.topk(row, 2).values
        gap = min(gap, (top[0] - top[1]).item())
        rows.append(row.numpy().astype(np.float32))
        ids.append(int(row.argmax()))
    return ids, rows, gap


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "models")
    os.makedirs(out_dir, exist_ok=True)
    torch.manual_seed(SEED)
    torch.set_num_threads(THREADS)
    torch.use_deterministic_algorithms(True)
    t0 = time.time()

    texts = read_fortunes()
    sp = train_tokenizer(texts, os.path.join(out_dir, NAME + ".spm.model"))
    vocab = spm_oracle.vocabulary(sp)
    bos, eos = sp.bos_id(), sp.eos_id()

    # one fortune in 50 is held out for the validation loss
    ids = [[bos] + sp.encode(t) + [eos] for t in texts]
    held = [x for i, x in enumerate(ids) if i % 50 == 0]
    seq = TRAIN["seq"]
    kept = [x for i, x in enumerate(ids) if i % 50 != 0]
    # the first fortunes once more at the end, so that a window can start at
    # every fortune
    data = np.concatenate(kept + kept[: 64]).astype(np.int32)
    lengths = np.cumsum([0] + [len(x) for x in kept])
    starts = lengths[:-1][lengths[:-1] + seq + 1 <= len(data)]
    val = np.concatenate(held)
    nv = (len(val) - 1) // seq
    val_x = torch.from_numpy(val[:nv * seq].reshape(nv, seq).astype(np.int64))
    val_y = torch.from_numpy(val[1:nv * seq + 1].reshape(nv, seq).astype(np.int64))
    print("%d fortunes, %d training tokens, %d validation tokens, tokenizer %.0fs" %
          (len(texts), len(data), val_x.numel(), time.time() - t0), flush=True)

    model = Model(HPARAMS)
    print("%d weights" % sum(p.numel() for p in model.parameters()), flush=True)
    train(model, data, starts, val_x, val_y)
    model.eval()

    path = os.path.join(out_dir, NAME + ".gguf")
    llama_gguf.write(path, HPARAMS, vocab, model.gguf_tensors(), name=NAME)

    runs = []
    for prompt in PROMPTS:
        prompt_ids = [bos] + sp.encode(prompt)
        all_ids, rows, gap = greedy(model, prompt_ids, N_GREEDY)
        print("gap %.3f: %r" % (gap, sp.decode(all_ids)))
        runs.append((gap, prompt, prompt_ids, all_ids, rows))
    clear = [r for r in runs if r[0] >= MIN_GAP] or runs
    gap, prompt, prompt_ids, all_ids, rows = max(clear, key=lambda r: (len(set(r[3][len(r[2]):])), r[0]))
    reference = {
        "prompt": prompt,
        "prompt_ids": prompt_ids,
        "greedy_ids": all_ids[len(prompt_ids):],
        "text": sp.decode(all_ids),
        "smallest_gap": gap,
        # row i holds the logits after prompt_ids and greedy_ids[:i]
        "rows": {str(i): [float("%.9g" % v) for v in rows[i]] for i in REFERENCE_ROWS},
    }
    with open(os.path.join(out_dir, NAME + ".reference.json"), "w") as f:
        json.dump(reference, f)
    print("wrote %s (%d bytes) in %.0fs" % (path, os.path.getsize(path), time.time() - t0))
    print("greedy (smallest gap %.3f): %s" % (gap, sp.decode(all_ids)))


if __name__ == "__main__":
    main()
