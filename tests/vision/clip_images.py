"""Encoded images for the decoding tests, with the RGB pixels a decoder must
give for them.

PNG files are written here with struct and zlib alone (every row filter,
several colour types and depths), so their expected pixels are exact. JPEG,
BMP and GIF files are written by Pillow, and their expected pixels are
Pillow's own decode (within a tolerance for JPEG, whose decoders differ in
rounding and upsampling). Files that must be refused come last: sizes beyond
the limit (declared or real), a truncated file and bytes that are no image.

Usage: clip_images.py OUTDIR. Writes OUTDIR/manifest.json: a list of
{"file", "nx", "ny", "expect" (raw RGB file) or "refused" (message part),
"max_diff", "mean_diff"}.
"""

import io
import json
import os
import struct
import sys
import zlib

import numpy as np
from PIL import Image


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filtered(rows, bpp):
    """Each raw scanline with a filter byte, the filters taken in turn."""
    out = bytearray()
    prev = bytes(len(rows[0]))
    for y, row in enumerate(rows):
        f = y % 5
        out.append(f)
        for i, x in enumerate(row):
            a = row[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][f]
            out.append((x - pred) & 0xFF)
        prev = row
    return bytes(out)


def png(width, height, depth, colour, rows, bpp, palette=None):
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0))
    if palette is not None:
        data += chunk(b"PLTE", palette.astype(np.uint8).tobytes())
    data += chunk(b"IDAT", zlib.compress(filtered(rows, bpp)))
    return data + chunk(b"IEND", b"")


def pil_bytes(img, fmt, **kw):
    b = io.BytesIO()
    img.save(b, fmt, **kw)
    return b.getvalue()


def main():
    d = sys.argv[1]
    os.makedirs(d, exist_ok=True)
    rng = np.random.default_rng(3)
    cases = []

    def add(name, data, expect=None, max_diff=0, mean_diff=0.0, refused=None):
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
        c = {"file": name, "max_diff": max_diff, "mean_diff": mean_diff}
        if expect is not None:
            expect.astype(np.uint8).tofile(os.path.join(d, name + ".rgb"))
            c.update({"nx": int(expect.shape[1]), "ny": int(expect.shape[0]), "expect": name + ".rgb"})
        else:
            c["refused"] = refused
        cases.append(c)

    rgb = rng.integers(0, 256, size=(9, 17, 3), dtype=np.uint8)
    add("rgb8.png", png(17, 9, 8, 2, [r.tobytes() for r in rgb], 3), rgb)

    rgba = rng.integers(0, 256, size=(5, 8, 4), dtype=np.uint8)
    add("rgba8.png", png(8, 5, 8, 6, [r.tobytes() for r in rgba], 4), rgba[:, :, :3])

    grey = rng.integers(0, 256, size=(6, 7), dtype=np.uint8)
    add("grey8.png", png(7, 6, 8, 0, [r.tobytes() for r in grey], 1), np.repeat(grey[:, :, None], 3, axis=2))

    ga = rng.integers(0, 256, size=(5, 5, 2), dtype=np.uint8)
    add("grey-alpha8.png", png(5, 5, 8, 4, [r.tobytes() for r in ga], 2), np.repeat(ga[:, :, :1], 3, axis=2))

    palette = rng.integers(0, 256, size=(7, 3), dtype=np.uint8)
    idx = rng.integers(0, 7, size=(4, 6), dtype=np.uint8)
    add("palette8.png", png(6, 4, 8, 3, [r.tobytes() for r in idx], 1, palette), palette[idx])

    rgb16 = rng.integers(0, 65536, size=(3, 4, 3), dtype=np.uint16)
    add("rgb16.png", png(4, 3, 16, 2, [r.astype(">u2").tobytes() for r in rgb16], 6), (rgb16 >> 8).astype(np.uint8))

    bits = rng.integers(0, 2, size=(3, 10), dtype=np.uint8)
    add("grey1.png", png(10, 3, 1, 0, [np.packbits(r).tobytes() for r in bits], 1),
        np.repeat((bits * 255)[:, :, None], 3, axis=2))

    y, x = np.mgrid[0:24, 0:32]
    smooth = np.stack([x * 8, y * 10, (x + y) * 4], axis=-1).astype(np.uint8)
    for name, kw, max_diff, mean_diff in [("q95-444.jpg", {"quality": 95, "subsampling": 0}, 4, 0.25),
                                          ("q90-420.jpg", {"quality": 90, "subsampling": 2}, 8, 1.0)]:
        data = pil_bytes(Image.fromarray(smooth, "RGB"), "JPEG", **kw)
        pil = np.asarray(Image.open(io.BytesIO(data)).convert("RGB"))
        add(name, data, pil, max_diff, mean_diff)

    add("rgb.bmp", pil_bytes(Image.fromarray(rgb, "RGB"), "BMP"), rgb)
    gif = Image.fromarray(idx, "P")
    gif.putpalette(palette.flatten().tolist() + [0] * (768 - palette.size))
    add("palette.gif", pil_bytes(gif, "GIF"), palette[idx])

    edge = rng.integers(0, 256, size=(1, 8192, 3), dtype=np.uint8)
    add("edge-8192.png", png(8192, 1, 8, 2, [edge[0].tobytes()], 3), edge)
    add("wide-8193.png", png(8193, 1, 8, 2, [bytes(8193 * 3)], 3), refused="outside 1 to 8192 pixels a side")
    for w, h, refused in [(10000, 9000, "an image of 10000 x 9000 pixels is outside 1 to 8192 pixels a side"),
                          (100000, 100000, "failed to decode image bytes")]:
        # headers only: the decoder would need gigabytes for the pixels
        huge = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
        huge += chunk(b"IDAT", zlib.compress(b"\0" * 1000)) + chunk(b"IEND", b"")
        add("declared-%dx%d.png" % (w, h), huge, refused=refused)
    whole = png(17, 9, 8, 2, [r.tobytes() for r in rgb], 3)
    add("truncated.png", whole[: len(whole) // 2], refused="failed to decode image bytes")
    add("noise.bin", rng.integers(0, 256, size=300, dtype=np.uint8).tobytes(), refused="failed to decode image bytes")

    with open(os.path.join(d, "manifest.json"), "w") as f:
        json.dump(cases, f)


if __name__ == "__main__":
    main()
