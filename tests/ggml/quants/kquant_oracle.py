"""The q4_K and q6_K reference quantizers in numpy, step by step in single
precision (shared by the current and the v3 tests).

input (argv[1]): 16-byte type name, then float32 values; output (argv[2]):
the blocks.
"""
import sys, numpy as np
F = np.float32
raw = open(sys.argv[1], 'rb').read()
name = raw[:16].split(b'\0')[0].decode()
xs_all = np.frombuffer(raw[16:], dtype='<f4')

def ne(v):
    t = np.array([F(v) + F(12582912.0)], dtype=np.float32)
    i = int(t.view(np.int32)[0])
    return (i & 0x7fffff) - 0x400000

def h(v):
    return int(np.array([v], np.float32).astype(np.float16).view(np.uint16)[0])

def hf(b):
    return F(np.array([b], np.uint16).view(np.float16)[0])

def clamp(v, lo, hi):
    return lo if v < lo else (hi if v > hi else v)

def sym(xs, nmax):
    mx = F(0); amax = F(0)
    for v in xs:
        a = F(abs(v))
        if a > amax:
            amax = a; mx = v
    if amax < F(1e-30):
        return F(0), [0] * len(xs)
    def sums(iscale):
        slx = F(0); sl2 = F(0); L = []
        for v in xs:
            l = clamp(ne(F(iscale * v)), -nmax, nmax - 1)
            L.append(l + nmax)
            w = F(v * v)
            slx = F(slx + F(F(w * v) * F(l)))
            sl2 = F(sl2 + F(F(w * F(l)) * F(l)))
        return slx, sl2, L
    slx, sl2, L = sums(F(F(-nmax) / mx))
    if not sl2 > 0:
        slx, sl2 = F(0), F(1)
    scale = F(slx / sl2); best = F(scale * slx)
    for s in range(-9, 10):
        if s == 0:
            continue
        iscale = F(F(-F(F(nmax) + F(F(0.1) * F(s)))) / mx)
        a, b, LL = sums(iscale)
        if b > 0 and F(a * a) > F(best * b):
            L = LL; scale = F(a / b); best = F(scale * a)
    return scale, L

def smin(xs, ws, nmax, rmin, rdelta, nstep):
    mn = xs[0]; mx = xs[0]; sw = ws[0]; sx = F(sw * xs[0])
    for x, w in list(zip(xs, ws))[1:]:
        if x < mn: mn = x
        if x > mx: mx = x
        sw = F(sw + w); sx = F(sx + F(w * x))
    if mn > 0: mn = F(0)
    if mx <= mn:
        return F(0), F(-mn), [0] * len(xs)
    iscale = F(F(nmax) / F(mx - mn)); scale = F(F(1) / iscale); best = F(0)
    L = []
    for x, w in zip(xs, ws):
        l = clamp(ne(F(iscale * F(x - mn))), 0, nmax); L.append(l)
        d = F(F(F(scale * F(l)) + mn) - x)
        best = F(best + F(w * F(d * d)))
    for s in range(0, nstep + 1):
        iscale = F(F(F(F(rmin) + F(F(rdelta) * F(s))) + F(nmax)) / F(mx - mn))
        la = []; sl = F(0); sl2 = F(0); sxl = F(0)
        for x, w in zip(xs, ws):
            l = clamp(ne(F(iscale * F(x - mn))), 0, nmax); la.append(l)
            sl = F(sl + F(w * F(l))); sl2 = F(sl2 + F(F(w * F(l)) * F(l))); sxl = F(sxl + F(F(w * F(l)) * x))
        D = F(F(sw * sl2) - F(sl * sl))
        if D > 0:
            ts = F(F(F(sw * sxl) - F(sx * sl)) / D); tm = F(F(F(sl2 * sx) - F(sl * sxl)) / D)
            if tm > 0:
                tm = F(0); ts = F(sxl / sl2)
            cur = F(0)
            for x, w, l in zip(xs, ws, la):
                d = F(F(F(ts * F(l)) + tm) - x)
                cur = F(cur + F(w * F(d * d)))
            if cur < best:
                L = la; best = cur; scale = ts; mn = tm
    return scale, F(-mn), L

def q6_K(x):
    L = []; scales = []
    for ib in range(16):
        s, l = sym(x[16 * ib:16 * ib + 16], 32); scales.append(s); L += l
    mxs = F(0); mabs = F(0)
    for s in scales:
        if F(abs(s)) > mabs:
            mabs = F(abs(s)); mxs = s
    if mabs == 0:
        return bytes(210)
    iscale = F(F(-128) / mxs)
    d = h(F(F(1) / iscale))
    codes = [min(127, ne(F(iscale * s))) for s in scales]
    codes = [((c + 128) & 255) - 128 for c in codes]
    dd = hf(d)
    for j in range(16):
        dl = F(dd * F(codes[j]))
        if dl == 0: continue
        for ii in range(16):
            L[16 * j + ii] = clamp(ne(F(x[16 * j + ii] / dl)), -32, 31) + 32
    ql = [0] * 128; qh = [0] * 64
    for j in (0, 128):
        o = j // 2; p = j // 4
        for l in range(32):
            q1, q2, q3, q4 = L[j + l] & 15, L[j + l + 32] & 15, L[j + l + 64] & 15, L[j + l + 96] & 15
            ql[o + l] = q1 | (q3 << 4); ql[o + l + 32] = q2 | (q4 << 4)
            qh[p + l] = (L[j + l] >> 4) | ((L[j + l + 32] >> 4) << 2) | ((L[j + l + 64] >> 4) << 4) | ((L[j + l + 96] >> 4) << 6)
    return bytes(ql) + bytes(qh) + bytes([c & 255 for c in codes]) + d.to_bytes(2, 'little')

def q4_K(x):
    L = []; scales = []; mins = []
    for j in range(8):
        sub = x[32 * j:32 * j + 32]
        s2 = F(0)
        for v in sub: s2 = F(s2 + F(v * v))
        av = F(np.sqrt(F(s2 / F(32))))
        ws = [F(av + F(abs(v))) for v in sub]
        s, m, l = smin(sub, ws, 15, -1.0, 0.1, 20)
        scales.append(s); mins.append(m); L += l
    ms = F(0); mm = F(0)
    for s, m in zip(scales, mins):
        if s > ms: ms = s
        if m > mm: mm = m
    inv_s = F(F(63) / ms) if ms > 0 else F(0)
    inv_m = F(F(63) / mm) if mm > 0 else F(0)
    c = [min(63, ne(F(inv_s * s)) & 255) for s in scales]
    m = [min(63, ne(F(inv_m * v)) & 255) for v in mins]
    sc = [0] * 12
    for j in range(8):
        if j < 4:
            sc[j] = c[j]; sc[j + 4] = m[j]
        else:
            sc[j + 4] = (c[j] & 15) | ((m[j] & 15) << 4)
            sc[j - 4] |= (c[j] >> 4) << 6
            sc[j] |= (m[j] >> 4) << 6
    d = h(F(ms / F(63))); dmin = h(F(mm / F(63)))
    for j in range(8):
        if j < 4:
            s_, m_ = sc[j] & 63, sc[j + 4] & 63
        else:
            s_ = (sc[j + 4] & 15) | ((sc[j - 4] >> 6) << 4); m_ = (sc[j + 4] >> 4) | ((sc[j] >> 6) << 4)
        dl = F(hf(d) * F(s_))
        if dl == 0: continue
        ml = F(hf(dmin) * F(m_))
        for ii in range(32):
            L[32 * j + ii] = clamp(ne(F(F(x[32 * j + ii] + ml) / dl)), 0, 15)
    qs = []
    for j in range(0, 256, 64):
        qs += [L[j + l] | (L[j + l + 32] << 4) for l in range(32)]
    return d.to_bytes(2, 'little') + dmin.to_bytes(2, 'little') + bytes(sc) + bytes(qs)

fn = {'q6_K': q6_K, 'q4_K': q4_K}[name]
out = b''
for i in range(0, len(xs_all), 256):
    out += fn([F(v) for v in xs_all[i:i + 256]])
open(sys.argv[2], 'wb').write(out)
