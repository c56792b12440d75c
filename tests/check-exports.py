#!/usr/bin/env python3
"""Every dynamic symbol the shared library defines must carry one of the
public prefixes; anything else leaked through the hidden-visibility build."""

import subprocess
import sys

PREFIXES = ("ggml_", "gguf_", "llamafile_", "llama_", "clip_", "llava_", "sd_")
# The image stack's exported names without a prefix.
IMAGE_STACK = set()

out = subprocess.run(["nm", "-D", "--defined-only", sys.argv[1]], capture_output=True, text=True, check=True).stdout
bad = []
count = 0
for line in out.splitlines():
    parts = line.split()
    if len(parts) < 3:
        continue
    name = parts[2]
    count += 1
    if not name.startswith(PREFIXES) and name not in IMAGE_STACK:
        bad.append(name)
if bad:
    print("symbols exported without a public prefix:")
    for n in bad:
        print("  " + n)
    sys.exit(1)
print("%d exported symbols, all with public prefixes" % count)
