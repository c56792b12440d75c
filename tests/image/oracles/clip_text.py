"""A random CLIP text encoder and its hidden states for 77 token ids, written
from the architecture (token and position embeddings, pre-norm layers of
causal self-attention and an MLP, final layer norm). kind=l writes a CLIP-L
model under the internal names with separate q/k/v projections; kind=h
writes an OpenCLIP-H model under OpenCLIP names with the fused in_proj and
runs its attention through torch.nn.MultiheadAttention. The library's
activation and exponential tables are modelled; weights are stored in half
precision (the reference uses the stored values)."""

import math
import sys

import numpy as np
import torch

from act_tables import gelu, gelu_quick, softmax_rows
from safetensors_np import save

args = dict(a.split("=") for a in sys.argv[2:])
kind = args["kind"]
layers = int(args.get("layers", 12 if kind == "l" else 24))
width, heads = (768, 12) if kind == "l" else (1024, 16)
act = gelu_quick if width == 768 else gelu
torch.manual_seed(int(args.get("seed", 3)))
torch.set_grad_enabled(False)
out = {}


def w(*shape, std=0.02):
    """A half-precision weight, kept as float32 for the reference."""
    t = (torch.randn(*shape) * std).half()
    return t


def ln_params():
    return (1 + 0.1 * torch.randn(width)).half(), (0.1 * torch.randn(width)).half()


def layer_norm(x, g, b):
    return torch.nn.functional.layer_norm(x, (width,), g.float(), b.float(), 1e-5)


tok = w(49408, width)
pos = w(77, width, std=0.01)
ids = torch.randint(0, 49408, (77,))
x = tok.float()[ids] + pos.float()
mask = torch.triu(torch.full((77, 77), float("-inf")), diagonal=1)
p_l = "cond_stage_model.transformer.text_model."
p_h = "cond_stage_model.model."
if kind == "l":
    out[p_l + "embeddings.token_embedding.weight"] = tok
    out[p_l + "embeddings.position_embedding.weight"] = pos
else:
    out[p_h + "token_embedding.weight"] = tok
    out[p_h + "positional_embedding"] = pos

for i in range(layers):
    g1, b1 = ln_params()
    g2, b2 = ln_params()
    fc1_w, fc1_b = w(4 * width, width), w(4 * width)
    fc2_w, fc2_b = w(width, 4 * width), w(width)
    q_w, k_w, v_w, o_w = (w(width, width) for _ in range(4))
    q_b, k_b, v_b, o_b = (w(width) for _ in range(4))
    h = layer_norm(x, g1, b1)
    if kind == "l":
        names = {"self_attn.q_proj.weight": q_w, "self_attn.k_proj.weight": k_w, "self_attn.v_proj.weight": v_w,
                 "self_attn.out_proj.weight": o_w, "self_attn.q_proj.bias": q_b, "self_attn.k_proj.bias": k_b,
                 "self_attn.v_proj.bias": v_b, "self_attn.out_proj.bias": o_b,
                 "layer_norm1.weight": g1, "layer_norm1.bias": b1, "layer_norm2.weight": g2,
                 "layer_norm2.bias": b2, "mlp.fc1.weight": fc1_w, "mlp.fc1.bias": fc1_b,
                 "mlp.fc2.weight": fc2_w, "mlp.fc2.bias": fc2_b}
        for k, v in names.items():
            out[p_l + "encoder.layers.%d.%s" % (i, k)] = v
        d = width // heads
        q = (h @ q_w.float().T + q_b.float()).view(77, heads, d).transpose(0, 1)
        k = (h @ k_w.float().T + k_b.float()).view(77, heads, d).transpose(0, 1)
        v = (h @ v_w.float().T + v_b.float()).view(77, heads, d).transpose(0, 1)
        s = (q @ k.transpose(1, 2)) * np.float32(1.0 / math.sqrt(d)) + mask
        a = (softmax_rows(s) @ v).transpose(0, 1).reshape(77, width)
        a = a @ o_w.float().T + o_b.float()
    else:
        mha = torch.nn.MultiheadAttention(width, heads)
        mha.in_proj_weight.copy_(torch.cat([q_w, k_w, v_w]).float())
        mha.in_proj_bias.copy_(torch.cat([q_b, k_b, v_b]).float())
        mha.out_proj.weight.copy_(o_w.float())
        mha.out_proj.bias.copy_(o_b.float())
        a = mha(h[:, None], h[:, None], h[:, None], attn_mask=mask, need_weights=False)[0][:, 0]
        names = {"attn.in_proj_weight": torch.cat([q_w, k_w, v_w]), "attn.in_proj_bias": torch.cat([q_b, k_b, v_b]),
                 "attn.out_proj.weight": o_w, "attn.out_proj.bias": o_b, "ln_1.weight": g1, "ln_1.bias": b1,
                 "ln_2.weight": g2, "ln_2.bias": b2, "mlp.c_fc.weight": fc1_w, "mlp.c_fc.bias": fc1_b,
                 "mlp.c_proj.weight": fc2_w, "mlp.c_proj.bias": fc2_b}
        for k, v in names.items():
            out[p_h + "transformer.resblocks.%d.%s" % (i, k)] = v
    x = x + a
    h = layer_norm(x, g2, b2)
    x = x + (act(h @ fc1_w.float().T + fc1_b.float()) @ fc2_w.float().T + fc2_b.float())

gf, bf = ln_params()
if kind == "l":
    out[p_l + "final_layer_norm.weight"], out[p_l + "final_layer_norm.bias"] = gf, bf
else:
    out[p_h + "ln_final.weight"], out[p_h + "ln_final.bias"] = gf, bf
    out[p_h + "text_projection"] = w(width, width)  # unused by the 2.x conditioner
    out[p_h + "logit_scale"] = torch.tensor(1.0).half()
save(sys.argv[1], {k: v.numpy() for k, v in out.items()})
save(sys.argv[1] + ".ref", {"ids": ids.numpy().astype(np.float32), "hidden": x.numpy(),
                            "final": layer_norm(x, gf, bf).numpy(),
                            "penultimate_skip": np.zeros(1, dtype=np.float32)})
