#!/usr/bin/env python3
"""One SD 1.x UNet evaluation in torch (single precision, native operations)
on the same shapes as bench-sd-unet: best of the rounds, in seconds.

    bench-sd-unet-torch.py THREADS SIDE ROUNDS"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "image", "oracles"))
import torch  # noqa: E402

import ldm_torch  # noqa: E402

threads, side, rounds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
torch.set_num_threads(threads)
torch.set_grad_enabled(False)
ldm_torch.NATIVE = True
unet = ldm_torch.UNet("1.x").eval()
x = torch.randn(1, 4, side, side)
t = torch.tensor([500.0])
ctx = torch.randn(1, 77, 768)
unet(x, t, ctx)
best = 1e30
for _ in range(rounds):
    t0 = time.perf_counter()
    unet(x, t, ctx)
    best = min(best, time.perf_counter() - t0)
print("%.3f" % best)
