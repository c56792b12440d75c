"""A random tiny autoencoder as two torch nn.Sequential stacks (names
"encoder.layers.N" and "decoder.layers.N"), convolution weights stored in
half precision and their inputs rounded to half as the library's im2col
does; the decode of two latents (one far beyond the soft clamp) and the
encode of a picture."""

import sys

import numpy as np
import torch
from torch import nn

import ldm_torch
from safetensors_np import save

torch.set_grad_enabled(False)
conv = lambda i, o, s=1, bias=True: ldm_torch.Conv(i, o, 3, stride=s, padding=1, bias=bias)


class Block(nn.Module):
    def __init__(self, n_in, n_out):
        super().__init__()
        self.conv = nn.Sequential(conv(n_in, n_out), nn.ReLU(), conv(n_out, n_out), nn.ReLU(), conv(n_out, n_out))
        self.skip = ldm_torch.Conv(n_in, n_out, 1, bias=False) if n_in != n_out else nn.Identity()

    def forward(self, x):
        return torch.relu(self.conv(x) + self.skip(x))


class Half(nn.Module):
    def __init__(self, *layers):
        super().__init__()
        self.layers = nn.Sequential(*layers)


up = lambda: nn.Upsample(scale_factor=2, mode="nearest")
encoder = Half(conv(3, 64), Block(64, 64),
               conv(64, 64, 2, False), Block(64, 64), Block(64, 64), Block(64, 64),
               conv(64, 64, 2, False), Block(64, 64), Block(64, 64), Block(64, 64),
               conv(64, 64, 2, False), Block(64, 64), Block(64, 64), Block(64, 64),
               conv(64, 4))
decoder = Half(conv(4, 64), nn.ReLU(), Block(64, 64), Block(64, 64), Block(64, 64),
               up(), conv(64, 64, bias=False), Block(64, 64), Block(64, 64), Block(64, 64),
               up(), conv(64, 64, bias=False), Block(64, 64), Block(64, 64), Block(64, 64),
               up(), conv(64, 64, bias=False), Block(64, 64),
               conv(64, 3))
for part in (encoder, decoder):
    ldm_torch.randomize(part, 21, std=0.2)


def decode(z):
    return decoder.layers(torch.tanh(z / 3) * 3)


g = torch.Generator().manual_seed(3)
z = torch.randn(1, 4, 4, 6, generator=g)
z30 = torch.full((1, 4, 2, 2), 30.0)
img = torch.rand(1, 3, 32, 48, generator=g)
weights = {**ldm_torch.state(encoder, "encoder."), **ldm_torch.state(decoder, "decoder.")}
save(sys.argv[1], {k: v.astype(np.float16) if v.ndim == 4 else v for k, v in weights.items()})
save(sys.argv[1] + ".ref", {"z": z.numpy(), "decoded": decode(z).numpy(), "z30": z30.numpy(),
                            "decoded30": decode(z30).numpy(), "image": img.numpy(),
                            "encoded": encoder.layers(img).numpy()})
