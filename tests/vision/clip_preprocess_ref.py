"""A numpy rendering of the projector's image preprocessing, written from its
formulas, and the cases the library is compared with.

  bicubic   the four-by-four cubic resize: coefficients in double from
            single-precision differences, rounded to single; polynomials in
            single precision; results rounded half away from zero
  best      the best pinpoint resolution (areas in 64 bits)
  pad       the aspect-keeping bicubic resize into a black canvas
  tiles     the split into tiles of a side, edge tiles smaller
  preprocess the whole path: square padding in (122, 116, 104) and bilinear
            resampling (with its extrapolation at the first row and column
            when enlarging), or the grid of the whole image and its tiles

Usage: clip_preprocess_ref.py OUTDIR. Writes OUTDIR/manifest.json and the
images it names (raw bytes, or float32 for encoder images).
"""

import json
import os
import sys

import numpy as np

f32, f64 = np.float32, np.float64
PAD = np.array([122, 116, 104], dtype=np.uint8)
CLIP_MEAN = [0.48145466, 0.4578275, 0.40821073]
CLIP_STD = [0.26862954, 0.26130258, 0.27577711]
PINPOINTS = [336, 672, 672, 336, 672, 672, 1008, 336, 336, 1008]


def to_byte(v):
    """Rounded half away from zero (in double, exact for these values),
    clamped to a byte."""
    v = v.astype(f64)
    r = np.sign(v) * np.floor(np.abs(v) + 0.5)
    return np.clip(r, 0, 255).astype(np.uint8)


def cubic(pm1, p0, p1, p2, t):
    d0, d2, d3 = pm1 - p0, p1 - p0, p2 - p0
    d0d, d2d, d3d = d0.astype(f64), d2.astype(f64), d3.astype(f64)
    a1 = ((-1.0 / 3) * d0d + d2d - (1.0 / 6) * d3d).astype(f32)
    a2 = (0.5 * d0d + 0.5 * d2d).astype(f32)
    a3 = ((-1.0 / 6) * d0d - 0.5 * d2d + (1.0 / 6) * d3d).astype(f32)
    return ((p0 + a1 * t) + (a2 * t) * t) + ((a3 * t) * t) * t


def bicubic(src, tw, th):
    ny, nx = src.shape[:2]
    tx, ty = f32(nx) / f32(tw), f32(ny) / f32(th)
    fx = tx * np.arange(tw, dtype=f32)
    fy = ty * np.arange(th, dtype=f32)
    x, y = fx.astype(np.int64), fy.astype(np.int64)
    dx = (fx - x.astype(f32))[None, :, None]
    dy = (fy - y.astype(f32))[:, None, None]
    s = src.astype(f32)
    rows = []
    for jj in range(4):
        yy = np.clip(y - 1 + jj, 0, ny - 1)
        p = [s[yy][:, np.clip(x - 1 + k, 0, nx - 1)] for k in range(4)]
        rows.append(cubic(p[0], p[1], p[2], p[3], dx))
    return to_byte(cubic(rows[0], rows[1], rows[2], rows[3], dy))


def best_resolution(size, candidates):
    W, H = size
    best, max_eff, min_waste = (0, 0), 0, np.iinfo(np.int64).max
    for w, h in candidates:
        scale = min(f32(h) / f32(H), f32(w) / f32(W))
        dw, dh = int(f32(W) * scale), int(f32(H) * scale)
        eff = min(dw * dh, W * H)
        waste = w * h - eff
        if eff > max_eff or (eff == max_eff and waste < min_waste):
            best, max_eff, min_waste = (w, h), eff, waste
    return best


def resize_and_pad(img, tw, th):
    ny, nx = img.shape[:2]
    sw, sh = f32(tw) / f32(nx), f32(th) / f32(ny)
    if sw < sh:
        nw, nh = tw, min(int(np.ceil(f32(ny) * sw)), th)
    else:
        nw, nh = min(int(np.ceil(f32(nx) * sh)), tw), th
    out = np.zeros((th, tw, 3), np.uint8)
    px, py = (tw - nw) // 2, (th - nh) // 2
    out[py:py + nh, px:px + nw] = bicubic(img, nw, nh)
    return out


def tiles(img, side):
    ny, nx = img.shape[:2]
    return [img[y:y + side, x:x + side] for y in range(0, ny, side) for x in range(0, nx, side)]


def normalize(img, mean, std):
    return (img.astype(f32) / f32(255) - np.array(mean, f32)) / np.array(std, f32)


def bilinear(img, S, mean, std):
    ny, nx = img.shape[:2]
    scale = f32(max(nx, ny)) / f32(S)
    nx3 = min(S, int(f32(nx) / scale + f32(0.5)))
    ny3 = min(S, int(f32(ny) / scale + f32(0.5)))
    sx = (np.arange(nx3, dtype=f32) + f32(0.5)) * scale - f32(0.5)
    sy = (np.arange(ny3, dtype=f32) + f32(0.5)) * scale - f32(0.5)
    x0 = np.clip(np.floor(sx).astype(np.int64), 0, nx - 1)
    y0 = np.clip(np.floor(sy).astype(np.int64), 0, ny - 1)
    x1, y1 = np.minimum(x0 + 1, nx - 1), np.minimum(y0 + 1, ny - 1)
    dx = (sx - x0.astype(f32))[None, :, None]
    dy = (sy - y0.astype(f32))[:, None, None]
    s = img.astype(f32)
    top = s[y0][:, x0] * (f32(1) - dx) + s[y0][:, x1] * dx
    bottom = s[y1][:, x0] * (f32(1) - dx) + s[y1][:, x1] * dx
    v = to_byte(top * (f32(1) - dy) + bottom * dy)
    out = np.zeros((S, S, 3), f32)
    out[:ny3, :nx3] = normalize(v, mean, std)
    return out


def preprocess(img, S, mean, std, merge, pinpoints):
    ny, nx = img.shape[:2]
    if merge != "spatial_unpad" and nx != ny:
        side = max(nx, ny)
        sq = np.empty((side, side, 3), np.uint8)
        sq[:] = PAD
        sq[:ny, :nx] = img
        return [bilinear(sq, S, mean, std)]
    if pinpoints and pinpoints[0] != 0:
        cands = [(pinpoints[2 * k], pinpoints[2 * k + 1]) for k in range(min(16, len(pinpoints) // 2))]
        w, h = best_resolution((nx, ny), cands)
        parts = [bicubic(img, S, S)] + tiles(resize_and_pad(img, w, h), S)
        return [normalize(p, mean, std) for p in parts]
    return [bilinear(img, S, mean, std)]


class Out:
    def __init__(self, d):
        self.d, self.n = d, 0

    def save(self, arr):
        self.n += 1
        name = "f%03d.%s" % (self.n, "f32" if arr.dtype == f32 else "u8")
        np.ascontiguousarray(arr).tofile(os.path.join(self.d, name))
        return name

    def image(self, arr):
        return {"nx": int(arr.shape[1]), "ny": int(arr.shape[0]), "file": self.save(arr)}


def main():
    out = Out(sys.argv[1])
    os.makedirs(out.d, exist_ok=True)
    rng = np.random.default_rng(7)
    img = lambda nx, ny: rng.integers(0, 256, size=(ny, nx, 3), dtype=np.uint8)
    m = {"bicubic": [], "best": [], "pad": [], "tiles": [], "preprocess": []}

    for nx, ny, tw, th in [(5, 4, 11, 7), (40, 30, 17, 23), (1, 1, 3, 2), (13, 13, 13, 13), (64, 20, 200, 9),
                           (3, 50, 1, 1), (97, 61, 336, 336)]:
        src = img(nx, ny)
        m["bicubic"].append({"src": out.image(src), "tw": tw, "th": th, "expect": out.image(bicubic(src, tw, th))})

    std_cands = [(PINPOINTS[2 * k], PINPOINTS[2 * k + 1]) for k in range(5)]
    for size, cands in [((1000, 500), std_cands), ((800, 800), std_cands), ((300, 200), std_cands),
                        ((50000, 50000), std_cands), ((8192, 1), std_cands), ((7, 9), [(14, 14), (28, 14)]),
                        ((10, 10), [])]:
        m["best"].append({"size": list(size), "candidates": [list(c) for c in cands],
                          "expect": list(best_resolution(size, cands))})

    for nx, ny, tw, th in [(30, 20, 28, 56), (50, 10, 56, 28), (20, 20, 56, 56), (300, 200, 336, 672)]:
        src = img(nx, ny)
        m["pad"].append({"src": out.image(src), "tw": tw, "th": th, "expect": out.image(resize_and_pad(src, tw, th))})

    src = img(70, 35)
    m["tiles"].append({"src": out.image(src), "side": 28, "expect": [out.image(t) for t in tiles(src, 28)]})

    for nx, ny, S, merge, pinpoints in [(200, 100, 336, "flat", None), (336, 336, 336, "flat", None),
                                        (400, 400, 336, "flat", PINPOINTS), (500, 300, 336, "flat", PINPOINTS),
                                        (500, 300, 336, "spatial_unpad", None), (1000, 500, 336, "spatial_unpad", PINPOINTS),
                                        (800, 800, 336, "spatial_unpad", PINPOINTS),
                                        (300, 200, 336, "spatial_unpad", PINPOINTS), (20, 13, 28, "flat", None),
                                        (13, 20, 28, "spatial_unpad", None)]:
        src = img(nx, ny)
        parts = preprocess(src, S, CLIP_MEAN, CLIP_STD, merge, pinpoints)
        m["preprocess"].append({"src": out.image(src), "image_size": S, "mean": CLIP_MEAN, "std": CLIP_STD,
                                "merge": merge, "pinpoints": pinpoints or [], "expect": [out.image(p) for p in parts]})

    with open(os.path.join(out.d, "manifest.json"), "w") as f:
        json.dump(m, f)


if __name__ == "__main__":
    main()
