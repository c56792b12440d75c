#!/usr/bin/env python3
"""Writes the fixture files and the seed corpus of the fuzz target of images
in generation requests.

    make-corpus.py [TARGET_DIR]   (default: the folder of this file; writes
                                  TARGET_DIR/fixture and TARGET_DIR/corpus)

fixture/model.gguf is the tiny model of width 32 among the model loader's
seeds (llama-load/corpus/spm.gguf); fixture/projector.gguf a tiny projector
of that width from the vision tests' fixture writer (tests/vision/
clip_fixture.py). The seeds are the image-decoding seeds (clip-image/
corpus), each behind a byte that chooses how the request is made, and a few
base64 texts of their own; the images that must not decode are named bad-*.
"""

import base64
import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "vision"))
import clip_fixture  # noqa: E402

# request bits of the target
TEXT, TWICE, SHORT_CONTEXT, MEMORY = 1, 2, 4, 8

PROJECTOR = {"name": "projector.gguf", "image_size": 4, "patch_size": 2, "hidden": 8, "n_head": 2, "n_layer": 1,
             "n_ff": 8, "mm_hidden": 8, "n_embd_out": 32}


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else HERE
    fixture, corpus = os.path.join(target, "fixture"), os.path.join(target, "corpus")
    os.makedirs(fixture, exist_ok=True)
    os.makedirs(corpus, exist_ok=True)
    shutil.copy(os.path.join(HERE, "..", "llama-load", "corpus", "spm.gguf"), os.path.join(fixture, "model.gguf"))
    clip_fixture.write(PROJECTOR, fixture)

    images = os.path.join(HERE, "..", "clip-image", "corpus")
    png = None
    for i, name in enumerate(sorted(os.listdir(images))):
        with open(os.path.join(images, name), "rb") as f:
            data = f.read()[1:]
        if name.endswith("rgb8.png"):
            png = data
        # base64 made by the target; once, twice, crowded, with memory, 1-4 tokens
        how = (i % 4) << 4 | (TWICE if i % 3 == 0 else 0) | (SHORT_CONTEXT if i % 5 == 0 else 0) | \
            (MEMORY if i % 2 else 0)
        out = name.split("-", 1)[1]
        out = ("bad-" + out.split("-", 1)[1]) if out.startswith("bad-") or name.startswith("bad-") else out
        with open(os.path.join(corpus, out), "wb") as f:
            f.write(struct.pack("<B", how) + data)
    text = base64.b64encode(png)
    seeds = {
        "text-rgb8.txt": bytes([TEXT]) + text,
        "text-rgb8-no-padding.txt": bytes([TEXT | TWICE]) + text.rstrip(b"="),
        "text-rgb8-with-junk.txt": bytes([TEXT | MEMORY]) + text[:40] + b"*\n!" + text[40:],
        "bad-text-empty.txt": bytes([TEXT]),
        "bad-text-not-base64.txt": bytes([TEXT]) + b"not an image at all",
        "bad-text-cut.txt": bytes([TEXT | TWICE]) + text[: len(text) // 2],
    }
    for name, data in seeds.items():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
