#!/usr/bin/env python3
"""The layering check on a small tree of its own: what it lets through and
what it reports.

    test-check-includes.py CHECK_INCLUDES"""

import os
import subprocess
import sys
import tempfile

TABLE = """# unit level
low 0
mid 1
mid/sub 2
top 2
"""

# folder/file: its text; every case starts from these
TREE = {
    "include/pub.h": "",
    "low/low.h": '#include "pub.h"\n',
    "low/low.cpp": '#include "low.h"\n',
    "mid/mid.h": '#include "low.h"\n',
    "mid/impl/mid-impl.h": "",
    "mid/mid.cpp": '#include "mid.h"\n#include "mid-impl.h"\n',
    "mid/sub/sub.h": '#include "mid.h"\n',
    "top/top.cu": '#include "mid.h"\n#include "low.h"\n',
    "build/low/gen.h": "",
}

# (what it shows, unit, --uses (None: not given), --build given, files
# changed, passes, text the output holds)
GEN = {"mid/mid.h": '#include "gen.h"\n'}
CASES = [
    ("a unit of lower level, and own subfolders", "mid", None, False, {}, True, "mid: 3 includes"),
    ("the units the build lists", "top", ["mid", "low"], False, {}, True, "all public or of top, low, mid"),
    ("an upward include", "low", None, False, {"low/low.cpp": '#include "mid.h"\n'}, False,
     'low/low.cpp: "mid.h"'),
    ("a subfolder that is a unit of its own", "mid", None, False, {"mid/mid.cpp": '#include "sub.h"\n'}, False,
     'mid/mid.cpp: "sub.h"'),
    ("a unit of the same level", "top", None, False, {"top/top.cu": '#include "sub.h"\n'}, False,
     'top/top.cu: "sub.h"'),
    ("a unit the build does not list", "top", ["mid"], False, {}, False, 'top/top.cu: "low.h"'),
    ("a listed unit of a higher level", "mid", ["top"], False, {}, False, "mid (level 1) uses top"),
    ("a header by a path", "mid", None, False, {"mid/mid.cpp": '#include "../low/low.h"\n'}, False,
     'mid/mid.cpp: "../low/low.h"'),
    ("a generated header of a lower unit", "mid", None, True, GEN, True, "mid: 3 includes"),
    ("without the build folder", "mid", None, False, GEN, False, 'mid/mid.h: "gen.h"'),
    ("a folder without includes", "low", None, False, {"low/low.cpp": "", "low/low.h": ""}, False, "no includes"),
]


def run_case(check, unit, uses, build, changes):
    with tempfile.TemporaryDirectory() as root:
        for name, text in dict(TREE, **changes).items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        table = os.path.join(root, "layers.txt")
        with open(table, "w") as f:
            f.write(TABLE)
        args = [sys.executable, check, "--levels", table]
        if build:
            args += ["--build", os.path.join(root, "build")]
        args += [root, unit]
        if uses is not None:
            args += ["--uses"] + uses
        p = subprocess.run(args, capture_output=True, text=True)
        return p.returncode == 0, p.stdout + p.stderr


def main():
    check = sys.argv[1]
    failed = 0
    for what, unit, uses, build, changes, passes, text in CASES:
        ok, out = run_case(check, unit, uses, build, changes)
        if ok != passes or text not in out:
            failed += 1
            print("FAIL %s: %s, expected %s with \"%s\"; output:\n%s" %
                  (what, "passed" if ok else "failed", "pass" if passes else "failure", text, out))
        else:
            print("ok   %s" % what)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
