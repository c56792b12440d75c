"""sdcli reads its pictures as the library decodes them: the edge map of a
JPEG equals the edge map of a PNG holding Pillow's decode of that JPEG, a
PNG's edge map has its size, and a GIF is refused.

Usage: sdcli_pictures_check.py SDCLI"""

import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image


def canny(sdcli, src, dst):
    return subprocess.run([sdcli, "canny", src, dst], capture_output=True, text=True)


def main():
    sdcli = sys.argv[1]
    y, x = np.mgrid[0:40, 0:56]
    rgb = np.stack([(x * 5) % 256, (y * 6) % 256, ((x // 8 + y // 8) % 2) * 255], axis=-1).astype(np.uint8)
    with tempfile.TemporaryDirectory() as d:
        def path(name):
            return os.path.join(d, name)

        Image.fromarray(rgb, "RGB").save(path("in.jpg"), quality=80)
        Image.fromarray(np.asarray(Image.open(path("in.jpg")).convert("RGB")), "RGB").save(path("pil.png"))
        Image.fromarray(rgb, "RGB").save(path("in.gif"))
        for src, dst in (("in.jpg", "jpg-edges.png"), ("pil.png", "pil-edges.png")):
            r = canny(sdcli, path(src), path(dst))
            assert r.returncode == 0, (src, r.stderr)
        edges = np.asarray(Image.open(path("jpg-edges.png")).convert("RGB"))
        assert edges.shape == (40, 56, 3), edges.shape
        assert (edges == np.asarray(Image.open(path("pil-edges.png")).convert("RGB"))).all()
        r = canny(sdcli, path("in.gif"), path("gif-edges.png"))
        assert r.returncode == 1 and "sdcli: cannot read" in r.stderr, (r.returncode, r.stderr)
        assert not os.path.exists(path("gif-edges.png"))
    print("sdcli pictures: JPEG as Pillow decodes it, GIF refused")


if __name__ == "__main__":
    main()
