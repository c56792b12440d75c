#!/usr/bin/env python3
"""The shared library holds both generations side by side: the current and
the v3 entry points of the same source are both exported, and no internal
(hidden) symbol is defined twice."""

import collections
import subprocess
import sys

lib = sys.argv[1]
dynamic = subprocess.run(["nm", "-D", "--defined-only", lib], capture_output=True, text=True, check=True).stdout
exported = {line.split()[-1] for line in dynamic.splitlines() if len(line.split()) >= 3}
missing = [n for n in ("ggml_add", "ggml_v3_add", "ggml_init", "ggml_v3_init", "ggml_v3_quantize_chunk",
                       "ggml_v3_table_f32_f16", "g_imatrix_collect_v3") if n not in exported]

local = subprocess.run(["nm", "--defined-only", "-C", lib], capture_output=True, text=True, check=True).stdout
counts = collections.Counter()
for line in local.splitlines():
    parts = line.split(None, 2)
    if len(parts) == 3 and parts[1] in ("t", "d", "b", "r"):
        name = parts[2]
        # compiler-made local copies and file-local statics may repeat
        if ".constprop" in name or ".isra" in name or ".part" in name or ".cold" in name:
            continue
        # the tensor library's internal names: those of its generations' namespaces
        if not name.startswith(("ggml_cur::", "ggml_v3::")):
            continue
        counts[name] += 1
twice = sorted(n for n, c in counts.items() if c > 1)

for n in missing:
    print("not exported:", n)
for n in twice:
    print("defined twice:", n)
print("%d exported, %d internal names checked" % (len(exported), len(counts)))
sys.exit(1 if missing or twice else 0)
