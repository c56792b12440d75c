"""Name and shape listings of the UNet trees (1.x, 2.x, XL, SVD), of the
ControlNet trees (1.x, XL), of the full VAE and of the video model's VAE, from the torch rendition built on the meta device: one line per tensor,
"<tree> <name> <sizes in torch order>"."""

import sys

import ldm_torch
import video_torch

ldm_torch.DEV = "meta"
lines = []
for version in ("1.x", "2.x", "XL"):
    for name, p in ldm_torch.UNet(version).state_dict().items():
        lines.append("%s model.diffusion_model.%s %s" % (version, name, " ".join(map(str, p.shape))))
for version in ("1.x", "XL"):
    for name, p in ldm_torch.ControlNet(version).state_dict().items():
        lines.append("cn-%s %s %s" % (version, name, " ".join(map(str, p.shape))))
for name, p in video_torch.svd_unet().state_dict().items():
    lines.append("SVD model.diffusion_model.%s %s" % (name, " ".join(map(str, p.shape))))
for part, module in (("encoder", ldm_torch.Encoder()), ("decoder", video_torch.svd_vae_decoder())):
    for name, p in module.state_dict().items():
        lines.append("svd-vae first_stage_model.%s.%s %s" % (part, name, " ".join(map(str, p.shape))))
for name, p in ldm_torch.VAE().state_dict().items():
    lines.append("vae first_stage_model.%s %s" % (name, " ".join(map(str, p.shape))))
with open(sys.argv[1], "w") as f:
    f.write("\n".join(lines) + "\n")
