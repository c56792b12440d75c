#!/usr/bin/env python3
"""The variables hosts read from the shared library by name: each one is a
defined entry of its dynamic symbol table under its plain name (C++ objects
by their demangled name, the ABI tag of std::string aside), of the kind and
size its declaration gives."""

import subprocess
import sys

# name -> (symbol type, size in bytes or None where the C++ library decides)
EXPECTED = {
    # the generation service's state
    "generated_tokens": ("OBJECT", None),
    "generation_finished": ("OBJECT", 1),
    "last_eval_time": ("OBJECT", 4),
    "last_process_time": ("OBJECT", 4),
    "last_token_count": ("OBJECT", 4),
    "last_seed": ("OBJECT", 4),
    "total_gens": ("OBJECT", 4),
    "total_img_gens": ("OBJECT", 4),
    "last_stop_reason": ("OBJECT", 4),
    "grammar": ("OBJECT", 8),
    "parsed_grammar": ("OBJECT", None),
    "special": ("OBJECT", None),
    "rwkv_vocab": ("OBJECT", None),
    "executable_path": ("OBJECT", None),
    "lora_filename": ("OBJECT", None),
    "lora_base": ("OBJECT", None),
    "mmproj_filename": ("OBJECT", None),
    "platformenv": ("OBJECT", None),
    "deviceenv": ("OBJECT", None),
    "vulkandeviceenv": ("OBJECT", None),
    # the RWKV runtime's type tables (11 entries) and per-thread error state
    "rwkv_type_to_ggml": ("OBJECT", 11 * 4),
    "rwkv_type_to_string": ("OBJECT", 11 * 8),
    "global_last_error": ("TLS", 4),
    "global_print_errors": ("TLS", 1),
}

out = subprocess.run(["readelf", "--dyn-syms", "-W", sys.argv[1]], capture_output=True, text=True,
                     check=True).stdout
rows = []
for line in out.splitlines():
    parts = line.split()
    # Num: Value Size Type Bind Vis Ndx Name
    if len(parts) >= 8 and parts[0][:-1].isdigit() and parts[6] != "UND":
        rows.append((parts[7].split("@")[0], parts[3], int(parts[2], 0), parts[4]))
mangled = [r[0] for r in rows]
demangled = subprocess.run(["c++filt"], input="\n".join(mangled), capture_output=True, text=True,
                           check=True).stdout.splitlines()
found = {}
for (name, kind, size, bind), shown in zip(rows, demangled):
    found.setdefault(shown.replace("[abi:cxx11]", ""), []).append((name, kind, size, bind))

bad = []
for name, (kind, size) in EXPECTED.items():
    entries = found.get(name, [])
    if len(entries) != 1:
        bad.append("%s: %d entries in the dynamic symbol table" % (name, len(entries)))
        continue
    symbol, got_kind, got_size, bind = entries[0]
    if got_kind != kind or bind != "GLOBAL" or (size is not None and got_size != size):
        bad.append("%s (%s): %s %s of %d bytes, expected GLOBAL %s%s" %
                   (name, symbol, bind, got_kind, got_size, kind, "" if size is None else " of %d bytes" % size))
if bad:
    print("exported variables missing or wrong:")
    for b in bad:
        print("  " + b)
    sys.exit(1)
print("%d exported variables found by name" % len(EXPECTED))
