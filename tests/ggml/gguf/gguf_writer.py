"""A GGUF writer built only from the file layout table, with `struct`.

It serves as an independent oracle: the tests compare the library's output
with these bytes, and the corpus generator builds its seeds with it.

A file is described by a dict (the tests pass it as JSON):

  {"version": 3, "alignment": 32,
   "kv": [{"key": HEX, "type": T, "value": V}, ...],
   "tensors": [{"name": HEX, "ne": [..], "type": GGML_TYPE, "data": HEX,
                "offset": N (optional, default: the layout rule)}, ...]}

Texts are hex strings of their bytes. Values: integers for the integer types
and BOOL, bit patterns (integers) for FLOAT32 and FLOAT64, a hex text for
STRING, and {"type": ELEMENT_TYPE, "items": [...]} for ARRAY, whose items are
encoded the same way.
"""

import json
import struct
import sys

UINT8, INT8, UINT16, INT16, UINT32, INT32, FLOAT32, BOOL, STRING, ARRAY, UINT64, INT64, FLOAT64 = range(13)

SCALAR_FORMATS = {
    UINT8: "<B", INT8: "<b", UINT16: "<H", INT16: "<h", UINT32: "<I", INT32: "<i",
    FLOAT32: "<I", BOOL: "<B", UINT64: "<Q", INT64: "<q", FLOAT64: "<Q",
}


class Writer:
    def __init__(self, version):
        self.version = version
        self.out = bytearray()

    def u32(self, v):
        self.out += struct.pack("<I", v)

    def u64(self, v):
        self.out += struct.pack("<Q", v)

    def count(self, v):
        # version 1 has 32-bit counts and lengths
        if self.version == 1:
            self.u32(v)
        else:
            self.u64(v)

    def text(self, hex_text):
        data = bytes.fromhex(hex_text)
        self.count(len(data))
        self.out += data

    def value(self, type_, v):
        if type_ == STRING:
            self.text(v)
        elif type_ == ARRAY:
            self.u32(v["type"])
            self.count(len(v["items"]))
            for item in v["items"]:
                self.value(v["type"], item)
        else:
            self.out += struct.pack(SCALAR_FORMATS[type_], v)

    def pad(self, alignment):
        self.out += b"\0" * ((-len(self.out)) % alignment)


def write_gguf(desc):
    version = desc.get("version", 3)
    alignment = desc.get("alignment", 32)
    kvs = desc.get("kv", [])
    tensors = desc.get("tensors", [])

    w = Writer(version)
    w.out += b"GGUF"
    w.u32(version)
    w.count(len(tensors))
    w.count(len(kvs))
    for kv in kvs:
        w.text(kv["key"])
        w.u32(kv["type"])
        w.value(kv["type"], kv["value"])

    offset = 0
    for t in tensors:
        w.text(t["name"])
        w.u32(len(t["ne"]))
        for n in t["ne"]:
            w.count(n)
        w.u32(t["type"])
        w.u64(t.get("offset", offset))
        size = len(bytes.fromhex(t.get("data", "")))
        offset += size + (-size) % alignment

    w.pad(alignment)
    for t in tensors:
        w.out += bytes.fromhex(t.get("data", ""))
        w.pad(alignment)
    return bytes(w.out)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: gguf_writer.py DESCRIPTION.json OUTPUT.gguf")
    with open(sys.argv[1]) as f:
        desc = json.load(f)
    with open(sys.argv[2], "wb") as f:
        f.write(write_gguf(desc))
