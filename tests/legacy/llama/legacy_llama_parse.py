"""Reads legacy LLaMA container files back, independently of the writer: a
bounds-checked walk over the bytes that names the first fault it meets.

parse(data, generation) -> dict(version, hparams, vocab, tensors), or raises
Refused(kind) with kind one of: eof, magic, vocab, dims, type, old (a
quantized tensor of a file older than the third generation's blocks),
block, rows (a row its products cannot take), overflow, bounds, repeat (a
name the second generation meets twice in one file).
"""
import struct


class Refused(Exception):
    def __init__(self, kind):
        super().__init__(kind)
        self.kind = kind


MAGIC_VERSIONS = {(0x67676D66, 1): 1, (0x67676A74, 1): 2, (0x67676A74, 2): 3, (0x67676A74, 3): 4}

# per generation: accepted type -> (block, bytes); v2's q4_2 and q4_3 only
# before the new nibble layout ("ggjt" v2)
ACCEPTED = {
    2: {0: (1, 4), 1: (1, 2), 2: (32, 20), 3: (32, 24), 4: (16, 10), 5: (16, 12),
        6: (32, 22), 7: (32, 24), 8: (32, 36)},
    3: {0: (1, 4), 1: (1, 2), 2: (32, 18), 3: (32, 20), 6: (32, 22), 7: (32, 24),
        8: (32, 34), 10: (256, 84), 11: (256, 110), 12: (256, 144), 13: (256, 176),
        14: (256, 210)},
}


class Cursor:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if n > len(self.data) - self.pos:
            raise Refused("eof")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]


def parse(data, generation):
    c = Cursor(data)
    magic = c.u32()
    if magic == 0x67676D6C:
        version = 0
    else:
        version = MAGIC_VERSIONS.get((magic, c.u32()))
        if version is None:
            raise Refused("magic")
    hparams = [c.u32() for _ in range(7)]
    n_vocab = hparams[0]
    n_read = 32000 if (generation == 2 and version == 0 and n_vocab == 32001) else n_vocab
    if n_read * (8 if version >= 1 else 4) > len(data) - c.pos:
        raise Refused("vocab")
    vocab = []
    for _ in range(n_read):
        text = c.take(c.u32())
        score = struct.unpack("<f", c.take(4))[0] if version >= 1 else 0.0
        vocab.append((text, score))
    vocab += [(b"", 0.0)] * (n_vocab - n_read)
    tensors = []
    while c.pos < len(data):
        n_dims, name_len, type_ = c.u32(), c.u32(), c.u32()
        ne = list(struct.unpack("<%dI" % n_dims, c.take(4 * n_dims))) if 4 * n_dims <= len(data) - c.pos else None
        if ne is None:
            raise Refused("eof")
        name = c.take(name_len)
        if n_dims not in (1, 2):
            raise Refused("dims")
        table = ACCEPTED[generation]
        if type_ not in table or (generation == 2 and version >= 3 and type_ in (4, 5)):
            raise Refused("type")
        if generation == 3 and ((version <= 2 and type_ not in (0, 1)) or (version <= 3 and type_ in (2, 3, 8))):
            raise Refused("old")
        blck, bsize = table[type_]
        if ne[0] % blck:
            raise Refused("block")
        # the second generation multiplies q4_2 and q4_3 rows with 8-bit
        # blocks of 32 values
        if generation == 2 and type_ in (4, 5) and ne[0] % 32:
            raise Refused("rows")
        size = bsize
        for v in ne:
            size *= v
            if size >= 2 ** 64:
                raise Refused("overflow")
        size //= blck
        if version >= 2:
            c.pos += (-c.pos) % 32
        if c.pos > len(data) or size > len(data) - c.pos:
            raise Refused("bounds")
        if generation == 2 and any(t["name"] == name for t in tensors):
            raise Refused("repeat")
        tensors.append({"name": name, "type": type_, "ne": ne, "off": c.pos, "size": size,
                        "hash": fnv1a(data[c.pos:c.pos + size])})
        c.pos += size
    return {"version": version, "hparams": hparams, "vocab": vocab, "tensors": tensors}


def fnv1a(b):
    h = 0xCBF29CE484222325
    for x in b:
        h = ((h ^ x) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def dump(parsed):
    """The canonical text both the tests and this parser write."""
    lines = ["version %d" % parsed["version"], "hparams " + " ".join(str(v) for v in parsed["hparams"]),
             "n_vocab %d" % len(parsed["vocab"])]
    for i, (text, score) in enumerate(parsed["vocab"]):
        lines.append("token %d %s %08x" % (i, text.hex(), struct.unpack("<I", struct.pack("<f", score))[0]))
    for t in parsed["tensors"]:
        lines.append("tensor %s %d %s %d %d %016x" % (t["name"].hex(), t["type"], "x".join(str(v) for v in t["ne"]),
                                                    t["off"], t["size"], t["hash"]))
    return "\n".join(lines) + "\n"
