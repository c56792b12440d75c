"""scripts/gen-clip-merges.py, which every configure runs, leaves an output
that already holds its text untouched (so nothing is compiled or linked
again), and rewrites one that does not.

    check_clip_merges_gen.py GENERATOR MERGES.txt.gz"""

import os
import subprocess
import sys
import tempfile

generator, merges = sys.argv[1], sys.argv[2]
with tempfile.TemporaryDirectory() as tmp:
    out = os.path.join(tmp, "clip-merges.cpp")
    subprocess.run([sys.executable, generator, out, merges], check=True)
    with open(out) as f:
        first = f.read()
    os.utime(out, ns=(10**9, 10**9))
    subprocess.run([sys.executable, generator, out, merges], check=True)
    if os.stat(out).st_mtime_ns != 10**9:
        sys.exit("an unchanged output was written again")
    with open(out, "a") as f:
        f.write("// edited\n")
    subprocess.run([sys.executable, generator, out, merges], check=True)
    with open(out) as f:
        if f.read() != first:
            sys.exit("a changed output was not written again")
    if sorted(os.listdir(tmp)) != ["clip-merges.cpp"]:
        sys.exit("left behind: %s" % sorted(os.listdir(tmp)))
