#!/usr/bin/python3
"""Writes the seeds of the RWKV file-reader fuzz target into corpus/ (or the
folder given): small valid files of each storable type and known-bad ones
(bad-*) that the reader must refuse. Uses the tests' byte-layout writer."""

import os
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "legacy", "rwkv"))
import rwkv_fixture as fx  # noqa: E402

BLOCK_BYTES = {2: 18, 3: 20, 7: 22, 8: 24, 9: 34}


def quantized_record(key, data_type, width, height, rng):
    # Random blocks; scales kept finite by writing them as small halves.
    blocks = width // 32 * height
    out = bytearray()
    for _ in range(blocks):
        block = bytearray(rng.integers(0, 256, BLOCK_BYTES[data_type], dtype=np.uint8).tobytes())
        block[0:2] = np.float16(rng.uniform(-1, 1)).tobytes()
        out += block
    return fx.record(key, data_type=data_type, shape=[width, height], data=bytes(out))


def model(version=101, mutate=None, n_layer=1):
    """A whole model of one layer (n_vocab 3, n_embed 4, feed-forward 8)
    that both runtimes load, or of `n_layer` layers; `mutate` may change a
    record's array first."""
    rng = np.random.default_rng(8)
    V, E, F = 3, 4, 8
    names = [("emb.weight", (V, E)), ("blocks.0.ln0.weight", (E,)), ("blocks.0.ln0.bias", (E,))]
    for i in range(n_layer):
        p = "blocks.%d." % i
        for n in ["ln1.weight", "ln1.bias", "att.time_mix_k", "att.time_mix_v", "att.time_mix_r",
                  "att.time_first", "att.time_decay", "ln2.weight", "ln2.bias", "ffn.time_mix_k", "ffn.time_mix_r"]:
            names.append((p + n, (E,)))
        for n in ["att.key.weight", "att.value.weight", "att.receptance.weight", "att.output.weight",
                  "ffn.receptance.weight"]:
            names.append((p + n, (E, E)))
        names += [(p + "ffn.key.weight", (F, E)), (p + "ffn.value.weight", (E, F))]
    names += [("ln_out.weight", (E,)), ("ln_out.bias", (E,)), ("head.weight", (V, E))]
    out = fx.header(version=version, n_vocab=V, n_embed=E, n_layer=n_layer, data_type=0)
    for key, shape in names:
        array = rng.uniform(-0.5, 0.5, shape).astype(np.float32)
        if mutate is not None:
            array = mutate(key, array)
        out += fx.record(key, array, 0)
    return out


def seeds():
    rng = np.random.default_rng(5)
    out = {"demo.bin": fx.demo()}
    for name, t in [("q4_0", 2), ("q4_1", 3), ("q5_0", 7), ("q5_1", 8), ("q8_0", 9)]:
        out["quantized-%s.bin" % name] = (fx.header(version=101, n_vocab=2, n_embed=64, n_layer=1, data_type=t)
                                         + quantized_record("emb.weight", t, 64, 2, rng)
                                         + fx.record("ln0", np.ones(64, np.float32), 0))
    demo = fx.demo()
    vec = fx.record("k", np.ones(4, np.float32), 0)
    out["bad-empty.bin"] = b""
    out["bad-short-header.bin"] = demo[:23]
    out["bad-magic.bin"] = fx.header(magic=0x67676D6C) + vec
    out["bad-version-99.bin"] = fx.header(version=99) + vec
    out["bad-model-type-10.bin"] = fx.header(data_type=10) + vec
    out["bad-model-type-removed.bin"] = fx.header(data_type=5) + vec
    out["bad-old-quantized.bin"] = fx.header(version=100, data_type=2) + vec
    out["bad-truncated-data.bin"] = demo[:-1]
    out["bad-truncated-header.bin"] = demo[:24 + 10]
    out["bad-dims-3.bin"] = fx.header() + struct.pack("<5I", 3, 1, 0, 4, 1) + b"k" + bytes(16)
    out["bad-tensor-type-removed.bin"] = fx.header() + struct.pack("<4I", 1, 1, 6, 32) + b"k" + bytes(20)
    out["bad-tensor-type-10.bin"] = fx.header() + struct.pack("<4I", 1, 1, 10, 4) + b"k" + bytes(16)
    out["bad-key-length-huge.bin"] = fx.header() + struct.pack("<4I", 1, 0xFFFFFFFF, 0, 4) + b"k" + bytes(16)
    out["bad-key-empty.bin"] = fx.header() + struct.pack("<4I", 1, 0, 0, 4) + bytes(16)
    out["bad-width-33-q4_0.bin"] = fx.header() + struct.pack("<4I", 1, 1, 2, 33) + b"k" + bytes(18)
    out["bad-huge-tensor.bin"] = fx.header() + struct.pack("<5I", 2, 1, 0, 0xFFFFFFFF, 0xFFFFFFFF) + b"k"
    out["bad-zero-width.bin"] = fx.header() + struct.pack("<4I", 1, 1, 0, 0) + b"k"
    # Whole models, and models the reader takes but the loaders refuse.
    out["model-v101.bin"] = model()
    out["model-v100.bin"] = model(version=100)
    out["model-wrong-key-shape.bin"] = model(mutate=lambda k, a: a[:, :3] if k == "blocks.0.att.key.weight" else a)
    out["model-vector-as-matrix.bin"] = model(mutate=lambda k, a: a.reshape(2, 2) if k == "ln_out.bias" else a)
    out["model-no-head.bin"] = model(mutate=lambda k, a: a[:2] if k == "head.weight" else a)
    # Files no runtime may load: a key with a zero byte among whole models'
    # records; a second-generation header whose counts a 24-byte file
    # cannot back; a model deeper than the one-token graph holds.
    out["bad-key-zero-byte.bin"] = model() + fx.record(b"extra\x00vector", np.zeros(4, np.float32), 0)
    out["bad-counts-beyond-file.bin"] = fx.header(version=100, n_vocab=0x7FFFFFFF, n_embed=0x7FFFFFFF, n_layer=59)
    out["bad-too-deep.bin"] = model(n_layer=104)
    return out


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds().items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
