#!/usr/bin/env python3
"""check-includes.py --levels TABLE [--build BUILD] ROOT UNIT [--uses [USED_UNIT ...]]

Every quoted #include of a source in ROOT/UNIT must name a public header
(ROOT/include), one of the unit's own headers, or a header of a unit it may
use; a header of any other folder (the runtime's private ones above all) is
a layering fault.

The units and their levels come from TABLE (cmake/lantern-layers.txt). A
unit may use the units of lower levels, and of those only the ones --uses
names when the build lists the unit's uses (it does for the units it
builds; a used unit of the same or a higher level is a fault too). A unit
is its folder with its subfolders, but those the table names itself;
BUILD/<unit> adds the headers the build generates for it."""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
HEADERS = (".h", ".inc", ".cuh")
SOURCES = (".c", ".cpp", ".cu") + HEADERS


def files_in(folder, suffixes, skip=()):
    """Files of folder (paths relative to it) with the suffixes, outside the
    subfolders skip names (full paths)"""
    found = []
    for base, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if os.path.join(base, d) not in skip)
        found += [os.path.relpath(os.path.join(base, f), folder) for f in sorted(files) if f.endswith(suffixes)]
    return found


def read_levels(path):
    levels = {}
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            if len(fields) != 2 or not fields[1].isdigit() or fields[0] in levels:
                sys.exit("%s:%d: not a new unit and its level: %s" % (path, number, line.strip()))
            levels[fields[0]] = int(fields[1])
    return levels


def check(root, unit, allowed_units, skip, build):
    # every folder of a unit is on its sources' include path: a header is
    # named by its file name alone
    allowed = set(files_in(os.path.join(root, "include"), HEADERS))
    for folder in [unit] + allowed_units:
        found = files_in(os.path.join(root, folder), HEADERS, skip)
        if build:
            found += files_in(os.path.join(build, folder), HEADERS, skip)
        allowed |= set(os.path.basename(f) for f in found)
    bad = []
    checked = 0
    for rel in files_in(os.path.join(root, unit), SOURCES, skip):
        path = os.path.join(root, unit, rel)
        with open(path, encoding="utf-8") as src:
            for name in INCLUDE.findall(src.read()):
                checked += 1
                if name not in allowed:
                    bad.append("%s: \"%s\"" % (os.path.relpath(path, root), name))
    if bad:
        print("headers outside the public interface and the allowed units:")
        for b in bad:
            print("  " + b)
        return False
    if checked == 0:
        print("%s: no includes found: not a unit's folder?" % unit)
        return False
    print("%s: %d includes, all public or of %s" % (unit, checked, ", ".join([unit] + allowed_units)))
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--levels", required=True)
    parser.add_argument("--build")
    parser.add_argument("root")
    parser.add_argument("unit")
    parser.add_argument("--uses", nargs="*")
    args = parser.parse_args()
    levels = read_levels(args.levels)
    if args.unit not in levels:
        sys.exit("%s: no unit %s" % (args.levels, args.unit))
    for unit in levels:
        if not os.path.isdir(os.path.join(args.root, unit)):
            sys.exit("%s: the unit %s has no folder" % (args.levels, unit))
    level = levels[args.unit]
    if args.uses is None:
        allowed = sorted(u for u in levels if levels[u] < level)
    else:
        wrong = [u for u in args.uses if levels.get(u, level) >= level]
        if wrong:
            sys.exit("%s (level %d) uses %s: only units of lower levels" % (args.unit, level, ", ".join(wrong)))
        allowed = sorted(set(args.uses))
    # the folders of other units below a unit's folder are not its own
    skip = set(os.path.join(args.root, u) for u in levels)
    if args.build:
        skip |= set(os.path.join(args.build, u) for u in levels)
    sys.exit(0 if check(args.root, args.unit, allowed, skip, args.build) else 1)


if __name__ == "__main__":
    main()
