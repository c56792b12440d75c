"""The CUDA-enabled library on a machine without a driver: it does not need
libcuda, and the command-line host runs the demo model through it with the
torch model's greedy continuation, after one "failed to initialize CUDA"
line.

check_cuda_nodevice.py LIBLANTERN HOST MODEL REFERENCE_JSON
"""
import json
import subprocess
import sys


def main(lib, host, model, reference):
    dynamic = subprocess.run(["readelf", "-d", lib], check=True, capture_output=True, text=True).stdout
    needed = [line for line in dynamic.splitlines() if "(NEEDED)" in line]
    if not needed or any("libcuda.so" in line for line in needed):
        sys.exit("the library's needed libraries:\n" + "\n".join(needed))

    ref = json.load(open(reference))
    run = subprocess.run([host, "-m", model, "-p", ref["prompt"], "-n", "40", "--temp", "0",
                          "--repeat-penalty", "1", "-t", "2"], capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        sys.exit("the host failed:\n" + run.stderr)
    lines = [l for l in run.stderr.splitlines() if "failed to initialize CUDA" in l]
    if len(lines) != 1:
        sys.exit("expected one 'failed to initialize CUDA' line, got:\n" + run.stderr)
    text = run.stdout.rstrip("\n")
    # The host stops at the end-of-text token; the reference goes on past it.
    if not ref["text"].startswith(text) or len(text) < len(ref["prompt"]) + 20:
        sys.exit("generated %r, the reference continues %r" % (text, ref["text"]))
    print("ok:", repr(text))


if __name__ == "__main__":
    main(*sys.argv[1:5])
