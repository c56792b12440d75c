"""Runs the command-line host greedily on a model and checks what it writes
to standard output: the prompt, then the text of the tokens the oracle
expects, then a newline. Exit status 0 when it matches.

    host_stream.py HOST MODEL PROMPT_FILE EXPECTED

EXPECTED is in legacy_host.py's format (one token's bytes per line, in
hexadecimal).
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import legacy_host  # noqa: E402


def main(host, model, prompt_file, expected):
    prompt = open(prompt_file, "rb").read()
    pieces = legacy_host.read_pieces(expected)
    run = subprocess.run([host, "-m", model, "-p", prompt, "-n", str(len(pieces)), "--top-k", "1",
                          "--repeat-penalty", "1", "-t", "2", "-c", "512"], capture_output=True, timeout=120)
    want = prompt + b"".join(pieces) + b"\n"
    if run.returncode != 0 or run.stdout != want:
        print("exit %d, standard output %r, expected %r\n%s" % (run.returncode, run.stdout, want,
                                                               run.stderr.decode(errors="replace")[-2000:]))
        return 1
    # the host's summary counts the tokens it streamed
    if ("\n%d tokens;" % len(pieces)).encode() not in run.stderr:
        print("no summary of %d tokens on standard error:\n%s" % (len(pieces), run.stderr.decode(errors="replace")))
        return 1
    print("the host streamed %r" % run.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
