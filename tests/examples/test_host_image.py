"""The command-line host's image mode: a prompt in, a PNG file out, with a
progress line per sampling step; the file read back by Pillow.

    test_host_image.py HOST MODEL.safetensors
"""
import os
import subprocess
import sys
import tempfile

from PIL import Image


def main():
    host, model = sys.argv[1:3]
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "cat.png")
        run = subprocess.run([host, "--image-model", model, "-p", "a cat", "-W", "64", "-H", "64", "--steps", "2",
                              "-s", "3", "-t", "2", "-o", out], capture_output=True, timeout=600)
        err = run.stderr.decode(errors="replace")
        assert run.returncode == 0, (run.returncode, err)
        assert run.stdout == b"", run.stdout[:200]
        assert "1/2" in err and "2/2" in err, err
        im = Image.open(out)
        assert im.size == (64, 64) and im.mode == "RGB", (im.size, im.mode)
        assert im.info.get("parameters") == "", im.info
        im.load()
        # a missing model is a failed run with the reason
        bad = subprocess.run([host, "--image-model", os.path.join(d, "none.safetensors"), "-p", "x", "-o", out],
                             capture_output=True, timeout=120)
        assert bad.returncode != 0 and b"cannot load the image model" in bad.stderr, bad.stderr[-300:]
    print("the host wrote the picture")


if __name__ == "__main__":
    main()
