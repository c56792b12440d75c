"""A torch rendering of the projector's encoder graph, the oracle that the
library's encodes are compared with.

It is written from the graph's description, not from the library: patch
convolution, class row and position rows, pre-norm, L - 1 of the L
transformer blocks (the file's "ffn_down" first, "ffn_up" second), the class
row dropped, then the MLP, MLP-normed, LDP or LDPv2 projector (the LDP kinds
on the 24 x 24 patch grid, with torch's own depthwise convolution, pooling
and hard activations). What the library computes
in half precision is modelled: the patch convolution's patches and kernel,
the activations of some products with half-precision weights, and the GELU,
quick-GELU and soft-max exponential tables (shared with the image stack's
oracles).

    encode(weights, types, hp, image) -> rows [N, E] float32

weights: tensor name -> float32 numpy array in numpy order (reversed ne);
types: tensor name -> stored type ("f32", "f16"); hp: dict with image_size,
patch_size, hidden, n_head, n_layer, eps, use_gelu, kind ("mlp",
"mlp_normed", "ldp" or "ldpv2"); image: float32 [S, S, 3], pixel (x, y) channel c at
[y, x, c].
"""

import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "image", "oracles"))
import act_tables  # noqa: E402

torch.set_grad_enabled(False)


def _t(a):
    return torch.from_numpy(np.ascontiguousarray(a, dtype=np.float32))


def _product(x, w, wtype):
    """x [.., K] times the weight w [M, K]. Half-precision weights take
    single-precision activations in the blocked multiply, which serves rows
    of a multiple of 8, and half-rounded ones in the dot-product path
    otherwise."""
    if wtype == "f16" and x.shape[-1] % 8 != 0:
        x = x.half()
    return (x.double() @ w.double().T).float()


def _norm(x, w, b, eps):
    mean = x.double().mean(-1, keepdim=True)
    var = ((x.double() - mean) ** 2).mean(-1, keepdim=True)
    y = ((x.double() - mean) / torch.sqrt(var + eps)).float()
    return y * w + b


def _depthwise(g, kernel, stride):
    """g [C, H, W], kernel [C, 1, 3, 3]; the library takes both through half
    precision (image-to-columns and the kernel's stored type)."""
    C = g.shape[0]
    out = torch.nn.functional.conv2d(g[None].half().double(), kernel.half().double(), stride=stride, padding=1,
                                     groups=C)
    return out[0].float()


def _channel_norm(g, w, b, eps):
    """The normalisation over channels of every pixel of g [C, H, W]."""
    return _norm(g.permute(1, 2, 0), w, b, eps).permute(2, 0, 1)


def _ldp(W, types, kind, rows, eps):
    F = torch.nn.functional
    lin = lambda x, name: _product(x, W[name + ".weight"], types[name + ".weight"]) + W[name + ".bias"]
    a, b = ("mm.model.mlp.1", "mm.model.mlp.3") if kind == "ldp" else ("mm.model.mlp.0", "mm.model.mlp.2")
    t = lin(act_tables.gelu(lin(rows, a)), b)        # [576, C]
    C = t.shape[1]
    g = t.T.reshape(C, 24, 24)                        # [C, y, x]
    if kind == "ldpv2":
        pooled = F.avg_pool2d(g[None], 2, 2)[0]       # [C, 12, 12]
        cur = _depthwise(pooled, W["mm.model.peg.0.weight"], 1) + W["mm.model.peg.0.bias"][:, None, None]
        cur = cur + pooled
        return cur.reshape(C, 144).T

    def block(g, k, stride, residual):
        p = "mm.model.mb_block.%d.block." % k
        cur = _depthwise(g, W[p + "0.0.weight"], stride)
        cur = _channel_norm(cur, W[p + "0.1.weight"], W[p + "0.1.bias"], eps)
        hw = F.hardswish(cur)
        se = F.avg_pool2d(hw[None], hw.shape[1:])[0, :, 0, 0]
        se = F.relu(lin(se, p + "1.fc1"))
        se = F.hardsigmoid(lin(se, p + "1.fc2"))
        cur = hw * se[:, None, None]
        h, w = cur.shape[1:]
        cur = _product(cur.reshape(C, h * w).T, W[p + "2.0.weight"], types[p + "2.0.weight"])  # [h*w, C]
        cur = _norm(cur, W[p + "2.1.weight"], W[p + "2.1.bias"], eps)
        if not residual:
            return cur
        return g + cur.T.reshape(C, h, w)

    g = block(g, 1, 1, True)
    return block(g, 2, 2, False)                      # [144, C]


def encode(weights, types, hp, image):
    W = {k: _t(v) for k, v in weights.items()}
    S, P, D, H = hp["image_size"], hp["patch_size"], hp["hidden"], hp["n_head"]
    n = S // P
    N = n * n
    d = D // H
    eps = hp["eps"]

    lin = lambda x, name: _product(x, W[name + ".weight"], types[name + ".weight"]) + W[name + ".bias"]
    ln = lambda x, name: _norm(x, W[name + ".weight"], W[name + ".bias"], eps)

    # patches through half precision, as the image-to-columns step stores them
    img = _t(image).permute(2, 0, 1)[None]  # [1, 3, S, S]
    kernel = W["v.patch_embd.weight"]       # [D, 3, P, P]
    conv = torch.nn.functional.conv2d(img.half().double(), kernel.half().double(), stride=P).float()
    patches = conv[0, :, :n, :n].reshape(D, N).T  # raster order of the patches

    x = torch.cat([W["v.class_embd"][None], patches]) + W["v.position_embd.weight"][: N + 1]
    x = ln(x, "v.pre_ln")

    act = act_tables.gelu if hp["use_gelu"] else act_tables.gelu_quick
    scale = np.float32(1.0) / np.float32(math.sqrt(np.float32(d)))
    for i in range(hp["n_layer"] - 1):
        p = "v.blk.%d." % i
        h = ln(x, p + "ln1")
        q = (lin(h, p + "attn_q") * float(scale)).view(N + 1, H, d).transpose(0, 1)
        k = lin(h, p + "attn_k").view(N + 1, H, d).transpose(0, 1)
        v = lin(h, p + "attn_v").view(N + 1, H, d).transpose(0, 1)
        a = act_tables.softmax_rows((q.double() @ k.double().transpose(1, 2)).float())
        a = (a.double() @ v.double()).float().transpose(0, 1).reshape(N + 1, D)
        x2 = lin(a, p + "attn_out") + x
        h = ln(x2, p + "ln2")
        h = lin(act(lin(h, p + "ffn_down")), p + "ffn_up")
        x = x2 + h

    rows = x[1:]
    if hp["kind"] in ("ldp", "ldpv2"):
        return _ldp(W, types, hp["kind"], rows, eps).numpy().astype(np.float32)
    cur = lin(rows, "mm.0")
    if hp["kind"] == "mlp":
        out = lin(act_tables.gelu(cur), "mm.2")
    else:
        cur = act_tables.gelu(ln(cur, "mm.1"))
        out = ln(lin(cur, "mm.3"), "mm.4")
    return out.numpy().astype(np.float32)
