"""An independent torch rendition of the video blocks (residual block with a
temporal stage, spatio-temporal transformer, the VAE decoder's residual
block and output convolution), in torch's layouts: pictures [N, C, H, W]
with the N = B x T frames of the B clips consecutive, clips [B, C, T, H, W]
for the temporal layers. The library's numerics are modelled as in
ldm_torch (half-precision convolution inputs, activation tables)."""

import math

import numpy as np
import torch
from torch import nn

import ldm_torch
from ldm_torch import SiLU, gn, linear, ln


class Conv3(nn.Conv3d):
    """A k x 1 x 1 convolution over the frames, its input in half precision
    like the library's im2col."""

    def __init__(self, i, o, k):
        super().__init__(i, o, (k, 1, 1), padding=(k // 2, 0, 0), device=ldm_torch.DEV)

    def forward(self, x):
        return super().forward(x.half().float())


def to_clips(x, t):
    n, c, h, w = x.shape
    return x.reshape(n // t, t, c, h, w).permute(0, 2, 1, 3, 4)


def to_frames(x):
    b, c, t, h, w = x.shape
    return x.permute(0, 2, 1, 3, 4).reshape(b * t, c, h, w)


def sigmoid(m):
    return np.float32(1.0) / (np.exp(np.float32(-m)) + np.float32(1.0))


class TemporalResBlock(nn.Module):
    """The residual block over clips: group norms over channels, frames and
    pixels, k x 1 x 1 convolutions, and an embedding per frame when emb > 0."""

    def __init__(self, ch, emb, out, k=3):
        super().__init__()
        self.in_layers = nn.Sequential(gn(ch), SiLU(), Conv3(ch, out, k))
        self.emb_layers = nn.Sequential(SiLU(), linear(emb, out)) if emb else None
        self.out_layers = nn.Sequential(gn(out), SiLU(), ldm_torch.Drop(), Conv3(out, out, k))
        self.skip_connection = Conv3(ch, out, 1) if ch != out else None

    def forward(self, x, emb=None):
        h = self.in_layers(x)
        if self.emb_layers is not None:
            h = h + self.emb_layers(emb).permute(0, 2, 1)[:, :, :, None, None]  # emb [B, T, E]
        h = self.out_layers(h)
        return h + (self.skip_connection(x) if self.skip_connection is not None else x)


class AlphaBlender(nn.Module):
    def __init__(self):
        super().__init__()
        self.mix_factor = nn.Parameter(torch.zeros(1))

    def forward(self, spatial, temporal):
        a = float(sigmoid(self.mix_factor.item()))
        return spatial * a + temporal * (1 - a)


class VideoResBlock(ldm_torch.ResBlock):
    def __init__(self, ch, emb, out):
        super().__init__(ch, emb, out)
        self.time_stack = TemporalResBlock(out, emb, out)
        self.time_mixer = AlphaBlender()

    def forward(self, x, emb, t):
        x = super().forward(x, emb)
        spatial = to_clips(x, t)
        temporal = self.time_stack(spatial, emb.reshape(x.shape[0] // t, t, -1))
        return to_frames(self.time_mixer(spatial, temporal))


class VideoTransformerBlock(ldm_torch.BasicTransformerBlock):
    """The temporal transformer block: a feed-forward stage before it."""

    def __init__(self, dim, heads, dhead, cdim):
        super().__init__(dim, heads, dhead, cdim)
        self.norm_in = ln(dim)
        self.ff_in = ldm_torch.FeedForward(dim)

    def forward(self, x, ctx):
        return super().forward(self.ff_in(self.norm_in(x)) + x, ctx)


def timestep_embedding(t, dim, period=10000):
    half = dim // 2
    freqs = torch.exp(-math.log(period) * torch.arange(half, dtype=torch.float32) / half)
    args = t[:, None].float() * freqs[None]
    return torch.cat([torch.cos(args), torch.sin(args)], dim=-1)


class SpatialVideoTransformer(ldm_torch.SpatialTransformer):
    def __init__(self, ch, heads, dhead, cdim):
        super().__init__(ch, heads, dhead, 1, cdim)
        self.time_stack = nn.ModuleList([VideoTransformerBlock(ch, heads, dhead, cdim)])
        self.time_pos_embed = nn.Sequential(linear(ch, 4 * ch), SiLU(), linear(4 * ch, ch))
        self.time_mixer = AlphaBlender()

    def forward(self, x, ctx, t):
        n, c, h, w = x.shape
        assert n == t
        y = self.proj_in(self.norm(x)).permute(0, 2, 3, 1).reshape(n, h * w, -1)
        emb = self.time_pos_embed(timestep_embedding(torch.arange(t), c))  # [T, C]
        # every pixel's frames attend to the first frame's context
        time_ctx = ctx[:1].expand(h * w, -1, -1)
        y = self.transformer_blocks[0](y, ctx)
        mix = y + emb[:, None, :]
        mix = mix.reshape(1, t, h * w, c).permute(0, 2, 1, 3).reshape(h * w, t, c)
        mix = self.time_stack[0](mix, time_ctx)
        mix = mix.reshape(1, h * w, t, c).permute(0, 2, 1, 3).reshape(t, h * w, c)
        y = self.time_mixer(y, mix)
        y = y.reshape(n, h, w, -1).permute(0, 3, 1, 2)
        return self.proj_out(y) + x


class VideoResnetBlock(ldm_torch.ResnetBlock):
    def __init__(self, i, o, k=3):
        super().__init__(i, o)
        self.time_stack = TemporalResBlock(o, 0, o, k)
        self.mix_factor = nn.Parameter(torch.zeros(1))

    def forward(self, x):
        x = super().forward(x)
        spatial = to_clips(x, x.shape[0])
        a = float(sigmoid(self.mix_factor.item()))
        return to_frames(self.time_stack(spatial) * a + spatial * (1 - a))


class AE3DConv(ldm_torch.Conv):
    def __init__(self, i, o, k=3):
        super().__init__(i, o, 3, padding=1, device=ldm_torch.DEV)
        self.time_mix_conv = Conv3(o, o, k)

    def forward(self, x):
        x = super().forward(x)
        return to_frames(self.time_mix_conv(to_clips(x, x.shape[0])))


def svd_unet():
    """The video model's UNet: the UNet tree with the video blocks."""
    return ldm_torch.UNet("SVD", cin=8, make_res=VideoResBlock,
                          make_st=lambda ch, heads, dhead, depth, cdim: SpatialVideoTransformer(ch, heads, dhead, cdim))


def svd_vae_decoder():
    return ldm_torch.Decoder(resnet=VideoResnetBlock, conv_out=AE3DConv)
