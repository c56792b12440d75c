#!/usr/bin/env python3
"""Trains a small SentencePiece BPE model on the tokenizer corpus with
Debian's spm_train and writes it as a vocabulary fixture, with the ids that
the sentencepiece library gives for every corpus record (the file formats of
tests/js/make-tokenizer-fixtures.mjs).

    make-spm-fixture.py corpus.jsonl out-dir NAME [spm_train options...]
"""

import json
import os
import subprocess
import sys
import tempfile

import sentencepiece as spm

VOCAB_SPM = 1
TYPE_NORMAL, TYPE_UNKNOWN, TYPE_CONTROL, TYPE_USER_DEFINED, TYPE_UNUSED, TYPE_BYTE = 1, 2, 3, 4, 5, 6


def string(b):
    if isinstance(b, str):
        b = b.encode("utf-8")
    return str(len(b)).encode() + b" " + b


def line(out, *items):
    out.write(b" ".join(i if isinstance(i, bytes) else str(i).encode() for i in items) + b"\n")


def main():
    corpus_path, out_dir, name = sys.argv[1:4]
    options = sys.argv[4:]
    with open(corpus_path, encoding="utf-8") as f:
        corpus = [json.loads(l) for l in f if l.strip()]
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        text = os.path.join(tmp, "train.txt")
        with open(text, "w", encoding="utf-8") as f:
            for record in corpus:
                for l in record.split("\n"):
                    if l.strip():
                        f.write(l + "\n")
        prefix = os.path.join(tmp, name)
        subprocess.run(["spm_train", "--input=" + text, "--model_prefix=" + prefix, "--model_type=bpe",
                        "--num_threads=1", "--minloglevel=2"] + options, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        sp = spm.SentencePieceProcessor(model_file=prefix + ".model")

    with open(os.path.join(out_dir, name + ".vocab"), "wb") as out:
        line(out, "type", VOCAB_SPM)
        line(out, "ids", sp.bos_id(), sp.eos_id(), sp.unk_id(), -1, sp.pad_id(), -1, -1)
        line(out, "add_space_prefix", 1)
        line(out, "tokens", sp.get_piece_size())
        for i in range(sp.get_piece_size()):
            kind = TYPE_NORMAL
            if sp.is_unknown(i):
                kind = TYPE_UNKNOWN
            elif sp.is_control(i):
                kind = TYPE_CONTROL
            elif sp.is_byte(i):
                kind = TYPE_BYTE
            elif sp.is_unused(i):
                kind = TYPE_UNUSED
            line(out, kind, repr(sp.get_score(i)), string(sp.id_to_piece(i)))
        line(out, "merges", 0)
        line(out, "special", 0)
    with open(os.path.join(out_dir, name + ".expect"), "wb") as out:
        line(out, "records", len(corpus))
        for record in corpus:
            line(out, string(record))
            ids = sp.encode(record)
            line(out, len(ids), *ids)
            line(out, -1)


main()
