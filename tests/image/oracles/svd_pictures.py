"""The picture preprocessing of the video model's image conditioning, in
numpy single precision in the order of its description: a 512 x 768 RGB
picture, its bilinear resize to 100 x 60, and its CLIP preprocessing to 224
(scale 224 / 512, resized to 224 x 336, the centre rows 56 to 279 cut out,
samples to [0, 1], normalised per channel)."""

import sys

import numpy as np

from safetensors_np import save

f = np.float32
MEANS = np.array([0.48145466, 0.4578275, 0.40821073], dtype=f)
STDS = np.array([0.26862954, 0.26130258, 0.27577711], dtype=f)


def resize(img, tw, th):
    h, w, c = img.shape
    out = np.zeros((th, tw, c), dtype=f)
    for y in range(th):
        for x in range(tw):
            sx = f(x) * f(w) / f(tw)
            sy = f(y) * f(h) / f(th)
            x1, y1 = int(sx), int(sy)
            x2, y2 = min(x1 + 1, w - 1), min(y1 + 1, h - 1)
            xr, yr = f(sx - f(x1)), f(sy - f(y1))
            a, b, cc, d = img[y1, x1], img[y1, x2], img[y2, x1], img[y2, x2]
            out[y, x] = (a * (f(1) - xr) * (f(1) - yr) + b * xr * (f(1) - yr) + cc * (f(1) - xr) * yr +
                         d * xr * yr)
    return out


def clip_preprocess(img, size):
    h, w, _ = img.shape
    scale = f(size / min(w, h))
    nw, nh = int(f(w) * scale), int(scale * f(h))
    r = resize(img, nw, nh)
    top, left = (nh - size) // 2, (nw - size) // 2
    crop = np.minimum(np.maximum(r[top:top + size, left:left + size], f(0)), f(255)) / f(255)
    return ((crop - MEANS) / STDS).astype(f)


rng = np.random.default_rng(6)
image = rng.integers(0, 256, (768, 512, 3)).astype(f)
save(sys.argv[1], {"image": image, "resized": resize(image, 100, 60), "clip": clip_preprocess(image, 224)})
