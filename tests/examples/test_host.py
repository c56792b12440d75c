"""The command-line host run as a user runs it, from argument vectors (no
shell): its exit status, standard output and standard error for good and bad
options, model files and grammars, and what it does to the prompt and the
stop texts. One group of cases per run:

    test_host.py HOST MODEL.gguf SPM.model options|models|grammar|text

MODEL.gguf is the demo model, SPM.model the SentencePiece model its
vocabulary was taken from (the token count oracle).
"""
import os
import subprocess
import sys
import tempfile

import sentencepiece

FAILURES = []


def run(host, *args):
    r = subprocess.run([host, *args], capture_output=True, timeout=300)
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


def check(ok, what, result=None):
    if not ok:
        FAILURES.append(what if result is None else "%s\n  exit %d\n  stdout %r\n  stderr %r" % ((what,) + result))


def physical_cores():
    """The default thread count as the common parameters count it: one per
    distinct thread-sibling mask, the performance cores alone on a hybrid
    processor (None there: only a bound is known)."""
    flags = open("/proc/cpuinfo").read()
    masks = set()
    cpu = 0
    while True:
        try:
            with open("/sys/devices/system/cpu/cpu%d/topology/thread_siblings" % cpu) as f:
                masks.add(f.readline())
        except OSError:
            break
        cpu += 1
    n = len(masks) if masks else (os.cpu_count() if os.cpu_count() <= 4 else os.cpu_count() // 2)
    return n, " hybrid_cpu" in flags


def group_options(host, model):
    hw = os.cpu_count()
    # -h: the whole text on standard output, every sampler name in it, the
    # thread range and default of this machine
    r = run(host, "-h")
    check(r[0] == 0 and r[1].startswith("usage: ") and r[2] == "", "-h", r)
    for name in ("euler a", "euler_a", "k_euler_a", "euler", "k_euler", "heun", "k_heun", "dpm2", "k_dpm_2",
                 "dpm++ 2m", "dpm++ 2m karras", "k_dpmpp_2m", "lcm", "k_lcm"):
        check('"%s"' % name in r[1], "-h lists the sampler %r" % name, r)
    n, hybrid = physical_cores()
    marker = "threads, 1 to %d (default: " % hw
    check(marker in r[1], "-h gives the thread range 1 to %d" % hw, r)
    if marker in r[1]:
        default = int(r[1].split(marker)[1].split(",")[0])
        check(1 <= default <= n if hybrid else default == n,
              "-h gives the default of %d threads, the physical cores (%d)" % (default, n), r)

    # every bad value is refused before the model loads, naming the option,
    # the value and what it must be
    bad = [
        (["-n", "-5"], "'-5' for -n: it must be a whole number of at least 1"),
        (["-n", "0"], "'0' for -n"),
        (["-n", "1.5"], "'1.5' for -n"),
        (["-n", "99999999999"], "'99999999999' for -n"),
        (["-c", "0"], "'0' for -c: it must be a whole number of at least 16"),
        (["-c", "15"], "'15' for -c"),
        (["-t", "-3"], "'-3' for -t: it must be a whole number from 1 to %d" % hw),
        (["-t", "0"], "'0' for -t"),
        (["--threads", str(hw + 1)], "'%d' for --threads" % (hw + 1)),
        (["--temp", "-1"], "'-1' for --temp: it must be a number of at least 0"),
        (["--temp", "nan"], "'nan' for --temp"),
        (["--temp", "inf"], "'inf' for --temp"),
        (["--top-p", "7"], "'7' for --top-p: it must be a number from 0 to 1"),
        (["--top-p", "-0.1"], "'-0.1' for --top-p"),
        (["--min-p", "1.5"], "'1.5' for --min-p: it must be a number from 0 to 1"),
        (["--top-k", "-1"], "'-1' for --top-k: it must be a whole number of at least 0"),
        (["--repeat-penalty", "0"], "'0' for --repeat-penalty: it must be a number above 0"),
        (["--repeat-last-n", "-1"], "'-1' for --repeat-last-n"),
        (["-s", "x"], "'x' for -s: it must be a whole number"),
        (["-W", "100"], "'100' for -W: it must be a multiple of 64 from 64 to 2048"),
        (["-H", "4096"], "'4096' for -H"),
        (["--steps", "0"], "'0' for --steps: it must be a whole number from 1 to 1000"),
        (["--cfg-scale", "nan"], "'nan' for --cfg-scale"),
        (["--sampler", "bogus"], "'bogus' for --sampler: it must be one of \"euler a\""),
        (["--sampler", "Euler A"], "'Euler A' for --sampler"),
    ]
    for args, said in bad:
        # (a host that took the value would run a short request)
        r = run(host, "-m", model, "-p", "x", "-n", "4", "-t", "2", *args)
        check(r[0] == 2 and r[1] == "" and r[2].startswith("error: bad value " + said) and r[2].count("\n") == 1,
              "%s is refused with %r" % (args, said), r)
    r = run(host, "-m", model, "-p", "x", "-n", "64", "-c", "64")
    check(r[0] == 2 and r[2] == "error: -n 64 leaves no room for the prompt in a context of 64 tokens: -n must be "
          "less than -c\n", "-n as large as -c is refused with both named", r)
    r = run(host, "-m", model, "--bogus", "1")
    check(r[0] == 2 and r[2].startswith("error: unknown option --bogus\nusage: "), "an unknown option", r)
    r = run(host, "-m")
    check(r[0] == 2 and r[2] == "error: -m needs a value (or is unknown)\n", "an option without its value", r)


def group_models(host, model):
    with tempfile.TemporaryDirectory() as d:
        text = os.path.join(d, "notes.txt")
        with open(text, "w") as f:
            f.write("not a model\n")
        cut = os.path.join(d, "cut.gguf")
        with open(model, "rb") as f, open(cut, "wb") as g:
            g.write(f.read(300000))
        missing = os.path.join(d, "none.gguf")
        # the reason in the host's one line
        for path, why in ((missing, "No such file or directory"), (d, "it is a directory, not a model file"),
                          (text, "it is not a model file of a format the library reads")):
            r = run(host, "-m", path, "-p", "x", "-t", "2")
            check(r[0] == 1 and r[1] == "" and r[2] == "error: cannot load the model '%s': %s\n" % (path, why),
                  "%s: %s" % (path, why), r)
        # a file the loader refuses: its messages, then the host's line
        r = run(host, "-m", cut, "-p", "x", "-t", "2")
        lines = r[2].splitlines()
        check(r[0] == 1 and r[1] == "" and "lies beyond the end of the file" in r[2] and
              lines[-1] == "error: cannot load the model '%s' (the messages above say why)" % cut,
              "a truncated model", r)
        # with -v the library's lines, buffered on their way to standard
        # error, still come before the host's line
        for path, library_line in ((cut, "Identified as GGUF model"), (text, "Unknown Model, cannot load.")):
            r = run(host, "-v", "-m", path, "-p", "x", "-t", "2")
            lines = r[2].splitlines()
            check(r[0] == 1 and r[1] == "" and library_line in r[2] and
                  lines[-1].startswith("error: cannot load the model '%s'" % path) and
                  r[2].index(library_line) < r[2].index("error: cannot load"),
                  "-v %s: the library's lines before the host's" % path, r)


def group_grammar(host, model):
    with tempfile.TemporaryDirectory() as d:
        def grammar(name, text):
            path = os.path.join(d, name)
            with open(path, "w") as f:
                f.write(text)
            return path

        cases = [
            (grammar("open.gbnf", 'root ::= "a'), "parse: error parsing grammar: unexpected end of input\n",
             "it does not parse"),
            (grammar("left.gbnf", 'root ::= root "a" | "b"\n'), "parse: error parsing grammar: ", "it does not parse"),
            (grammar("empty.gbnf", ""), "", "it holds no rules"),
            (grammar("comments.gbnf", "# only\n  # comments\n"), "", "it holds no rules"),
            (grammar("noroot.gbnf", 'answer ::= "a"\n'), "", "it has no rule named root"),
        ]
        for path, parser_says, why in cases:
            # refused before the load: a model that is not there is never reached
            for m in (model, os.path.join(d, "none.gguf")):
                r = run(host, "-m", m, "-p", "x", "-t", "2", "--grammar-file", path)
                check(r[0] == 2 and r[1] == "" and r[2].startswith(parser_says) and
                      r[2].endswith("error: the grammar file '%s' cannot be used: %s\n" % (path, why)),
                      "grammar %s: %s" % (path, why), r)
        for path, why in ((d, "Is a directory"), (os.path.join(d, "none.gbnf"), "No such file or directory")):
            r = run(host, "-m", model, "-p", "x", "--grammar-file", path)
            check(r[0] == 2 and r[2] == "error: cannot read the grammar file '%s': %s\n" % (path, why),
                  "grammar file %s" % path, r)
        # a grammar that parses holds the text to itself, whatever the draws
        yes_no = grammar("yes-no.gbnf", 'root ::= " yes" | " no"\n')
        for seed in ("1", "2", "3"):
            r = run(host, "-m", model, "-p", "Is it", "-n", "8", "-t", "2", "--temp", "1.5", "-s", seed,
                    "--grammar-file", yes_no)
            check(r[0] == 0 and r[1] in ("Is it yes\n", "Is it no\n") and "ended by end of text" in r[2],
                  "the grammar holds the text, seed %s" % seed, r)


def group_text(host, model, spm):
    # escapes of -p: \n \t \\ \" stand for their characters, others stay
    r = run(host, "-m", model, "-p", 'a\\tb\\\\c\\"d\\qe\\n', "-n", "1", "-t", "2", "--temp", "0")
    check(r[0] == 0 and r[1].startswith('a\tb\\c"d\\qe\n'), "the escapes of -p", r)
    # --stop "\n" as typed: the greedy text ends at its first line break
    prompt = "Love is"
    free = run(host, "-m", model, "-p", prompt, "-n", "64", "-t", "2", "--temp", "0")
    generated = free[1][len(prompt):-1]
    check(free[0] == 0 and "\n" in generated, "the greedy text holds a line break", free)
    stopped = run(host, "-m", model, "-p", prompt, "-n", "64", "-t", "2", "--temp", "0", "--stop", "\\n")
    text = stopped[1][len(prompt):-1]
    if "\n" in generated:
        check(stopped[0] == 0 and text.startswith(generated[:generated.index("\n") + 1]) and text.count("\n") == 1
              and "ended by stop text" in stopped[2], "--stop \\n ends the text at the line break", stopped)
    # a prompt longer than the context: one line with the numbers
    sp = sentencepiece.SentencePieceProcessor(model_file=spm)
    long_prompt = " ".join(["the cat sat on the mat"] * 20)
    n = len(sp.encode(long_prompt)) + 1  # with the start token
    r = run(host, "-m", model, "-p", long_prompt, "-c", "32", "-n", "8", "-t", "2")
    note = "note: the prompt is %d tokens, more than the context of 32 holds beside -n 8: the 24 at its end are " \
           "kept\n" % n
    check(r[0] == 0 and r[1].startswith(long_prompt) and r[2].startswith(note) and r[2].count("note:") == 1,
          "the cut of a long prompt is told", r)
    r = run(host, "-m", model, "-p", prompt, "-c", "32", "-n", "8", "-t", "2")
    check(r[0] == 0 and "note:" not in r[2], "a prompt that fits is not cut", r)
    # the ends of every range are taken
    r = run(host, "-m", model, "-p", prompt, "-n", "4", "-c", "16", "-t", "1", "--temp", "0", "--top-k", "0",
            "--top-p", "1", "--min-p", "0", "--repeat-last-n", "0", "--repeat-penalty", "1", "-s", "-7")
    check(r[0] == 0 and r[1].startswith(prompt) and " tokens; prompt " in r[2], "the ends of the ranges", r)


def main():
    host, model, spm, group = sys.argv[1:5]
    if group == "text":
        group_text(host, model, spm)
    else:
        {"options": group_options, "models": group_models, "grammar": group_grammar}[group](host, model)
    for f in FAILURES:
        print("FAILED:", f)
    if not FAILURES:
        print("the host's %s cases hold" % group)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
