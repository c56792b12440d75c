"""Writes legacy LLaMA container files ("ggml", "ggmf", "ggjt" v1 to v3)
from their byte layout, with numpy for the tensor data.

    header   u32 magic [u32 version]
    hparams  7 x u32: n_vocab n_embd n_mult n_head n_layer n_rot ftype
    vocab    per entry u32 len, bytes, [f32 score from "ggmf" on]
    records  u32 n_dims, u32 name_len, u32 type, ne..., name,
             ["ggjt": zeros up to a multiple of 32 of the absolute offset],
             data
"""
import struct

import numpy as np

# variant -> (magic, version or None, scored, padded, type numbering)
VARIANTS = {
    "ggml": (0x67676D6C, None, False, False, "v2"),
    "ggmf": (0x67676D66, 1, True, False, "v2"),
    "ggjt1": (0x67676A74, 1, True, True, "v2"),
    "ggjt2": (0x67676A74, 2, True, True, "v2"),
    "ggjt3": (0x67676A74, 3, True, True, "v3"),
}

# type code -> (values per block, bytes per block), per numbering
BLOCKS = {
    "v2": {0: (1, 4), 1: (1, 2), 2: (32, 20), 3: (32, 24), 4: (16, 10), 5: (16, 12),
           6: (32, 22), 7: (32, 24), 8: (32, 36)},
    "v3": {0: (1, 4), 1: (1, 2), 2: (32, 18), 3: (32, 20), 6: (32, 22), 7: (32, 24),
           8: (32, 34), 10: (256, 84), 11: (256, 110), 12: (256, 144), 13: (256, 176),
           14: (256, 210)},
}

F32, F16 = 0, 1


def data_size(numbering, type_, ne):
    blck, size = BLOCKS[numbering][type_]
    n = 1
    for v in ne:
        n *= v
    return n * size // blck


def header_bytes(variant, hparams, vocab):
    magic, version, scored, _, _ = VARIANTS[variant]
    out = bytearray(struct.pack("<I", magic))
    if version is not None:
        out += struct.pack("<I", version)
    out += struct.pack("<7I", *hparams)
    for text, score in vocab:
        out += struct.pack("<I", len(text)) + text
        if scored:
            out += struct.pack("<f", score)
    return out


def record_bytes(variant, position, name, type_, ne, data):
    """One record starting at the absolute offset position."""
    padded = VARIANTS[variant][3]
    name = name.encode() if isinstance(name, str) else name
    out = bytearray(struct.pack("<3I", len(ne), len(name), type_))
    out += struct.pack("<%dI" % len(ne), *ne) + name
    if padded:
        out += b"\0" * ((-(position + len(out))) % 32)
    return out + data


def write(path, variant, hparams, vocab, records):
    """records: (name, type, ne, data bytes); returns the whole file."""
    out = header_bytes(variant, hparams, vocab)
    for name, type_, ne, data in records:
        out += record_bytes(variant, len(out), name, type_, ne, data)
    with open(path, "wb") as f:
        f.write(out)
    return bytes(out)


def f32_data(a):
    return np.ascontiguousarray(a, dtype="<f4").tobytes()


def f16_data(a):
    return np.ascontiguousarray(a, dtype="<f2").tobytes()
