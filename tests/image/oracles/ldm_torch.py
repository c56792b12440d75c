"""An independent torch rendition of the latent-diffusion UNet and VAE, written
from their architecture tables (CompVis layout and names), with the tensor
library's numerics modelled where they change results: convolution weights
and their inputs in half precision (the im2col patches), SiLU, GELU and the
soft-max exponential from half-precision tables, group norms with eps 1e-6.
Layers take device= so that name and shape listings can be made on the meta
device without memory. With NATIVE set the modelling is off and torch's own
operations run (for speed comparisons)."""

import math

import numpy as np
import torch
from torch import nn

import act_tables

DEV = "cpu"
NATIVE = False
# The parameters' type at construction (None: torch's default); see
# widen_while_running.
DTYPE = None


def silu(x):
    return nn.functional.silu(x) if NATIVE else act_tables.silu(x)


def gelu(x):
    return nn.functional.gelu(x, approximate="tanh") if NATIVE else act_tables.gelu(x)


def softmax_rows(s):
    return s.softmax(dim=-1) if NATIVE else act_tables.softmax_rows(s)


class Conv(nn.Conv2d):
    """A convolution whose patches are half precision, like the library's."""

    def forward(self, x):
        return super().forward(x if NATIVE else x.half().float())


def conv(i, o, k, s=1, p=0):
    return Conv(i, o, k, stride=s, padding=p, device=DEV, dtype=DTYPE)


def linear(i, o, bias=True):
    return nn.Linear(i, o, bias=bias, device=DEV, dtype=DTYPE)


def gn(c):
    return nn.GroupNorm(32, c, eps=1e-6, device=DEV, dtype=DTYPE)


def ln(c):
    return nn.LayerNorm(c, eps=1e-5, device=DEV, dtype=DTYPE)


class SiLU(nn.Module):
    def forward(self, x):
        return silu(x)


class Drop(nn.Module):
    """The unused dropout slot that shifts the indices of the names."""

    def forward(self, x):
        return x


class ResBlock(nn.Module):
    def __init__(self, ch, emb, out):
        super().__init__()
        self.in_layers = nn.Sequential(gn(ch), SiLU(), conv(ch, out, 3, 1, 1))
        self.emb_layers = nn.Sequential(SiLU(), linear(emb, out))
        self.out_layers = nn.Sequential(gn(out), SiLU(), Drop(), conv(out, out, 3, 1, 1))
        self.skip_connection = conv(ch, out, 1) if ch != out else None

    def forward(self, x, emb):
        h = self.in_layers(x)
        h = h + self.emb_layers(emb)[:, :, None, None]
        h = self.out_layers(h)
        return h + (self.skip_connection(x) if self.skip_connection is not None else x)


class GEGLU(nn.Module):
    def __init__(self, dim_in, dim_out):
        super().__init__()
        self.proj = linear(dim_in, dim_out * 2)

    def forward(self, x):
        a, g = self.proj(x).chunk(2, dim=-1)
        return a * gelu(g)


class FeedForward(nn.Module):
    def __init__(self, dim, mult=4):
        super().__init__()
        self.net = nn.Sequential(GEGLU(dim, dim * mult), Drop(), linear(dim * mult, dim))

    def forward(self, x):
        return self.net(x)


class CrossAttention(nn.Module):
    def __init__(self, qdim, cdim, heads, dhead):
        super().__init__()
        inner = heads * dhead
        self.heads, self.dhead = heads, dhead
        self.to_q, self.to_k, self.to_v = linear(qdim, inner, False), linear(cdim, inner, False), linear(cdim, inner, False)
        self.to_out = nn.Sequential(linear(inner, qdim), Drop())

    def forward(self, x, ctx):
        b, t, _ = x.shape
        split = lambda y: y.view(b, y.shape[1], self.heads, self.dhead).transpose(1, 2)
        q, k, v = split(self.to_q(x)), split(self.to_k(ctx)), split(self.to_v(ctx))
        s = (q @ k.transpose(-1, -2)) * np.float32(1.0 / math.sqrt(self.dhead))
        o = (softmax_rows(s) @ v).transpose(1, 2).reshape(b, t, self.heads * self.dhead)
        return self.to_out(o)


class BasicTransformerBlock(nn.Module):
    def __init__(self, dim, heads, dhead, cdim):
        super().__init__()
        self.attn1 = CrossAttention(dim, dim, heads, dhead)
        self.ff = FeedForward(dim)
        self.attn2 = CrossAttention(dim, cdim, heads, dhead)
        self.norm1, self.norm2, self.norm3 = ln(dim), ln(dim), ln(dim)

    def forward(self, x, ctx):
        x = self.attn1(self.norm1(x), self.norm1(x)) + x
        x = self.attn2(self.norm2(x), ctx) + x
        return self.ff(self.norm3(x)) + x


class SpatialTransformer(nn.Module):
    def __init__(self, ch, heads, dhead, depth, cdim):
        super().__init__()
        inner = heads * dhead
        self.norm = gn(ch)
        self.proj_in = conv(ch, inner, 1)
        self.transformer_blocks = nn.ModuleList([BasicTransformerBlock(inner, heads, dhead, cdim) for _ in range(depth)])
        self.proj_out = conv(inner, ch, 1)

    def forward(self, x, ctx):
        b, c, h, w = x.shape
        y = self.proj_in(self.norm(x))
        y = y.permute(0, 2, 3, 1).reshape(b, h * w, -1)
        for blk in self.transformer_blocks:
            y = blk(y, ctx)
        y = y.reshape(b, h, w, -1).permute(0, 3, 1, 2)
        return self.proj_out(y) + x


class Downsample(nn.Module):
    def __init__(self, ch):
        super().__init__()
        self.op = conv(ch, ch, 3, 2, 1)

    def forward(self, x):
        return self.op(x)


class Upsample(nn.Module):
    def __init__(self, ch):
        super().__init__()
        self.conv = conv(ch, ch, 3, 1, 1)

    def forward(self, x):
        return self.conv(nn.functional.interpolate(x, scale_factor=2, mode="nearest"))


class Step(nn.ModuleList):
    """One numbered UNet block: residual, transformer and resampling layers."""

    def forward(self, x, emb, ctx):
        for layer in self:
            if isinstance(layer, ResBlock):
                x = layer(x, emb)
            elif isinstance(layer, SpatialTransformer):
                x = layer(x, ctx)
            else:
                x = layer(x)
        return x


CONFIGS = {
    "1.x": dict(attn=(4, 2, 1), mult=(1, 2, 4, 4), depth=(1, 1, 1, 1), heads=8, head_ch=-1, ctx=768, adm=None),
    "2.x": dict(attn=(4, 2, 1), mult=(1, 2, 4, 4), depth=(1, 1, 1, 1), heads=-1, head_ch=64, ctx=1024, adm=None),
    "XL": dict(attn=(4, 2), mult=(1, 2, 4), depth=(1, 2, 10), heads=-1, head_ch=64, ctx=2048, adm=2816),
    # Small networks for the tests of the ControlNet and the video model.
    "SVD": dict(attn=(4, 2, 1), mult=(1, 2, 4, 4), depth=(1, 1, 1, 1), heads=-1, head_ch=64, ctx=1024, adm=768),
    "tiny": dict(attn=(1, 2), mult=(1, 2), depth=(1, 1), heads=2, head_ch=-1, ctx=24, adm=None),
}


def time_embedding(module, t):
    half = module.mc // 2
    freqs = torch.exp(-math.log(10000) * torch.arange(half, dtype=torch.float32) / half)
    args = t[:, None].float() * freqs[None]
    return module.time_embed(torch.cat([torch.cos(args), torch.sin(args)], dim=-1))


def heads_of(cfg):
    if cfg["head_ch"] == -1:
        return lambda ch: (cfg["heads"], ch // cfg["heads"])
    return lambda ch: (ch // cfg["head_ch"], cfg["head_ch"])


def encoder_half(module, cfg, mc, ted, res, cin, each_block=lambda ch: None, make_res=None, make_st=None):
    """The time and label embeddings, the input blocks and the middle block
    of a UNet on module (under the UNet's names); each_block(ch) runs after
    every input block is made; make_res(ch, emb, out) and make_st(ch, heads,
    head width, depth, context) make the residual blocks and transformers.
    Returns the skip channel counts, the final downsampling factor and the
    residual block and transformer makers."""
    heads = heads_of(cfg)
    make_st = make_st or SpatialTransformer
    make_res = make_res or ResBlock
    st = lambda ch, d: make_st(ch, *heads(ch), d, cfg["ctx"])
    module.mc = mc
    module.time_embed = nn.Sequential(linear(mc, ted), SiLU(), linear(ted, ted))
    if cfg["adm"]:
        module.label_emb = nn.Sequential(nn.Sequential(linear(cfg["adm"], ted), SiLU(), linear(ted, ted)))
    else:
        module.label_emb = None
    module.input_blocks = nn.ModuleList([Step([conv(cin, mc, 3, 1, 1)])])
    each_block(mc)
    chans, ch, ds = [mc], mc, 1
    for i, m in enumerate(cfg["mult"]):
        for _ in range(res):
            layers = [make_res(ch, ted, m * mc)]
            ch = m * mc
            if ds in cfg["attn"]:
                layers.append(st(ch, cfg["depth"][i]))
            module.input_blocks.append(Step(layers))
            chans.append(ch)
            each_block(ch)
        if i != len(cfg["mult"]) - 1:
            module.input_blocks.append(Step([Downsample(ch)]))
            chans.append(ch)
            each_block(ch)
            ds *= 2
    module.middle_block = Step([make_res(ch, ted, ch), st(ch, cfg["depth"][-1]), make_res(ch, ted, ch)])
    return chans, ds, make_res, st


class UNet(nn.Module):
    def __init__(self, version, mc=320, ted=1280, res=2, cin=4, cout=4, make_res=None, make_st=None):
        super().__init__()
        cfg = CONFIGS[version]
        chans, ds, make_res, st = encoder_half(self, cfg, mc, ted, res, cin, make_res=make_res, make_st=make_st)
        ch = chans[-1]
        self.output_blocks = nn.ModuleList()
        for i, m in list(enumerate(cfg["mult"]))[::-1]:
            for j in range(res + 1):
                layers = [make_res(ch + chans.pop(), ted, m * mc)]
                ch = m * mc
                if ds in cfg["attn"]:
                    layers.append(st(ch, cfg["depth"][i]))
                if i > 0 and j == res:
                    layers.append(Upsample(ch))
                    ds //= 2
                self.output_blocks.append(Step(layers))
        self.out = nn.Sequential(gn(ch), SiLU(), conv(mc, cout, 3, 1, 1))

    def forward(self, x, t, ctx, y=None, controls=None, strength=1.0):
        """controls: a ControlNet's residuals, the last for the middle block
        and entry k for the k-th skip, each scaled by strength."""
        emb = time_embedding(self, t)
        if y is not None:
            emb = emb + self.label_emb(y)
        hs, h = [], x
        for blk in self.input_blocks:
            h = blk(h, emb, ctx)
            hs.append(h)
        h = self.middle_block(h, emb, ctx)
        if controls:
            h = h + controls[-1] * strength
        for blk in self.output_blocks:
            s = hs.pop()
            if controls:
                s = s + controls[len(hs)] * strength
            h = blk(torch.cat([h, s], dim=1), emb, ctx)
        return self.out(h)


class ControlNet(nn.Module):
    """The UNet's input half and middle block with the hint stack (eight
    convolutions, SiLU between them) added after the first block, and a 1x1
    convolution after every input block and after the middle block."""

    def __init__(self, version, mc=320, ted=1280, res=2, cin=4, hint=3):
        super().__init__()
        self.zero_convs = nn.ModuleList()
        chans, _, _, _ = encoder_half(self, CONFIGS[version], mc, ted, res, cin,
                                   lambda ch: self.zero_convs.append(nn.Sequential(conv(ch, ch, 1))))
        hint_layers = []
        for i, (a, b, s) in enumerate([(hint, 16, 1), (16, 16, 1), (16, 32, 2), (32, 32, 1), (32, 96, 2),
                                       (96, 96, 1), (96, 256, 2), (256, mc, 1)]):
            if i:
                hint_layers.append(SiLU())
            hint_layers.append(conv(a, b, 3, s, 1))
        self.input_hint_block = nn.Sequential(*hint_layers)
        self.middle_block_out = nn.Sequential(conv(chans[-1], chans[-1], 1))

    def forward(self, x, hint, t, ctx, y=None):
        """The hint features, then the residual of every input block and of
        the middle block."""
        emb = time_embedding(self, t)
        if y is not None:
            emb = emb + self.label_emb(y)
        guided = self.input_hint_block(hint)
        outs, h = [guided], x
        for i, (blk, zero) in enumerate(zip(self.input_blocks, self.zero_convs)):
            h = blk(h, emb, ctx)
            if i == 0:
                h = h + guided
            outs.append(zero(h))
        outs.append(self.middle_block_out(self.middle_block(h, emb, ctx)))
        return outs


class ResnetBlock(nn.Module):
    def __init__(self, i, o):
        super().__init__()
        self.norm1, self.conv1 = gn(i), conv(i, o, 3, 1, 1)
        self.norm2, self.conv2 = gn(o), conv(o, o, 3, 1, 1)
        self.nin_shortcut = conv(i, o, 1) if i != o else None

    def forward(self, x):
        h = self.conv1(silu(self.norm1(x)))
        h = self.conv2(silu(self.norm2(h)))
        return h + (self.nin_shortcut(x) if self.nin_shortcut is not None else x)


class AttnBlock(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.norm = gn(c)
        self.q, self.k, self.v, self.proj_out = conv(c, c, 1), conv(c, c, 1), conv(c, c, 1), conv(c, c, 1)

    def forward(self, x):
        b, c, h, w = x.shape
        y = self.norm(x)
        q = self.q(y).reshape(b, c, h * w).transpose(1, 2)
        k = self.k(y).reshape(b, c, h * w)
        v = self.v(y).reshape(b, c, h * w)
        a = softmax_rows((q @ k) * np.float32(1.0 / math.sqrt(c)))  # [b, queries, keys]
        o = (v @ a.transpose(1, 2)).reshape(b, c, h, w)
        return self.proj_out(o) + x


class VaeDown(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.conv = conv(c, c, 3, 2, 0)

    def forward(self, x):
        return self.conv(nn.functional.pad(x, (0, 1, 0, 1)))


class Level(nn.Module):
    pass


class Encoder(nn.Module):
    def __init__(self, ch=128, mult=(1, 2, 4, 4), res=2, cin=3, z=4):
        super().__init__()
        self.conv_in = conv(cin, ch, 3, 1, 1)
        self.down = nn.ModuleList()
        bi = ch
        for i, m in enumerate(mult):
            lvl = Level()
            lvl.block = nn.ModuleList()
            for _ in range(res):
                lvl.block.append(ResnetBlock(bi, ch * m))
                bi = ch * m
            if i != len(mult) - 1:
                lvl.downsample = VaeDown(bi)
            self.down.append(lvl)
        self.mid = Level()
        self.mid.block_1, self.mid.attn_1, self.mid.block_2 = ResnetBlock(bi, bi), AttnBlock(bi), ResnetBlock(bi, bi)
        self.norm_out, self.conv_out = gn(bi), conv(bi, 2 * z, 3, 1, 1)

    def forward(self, x):
        h = self.conv_in(x)
        for lvl in self.down:
            for b in lvl.block:
                h = b(h)
            if hasattr(lvl, "downsample"):
                h = lvl.downsample(h)
        h = self.mid.block_2(self.mid.attn_1(self.mid.block_1(h)))
        return self.conv_out(silu(self.norm_out(h)))


class Decoder(nn.Module):
    def __init__(self, ch=128, mult=(1, 2, 4, 4), res=2, cout=3, z=4, resnet=None, conv_out=None):
        super().__init__()
        resnet = resnet or ResnetBlock
        bi = ch * mult[-1]
        self.conv_in = conv(z, bi, 3, 1, 1)
        self.mid = Level()
        self.mid.block_1, self.mid.attn_1, self.mid.block_2 = resnet(bi, bi), AttnBlock(bi), resnet(bi, bi)
        levels = [None] * len(mult)
        for i in reversed(range(len(mult))):
            lvl = Level()
            lvl.block = nn.ModuleList()
            for _ in range(res + 1):
                lvl.block.append(resnet(bi, ch * mult[i]))
                bi = ch * mult[i]
            if i != 0:
                lvl.upsample = Upsample(bi)
            levels[i] = lvl
        self.up = nn.ModuleList(levels)
        self.norm_out, self.conv_out = gn(bi), (conv_out or (lambda i, o: conv(i, o, 3, 1, 1)))(bi, cout)

    def forward(self, z):
        h = self.mid.block_2(self.mid.attn_1(self.mid.block_1(self.conv_in(z))))
        for lvl in reversed(self.up):
            for b in lvl.block:
                h = b(h)
            if hasattr(lvl, "upsample"):
                h = lvl.upsample(h)
        return self.conv_out(silu(self.norm_out(h)))


class VAE(nn.Module):
    def __init__(self, **kw):
        super().__init__()
        self.encoder, self.decoder = Encoder(**kw), Decoder(**kw)
        z = kw.get("z", 4)
        self.quant_conv, self.post_quant_conv = conv(2 * z, 2 * z, 1), conv(z, z, 1)

    def decode(self, z):
        return self.decoder(self.post_quant_conv(z))

    def encode(self, x):
        return self.quant_conv(self.encoder(x))


def randomize(module, seed, std=0.05):
    """Random weights: convolution weights rounded to half (their stored
    form); norms near identity."""
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in module.named_parameters():
            if isinstance(p, torch.Tensor) and p.device.type != "meta":
                if name.endswith("weight") and p.dim() == 1:
                    p.copy_(1 + 0.1 * torch.randn(p.shape, generator=g))
                else:
                    fan_in = p[0].numel() if p.dim() > 1 else 1
                    p.copy_(torch.randn(p.shape, generator=g) * min(std, 1.0 / math.sqrt(fan_in)))
        for m in module.modules():
            if isinstance(m, Conv):
                m.weight.copy_(m.weight.half().float())


def widen_while_running(module):
    """A model built with DTYPE torch.float16 keeps its (half-rounded)
    parameters in half, at half the memory of a full-size model in float;
    each layer widens its own to float while it runs, so that it computes
    as the model stored in float does."""
    def widen(m, args):
        for p in m.parameters(recurse=False):
            p.data = p.data.float()

    def narrow(m, args, out):
        for p in m.parameters(recurse=False):
            p.data = p.data.half()

    for m in module.modules():
        if next(m.parameters(recurse=False), None) is not None:
            m.register_forward_pre_hook(widen)
            m.register_forward_hook(narrow)


def state(module, prefix):
    return {prefix + k: v.detach().numpy() for k, v in module.state_dict().items()}
