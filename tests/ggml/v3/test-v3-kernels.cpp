// The kernels where the v3 library differs from the current one (GELU
// through its table alone, RELU keeping -0 and NaN, RoPE rotating only
// n_dims values and applying freq_scale once, its YaRN correction range and
// angle mix against float64, the old-form MUL_MAT_ID, the
// importance-matrix hook) and the checks that keep bad operands from
// reading or writing out of bounds.

#include "test-v3-util.h"
#include "test-oracle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

using namespace lantern_test;

namespace {

// Runs v3 kernels on small tensors and compares the results with known bit patterns, float64
// Python scripts or an equivalent graph. The helpers fill operands inside a context, compute()
// expands a result node into a fresh graph there and runs it, and the test then reads the node's
// data. The RoPE tests send a byte request whose layout must agree with the offsets the script
// unpacks. The hook test counts through globals, and the last test expects each bad operand to
// abort the computation with a given message.
ggml_v3_tensor * f32_tensor(ggml_v3_context * ctx, std::initializer_list<int64_t> ne, const std::vector<float> & v) {
    const std::vector<int64_t> dims(ne);
    ggml_v3_tensor * t = ggml_v3_new_tensor(ctx, GGML_V3_TYPE_F32, (int) dims.size(), dims.data());
    EXPECT_EQ((size_t) ggml_v3_nelements(t), v.size());
    memcpy(t->data, v.data(), v.size() * sizeof(float));
    return t;
}

// The extents run from the innermost outwards, so { n_cols, T } keeps the n_cols entries of one
// row next to each other in v.
ggml_v3_tensor * i32_tensor(ggml_v3_context * ctx, std::initializer_list<int64_t> ne, const std::vector<int32_t> & v) {
    const std::vector<int64_t> dims(ne);
    ggml_v3_tensor * t = ggml_v3_new_tensor(ctx, GGML_V3_TYPE_I32, (int) dims.size(), dims.data());
    EXPECT_EQ((size_t) ggml_v3_nelements(t), v.size());
    memcpy(t->data, v.data(), v.size() * sizeof(int32_t));
    return t;
}

// The same seed gives the same values within a run, which the comparisons between thread counts
// rely on. The standard leaves the distribution's algorithm open, so exact values may differ
// between standard libraries; the oracles are therefore sent the values themselves.
std::vector<float> values(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float & x : v) {
        x = d(rng);
    }
    return v;
}

// Each call places a new graph of default size in ctx, along with the work area of the run, so the
// context of a test that loops over compute() must be large enough for all its calls.
void compute(ggml_v3_context * ctx, ggml_v3_tensor * out, int n_threads) {
    ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx);
    ggml_v3_build_forward_expand(gf, out);
    ggml_v3_graph_compute_with_ctx(ctx, gf, n_threads);
}

// Reads the data as one packed run of floats, so t has to be a contiguous F32 tensor.
std::vector<float> floats(const ggml_v3_tensor * t) {
    const float * p = (const float *) t->data;
    return std::vector<float>(p, p + ggml_v3_nelements(t));
}

// Comparing bits tells -0 from +0, which == treats as equal, and can match a NaN, which == never
// does.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

// -- activations

TEST(V3Kernels, TableActivationsHaveNoBypass) {
    // 11 values: the first 8 take the vector path, the last 3 the scalar one
    struct row_case { float x; float gelu; float silu; };
    // The expected values are half-precision numbers. GELU(1) is about 0.841345; halves between
    // 0.5 and 1 are 1/2048 apart, and the nearest is 1723/2048 = 0.84130859375.
    const std::vector<row_case> cases = {
        { 1.0f, 0.84130859375f, 0.73095703125f },
        { -1.0f, -0.1588134765625f, -0.26904296875f },
        { 100000.0f, INFINITY, INFINITY },  // rounds to the half infinity
        { 20.0f, 20.0f, 20.0f },
        { -20.0f, -0.0f, -0.0f },           // the table's value, not the bypass's +0
        { 0.0f, 0.0f, 0.0f },
        { 12.0f, 12.0f, 12.0f },
        { -12.0f, -0.0f, -0.0f },
    };
    // Lane 0 lies among the first 8 values and lane 9 among the last 3, so each case is seen by
    // both paths.
    for (int lane : { 0, 9 }) {
        v3_context ctx(16 << 20);
        for (const row_case & c : cases) {
            std::vector<float> x(11, 0.5f);
            x[lane] = c.x;
            ggml_v3_tensor * t = f32_tensor(ctx, { 11 }, x);
            ggml_v3_tensor * g = ggml_v3_gelu(ctx, t);
            ggml_v3_tensor * s = ggml_v3_silu(ctx, t);
            compute(ctx, g, 2);
            compute(ctx, s, 2);
            EXPECT_EQ(bits(((float *) g->data)[lane]), bits(c.gelu)) << "gelu " << c.x << " lane " << lane;
            // At -12 and -20 SiLU is tiny but not zero, about -7.4e-5 and -4e-8, so these two are
            // held to a bound of 1e-4 and the silu column is not consulted.
            if (c.x != -20.0f && c.x != -12.0f) {
                EXPECT_EQ(bits(((float *) s->data)[lane]), bits(c.silu)) << "silu " << c.x << " lane " << lane;
            } else {
                EXPECT_LE(std::fabs(((float *) s->data)[lane]), 1e-4f) << "silu " << c.x;
            }
        }
    }
}

TEST(V3Kernels, ReluZeroesOnlyNegativeValues) {
    v3_context ctx(16 << 20);
    // Both -0 < 0 and NaN < 0 are false, so a kernel that zeroes just what compares below zero
    // hands these two through, while -1e-30 and -infinity become +0.
    const std::vector<float> x = { -3.0f, -0.0f, 0.0f, NAN, 2.5f, -INFINITY, INFINITY, -1e-30f };
    ggml_v3_tensor * r = ggml_v3_relu(ctx, f32_tensor(ctx, { 8 }, x));
    compute(ctx, r, 1);
    const std::vector<float> y = floats(r);
    EXPECT_EQ(bits(y[0]), bits(0.0f));
    EXPECT_EQ(bits(y[1]), bits(-0.0f));
    EXPECT_EQ(bits(y[2]), bits(0.0f));
    EXPECT_TRUE(std::isnan(y[3]));
    EXPECT_EQ(y[4], 2.5f);
    EXPECT_EQ(bits(y[5]), bits(0.0f));
    EXPECT_EQ(y[6], INFINITY);
    EXPECT_EQ(bits(y[7]), bits(0.0f));
}

// -- RoPE

// A [ne0, nh, nt] tensor of F32 or F16 holding xv (rounded for F16), and
// element i of an F32 or F16 tensor as a float.
ggml_v3_tensor * rows_3d(ggml_v3_context * ctx, ggml_v3_type type, int ne0, int nh, int nt,
                         const std::vector<float> & xv) {
    ggml_v3_tensor * x = ggml_v3_new_tensor_3d(ctx, type, ne0, nh, nt);
    // The flat index i runs along ne0 first, then the heads, then the positions, the same order in
    // which the oracle reshapes its values.
    for (size_t i = 0; i < xv.size(); i++) {
        if (type == GGML_V3_TYPE_F32) {
            ((float *) x->data)[i] = xv[i];
        } else {
            ((ggml_v3_fp16_t *) x->data)[i] = ggml_v3_fp32_to_fp16(xv[i]);
        }
    }
    return x;
}

// i counts elements in storage order, so the tensor must be packed.
float value_at(const ggml_v3_tensor * t, size_t i) {
    return t->type == GGML_V3_TYPE_F32 ? ((const float *) t->data)[i]
                                       : ggml_v3_fp16_to_fp32(((const ggml_v3_fp16_t *) t->data)[i]);
}

// The request holds five int32 at byte 0, two floats at 20, nt positions at 28 and the values
// after them, from byte 44 when nt is 4. Mode 0 pairs neighbours 2k and 2k+1; otherwise k is
// paired with k + n_dims/2. Pair k turns by pos * fscale * base^(-2k/n_dims). The output starts as
// a copy of the input, which leaves the values from n_dims on untouched.
const char * k_rope_oracle = R"(
import struct, sys
import numpy as np
d = open(sys.argv[1], 'rb').read()
ne0, nh, nt, n_dims, mode = struct.unpack_from('<5i', d, 0)
base, fscale = struct.unpack_from('<2f', d, 20)
pos = np.frombuffer(d, dtype=np.int32, count=nt, offset=28)
x = np.frombuffer(d, dtype=np.float32, offset=28 + 4 * nt).astype(np.float64).reshape(nt, nh, ne0)
y = x.copy()
k = np.arange(n_dims // 2)
for t in range(nt):
    theta = pos[t] * fscale * base ** (-2.0 * k / n_dims)
    c, s = np.cos(theta), np.sin(theta)
    if mode == 0:
        a, b = x[t, :, 0:n_dims:2], x[t, :, 1:n_dims:2]
        y[t, :, 0:n_dims:2] = a * c - b * s
        y[t, :, 1:n_dims:2] = a * s + b * c
    else:
        h = n_dims // 2
        a, b = x[t, :, 0:h], x[t, :, h:n_dims]
        y[t, :, 0:h] = a * c - b * s
        y[t, :, h:n_dims] = a * s + b * c
open(sys.argv[2], 'wb').write(y.astype(np.float32).tobytes())
)";

TEST(V3Kernels, RopeRotatesTheFirstNDimsAndAppliesFreqScaleOnce) {
    struct rope_case { const char * what; int ne0, n_dims, mode; float freq_scale; };
    // In the first case n_dims is 6 and ne0 16, so values 6 to 15 of each row must come through
    // unchanged. The scaled cases expose a factor applied twice: at position 11 with scale 0.25
    // the first pair turns by 2.75, but by 0.6875 if scaled again.
    const std::vector<rope_case> cases = {
        { "normal, rotary width below the head", 16, 6, 0, 1.0f },
        { "normal, whole row", 16, 16, 0, 1.0f },
        { "normal, scaled", 12, 8, 0, 0.25f },
        { "neox, scaled", 16, 16, 2, 0.5f },
        { "neox, rotary width below the head", 16, 8, 2, 0.5f },
    };
    // nt must equal the number of positions listed below, since the request and the position
    // tensor are both sized by it.
    const int nh = 3, nt = 4;
    const float base = 10000.0f;
    for (const rope_case & c : cases) {
        const std::vector<float> xv = values((size_t) c.ne0 * nh * nt, 7);
        const std::vector<int32_t> pos = { 0, 1, 5, 11 };
        // 28 bytes are the five int32 and two floats of the header; the positions and values are
        // appended behind them.
        std::vector<uint8_t> in(28);
        const int32_t head[5] = { c.ne0, nh, nt, c.n_dims, c.mode };
        memcpy(in.data(), head, 20);
        memcpy(in.data() + 20, &base, 4);
        memcpy(in.data() + 24, &c.freq_scale, 4);
        in.insert(in.end(), (const uint8_t *) pos.data(), (const uint8_t *) (pos.data() + nt));
        in.insert(in.end(), (const uint8_t *) xv.data(), (const uint8_t *) (xv.data() + xv.size()));
        // One oracle run serves both element types of the case.
        const std::vector<float> want = run_python_as<float>(k_rope_oracle, in.data(), in.size());
        ASSERT_EQ(want.size(), xv.size()) << c.what;

        for (ggml_v3_type type : { GGML_V3_TYPE_F32, GGML_V3_TYPE_F16 }) {
            v3_context ctx(4 << 20);
            ggml_v3_tensor * x = rows_3d(ctx, type, c.ne0, nh, nt, xv);
            // An ext_factor of 0 and an attn_factor of 1 keep the YaRN correction out, leaving the
            // plain rotation the oracle computes.
            ggml_v3_tensor * r = ggml_v3_rope_custom(ctx, x, i32_tensor(ctx, { nt }, pos), c.n_dims, c.mode, 0, 0,
                                                     base, c.freq_scale, 0.0f, 1.0f, 0.0f, 0.0f);
            compute(ctx, r, 3);
            // The oracle works from the unrounded values, while an F16 run rounds both its input
            // and its result to half; the wider tolerance allows for that.
            const double tol = type == GGML_V3_TYPE_F32 ? 1e-4 : 4e-3;
            for (size_t i = 0; i < xv.size(); i++) {
                // Position within the row: with ne0 = 16, element 22 is value 6 of the second row,
                // the first one past a rotary width of 6.
                const int64_t i0 = (int64_t) (i % c.ne0);
                const float got = value_at(r, i);
                if (i0 >= c.n_dims) {
                    // the tail is the input as it was
                    const float in_v = value_at(x, i);
                    // The tail is compared with the stored input rather than with the oracle, so
                    // the F16 rounding of the input cancels out and the bits can be required to
                    // match.
                    ASSERT_EQ(bits(got), bits(in_v)) << c.what << " element " << i;
                } else {
                    ASSERT_NEAR(got, want[i], tol) << c.what << " element " << i;
                }
            }
        }
    }
}

// -- RoPE with the YaRN correction (ext_factor not 0)

// float64 from the formulas: the correction range of the wavelength counts,
// the ramp at each pair's dimension (normal layout) or at dimension 0 (neox
// layout), the mix of the interpolated and extrapolated angle and the
// magnitude factor; only the first n_dims values rotate.
const char * k_yarn_oracle = R"(
import struct, sys
import numpy as np
d = open(sys.argv[1], 'rb').read()
ne0, nh, nt, n_dims, mode, n_orig, back = struct.unpack_from('<7i', d, 0)
base, fs, ext, attn, bf, bs = struct.unpack_from('<6f', d, 28)
pos = np.frombuffer(d, dtype=np.int32, count=nt, offset=52)
x = np.frombuffer(d, dtype=np.float32, offset=52 + 4 * nt).astype(np.float64).reshape(nt, nh, ne0)
def corr(beta):
    return n_dims * 0.5 * np.log(n_orig / (2 * np.pi) / beta) / np.log(base)
low = max(np.floor(corr(bf)), 0.0)
high = min(np.ceil(corr(bs)), n_dims - 1.0)
sign = -1.0 if back else 1.0
y = x.copy()
half = n_dims // 2
for t in range(nt):
    for k in range(half):
        te = pos[t] * base ** (-2.0 * k / n_dims)
        i = 2 * k if mode == 0 else 0
        ramp = 1 - min(1.0, max(0.0, (i // 2 - low) / max(0.001, high - low)))
        mix = ramp * ext
        theta = fs * te * (1 - mix) + te * mix
        ms = attn * (1 + 0.1 * np.log(1 / fs))
        c, s = np.cos(theta) * ms, np.sin(theta) * ms * sign
        a, b = (2 * k, 2 * k + 1) if mode == 0 else (k, k + half)
        y[t, :, a] = x[t, :, a] * c - x[t, :, b] * s
        y[t, :, b] = x[t, :, a] * s + x[t, :, b] * c
open(sys.argv[2], 'wb').write(y.astype(np.float32).tobytes())
)";

TEST(V3Kernels, RopeYarnCorrectionRange) {
    struct corr_case { int n_dims, n_orig_ctx; float base, beta_fast, beta_slow, lo, hi; };
    // For the first row, 64 * ln(4096 / (2 pi * 32)) / ln(10000) is about 20.9 and rounds down to
    // the start 20; with 1 in place of 32 it is about 45.03 and rounds up to the end 46.
    const std::vector<corr_case> cases = {
        { 128, 4096, 10000.0f, 32.0f, 1.0f, 20.0f, 46.0f },
        { 128, 2048, 10000.0f, 32.0f, 1.0f, 16.0f, 41.0f },
        { 16, 64, 10000.0f, 32.0f, 1.0f, 0.0f, 3.0f },       // a start below 0 is 0
        { 16, 40000, 10000.0f, 1.0f, 0.5f, 7.0f, 9.0f },
        { 16, 4096, 10.0f, 32.0f, 1.0f, 10.0f, 15.0f },      // an end past the last dimension is n_dims - 1
    };
    for (const corr_case & c : cases) {
        // No case expects -1, so a bound that was not written shows up as a mismatch.
        float dims[2] = { -1.0f, -1.0f };
        ggml_v3_rope_yarn_corr_dims(c.n_dims, c.n_orig_ctx, c.base, c.beta_fast, c.beta_slow, dims);
        EXPECT_EQ(dims[0], c.lo) << c.n_dims << " " << c.n_orig_ctx << " " << c.base;
        EXPECT_EQ(dims[1], c.hi) << c.n_dims << " " << c.n_orig_ctx << " " << c.base;
    }
    // no wavelength count: an infinite start and the last dimension; no
    // context either: a NaN start becomes 0, a NaN end stays
    float dims[2];
    ggml_v3_rope_yarn_corr_dims(128, 2048, 10000.0f, 0.0f, 0.0f, dims);
    EXPECT_EQ(dims[0], INFINITY);
    EXPECT_EQ(dims[1], 127.0f);
    ggml_v3_rope_yarn_corr_dims(128, 0, 10000.0f, 0.0f, 0.0f, dims);
    EXPECT_EQ(dims[0], 0.0f);
    EXPECT_TRUE(std::isnan(dims[1]));
}

TEST(V3Kernels, RopeYarnMixesTheAnglesOverTheCorrectionRange) {
    struct yarn_case {
        const char * what;
        int ne0, n_dims, mode, n_orig_ctx;
        float freq_scale, ext_factor, attn_factor, beta_fast, beta_slow;
        bool back;
    };
    // With range [0, 3], pair 1 of the half mix has ramp 2/3 and mix 1/3, so its angle is 0.25 *
    // 2/3 + 1/3 = 0.5 of the unscaled one. In the first neox case the ramp is 1 for each pair, the
    // mix is 0.75, and the angle is 0.25 * 0.25 + 0.75 = 0.8125 of the unscaled one.
    const std::vector<yarn_case> cases = {
        // range [0, 3]: ramps 1, 2/3, 1/3, then 0
        { "normal, full mix", 16, 16, 0, 64, 0.25f, 1.0f, 1.0f, 32.0f, 1.0f, false },
        { "normal, half mix, attention factor", 16, 16, 0, 64, 0.25f, 0.5f, 0.8f, 32.0f, 1.0f, false },
        { "normal, rotary width below the head", 20, 16, 0, 64, 0.5f, 1.0f, 1.0f, 32.0f, 1.0f, false },
        { "normal, backward", 16, 16, 0, 64, 0.25f, 1.0f, 1.0f, 32.0f, 1.0f, true },
        // range [7, 9]: every neox pair lies below its start
        { "neox", 16, 16, 2, 40000, 0.25f, 0.75f, 1.0f, 1.0f, 0.5f, false },
        { "neox, rotary width below the head", 20, 16, 2, 40000, 0.5f, 1.0f, 0.9f, 1.0f, 0.5f, false },
    };
    const int nh = 2, nt = 3;
    const float base = 10000.0f;
    const std::vector<int32_t> pos = { 0, 7, 300 };
    for (const yarn_case & c : cases) {
        const std::vector<float> xv = values((size_t) c.ne0 * nh * nt, 11);
        // Seven int32 and six floats make a header of 52 bytes. The three positions follow, and
        // the values start at byte 64. The field order here has to follow the two unpack calls of
        // the script.
        const int32_t head[7] = { c.ne0, nh, nt, c.n_dims, c.mode, c.n_orig_ctx, c.back ? 1 : 0 };
        const float fhead[6] = { base, c.freq_scale, c.ext_factor, c.attn_factor, c.beta_fast, c.beta_slow };
        std::vector<uint8_t> in((const uint8_t *) head, (const uint8_t *) (head + 7));
        in.insert(in.end(), (const uint8_t *) fhead, (const uint8_t *) (fhead + 6));
        in.insert(in.end(), (const uint8_t *) pos.data(), (const uint8_t *) (pos.data() + nt));
        in.insert(in.end(), (const uint8_t *) xv.data(), (const uint8_t *) (xv.data() + xv.size()));
        const std::vector<float> want = run_python_as<float>(k_yarn_oracle, in.data(), in.size());
        ASSERT_EQ(want.size(), xv.size()) << c.what;

        for (ggml_v3_type type : { GGML_V3_TYPE_F32, GGML_V3_TYPE_F16 }) {
            if (c.back && type == GGML_V3_TYPE_F16) {
                continue;  // the backward node takes F32 rows
            }
            v3_context ctx(4 << 20);
            ggml_v3_tensor * x = rows_3d(ctx, type, c.ne0, nh, nt, xv);
            ggml_v3_tensor * p = i32_tensor(ctx, { nt }, pos);
            // Both directions take the same correction settings. The oracle models the backward
            // node by negating the sine alone: the magnitude factor still multiplies, so the
            // result is the transposed rotation and not the inverse of the forward one.
            ggml_v3_tensor * r =
                c.back ? ggml_v3_rope_back(ctx, x, p, c.n_dims, c.mode, 0, c.n_orig_ctx, base, c.freq_scale,
                                           c.ext_factor, c.attn_factor, c.beta_fast, c.beta_slow, 0.0f, false)
                       : ggml_v3_rope_custom(ctx, x, p, c.n_dims, c.mode, 0, c.n_orig_ctx, base, c.freq_scale,
                                             c.ext_factor, c.attn_factor, c.beta_fast, c.beta_slow);
            compute(ctx, r, 2);
            const double tol = type == GGML_V3_TYPE_F32 ? 1e-4 : 4e-3;
            // The whole row is checked here, the tail included; the oracle copies the tail from
            // its input.
            for (size_t i = 0; i < xv.size(); i++) {
                const float got = value_at(r, i);
                ASSERT_NEAR(got, want[i], tol) << c.what << (type == GGML_V3_TYPE_F32 ? " f32" : " f16")
                                               << " element " << i;
            }
        }
    }
}

// -- the old-form MUL_MAT_ID

// Q4_0 experts [K, N], activations b [K, T]; expert ids[t * n_cols + id]
// for row t. The result row t equals a separate MUL_MAT of that expert.
struct mmid_fixture {
    // The context comes first because the constructor body allocates the tensors in it. They live
    // as long as the fixture does.
    v3_context ctx{32 << 20};
    std::vector<ggml_v3_tensor *> as;
    ggml_v3_tensor * b;
    ggml_v3_tensor * ids;

    // K must be a multiple of 32, the block length of Q4_0, and idv must hold n_cols * T expert
    // numbers.
    mmid_fixture(int K, int N, int T, int n_as, const std::vector<int32_t> & idv, int n_cols) {
        for (int e = 0; e < n_as; e++) {
            // Each expert has its own seed, so a row sent to the wrong expert gives different
            // numbers.
            const std::vector<float> w = values((size_t) K * N, 100 + e);
            ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_Q4_0, K, N);
            int64_t hist[16] = {};
            ggml_v3_quantize_chunk(GGML_V3_TYPE_Q4_0, w.data(), a->data, 0, K * N, hist);
            as.push_back(a);
        }
        b   = f32_tensor(ctx, { K, T }, values((size_t) K * T, 9));
        ids = i32_tensor(ctx, { n_cols, T }, idv);
    }
};

TEST(V3Kernels, OldFormMulMatIdEqualsSeparateProducts) {
    struct mmid_case { const char * what; int K, N, T, n_as, id, n_cols; std::vector<int32_t> ids; };
    // In the second case each row has two ids and column 1 counts: the pairs (0,2), (3,2), (0,0),
    // (1,3), (3,2) select experts 2, 2, 0, 3, 2. Expert 1 appears just in the column that must be
    // ignored.
    const std::vector<mmid_case> cases = {
        // 34 converted bytes: the counts start at the next multiple of 8
        { "one row of 32 values", 32, 8, 1, 2, 0, 1, { 1 } },
        { "rows over three experts, one unused", 64, 40, 5, 4, 1, 2, { 0, 2, 3, 2, 0, 0, 1, 3, 3, 2 } },
        { "every row on one expert", 96, 17, 3, 3, 0, 1, { 2, 2, 2 } },
    };
    for (const mmid_case & c : cases) {
        for (int n_threads : { 1, 3 }) {
            mmid_fixture f(c.K, c.N, c.T, c.n_as, c.ids, c.n_cols);
            ggml_v3_tensor * r = ggml_v3_mul_mat_id(f.ctx, f.as.data(), c.n_as, f.ids, c.id, f.b);
            // The shape is settled first, because the comparison below reads N floats from each of
            // T result rows.
            ASSERT_EQ(r->ne[0], c.N);
            ASSERT_EQ(r->ne[1], c.T);
            compute(f.ctx, r, n_threads);
            for (int t = 0; t < c.T; t++) {
                const int e = c.ids[t * c.n_cols + c.id];
                // A one-row view into b at the byte offset of row t, so the separate product reads
                // the very same activations.
                ggml_v3_tensor * row = ggml_v3_view_2d(f.ctx, f.b, c.K, 1, f.b->nb[1], t * f.b->nb[1]);
                ggml_v3_tensor * one = ggml_v3_mul_mat(f.ctx, f.as[e], row);
                compute(f.ctx, one, 1);
                // The bytes must agree, not just the values: grouping rows by expert and sharing
                // them between threads may not change the arithmetic of a row.
                EXPECT_EQ(0, memcmp(one->data, (char *) r->data + t * r->nb[1], c.N * sizeof(float)))
                    << c.what << ", row " << t << ", " << n_threads << " threads";
            }
        }
    }
}

// -- the importance-matrix hook

std::atomic<int> g_hook_calls{0};
std::atomic<int> g_hook_wrong_order{0};

// The hook gets the two tensors and no user pointer, so its counts are globals; they are atomic
// because the compute threads may call it.
void counting_hook(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1) {
    g_hook_calls++;
    // The activations are F32 and share their row length with the weights. If the two were
    // exchanged, the Q4_0 weights would arrive as src1 and fail the type test.
    if (src1->type != GGML_V3_TYPE_F32 || src0->ne[0] != src1->ne[0]) {
        g_hook_wrong_order++;
    }
}

TEST(V3Kernels, ImatrixHookSeesEveryProductOnAnyThreadCount) {
    // The hook is process-wide state. It is removed at the end so that products in later tests do
    // not call it.
    ggml_v3_set_imatrix_collection(counting_hook);
    for (int n_threads : { 1, 4 }) {
        g_hook_calls = 0;
        g_hook_wrong_order = 0;
        // two MUL_MATs and a MUL_MAT_ID using two of its three matrices
        mmid_fixture f(64, 16, 3, 3, { 0, 2, 0 }, 1);
        ggml_v3_tensor * p1 = ggml_v3_mul_mat(f.ctx, f.as[0], f.b);
        ggml_v3_tensor * p2 = ggml_v3_mul_mat(f.ctx, f.as[1], f.b);
        ggml_v3_tensor * id = ggml_v3_mul_mat_id(f.ctx, f.as.data(), 3, f.ids, 0, f.b);
        // One graph holds all three results, so the counters cover a single run.
        ggml_v3_cgraph * gf = ggml_v3_new_graph(f.ctx);
        ggml_v3_build_forward_expand(gf, p1);
        ggml_v3_build_forward_expand(gf, p2);
        ggml_v3_build_forward_expand(gf, id);
        ggml_v3_graph_compute_with_ctx(f.ctx, gf, n_threads);
        // Two calls for the plain products plus one each for matrices 0 and 2, which the ids { 0,
        // 2, 0 } select. The sum must not grow with the number of threads.
        EXPECT_EQ(g_hook_calls.load(), 4) << n_threads << " threads";
        EXPECT_EQ(g_hook_wrong_order.load(), 0);
    }
    // Passing null takes the hook out again.
    ggml_v3_set_imatrix_collection(nullptr);
}

// -- attention gradient with a tiny head: the planned work area covers
// what every thread's rows reach (under the address sanitizer)

TEST(V3Kernels, FlashAttnBackWithTinyHeadsStaysInItsWorkBuffer) {
    // Holds the single-thread result, against which the runs on 2 and 5 threads are compared.
    std::vector<float> first;
    for (int n_threads : { 1, 2, 5 }) {
        v3_context ctx(8 << 20);
        const int D = 2, N = 3, M = 3, H = 2;
        ggml_v3_tensor * q = f32_tensor(ctx, { D, N, H }, values((size_t) D * N * H, 1));
        ggml_v3_tensor * k = f32_tensor(ctx, { D, M, H }, values((size_t) D * M * H, 2));
        // The values have their first two extents exchanged compared with the keys: M entries per
        // row and D rows.
        ggml_v3_tensor * v = f32_tensor(ctx, { M, D, H }, values((size_t) D * M * H, 3));
        ggml_v3_tensor * d = f32_tensor(ctx, { D, N, H }, values((size_t) D * N * H, 4));
        ggml_v3_tensor * g = ggml_v3_flash_attn_back(ctx, q, k, v, d, true);
        compute(ctx, g, n_threads);
        const std::vector<float> r = floats(g);
        for (float x : r) {
            // An infinity or a NaN in the gradient stops the test before the comparison between
            // thread counts.
            ASSERT_TRUE(std::isfinite(x));
        }
        if (first.empty()) {
            first = r;
        } else {
            EXPECT_EQ(0, memcmp(first.data(), r.data(), r.size() * sizeof(float))) << n_threads << " threads";
        }
    }
}

// -- refusals

struct refusal_case {
    // make just builds the node; the kernel's check fires later, when the graph runs. message is a
    // regular expression searched for in the output of the dying process.
    const char * what;
    std::function<ggml_v3_tensor *(ggml_v3_context *)> make;
    const char * message;
};

TEST(V3KernelsDeathTest, BadOperandsStopBeforeTheyAreRead) {
    const std::vector<refusal_case> cases = {
        { "get_rows index ne01",
          [](ggml_v3_context * c) {
              // The matrix has 3 rows, so the index 3 is the first one too large.
              return ggml_v3_get_rows(c, f32_tensor(c, { 4, 3 }, values(12, 1)), i32_tensor(c, { 2 }, { 0, 3 }));
          },
          "i01 >= 0 && i01 < ne01" },
        { "get_rows index -1",
          [](ggml_v3_context * c) {
              return ggml_v3_get_rows(c, f32_tensor(c, { 4, 3 }, values(12, 1)), i32_tensor(c, { 2 }, { -1, 0 }));
          },
          "i01 >= 0 && i01 < ne01" },
        { "get_rows_back index past the result",
          [](ggml_v3_context * c) {
              // The last operand gives the result its shape, here 3 rows, which makes 5 an index
              // past the end.
              return ggml_v3_get_rows_back(c, f32_tensor(c, { 4, 2 }, values(8, 1)), i32_tensor(c, { 2 }, { 0, 5 }),
                                           f32_tensor(c, { 4, 3 }, values(12, 2)));
          },
          "r >= 0 && r < ne1" },
        { "get_rows from q8_1",
          [](ggml_v3_context * c) {
              ggml_v3_tensor * q = ggml_v3_new_tensor_2d(c, GGML_V3_TYPE_Q8_1, 32, 2);
              // The rows are cleared so that the operand has defined contents; the refusal must
              // come from its type.
              memset(q->data, 0, ggml_v3_nbytes(q));
              return ggml_v3_get_rows(c, q, i32_tensor(c, { 1 }, { 0 }));
          },
          "GGML_V3_ASSERT: .*: false" },
        { "cpy into iq2_xs",
          [](ggml_v3_context * c) {
              // 256 values are one block of this type, the shortest row it can have.
              ggml_v3_tensor * q = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_IQ2_XS, 256);
              return ggml_v3_cpy(c, f32_tensor(c, { 256 }, values(256, 1)), q);
          },
          "GGML_V3_ASSERT: .*: false" },
        { "mul_mat_id id equal to n_as",
          [](ggml_v3_context * c) {
              // The ids form one column over two rows: row 0 asks for matrix 0 and row 1 for
              // matrix 2, while n_as = 2 allows 0 and 1.
              ggml_v3_tensor * as[2] = { f32_tensor(c, { 8, 2 }, values(16, 1)), f32_tensor(c, { 8, 2 }, values(16, 2)) };
              return ggml_v3_mul_mat_id(c, as, 2, i32_tensor(c, { 1, 2 }, { 0, 2 }), 0, f32_tensor(c, { 8, 2 }, values(16, 3)));
          },
          "row_id >= 0 && row_id < n_as" },
        { "pool_2d of f16",
          [](ggml_v3_context * c) {
              // The F16 operands of the pooling and upscale cases are left unfilled, since the
              // type is to be refused before any value is read.
              return ggml_v3_pool_2d(c, ggml_v3_new_tensor_3d(c, GGML_V3_TYPE_F16, 8, 8, 2), GGML_V3_OP_POOL_MAX, 2, 2, 2, 2, 0, 0);
          },
          "src->type == GGML_V3_TYPE_F32" },
        { "pool_1d of f16",
          [](ggml_v3_context * c) {
              return ggml_v3_pool_1d(c, ggml_v3_new_tensor_2d(c, GGML_V3_TYPE_F16, 8, 2), GGML_V3_OP_POOL_AVG, 2, 2, 0);
          },
          "src->type == GGML_V3_TYPE_F32 && dst->type == GGML_V3_TYPE_F32" },
        { "upscale of f16",
          [](ggml_v3_context * c) { return ggml_v3_upscale(c, ggml_v3_new_tensor_3d(c, GGML_V3_TYPE_F16, 4, 4, 2), 2); },
          "GGML_V3_ASSERT: .*: false" },
        { "operation 73",
          [](ggml_v3_context * c) {
              // Starts from a well-formed node with valid sources, so that nothing but the
              // overwritten op number is out of order.
              ggml_v3_tensor * t = ggml_v3_scale(c, f32_tensor(c, { 4 }, values(4, 1)), 2.0f);
              t->op = (enum ggml_v3_op) 73;
              return t;
          },
          "GGML_V3_ASSERT: .*: false" },
    };
    for (const refusal_case & c : cases) {
        // Context, operands and graph are created inside the statement, so they belong to the
        // process that dies. The struct copy g shares its node array with gf, which provides the
        // storage for the single node. One node is enough, because its sources are leaves whose
        // data was set while building.
        EXPECT_ASSERT_DEATH(
            {
                v3_context ctx(16 << 20);
                ggml_v3_tensor * out = c.make(ctx);
                ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx);
                // a corrupt op number cannot go through the graph builder's
                // visit, which asks the op table about it: compute by hand
                ggml_v3_cgraph g = *gf;
                g.nodes[0] = out;
                g.n_nodes = 1;
                ggml_v3_graph_compute_with_ctx(ctx, &g, 2);
            },
            c.message)
            << c.what;
    }
}

} // namespace
