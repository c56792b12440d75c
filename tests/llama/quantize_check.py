"""Compares the Q8_0 and Q4_0 tensors of a quantized model file with the
block quantizers of llama_fixture.py applied to the F32 tensors of its
source, both files read with llama_reference.py's own GGUF reader.

Usage: quantize_check.py QUANTIZED.gguf SOURCE.gguf

Prints one JSON object: per element type the tensors and blocks compared,
the blocks whose bytes differ, and the largest difference of a dequantized
value in units of its block's quantization step.
"""

import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import llama_fixture  # noqa: E402
from llama_reference import GGUFFile, dequantize  # noqa: E402

QUANTIZERS = {"q8_0": (llama_fixture.quantize_q8_0, 34, 127.0), "q4_0": (llama_fixture.quantize_q4_0, 18, 8.0)}


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: quantize_check.py QUANTIZED.gguf SOURCE.gguf")
    quantized, source = GGUFFile(sys.argv[1]), GGUFFile(sys.argv[2])
    out = {t: {"tensors": 0, "blocks": 0, "differ": 0, "max_steps": 0.0} for t in QUANTIZERS}
    for name, (tname, ne, _, _) in quantized.tensors.items():
        if tname not in QUANTIZERS:
            continue
        stype, _, raw_src = source.raw(name)
        if stype != "f32":
            sys.exit("%s: source tensor %s is %s" % (sys.argv[2], name, stype))
        quantize, block_bytes, levels = QUANTIZERS[tname]
        x = np.frombuffer(raw_src, dtype="<f4")
        want = quantize(x)
        got = bytes(quantized.raw(name)[2])
        n = int(np.prod(ne))
        got_v = dequantize(tname, np.frombuffer(got, dtype=np.uint8), n).reshape(-1, 32)
        want_v = dequantize(tname, np.frombuffer(want, dtype=np.uint8), n).reshape(-1, 32)
        step = np.abs(x.reshape(-1, 32)).max(axis=1) / levels
        step = np.where(step > 0, step, 1.0)
        r = out[tname]
        r["tensors"] += 1
        r["blocks"] += n // 32
        r["differ"] += sum(got[i:i + block_bytes] != want[i:i + block_bytes] for i in range(0, len(got), block_bytes))
        r["max_steps"] = max(r["max_steps"], float((np.abs(got_v - want_v) / step[:, None]).max()))
    print(json.dumps(out))


if __name__ == "__main__":
    main()
