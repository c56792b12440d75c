"""The command-line host's image mode: a prompt in, a PNG file out, with a
progress line per sampling step ended before the host's own line; the file
read back by Pillow. Then the failures, each with its reason: an output
path that cannot be written (found before the load), a missing file, a file
of no model format and a safetensors file without an image model.

    test_host_image.py HOST MODEL.safetensors
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

from PIL import Image

FAILURES = []


def check(ok, what, run):
    if not ok:
        FAILURES.append("%s\n  exit %d\n  stdout %r\n  stderr %r" % (what, run.returncode, run.stdout[:300],
                                                                     run.stderr.decode(errors="replace")[-1500:]))


def main():
    host, model = sys.argv[1:3]
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "cat.png")
        run = subprocess.run([host, "--image-model", model, "-p", "a cat", "-W", "64", "-H", "64", "--steps", "2",
                              "-s", "3", "-t", "2", "-o", out], capture_output=True, timeout=600)
        err = run.stderr.decode(errors="replace")
        check(run.returncode == 0 and run.stdout == b"", "the picture is made", run)
        check("1/2" in err and "2/2" in err, "a progress line per step", run)
        # the bar's last step is ended before the host's line, and no device
        # is asked for on a machine without one
        check("\nwrote %s (" % out in err, "the progress bar ends before the host's line", run)
        check("invalid device" not in err, "no device error", run)
        if run.returncode == 0:
            im = Image.open(out)
            assert im.size == (64, 64) and im.mode == "RGB", (im.size, im.mode)
            assert im.info.get("parameters") == "", im.info
            im.load()

        # an output that cannot be written fails before the model loads
        for bad_out in (os.path.join(d, "no-such-folder", "x.png"), d):
            run = subprocess.run([host, "--image-model", model, "-p", "x", "-W", "64", "-H", "64", "--steps", "1",
                                  "-t", "2", "-o", bad_out],
                                 capture_output=True, timeout=120)
            check(run.returncode == 2 and b"ImageGen Init" not in run.stderr and
                  run.stderr.decode().startswith("error: cannot write '%s': " % bad_out), "-o %s" % bad_out, run)

        text = os.path.join(d, "notes.txt")
        with open(text, "w") as f:
            f.write("not a model\n")
        # a safetensors file of one tensor, none of an image model
        tensors = os.path.join(d, "tensors.safetensors")
        header = json.dumps({"x": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}}).encode()
        with open(tensors, "wb") as f:
            f.write(struct.pack("<Q", len(header)) + header + bytes(8))
        missing = os.path.join(d, "none.safetensors")
        for path, said in ((missing, "error: cannot load the image model '%s': No such file or directory\n" % missing),
                           (text, "it is not a model file (neither safetensors, GGUF nor a diffusers folder)"),
                           (tensors, "it holds no image-model tensors")):
            run = subprocess.run([host, "--image-model", path, "-p", "x", "-o", out + ".new", "-t", "2"],
                                 capture_output=True, timeout=120)
            err = run.stderr.decode(errors="replace")
            lines = err.splitlines()
            check(run.returncode == 1 and said in err and lines and
                  lines[-1].startswith("error: cannot load the image model '%s'" % path) and
                  not os.path.exists(out + ".new"), "the image model %s: %s" % (path, said), run)
    for f in FAILURES:
        print("FAILED:", f)
    if not FAILURES:
        print("the host wrote the picture and said why it could not")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
