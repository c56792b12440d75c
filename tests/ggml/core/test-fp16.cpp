// Half precision against independent oracles: Python's struct 'e' for the
// half-to-float direction and numpy's float16 cast (round to nearest even)
// for float-to-half.

#include "test-util.h"

#include "ggml-impl.h"

#include <cmath>
#include <cstring>
#include <random>

using namespace lantern_test;

namespace {

// Each test sends raw bytes to a Python script through run_python_as, gets back an array in the
// same order, and compares it index by index with what the library gives. Where both a scalar and
// a row conversion exist, they must also agree bit for bit. Finite values and infinities are
// compared as bit patterns, because == would treat 0.0 and -0.0 as equal, while NaNs are matched
// by class. ensure_initialized runs first in each test, before a conversion or a table is used.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

// The inverse of bits(). Copying the bytes avoids the undefined behaviour of a pointer cast and
// lets a test form any float, NaNs and subnormals included.
float from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

// A NaN has all five exponent bits set and a nonzero mantissa. 0x7c00 alone is infinity and gives
// false; the sign bit is masked out, so 0x7e00 and 0xfe00 both give true.
bool half_is_nan(ggml_fp16_t h) {
    return (h & 0x7c00) == 0x7c00 && (h & 0x03ff) != 0;
}

} // namespace

TEST(Fp16, EveryPatternToFloatMatchesStruct) {
    ensure_initialized();
    std::vector<uint16_t> all(1 << 16);
    // The counter is wider than the element: a 16-bit one would wrap to 0 before reaching 65536
    // and the loop would not end.
    for (uint32_t i = 0; i < all.size(); i++) {
        all[i] = (uint16_t) i;
    }
    const auto expect = run_python_as<float>(R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
vals = struct.unpack('<%de' % (len(data) // 2), data)
open(sys.argv[2], 'wb').write(struct.pack('<%df' % len(vals), *vals))
)", all.data(), all.size() * sizeof(uint16_t));
    ASSERT_EQ(expect.size(), all.size());

    std::vector<float> row(all.size());
    ggml_fp16_to_fp32_row(all.data(), row.data(), (int64_t) all.size());

    for (uint32_t i = 0; i < all.size(); i++) {
        const float got = ggml_fp16_to_fp32((ggml_fp16_t) i);
        // Scalar, row and table results must share even the NaN payload bits. Against Python, a
        // NaN has to match just in being NaN and in its sign.
        ASSERT_EQ(bits(got), bits(row[i])) << "pattern " << i;
        ASSERT_EQ(bits(got), bits(ggml_table_f32_f16[i])) << "pattern " << i;
        if (half_is_nan((ggml_fp16_t) i)) {
            ASSERT_TRUE(std::isnan(got)) << "pattern " << i;
            ASSERT_EQ(std::signbit(got), std::signbit(expect[i])) << "pattern " << i;
        } else {
            ASSERT_EQ(bits(got), bits(expect[i])) << "pattern " << i;
        }
    }
    EXPECT_EQ(ggml_fp16_to_fp32(0x3C00), 1.0f);
    EXPECT_TRUE(std::signbit(ggml_fp16_to_fp32(0x8000)));
    // -0.0 == 0.0f holds, so this line shows the magnitude and the signbit check above shows the
    // sign.
    EXPECT_EQ(ggml_fp16_to_fp32(0x8000), 0.0f);
}

TEST(Fp16, FloatToHalfMatchesNumpyIncludingTies) {
    ensure_initialized();
    std::vector<float> xs;
    // every half value, the exact midpoints between neighbours (ties go to
    // the even pattern) and one float ulp either side of each midpoint
    for (uint32_t h = 0; h < 0x7c00; h++) {
        const float lo = ggml_fp16_to_fp32((ggml_fp16_t) h);
        const float hi = ggml_fp16_to_fp32((ggml_fp16_t) (h + 1));
        // The midpoint needs one more significant bit than a half, so the float holds it exactly.
        // Between 0x3C00 (1.0) and 0x3C01 it is 1.00048828125 and rounds to the even 0x3C00. In
        // the last round hi is infinity, and so is mid.
        const float mid = (float) (((double) lo + (double) hi) / 2.0);
        for (float sign : { 1.0f, -1.0f }) {
            xs.push_back(sign * lo);
            xs.push_back(sign * mid);
            xs.push_back(sign * std::nextafter(mid, 0.0f));
            xs.push_back(sign * std::nextafter(mid, INFINITY));
        }
    }
    // overflow boundary, infinities, NaN, float subnormals
    for (float v : { 65504.0f, 65519.996f, 65520.0f, 70000.0f, 1e30f, INFINITY, NAN, 1e-40f, 5.96e-8f,
                     2.98e-8f, 2.9802322e-8f, 2.9802326e-8f }) {
        // 65520 lies halfway between 65504 and 65536 and rounds to infinity; 65519.996, the float
        // just below it, still rounds to 65504.
        xs.push_back(v);
        xs.push_back(-v);
    }
    std::mt19937 rng(42);
    std::uniform_int_distribution<uint32_t> any_bits;
    for (int i = 0; i < 200000; i++) {
        // Random bit patterns spread evenly over the exponents, which random values from a numeric
        // range would not do. Some of them are NaNs.
        xs.push_back(from_bits(any_bits(rng)));
    }

    const auto expect = run_python_as<uint16_t>(R"(
import sys, numpy as np
x = np.fromfile(sys.argv[1], dtype=np.float32)
with np.errstate(over='ignore', invalid='ignore'):
    x.astype(np.float16).view(np.uint16).tofile(sys.argv[2])
)", xs.data(), xs.size() * sizeof(float));
    ASSERT_EQ(expect.size(), xs.size());

    std::vector<ggml_fp16_t> row(xs.size());
    ggml_fp32_to_fp16_row(xs.data(), row.data(), (int64_t) xs.size());

    for (size_t i = 0; i < xs.size(); i++) {
        const ggml_fp16_t got = ggml_fp32_to_fp16(xs[i]);
        ASSERT_EQ(got, row[i]) << "value " << xs[i];
        if (std::isnan(xs[i])) {
            ASSERT_TRUE(half_is_nan(got));
        } else {
            // The bits are printed too, since neighbouring floats can look the same in the
            // stream's default six digits.
            ASSERT_EQ(got, expect[i]) << "value " << xs[i] << " bits " << bits(xs[i]);
        }
    }
}

TEST(Fp16, RowConversionEqualsScalarForEveryTail) {
    ensure_initialized();
    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 100.0f);
    // The lengths 0 to 40 leave each possible remainder for blocks of 4, 8, 16 or 32 elements. At
    // n = 0 nothing may be written, so the guard is then element 0.
    for (int n = 0; n <= 40; n++) {
        std::vector<float> x(n);
        for (auto & v : x) {
            v = nd(rng);
        }
        // a guard element catches writes past the end
        std::vector<ggml_fp16_t> y(n + 1, 0xBEEF);
        ggml_fp32_to_fp16_row(x.data(), y.data(), n);
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(y[i], ggml_fp32_to_fp16(x[i])) << "n=" << n << " i=" << i;
        }
        ASSERT_EQ(y[n], 0xBEEF) << "n=" << n;

        std::vector<float> back(n + 1, -7.0f);
        ggml_fp16_to_fp32_row(y.data(), back.data(), n);
        // The way back checks the guard alone; the converted values are covered by the test over
        // all patterns.
        ASSERT_EQ(back[n], -7.0f);
    }
    float guard = 3.0f;
    // A negative count means no elements: the null source must not be read and the guard must stay
    // as it is.
    ggml_fp16_to_fp32_row(nullptr, &guard, -5);
    EXPECT_EQ(guard, 3.0f);
}

// The activation tables hold single-precision formulas rounded to half; numpy
// evaluates the same formulas independently. Its transcendental functions
// may differ from the C library's in the last float bit, so a neighbour
// pattern (or a tiny absolute difference where the formula cancels) is
// accepted.
TEST(Fp16, ActivationTablesMatchNumpy) {
    ensure_initialized();
    // The tables are indexed by the half's bit pattern. Index 0 is x = 0, and exp(0) = 1 is
    // 0x3C00.
    EXPECT_EQ(GGML_NS::table_exp_f16[0], 0x3C00);

    const auto expect = run_python_as<uint16_t>(R"(
import sys, numpy as np
with np.errstate(all='ignore'):
    x = np.arange(65536, dtype=np.uint32).astype(np.uint16).view(np.float16).astype(np.float32)
    f = np.float32
    # fused multiply-add: the float64 product of two floats is exact
    t = ((x * x).astype(np.float64) * np.float64(f(0.044715)) + 1.0).astype(np.float32)
    u = (x * f(0.7978846)) * t
    gelu = (np.tanh(u) + f(1.0)) * (x * f(0.5))
    e = np.exp(x * f(-1.702))
    quick = (f(1.0) / (e + f(1.0))) * x
    silu = x / (np.exp(-x) + f(1.0))
    ex = np.exp(x)
    out = np.concatenate([a.astype(np.float32).astype(np.float16).view(np.uint16) for a in (gelu, quick, silu, ex)])
out.tofile(sys.argv[2])
)", nullptr, 0);
    ASSERT_EQ(expect.size(), 4u * 65536u);

    // The order must match the concatenation in the script, since table t is compared with the
    // slice that starts at t * 65536.
    const ggml_fp16_t * tables[4] = { GGML_NS::table_gelu_f16, GGML_NS::table_gelu_quick_f16,
                                      GGML_NS::table_silu_f16, GGML_NS::table_exp_f16 };
    const char * names[4] = { "gelu", "gelu_quick", "silu", "exp" };
    for (int t = 0; t < 4; t++) {
        int mismatches = 0;
        for (uint32_t i = 0; i < 65536; i++) {
            const ggml_fp16_t got = tables[t][i];
            const ggml_fp16_t want = expect[t * 65536 + i];
            if (half_is_nan(want) || half_is_nan(got)) {
                ASSERT_EQ(half_is_nan(want), half_is_nan(got)) << names[t] << " at " << i;
                continue;
            }
            if (got != want) {
                // an adjacent pattern, or (where tanh or exp saturate and the
                // formula cancels) a tiny absolute difference
                const float x = ggml_fp16_to_fp32((ggml_fp16_t) i);
                const float diff = std::fabs(ggml_fp16_to_fp32(got) - ggml_fp16_to_fp32(want));
                // Patterns are neighbours if the signs match and the magnitudes differ by at most
                // one step, as 0x3C00 and 0x3C01 do. 0x0000 and 0x8000 are not neighbours, but
                // pass through the zero difference.
                const bool adjacent = ((got ^ want) & 0x8000) == 0 &&
                                      std::abs((int) (got & 0x7fff) - (int) (want & 0x7fff)) <= 1;
                ASSERT_TRUE(adjacent || diff <= 1e-6f * std::fmax(1.0f, std::fabs(x)))
                    << names[t] << " at " << i << ": " << got << " vs " << want;
                mismatches++;
            }
        }
        EXPECT_LT(mismatches, 655) << names[t]; // under 1% of the patterns
    }
}
