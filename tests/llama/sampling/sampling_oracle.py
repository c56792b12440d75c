"""Expected results of the sampling functions, from their formulas in numpy.

Writes a JSON list of cases: the function, its parameters, the candidate
array going in, and what must come out. Floats travel as the hex of their
f32 bits (JSON has no infinities). Orders are given by a key per output
position and a key per token id: where the formulas fix the order the keys
differ, and candidates of equal keys may come in any order, as the
functions' unstable sorts leave them.

The draws use the 32-bit Mersenne Twister of numpy, seeded as the standard
seeding does, and the discrete distribution over two outputs per draw.

Usage: sampling_oracle.py OUT.json
"""

import json
import math
import struct
import sys

import numpy as np

F = np.float32
NINF = F(-np.inf)


def bits(x):
    return "%08x" % struct.unpack("<I", struct.pack("<f", float(x)))[0]


def logf(x):
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.log(F(x), dtype=F)


def expf(x):
    with np.errstate(over="ignore", invalid="ignore"):
        return np.exp(F(x), dtype=F)


class Arr:
    """A candidate array: ids, logits, probabilities, sorted flag."""

    def __init__(self, ids, logits, sorted_=False):
        self.ids = list(ids)
        self.logit = [F(x) for x in logits]
        self.p = [F(0)] * len(ids)
        self.sorted = sorted_
        self.p_valid = False
        self.key = None  # per position; default: the output logit
        self.dropped = {}  # id -> (logit, key, p) of candidates cut away

    def drop(self, positions):
        for i in positions:
            key = self.key[i] if self.key is not None else self.logit[i]
            self.dropped[self.ids[i]] = (self.logit[i], key, self.p[i])

    def take(self, order):
        self.ids = [self.ids[i] for i in order]
        self.logit = [self.logit[i] for i in order]
        self.p = [self.p[i] for i in order]

    def cut(self, n):
        self.drop(range(n, len(self.ids)))
        self.ids, self.logit, self.p = self.ids[:n], self.logit[:n], self.p[:n]
        if self.key is not None:
            self.key = self.key[:n]


def desc_order(values):
    # NaN last; equal values in any order (here: stable)
    return sorted(range(len(values)), key=lambda i: (math.isnan(values[i]), -float(values[i]) if not math.isnan(values[i]) else 0))


def softmax(a):
    assert len(a.ids) > 0
    if not a.sorted:
        a.take(desc_order(a.logit))
        a.sorted = True
    mx = a.logit[0]
    s = F(0)
    ps = []
    with np.errstate(invalid="ignore", over="ignore"):
        for x in a.logit:
            p = expf(x - mx)
            ps.append(p)
            s = F(s + p)
        a.p = [F(p / s) for p in ps]
    a.p_valid = True


def top_k(a, k, min_keep):
    n = len(a.ids)
    if k <= 0:
        k = n
    k = max(k, min_keep)
    k = min(k, n)
    if not a.sorted:
        a.take(desc_order(a.logit))
        a.sorted = True
    a.cut(k)


def top_p(a, p, min_keep):
    if p >= 1.0:
        return
    softmax(a)
    cum = F(0)
    kept = len(a.ids)
    for i in range(len(a.ids)):
        cum = F(cum + a.p[i])
        if cum >= F(p) and i + 1 >= min_keep:
            kept = i + 1
            break
    a.cut(kept)


def min_p(a, p, min_keep):
    if p <= 0 or not a.ids:
        return
    if not a.sorted:
        mx = F(-3.4028235e38)
        for x in a.logit:
            mx = max(mx, x) if not math.isnan(x) else mx
        thr = F(mx + logf(p))
        keep = [i for i, x in enumerate(a.logit) if x >= thr]
        if len(keep) >= min_keep:
            a.take(keep)
            a.key = [F(i) for i in range(len(keep))]  # input order stays
            return
        a.take(desc_order(a.logit))
        a.sorted = True
    thr = F(a.logit[0] + logf(p))
    kept = len(a.ids)
    for i in range(1, len(a.ids)):
        if a.logit[i] < thr and i >= min_keep:
            kept = i
            break
    a.cut(max(kept, 1) if len(a.ids) > 0 else 0)


def tail_free(a, z, min_keep):
    if z >= 1.0 or len(a.ids) <= 2:
        return
    softmax(a)
    n = len(a.ids)
    d1 = [F(a.p[i] - a.p[i + 1]) for i in range(n - 1)]
    d2 = [F(abs(F(d1[i] - d1[i + 1]))) for i in range(n - 2)]
    s = F(0)
    for d in d2:
        s = F(s + d)
    if s > F(1e-6):
        d2 = [F(d / s) for d in d2]
    else:
        d2 = [F(F(1.0) / F(len(d2)))] * len(d2)
    kept = n
    cum = F(0)
    for i in range(len(d2)):
        cum = F(cum + d2[i])
        if cum > F(z) and i >= min_keep:
            kept = i
            break
    a.cut(kept)


def typical(a, p, min_keep):
    if p >= 1.0:
        return
    softmax(a)
    ent = F(0)
    for q in a.p:
        if q > 0:
            ent = F(ent + F(-q * logf(q)))
    with np.errstate(invalid="ignore"):
        scores = [F(abs(F(-logf(q) - ent))) for q in a.p]
    order = sorted(range(len(scores)), key=lambda i: (math.isnan(scores[i]), float(scores[i]) if not math.isnan(scores[i]) else 0))
    kept = len(order)
    cum = F(0)
    for i, j in enumerate(order):
        cum = F(cum + a.p[j])
        if cum > F(p) and i + 1 >= min_keep:
            kept = i + 1
            break
    a.key = scores
    a.drop(order[kept:])
    a.take(order[:kept])
    a.key = [scores[j] for j in order[:kept]]
    a.sorted = False


def smooth(a, sf):
    softmax(a)
    h = a.logit[0]
    a.logit = [F(F(F(F(x - h) * F(-sf)) * F(x - h)) + h) for x in a.logit]
    softmax(a)


def temp(a, t, sf):
    with np.errstate(divide="ignore", invalid="ignore"):
        a.logit = [F(x / F(t)) for x in a.logit]
    if len(a.ids) > 1 and sf > 0:
        smooth(a, sf)


def entropy(a, tmin, tmax, expo, sf):
    n = len(a.ids)
    if n <= 1:
        return
    L = logf(F(1.0 / float(F(n))))
    softmax(a)
    H = F(0)
    for q in a.p:
        if q > 0:
            H = F(H - F(q * logf(q)))
    norm = F(H / F(-L))
    t = F(F(tmin) + F(F(F(tmax) - F(tmin)) * np.power(norm, F(expo), dtype=F)))
    a.logit = [F(x / t) for x in a.logit]
    m = float(a.logit[0])
    ps = [math.exp(float(x) - m) for x in a.logit]
    s = 0.0
    for q in ps:
        s += q
    a.p = [F(float(F(q)) / s) for q in ps]
    if sf > 0:
        smooth(a, sf)


def penalties(a, last, last_n, rep, freq, pres):
    if last_n == 0 or (rep == 1.0 and freq == 0.0 and pres == 0.0):
        return
    counts = {}
    for t in last[:last_n]:
        counts[t] = counts.get(t, 0) + 1
    for i, tid in enumerate(a.ids):
        if tid in counts:
            c = counts[tid]
            x = a.logit[i]
            x = F(x * F(rep)) if x <= 0 else F(x / F(rep))
            a.logit[i] = F(x - F(F(F(c) * F(freq)) + F(F(1.0 if c > 0 else 0.0) * F(pres))))
    a.sorted = False


def greedy(a):
    best = 0
    for i in range(1, len(a.ids)):
        if a.logit[i] > a.logit[best]:
            best = i
    return a.ids[best]


class MT:
    """The standard 32-bit Mersenne Twister, through numpy's bit generator."""

    def __init__(self, seed):
        key = np.zeros(624, dtype=np.uint64)
        key[0] = seed & 0xFFFFFFFF
        for i in range(1, 624):
            prev = int(key[i - 1])
            key[i] = (1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF
        self.bg = np.random.MT19937()
        self.bg.state = {"bit_generator": "MT19937", "state": {"key": key.astype(np.uint32), "pos": 624}}

    def next(self):
        return int(self.bg.random_raw())


def draw(a, mt):
    """llama_sample_token: softmax, then the discrete distribution."""
    softmax(a)
    n = len(a.ids)
    if n == 1:
        return a.ids[0], None
    w = [float(q) for q in a.p]
    s = 0.0
    for x in w:
        s += x
    w = [x / s for x in w]
    c = []
    acc = 0.0
    for x in w:
        acc += x
        c.append(acc)
    c[-1] = 1.0
    x1, x2 = mt.next(), mt.next()
    u = (x1 + x2 * 4294967296.0) / 18446744073709551616.0
    if u >= 1.0:
        u = math.nextafter(1.0, 0.0)
    for i in range(n):
        if c[i] >= u:
            return a.ids[i], u
    return a.ids[-1], u


def mirostat(a, n_vocab, tau, eta, m, mu, mt):
    softmax(a)
    n = len(a.ids)
    terms = n - 1 if m < 1 else min(m - 1, n - 1)
    stb = F(0)
    stt = F(0)
    with np.errstate(divide="ignore", invalid="ignore"):
        for i in range(terms):
            t = logf(F(F(i + 2) / F(i + 1)))
            b = logf(F(a.p[i] / a.p[i + 1]))
            stb = F(stb + F(t * b))
            stt = F(stt + F(t * t))
        s = F(stb / stt)
        e = F(s - F(1))
        num = F(e * np.power(F(2), F(mu), dtype=F))
        den = F(F(1) - np.power(F(n_vocab), F(-e), dtype=F))
        k = np.power(F(num / den), F(F(1) / s), dtype=F)
    if not (-2147483648.0 < float(k) < 2147483648.0):
        ki = -2147483648
    else:
        ki = int(float(k))
    top_k(a, ki, 1)
    x, u = draw(a, mt)
    px = a.p[a.ids.index(x)]
    surprise = F(-np.log2(px, dtype=F))
    mu = F(F(mu) - F(F(eta) * F(surprise - F(tau))))
    return x, mu


def mirostat_v2(a, tau, eta, mu, mt):
    softmax(a)
    for i in range(len(a.ids)):
        with np.errstate(divide="ignore"):
            if F(-np.log2(a.p[i], dtype=F)) > F(mu):
                a.cut(max(i, 1))
                break
    a.sorted = True
    softmax(a)
    x, u = draw(a, mt)
    px = a.p[a.ids.index(x)]
    surprise = F(-np.log2(px, dtype=F))
    mu = F(F(mu) - F(F(eta) * F(surprise - F(tau))))
    return x, mu


def guidance(logits, guide, scale):
    def log_softmax(row):
        mx = max(row)
        s = F(0)
        out = []
        for x in row:
            p = expf(x - mx)
            s = F(s + p)
            out.append(p)
        return [logf(F(p / s)) for p in out]

    lo = log_softmax([F(x) for x in logits])
    gu = log_softmax([F(x) for x in guide])
    return [F(F(F(b - g) * F(scale)) + g) for b, g in zip(lo, gu)]


def logit_sets(rng):
    """Named candidate logits: ties, -inf entries, one candidate, equal logits."""
    sets = []
    for n in (1, 2, 3, 7, 40, 300, 1200):
        sets.append(("normal-%d" % n, (rng.standard_normal(n) * 3).astype(F)))
    for n in (5, 60, 400):
        sets.append(("ties-%d" % n, (np.round(rng.standard_normal(n) * 2) / 2).astype(F)))
        x = (rng.standard_normal(n) * 3).astype(F)
        x[rng.random(n) < 0.3] = NINF
        x[0] = F(1.5)
        sets.append(("minus-inf-%d" % n, x))
    sets.append(("equal-8", np.full(8, 0.25, dtype=F)))
    sets.append(("equal-200", np.full(200, -1.0, dtype=F)))
    sets.append(("above-10-300", (12 + rng.random(300) * 5).astype(F)))
    sets.append(("below-10-300", (-12 - rng.random(300) * 5).astype(F)))
    sets.append(("one-dominant-50", np.concatenate([[F(30)], (rng.standard_normal(49)).astype(F)]).astype(F)))
    return sets


def main():
    rng = np.random.default_rng(20240317)
    cases = []

    def emit(fn, params, name, ids, logits, sorted_in, a, extra=None):
        ids_in = list(ids)
        logit_by_id = {i: l for i, (l, k, q) in a.dropped.items()}
        key_by_id = {i: k for i, (l, k, q) in a.dropped.items()}
        p_by_id = {i: q for i, (l, k, q) in a.dropped.items()}
        keys = a.key if a.key is not None else a.logit
        for i, l, k, q in zip(a.ids, a.logit, keys, a.p):
            logit_by_id[i], key_by_id[i], p_by_id[i] = l, k, q
        case = {
            "fn": fn, "params": params, "name": name,
            "ids": ids_in, "logits": [bits(x) for x in logits], "sorted": sorted_in,
            "out_size": len(a.ids), "out_sorted": a.sorted,
            "out_key": [bits(x) for x in keys],
            "out_logit_by_id": {str(i): bits(x) for i, x in logit_by_id.items()},
            "out_key_by_id": {str(i): bits(x) for i, x in key_by_id.items()},
            "check_p": a.p_valid,
            "out_p_by_id": {str(i): bits(x) for i, x in p_by_id.items()},
        }
        if extra:
            case.update(extra)
        cases.append(case)

    for name, logits in logit_sets(rng):
        n = len(logits)
        ids = list(rng.permutation(n * 3)[:n].astype(int))
        ids = [int(i) for i in ids]
        variants = [("unsorted", False)]
        if n <= 60:
            variants.append(("sorted", True))
        for vname, pre_sorted in variants:
            base_logits = list(logits)
            base_ids = list(ids)
            if pre_sorted:
                order = desc_order([F(x) for x in base_logits])
                base_logits = [base_logits[i] for i in order]
                base_ids = [base_ids[i] for i in order]
            tag = name + "-" + vname

            def run(fn, params, op):
                a = Arr(base_ids, base_logits, pre_sorted)
                op(a)
                emit(fn, params, tag, base_ids, base_logits, pre_sorted, a)

            run("softmax", {}, softmax)
            for k, mk in ((0, 1), (-3, 1), (1, 1), (5, 1), (5, 10), (100, 1), (128, 1), (129, 1), (300, 1), (5000, 1)):
                run("top_k", {"k": k, "min_keep": mk}, lambda a, k=k, mk=mk: top_k(a, k, mk))
            for p, mk in ((0.0, 1), (0.5, 1), (0.9, 5), (0.95, 1), (1.0, 1)):
                run("top_p", {"p": p, "min_keep": mk}, lambda a, p=p, mk=mk: top_p(a, p, mk))
            for p, mk in ((0.0, 1), (0.05, 1), (0.3, 2), (0.9, 1), (0.99, 50)):
                run("min_p", {"p": p, "min_keep": mk}, lambda a, p=p, mk=mk: min_p(a, p, mk))
            for z, mk in ((0.5, 1), (0.95, 1), (0.3, 4), (1.0, 1)):
                run("tail_free", {"z": z, "min_keep": mk}, lambda a, z=z, mk=mk: tail_free(a, z, mk))
            for p, mk in ((0.5, 1), (0.9, 0), (0.2, 3), (1.0, 1)):
                run("typical", {"p": p, "min_keep": mk}, lambda a, p=p, mk=mk: typical(a, p, mk))
            for t, sf in ((0.7, 0.0), (1.5, 0.0), (0.8, 0.3), (1.0, 2.0)):
                run("temp", {"temp": t, "smoothing_factor": sf}, lambda a, t=t, sf=sf: temp(a, t, sf))
            for tmin, tmax, ex, sf in ((0.2, 1.5, 1.0, 0.0), (0.5, 2.0, 0.5, 0.0), (0.1, 1.0, 2.0, 0.4)):
                run("entropy", {"min_temp": tmin, "max_temp": tmax, "exponent": ex, "smoothing_factor": sf},
                    lambda a, tmin=tmin, tmax=tmax, ex=ex, sf=sf: entropy(a, tmin, tmax, ex, sf))
            last = [int(x) for x in rng.choice(base_ids + [10 ** 6], size=min(64, 2 * n))]
            for rep, fr, pr, ln in ((1.1, 0.0, 0.0, len(last)), (1.3, 0.2, 0.5, len(last) // 2), (1.0, 0.0, 0.0, 5),
                                    (1.2, 0.1, 0.0, 0)):
                run("penalties", {"last": last, "last_n": ln, "repeat": rep, "freq": fr, "present": pr},
                    lambda a, rep=rep, fr=fr, pr=pr, ln=ln: penalties(a, last, ln, rep, fr, pr))
            a = Arr(base_ids, base_logits, pre_sorted)
            emit("greedy", {}, tag, base_ids, base_logits, pre_sorted, a, {"token": greedy(a)})

    # draws: a run of llama_sample_token calls from one seed over changing arrays
    for seed in (0, 1, 42, 4294967295 - 1):
        mt = MT(seed)
        draws = []
        for step in range(40):
            n = int(rng.integers(1, 30)) if step % 7 else 1
            logits = (rng.standard_normal(n) * 2).astype(F)
            if step % 5 == 3:
                logits[rng.random(n) < 0.5] = NINF
                logits[0] = F(0.5)
            ids = [int(i) for i in rng.permutation(100)[:n]]
            a = Arr(ids, logits)
            tok, u = draw(a, mt)
            draws.append({"ids": ids, "logits": [bits(x) for x in logits], "token": tok,
                          "u": u if u is not None else -1.0})
        cases.append({"fn": "draws", "seed": seed, "draws": draws})

    # mirostat: a run of tokens with mu carried along
    for version, seed in ((1, 7), (2, 9), (1, 11), (2, 13)):
        mt = MT(seed)
        n_vocab = 64
        mu = F(10.0)
        steps = []
        for step in range(25):
            logits = (rng.standard_normal(n_vocab) * 2.5).astype(F)
            ids = list(range(n_vocab))
            a = Arr(ids, logits)
            tau, eta, m = 5.0, 0.1, (100 if step % 3 else 3)
            if version == 1:
                tok, mu2 = mirostat(a, n_vocab, tau, eta, m, mu, mt)
            else:
                tok, mu2 = mirostat_v2(a, tau, eta, mu, mt)
            steps.append({"logits": [bits(x) for x in logits], "m": m, "mu_in": bits(mu), "token": tok,
                          "mu_out": bits(mu2), "size_out": len(a.ids)})
            mu = mu2
        cases.append({"fn": "mirostat", "version": version, "seed": seed, "n_vocab": n_vocab, "tau": 5.0,
                      "eta": 0.1, "steps": steps})

    for n, scale in ((16, 1.5), (300, 0.5), (1, 2.0)):
        lo = (rng.standard_normal(n) * 3).astype(F)
        gu = (rng.standard_normal(n) * 3).astype(F)
        cases.append({"fn": "guidance", "scale": scale, "logits": [bits(x) for x in lo],
                      "guidance": [bits(x) for x in gu], "out": [bits(x) for x in guidance(lo, gu, scale)]})

    with open(sys.argv[1], "w") as f:
        json.dump(cases, f)


if __name__ == "__main__":
    main()
