#!/usr/bin/env python3
"""check-includes.py ROOT UNIT [USED_UNIT ...]

Every quoted #include of a source in ROOT/UNIT must name a public header
(ROOT/include), one of the unit's own headers, or a header of a unit it is
allowed to use; a header of any other folder (the runtime's private ones
above all) is a layering fault."""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def headers_in(folder):
    found = set()
    for base, _, files in os.walk(folder):
        for f in files:
            if f.endswith((".h", ".inc")):
                found.add(os.path.relpath(os.path.join(base, f), folder))
    return found


def main():
    root, unit, used = sys.argv[1], sys.argv[2], sys.argv[3:]
    allowed = headers_in(os.path.join(root, "include"))
    for folder in [unit] + used:
        allowed |= headers_in(os.path.join(root, folder))
    bad = []
    checked = 0
    for base, _, files in os.walk(os.path.join(root, unit)):
        for f in sorted(files):
            if not f.endswith((".c", ".cpp", ".h")):
                continue
            path = os.path.join(base, f)
            with open(path, encoding="utf-8") as src:
                for name in INCLUDE.findall(src.read()):
                    checked += 1
                    if name not in allowed:
                        bad.append("%s: \"%s\"" % (os.path.relpath(path, root), name))
    if bad:
        print("headers outside the public interface and the allowed units:")
        for b in bad:
            print("  " + b)
        sys.exit(1)
    print("%s: %d includes, all public or of %s" % (unit, checked, ", ".join([unit] + used)))


if __name__ == "__main__":
    main()
