"""Exit status 0 when the text in FILE is a prefix of a text the regular
expression PATTERN matches in full (completions of up to three characters
are tried), 1 otherwise. An independent check of grammar-constrained
generation: Python's own regular-expression engine.

    text_matches.py FILE PATTERN
"""
import itertools
import re
import sys


def main():
    text = open(sys.argv[1], "rb").read().decode("utf-8")
    pattern = re.compile(sys.argv[2])
    alphabet = "ae t0-,"
    for n in range(4):
        for tail in itertools.product(alphabet, repeat=n):
            if pattern.fullmatch(text + "".join(tail)):
                return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
