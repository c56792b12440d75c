"""Writes RWKV model files from their byte layout, independently of the
library: a 24-byte header of six little-endian u32 (magic, version, n_vocab,
n_embed, n_layer, data_type), then records of dim_count, key_length,
data_type, width, [height when dim_count is 2], the key and the data, with
nothing aligned."""

import struct

import numpy as np

MAGIC = 0x67676D66

TYPES = {"FP32": 0, "FP16": 1, "Q4_0": 2, "Q4_1": 3, "Q5_0": 7, "Q5_1": 8, "Q8_0": 9}
DTYPES = {0: np.float32, 1: np.float16}


def header(version=101, n_vocab=0, n_embed=0, n_layer=0, data_type=0, magic=MAGIC):
    return struct.pack("<6I", magic, version, n_vocab, n_embed, n_layer, data_type)


def record(key, array=None, data_type=0, shape=None, data=None):
    """One tensor record. `array` (numpy, logical shape (height, width) or
    (width,)) gives shape and data; or pass `shape` ([width] or [width,
    height]) and the raw `data` bytes."""
    if array is not None:
        array = np.asarray(array, dtype=DTYPES[data_type])
        shape = [array.shape[-1]] if array.ndim == 1 else [array.shape[1], array.shape[0]]
        data = array.tobytes()
    key = key.encode() if isinstance(key, str) else key
    out = struct.pack("<4I", len(shape), len(key), data_type, shape[0])
    if len(shape) == 2:
        out += struct.pack("<I", shape[1])
    return out + key + data


def demo():
    """A small file with a 1-D FP32 vector, a 2-D FP16 matrix and a 2-D FP32
    matrix whose values tell their position."""
    vec = np.arange(5, dtype=np.float32) * 0.5 - 1.0
    mat16 = (np.arange(12, dtype=np.float32).reshape(3, 4) / 8).astype(np.float16)
    mat32 = np.arange(6, dtype=np.float32).reshape(2, 3) * 3.0 + 0.25
    return (header(version=100, n_vocab=3, n_embed=4, n_layer=1, data_type=1)
            + record("vec", vec, 0)
            + record("blocks.0.mat16", mat16, 1)
            + record("mat32", mat32, 0))
