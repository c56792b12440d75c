#!/usr/bin/env python3
"""Writes the seed corpora of the projector's fuzz targets.

    make-corpus.py [FUZZ_DIR]   (default: tests/fuzz; writes
                                FUZZ_DIR/clip-load/corpus and FUZZ_DIR/clip-image/corpus)

clip-load: tiny projectors of the MLP and LDP kinds, with half-precision weights,
quick GELU, a grid with its pinpoints and newline tensor, and refused files
(a missing key and tensor, a wrong shape and type, bad pinpoints, a
truncated file) so that the fuzzer starts next to the error paths too.

clip-image: the decoding tests' images (tests/vision/clip_images.py), each
behind the byte that chooses how the fuzz target preprocesses it; those the
decoder must refuse are named bad-*.
"""

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
LLAVA = os.path.join(HERE, "..", "..", "vision")
sys.path.insert(0, LLAVA)
import clip_fixture  # noqa: E402

SMALL = {"image_size": 4, "patch_size": 2, "hidden": 8, "n_head": 2, "n_layer": 2, "n_ff": 8, "mm_hidden": 8,
         "n_embd_out": 8}

LOAD_SEEDS = [
    ("mlp.gguf", {}),
    ("mlp-f16.gguf", {"wtype": "f16", "pos_type": "f16", "use_gelu": False}),
    ("normed.gguf", {"kind": "mlp_normed", "projector_type": "mlp"}),
    ("grid.gguf", {"pinpoints": [4, 8, 8, 4, 8, 8], "merge_type": "spatial_unpad", "newline": True}),
    ("odd-size.gguf", {"image_size": 7, "patch_size": 3, "n_layer": 3}),
    ("bad-missing-key.gguf", {"drop_kv": ["clip.vision.block_count"]}),
    ("bad-missing-tensor.gguf", {"drop_tensors": ["mm.2.bias"]}),
    ("bad-shape.gguf", {"reshape": {"v.blk.0.attn_q.weight": [8, 4]}}),
    ("bad-type.gguf", {"retype": {"v.blk.1.ln2.bias": "f16"}}),
    ("bad-pinpoints.gguf", {"pinpoints": [4, 6]}),
    ("bad-truncated.gguf", {"truncate": 40}),
    ("bad-heads.gguf", {"kv": [["clip.vision.attention.head_count", "u32", 3]]}),
    ("bad-no-tensors.gguf", {"no_tensors": True}),
    # the LDP kinds need a 24 x 24 patch grid
    ("ldp.gguf", {"kind": "ldp", "projector_type": "ldp", "image_size": 24, "patch_size": 1}),
    ("ldpv2.gguf", {"kind": "ldpv2", "projector_type": "ldpv2", "image_size": 24, "patch_size": 1}),
    ("bad-ldp-grid.gguf", {"kind": "ldp", "projector_type": "ldp", "image_size": 12, "patch_size": 1}),
]


def write_load_seeds(out):
    os.makedirs(out, exist_ok=True)
    for name, extra in LOAD_SEEDS:
        clip_fixture.write(dict(SMALL, name=name, **extra), out)


def write_image_seeds(out):
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, os.path.join(LLAVA, "clip_images.py"), tmp], check=True)
        with open(os.path.join(tmp, "manifest.json")) as f:
            cases = json.load(f)
        for i, c in enumerate(cases):
            with open(os.path.join(tmp, c["file"]), "rb") as f:
                data = f.read()
            # bit 0: encoder size 28 (else 14); bit 1: the grid path; bit 2: pinpoints
            choice = i % 8
            name = "%s%d-%s" % ("bad-" if "refused" in c else "", choice, c["file"])
            with open(os.path.join(out, name), "wb") as f:
                f.write(bytes([choice]) + data)


def main():
    fuzz_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..")
    write_load_seeds(os.path.join(fuzz_dir, "clip-load", "corpus"))
    write_image_seeds(os.path.join(fuzz_dir, "clip-image", "corpus"))


if __name__ == "__main__":
    main()
