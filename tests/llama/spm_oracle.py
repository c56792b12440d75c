"""What the sentencepiece library makes of a SentencePiece model: the ids of
texts, and the vocabulary as a GGUF file stores it (pieces, scores, token
kinds, special ids).

Usage: spm_oracle.py MODEL TEXTS.json OUT.json

TEXTS is a JSON list of strings; OUT receives {"ids": [[...], ...],
"tokens": [...], "scores": [...], "types": [...], "bos", "eos", "unk"}.
As a module, vocabulary(sp) gives the vocabulary part alone.
"""

import json
import sys

import sentencepiece as spm

# token kinds of the GGUF vocabulary
NORMAL, UNKNOWN, CONTROL, UNUSED, BYTE = 1, 2, 3, 5, 6


def kind(sp, i):
    if sp.is_unknown(i):
        return UNKNOWN
    if sp.is_control(i):
        return CONTROL
    if sp.is_byte(i):
        return BYTE
    if sp.is_unused(i):
        return UNUSED
    return NORMAL


def vocabulary(sp):
    n = sp.get_piece_size()
    return {
        "tokens": [sp.id_to_piece(i) for i in range(n)],
        "scores": [sp.get_score(i) for i in range(n)],
        "types": [kind(sp, i) for i in range(n)],
        "bos": sp.bos_id(), "eos": sp.eos_id(), "unk": sp.unk_id(),
    }


def main(argv):
    if len(argv) != 4:
        sys.exit("usage: spm_oracle.py MODEL TEXTS.json OUT.json")
    sp = spm.SentencePieceProcessor(model_file=argv[1])
    with open(argv[2], encoding="utf-8") as f:
        texts = json.load(f)
    out = vocabulary(sp)
    out["ids"] = [sp.encode(t) for t in texts]
    with open(argv[3], "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main(sys.argv)
