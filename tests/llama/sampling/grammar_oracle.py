"""Checks what the grammar runtime allowed against an Earley recognizer.

The input (JSON) holds GBNF grammars, a vocabulary of token texts, and runs
of generation: the tokens taken, and at every step the tokens the runtime let
through and whether it let the end of text through. This script reads the
grammar text with its own parser into a context-free grammar over code
points and decides every token from scratch:

- token texts become code points by the runtime's own byte rules
  (lead bytes give the length, continuations of a character begun in an
  earlier token must be continuation bytes, a code point 0 ends a text, an
  unfinished last character is carried to the next token);
- a token passes when the code points so far and its own are a prefix of
  some text of the language, and an unfinished last character could still
  become one that the grammar expects next (judged, as the runtime
  does it, by the range of code points the unfinished bytes can reach: a
  positive set must meet that range, a negated one must not meet it at all;
  a range wholly past U+10FFFF meets nothing);
- the end of text passes when the code points so far are a text of the
  language.

Prints a JSON list of the disagreements (empty when there are none).

Usage: grammar_oracle.py RUNS.json
"""

import json
import sys


# --- GBNF into rules: name -> list of alternatives, each a list of symbols;
# a symbol is ("nt", name) or ("set", negated, [(lo, hi), ...]).

class Parser:
    def __init__(self, text):
        self.s = text
        self.i = 0
        self.rules = {}
        self.fresh = 0

    def peek(self, k=0):
        return self.s[self.i + k] if self.i + k < len(self.s) else ""

    def blanks(self, newlines):
        while self.i < len(self.s):
            c = self.s[self.i]
            if c in " \t" or (newlines and c in "\r\n"):
                self.i += 1
            elif c == "#":
                while self.i < len(self.s) and self.s[self.i] not in "\r\n":
                    self.i += 1
            else:
                break

    def name(self):
        j = self.i
        while self.i < len(self.s) and (self.s[self.i].isascii() and (self.s[self.i].isalnum() or self.s[self.i] == "-")):
            self.i += 1
        assert self.i > j, "name expected at %d" % j
        return self.s[j:self.i]

    def char(self):
        c = self.s[self.i]
        if c != "\\":
            self.i += 1
            return ord(c)
        e = self.s[self.i + 1]
        self.i += 2
        width = {"x": 2, "u": 4, "U": 8}.get(e)
        if width:
            v = int(self.s[self.i:self.i + width], 16)
            self.i += width
            return v
        return {"t": 9, "r": 13, "n": 10, "\\": 92, '"': 34, "[": 91, "]": 93}[e]

    def new_rule(self, alts):
        self.fresh += 1
        name = "#%d" % self.fresh
        self.rules[name] = alts
        return ("nt", name)

    def sequence(self, nested):
        seq = []
        while self.i < len(self.s):
            c = self.peek()
            if c == '"':
                self.i += 1
                lit = []
                while self.peek() != '"':
                    v = self.char()
                    lit.append(("set", False, [(v, v)]))
                self.i += 1
                item = lit
            elif c == "[":
                self.i += 1
                neg = self.peek() == "^"
                if neg:
                    self.i += 1
                ranges = []
                while self.peek() != "]":
                    lo = self.char()
                    hi = lo
                    if self.peek() == "-" and self.peek(1) != "]":
                        self.i += 1
                        hi = self.char()
                    ranges.append((lo, hi))
                self.i += 1
                item = [("set", neg, ranges)] if ranges else []
            elif c.isascii() and (c.isalnum() or c == "-"):
                item = [("nt", self.name())]
            elif c == "(":
                self.i += 1
                self.blanks(True)
                alts = self.alternatives(True)
                assert self.peek() == ")"
                self.i += 1
                item = [self.new_rule(alts)]
            else:
                break
            self.blanks(nested)
            while self.peek() in ("*", "+", "?") and self.peek() != "":
                op = self.peek()
                self.i += 1
                self.blanks(nested)
                # the repeated item as one symbol
                body = item if len(item) == 1 else [self.new_rule([item])]
                name = "#%d" % (self.fresh + 1)
                self.fresh += 1
                me = ("nt", name)
                if op == "*":
                    self.rules[name] = [body + [me], []]
                elif op == "+":
                    self.rules[name] = [body + [me], body]
                else:
                    self.rules[name] = [body, []]
                item = [me]
            seq += item
        return seq

    def alternatives(self, nested):
        alts = [self.sequence(nested)]
        while self.peek() == "|":
            self.i += 1
            self.blanks(True)
            alts.append(self.sequence(nested))
        return alts

    def parse(self):
        self.blanks(True)
        while self.i < len(self.s):
            n = self.name()
            self.blanks(False)
            assert self.s[self.i:self.i + 3] == "::=", self.s[self.i:self.i + 20]
            self.i += 3
            self.blanks(True)
            self.rules[n] = self.alternatives(False)
            self.blanks(True)
        return self.rules


def set_has(sym, c):
    _, neg, ranges = sym
    inside = any(lo <= c <= hi for lo, hi in ranges)
    return inside != neg


def set_meets_range(sym, low, high):
    """The runtime's judgement of an unfinished character."""
    _, neg, ranges = sym
    meets = any(lo <= high and low <= hi for lo, hi in ranges)
    return meets != neg


# --- Earley recognition over code points

class Earley:
    def __init__(self, rules, start="root"):
        self.rules = rules
        self.start = start
        self.nullable = set()
        changed = True
        while changed:
            changed = False
            for n, alts in rules.items():
                if n in self.nullable:
                    continue
                if any(all(s[0] == "nt" and s[1] in self.nullable for s in alt) for alt in alts):
                    self.nullable.add(n)
                    changed = True

    def closure(self, chart, k):
        """Predicts and completes within chart[k] until nothing changes."""
        items = chart[k]
        todo = list(items)
        while todo:
            item = todo.pop()
            name, a, dot, origin = item
            alt = self.rules[name][a]
            new = []
            if dot < len(alt):
                sym = alt[dot]
                if sym[0] == "nt":
                    for b in range(len(self.rules[sym[1]])):
                        new.append((sym[1], b, 0, k))
                    if sym[1] in self.nullable:
                        new.append((name, a, dot + 1, origin))
            else:
                for (n2, a2, d2, o2) in list(chart[origin]):
                    alt2 = self.rules[n2][a2]
                    if d2 < len(alt2) and alt2[d2] == ("nt", name):
                        new.append((n2, a2, d2 + 1, o2))
            for it in new:
                if it not in items:
                    items.add(it)
                    todo.append(it)

    def begin(self):
        chart = [set((self.start, a, 0, 0) for a in range(len(self.rules[self.start])))]
        self.closure(chart, 0)
        return chart

    def scan(self, chart, c):
        """The chart extended by code point c, or None when nothing matches."""
        k = len(chart) - 1
        nxt = set()
        for (name, a, dot, origin) in chart[k]:
            alt = self.rules[name][a]
            if dot < len(alt) and alt[dot][0] == "set" and set_has(alt[dot], c):
                nxt.add((name, a, dot + 1, origin))
        if not nxt:
            return None
        chart = chart + [nxt]
        self.closure(chart, k + 1)
        return chart

    def complete(self, chart):
        k = len(chart) - 1
        return any(n == self.start and o == 0 and d == len(self.rules[n][a]) for (n, a, d, o) in chart[k])

    def expected_sets(self, chart):
        k = len(chart) - 1
        out = []
        for (name, a, dot, origin) in chart[k]:
            alt = self.rules[name][a]
            if dot < len(alt) and alt[dot][0] == "set":
                out.append(alt[dot])
        return out


def decode(data, state):
    """(code points up to a 0, end state (value, n_remain)) of a token's bytes
    after an unfinished character; n_remain -1 for bytes that are not UTF-8."""
    value, n_remain = state
    cps = []
    i = 0
    started = n_remain > 0
    while i < len(data) and n_remain > 0:
        if data[i] >> 6 != 2:
            return [], (0, -1)
        value = (value << 6) + (data[i] & 0x3F)
        i += 1
        n_remain -= 1
    if started and n_remain == 0:
        cps.append(value)
    while i < len(data):
        n_remain = [1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4][data[i] >> 4] - 1
        if n_remain < 0:
            return [], (0, -1)
        value = data[i] & ((1 << (7 - n_remain)) - 1)
        i += 1
        while i < len(data) and n_remain > 0:
            value = (value << 6) + (data[i] & 0x3F)
            i += 1
            n_remain -= 1
        if n_remain == 0:
            cps.append(value)
    if 0 in cps:
        cps = cps[:cps.index(0)]
    return cps, (value, n_remain)


def unfinished_range(state):
    """The code points an unfinished character can still become: the bits so
    far shifted up, the rest free; three- and four-byte leads alone start at
    their shortest forms. None when it can become none."""
    value, remain = state
    if remain == 1 and value < 2:
        return None
    low = value << (6 * remain)
    high = low | ((1 << (6 * remain)) - 1)
    if low == 0:
        low = {2: 0x800, 3: 0x10000}.get(remain, low)
    if low > 0x10FFFF:
        return None
    return low, high


def prefix_state(earley, vocab, picks):
    """(chart, unfinished state) after the accepted tokens, or None."""
    chart = earley.begin()
    state = (0, 0)
    for t in picks:
        cps, state = decode(vocab[t], state)
        for c in cps:
            chart = earley.scan(chart, c)
            if chart is None:
                return None
    return chart, state


def decide(earley, prefix, token):
    """Whether the token may follow the accepted tokens."""
    if not token or token[0] == 0:
        return False
    chart, state = prefix
    cps, end = decode(token, state)
    if end[1] < 0:
        return False
    for c in cps:
        chart = earley.scan(chart, c)
        if chart is None:
            return False
    if end[1] == 0:
        return True
    rng = unfinished_range(end)
    if rng is None:
        return False
    return any(set_meets_range(s, rng[0], rng[1]) for s in earley.expected_sets(chart))


def main():
    with open(sys.argv[1]) as f:
        job = json.load(f)
    vocab = [bytes.fromhex(t) for t in job["vocab"]]
    problems = []
    n_checked = 0
    for g in job["grammars"]:
        earley = Earley(Parser(g["text"]).parse())
        for run in g["runs"]:
            picks = run["picks"]
            for k, step in enumerate(run["steps"]):
                prefix = prefix_state(earley, vocab, picks[:k])
                if prefix is None:
                    problems.append({"grammar": g["name"], "picks": picks[:k], "not": "in the language"})
                    break
                text = b"".join(vocab[t] for t in picks[:k]).decode("utf-8", "replace")
                allowed = set(step["allowed"])
                for tid, tok in enumerate(vocab):
                    if tid == job["eos"]:
                        continue
                    want = decide(earley, prefix, tok)
                    if want != (tid in allowed):
                        problems.append({"grammar": g["name"], "text": text, "token_hex": tok.hex(),
                                         "oracle": want})
                    n_checked += 1
                want_eos = earley.complete(prefix[0])
                if want_eos != step["eos"]:
                    problems.append({"grammar": g["name"], "text": text, "token": "<eos>", "oracle": want_eos})
    print(json.dumps({"checked": n_checked, "problems": problems[:50], "n_problems": len(problems)}))


if __name__ == "__main__":
    main()
