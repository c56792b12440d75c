#!/usr/bin/env python3
"""Writes the seed corpus of the legacy LLaMA container readers' fuzz target.

    make-corpus.py [OUTPUT_DIR]   (default: corpus beside this file)

The container fixtures of the reader tests (tests/legacy/llama/
make_container_fixtures.py): every container variant with each type of its
numbering, header-only files, a repeated name, and the single-field damage
set, named bad-* (refused by both readers). The cuts at every offset and the
large compatibility file stay out: the fuzzer makes cuts itself.
"""
import os
import shutil
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "legacy", "llama"))
import make_container_fixtures  # noqa: E402

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")
os.makedirs(out, exist_ok=True)
with tempfile.TemporaryDirectory() as tmp:
    make_container_fixtures.main(tmp)
    for name in sorted(os.listdir(tmp)):
        if name.endswith(".bin") and (name.startswith("good-") or name.startswith("bad-")) and "gpt4all" not in name:
            shutil.copy(os.path.join(tmp, name), os.path.join(out, name))
