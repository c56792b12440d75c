// Against independent numpy implementations written from the block layouts:
// the dequantization of every legacy and k-quant format on random block
// bytes, and the bytes of the legacy and activation quantizers.

#include "test-quants-common.h"

#include <fstream>
#include <functional>
#include <sstream>

using namespace lantern_test;
using namespace GGML_NS;

namespace {

// Decodes one run of blocks: argv[1] holds an 8-byte NUL-padded type name, a little-endian int64
// count and the raw blocks; argv[2] receives the values as float32. Each branch reshapes the bytes
// to the block size of its type and reads fields at fixed offsets. The test compares floats
// exactly, so the arithmetic stays in float32 and the grouping matters: q2_K forms (d * scale) * q
// before subtracting dm * min, and another grouping could round differently. In q3_K a clear hm
// bit subtracts 4, so a 2-bit code of 1 gives -3, while a set bit leaves 1.
const char * k_decoder = R"PY(
import sys, numpy as np
raw = open(sys.argv[1], 'rb').read()
name = raw[:8].split(b'\0')[0].decode()
n = int(np.frombuffer(raw[8:16], dtype='<i8')[0])
b = np.frombuffer(raw[16:], dtype=np.uint8)
f32 = np.float32

KV = np.array([-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113], f32)

def half(a, off):
    return a[:, off:off + 2].copy().view('<f2').astype(f32)[:, 0]

def nib(qs):  # 16 bytes -> values j (low) and j + 16 (high)
    return np.concatenate([qs & 15, qs >> 4], axis=1).astype(np.int32)

def bits32(a, off):
    w = a[:, off:off + 4].copy().view('<u4')[:, 0].astype(np.uint64)
    return ((w[:, None] >> np.arange(32, dtype=np.uint64)) & 1).astype(np.int32)

def scale_min_k4(s):
    sc = np.zeros((s.shape[0], 8), np.int32); mn = np.zeros_like(sc)
    s = s.astype(np.int32)
    for j in range(8):
        if j < 4:
            sc[:, j] = s[:, j] & 63; mn[:, j] = s[:, j + 4] & 63
        else:
            sc[:, j] = (s[:, j + 4] & 15) | ((s[:, j - 4] >> 6) << 4)
            mn[:, j] = (s[:, j + 4] >> 4) | ((s[:, j] >> 6) << 4)
    return sc, mn

def k_order(get):  # value 128h + 32k + l from get(h, k, l-array)
    parts = []
    for h in range(2):
        for k in range(4):
            parts.append(get(h, k))
    return np.concatenate(parts, axis=1)

if name == 'q4_0':
    a = b.reshape(-1, 18); d = half(a, 0)
    y = (nib(a[:, 2:18]) - 8).astype(f32) * d[:, None]
elif name == 'q4_1':
    a = b.reshape(-1, 20); d = half(a, 0); m = half(a, 2)
    y = nib(a[:, 4:20]).astype(f32) * d[:, None] + m[:, None]
elif name == 'q5_0':
    a = b.reshape(-1, 22); d = half(a, 0)
    y = ((nib(a[:, 6:22]) | (bits32(a, 2) << 4)) - 16).astype(f32) * d[:, None]
elif name == 'q5_1':
    a = b.reshape(-1, 24); d = half(a, 0); m = half(a, 2)
    y = (nib(a[:, 8:24]) | (bits32(a, 4) << 4)).astype(f32) * d[:, None] + m[:, None]
elif name == 'q8_0':
    a = b.reshape(-1, 34); d = half(a, 0)
    y = a[:, 2:34].view(np.int8).astype(f32) * d[:, None]
elif name == 'q2_K':
    a = b.reshape(-1, 84); d = half(a, 80); dm = half(a, 82)
    sc = a[:, 0:16].astype(np.int32); qs = a[:, 16:80].astype(np.int32)
    q = k_order(lambda h, k: (qs[:, 32 * h:32 * h + 32] >> (2 * k)) & 3)
    sub = np.arange(256) // 16
    y = (d[:, None] * (sc[:, sub] & 15).astype(f32)) * q.astype(f32) - dm[:, None] * (sc[:, sub] >> 4).astype(f32)
elif name == 'q3_K':
    a = b.reshape(-1, 110); d = half(a, 108)
    hm = a[:, 0:32].astype(np.int32); qs = a[:, 32:96].astype(np.int32); s = a[:, 96:108].astype(np.int32)
    sc = np.zeros((a.shape[0], 16), np.int32)
    for i in range(16):
        lo = (s[:, i] & 15) if i < 8 else (s[:, i - 8] >> 4)
        hi = (s[:, 8 + i % 4] >> (2 * (i // 4))) & 3
        sc[:, i] = (lo | (hi << 4)) - 32
    q = k_order(lambda h, k: ((qs[:, 32 * h:32 * h + 32] >> (2 * k)) & 3)
                - np.where((hm >> (4 * h + k)) & 1, 0, 4))
    sub = np.arange(256) // 16
    y = (d[:, None] * sc[:, sub].astype(f32)) * q.astype(f32)
elif name in ('q4_K', 'q5_K'):
    bs = 144 if name == 'q4_K' else 176
    a = b.reshape(-1, bs); d = half(a, 0); dm = half(a, 2)
    sc, mn = scale_min_k4(a[:, 4:16])
    qs = a[:, bs - 128:bs].astype(np.int32)
    qh = a[:, 16:48].astype(np.int32) if name == 'q5_K' else None
    parts = []
    for c in range(4):
        for hi in range(2):
            q = (qs[:, 32 * c:32 * c + 32] >> (4 * hi)) & 15
            if qh is not None:
                q = q | (((qh >> (2 * c + hi)) & 1) << 4)
            parts.append(q)
    q = np.concatenate(parts, axis=1)
    sub = np.arange(256) // 32
    y = (d[:, None] * sc[:, sub].astype(f32)) * q.astype(f32) - dm[:, None] * mn[:, sub].astype(f32)
elif name == 'q6_K':
    a = b.reshape(-1, 210); d = half(a, 208)
    ql = a[:, 0:128].astype(np.int32); qh = a[:, 128:192].astype(np.int32)
    sc = a[:, 192:208].view(np.int8).astype(f32)
    def get(h, k):
        lo = ql[:, 64 * h + 32 * (k & 1):64 * h + 32 * (k & 1) + 32]
        lo = (lo & 15) if k < 2 else (lo >> 4)
        return (lo | (((qh[:, 32 * h:32 * h + 32] >> (2 * k)) & 3) << 4)) - 32
    q = k_order(get)
    sub = np.arange(256) // 16
    y = (d[:, None] * sc[:, sub]) * q.astype(f32)
elif name == 'iq4_nl':
    a = b.reshape(-1, 18); d = half(a, 0)
    y = KV[nib(a[:, 2:18])] * d[:, None]
elif name == 'iq4_xs':
    a = b.reshape(-1, 136); d = half(a, 0)
    sh = a[:, 2:4].copy().view('<u2')[:, 0].astype(np.int32)
    sl = a[:, 4:8].astype(np.int32)
    g = np.arange(8)
    ls = ((sl[:, g // 2] >> (4 * (g % 2))) & 15) | (((sh[:, None] >> (2 * g)) & 3) << 4)
    dl = d[:, None] * (ls - 32).astype(f32)
    qs = a[:, 8:136].astype(np.int32).reshape(-1, 8, 16)
    idx = np.concatenate([qs & 15, qs >> 4], axis=2)
    y = (KV[idx] * dl[:, :, None]).reshape(-1, 256)
else:
    raise SystemExit('unknown type ' + name)
open(sys.argv[2], 'wb').write(y.astype(f32).reshape(-1).tobytes())
)PY";

// Offsets of the half fields per type, filled with finite random halves.
std::vector<int> half_offsets(ggml_type t) {
    // These offsets must agree with the half() calls in k_decoder. For q2_K the two halves sit at
    // bytes 80 and 82, after 16 scale bytes and 64 code bytes. The default covers the layouts
    // whose single half comes first, so a new type with its scale elsewhere needs its own case.
    switch (t) {
        case GGML_TYPE_Q4_1: case GGML_TYPE_Q5_1: case GGML_TYPE_Q4_K: case GGML_TYPE_Q5_K: return { 0, 2 };
        case GGML_TYPE_Q2_K: return { 80, 82 };
        case GGML_TYPE_Q3_K: return { 108 };
        case GGML_TYPE_Q6_K: return { 208 };
        default: return { 0 };
    }
}

// Fills whole blocks with random bytes, so that codes and packed scales take values a quantizer
// might rarely produce, then decodes the same bytes through numpy and through the library.
TEST(QuantOracle, DequantizationMatchesNumpy) {
    ensure_initialized();
    std::mt19937 rng(47);
    std::uniform_int_distribution<int> byte(0, 255);
    std::normal_distribution<float> nd(0.0f, 0.05f);
    for (const auto & c : weight_types()) {
        SCOPED_TRACE(c.name);
        // The script hard-codes 256 values per super-block, so this makes 2048 values: 8 blocks
        // for the k-quants and iq4_xs, 64 for the formats with 32 values per block.
        const int64_t n = 8 * QK_K;
        std::vector<uint8_t> q(ggml_row_size(c.type, n));
        for (auto & v : q) v = (uint8_t) byte(rng);
        const size_t bsz = ggml_type_size(c.type);
        for (size_t o = 0; o < q.size(); o += bsz) {
            // Must run after the random fill, which it overwrites. Purely random halves can be
            // infinities or NaNs, and a NaN never equals itself, so the exact comparison below
            // would fail even when both decoders agree.
            for (int off : half_offsets(c.type)) {
                const ggml_fp16_t h = ggml_fp32_to_fp16(nd(rng));
                memcpy(&q[o + off], &h, 2);
            }
        }
        // The header is 16 bytes: the name in bytes 0 to 7 and n in bytes 8 to 15. The vector
        // starts zeroed and strncpy pads with NULs, so the script can cut the name at the first
        // NUL. A name of more than 8 characters would be truncated.
        std::vector<uint8_t> input(16);
        strncpy((char *) input.data(), c.name, 8);
        // Copies the int64 in host byte order, while the script reads it as little-endian.
        memcpy(input.data() + 8, &n, 8);
        input.insert(input.end(), q.begin(), q.end());
        const std::vector<float> expect = run_python_as<float>(k_decoder, input.data(), input.size());
        const std::vector<float> got = dequantize(c.type, q, n);
        // Has to precede the loop, which indexes both vectors up to n.
        ASSERT_EQ(expect.size(), got.size());
        for (int64_t i = 0; i < n; i++) {
            // Exact equality with no tolerance. Since == is used, 0.0 and -0.0 count as equal, so
            // a difference in the sign of a zero passes here.
            ASSERT_EQ(got[i], expect[i]) << "value " << i;
        }
    }
}

// Quantizes float32 values that follow a 16-byte name, and writes the packed blocks. For q4_0 the
// scale is the first value of largest magnitude divided by -8, sign kept: with extreme -5, d is
// 0.625, so -5 gives trunc(0.5) = 0 and 5 gives trunc(16.5) = 16, capped to 15. The codes use the
// float32 scale, and only the stored copy is rounded to half. The "_fast" q8 names take 127 / amax
// directly and round ties to even; the other q8_0 and q8_1 names invert d and round ties away from
// zero.
const char * k_quantizer = R"PY(
import sys, numpy as np
raw = open(sys.argv[1], 'rb').read()
name = raw[:16].split(b'\0')[0].decode()
f32 = np.float32
x = np.frombuffer(raw[16:], dtype='<f4')
np.seterr(all='ignore')

def h(v):
    return np.asarray(v, f32).astype(np.float16).view(np.uint8).reshape(-1, 2)

def first_absmax(x):
    return x[np.arange(x.shape[0]), np.argmax(np.abs(x), axis=1)]

def inv(d):
    return np.where(d != 0, f32(1) / np.where(d != 0, d, f32(1)), f32(0)).astype(f32)

def trunc_u8(v, top):
    return np.minimum(np.trunc(v).astype(np.int64).astype(np.int8), top).astype(np.uint8)

def nibbles(q):
    return ((q[:, :16] & 15) | ((q[:, 16:] & 15) << 4)).astype(np.uint8)

def fifth(q):
    w = (((q.astype(np.uint64) >> 4) & 1) << np.arange(32, dtype=np.uint64)).sum(axis=1)
    return w.astype('<u4').view(np.uint8).reshape(-1, 4)

def ties_away(v):
    a = np.floor(np.abs(v).astype(np.float64) + 0.5)
    return (np.sign(v) * a).astype(np.int64)

b = x.reshape(-1, 32)
if name == 'q4_0':
    d = (first_absmax(b) / f32(-8)).astype(f32)
    q = trunc_u8(b * inv(d)[:, None] + f32(8.5), 15)
    out = np.concatenate([h(d), nibbles(q)], axis=1)
elif name == 'q5_0':
    d = (first_absmax(b) / f32(-16)).astype(f32)
    q = trunc_u8(b * inv(d)[:, None] + f32(16.5), 31)
    out = np.concatenate([h(d), fifth(q), nibbles(q)], axis=1)
elif name in ('q4_1', 'q5_1'):
    top = 15 if name == 'q4_1' else 31
    mn = b.min(axis=1); mx = b.max(axis=1)
    d = ((mx - mn) / f32(top)).astype(f32)
    q = trunc_u8((b - mn[:, None]) * inv(d)[:, None] + f32(0.5), top)
    parts = [h(d), h(mn)] + ([fifth(q)] if top == 31 else []) + [nibbles(q)]
    out = np.concatenate(parts, axis=1)
elif name.startswith('q8_0') or name.startswith('q8_1'):
    amax = np.abs(b).max(axis=1)
    d = (amax / f32(127)).astype(f32)
    if name.endswith('fast'):
        idv = np.where(amax != 0, f32(127) / np.where(amax != 0, amax, f32(1)), f32(0)).astype(f32)
        q = np.rint(b * idv[:, None]).astype(np.int64)
    else:
        q = ties_away(b * inv(d)[:, None])
    qs = q.astype(np.int8).view(np.uint8)
    if name.startswith('q8_0'):
        out = np.concatenate([h(d), qs], axis=1)
    else:
        s = (q.sum(axis=1).astype(f32) * d).astype(f32)
        out = np.concatenate([h(d), h(s), qs], axis=1)
elif name == 'q8_K':
    k = x.reshape(-1, 256)
    mx = first_absmax(k)
    rows = []
    for i in range(k.shape[0]):
        if mx[i] == 0:
            rows.append(np.zeros(292, np.uint8)); continue
        iscale = f32(-127) / mx[i]
        q = np.minimum(np.rint((iscale * k[i]).astype(f32)), 127).astype(np.int8)
        bs = q.astype(np.int64).reshape(16, 16).sum(axis=1).astype('<i2')
        dd = np.asarray([f32(1) / iscale], '<f4')
        rows.append(np.concatenate([dd.view(np.uint8), q.view(np.uint8), bs.view(np.uint8)]))
    out = np.stack(rows)
else:
    raise SystemExit('unknown ' + name)
open(sys.argv[2], 'wb').write(np.ascontiguousarray(out, dtype=np.uint8).tobytes())
)PY";

// Runs one input row through each quantizer and compares the output bytes, so rounding, clamping,
// tie handling and field order all have to match the script.
TEST(QuantOracle, LegacyAndActivationBytesMatchNumpy) {
    ensure_initialized();
    std::mt19937 rng(61);
    // Gives 16 super-blocks for q8_K and 128 blocks of 32 for the other types. The edits below are
    // aligned to those boundaries, so moving an index can spill an edge case into a neighbouring
    // block.
    const int64_t n = 256 * 16;
    std::vector<float> x = normal_row(rng, n);
    // edge blocks: zeros, equal magnitudes of both signs, exact ties,
    // constant values, wide ranges
    std::fill(x.begin() + 64, x.begin() + 96, 0.0f);
    // Two equal magnitudes with opposite signs test which one sets the scale. np.argmax returns
    // the first, so if nothing else in the block is larger, -5 decides the sign of d; taking the
    // later 5 would flip it and change the codes.
    x[96] = -5.0f;
    x[97] = 5.0f;
    // The values run from -2.5 to 3.5 in steps of one, each halfway between two integers.
    for (int j = 128; j < 160; j++) x[j] = (float) ((j % 7) - 3) + 0.5f;
    // Makes the q8 scale exactly 127 / 127 = 1, so the halves above stay exact ties after scaling.
    // A value of 2.5 then becomes 3 in the reference path and 2 in the fast one. Without this line
    // the scale would not be 1 and the ties would be lost.
    x[128] = 127.0f;
    // Here max equals min, so q4_1 and q5_1 get a scale of 0. The script's inv() turns that into 0
    // instead of dividing, every code becomes trunc(0.5) = 0, and the stored minimum 3 carries the
    // value.
    std::fill(x.begin() + 160, x.begin() + 192, 3.0f);
    for (int j = 192; j < 224; j++) x[j] *= 1000.0f;
    // Covers super-block 2 completely. The script writes a zero q8_K block as 292 zero bytes: 4
    // for the float scale, 256 for the codes and 32 for the sixteen int16 sums.
    std::fill(x.begin() + 512, x.begin() + 768, 0.0f);
    // The name selects the branch in the script and fn the routine under test, so the two must
    // describe the same algorithm. The "_fast" rows share a type, and so a block layout, with
    // their reference rows but expect different rounding.
    struct { const char * name; ggml_from_float_t fn; ggml_type t; } cases[] = {
        { "q4_0", quantize_row_q4_0_reference, GGML_TYPE_Q4_0 },
        { "q4_1", quantize_row_q4_1_reference, GGML_TYPE_Q4_1 },
        { "q5_0", quantize_row_q5_0_reference, GGML_TYPE_Q5_0 },
        { "q5_1", quantize_row_q5_1_reference, GGML_TYPE_Q5_1 },
        { "q8_0", quantize_row_q8_0_reference, GGML_TYPE_Q8_0 },
        { "q8_0_fast", quantize_row_q8_0, GGML_TYPE_Q8_0 },
        { "q8_1", quantize_row_q8_1_reference, GGML_TYPE_Q8_1 },
        { "q8_1_fast", quantize_row_q8_1, GGML_TYPE_Q8_1 },
        { "q8_K", quantize_row_q8_K, GGML_TYPE_Q8_K },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> input(16, 0);
        // Copying at most 15 characters keeps the last header byte zero, so the script always
        // finds a terminator.
        strncpy((char *) input.data(), c.name, 15);
        input.insert(input.end(), (const uint8_t *) x.data(), (const uint8_t *) (x.data() + n));
        const std::vector<uint8_t> expect = run_python(k_quantizer, input.data(), input.size());
        std::vector<uint8_t> got(ggml_row_size(c.t, n));
        c.fn(x.data(), got.data(), n);
        ASSERT_EQ(expect.size(), got.size());
        const size_t bsz = ggml_type_size(c.t);
        for (size_t b = 0; b < got.size() / bsz; b++) {
            // Compares whole blocks, so a failure names the block but not the byte. Block b starts
            // at value 32 * b, or 256 * b for q8_K, which leads back to the edge cases set up
            // above.
            ASSERT_EQ(0, memcmp(&expect[b * bsz], &got[b * bsz], bsz)) << "block " << b;
        }
    }
}

// The k-quant reference quantizers in numpy (kquant_oracle.py).
std::string kquant_script() {
    // The directory macro must expand to a string literal, because it is joined with the file name
    // at compile time. If the file cannot be opened, the function returns an empty string.
    std::ifstream f(LANTERN_QUANTS_TESTS_DIR "/kquant_oracle.py");
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

// Uses six super-blocks and leaves the first as plain random data; the next four mix edge cases
// with random values and the last is all zero. A failing block number therefore points to the kind
// of input involved.
TEST(QuantOracle, KQuantReferenceBytesMatchNumpy) {
    std::mt19937 rng(67);
    std::vector<float> x = normal_row(rng, 256 * 6);
    // These 32 values fill two sub-blocks of 16 for q2_K, q3_K and q6_K, or one sub-block of 32
    // for q4_K and q5_K, so every layout sees at least one constant negative sub-block.
    for (int j = 256; j < 288; j++) x[j] = -1.0f;            // minimum only
    for (int j = 512; j < 528; j++) x[j] *= 30.0f;           // one dominant sub-block
    std::fill(x.begin() + 768, x.begin() + 800, 0.0f);       // zero sub-blocks
    std::fill(x.begin() + 1024, x.begin() + 1056, 1.0f);     // equal positive values
    for (int j = 1056; j < 1088; j++) x[j] = (float) ((j % 7) - 3) + 0.5f;  // exact ties
    for (int j = 1088; j < 1104; j++) x[j] *= 1000.0f;       // a wide sub-block
    // a q2_K sub-block whose fit is won by the last candidate scale
    const float last_wins[16] = { -1.0f, -0.75f, 1.25f, 2.0f, 0.25f, -0.75f, -0.5f, 1.0f,
                                  -1.0f, 1.5f,   1.5f,  0.0f, 0.75f, 0.75f, 1.5f,  -1.0f };
    // Index 1104 is 80 values into super-block 4, which is the start of its sixth 16-value
    // sub-block. The sixteen values must stay aligned there to be fitted together by q2_K.
    std::copy(last_wins, last_wins + 16, x.begin() + 1104);
    std::fill(x.begin() + 1280, x.end(), 0.0f);              // a zero super-block
    const int64_t n = (int64_t) x.size();
    struct { const char * name; ggml_from_float_t fn; ggml_type t; } cases[] = {
        { "q2_K", quantize_row_q2_K_reference, GGML_TYPE_Q2_K },
        { "q3_K", quantize_row_q3_K_reference, GGML_TYPE_Q3_K },
        { "q4_K", quantize_row_q4_K_reference, GGML_TYPE_Q4_K },
        { "q5_K", quantize_row_q5_K_reference, GGML_TYPE_Q5_K },
        { "q6_K", quantize_row_q6_K_reference, GGML_TYPE_Q6_K },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> input(16, 0);
        strncpy((char *) input.data(), c.name, 15);
        input.insert(input.end(), (const uint8_t *) x.data(), (const uint8_t *) (x.data() + n));
        // The script receives the same input as k_quantizer: a 16-byte name followed by the
        // floats.
        const std::vector<uint8_t> expect = run_python(kquant_script(), input.data(), input.size());
        std::vector<uint8_t> got(ggml_row_size(c.t, n));
        c.fn(x.data(), got.data(), n);
        ASSERT_EQ(expect.size(), got.size());
        const size_t bsz = ggml_type_size(c.t);
        for (size_t b = 0; b < got.size() / bsz; b++) {
            for (size_t o = 0; o < bsz; o++) {
                // Going byte by byte puts the offset into the message, which identifies the field.
                // For q4_K, bytes 0 to 3 are the two halves, 4 to 15 the packed scales and
                // minimums, and 16 onward the codes.
                ASSERT_EQ(expect[b * bsz + o], got[b * bsz + o]) << "block " << b << " byte " << o;
            }
        }
    }
}

// The iq4 quantizers, step by step in single precision: the codebook index
// by bisection, the first fit and the 15 tries, the super-block scales of
// iq4_xs, with and without importance weights.
const char * k_iq4 = R"PY(
import sys, numpy as np
F = np.float32
np.seterr(all='ignore')
raw = open(sys.argv[1], 'rb').read()
name = raw[:16].split(b'\0')[0].decode()
n_per_row = int(np.frombuffer(raw[16:24], dtype='<i8')[0])
rest = np.frombuffer(raw[24:], dtype='<f4')
xs_all = [F(v) for v in rest[:-n_per_row]]
imatrix = [F(v) for v in rest[-n_per_row:]]
KV = [-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113]

def ne(v):
    t = np.array([F(v) + F(12582912.0)], dtype=np.float32)
    return (int(t.view(np.int32)[0]) & 0x7fffff) - 0x400000

def half(v):
    return np.array([v], np.float32).astype(np.float16).view(np.uint16)[0].item().to_bytes(2, 'little')

def index(v):
    if v <= F(KV[0]): return 0
    if v >= F(KV[15]): return 15
    lo, hi = 0, 15
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if v < F(KV[mid]): hi = mid
        else: lo = mid
    return hi - 1 if F(v - F(KV[hi - 1])) < F(F(KV[hi]) - v) else hi

def sums(x, w, iv):
    sqx = F(0); sq2 = F(0); L = []
    for xj, wj in zip(x, w):
        l = index(F(iv * xj)); q = F(KV[l]); wq = F(wj * q)
        sqx = F(sqx + F(wq * xj)); sq2 = F(sq2 + F(wq * q)); L.append(l)
    return sqx, sq2, L

def search(x, w, ntry):
    amax = F(0); mx = F(0)
    for v in x:
        if F(abs(v)) > amax: amax = F(abs(v)); mx = v
    if amax == 0: return F(0), [8] * 32
    d = F(mx / F(127)) if ntry > 0 else F(F(-mx) / F(127))
    sqx, sq2, L = sums(x, w, F(F(1) / d))
    d = F(sqx / sq2); best = F(d * sqx)
    for t in range(-ntry, ntry + 1):
        a, b, _ = sums(x, w, F(F(t - 127) / mx))
        if b > 0 and F(a * a) > F(best * b):
            d = F(a / b); best = F(d * a)
    return d, L

def sigma2(x):
    s = F(0)
    for v in x: s = F(s + F(v * v))
    return F(F(F(2) * s) / F(len(x)))

# weights x^2, or qw sqrt(sigma2 + x^2) when the block's weights are not all zero
def weights(x, qw, s2):
    if qw is None or all(v == 0 for v in qw):
        return [F(v * v) for v in x]
    return [F(q * F(np.sqrt(F(s2 + F(v * v))))) for v, q in zip(x, qw)]

def pack(L):
    return bytes(L[j] | (L[j + 16] << 4) for j in range(16))

def iq4_nl(x, qw, ntry):
    d, L = search(x, weights(x, qw, sigma2(x)), ntry)
    if ntry > 0:
        iv = F(F(1) / d) if d != 0 else F(0)
        L = [index(F(iv * v)) for v in x]
    return half(d) + pack(L)

def iq4_xs(x, qw):
    s2 = sigma2(x)
    scales = []; amax = F(0); mx = F(0)
    for ib in range(8):
        xb = x[32 * ib:32 * ib + 32]
        d, _ = search(xb, weights(xb, None if qw is None else qw[32 * ib:32 * ib + 32], s2), 7)
        scales.append(d)
        if F(abs(d)) > amax: amax = F(abs(d)); mx = d
    d = F(F(-mx) / F(32))
    iv = F(F(1) / d) if d != 0 else F(0)
    sh = 0; sl = [0] * 4; qs = b''
    for ib in range(8):
        l = min(31, max(-32, ne(F(iv * scales[ib]))))
        dl = F(d * F(l))
        idl = F(F(1) / dl) if dl != 0 else F(0)
        qs += pack([index(F(idl * v)) for v in x[32 * ib:32 * ib + 32]])
        sl[ib // 2] |= ((l + 32) & 15) << (4 * (ib % 2))
        sh |= ((l + 32) >> 4) << (2 * ib)
    return half(d) + sh.to_bytes(2, 'little') + bytes(sl) + qs

out = b''
for r in range(0, len(xs_all), n_per_row):
    row = xs_all[r:r + n_per_row]
    if name.startswith('iq4_nl'):
        for i in range(0, n_per_row, 32):
            qw = imatrix[i:i + 32] if name.endswith('_w') else None
            out += iq4_nl(row[i:i + 32], qw, -1 if name == 'iq4_nl_row' else 7)
    else:
        for i in range(0, n_per_row, 256):
            out += iq4_xs(row[i:i + 256], imatrix[i:i + 256] if name.endswith('_w') else None)
open(sys.argv[2], 'wb').write(out)
)PY";

// Checks the iq4 entry points with and without weights. In the script "iq4_nl_row" passes ntry =
// -1, which leaves the range of tries empty and starts from -mx / 127; the other iq4_nl names and
// iq4_xs pass 7, giving t from -7 to 7, or 15 tries.
TEST(QuantOracle, Iq4BytesMatchNumpy) {
    ensure_initialized();
    std::mt19937 rng(89);
    // Two rows show that the weights restart with each row: value 1024 uses imatrix[0] again. The
    // row length is a multiple of 256, so no super-block crosses a row.
    const int64_t n_per_row = 1024, nrows = 2, n = n_per_row * nrows;
    std::vector<float> x = normal_row(rng, n);
    x[96] = -5.0f;                                          // equal magnitudes
    x[97] = 5.0f;
    // With no magnitude to fit, the scale is 0 and each index is 8, the codebook entry 1 being
    // nearest to 0. Two such indices pack into the byte 0x88, so a zero block does not have zero
    // code bytes.
    std::fill(x.begin() + 128, x.begin() + 160, 0.0f);     // a zero block
    for (int j = 160; j < 192; j++) x[j] = (float) (j % 16) - 7.5f;  // a few levels only
    // Scales all of super-block 2 together, so its shared scale shrinks while the ratios between
    // its eight blocks stay about the same.
    for (int j = 512; j < 768; j++) x[j] *= 0.001f;         // a small super-block
    // The range spans two blocks, 1300 to 1311 in block 40 and 1312 to 1315 in block 41. In iq4_xs
    // the largest block scale maps to -32, so a block whose scale is 20 times smaller gets a level
    // of only about 2 in magnitude, which tests coarse rounding.
    for (int j = 1300; j < 1316; j++) x[j] *= 20.0f;        // one dominant half
    std::vector<float> imatrix(n_per_row);
    // The added 0.01 keeps each weight positive, so the fallback for all-zero weights is reached
    // only through the range cleared next.
    for (float & v : imatrix) v = std::fabs(normal_row(rng, 1)[0]) + 0.01f;
    std::fill(imatrix.begin() + 32, imatrix.begin() + 64, 0.0f);  // unusable: unweighted fit
    // Boosts every third weight in the second super-block of each row, so that a fit which ignored
    // or misaligned the weights would tend to choose other scales.
    for (int j = 256; j < 512; j += 3) imatrix[j] *= 50.0f;

    // The entry points take different arguments, so each is wrapped to need just the output
    // pointer. The lambdas capture the locals by reference and run inside this test, while x and
    // imatrix are still alive.
    struct {
        const char * name;
        ggml_type t;
        std::function<void(uint8_t *)> run;
    } cases[] = {
        { "iq4_nl_row", GGML_TYPE_IQ4_NL, [&](uint8_t * q) { quantize_row_iq4_nl(x.data(), q, n); } },
        { "iq4_nl", GGML_TYPE_IQ4_NL, [&](uint8_t * q) { quantize_iq4_nl(x.data(), q, nrows, n_per_row, nullptr); } },
        { "iq4_nl_w", GGML_TYPE_IQ4_NL,
          [&](uint8_t * q) { quantize_iq4_nl(x.data(), q, nrows, n_per_row, imatrix.data()); } },
        { "iq4_xs", GGML_TYPE_IQ4_XS, [&](uint8_t * q) { quantize_row_iq4_xs_reference(x.data(), q, n); } },
        { "iq4_xs_w", GGML_TYPE_IQ4_XS,
          [&](uint8_t * q) { quantize_iq4_xs(x.data(), q, nrows, n_per_row, imatrix.data()); } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> input(16, 0);
        strncpy((char *) input.data(), c.name, 15);
        // Appends the eight bytes of n_per_row at offset 16, where the script expects them. The
        // order of the inserts is the file format: name, row length, values, weights.
        input.insert(input.end(), (const uint8_t *) &n_per_row, (const uint8_t *) (&n_per_row + 1));
        input.insert(input.end(), (const uint8_t *) x.data(), (const uint8_t *) (x.data() + n));
        // Sent for the unweighted cases too, because the script always takes the last n_per_row
        // floats as weights and the rest as values. Leaving them out would make it drop the second
        // row.
        input.insert(input.end(), (const uint8_t *) imatrix.data(), (const uint8_t *) (imatrix.data() + n_per_row));
        const std::vector<uint8_t> expect = run_python(k_iq4, input.data(), input.size());
        // The nonzero fill exposes bytes the quantizer fails to write, or combines with OR without
        // clearing first. A zeroed buffer could hide both.
        std::vector<uint8_t> got(ggml_row_size(c.t, n), 0xA5);
        c.run(got.data());
        // For 2048 values both sides should hold 64 * 18 = 1152 bytes for iq4_nl and 8 * 136 =
        // 1088 for iq4_xs.
        ASSERT_EQ(expect.size(), got.size());
        const size_t bsz = ggml_type_size(c.t);
        for (size_t b = 0; b < got.size() / bsz; b++) {
            for (size_t o = 0; o < bsz; o++) {
                ASSERT_EQ(expect[b * bsz + o], got[b * bsz + o]) << "block " << b << " byte " << o;
            }
        }
    }
}

} // namespace
