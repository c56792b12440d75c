"""Reads an RWKV model file to its end from the byte layout, independently
of the library, and reports it: the header as "header MAGIC VERSION N_VOCAB
N_EMBED N_LAYER TYPE", then per record "KEY TYPE WIDTH HEIGHT BYTES MD5".
Version-100 files use the older block sizes of the second generation when
given "v2" as the third argument. Exits 1 when a record does not fit."""

import hashlib
import struct
import sys

# bytes per block and values per block, by RWKV type number
V3 = {0: (4, 1), 1: (2, 1), 2: (18, 32), 3: (20, 32), 7: (22, 32), 8: (24, 32), 9: (34, 32)}
V2 = {0: (4, 1), 1: (2, 1), 2: (20, 32), 3: (24, 32), 5: (10, 16), 7: (22, 32), 8: (24, 32), 9: (36, 32)}


def main():
    raw = open(sys.argv[1], "rb").read()
    sizes = V2 if len(sys.argv) > 3 and sys.argv[3] == "v2" else V3
    lines = ["header %d %d %d %d %d %d" % struct.unpack_from("<6I", raw, 0)]
    pos = 24
    while pos < len(raw):
        dims, key_len, dtype, width = struct.unpack_from("<4I", raw, pos)
        pos += 16
        height = 1
        if dims == 2:
            (height,) = struct.unpack_from("<I", raw, pos)
            pos += 4
        assert dims in (1, 2), dims
        key = raw[pos:pos + key_len].decode()
        pos += key_len
        block_bytes, block_values = sizes[dtype]
        assert width % block_values == 0, (key, width)
        n = width * height // block_values * block_bytes
        data = raw[pos:pos + n]
        assert len(data) == n, key
        pos += n
        lines.append("%s %d %d %d %d %s" % (key, dtype, width, height, n, hashlib.md5(data).hexdigest()))
    open(sys.argv[2], "w").write("\n".join(lines) + "\n")


main()
