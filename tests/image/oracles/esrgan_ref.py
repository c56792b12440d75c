"""A torch RRDBNet (the ESRGAN generator, written from its architecture:
residual dense blocks of five 3x3 convolutions over the concatenated
features, three per RRDB, nearest-neighbour x2 upsampling twice) with random
weights, and its output on one RGB tile. The library's numerics are
modelled: convolution weights and their im2col patches are half precision.

    esrgan_ref.py OUT [blocks=6] [feat=64] [grow=32] [size=128] [seed=1]

OUT holds the weights under the upscaler's names (F16 kernels, F32 biases),
OUT.ref the input "x" [1, 3, size, size] in [0, 1] and the output "y" (not
written for size=0)."""

import sys

import numpy as np
import torch
from torch import nn
from torch.nn import functional as F

from safetensors_np import save

torch.set_grad_enabled(False)
args = dict(a.split("=") for a in sys.argv[2:])
BLOCKS = int(args.get("blocks", 6))
FEAT = int(args.get("feat", 64))
GROW = int(args.get("grow", 32))
SIZE = int(args.get("size", 128))
SEED = int(args.get("seed", 1))


class Conv(nn.Conv2d):
    def __init__(self, cin, cout):
        super().__init__(cin, cout, 3, padding=1)

    def forward(self, x):
        return super().forward(x.half().float())


def lrelu(x):
    return F.leaky_relu(x, 0.2)


class RDB(nn.Module):
    def __init__(self):
        super().__init__()
        for i in range(4):
            setattr(self, "conv%d" % (i + 1), Conv(FEAT + i * GROW, GROW))
        self.conv5 = Conv(FEAT + 4 * GROW, FEAT)

    def forward(self, x):
        feats = [x]
        for i in range(4):
            feats.append(lrelu(getattr(self, "conv%d" % (i + 1))(torch.cat(feats, 1))))
        return self.conv5(torch.cat(feats, 1)) * 0.2 + x


class RRDB(nn.Module):
    def __init__(self):
        super().__init__()
        self.rdb1, self.rdb2, self.rdb3 = RDB(), RDB(), RDB()

    def forward(self, x):
        return self.rdb3(self.rdb2(self.rdb1(x))) * 0.2 + x


class RRDBNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv_first = Conv(3, FEAT)
        self.body = nn.Sequential(*[RRDB() for _ in range(BLOCKS)])
        self.conv_body = Conv(FEAT, FEAT)
        self.conv_up1 = Conv(FEAT, FEAT)
        self.conv_up2 = Conv(FEAT, FEAT)
        self.conv_hr = Conv(FEAT, FEAT)
        self.conv_last = Conv(FEAT, 3)

    def forward(self, x):
        feat = self.conv_first(x)
        feat = feat + self.conv_body(self.body(feat))
        feat = lrelu(self.conv_up1(F.interpolate(feat, scale_factor=2, mode="nearest")))
        feat = lrelu(self.conv_up2(F.interpolate(feat, scale_factor=2, mode="nearest")))
        return self.conv_last(lrelu(self.conv_hr(feat)))


net = RRDBNet()
g = torch.Generator().manual_seed(SEED)
for name, p in net.named_parameters():
    if name.endswith("weight"):
        fan_in = p[0].numel()
        p.copy_((torch.randn(p.shape, generator=g) / fan_in ** 0.5).half().float())
    else:
        p.copy_(torch.randn(p.shape, generator=g) * 0.02)
# Outputs around the middle of [0, 1], so that most clamped bytes vary.
net.conv_last.weight.copy_((net.conv_last.weight * 0.25).half().float())
net.conv_last.bias.add_(0.5)

weights = {k: (v.numpy().astype(np.float16) if k.endswith("weight") else v.numpy())
           for k, v in net.state_dict().items()}
save(sys.argv[1], weights)
if SIZE > 0:
    x = torch.rand(1, 3, SIZE, SIZE, generator=g)
    save(sys.argv[1] + ".ref", {"x": x.numpy(), "y": net(x).numpy()})
