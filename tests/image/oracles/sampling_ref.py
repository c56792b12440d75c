"""Numpy renditions of the noise schedules, the two generators and the eight
samplers, in single precision, written from their descriptions. Writes:
  std.<seed>, philox.<seed>: generator streams (two calls each);
  alphas, discrete.<n>, karras.<n>, ts.<case>: schedule values;
  sample.<method>: the final latent of a 4-step run with a stub model
  (out = 0.3 * x_in + 0.0001 * t + 0.1 * context[0]) and guidance 7."""

import ctypes
import sys

import numpy as np

from safetensors_np import save

f32 = np.float32
out = {}

# The generators' transcendental steps call the C library's single-precision
# functions, as the library does, so the streams can match bit for bit.
_libm = ctypes.CDLL("libm.so.6")
for _name in ("logf", "sinf", "sqrtf"):
    getattr(_libm, _name).restype = ctypes.c_float
    getattr(_libm, _name).argtypes = [ctypes.c_float]
logf = np.vectorize(lambda v: f32(_libm.logf(float(v))), otypes=[np.float32])
sinf = np.vectorize(lambda v: f32(_libm.sinf(float(v))), otypes=[np.float32])
sqrtf = np.vectorize(lambda v: f32(_libm.sqrtf(float(v))), otypes=[np.float32])


class StdRng:
    def __init__(self, seed):
        self.x = (seed % 2**32) % 2147483647 or 1

    def uniform(self):
        self.x = (16807 * self.x) % 2147483647
        u = f32(self.x - 1) * f32(2.0**-31)
        return f32(0.99999994) if u >= 1 else u

    def randn(self, n):
        res, cache = [], None
        for _ in range(n):
            if cache is not None:
                res.append(cache)
                cache = None
                continue
            while True:
                a = f32(2) * self.uniform() - f32(1)
                b = f32(2) * self.uniform() - f32(1)
                r2 = a * a + b * b
                if 0 < r2 <= 1:
                    break
            m = sqrtf(f32(-2) * logf(r2) / r2)[()]
            res.append(b * m)
            cache = a * m
        return np.array(res, dtype=np.float32)


class Philox:
    """Philox4x32-10 vectorised over the counters, then Box-Muller."""

    def __init__(self, seed):
        self.seed, self.offset = seed, 0

    def randn(self, n):
        M = np.uint64(0xFFFFFFFF)
        c0 = np.full(n, self.offset, np.uint64)
        c1 = np.zeros(n, np.uint64)
        c2 = np.arange(n, dtype=np.uint64)
        c3 = np.zeros(n, np.uint64)
        k0 = np.full(n, self.seed & 0xFFFFFFFF, np.uint64)
        k1 = np.full(n, self.seed >> 32, np.uint64)
        for r in range(10):
            p0 = np.uint64(0xD2511F53) * c0
            p1 = np.uint64(0xCD9E8D57) * c2
            c0, c1, c2, c3 = ((p1 >> np.uint64(32)) ^ c1 ^ k0) & M, p1 & M, ((p0 >> np.uint64(32)) ^ c3 ^ k1) & M, p0 & M
            if r < 9:
                k0 = (k0 + np.uint64(0x9E3779B9)) & M
                k1 = (k1 + np.uint64(0xBB67AE85)) & M
        inv = f32(2.0**-32)
        b = inv * f32(6.2831855)
        u = c0.astype(np.float32) * inv + inv * f32(0.5)
        v = c1.astype(np.float32) * b + b * f32(0.5)
        self.offset += 1
        return sqrtf(f32(-2) * logf(u)) * sinf(v)


for seed in (0, 1, 42, 2**32 + 5):
    r = StdRng(seed)
    out["std.%d" % seed] = np.concatenate([r.randn(7), r.randn(5)])
    p = Philox(seed)
    out["philox.%d" % seed] = np.concatenate([p.randn(7), p.randn(100)])

# Schedules.
alphas = np.zeros(1000, np.float32)
s, span, prod = f32(np.sqrt(f32(0.00085))), f32(np.sqrt(f32(0.012))) - f32(np.sqrt(f32(0.00085))), f32(1)
for i in range(1000):
    b = s + (f32(i) / f32(999)) * span
    prod = prod * (f32(1) - b * b)
    alphas[i] = prod
sigmas = np.sqrt(((f32(1) - alphas) / alphas).astype(np.float64)).astype(np.float32)
log_sigmas = np.log(sigmas.astype(np.float64)).astype(np.float32)
out["alphas"] = alphas


def t_to_sigma(t):
    lo, hi = int(np.floor(t)), int(np.ceil(t))
    w = f32(t - f32(lo))
    return f32(np.exp(np.float64((f32(1) - w) * log_sigmas[lo] + w * log_sigmas[hi])))


def sigma_to_t(sigma):
    ls = f32(np.log(np.float64(sigma)))
    count = int(np.sum((ls - log_sigmas) >= 0))
    lo = min(max(count - 1, 0), 998)
    hi = lo + 1
    with np.errstate(all="ignore"):
        w = f32((log_sigmas[lo] - ls) / (log_sigmas[lo] - log_sigmas[hi]))
    w = f32(1) if np.isnan(w) else min(max(w, f32(0)), f32(1))
    return (f32(1) - w) * f32(lo) + w * f32(hi)


def discrete(n):
    if n == 0:
        return np.zeros(0, np.float32)
    if n == 1:
        return np.array([t_to_sigma(999.0), 0], np.float32)
    step = f32(999) / f32(n - 1)
    res = [t_to_sigma(min(max(f32(999) - f32(i) * step, f32(0)), f32(999))) for i in range(n)]
    return np.array(res + [0], np.float32)


def karras(n):
    res = np.zeros(n + 1, np.float32)
    for i in range(n):
        ramp = f32(0) if n == 1 else f32(i) / f32(n - 1)
        res[i] = f32(np.power(np.float64(f32(1.3894955) + ramp * f32(-0.6698098)), 7))
    return res


for n in (1, 2, 4, 20):
    out["discrete.%d" % n] = discrete(n)
    out["karras.%d" % n] = karras(n)
out["ts"] = np.array([sigma_to_t(x) for x in (sigmas[999], sigmas[0], f32(0.01), f32(20), f32(1.0), f32(3.5))], np.float32)

# Samplers with a stub model.
sig = discrete(4)
latent = StdRng(3).randn(64).reshape(4, 4, 4)


def scalings(sigma):
    return f32(1), f32(-sigma), f32(1) / f32(np.sqrt(np.float64(sigma * sigma + f32(1))))


def model(x_in, sigma, ctx):
    return f32(0.3) * x_in + f32(0.0001) * sigma_to_t(sigma) + f32(0.1) * f32(ctx)


def denoise(x, sigma):
    c_skip, c_out, c_in = scalings(sigma)
    x_in = (x * c_in).astype(np.float32)
    cond, uncond = model(x_in, sigma, 1.0), model(x_in, sigma, -1.0)
    v = uncond + f32(7) * (cond - uncond)
    return (x * c_skip + v * c_out).astype(np.float32)


def ancestral(s, sn):
    up = min(sn, f32(np.sqrt(np.float64(sn * sn * (s * s - sn * sn) / (s * s)))))
    return up, f32(np.sqrt(np.float64(sn * sn - up * up)))


def run(method):
    rng = StdRng(77)
    x = (latent * sig[0]).astype(np.float32)
    old = None
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        D = denoise(x, s)
        if method == 0 or method == 4:
            up, down = ancestral(s, sn)
            if method == 0 or down == 0:
                d = (x - D) / s
                x = x + d * (down - s)
            else:
                t, tn = -f32(np.log(np.float64(s))), -f32(np.log(np.float64(down)))
                h = tn - t
                sm = t + f32(0.5) * h
                e = lambda v: f32(np.exp(np.float64(v)))
                x2 = (e(-sm) / e(-t)) * x - (e(-h * f32(0.5)) - f32(1)) * D
                D = denoise(x2, e(-sm))
                x = (e(-tn) / e(-t)) * x - (e(-h) - f32(1)) * D
            if sn > 0:
                x = x + rng.randn(64).reshape(4, 4, 4) * up
        elif method == 1:
            x = x + ((x - D) / s) * (sn - s)
        elif method == 2:
            d = (x - D) / s
            if sn == 0:
                x = x + d * (sn - s)
            else:
                x2 = x + d * (sn - s)
                D2 = denoise(x2, sn)
                d = (d + (x2 - D2) / sn) * f32(0.5)
                x = x + d * (sn - s)
        elif method == 3:
            d = (x - D) / s
            if sn == 0:
                x = x + d * (sn - s)
            else:
                sm = f32(np.exp(np.float64(f32(0.5) * (f32(np.log(np.float64(s))) + f32(np.log(np.float64(sn)))))))
                x2 = x + d * (sm - s)
                D2 = denoise(x2, sm)
                x = x + ((x2 - D2) / sm) * (sn - s)
        elif method in (5, 6):
            lg = lambda v: f32(np.log(np.float64(v))) if v > 0 else f32(-np.inf)
            t, tn = -lg(s), -lg(sn)
            h = tn - t
            a = sn / s
            if i == 0 or sn == 0:
                b = f32(np.exp(np.float64(-h))) - f32(1)
                x = a * x - b * D
            else:
                h_last = t - -lg(sig[i - 1])
                if method == 5:
                    r, b = h_last / h, f32(np.exp(np.float64(-h))) - f32(1)
                else:
                    hmin, hmax = min(h, h_last), max(h, h_last)
                    r, b = hmax / hmin, f32(np.exp(np.float64(-((hmax + hmin) * f32(0.5))))) - f32(1)
                Dd = (f32(1) + f32(1) / (f32(2) * r)) * D - (f32(1) / (f32(2) * r)) * old
                x = a * x - b * Dd
            old = D
        elif method == 7:
            x = D
            if sn > 0:
                x = x + sn * rng.randn(64).reshape(4, 4, 4)
        x = x.astype(np.float32)
    return x


out["sample.latent"] = latent
out["sample.sigmas"] = sig
for m in range(8):
    out["sample.%d" % m] = run(m)
save(sys.argv[1], {k: np.asarray(v, dtype=np.float32) for k, v in out.items()})
