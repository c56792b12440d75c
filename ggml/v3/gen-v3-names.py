#!/usr/bin/env python3
"""Writes the rename header under which the shared tensor sources build as
the third generation of the library (ggml_v3_*, GGML_V3_*, gguf_v3_*,
GGUF_V3_*).

Input is a scan of the sources themselves: every ggml_/GGML_/gguf_/GGUF_ identifier
that the given sources and the tensor-layer headers they include use (outside
comments and string literals) is mapped to its v3 twin, except
  - macros the scanned files define themselves (they are defined again under
    their own names inside the v3 build),
  - names of the pure layer: identifiers the pure headers use that the
    current public header does not declare (the pure routines are compiled
    once and called by every generation under their own names),
  - the build's own switches and selectors (GGML_NS, GGML_OP_TABLE,
    GGML_SOURCE_NAME, GGML_GEN_*).
Every name of the current public header whose twin the v3 public header
declares is mapped too, so that names the sources make by pasting
(GGML_OP_##code in the operation tables) reach their twins.

usage: gen-v3-names.py OUT DEPFILE V3_HEADER CURRENT_HEADER SEARCH_DIRS
                       --pure PURE_HEADERS... --sources SOURCES...
SEARCH_DIRS is a ';'-separated list of include folders.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import read, strip_code, write_if_changed  # noqa: E402

IDENT = re.compile(r"\b(?:ggml|GGML|gguf|GGUF)_\w+")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
DEFINE = re.compile(r"^\s*#\s*define\s+(\w+)", re.M)
# Names whose v3 twin is not the plain prefix rule: the v3 public header
# keeps the enumerator names of that generation.
TWINS = {
    "GGML_OBJECT_TYPE_TENSOR": "GGML_V3_OBJECT_TENSOR",
    "GGML_OBJECT_TYPE_GRAPH": "GGML_V3_OBJECT_GRAPH",
    "GGML_OBJECT_TYPE_WORK_BUFFER": "GGML_V3_OBJECT_WORK_BUFFER",
    "GGML_BACKEND_TYPE_CPU": "GGML_V3_BACKEND_CPU",
    "GGML_BACKEND_TYPE_GPU": "GGML_V3_BACKEND_GPU",
    "GGML_BACKEND_TYPE_GPU_SPLIT": "GGML_V3_BACKEND_GPU_SPLIT",
    "GGML_TASK_TYPE_INIT": "GGML_V3_TASK_INIT",
    "GGML_TASK_TYPE_COMPUTE": "GGML_V3_TASK_COMPUTE",
    "GGML_TASK_TYPE_FINALIZE": "GGML_V3_TASK_FINALIZE",
    # the optimizer's enumerators keep the names of that generation
    "GGML_OPT_TYPE_ADAM": "GGML_V3_OPT_ADAM",
    "GGML_OPT_TYPE_LBFGS": "GGML_V3_OPT_LBFGS",
    "GGML_OPT_RESULT_OK": "GGML_V3_OPT_OK",
    "GGML_OPT_RESULT_DID_NOT_CONVERGE": "GGML_V3_OPT_DID_NOT_CONVERGE",
    "GGML_OPT_RESULT_NO_CONTEXT": "GGML_V3_OPT_NO_CONTEXT",
    "GGML_OPT_RESULT_INVALID_WOLFE": "GGML_V3_OPT_INVALID_WOLFE",
    "GGML_OPT_RESULT_CANCEL": "GGML_V3_OPT_CANCEL",
    # the row routines the kernels call keep the current signatures (int64
    # counts, the 8-argument dot product): the kernels read a traits table
    # of their own (ggml/v3/ggml-v3-kernel-traits.cpp), not the public record
    "ggml_to_float_t": "ggml_v3_kernel_to_float_t",
    "ggml_from_float_t": "ggml_v3_kernel_from_float_t",
    "ggml_vec_dot_t": "ggml_v3_kernel_vec_dot_t",
    # the graph sources' internal hash set, which v3 exports under the plain
    # names (ggml/v3/ggml-v3-hash.cpp)
    "ggml_hash_find": "ggml_v3_hash_set_find",
    "ggml_hash_contains": "ggml_v3_hash_set_contains",
    "ggml_hash_insert": "ggml_v3_hash_set_insert",
    "ggml_hash_find_or_insert": "ggml_v3_hash_set_find_or_insert",
}
KEEP = {"GGML_NS", "GGML_OP_TABLE", "GGML_SOURCE_NAME", "ggml_cur"}
KEEP_PREFIXES = ("GGML_GEN_", "ggml_v3_", "GGML_V3_", "gguf_v3_", "GGUF_V3_")


def resolve(name, includer, search):
    for d in [os.path.dirname(includer)] + search:
        p = os.path.normpath(os.path.join(d, name))
        if os.path.isfile(p):
            return p
    return None


def main(argv):
    out, depfile, v3_header, current_header, search = argv[1:6]
    search = [s for s in search.split(";") if s]
    rest = argv[6:]
    pure = [os.path.normpath(p) for p in rest[rest.index("--pure") + 1:rest.index("--sources")]]
    sources = [os.path.normpath(p) for p in rest[rest.index("--sources") + 1:]]
    public_dir = os.path.dirname(os.path.normpath(current_header))

    scanned, used, defined = [], set(), set()
    todo = list(sources)
    while todo:
        path = todo.pop()
        if path in scanned:
            continue
        scanned.append(path)
        text = read(path)
        code = strip_code(text)
        used.update(IDENT.findall(code))
        defined.update(DEFINE.findall(code))
        for inc in INCLUDE.findall(text):
            p = resolve(inc, path, search)
            if p and p not in pure and os.path.dirname(p) != public_dir:
                todo.append(p)

    public = set(IDENT.findall(strip_code(read(current_header))))
    pure_names = set()
    for p in pure:
        pure_names.update(n for n in IDENT.findall(strip_code(read(p))) if n not in public)
        pure_names.update(DEFINE.findall(strip_code(read(p))))

    def twin(name):
        if name in TWINS:
            return TWINS[name]
        for cur, v3 in (("ggml_", "ggml_v3_"), ("GGML_", "GGML_V3_"), ("gguf_", "gguf_v3_"), ("GGUF_", "GGUF_V3_")):
            if name.startswith(cur):
                return v3 + name[len(cur):]
        return None

    v3_public = set(IDENT.findall(strip_code(read(v3_header))))
    used |= {n for n in public if twin(n) in v3_public}
    renames = sorted(n for n in used
                     if n not in KEEP and not n.startswith(KEEP_PREFIXES)
                     and n not in defined and n not in pure_names)

    lines = ["// Generated by ggml/v3/gen-v3-names.py from a scan of the shared tensor",
             "// sources; do not edit. Included by ggml/v3/ggml-v3-build.h only.",
             "#pragma once", ""]
    # the current public header, read before the renames, defines some of them
    for n in renames:
        lines += [f"#undef {n}", f"#define {n} {twin(n)}"]
    write_if_changed(out, "\n".join(lines) + "\n")
    deps = sorted(set(scanned) | set(pure) | {current_header})
    with open(depfile, "w", encoding="utf-8") as f:
        f.write(out.replace(" ", "\\ ") + ": " + " \\\n  ".join(d.replace(" ", "\\ ") for d in deps) + "\n")


if __name__ == "__main__":
    main(sys.argv)
