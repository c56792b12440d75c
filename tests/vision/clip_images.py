"""Encoded images for the decoding tests, with the RGB pixels a decoder must
give for them.

PNG files are written here with struct and zlib alone (every row filter,
every colour type and depth, palettes with transparency, Adam7 interlacing),
so their expected pixels are exact. JPEG files (baseline and progressive,
subsampled or not, grey and CMYK) are written by Pillow, and their expected
pixels are Pillow's own decode. Files that must be refused come last: the
formats other than PNG and JPEG (BMP and GIF from Pillow, PSD, TGA, HDR and
PNM written here), sizes beyond the limit (declared or real), a truncated
file and bytes that are no image.

Usage: clip_images.py OUTDIR. Writes OUTDIR/manifest.json: a list of
{"file", "nx", "ny", "channels" (what the file stores: 1 grey, 2 grey and
alpha, 3 colour, 4 colour and alpha, a PNG transparency chunk counting as
alpha), "expect" (raw RGB file)} or {"file", "refused" (message part)}.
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


# Adam7: (first column, first row, column step, row step) of each pass
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def png(width, height, depth, colour, rows, bpp, palette=None, trns=None, extra=b""):
    """rows: the raw scanlines, or for an interlaced file the list of each
    pass's scanlines (empty for a pass without pixels)."""
    interlaced = bool(rows) and isinstance(rows[0], list)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0,
                                                              1 if interlaced else 0))
    data += extra
    if palette is not None:
        data += chunk(b"PLTE", palette.astype(np.uint8).tobytes())
    if trns is not None:
        data += chunk(b"tRNS", trns)
    body = b"".join(filtered(p, bpp) for p in rows if p) if interlaced else filtered(rows, bpp)
    data += chunk(b"IDAT", zlib.compress(body))
    return data + chunk(b"IEND", b"")


def adam7_passes(pixels):
    """The scanlines of each Adam7 pass of an 8-bit image (H x W x C)."""
    passes = []
    for x0, y0, dx, dy in ADAM7:
        sub = pixels[y0::dy, x0::dx]
        passes.append([r.tobytes() for r in sub] if sub.shape[0] and sub.shape[1] else [])
    return passes


def stored_channels(data):
    if data.startswith(b"\x89PNG"):
        colour = data[25]
        base = {0: 1, 2: 3, 3: 3, 4: 2, 6: 4}[colour]
        trns = b"tRNS" in data[: data.index(b"IDAT")]
        return base + (1 if trns and colour in (0, 2, 3) else 0)
    return 1 if Image.open(io.BytesIO(data)).mode == "L" else 3


def jpeg_segments(data):
    """(marker, start, end) of each segment after SOI; a scan runs to the
    next marker."""
    i, out = 2, []
    while i < len(data):
        m = data[i + 1]
        if m == 0xD9:
            out.append((m, i, i + 2))
            break
        j = i + 2 + struct.unpack(">H", data[i + 2:i + 4])[0]
        if m == 0xDA:
            while not (data[j] == 0xFF and data[j + 1] != 0 and not 0xD0 <= data[j + 1] <= 0xD7):
                j += 1
        out.append((m, i, j))
        i = j
    return out


def pil_bytes(img, fmt, **kw):
    b = io.BytesIO()
    img.save(b, fmt, **kw)
    return b.getvalue()


def main():
    d = sys.argv[1]
    os.makedirs(d, exist_ok=True)
    rng = np.random.default_rng(3)
    cases = []

    def add(name, data, expect=None, refused=None):
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
        c = {"file": name}
        if expect is not None:
            expect.astype(np.uint8).tofile(os.path.join(d, name + ".rgb"))
            c.update({"nx": int(expect.shape[1]), "ny": int(expect.shape[0]), "channels": stored_channels(data),
                      "expect": name + ".rgb"})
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

    for depth in (2, 4):
        levels = 1 << depth
        g = rng.integers(0, levels, size=(4, 9), dtype=np.uint8)
        packed = [np.packbits(np.unpackbits(r[:, None], axis=1)[:, 8 - depth:].flatten()).tobytes() for r in g]
        add("grey%d.png" % depth, png(9, 4, depth, 0, packed, 1),
            np.repeat((g * (255 // (levels - 1)))[:, :, None], 3, axis=2))
        pal = rng.integers(0, 256, size=(levels, 3), dtype=np.uint8)
        add("palette%d.png" % depth, png(9, 4, depth, 3, packed, 1, pal), pal[g])

    # transparency is dropped: the colours stay as the file stores them
    trns = rng.integers(0, 256, size=7, dtype=np.uint8).tobytes()
    add("palette-trns.png", png(6, 4, 8, 3, [r.tobytes() for r in idx], 1, palette, trns), palette[idx])
    add("grey-trns.png", png(7, 6, 8, 0, [r.tobytes() for r in grey], 1, trns=b"\0\x10"),
        np.repeat(grey[:, :, None], 3, axis=2))
    add("rgb-trns.png", png(17, 9, 8, 2, [r.tobytes() for r in rgb], 3, trns=b"\0\1\0\2\0\3"), rgb)

    grey16 = rng.integers(0, 65536, size=(3, 5), dtype=np.uint16)
    add("grey16.png", png(5, 3, 16, 0, [r.astype(">u2").tobytes() for r in grey16], 2),
        np.repeat((grey16 >> 8).astype(np.uint8)[:, :, None], 3, axis=2))
    ga16 = rng.integers(0, 65536, size=(2, 3, 2), dtype=np.uint16)
    add("grey-alpha16.png", png(3, 2, 16, 4, [r.astype(">u2").tobytes() for r in ga16], 4),
        np.repeat((ga16[:, :, :1] >> 8).astype(np.uint8), 3, axis=2))
    rgba16 = rng.integers(0, 65536, size=(4, 3, 4), dtype=np.uint16)
    add("rgba16.png", png(3, 4, 16, 6, [r.astype(">u2").tobytes() for r in rgba16], 8),
        (rgba16[:, :, :3] >> 8).astype(np.uint8))

    # ancillary chunks are read past: text, gamma, a private chunk
    extra = chunk(b"tEXt", b"Comment\0hello") + chunk(b"gAMA", struct.pack(">I", 45455)) + chunk(b"prIv", b"x" * 40)
    add("rgb-chunks.png", png(17, 9, 8, 2, [r.tobytes() for r in rgb], 3, extra=extra), rgb)

    for w, h in [(11, 7), (3, 2), (1, 1), (37, 21)]:
        inter = rng.integers(0, 256, size=(h, w, 3), dtype=np.uint8)
        add("adam7-%dx%d.png" % (w, h), png(w, h, 8, 2, adam7_passes(inter), 3), inter)
    inter_idx = rng.integers(0, 7, size=(9, 10), dtype=np.uint8)
    add("adam7-palette.png", png(10, 9, 8, 3, adam7_passes(inter_idx[:, :, None]), 1, palette), palette[inter_idx])
    inter_ga = rng.integers(0, 256, size=(5, 13, 2), dtype=np.uint8)
    add("adam7-grey-alpha.png", png(13, 5, 8, 4, adam7_passes(inter_ga), 2), np.repeat(inter_ga[:, :, :1], 3, axis=2))

    # JPEG files decode to Pillow's pixels exactly: both read them through
    # libjpeg-turbo's default decoding.
    def add_pil_decoded(name, data):
        add(name, data, np.asarray(Image.open(io.BytesIO(data)).convert("RGB")))

    def add_jpeg(name, img, **kw):
        data = pil_bytes(img, "JPEG", **kw)
        add_pil_decoded(name, data)
        return data

    y, x = np.mgrid[0:24, 0:32]
    smooth = np.stack([x * 8, y * 10, (x + y) * 4], axis=-1).astype(np.uint8)
    add_jpeg("q95-444.jpg", Image.fromarray(smooth, "RGB"), quality=95, subsampling=0)
    add_jpeg("q90-420.jpg", Image.fromarray(smooth, "RGB"), quality=90, subsampling=2)
    y, x = np.mgrid[0:130, 0:250]
    photo = np.stack([(x + y) % 256, (x * y // 64) % 256, (128 + 100 * np.sin(x / 9.0)).astype(int)],
                     axis=-1).astype(np.uint8)
    add_jpeg("baseline-250x130-422.jpg", Image.fromarray(photo, "RGB"), quality=80, subsampling=1)
    progressive = add_jpeg("progressive-250x130.jpg", Image.fromarray(photo, "RGB"), quality=85, progressive=True)
    small = add_jpeg("progressive-17x9-444.jpg", Image.fromarray(rgb, "RGB"), quality=75, progressive=True, subsampling=0)
    add_jpeg("optimized-64x48.jpg", Image.fromarray(photo[:48, :64], "RGB"), quality=70, optimize=True)
    add_jpeg("grey.jpg", Image.fromarray(photo[:, :, 0], "L"), quality=90)
    add_jpeg("grey-progressive.jpg", Image.fromarray(photo[:40, :50, 1], "L"), quality=90, progressive=True)
    cmyk = Image.fromarray(np.concatenate([photo[:60, :80], photo[:60, :80, :1] // 3], axis=2), "CMYK")
    adobe = add_jpeg("cmyk.jpg", cmyk, quality=90)
    add_jpeg("cmyk-progressive.jpg", cmyk, quality=90, progressive=True)
    # Without its Adobe marker a CMYK file holds plain ink amounts.
    at = adobe.index(b"\xff\xee")
    plain = adobe[:at] + adobe[at + 2 + struct.unpack(">H", adobe[at + 2:at + 4])[0]:]
    add_pil_decoded("cmyk-no-adobe.jpg", plain)
    # Damage a decoder reads past: bytes between a scan and the next marker.
    segs = jpeg_segments(progressive)
    cut = segs[-3][2]
    add_pil_decoded("junk-between-scans.jpg", progressive[:cut] + b"\x12\x34\x56" + progressive[cut:])
    # The last scan again and again: up to 500 scans decode, more are refused
    # (each scan passes over the whole image).
    small_segs = jpeg_segments(small)
    last = small_segs[-2]
    assert last[0] == 0xDA
    before, scan, after = small[:last[1]], small[last[1]:last[2]], small[last[2]:]
    scans = sum(1 for m, _, _ in small_segs if m == 0xDA)
    add_pil_decoded("scans-500.jpg", before + scan * (500 - scans + 1) + after)
    add("scans-501.jpg", before + scan * (501 - scans + 1) + after, refused="failed to decode image bytes")

    no = "failed to decode image bytes"
    add("rgb.bmp", pil_bytes(Image.fromarray(rgb, "RGB"), "BMP"), refused=no)
    gif = Image.fromarray(idx, "P")
    gif.putpalette(palette.flatten().tolist() + [0] * (768 - palette.size))
    add("palette.gif", pil_bytes(gif, "GIF"), refused=no)
    add("rgb.tga", pil_bytes(Image.fromarray(rgb, "RGB"), "TGA"), refused=no)
    psd = b"8BPS" + struct.pack(">H6xHIIHH", 1, 3, 9, 17, 8, 3) + struct.pack(">III", 0, 0, 0)
    psd += struct.pack(">H", 0) + rgb.transpose(2, 0, 1).tobytes()
    add("rgb.psd", psd, refused=no)
    hdr = b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 9 +X 17\n" + bytes([128, 64, 32, 129]) * (17 * 9)
    add("rgb.hdr", hdr, refused=no)
    add("rgb.ppm", b"P6\n17 9\n255\n" + rgb.tobytes(), refused=no)

    edge = rng.integers(0, 256, size=(1, 8192, 3), dtype=np.uint8)
    add("edge-8192.png", png(8192, 1, 8, 2, [edge[0].tobytes()], 3), edge)
    add("wide-8193.png", png(8193, 1, 8, 2, [bytes(8193 * 3)], 3), refused="outside 1 to 8192 pixels a side")
    for w, h, refused in [(10000, 9000, "an image of 10000 x 9000 pixels is outside 1 to 8192 pixels a side"),
                          (100000, 100000, "failed to decode image bytes")]:
        # headers only: the decoder would need gigabytes for the pixels
        huge = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
        huge += chunk(b"IDAT", zlib.compress(b"\0" * 1000)) + chunk(b"IEND", b"")
        add("declared-%dx%d.png" % (w, h), huge, refused=refused)
    # 3 * width * height above 2^30 bytes is refused from the header
    for side, refused in [(18918, "an image of 18918 x 18918 pixels is outside 1 to 8192 pixels a side"),
                          (18919, "failed to decode image bytes")]:
        huge = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
        huge += chunk(b"IDAT", zlib.compress(b"\0" * 1000)) + chunk(b"IEND", b"")
        add("declared-%dx%d.png" % (side, side), huge, refused=refused)
    whole = png(17, 9, 8, 2, [r.tobytes() for r in rgb], 3)
    add("truncated.png", whole[: len(whole) // 2], refused="failed to decode image bytes")
    add("truncated.jpg", progressive[: len(progressive) * 2 // 3], refused="failed to decode image bytes")
    base = open(os.path.join(d, "baseline-250x130-422.jpg"), "rb").read()
    add("truncated-baseline.jpg", base[: len(base) // 2], refused="failed to decode image bytes")
    add("no-frame.jpg", progressive[:segs[3][1]] + b"\xff\xd9", refused="failed to decode image bytes")
    add("noise.bin", rng.integers(0, 256, size=300, dtype=np.uint8).tobytes(), refused="failed to decode image bytes")

    with open(os.path.join(d, "manifest.json"), "w") as f:
        json.dump(cases, f)


if __name__ == "__main__":
    main()
