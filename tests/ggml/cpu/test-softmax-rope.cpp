// Softmax, masks, ALiBi and rotary embeddings computed through graphs,
// checked against independent numpy implementations and for bitwise
// agreement across thread counts.

#include "test-util.h"

#include "compute.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>

using namespace lantern_test;

namespace {

// Flattens the tensor in element order. ggml_get_f32_1d converts each element to float, so the
// same helper reads F32 and F16 tensors.
std::vector<float> to_vector(const ggml_tensor * t) {
    std::vector<float> v(ggml_nelements(t));
    for (size_t i = 0; i < v.size(); i++) {
        v[i] = ggml_get_f32_1d(t, (int) i);
    }
    return v;
}

} // namespace

TEST(SoftMax, EdgeRows) {
    const float inf = INFINITY;
    struct { std::vector<float> in, want; } cases[] = {
        { { 0.0f, 0.0f }, { 0.5f, 0.5f } },
        { { 0.0f, -inf }, { 1.0f, 0.0f } },
        { { -inf, -inf, -inf }, { 0.0f, 0.0f, 0.0f } }, // fully masked: zeros, not NaN
    };
    for (const auto & c : cases) {
        auto got = compute_all_thread_counts([&](ggml_context * ctx) {
            ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, (int64_t) c.in.size());
            fill_tensor(a, c.in);
            return ggml_soft_max(ctx, a);
        });
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); i++) {
            // Exact equality is possible because every expected value is representable: two equal
            // logits give 1 / (1 + 1) = 0.5, and exp(-inf) contributes exactly 0 to the sum.
            EXPECT_EQ(got[i], c.want[i]) << i;
        }
    }
}

// Twelve heads is not a power of two, so the ALiBi slopes come from both formulas: heads 0 to 7
// from one series, 8 to 11 from the other. With 4 mask rows under 96 input rows, the mask repeats;
// row 5 takes mask row 1. At max_bias 0 the expected result has no position term, although a
// position tensor is still passed.
TEST(SoftMax, ScaleMaskAndAlibiMatchNumpy) {
    std::mt19937 rng(11);
    const int nc = 37, rows_per_head = 8, heads = 12, mask_rows = 4;
    const float scale = 0.125f;
    for (float max_bias : { 0.0f, 8.0f }) {
        const auto a = randn(rng, (size_t) nc * rows_per_head * heads, 3.0f);
        auto mask = randn(rng, (size_t) nc * mask_rows);
        // The stride runs over the flat mask, and 37 is not a multiple of 5, so the masked columns
        // shift from row to row: row 0 starts at column 0, row 1 at column 3. No row is fully
        // masked, which keeps w.max() finite in the Python script and avoids 0 / 0.
        for (int i = 0; i < nc * mask_rows; i += 5) {
            mask[i] = -INFINITY;
        }
        // Positions equal the column index because the script adds slope * np.arange(nc) rather
        // than reading positions from its input.
        std::vector<float> pos(nc);
        for (int i = 0; i < nc; i++) {
            pos[i] = (float) i;
        }
        auto got = compute_all_thread_counts([&](ggml_context * ctx) {
            ggml_tensor * ta = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, nc, rows_per_head, heads);
            ggml_tensor * tm = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, nc, mask_rows);
            ggml_tensor * tp = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, nc);
            fill_tensor(ta, a);
            fill_tensor(tm, mask);
            fill_tensor(tp, pos);
            return ggml_soft_max_ext(ctx, ta, tm, tp, scale, max_bias);
        });

        // The input is one flat float32 array: six header values, then the logits, then the mask.
        // The script slices by these offsets, so a change of order or header length must be made
        // on both sides.
        std::vector<float> packed = { (float) nc, (float) rows_per_head, (float) heads, (float) mask_rows, scale, max_bias };
        packed.insert(packed.end(), a.begin(), a.end());
        packed.insert(packed.end(), mask.begin(), mask.end());
        // For 12 heads and max_bias 8, nlog2 is 8, m0 is 2^-1 and m1 is 2^-0.5. Head 2 then gets
        // 0.5^3 = 0.125, and head 9 gets m1^3 = 2^-1.5. Subtracting the row maximum before exp
        // leaves the quotient unchanged and prevents overflow. Results are written as float64,
        // matching the double element type requested from run_python_as.
        const auto want = run_python_as<double>(R"(
import sys, numpy as np
d = np.fromfile(sys.argv[1], dtype=np.float32)
nc, rph, H, mr = (int(v) for v in d[:4]); scale, max_bias = float(d[4]), float(d[5])
a = d[6:6 + nc*rph*H].astype(np.float64).reshape(H * rph, nc)
m = d[6 + nc*rph*H:].astype(np.float64).reshape(mr, nc)
nlog2 = 2 ** int(np.floor(np.log2(H)))
m0 = 2.0 ** (-max_bias / nlog2); m1 = 2.0 ** (-(max_bias / 2) / nlog2)
out = np.zeros_like(a)
for r in range(H * rph):
    h = r // rph
    slope = m0 ** (h + 1) if h < nlog2 else m1 ** (2 * (h - nlog2) + 1)
    w = a[r] * scale + m[r % mr] + (slope * np.arange(nc) if max_bias > 0 else 0)
    e = np.exp(w - w.max())
    out[r] = e / e.sum()
out.tofile(sys.argv[2])
)", packed.data(), packed.size() * sizeof(float));
        ASSERT_EQ(want.size(), got.size());
        for (size_t i = 0; i < got.size(); i++) {
            // the exponent (w - max) is rounded to half precision before the
            // table lookup, so the relative error grows with its magnitude
            const double rel = 1e-3 * (2.0 + std::fabs(std::log(want[i] + 1e-30)) + std::log((double) nc));
            // For a probability of 0.01, rel is 1e-3 * (2 + 4.61 + 3.61), about 0.0102, which
            // allows an error near 1e-4. A masked entry has want 0, so the relative part vanishes
            // and only 1e-7 remains; the 1e-30 inside the log keeps rel finite in that case.
            ASSERT_NEAR(got[i], want[i], rel * want[i] + 1e-7) << "max_bias " << max_bias << " at " << i;
        }
    }
}

// Checks the slope helpers directly, without a graph. With 8 heads and bias 8 the ratio is
// 2^(-8/8) = 0.5, so head h has slope 2^-(h + 1).
TEST(SoftMax, AlibiSlopes) {
    uint32_t n_log2;
    float e0, e1;
    GGML_NS::alibi_slopes_params(8, 8.0f, &n_log2, &e0, &e1);
    EXPECT_EQ(n_log2, 8u);
    for (uint32_t h = 0; h < 8; h++) {
        EXPECT_FLOAT_EQ(GGML_NS::alibi_slope(h, n_log2, e0, e1), std::exp2(-(float) (h + 1)));
    }
    // With 12 heads, n_log2 stays at 8, the largest power of two not above the head count. The
    // extra heads take odd powers of 2^-0.5: head 8 gets exponent 1, head 9 exponent 3.
    GGML_NS::alibi_slopes_params(12, 8.0f, &n_log2, &e0, &e1);
    EXPECT_EQ(n_log2, 8u);
    EXPECT_FLOAT_EQ(GGML_NS::alibi_slope(8, n_log2, e0, e1), std::exp2(-0.5f));
    EXPECT_FLOAT_EQ(GGML_NS::alibi_slope(9, n_log2, e0, e1), std::exp2(-1.5f));
}

// The backward op takes the softmax output y, not the logits, because the derivative can be
// written in terms of y alone.
TEST(SoftMax, BackwardIsTheSoftmaxJacobian) {
    std::mt19937 rng(5);
    const int nc = 19, nr = 6;
    const auto dy = randn(rng, nc * nr);
    auto y = randn(rng, nc * nr);
    // Absolute values divided by their sum turn random numbers into non-negative rows that add up
    // to 1, as a softmax output would.
    for (int r = 0; r < nr; r++) { // rows of a distribution
        float s = 0;
        for (int i = 0; i < nc; i++) {
            y[r * nc + i] = std::fabs(y[r * nc + i]);
            s += y[r * nc + i];
        }
        for (int i = 0; i < nc; i++) {
            y[r * nc + i] /= s;
        }
    }
    auto got = compute_all_thread_counts([&](ggml_context * ctx) {
        ggml_tensor * tdy = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, nc, nr);
        ggml_tensor * ty = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, nc, nr);
        fill_tensor(tdy, dy);
        fill_tensor(ty, y);
        return ggml_soft_max_back(ctx, tdy, ty);
    });
    for (int r = 0; r < nr; r++) {
        double dot = 0;
        for (int i = 0; i < nc; i++) {
            dot += (double) y[r * nc + i] * dy[r * nc + i];
        }
        for (int i = 0; i < nc; i++) {
            // Multiplying dy by the Jacobian diag(y) - y * y^T reduces to this expression, so one
            // dot product per row is enough. For y = {0.5, 0.5} and dy = {1, 3}, the dot is 2 and
            // the gradient is {-0.5, 0.5}.
            const double want = y[r * nc + i] * (dy[r * nc + i] - dot);
            ASSERT_NEAR(got[r * nc + i], want, 1e-5) << r << "," << i;
        }
    }
    // one-hot y gives a zero gradient
    auto zero = compute_all_thread_counts([&](ggml_context * ctx) {
        ggml_tensor * tdy = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        ggml_tensor * ty = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        fill_tensor(tdy, { 1.0f, 2.0f, 3.0f, 4.0f });
        fill_tensor(ty, { 0.0f, 0.0f, 1.0f, 0.0f });
        return ggml_soft_max_back(ctx, tdy, ty);
    });
    for (float v : zero) {
        // The dot product is 3, so the hot element gives 1 * (3 - 3) = 0 and the others are
        // multiplied by 0. A product such as 0 * (1 - 3) is negative zero, which EXPECT_EQ still
        // accepts.
        EXPECT_EQ(v, 0.0f);
    }
}

TEST(DiagMask, InfAndZeroWithPast) {
    const float inf = INFINITY;
    for (bool inplace : { false, true }) {
        for (int n_past : { 0, 1 }) {
            auto got = compute_all_thread_counts([&](ggml_context * ctx) {
                ggml_tensor * a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 3, 2);
                // Two stacked 3x3 matrices filled with 1 to 18 show that the mask restarts for
                // each matrix, and that each kept cell still holds its own value.
                std::vector<float> v(18);
                for (int i = 0; i < 18; i++) {
                    v[i] = (float) (i + 1);
                }
                fill_tensor(a, v);
                return inplace ? ggml_diag_mask_inf_inplace(ctx, a, n_past) : ggml_diag_mask_inf(ctx, a, n_past);
            });
            for (int k = 0; k < 2; k++) {
                for (int j = 0; j < 3; j++) {
                    for (int i = 0; i < 3; i++) {
                        const int idx = k * 9 + j * 3 + i;
                        // Row j keeps columns up to n_past + j. With n_past 0, row 0 loses columns
                        // 1 and 2 and row 1 loses column 2; with n_past 1, only column 2 of row 0
                        // is masked in each matrix.
                        const float want = i > n_past + j ? -inf : (float) (idx + 1);
                        EXPECT_EQ(got[idx], want) << "n_past " << n_past << " k" << k << " j" << j << " i" << i;
                    }
                }
            }
        }
    }
    auto zeros = compute_all_thread_counts([&](ggml_context * ctx) {
        ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 3);
        // The fill is negative so that zeroing by multiplication would show up: -5 * 0 is -0.0.
        // EXPECT_EQ treats both zeros as equal, hence the separate signbit check below.
        ggml_set_f32(a, -5.0f);
        return ggml_diag_mask_zero(ctx, a, 0);
    });
    EXPECT_EQ(zeros[1], 0.0f);
    EXPECT_FALSE(std::signbit(zeros[1]));
    EXPECT_EQ(zeros[0], -5.0f);
}

TEST(Alibi, AddsColumnTimesSlopeInBothTypes) {
    const int ne0 = 6, ne1 = 3, heads = 12;
    for (ggml_type type : { GGML_TYPE_F32, GGML_TYPE_F16 }) {
        std::vector<float> got;
        for (int nth : { 1, 4 }) {
            // Each thread count gets its own context and a freshly filled tensor, because the op
            // overwrites its input and a second run on the same data would add the bias twice.
            context_holder ctx(1 << 20);
            ggml_tensor * a = ggml_new_tensor_3d(ctx, type, ne0, ne1, heads);
            ggml_set_f32(a, 0.5f);
            ggml_tensor * out = ggml_alibi(ctx, a, 0, heads, 8.0f);
            EXPECT_EQ(out->type, type);
            ggml_cgraph * gf = ggml_new_graph(ctx);
            ggml_build_forward_expand(gf, out);
            ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, nth), GGML_STATUS_SUCCESS);
            // Reading a instead of out checks that the result landed in the input's own storage.
            got = to_vector(a); // in place
        }
        for (int k = 0; k < heads; k++) {
            // These are the slopes for 12 heads with bias 8: head 0 gets 0.5, head 7 gets 2^-8,
            // head 8 gets 2^-0.5 and head 11 gets 2^-3.5.
            const float slope = k < 8 ? std::exp2(-(float) (k + 1)) : std::exp2(-(2.0f * (k - 8) + 1) * 0.5f);
            for (int j = 0; j < ne1; j++) {
                for (int i = 0; i < ne0; i++) {
                    float want = i * slope + 0.5f;
                    // An F16 tensor stores the sum rounded to half precision. Between 0.5 and 1
                    // neighbouring half values are about 4.9e-4 apart, far more than the 1e-6
                    // tolerance, so the expected value has to be rounded the same way.
                    if (type == GGML_TYPE_F16) {
                        want = ggml_fp16_to_fp32(ggml_fp32_to_fp16(want));
                    }
                    ASSERT_NEAR(got[(k * ne1 + j) * ne0 + i], want, 1e-6) << ggml_type_name(type);
                }
            }
        }
    }
}

namespace {

// One rotary configuration. Mode 0 rotates neighbouring elements (2k, 2k + 1) and mode 2 rotates
// (k, k + n_dims/2). ne0 is the row width and may exceed n_dims. In the Python reference
// n_orig_ctx matters only when ext_factor is non-zero; label is used in failure messages.
struct rope_case {
    const char * label;
    int mode;
    int n_dims;
    int ne0;
    float freq_scale;
    float ext_factor;
    float attn_factor;
    int n_orig_ctx;
};

// An independent float64 rotary embedding: angle of pair k at position p is
// p * base^(-2k/n_dims), interpolated by freq_scale and mixed with the
// extrapolated angle by the YaRN ramp of the pair.
const char * k_rope_oracle = R"(
import sys, numpy as np
d = np.fromfile(sys.argv[1], dtype=np.float32)
mode, n_dims, ne0, ne1, ne2, n_orig = (int(v) for v in d[:6])
freq_scale, ext, attn, base, beta_fast, beta_slow = (float(v) for v in d[6:12])
pos = d[12:12 + ne2].astype(np.int64)
x = d[12 + ne2:].astype(np.float64).reshape(ne2, ne1, ne0)

def corr(beta):
    return n_dims * np.log(n_orig / (beta * 2 * np.pi)) / (2 * np.log(base))
if ext != 0.0:
    low = max(0.0, np.floor(corr(beta_fast))); high = min(n_dims - 1.0, np.ceil(corr(beta_slow)))

def angle(p, k):
    te = p * base ** (-2.0 * k / n_dims)
    ti = freq_scale * te
    if ext == 0.0:
        return ti, attn
    ramp = 1.0 - min(1.0, max(0.0, (k - low) / max(0.001, high - low)))
    mix = ramp * ext
    return ti * (1 - mix) + te * mix, attn * (1.0 + 0.1 * np.log(1.0 / freq_scale))

out = x.copy()
for t in range(ne2):
    for h in range(ne1):
        row = x[t, h]
        if mode == 0:
            for k in range(ne0 // 2):
                th, ms = angle(pos[t], k)
                c, s = np.cos(th) * ms, np.sin(th) * ms
                out[t, h, 2*k] = row[2*k] * c - row[2*k+1] * s
                out[t, h, 2*k+1] = row[2*k] * s + row[2*k+1] * c
        else:
            half = n_dims // 2
            for k in range(half):
                th, ms = angle(pos[t], k)
                c, s = np.cos(th) * ms, np.sin(th) * ms
                out[t, h, k] = row[k] * c - row[k+half] * s
                out[t, h, k+half] = row[k] * s + row[k+half] * c
out.tofile(sys.argv[2])
)";

} // namespace

// The partial cases differ by layout. In mode 0 with n_dims 4 and ne0 12, all six pairs rotate,
// with n_dims only setting the frequencies. In mode 2 with n_dims 4 and ne0 8, elements 0 to 3
// rotate and 4 to 7 pass through unchanged.
TEST(Rope, NormalAndNeoxMatchNumpyWithYarn) {
    const rope_case cases[] = {
        { "normal plain", 0, 8, 8, 1.0f, 0.0f, 1.0f, 0 },
        { "normal partial dims", 0, 4, 12, 1.0f, 0.0f, 1.0f, 0 },
        { "normal linear scaling", 0, 16, 16, 0.5f, 0.0f, 1.0f, 0 },
        { "normal yarn", 0, 32, 32, 0.25f, 1.0f, 1.0f, 64 },
        { "neox plain", 2, 8, 8, 1.0f, 0.0f, 1.0f, 0 },
        { "neox partial dims", 2, 4, 8, 1.0f, 0.0f, 1.0f, 0 },
        { "neox linear scaling", 2, 16, 16, 0.5f, 0.0f, 1.0f, 0 },
        { "neox yarn", 2, 32, 32, 0.25f, 1.0f, 0.9f, 64 },
    };
    // For the yarn cases (32 dims, original context 64) these betas give low = 0 and high = 5 in
    // the reference. Pair 0 uses the unscaled angle, pair 1 mixes 0.8 of it with 0.2 of the scaled
    // one, and pairs from 5 on use only the scaled angle. The magnitude becomes attn_factor * (1 +
    // 0.1 * ln 4), about 1.139 * attn_factor.
    const float base = 10000.0f, beta_fast = 32.0f, beta_slow = 1.0f;
    std::mt19937 rng(3);
    for (const auto & c : cases) {
        for (ggml_type type : { GGML_TYPE_F32, GGML_TYPE_F16 }) {
            const int ne1 = 3, ne2 = 5;
            auto x = randn(rng, (size_t) c.ne0 * ne1 * ne2);
            // Rounding the input first gives the reference the same values the F16 tensor holds,
            // so the input conversion does not count as rotation error.
            if (type == GGML_TYPE_F16) {
                for (auto & v : x) {
                    v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
                }
            }
            // One position per ne2 slice. Position 0 has angle zero and leaves only the magnitude
            // factor, while -3 checks rotation in the opposite direction.
            const std::vector<int> pos = { 0, 1, 7, 30, -3 };
            auto got = compute_all_thread_counts([&](ggml_context * ctx) {
                ggml_tensor * a = ggml_new_tensor_3d(ctx, type, c.ne0, ne1, ne2);
                ggml_tensor * p = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, ne2);
                fill_tensor(a, x);
                for (int i = 0; i < ne2; i++) {
                    ggml_set_i32_1d(p, i, pos[i]);
                }
                return ggml_rope_custom(ctx, a, p, c.n_dims, c.mode, 0, c.n_orig_ctx, base, c.freq_scale,
                                        c.ext_factor, c.attn_factor, beta_fast, beta_slow);
            });

            // Twelve header floats, then ne2 positions, then the data, as the reference's offsets
            // 12 and 12 + ne2 expect. The integers are small enough to survive the trip through
            // float exactly.
            std::vector<float> packed = { (float) c.mode, (float) c.n_dims, (float) c.ne0, (float) ne1, (float) ne2,
                                          (float) c.n_orig_ctx, c.freq_scale, c.ext_factor, c.attn_factor, base,
                                          beta_fast, beta_slow };
            for (int p : pos) {
                packed.push_back((float) p);
            }
            packed.insert(packed.end(), x.begin(), x.end());
            const auto want = run_python_as<double>(k_rope_oracle, packed.data(), packed.size() * sizeof(float));
            ASSERT_EQ(want.size(), got.size());
            // The F16 limit is 20 times wider because the output is itself stored in half
            // precision, with a relative rounding error of up to about 4.9e-4.
            const double tol = type == GGML_TYPE_F16 ? 4e-3 : 2e-4;
            for (size_t i = 0; i < got.size(); i++) {
                ASSERT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << c.label << " " << ggml_type_name(type) << " at " << i;
            }
        }
    }
}

// Modes 0 and 2 are checked as a round trip, since rotating by an angle and then by its negative
// restores the input. Mode 4 returns the forward result and is compared with a direct calculation;
// its n_dims is half of ne0 because each row holds two separately rotated blocks.
TEST(Rope, BackwardUndoesForwardAndGlmRotatesQuarters) {
    std::mt19937 rng(9);
    for (int mode : { 0, 2, 4 }) {
        const int ne0 = 16, n_dims = mode == 4 ? 8 : 16, ne2 = 4;
        const auto x = randn(rng, (size_t) ne0 * 2 * ne2);
        auto got = compute_all_thread_counts([&](ggml_context * ctx) {
            ggml_tensor * a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne0, 2, ne2);
            ggml_tensor * p = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, ne2);
            fill_tensor(a, x);
            for (int i = 0; i < ne2; i++) {
                ggml_set_i32_1d(p, i, 3 * i + 1);
            }
            ggml_tensor * r = ggml_rope(ctx, a, p, n_dims, mode, 8);
            if (mode == 4) {
                return r;
            }
            // Base 10000, frequency scale 1, no extrapolation and magnitude 1 have to agree with
            // the forward call's settings. Otherwise the angles would not cancel, or the values
            // would come back scaled.
            return ggml_rope_back(ctx, r, p, n_dims, mode, 8, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, false);
        });
        if (mode == 4) {
            // glm: position rotation of elements (i, i + n_dims/2) for i < ne0/4
            // with position min(p, n_ctx - 2), block rotation of the next pair
            const float theta_scale = std::pow(10000.0f, -2.0f / n_dims);
            for (int t = 0; t < ne2; t++) {
                // The positions are 1, 4, 7 and 10, capped at c = 6. The first two slices have
                // block position 0, so their second half stays unchanged; p = 7 splits into 6 and
                // 1, p = 10 into 6 and 4. With n_dims 8, theta_scale is 0.1, so each further pair
                // turns ten times slower.
                const int p = 3 * t + 1, c = 8 - 2;
                for (int i = 0; i < ne0 / 4; i++) {
                    const double th = std::min(p, c) * std::pow((double) theta_scale, i);
                    const double bl = std::max(p - c, 0) * std::pow((double) theta_scale, i);
                    for (int h = 0; h < 2; h++) {
                        const float * row = &x[(t * 2 + h) * ne0];
                        const float * out = &got[(t * 2 + h) * ne0];
                        EXPECT_NEAR(out[i], row[i] * cos(th) - row[i + 4] * sin(th), 1e-4);
                        EXPECT_NEAR(out[i + 4], row[i] * sin(th) + row[i + 4] * cos(th), 1e-4);
                        EXPECT_NEAR(out[i + 8], row[i + 8] * cos(bl) - row[i + 12] * sin(bl), 1e-4);
                        EXPECT_NEAR(out[i + 12], row[i + 8] * sin(bl) + row[i + 12] * cos(bl), 1e-4);
                    }
                }
            }
        } else {
            for (size_t i = 0; i < x.size(); i++) {
                ASSERT_NEAR(got[i], x[i], 1e-5) << "mode " << mode << " at " << i;
            }
        }
    }
}

// The input is all ones, so a rotated pair becomes (cos - sin, sin + cos) before scaling, and the
// expected values need no input data.
TEST(Rope, XposScalesByPositionAndDirection) {
    const int ne0 = 4, ne2 = 2;
    for (bool down : { false, true }) {
        auto got = compute_all_thread_counts([&](ggml_context * ctx) {
            ggml_tensor * a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne0, 1, ne2);
            ggml_tensor * p = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, ne2);
            ggml_set_f32(a, 1.0f);
            ggml_set_i32_1d(p, 0, 0);
            ggml_set_i32_1d(p, 1, 2);
            return ggml_rope_xpos_inplace(ctx, a, p, ne0, 512.0f, down);
        });
        for (int t = 0; t < ne2; t++) {
            const int pos = 2 * t;
            for (int i0 = 0; i0 < ne0; i0 += 2) {
                // At position 2 the first pair has base 1.6 / 5.6, about 0.286, raised to 2/512,
                // which gives roughly 0.9951; with down set the factor is the reciprocal, about
                // 1.0049. At position 0 the factor is 1 in both directions.
                double z = std::pow((i0 + 0.4 * ne0) / (1.4 * ne0), pos / 512.0);
                if (down) {
                    z = 1.0 / z;
                }
                // i0 is the even start index of a pair, so i0 / ne0 equals 2k / n_dims. For i0 = 2
                // at position 2 the angle is 2 * 10000^-0.5 = 0.02.
                const double th = pos * std::pow(10000.0, -(double) i0 / ne0);
                EXPECT_NEAR(got[t * ne0 + i0], (cos(th) - sin(th)) * z, 1e-5);
                EXPECT_NEAR(got[t * ne0 + i0 + 1], (sin(th) + cos(th)) * z, 1e-5);
            }
        }
    }
}

TEST(RopeDeathTest, RowShapesTheLayoutCannotHandle) {
    context_holder ctx(1 << 20);
    ggml_tensor * p = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    ggml_set_i32(p, 1);
    struct { int ne0, n_dims, mode; const char * msg; } cases[] = {
        { 8, 6, 4, "n_dims <= ne0 / 2" },  // glm would read past the row
        { 5, 4, 0, "ne0 % 2 == 0" },       // normal layout pairs up to ne0
    };
    // The tensors and the graph are built outside the death check, so construction has to accept
    // both shapes and the assertion has to fire during compute. The first case breaks its rule
    // with 6 > 8 / 2, the second with an odd row width of 5.
    for (const auto & c : cases) {
        ggml_tensor * a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.ne0, 1, 1);
        ggml_tensor * r = ggml_rope(ctx, a, p, c.n_dims, c.mode, 8);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, r);
        EXPECT_ASSERT_DEATH(ggml_graph_compute_with_ctx(ctx, gf, 1), c.msg);
    }
}
