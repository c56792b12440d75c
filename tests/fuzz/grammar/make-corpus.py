"""Writes the seed corpus of the grammar fuzz target into corpus/ beside this file.

Each seed is named by what it is: grammar text, optionally a NUL byte and
candidate token texts separated by 0x01; or 0xFF and raw rule tables. The
grammars that the parser or the runtime must refuse are named bad-*.

Usage: make-corpus.py [OUTDIR]
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
GRAMMARS = os.path.join(HERE, "..", "..", "llama", "sampling", "grammars")


def tokens(*texts):
    return b"\x00" + b"\x01".join(t.encode("utf-8") if isinstance(t, str) else t for t in texts)


def elements(*rules):
    out = b"\xff"
    for rule in rules:
        for kind, value in rule:
            out += struct.pack("<iI", kind, value)
    return out


def seeds():
    with open(os.path.join(GRAMMARS, "json.gbnf"), "rb") as f:
        json_text = f.read()
    with open(os.path.join(GRAMMARS, "arithmetic.gbnf"), "rb") as f:
        arith_text = f.read()
    yield "json", json_text + tokens('{"', 'a', '":', ' 1', '2', '}', '[', 'true', '\u00e9', b"\xc3", b"\xa9\"", ']')
    yield "arithmetic", arith_text + tokens("1", "+", "(", "2", "*", "-", ")", "3)", "/", "x")
    yield "classes", b'root ::= [a-z0-9_]+ [^"\\n] [\\x41-\\u005A\\U0001F600] "\\t\\r\\\\\\"\\[\\]"\n' + tokens("ab", "_", "\U0001F600", "A")
    yield "repetition", b"root ::= x* y+ z?\nx ::= \"x\"\ny ::= (\"y\" | \"Y\")\nz ::= \"z\"\n" + tokens("x", "yY", "z", "xy")
    yield "comments-crlf", b"# comment\r\nroot ::= \"a\" | # tail\r\n  \"b\"\r\nother ::= root root\r\n"
    yield "unicode", "root ::= \"\u00e9\u4e2d\" [\u0100-\u017f]\n".encode("utf-8") + tokens(b"\xc3", b"\xa9", "\u4e2d", b"\xc4", b"\x80")
    yield "partial-negated", b'root ::= [^"]+ "\\""\n' + tokens(b"\xc4", b"\x80", '"', b"\xe0", b"\xa0\x80")
    yield "bad-underscore-name", b'root_2 ::= "q"\nroot ::= ("a") ("b") root_2\n'
    yield "bad-left-recursion", b'root ::= root "a" | "b"\n'
    yield "bad-nullable-recursion", b'root ::= ("a"*)*\n'
    yield "bad-mutual-recursion", b"root ::= x\nx ::= y\ny ::= x | \"a\"\n"
    yield "bad-deep-nesting", b"root ::= " + b"(" * 1200 + b'"a"' + b")" * 1200 + b"\n"
    yield "bad-no-root", b'start ::= "a"\n'
    yield "bad-undefined", b"root ::= missing\n"
    yield "bad-escape", b'root ::= "\\q"\n'
    yield "bad-short-hex", b'root ::= "\\x4"\n'
    yield "bad-unclosed", b'root ::= ("a"\n'
    yield "bad-no-item", b"root ::= []*\n"
    yield "exponential-stacks", b'root ::= "a" root "b" | "a" root "c" | "d"\n' + tokens("a", "aa", "d")
    yield "ambiguous-rules", b"root ::= r1 | r1\nr1 ::= r2 \"x\" | r2 \"y\"\nr2 ::= r3 \"x\" | r3 \"y\"\nr3 ::= \"a\"\n" + tokens("a", "ax", "y")
    yield "raw-tables", elements([(3, ord("a")), (5, ord("z")), (6, ord("_")), (2, 1), (1, 0), (0, 0)],
                                 [(4, ord("q")), (0, 0)])
    yield "bad-raw-kinds", elements([(5, 1), (0, 0)], [(9, 0), (0, 0)])


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
