"""Writes the seed corpus of the GPT-family JSON fuzz target into corpus/
beside this file (or OUTDIR): flat objects as the encoder files hold them,
with escapes, odd separators and values, and texts that store nothing
(named bad-*: not an object, or cut before the first pair ends).

Usage: make-corpus.py [OUTDIR]
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def seeds():
    encoder = {"!": 0, '"': 1, "\u0120the": 262, "\u010a": 198, "\u00e9": 2634, "a\\b": 7}
    yield "encoder-small", json.dumps(encoder).encode()
    yield "bare-and-quoted", b'{"a": 1, "b": "2", "c": x, "d": , "e":-7}'
    yield "odd-separators", b'{"a"=1,"b"   :   "3"  ,"c"\t:4}'
    yield "repeated-keys", b'{"a": 1, "a": x, "a": 2147483648, "b": 1, "b": -2147483648}'
    yield "nested", b'{"o": {"i": [1, 2]}, "n": true, "m": 3}'
    yield "escaped-quotes", b'{"\\"q\\"": 5, "v": "1\\"2"}'
    yield "cut-after-first-pair", b'{"a": 1, "b": "2'
    yield "bad-leading-space", b' {"a": 1}'
    yield "bad-array", b'[{"a": 1}]'
    yield "bad-empty", b""
    yield "bad-cut-in-key", b'{"a\\'
    yield "bad-cut-in-value", b'{"a": "1'
    yield "bad-cut-bare", b'{"a": 12'


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
