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
"""

import os
import random
import subprocess
import sys
import tempfile

import sentencepiece as spm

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

    for gen in (2, 3):
        with open(os.path.join(out_dir, "spm-v%d.vocab" % gen), "w") as out:
            for i in range(sp.get_piece_size()):
                if gen == 3 and sp.is_byte(i):
                    data = bytes([i - 3])
                else:
                    data = sp.id_to_piece(i).replace("\u2581", " ").encode("utf-8")
                line(out, repr(sp.get_score(i)), data.hex() or "-")
    with open(os.path.join(out_dir, "spm.cases"), "w") as out:
        for name, text in CASES:
            line(out, name, text.encode("utf-8").hex() or "-", *sp.encode(text))


main(sys.argv[1])
