"""Checks a PNG written by the image service with independent decoders
(struct and zlib, then PIL): chunk order IHDR, tEXt, IDAT, IEND; every CRC;
the tEXt chunk "parameters" with an empty text at offset 33 with CRC
09 AA 69 11; a zlib stream beginning 78 5E; total length N + 80; PIL reads
{'parameters': ''} and the expected size. Writes the decoded RGB pixels.

    png_check.py OUT.rgb FILE.png WIDTH HEIGHT"""

import struct
import sys
import zlib

from PIL import Image

out_path, path, width, height = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
data = open(path, "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "signature"
pos, chunks = 8, []
while pos < len(data):
    (n,) = struct.unpack(">I", data[pos:pos + 4])
    kind = data[pos + 4:pos + 8]
    body = data[pos + 8:pos + 8 + n]
    (crc,) = struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])
    assert zlib.crc32(kind + body) == crc, "crc of %r" % kind
    chunks.append((pos, kind, body))
    pos += 12 + n
kinds = [k for _, k, _ in chunks]
assert kinds == [b"IHDR", b"tEXt", b"IDAT", b"IEND"], kinds
assert chunks[1][0] == 33 and chunks[1][2] == b"parameters\x00", chunks[1]
assert data[52:56] == b"\x09\xaa\x69\x11", data[52:56].hex()
idat = chunks[2][2]
assert idat[:2] == b"\x78\x5e", idat[:2].hex()
assert len(data) == len(idat) + 80, (len(data), len(idat))
w, h, depth, colour = struct.unpack(">IIBB", chunks[0][2][:10])
assert (w, h, depth, colour) == (width, height, 8, 2), (w, h, depth, colour)
im = Image.open(path)
assert im.info == {"parameters": ""}, im.info
assert im.size == (width, height) and im.mode == "RGB", (im.size, im.mode)
open(out_path, "wb").write(im.tobytes())
