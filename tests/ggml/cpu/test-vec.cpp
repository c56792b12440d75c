// Row primitives: the AVX2 forms against their scalar references (bit for
// bit) and against numpy's double-precision results.

#include "test-util.h"

#include "vec.h"

#include <cmath>
#include <random>

using namespace lantern_test;
using namespace GGML_NS;

namespace {

// The lengths sit on and around multiples of 8 and 32, so full blocks and leftover tails of
// several sizes are run: 33 is one block of 32 plus 1, 40 is 32 plus 8, 100 is three blocks of 32
// plus 4. The values -3 and 0 check that a non-positive length is accepted.
const int k_lengths[] = { -3, 0, 1, 7, 8, 31, 32, 33, 40, 63, 64, 100, 257, 1000 };

// A non-positive n gives an empty row; converting -3 straight to a vector size would ask for an
// enormous allocation. The generator is taken by reference, so successive rows differ and the
// order of calls decides their values.
std::vector<float> random_row(std::mt19937 & rng, int n, float scale = 1.0f) {
    std::normal_distribution<float> nd(0.0f, scale);
    std::vector<float> v(n > 0 ? n : 0);
    for (auto & x : v) {
        x = nd(rng);
    }
    return v;
}

// Comparing bit patterns is stricter than comparing floats: +0 and -0 differ here, and two NaNs
// with the same payload are equal.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

} // namespace

TEST(Vec, DotProductsEqualTheirReferences) {
    ensure_initialized();
    std::mt19937 rng(1);
    for (int n : k_lengths) {
        auto x = random_row(rng, n), y = random_row(rng, n);
        // The two start values differ, so a dot that leaves its result unwritten fails the
        // comparison below.
        float s = -1.0f, r = -2.0f;
        ggml_vec_dot_f32_f32(n, &s, 0, x.data(), 0, y.data(), 0, 1);
        ggml_vec_dot_f32_f32_ref(n, &r, x.data(), y.data());
        EXPECT_EQ(bits(s), bits(r)) << "f32 n=" << n;
        if (n <= 0) {
            EXPECT_EQ(s, 0.0f);
        }

        // The sizes come from the rows, not from n, which may be negative here.
        std::vector<ggml_fp16_t> hx(x.size()), hy(y.size());
        ggml_fp32_to_fp16_row(x.data(), hx.data(), (int64_t) x.size());
        ggml_fp32_to_fp16_row(y.data(), hy.data(), (int64_t) y.size());
        ggml_vec_dot_f16_f16(n, &s, 0, hx.data(), 0, hy.data(), 0, 1);
        ggml_vec_dot_f16_f16_ref(n, &r, hx.data(), hy.data());
        EXPECT_EQ(bits(s), bits(r)) << "f16 n=" << n;
    }
}

// The group form gives every row the one-row dot's bits, tails included;
// the rows lie a padded stride apart.
TEST(Vec, HalfDotRowGroupsEqualTheOneRowDot) {
    ensure_initialized();
    std::mt19937 rng(3);
    const int rows = GGML_VEC_DOT_F16_ROWS;
    for (int n : k_lengths) {
        if (n <= 0) {
            continue;
        }
        // Five unused elements separate the rows, so with n = 7 row 2 starts at element 24. A form
        // that assumed packed rows would read element 14 instead.
        const size_t stride = (size_t) n + 5;
        const auto x = random_row(rng, (int) stride * rows), y = random_row(rng, n);
        std::vector<ggml_fp16_t> hx(x.size()), hy(y.size());
        ggml_fp32_to_fp16_row(x.data(), hx.data(), (int64_t) x.size());
        ggml_fp32_to_fp16_row(y.data(), hy.data(), (int64_t) y.size());
        std::vector<float> got(rows, -1.0f);
        // The group form takes its row stride in bytes, while the pointer arithmetic in the loop
        // below counts elements.
        ggml_vec_dot_f16_f16_rows(n, got.data(), hx.data(), stride * sizeof(ggml_fp16_t), hy.data(), hx.data());
        for (int r = 0; r < rows; r++) {
            float one = -2.0f;
            ggml_vec_dot_f16_f16(n, &one, 0, hx.data() + r * stride, 0, hy.data(), 0, 1);
            EXPECT_EQ(bits(got[r]), bits(one)) << "n=" << n << " row " << r;
        }
    }
}

TEST(Vec, DotProductsMatchNumpy) {
    ensure_initialized();
    std::mt19937 rng(2);
    std::vector<float> packed; // n, then x, then y for each case
    std::vector<float> got32, got16;
    for (int n : k_lengths) {
        if (n <= 0) {
            continue;
        }
        auto x = random_row(rng, n), y = random_row(rng, n);
        std::vector<ggml_fp16_t> hx(n), hy(n);
        ggml_fp32_to_fp16_row(x.data(), hx.data(), n);
        ggml_fp32_to_fp16_row(y.data(), hy.data(), n);
        float s;
        ggml_vec_dot_f32_f32(n, &s, 0, x.data(), 0, y.data(), 0, 1);
        got32.push_back(s);
        ggml_vec_dot_f16_f16(n, &s, 0, hx.data(), 0, hy.data(), 0, 1);
        got16.push_back(s);
        packed.push_back((float) n);
        packed.insert(packed.end(), x.begin(), x.end());
        packed.insert(packed.end(), y.begin(), y.end());
    }
    // The script returns three doubles per case: the single-precision dot, the dot after numpy's
    // own rounding to half, and the sum of |x*y| for the error bound. Twelve positive lengths
    // therefore give 36 values.
    const auto expect = run_python_as<double>(R"(
import sys, numpy as np
d = np.fromfile(sys.argv[1], dtype=np.float32)
out = []
i = 0
while i < len(d):
    n = int(d[i]); x = d[i+1:i+1+n]; y = d[i+1+n:i+1+2*n]; i += 1 + 2*n
    out.append(np.dot(x.astype(np.float64), y.astype(np.float64)))
    hx = x.astype(np.float16).astype(np.float64); hy = y.astype(np.float16).astype(np.float64)
    out.append(np.dot(hx, hy))
    out.append(np.dot(np.abs(x).astype(np.float64), np.abs(y).astype(np.float64)))
np.array(out, dtype=np.float64).tofile(sys.argv[2])
)", packed.data(), packed.size() * sizeof(float));
    // This must stop the test on a short result, because the loop indexes expect without further
    // checks.
    ASSERT_EQ(expect.size(), 3 * got32.size());
    for (size_t c = 0; c < got32.size(); c++) {
        // single-precision accumulation: error bounded by n * eps * sum |x*y|
        const double bound = 1e-5 * expect[3 * c + 2] + 1e-6;
        EXPECT_NEAR(got32[c], expect[3 * c + 0], bound) << c;
        EXPECT_NEAR(got16[c], expect[3 * c + 1], bound) << c;
    }
}

TEST(Vec, HalfDotOfLargestValuesStaysFinite) {
    ensure_initialized();
    // Each product is about 4.29e9, far beyond the half range, so the factors must be widened
    // before they are multiplied. The sum of 40 products, about 1.7e11, fits easily in single
    // precision.
    std::vector<ggml_fp16_t> x(40, 0x7BFF); // 65504
    float s;
    ggml_vec_dot_f16_f16(40, &s, 0, x.data(), 0, x.data(), 0, 1);
    EXPECT_TRUE(std::isfinite(s));
    EXPECT_FLOAT_EQ(s, 40.0f * 65504.0f * 65504.0f);
}

TEST(Vec, AxpyAndMad32EqualTheirReferences) {
    std::mt19937 rng(3);
    for (int n : k_lengths) {
        const int m = n > 0 ? n : 0;
        auto x = random_row(rng, m), y0 = random_row(rng, m);
        // Both forms accumulate into their destination, so each needs its own copy of the same
        // starting row.
        auto y = y0, yr = y0;
        ggml_vec_axpy_f32(n, y.data(), x.data(), 0.75f);
        ggml_vec_axpy_f32_ref(n, yr.data(), x.data(), 0.75f);
        for (int i = 0; i < m; i++) {
            ASSERT_EQ(bits(y[i]), bits(yr[i])) << "axpy n=" << n << " i=" << i;
        }

        // 32 rows of a padded matrix (row stride in bytes), scalars strided too
        const int ld = m + 5;
        auto rows = random_row(rng, 32 * ld);
        // Only every third scalar is used: row k takes vals[3 * k], so row 2 takes vals[6]. The
        // two values between are there to expose an ignored stride.
        auto vals = random_row(rng, 32 * 3);
        y = y0;
        yr = y0;
        ggml_vec_mad32_f32(n, ld * (int) sizeof(float), 3 * (int) sizeof(float), y.data(), rows.data(), vals.data());
        ggml_vec_mad32_f32_ref(n, ld * (int) sizeof(float), 3 * (int) sizeof(float), yr.data(), rows.data(), vals.data());
        for (int i = 0; i < m; i++) {
            ASSERT_EQ(bits(y[i]), bits(yr[i])) << "mad32 n=" << n << " i=" << i;
            // The sum is also built independently in double from y0, which catches a mistake
            // shared by both single-precision forms.
            double want = y0[i];
            for (int k = 0; k < 32; k++) {
                want += (double) rows[k * ld + i] * vals[k * 3];
            }
            ASSERT_NEAR(y[i], want, 1e-4 * (1.0 + std::fabs(want))) << "mad32 n=" << n << " i=" << i;
        }
    }
}
