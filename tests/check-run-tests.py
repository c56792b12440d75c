"""scripts/run-tests.sh against stand-ins for cmake and ctest: every stage
runs even when an earlier one fails, each stage gets one summary line, the
script fails when any stage failed, and the folders are those the README
leaves alone (build/ configured as the README configures it).

    check-run-tests.py SOURCE_DIR"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile

STAGES = ["release", "cuda-nodevice", "cuda-shim", "cuda-shim-sanitize", "sanitize", "thread"]

# Records its arguments; fails the step FAIL_<step> names the folder of.
STAND_IN = r"""#!/bin/sh
echo "$(basename "$0") $*" >> "$CALLS"
case "$(basename "$0") $1" in
    "cmake --build") step=build dir=$2 ;;
    cmake*) step=configure dir=$4; mkdir -p "$dir" ;;
    ctest*) step=test dir=$(basename "$PWD") ;;
esac
eval "fail=\${FAIL_$step:-}"
if [ "$dir" = "$fail" ]; then
    [ $step = test ] && echo "67% tests passed, 1 tests failed out of 3"
    exit 8
fi
[ $step = test ] && echo "100% tests passed, 0 tests failed out of 3"
exit 0
"""


def run(source, env_extra):
    with tempfile.TemporaryDirectory() as tree:
        os.mkdir(os.path.join(tree, "scripts"))
        shutil.copy(os.path.join(source, "scripts", "run-tests.sh"), os.path.join(tree, "scripts"))
        bin_dir = os.path.join(tree, "bin")
        os.mkdir(bin_dir)
        for tool in ("cmake", "ctest"):
            path = os.path.join(bin_dir, tool)
            with open(path, "w") as f:
                f.write(STAND_IN)
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        calls = os.path.join(tree, "calls")
        env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], CALLS=calls, JOBS="3", **env_extra)
        p = subprocess.run(["bash", os.path.join(tree, "scripts", "run-tests.sh")], env=env,
                           capture_output=True, text=True)
        with open(calls) as f:
            return p.returncode, p.stdout, f.read().splitlines()


def summary(out):
    """The summary's line per stage, by stage name, and its last line"""
    lines = out.split("=== summary\n", 1)[-1].splitlines() if "=== summary\n" in out else ["(no summary)"]
    return {line.split()[0]: line for line in lines[:-1] if line.strip()}, lines[-1]


def main():
    source = sys.argv[1]
    problems = []

    status, out, calls = run(source, {})
    rows, last = summary(out)
    if status != 0 or last != "all 6 stages passed" or list(rows) != STAGES:
        problems.append("a clean run: status %d, summary\n%s" % (status, out.split("=== summary\n")[-1]))
    configures = [c for c in calls if c.startswith("cmake -S")]
    if configures[0] != "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release":
        problems.append("the release stage configures build/ otherwise than the README: " + configures[0])
    folders = [c.split()[4] for c in configures]
    if "build-cuda" in folders or "build-tests-cuda" not in folders:
        problems.append("the CUDA stage's folder: %s" % folders)

    # the release tests and the CUDA build fail: the later stages still run
    status, out, calls = run(source, {"FAIL_test": "build", "FAIL_build": "build-tests-cuda"})
    rows, last = summary(out)
    if status == 0:
        problems.append("failed stages gave status 0")
    if list(rows) != STAGES:
        problems.append("stages in the summary: %s" % list(rows))
    if "failed: 67% tests passed, 1 tests failed out of 3" not in rows.get("release", ""):
        problems.append("the release line: " + rows.get("release", "(none)"))
    if "failed: build" not in rows.get("cuda-nodevice", ""):
        problems.append("the CUDA line: " + rows.get("cuda-nodevice", "(none)"))
    if any("passed" not in rows.get(s, "") for s in STAGES[2:]):
        problems.append("the later stages: %s" % [rows.get(s) for s in STAGES[2:]])
    if last != "2 of 6 stages failed":
        problems.append("the last line: " + last)
    if len([c for c in calls if c.startswith("ctest")]) != 5:
        problems.append("ctest runs: %s" % [c for c in calls if c.startswith("ctest")])

    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)


main()
