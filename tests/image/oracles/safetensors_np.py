"""A small safetensors writer and reader over numpy, written from the file
layout: an 8-byte little-endian header length, a JSON header mapping names
to dtype, shape and [begin, end) offsets, then the data."""

import json
import struct

import numpy as np

DTYPES = {np.dtype("float32"): "F32", np.dtype("float16"): "F16", np.dtype("int64"): "I64",
          np.dtype("int32"): "I32", np.dtype("float64"): "F64", np.dtype("uint8"): "U8"}


def save(path, tensors, metadata=None, dtypes=None, cast=None):
    """tensors: name -> array (C order, the torch shape). dtypes may override
    the dtype text of a name (for example "BF16" over uint16 data); cast,
    a numpy type, converts every array as it is written. The arrays are
    written one at a time, so that a whole model is never copied at once."""
    header, offset = {}, 0
    if metadata is not None:
        header["__metadata__"] = metadata
    for name, arr in tensors.items():
        dt = np.dtype(cast) if cast is not None else np.asarray(arr).dtype
        n = int(np.prod(np.shape(arr), dtype=np.int64)) * dt.itemsize
        dtype = (dtypes or {}).get(name, DTYPES.get(dt))
        header[name] = {"dtype": dtype, "shape": list(np.shape(arr)), "data_offsets": [offset, offset + n]}
        offset += n
    text = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for arr in tensors.values():
            f.write(np.ascontiguousarray(arr, dtype=cast).tobytes())


def load(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    names = {v: k for k, v in DTYPES.items()}
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        b, e = info["data_offsets"]
        out[name] = np.frombuffer(data[8 + n + b:8 + n + e], dtype=names[info["dtype"]]).reshape(info["shape"])
    return out
