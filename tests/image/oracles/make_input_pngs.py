"""Input pictures for the image-to-image requests, written by PIL: RGB of
64x64 (a gradient) as PNG, JPEG, GIF and BMP, 63x64 and 1025x64, RGBA and
grey 64x64 (grey as PNG and JPEG), and a PNG whose header claims
18000x18000 RGB (its data truncated)."""

import os
import struct
import sys
import zlib

import numpy as np
from PIL import Image

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
y, x = np.mgrid[0:64, 0:64]
rgb = np.stack([x * 4, y * 4, (x + y) * 2], axis=-1).astype(np.uint8)
Image.fromarray(rgb, "RGB").save(os.path.join(out, "rgb64.png"))
for ext in ("jpg", "gif", "bmp"):
    Image.fromarray(rgb, "RGB").save(os.path.join(out, "rgb64." + ext))
Image.fromarray(np.zeros((64, 63, 3), np.uint8), "RGB").save(os.path.join(out, "rgb63.png"))
Image.fromarray(np.zeros((64, 1025, 3), np.uint8), "RGB").save(os.path.join(out, "rgb1025.png"))
Image.fromarray(np.zeros((64, 64, 4), np.uint8), "RGBA").save(os.path.join(out, "rgba64.png"))
Image.fromarray(np.zeros((64, 64), np.uint8), "L").save(os.path.join(out, "grey64.png"))
Image.fromarray(np.zeros((64, 64), np.uint8), "L").save(os.path.join(out, "grey64.jpg"))


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


huge = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 18000, 18000, 8, 2, 0, 0, 0))
huge += chunk(b"IDAT", zlib.compress(b"\0" * 1000)) + chunk(b"IEND", b"")
open(os.path.join(out, "huge.png"), "wb").write(huge)
