"""The Canny edge map in numpy, written from the algorithm: grey
0.2989 R + 0.587 G + 0.114 B, a 5x5 Gaussian blur (sigma 1.4) and 3x3 Sobel
gradients as zero-padded cross-correlations, magnitude normalised to a
largest value of 1, thinning along the gradient direction quantised to 0,
45, 90 and 135 degrees (y pointing up), double threshold, the cleared frame
(three pixels left and top, two right and bottom) and one in-place raster
pass of hysteresis over six neighbours. The library's numerics are modelled:
the convolution kernels and their input patches are half precision.

    canny_ref.py OUT IN W H HIGH LOW WEAK STRONG INVERSE

IN holds W x H interleaved RGB bytes; OUT receives the edge map's bytes."""

import sys

import numpy as np

out_path, in_path = sys.argv[1], sys.argv[2]
W, H = int(sys.argv[3]), int(sys.argv[4])
high, low, weak, strong = (np.float32(v) for v in sys.argv[5:9])
inverse = sys.argv[9] == "1"

rgb = np.frombuffer(open(in_path, "rb").read(), dtype=np.uint8).reshape(H, W, 3).astype(np.float32) / np.float32(255)
grey = (np.float32(0.2989) * rgb[..., 0] + np.float32(0.587) * rgb[..., 1] + np.float32(0.114) * rgb[..., 2])


def correlate(img, kernel, pad):
    k = kernel.astype(np.float16).astype(np.float64)
    src = np.pad(img.astype(np.float16).astype(np.float64), pad)
    n = k.shape[0]
    acc = np.zeros(img.shape)
    for dy in range(n):
        for dx in range(n):
            acc += k[dy, dx] * src[dy:dy + img.shape[0], dx:dx + img.shape[1]]
    return acc.astype(np.float32)


i = np.arange(5)
gauss = (np.float32(0.08120151) * np.exp(-((i[:, None] - 2) ** 2 + (i[None, :] - 2) ** 2) / 3.92)).astype(np.float32)
sobel_x = np.array([[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]], dtype=np.float32)
sobel_y = np.array([[1, 2, 1], [0, 0, 0], [-1, -2, -1]], dtype=np.float32)

grey = correlate(grey, gauss, 2)
gx = correlate(grey, sobel_x, 1)
gy = correlate(grey, sobel_y, 1)
mag = np.sqrt(gx * gx + gy * gy).astype(np.float32)
if mag.max() > 0:
    mag = (mag * np.float32(1 / mag.max())).astype(np.float32)
direction = np.arctan2(gy, gx).astype(np.float32)

for y in range(1, H - 1):
    for x in range(1, W - 1):
        angle = np.float32(np.float32(direction[y, x] * np.float32(180)) / np.pi)
        if angle < 0:
            angle = np.float32(angle + np.float32(180))
        if angle < 22.5 or angle >= 157.5:
            q, r = mag[y, x + 1], mag[y, x - 1]
        elif angle < 67.5:
            q, r = mag[y - 1, x + 1], mag[y + 1, x - 1]
        elif angle < 112.5:
            q, r = mag[y - 1, x], mag[y + 1, x]
        else:
            q, r = mag[y - 1, x - 1], mag[y + 1, x + 1]
        grey[y, x] = mag[y, x] if mag[y, x] >= q and mag[y, x] >= r else 0

top = grey.max()
if top > 0:
    ht = np.float32(high * top)
    lt = np.float32(ht * low)
    strong_mask = grey >= ht
    weak_mask = ~strong_mask & (grey >= lt)
    grey[strong_mask] = strong
    grey[weak_mask] = weak
grey[:, :3] = 0
grey[:3, :] = 0
grey[:, W - 2:] = 0
grey[H - 2:, :] = 0
for y in range(1, H - 1):
    for x in range(1, W - 1):
        if grey[y, x] != weak:
            continue
        near = [grey[y - 1, x + 1], grey[y, x + 1], grey[y - 1, x], grey[y + 1, x], grey[y - 1, x - 1],
                grey[y, x - 1]]
        grey[y, x] = strong if any(v == strong for v in near) else 0

v = np.float32(1) - grey if inverse else grey
v = np.clip(np.nan_to_num(v, nan=0.0), 0, 1)
out = (v * np.float32(255)).astype(np.float32).astype(np.uint8)
open(out_path, "wb").write(np.repeat(out[:, :, None], 3, axis=2).tobytes())
