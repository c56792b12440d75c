"""The q2_K, q3_K, q4_K, q5_K and q6_K reference quantizers in numpy, step by
step in single precision (shared by the current and the v3 tests).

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

def smin(xs, ws, nmax, rmin, rdelta, nstep, err):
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
        best = F(best + F(w * err(F(F(F(scale * F(l)) + mn) - x))))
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
                cur = F(cur + F(w * err(F(F(F(ts * F(l)) + tm) - x))))
            if cur < best:
                L = la; best = cur; scale = ts; mn = tm
    return scale, F(-mn), L

def square(d):
    return F(d * d)

def absolute(d):
    return F(abs(d))

# signed levels -4..3 refined level by level (at most 5 passes), stored + 4
def sym_refined(xs):
    mx = F(0); amax = F(0)
    for v in xs:
        a = F(abs(v))
        if a > amax:
            amax = a; mx = v
    if amax == 0:
        return F(0), [0] * len(xs)
    iscale = F(F(-4) / mx)
    L = [clamp(ne(F(iscale * v)), -4, 3) for v in xs]
    slx = F(0); sl2 = F(0)
    for v, l in zip(xs, L):
        w = F(v * v)
        slx = F(slx + F(F(w * v) * F(l))); sl2 = F(sl2 + F(F(w * F(l)) * F(l)))
    for _ in range(5):
        changed = False
        for i, v in enumerate(xs):
            w = F(v * v)
            a = F(slx - F(F(w * v) * F(L[i])))
            if a > 0:
                b = F(sl2 - F(F(w * F(L[i])) * F(L[i])))
                new = clamp(ne(F(F(v * b) / a)), -4, 3)
                if new != L[i]:
                    a = F(a + F(F(w * v) * F(new))); b = F(b + F(F(w * F(new)) * F(new)))
                    if b > 0 and F(F(a * a) * sl2) > F(F(slx * slx) * b):
                        L[i] = new; slx = a; sl2 = b; changed = True
        if not changed:
            break
    return (F(slx / sl2) if sl2 != 0 else F(0)), [l + 4 for l in L]

def pack2(L):  # value 128h + 32g + l in bits 2g..2g+1 of byte 32h + l
    qs = []
    for j in (0, 128):
        qs += [L[j + l] | (L[j + l + 32] << 2) | (L[j + l + 64] << 4) | (L[j + l + 96] << 6) for l in range(32)]
    return bytes(qs)

def q2_K(x):
    L = []; scales = []; mins = []
    for j in range(16):
        sub = x[16 * j:16 * j + 16]
        s, m, l = smin(sub, [F(abs(v)) for v in sub], 3, -0.5, 0.1, 15, absolute)
        scales.append(s); mins.append(m); L += l
    ms = F(0); mm = F(0)
    for s, m in zip(scales, mins):
        if s > ms: ms = s
        if m > mm: mm = m
    sc = [0] * 16; d = 0; dmin = 0
    if ms > 0:
        iscale = F(F(15) / ms)
        sc = [ne(F(iscale * s)) & 255 for s in scales]
        d = h(F(ms / F(15)))
    if mm > 0:
        iscale = F(F(15) / mm)
        sc = [(c | (ne(F(iscale * m)) << 4)) & 255 for c, m in zip(sc, mins)]
        dmin = h(F(mm / F(15)))
    for j in range(16):
        dl = F(hf(d) * F(sc[j] & 15))
        if dl == 0: continue
        ml = F(hf(dmin) * F(sc[j] >> 4))
        for ii in range(16):
            L[16 * j + ii] = clamp(ne(F(F(x[16 * j + ii] + ml) / dl)), 0, 3)
    return bytes(sc) + pack2(L) + d.to_bytes(2, 'little') + dmin.to_bytes(2, 'little')

def q3_K(x):
    L = []; scales = []
    for j in range(16):
        s, l = sym_refined(x[16 * j:16 * j + 16]); scales.append(s); L += l
    mxs = F(0); mabs = F(0)
    for s in scales:
        if F(abs(s)) > mabs:
            mabs = F(abs(s)); mxs = s
    sc = [0] * 12; codes = [0] * 16; d = 0
    if mxs != 0:
        iscale = F(F(-32) / mxs)
        codes = [clamp(ne(F(iscale * s)), -32, 31) + 32 for s in scales]
        for j, c in enumerate(codes):
            if j < 8: sc[j] |= c & 15
            else: sc[j - 8] |= (c & 15) << 4
            sc[8 + j % 4] |= (c >> 4) << (2 * (j // 4))
        d = h(F(F(1) / iscale))
    for j in range(16):
        dl = F(hf(d) * F(codes[j] - 32))
        if dl == 0: continue
        for ii in range(16):
            L[16 * j + ii] = clamp(ne(F(x[16 * j + ii] / dl)), -4, 3) + 4
    hm = [0] * 32
    for v in range(256):
        if L[v] > 3:
            hm[v % 32] |= 1 << (v // 32); L[v] -= 4
    return bytes(hm) + pack2(L) + bytes(sc) + d.to_bytes(2, 'little')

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

# q4_K (nmax 15) and q5_K (nmax 31): eight 32-value sub-blocks with a scale
# and a minimum each
def scale_min_k(x, nmax, rmin, nstep):
    L = []; scales = []; mins = []
    for j in range(8):
        sub = x[32 * j:32 * j + 32]
        s2 = F(0)
        for v in sub: s2 = F(s2 + F(v * v))
        av = F(np.sqrt(F(s2 / F(32))))
        ws = [F(av + F(abs(v))) for v in sub]
        s, m, l = smin(sub, ws, nmax, rmin, 0.1, nstep, square)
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
            L[32 * j + ii] = clamp(ne(F(F(x[32 * j + ii] + ml) / dl)), 0, nmax)
    return d.to_bytes(2, 'little') + dmin.to_bytes(2, 'little') + bytes(sc), L

def q4_K(x):
    head, L = scale_min_k(x, 15, -1.0, 20)
    qs = []
    for j in range(0, 256, 64):
        qs += [L[j + l] | (L[j + l + 32] << 4) for l in range(32)]
    return head + bytes(qs)

def q5_K(x):
    head, L = scale_min_k(x, 31, -0.5, 15)
    qh = [0] * 32; qs = []
    for c in range(4):
        for l in range(32):
            a = L[64 * c + l]; b = L[64 * c + 32 + l]
            if a > 15:
                a -= 16; qh[l] |= 1 << (2 * c)
            if b > 15:
                b -= 16; qh[l] |= 1 << (2 * c + 1)
            qs.append(a | (b << 4))
    return head + bytes(qh) + bytes(qs)

fn = {'q2_K': q2_K, 'q3_K': q3_K, 'q4_K': q4_K, 'q5_K': q5_K, 'q6_K': q6_K}[name]
out = b''
for i in range(0, len(xs_all), 256):
    out += fn([F(v) for v in xs_all[i:i + 256]])
open(sys.argv[2], 'wb').write(out)
