"""The tiled processing of an image, written from its description: tiles of
tile_size stepping by tile_size - overlap, the last of a row or column moved
back to the edge, and the left (else top) band of each tile blended linearly
with what is already in the output. The tile function is the test's: each
output tile is the nearest-neighbour upscale of its input tile times
(1 + 0.25 * call number)."""

import sys

import numpy as np

from safetensors_np import load, save

args = dict(a.split("=") for a in sys.argv[2:])
tile, factor, scale = int(args["tile"]), float(args["factor"]), int(args["scale"])
x = load(args["input"])["input"][0]  # [C, H, W]
c, h, w = x.shape
out = np.zeros((c, h * scale, w * scale), dtype=np.float32)
overlap = int(np.float32(tile) * np.float32(factor))
step = tile - overlap
calls = 0
y, last_y = 0, False
while y < h and not last_y:
    if y + tile >= h:
        y, last_y = h - tile, True
    xx, last_x = 0, False
    while xx < w and not last_x:
        if xx + tile >= w:
            xx, last_x = w - tile, True
        calls += 1
        t = x[:, y:y + tile, xx:xx + tile].repeat(scale, axis=1).repeat(scale, axis=2)
        t = (t * np.float32(1 + 0.25 * calls)).astype(np.float32)
        X, Y, B = xx * scale, y * scale, overlap * scale
        for j in range(t.shape[1]):
            for i in range(t.shape[2]):
                v = t[:, j, i]
                if B > 0:
                    old = out[:, Y + j, X + i]
                    if X > 0 and i < B:
                        v = old + (v - old) * np.float32(np.float32(i) / np.float32(B))
                    elif Y > 0 and j < B:
                        v = old + (v - old) * np.float32(np.float32(j) / np.float32(B))
                out[:, Y + j, X + i] = v
        xx += step
    y += step
save(sys.argv[1], {"output": out[None], "calls": np.array([calls], dtype=np.float32)})
