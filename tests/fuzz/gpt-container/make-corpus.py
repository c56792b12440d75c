"""Writes the seed corpus of the GPT-family container fuzz target into
corpus/ beside this file (or OUTDIR): the files of the fixture writer
tests/legacy/gpt/gpt_fixture.py, each behind the byte that selects its
header shape; its hostile files keep their bad-* names.

Usage: make-corpus.py [OUTDIR]
"""

import os
import sys
import tempfile

sys.dont_write_bytecode = True

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "legacy", "gpt"))
import gpt_fixture  # noqa: E402

SHAPES = ["gptj", "gpt2", "neox7", "neox8", "mpt"]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        sys.argv = ["gpt_fixture.py", tmp]
        gpt_fixture.main()
        with open(os.path.join(tmp, "manifest.txt")) as f:
            for line in f:
                words = line.split()
                if words[0] != "file":
                    continue
                name, shape = words[1], words[2]
                with open(os.path.join(tmp, name), "rb") as src, open(os.path.join(out, name), "wb") as dst:
                    dst.write(bytes([SHAPES.index(shape)]) + src.read())


if __name__ == "__main__":
    main()
