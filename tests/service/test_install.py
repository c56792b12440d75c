"""Installs the library into a temporary prefix and uses it from outside the
tree the way C libraries are used, through pkg-config: the public headers
the README names are the ones installed, and each compiles on its own in C
and in C++; the library carries a versioned soname; the README's C host and
the C host test build against the prefix and run on a model, the README's
host with the demo model's greedy text (the torch model's); the
command-line host builds too and, linked with an rpath, runs without a
loader path.

    test_install.py BUILD_DIR SOURCE_DIR VERSION SPM_MODEL.gguf
"""
import json
import os
import re
import subprocess
import sys
import tempfile

C_HOST_MARK = "<!-- C host -->\n```c\n"


def run(*args, env=None, check=True):
    r = subprocess.run(list(args), capture_output=True, text=True, env=env, timeout=600)
    if check and r.returncode != 0:
        sys.exit("%s: exit %d\n%s%s" % (" ".join(args), r.returncode, r.stdout[-2000:], r.stderr[-2000:]))
    return r


def readme_public_headers(readme):
    """The headers of the README's include/ entry, which it calls public."""
    entry = readme.split("\n- `include/`", 1)[1].split("\n- `", 1)[0]
    return sorted(set(re.findall(r"`([a-z0-9-]+\.h)`", entry)))


def readme_c_host(readme):
    start = readme.index(C_HOST_MARK) + len(C_HOST_MARK)
    return readme[start:readme.index("```\n", start)]


def main():
    build, src, version, spm_model = sys.argv[1:5]
    readme = open(os.path.join(src, "README.md"), encoding="utf-8").read()
    demo = os.path.join(src, "models", "tiny-fortunes.gguf")
    ref = json.load(open(os.path.join(src, "models", "tiny-fortunes.reference.json")))
    with tempfile.TemporaryDirectory() as prefix:
        run("cmake", "--install", build, "--prefix", prefix)
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))
        cflags = run("pkg-config", "--cflags", "lantern", env=env).stdout.split()
        flags = run("pkg-config", "--cflags", "--libs", "lantern", env=env).stdout.split()
        assert run("pkg-config", "--modversion", "lantern", env=env).stdout.strip() == version

        include = os.path.join(prefix, "include", "lantern")
        public = readme_public_headers(readme)
        assert len(public) >= 16, public
        assert sorted(os.listdir(include)) == public, (sorted(os.listdir(include)), public)
        for header in public:
            for compiler, std in (("cc", "-std=c11"), ("c++", "-std=c++17")):
                language = "c" if compiler == "cc" else "c++"
                r = subprocess.run([compiler, std, "-Wall", "-Wextra", "-Werror", "-fsyntax-only", "-x", language,
                                    "-", *cflags], input="#include <%s>\n" % header, capture_output=True, text=True)
                assert r.returncode == 0, (header, compiler, r.stderr)

        lib = os.path.join(prefix, "lib")
        major = version.split(".")[0]
        soname = "liblantern.so." + major
        dynamic = run("readelf", "-d", os.path.join(lib, "liblantern.so")).stdout
        assert "Library soname: [%s]" % soname in dynamic, dynamic
        assert os.path.realpath(os.path.join(lib, soname)) == os.path.join(lib, "liblantern.so." + version)

        with open(os.path.join(prefix, "host.c"), "w") as f:
            f.write(readme_c_host(readme))
        host = os.path.join(prefix, "host")
        run("cc", "-std=c11", "-Wall", "-Wextra", "-Werror", "-o", host, os.path.join(prefix, "host.c"), *flags)
        assert "Shared library: [%s]" % soname in run("readelf", "-d", host).stdout
        loader = dict(os.environ, LD_LIBRARY_PATH=lib)
        out = run(host, demo, ref["prompt"], env=loader).stdout
        # the library's load lines come first; the text stops at the end of
        # text or after the host's budget
        text = out[out.index(ref["prompt"]):].rstrip("\n")
        assert ref["text"].startswith(text) and len(text) > len(ref["prompt"]) + 20, (text, ref["text"][:200])

        c_test = os.path.join(prefix, "c-test")
        run("cc", "-std=c11", "-O1", "-o", c_test, os.path.join(src, "tests", "service", "test-service-c.c"), *flags,
            "-lm")
        run(c_test, spm_model, env=loader)

        # the command-line host with the two pieces of common/ it compiles in
        cli = os.path.join(prefix, "lantern-host")
        run("c++", "-std=c++17", "-O1", "-o", cli, os.path.join(src, "examples", "lantern-host.cpp"),
            os.path.join(src, "common", "grammar-parser.cpp"), os.path.join(src, "common", "cpu-count.cpp"),
            "-I" + os.path.join(src, "common"), *flags, "-Wl,-rpath," + lib, "-pthread")
        r = run(cli, "-m", demo, "-p", ref["prompt"], "-n", "16", "--temp", "0", "--repeat-penalty", "1", "-t", "2")
        assert ref["text"].startswith(r.stdout.rstrip("\n")) and "tokens; prompt" in r.stderr, (r.stdout, r.stderr)
        r = run(cli, "-m", os.path.join(prefix, "none.gguf"), "-p", "x", check=False)
        assert r.returncode == 1 and "No such file or directory" in r.stderr, r.stderr
    print("installed, built and ran the hosts")


if __name__ == "__main__":
    main()
