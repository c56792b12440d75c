"""Writes the sampler cases of both legacy LLaMA generations with their
expected results, from a float32 numpy rendering of the samplers.

    make_sampling_cases.py OUTPUT_DIR

OUTPUT_DIR/cases holds, per case and generation:
    case NAME GEN FLAGS        FLAGS: "exact" or "size-only" (tied logits)
    list SORTED N id logit ... the input list (p starts at 0)
    seed S                     the random engine's seed
    nvocab N                   the vocabulary size Mirostat and guidance see
    guide N v ...              the guidance context's logits
    op NAME ARGS...            the sampler chain, in order
    want size N sorted S
    want ids / logits / p ...  the list afterwards
    want token T mu M next R   the picked id (or none), mu, the engine's next output
    end
The engine is MT19937 with its standard 32-bit seeding (numpy's
RandomState with an integer seed), two outputs per draw.
"""
import math
import os
import sys

import numpy as np

f32 = np.float32
np.seterr(all="ignore")


class Engine:
    def __init__(self, seed):
        self.rs = np.random.RandomState(seed)

    def __call__(self):
        return int(self.rs.randint(0, 2 ** 32, dtype=np.uint64))


assert Engine(5489)() == 3499211612  # the engine's published first output


class List:
    def __init__(self, entries, sorted_=False):
        self.e = [[int(i), f32(l), f32(0)] for i, l in entries]
        self.sorted = sorted_


def softmax(c):
    if not c.e:
        return
    if not c.sorted:
        c.e.sort(key=lambda r: -float(r[1]))
        c.sorted = True
    m = c.e[0][1]
    s = f32(0)
    for r in c.e:
        r[2] = f32(np.exp(f32(r[1] - m)))
        s = f32(s + r[2])
    for r in c.e:
        r[2] = f32(r[2] / s)


def top_k(c, k, min_keep):
    keep = len(c.e) if k <= 0 else k
    keep = min(max(keep, min_keep), len(c.e))
    if not c.sorted:
        c.e.sort(key=lambda r: -float(r[1]))
        c.sorted = True
    del c.e[keep:]


def top_p(gen, c, p, min_keep):
    p = f32(p)
    if p >= 1:
        return
    softmax(c)
    cum = f32(0)
    for i, r in enumerate(c.e):
        cum = f32(cum + r[2])
        if gen == 3 and cum >= p and i + 1 >= min_keep:
            del c.e[i + 1:]
            return
        if gen == 2 and cum > p and i >= min_keep:
            del c.e[i:]
            return


def tail_free(gen, c, z, min_keep):
    z = f32(z)
    if z >= 1 or len(c.e) <= 2:
        return
    softmax(c)
    p = [r[2] for r in c.e]
    d1 = [f32(p[i] - p[i + 1]) for i in range(len(p) - 1)]
    d2 = [f32(abs(f32(d1[i] - d1[i + 1]))) for i in range(len(d1) - 1)]
    s = f32(0)
    for d in d2:
        s = f32(s + d)
    if gen == 3 and not s > f32(1e-6):
        d2 = [f32(f32(1) / f32(len(p) - 2))] * len(d2)
    else:
        d2 = [f32(d / s) for d in d2]
    cum = f32(0)
    for i, d in enumerate(d2):
        cum = f32(cum + d)
        if cum > z and i >= min_keep:
            del c.e[i:]
            return


def typical(c, p, min_keep):
    p = f32(p)
    if p >= 1:
        return
    softmax(c)
    h = f32(0)
    for r in c.e:
        if r[2] > 0:
            h = f32(h + f32(-r[2] * f32(np.log(r[2]))))
    dist = [f32(abs(f32(-f32(np.log(r[2])) - h))) if r[2] > 0 else f32(np.inf) for r in c.e]
    order = sorted(range(len(c.e)), key=lambda i: float(dist[i]))
    keep = len(order)
    cum = f32(0)
    for k, i in enumerate(order):
        cum = f32(cum + c.e[i][2])
        if cum > p and k + 1 >= min_keep:
            keep = k + 1
            break
    c.e = [c.e[i] for i in order[:keep]]
    c.sorted = False


def temperature(c, t):
    for r in c.e:
        r[1] = f32(r[1] / f32(t))


def repetition(c, last, penalty):
    penalty = f32(penalty)
    if not last or penalty == 1:
        return
    for r in c.e:
        if r[0] in last:
            r[1] = f32(r[1] * penalty) if r[1] <= 0 else f32(r[1] / penalty)
    c.sorted = False


def freq_presence(c, last, fq, pr):
    fq, pr = f32(fq), f32(pr)
    if not last or (fq == 0 and pr == 0):
        return
    for r in c.e:
        n = last.count(r[0])
        if n:
            r[1] = f32(r[1] - f32(f32(n) * fq + pr))
    c.sorted = False


def log_softmax(v):
    m = max(v)
    e = [f32(np.exp(f32(x - m))) for x in v]
    s = f32(0)
    for x in e:
        s = f32(s + x)
    return [f32(np.log(f32(x / s))) for x in e]


def guidance(c, n_vocab, guide, scale):
    scale = f32(scale)
    if len(c.e) != n_vocab or len(guide) < n_vocab:
        return
    base = log_softmax([r[1] for r in c.e])
    g = log_softmax(guide[:n_vocab])
    guide[:n_vocab] = g
    for i, r in enumerate(c.e):
        r[1] = f32(f32(f32(base[i] - g[i]) * scale) + g[i])


def greedy(c):
    if not c.e:
        return None
    best = 0
    for i, r in enumerate(c.e):
        if r[1] > c.e[best][1]:
            best = i
    return c.e[best][0]


def draw(c, eng):
    softmax(c)
    w = [float(r[2]) for r in c.e]
    if len(w) < 2:
        return c.e[0][0]
    s = sum(w)  # left to right, as the runtime sums
    run, cum = 0.0, []
    for x in w:
        run += x / s
        cum.append(run)
    cum[-1] = 1.0
    a, b = eng(), eng()
    u = (a + b * 4294967296.0) / 18446744073709551616.0
    if u >= 1.0:
        u = np.nextafter(1.0, 0.0)
    i = 0
    while i + 1 < len(cum) and not cum[i] >= u:
        i += 1
    return c.e[i][0]


def mirostat_k(k):
    if not (-2147483648.0 < k < 2147483648.0):
        return -2147483648
    return int(k)


def mu_update(c, x, tau, eta, mu):
    p = next(r[2] for r in c.e if r[0] == x)
    return f32(mu - f32(f32(eta) * f32(f32(-np.log2(p)) - f32(tau))))


def mirostat(c, eng, n_vocab, tau, eta, m, mu):
    if not c.e:
        return None, mu
    n = f32(n_vocab)
    softmax(c)
    terms = len(c.e) - 1 if m <= 0 else min(m - 1, len(c.e) - 1)
    stb, stt = f32(0), f32(0)
    for i in range(terms):
        t = f32(np.log(f32(f32(i + 2) / f32(i + 1))))
        b = f32(np.log(f32(c.e[i][2] / c.e[i + 1][2])))
        stb = f32(stb + f32(t * b))
        stt = f32(stt + f32(t * t))
    s = f32(stb / stt)
    eps = f32(s - f32(1))
    k = np.power(f32(f32(eps * np.power(f32(2), f32(mu))) / f32(f32(1) - np.power(n, f32(-eps)))), f32(f32(1) / s))
    top_k(c, max(mirostat_k(float(k)), 1), 1)
    x = draw(c, eng)
    return x, mu_update(c, x, tau, eta, mu)


def mirostat_v2(c, eng, tau, eta, mu):
    if not c.e:
        return None, mu
    softmax(c)
    cut = len(c.e)
    for i, r in enumerate(c.e):
        if f32(-np.log2(r[2])) > f32(mu):
            cut = i
            break
    del c.e[max(cut, 1):]
    softmax(c)
    x = draw(c, eng)
    return x, mu_update(c, x, tau, eta, mu)


def run(gen, case):
    c = List(case["list"], case.get("sorted", False))
    eng = Engine(case.get("seed", 1))
    guide = [f32(x) for x in case.get("guide", [])]
    n_vocab = case.get("nvocab", len(case["list"]))
    token, mu = None, f32(case.get("mu", 0))
    for op in case["ops"]:
        name, args = op[0], op[1:]
        if name == "softmax":
            softmax(c)
        elif name == "top_k":
            top_k(c, *args)
        elif name == "top_p":
            top_p(gen, c, *args)
        elif name == "tail_free":
            tail_free(gen, c, *args)
        elif name == "typical":
            typical(c, *args)
        elif name == "temp":
            temperature(c, *args)
        elif name == "repeat":
            repetition(c, list(args[1:]), args[0])
        elif name == "freq":
            freq_presence(c, list(args[2:]), args[0], args[1])
        elif name == "guidance":
            guidance(c, n_vocab, guide, args[0])
        elif name == "greedy":
            token = greedy(c)
        elif name == "draw":
            token = draw(c, eng) if c.e else None
        elif name == "mirostat":
            token, mu = mirostat(c, eng, n_vocab, args[0], args[1], args[2], mu)
        elif name == "mirostat2":
            token, mu = mirostat_v2(c, eng, args[0], args[1], mu)
        else:
            raise ValueError(name)
    return c, token, mu, eng(), guide


rng = np.random.default_rng(7)


def distinct(n, scale=2.0):
    v = rng.normal(0, scale, n)
    assert len(set(np.round(v, 4))) == n
    return [(i, float(f32(x))) for i, x in enumerate(v)]


L20, L16, L40, L64 = distinct(20), distinct(16), distinct(40), distinct(64, 3.0)
SORTED20 = sorted(L20, key=lambda r: -r[1])
# probabilities 0.5, 0.25, 0.125 and just under 0.125: no exact ties
QUARTERS = [(3, 1.3862944), (1, 0.6931472), (0, 0.0), (2, -0.001)]
NEAR1 = [(4, 2.944439), (9, 0.0)]  # 0.95, 0.05
G_LOGITS = [float(f32(x)) for x in rng.normal(0, 2.0, 64)]

BOTH = (2, 3)
CASES = [
    # name, generations, flags, case
    ("softmax-sorts", BOTH, "exact", dict(list=L20, ops=[("softmax",)])),
    ("softmax-keeps-a-sorted-list", BOTH, "exact", dict(list=L20, sorted=True, ops=[("softmax",)])),
    ("top-k-above-size", BOTH, "exact", dict(list=L20, ops=[("top_k", 30, 0)])),
    ("top-k-min-keep", BOTH, "exact", dict(list=L20, ops=[("top_k", 5, 10)])),
    ("top-k-sorted-only-cuts", BOTH, "exact", dict(list=L20, sorted=True, ops=[("top_k", 4, 1)])),
    ("top-k-presorted", BOTH, "exact", dict(list=SORTED20, sorted=True, ops=[("top_k", 7, 1)])),
    ("top-k-negative-keeps-all", BOTH, "exact", dict(list=L20, ops=[("top_k", -3, 0)])),
    ("top-k-zero-keeps-all", BOTH, "exact", dict(list=L16, ops=[("top_k", 0, 0)])),
    ("top-p-quarters", BOTH, "exact", dict(list=QUARTERS, ops=[("top_p", 0.8, 1)])),
    ("top-p-first-above-min-keep-1", BOTH, "exact", dict(list=NEAR1, ops=[("top_p", 0.9, 1)])),
    ("top-p-first-above-min-keep-0", BOTH, "exact", dict(list=NEAR1, ops=[("top_p", 0.9, 0)])),
    ("top-p-one-untouched", BOTH, "exact", dict(list=L20, ops=[("top_p", 1.0, 1)])),
    ("top-p-random", BOTH, "exact", dict(list=L40, ops=[("top_p", 0.6, 3)])),
    ("tail-free-two-untouched", BOTH, "exact", dict(list=NEAR1, ops=[("tail_free", 0.5, 1)])),
    ("tail-free-equal", BOTH, "size-only", dict(list=[(i, 0.5) for i in range(10)], ops=[("tail_free", 0.5, 1)])),
    ("tail-free-random", BOTH, "exact", dict(list=L40, ops=[("tail_free", 0.6, 1)])),
    ("tail-free-min-keep", BOTH, "exact", dict(list=L40, ops=[("tail_free", 0.2, 12)])),
    ("typical-random", BOTH, "exact", dict(list=L40, ops=[("typical", 0.5, 1)])),
    ("typical-zero-probability-last", BOTH, "exact",
     dict(list=[(0, 1.0), (1, -math.inf), (2, 0.3), (3, 0.9)], ops=[("typical", 0.99, 4)])),
    ("typical-min-keep-0", BOTH, "exact", dict(list=L16, ops=[("typical", 0.05, 0)])),
    ("typical-then-top-k", BOTH, "exact", dict(list=L40, ops=[("typical", 0.7, 1), ("top_k", 5, 1)])),
    ("typical-then-softmax", BOTH, "exact", dict(list=L40, ops=[("typical", 0.7, 1), ("softmax",)])),
    ("temperature", BOTH, "exact", dict(list=L16, sorted=True, ops=[("temp", 0.7)])),
    ("repetition", BOTH, "exact",
     dict(list=[(0, 2.2), (1, -1.0), (2, 0.5), (3, 3.0)], sorted=True, ops=[("repeat", 1.1, 0, 1, 1, 7)])),
    ("repetition-one-untouched", BOTH, "exact", dict(list=L16, sorted=True, ops=[("repeat", 1.0, 1, 2, 3)])),
    ("frequency-presence", BOTH, "exact",
     dict(list=[(0, 1.0), (1, 2.0), (2, 3.0)], sorted=True, ops=[("freq", 0.5, 0.2, 1, 1, 1, 2, 9)])),
    ("frequency-presence-zero-untouched", BOTH, "exact", dict(list=L16, sorted=True, ops=[("freq", 0.0, 0.0, 1, 2)])),
    ("guidance", (3,), "exact", dict(list=L64, nvocab=64, guide=G_LOGITS, ops=[("guidance", 1.5)])),
    ("guidance-short-list-untouched", (3,), "exact",
     dict(list=L64[:40], nvocab=64, guide=G_LOGITS, ops=[("guidance", 1.5)])),
    ("greedy-first-maximum", BOTH, "exact", dict(list=[(5, 1.0), (6, 3.0), (7, 3.0)], ops=[("greedy",)])),
    ("greedy-empty", BOTH, "exact", dict(list=[], ops=[("greedy",)])),
    ("draw", BOTH, "exact", dict(list=L16, seed=1234, ops=[("draw",)])),
    ("draw-other-seed", BOTH, "exact", dict(list=L64, seed=77, ops=[("draw",)])),
    ("draw-single-keeps-engine", BOTH, "exact", dict(list=[(42, 0.3)], seed=5, ops=[("draw",)])),
    ("draw-empty-keeps-engine", BOTH, "exact", dict(list=[], seed=5, ops=[("draw",)])),
    ("mirostat", BOTH, "exact", dict(list=L64, nvocab=64, seed=9, mu=6.0, ops=[("mirostat", 3.0, 0.1, 100)])),
    ("mirostat-m-2", BOTH, "exact", dict(list=L64, nvocab=64, seed=10, mu=4.0, ops=[("mirostat", 2.0, 0.2, 2)])),
    ("mirostat-m-1-keeps-one", BOTH, "exact", dict(list=L40, nvocab=64, seed=11, mu=6.0, ops=[("mirostat", 3.0, 0.1, 1)])),
    ("mirostat-m-0-all-pairs", BOTH, "exact", dict(list=L40, nvocab=64, seed=12, mu=5.0, ops=[("mirostat", 3.0, 0.1, 0)])),
    ("mirostat-empty", BOTH, "exact", dict(list=[], nvocab=64, seed=12, mu=5.0, ops=[("mirostat", 3.0, 0.1, 100)])),
    ("mirostat2", BOTH, "exact", dict(list=L64, seed=13, mu=4.0, ops=[("mirostat2", 3.0, 0.1)])),
    ("mirostat2-low-mu-keeps-first", BOTH, "exact", dict(list=L40, seed=14, mu=0.01, ops=[("mirostat2", 3.0, 0.1)])),
    ("mirostat2-high-mu-keeps-all", BOTH, "exact", dict(list=L40, seed=15, mu=1000.0, ops=[("mirostat2", 3.0, 0.1)])),
    ("mirostat2-empty", BOTH, "exact", dict(list=[], seed=15, mu=3.0, ops=[("mirostat2", 3.0, 0.1)])),
    ("chain", BOTH, "exact",
     dict(list=L64, seed=21, ops=[("repeat", 1.3, 3, 5, 8), ("freq", 0.1, 0.3, 3, 3, 9), ("temp", 2.5),
                                  ("top_k", 40, 1), ("tail_free", 0.95, 1), ("typical", 0.95, 1),
                                  ("top_p", 0.95, 1), ("draw",)])),
]


def fmt(x):
    return repr(float(x))


def main():
    out = os.path.join(sys.argv[1], "cases")
    with open(out, "w") as f:
        for name, gens, flags, case in CASES:
            for gen in gens:
                c, token, mu, nxt, guide = run(gen, case)
                f.write("case %s %d %s\n" % (name, gen, flags))
                f.write("list %d %d %s\n" % (int(case.get("sorted", False)), len(case["list"]),
                                             " ".join("%d %s" % (i, fmt(f32(l))) for i, l in case["list"])))
                f.write("seed %d\n" % case.get("seed", 1))
                f.write("nvocab %d\n" % case.get("nvocab", len(case["list"])))
                g = case.get("guide", [])
                f.write("guide %d %s\n" % (len(g), " ".join(fmt(x) for x in g)))
                f.write("mu %s\n" % fmt(f32(case.get("mu", 0))))
                for op in case["ops"]:
                    f.write("op %s\n" % " ".join(str(x) for x in op))
                f.write("want size %d sorted %d\n" % (len(c.e), int(c.sorted)))
                f.write("want ids %s\n" % " ".join(str(r[0]) for r in c.e))
                f.write("want logits %s\n" % " ".join(fmt(r[1]) for r in c.e))
                f.write("want p %s\n" % " ".join(fmt(r[2]) for r in c.e))
                f.write("want guide %s\n" % " ".join(fmt(x) for x in guide))
                f.write("want token %d mu %s next %d\n" % (-1 if token is None else token, fmt(mu), nxt))
                f.write("end\n")


main()
