#!/usr/bin/env python3
"""Trains a small SentencePiece BPE vocabulary with byte fallback (Debian's
spm_train) and writes it the way the legacy LLaMA vocabularies hold it,
with the ids that the sentencepiece library gives for a table of texts.

    make_spm_fixtures.py OUT-DIR

The model is trained without normalisation, dummy prefix or whitespace
folding, so sp.encode(text) tokenizes exactly the bytes of text with "▁"
for a space, as the legacy tokenizers see them. Written to OUT-DIR:

    spm-v2.vocab  one line per id: score, hex of the text; byte pieces keep
                  their "<0xNN>" text (the second generation never reads them)
    spm-v3.vocab  the same with each byte piece as its one raw byte
    spm.cases     one line per text: name, hex of the text ("-" when
                  empty), the ids of sp.encode
    spm-v3.bin    a header-only "ggjt" v3 file with the spm-v3.vocab entries
    spm-v3-holes.bin  the same without the one-byte entries of 0x80 to 0xFF
                  (their "<0xNN>" texts instead)
    dp.cases      the texts of spm.cases and a long one, with the ids of the
                  oldest files' longest-piece tokenizer (rendered below) over
                  the spm-v2.vocab entries, beginning-of-sequence first
"""

import os
import random
import subprocess
import sys
import tempfile

import sentencepiece as spm

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import legacy_llama_writer as writer  # noqa: E402

WORDS = ("the quick brown fox jumps over lazy dog and then runs back into forest where old trees "
         "stand tall under grey skies while rivers flow toward distant seas carrying stories of "
         "people who lived long ago in small villages near mountains").split()
ACCENTED = "café crème brûlée naïve Zürich façade señor über Ärger smörgåsbord".split()
CJK = ["日本語", "テキスト", "中文", "汉字", "한국어"]


def corpus(rng):
    lines = []
    for _ in range(3000):
        n = rng.randint(3, 14)
        pool = WORDS * 4 + ACCENTED + CJK
        lines.append(" ".join(rng.choice(pool) for _ in range(n)) + rng.choice(["", ".", ",", "!", "?"]))
    return lines


# (name, text): what each kind of text exercises
CASES = [
    ("empty", ""),
    ("one-ascii-char", "a"),
    ("ascii-words", "the quick brown fox jumps over the lazy dog"),
    ("ascii-unseen-word", "zebra xylophone qwerty"),
    ("punctuation", "trees, rivers; seas! old? (long) ago..."),
    ("double-spaces", "  the   fox  "),
    ("digits", "in 1984 there were 12345 trees"),
    ("accented", "café crème brûlée naïve Zürich"),
    ("cjk", "日本語のテキスト中文汉字"),
    ("hangul", "한국어 text"),
    ("no-piece-euro", "€"),
    ("no-piece-mixed", "price €100 or ¥500 — 🦙 llama ☃"),
    ("no-piece-controls", "tab\there\nnew line\r\x01\x7f"),
    ("emoji-run", "🦙🦙🦙🦙"),
    ("long-run-a", "a" * 700),
    ("long-run-space", " " * 300),
    ("long-run-ab", "ab" * 400),
    ("long-sentences", " ".join(["the old dog runs back into the forest where rivers flow"] * 40)),
    ("long-mixed", "".join(("café €" if i % 7 == 0 else "the fox ") for i in range(300))),
]


def dp_tokenize(ids, texts, data):
    """Best sum of squared piece lengths (pieces of 1 to 18 bytes) at every
    position, ties to the earliest start; id 0 marks an unreached position.
    The ids from the end back to the first unreached position, in order."""
    n = len(data)
    best, last = [0] * (n + 1), [0] * (n + 1)
    for i in range(n):
        for l in range(1, min(n - i, 18) + 1):
            t = ids.get(data[i:i + l])
            if t is not None and best[i + l] < best[i] + l * l:
                best[i + l], last[i + l] = best[i] + l * l, t
    out, i = [], n
    while i > 0 and last[i] != 0:
        out.append(last[i])
        i -= len(texts[last[i]])
    return [1] + out[::-1]


def line(out, *items):
    out.write(" ".join(str(i) for i in items) + "\n")


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    rng = random.Random(52)
    with tempfile.TemporaryDirectory() as tmp:
        text = os.path.join(tmp, "train.txt")
        with open(text, "w", encoding="utf-8") as f:
            f.write("\n".join(corpus(rng)) + "\n")
        prefix = os.path.join(tmp, "spm")
        subprocess.run(["spm_train", "--input=" + text, "--model_prefix=" + prefix, "--model_type=bpe",
                        "--vocab_size=700", "--byte_fallback=true", "--character_coverage=1.0",
                        "--normalization_rule_name=identity", "--add_dummy_prefix=false",
                        "--remove_extra_whitespaces=false", "--num_threads=1", "--minloglevel=2"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sp = spm.SentencePieceProcessor(model_file=prefix + ".model")

    # the second generation's fallback, byte + 3, relies on this numbering
    for b in range(256):
        if sp.piece_to_id("<0x%02X>" % b) != b + 3 or not sp.is_byte(b + 3):
            sys.exit("byte piece <0x%02X> is not id %d" % (b, b + 3))

    def entries(raw_bytes):
        out = []
        for i in range(sp.get_piece_size()):
            if sp.is_byte(i) and raw_bytes(i - 3):
                data = bytes([i - 3])
            else:
                data = sp.id_to_piece(i).replace("\u2581", " ").encode("utf-8")
            out.append((data, sp.get_score(i)))
        return out

    vocabs = {2: entries(lambda b: False), 3: entries(lambda b: True)}
    for gen, vocab in vocabs.items():
        with open(os.path.join(out_dir, "spm-v%d.vocab" % gen), "w") as out:
            for data, score in vocab:
                line(out, repr(score), data.hex() or "-")
    hparams = [sp.get_piece_size(), 256, 256, 8, 32, 32, 0]
    writer.write(os.path.join(out_dir, "spm-v3.bin"), "ggjt3", hparams, vocabs[3], [])
    writer.write(os.path.join(out_dir, "spm-v3-holes.bin"), "ggjt3", hparams, entries(lambda b: b < 0x80), [])

    texts = [d for d, _ in vocabs[2]]
    ids = {d: i for i, d in enumerate(texts)}
    rng_long = random.Random(8096)
    long_text = "".join(rng_long.choice("qxzjkvbgwy") for _ in range(16000))
    with open(os.path.join(out_dir, "dp.cases"), "w") as out:
        for name, text in CASES + [("needs-more-than-8096-ids", long_text)]:
            line(out, name, text.encode("utf-8").hex() or "-", *dp_tokenize(ids, texts, text.encode("utf-8")))
    with open(os.path.join(out_dir, "spm.cases"), "w") as out:
        for name, text in CASES:
            line(out, name, text.encode("utf-8").hex() or "-", *sp.encode(text))


main(sys.argv[1])
