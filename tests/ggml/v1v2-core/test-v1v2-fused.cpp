// The fused attention (masked and unmasked, F32 and F16), the fused
// feed-forward and the 1-D convolutions of the first and second generations against
// numpy renderings of their formulas: bit for bit where every dot has fewer
// than 32 values (the oracle then forms them as the generation does) or
// the values are small integers, within rounding otherwise; the same bits
// on 1, 2, 3 and 8 threads; a row whose every score is minus infinity
// gives zeros; the shape checks stop with their conditions.

#include "v1v2-generations.h"
#include "test-oracle.h"
#include "test-util.h"

#include <gtest/gtest.h>

#include <math.h>

#include <fstream>
#include <random>
#include <string>

using namespace lantern_test;

namespace {

const char * k_oracle_path = LANTERN_V1V2_TESTS_DIR "/v1v2_fused_oracle.py";

std::vector<float> oracle(const std::vector<int32_t> & head, const std::vector<std::vector<float>> & arrays,
                          const uint16_t * table = nullptr) {
    std::ifstream f(k_oracle_path);
    const std::string script((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (script.empty()) {
        ADD_FAILURE() << "missing oracle: " << k_oracle_path;
        return {};
    }
    std::vector<uint8_t> in((const uint8_t *) head.data(), (const uint8_t *) (head.data() + head.size()));
    for (const auto & a : arrays) {
        in.insert(in.end(), (const uint8_t *) a.data(), (const uint8_t *) (a.data() + a.size()));
    }
    if (table != nullptr) {
        in.insert(in.end(), (const uint8_t *) table, (const uint8_t *) (table + 65536));
    }
    return run_python_as<float>(script, in.data(), in.size());
}

// Values drawn from [lo, hi), rounded to half when the operand is F16.
template <class G> std::vector<float> draw(size_t n, uint32_t seed, bool half, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float & x : v) {
        x = dist(rng);
    }
    if (half) {
        for (float & x : v) {
            x = G::from_half(G::to_half(x));
        }
    }
    return v;
}

// Every thread count gives the first one's bits.
template <class F> std::vector<float> on_thread_counts(F compute) {
    const std::vector<float> first = compute(1);
    for (int n : { 2, 3, 8 }) {
        const std::vector<float> again = compute(n);
        EXPECT_EQ(0, memcmp(first.data(), again.data(), first.size() * sizeof(float))) << n << " threads";
    }
    return first;
}

void expect_close(const std::vector<float> & got, const std::vector<float> & want, bool exact, float tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        if (exact) {
            ASSERT_EQ(got[i], want[i]) << "at " << i;
        } else {
            ASSERT_NEAR(got[i], want[i], tol) << "at " << i;
        }
    }
}

template <class G> class V1V2Fused : public ::testing::Test {};
TYPED_TEST_SUITE(V1V2Fused, v1v2_generations);

struct attn_case {
    bool half;
    int  D, N, P, ne2;
    bool masked;
};

const attn_case k_attn_cases[] = {
    { false, 8, 3, 0, 1, true },   // N = M = 3: row i sees keys 0 .. i
    { false, 8, 3, 0, 1, false },  // every row sees every key
    { false, 5, 2, 3, 2, true },   // M = 5: padded to 8
    { true, 16, 4, 5, 2, true },
    { true, 6, 3, 2, 1, false },
    { false, 3, 1, 3, 1, true },   // one query row sees all four keys
    { false, 40, 3, 33, 2, true }, // dots of 32 values and more
    { true, 64, 2, 38, 1, false },
};

// The generations' roundings of the scale (D = 7) and of the sum of the
// exponentials (D = 8, where 1/sqrt(D) is the same) tell them apart; the
// F16 variant shares that code, and its half weights hide the last bit.
const attn_case k_rounding_cases[] = {
    { false, 7, 24, 6, 1, false },
    { false, 8, 24, 6, 2, true },
};

TYPED_TEST(V1V2Fused, AttentionMatchesNumpy) {
    using G = TypeParam;
    for (const attn_case & c : k_attn_cases) {
        SCOPED_TRACE(testing::Message() << "half " << c.half << " D " << c.D << " N " << c.N << " P " << c.P
                                        << " masked " << c.masked);
        const int M = c.P + c.N;
        auto ctx = G::init(16 << 20);
        auto * q = G::new_tensor(ctx.get(), c.half, { c.D, c.N, c.ne2 });
        auto * k = G::new_tensor(ctx.get(), c.half, { c.D, M, c.ne2 });
        auto * v = G::new_tensor(ctx.get(), c.half, { M, c.D, c.ne2 });
        const auto qv = draw<G>((size_t) c.D * c.N * c.ne2, 1 + c.D, c.half, -2.0f, 2.0f);
        const auto kv = draw<G>((size_t) c.D * M * c.ne2, 2 + c.D, c.half, -2.0f, 2.0f);
        const auto vv = draw<G>((size_t) M * c.D * c.ne2, 3 + c.D, c.half);
        fill<G>(q, qv);
        fill<G>(k, kv);
        fill<G>(v, vv);
        auto * out = G::flash_attn(ctx.get(), q, k, v, c.masked);
        const auto got = on_thread_counts([&](int n) { return compute_values<G>(ctx.get(), out, n); });
        const auto want = oracle({ G::id, 0, c.half, c.D, c.N, c.P, c.ne2, c.masked }, { qv, kv, vv });
        expect_close(got, want, c.D < 32 && M < 32, 2e-3f);
    }
}

TYPED_TEST(V1V2Fused, AttentionRoundsAsItsGeneration) {
    using G = TypeParam;
    const int other = G::id == 2 ? 1 : 2;
    for (const attn_case & c : k_rounding_cases) {
        SCOPED_TRACE(testing::Message() << "half " << c.half << " D " << c.D);
        const int M = c.P + c.N;
        auto ctx = G::init(16 << 20);
        auto * q = G::new_tensor(ctx.get(), c.half, { c.D, c.N, c.ne2 });
        auto * k = G::new_tensor(ctx.get(), c.half, { c.D, M, c.ne2 });
        auto * v = G::new_tensor(ctx.get(), c.half, { M, c.D, c.ne2 });
        const auto qv = draw<G>((size_t) c.D * c.N * c.ne2, 31, c.half, -2.0f, 2.0f);
        const auto kv = draw<G>((size_t) c.D * M * c.ne2, 32, c.half, -2.0f, 2.0f);
        const auto vv = draw<G>((size_t) M * c.D * c.ne2, 33, c.half);
        fill<G>(q, qv);
        fill<G>(k, kv);
        fill<G>(v, vv);
        const auto got = compute_values<G>(ctx.get(), G::flash_attn(ctx.get(), q, k, v, c.masked), 3);
        const auto own = oracle({ G::id, 0, c.half, c.D, c.N, c.P, c.ne2, c.masked }, { qv, kv, vv });
        const auto alt = oracle({ other, 0, c.half, c.D, c.N, c.P, c.ne2, c.masked }, { qv, kv, vv });
        expect_close(got, own, true, 0);
        ASSERT_EQ(got.size(), alt.size());
        EXPECT_NE(0, memcmp(got.data(), alt.data(), got.size() * sizeof(float)))
            << "the case does not tell the generations' roundings apart";
    }
}

// Keys whose scores are all minus infinity (no mask; -inf in the keys): the
// row has no weights and gives zeros; one such key alone just drops out.
TYPED_TEST(V1V2Fused, AttentionRowOfMinusInfinityGivesZeros) {
    using G = TypeParam;
    for (bool half : { false, true }) {
        const int D = 4, N = 2, M = 3;
        auto ctx = G::init(1 << 20);
        auto * q = G::new_tensor(ctx.get(), half, { D, N });
        auto * k = G::new_tensor(ctx.get(), half, { D, M });
        auto * v = G::new_tensor(ctx.get(), half, { M, D });
        const std::vector<float> qv = { 1, 1, 1, 1, 1, 0.5f, 0.25f, 2 };
        std::vector<float> kv(D * M, 0.5f);
        for (int j = 0; j < M; ++j) {
            kv[j * D] = -INFINITY;
        }
        const auto vv = draw<G>(M * D, 7, half);
        fill<G>(q, qv);
        fill<G>(k, kv);
        fill<G>(v, vv);
        auto * out = G::flash_attn(ctx.get(), q, k, v, false);
        const auto got = compute_values<G>(ctx.get(), out, 2);
        for (float x : got) {
            ASSERT_EQ(x, 0.0f);
        }
        // only the first key scores minus infinity: it gets weight 0
        for (int j = 1; j < M; ++j) {
            kv[j * D] = 0.5f;
        }
        fill<G>(k, kv);
        const auto some = compute_values<G>(ctx.get(), out, 2);
        const auto want = oracle({ G::id, 0, half, D, N, M - N, 1, 0 }, { qv, kv, vv });
        expect_close(some, want, true, 0);
    }
}

struct ff_case {
    int D, M, N;
};

TYPED_TEST(V1V2Fused, FeedForwardMatchesNumpy) {
    using G = TypeParam;
    for (const ff_case & c : { ff_case{ 8, 12, 3 }, ff_case{ 20, 6, 5 }, ff_case{ 48, 40, 4 } }) {
        SCOPED_TRACE(testing::Message() << "D " << c.D << " M " << c.M << " N " << c.N);
        auto ctx = G::init(16 << 20);
        auto * a  = G::new_tensor(ctx.get(), true, { c.D, c.N });
        auto * b0 = G::new_tensor(ctx.get(), true, { c.D, c.M });
        auto * b1 = G::new_tensor(ctx.get(), false, { c.M });
        auto * c0 = G::new_tensor(ctx.get(), true, { c.M, c.D });
        auto * c1 = G::new_tensor(ctx.get(), false, { c.D });
        const auto av  = draw<G>((size_t) c.D * c.N, 11, true);
        const auto b0v = draw<G>((size_t) c.D * c.M, 12, true);
        const auto b1v = draw<G>((size_t) c.M, 13, false);
        const auto c0v = draw<G>((size_t) c.M * c.D, 14, true);
        const auto c1v = draw<G>((size_t) c.D, 15, false);
        fill<G>(a, av);
        fill<G>(b0, b0v);
        fill<G>(b1, b1v);
        fill<G>(c0, c0v);
        fill<G>(c1, c1v);
        auto * out = G::flash_ff(ctx.get(), a, b0, b1, c0, c1);
        const auto got = on_thread_counts([&](int n) { return compute_values<G>(ctx.get(), out, n); });
        const auto want = oracle({ G::id, 1, c.D, c.M, c.N }, { av, b0v, b1v, c0v, c1v }, G::gelu_table());
        expect_close(got, want, c.D < 32 && c.M < 32, 2e-3f);
    }
}

struct conv_case {
    bool half;
    int  stride, nk, C, K, L;
    bool integers; // small integers: every order of summation is exact
};

const conv_case k_conv_cases[] = {
    { false, 1, 3, 1, 1, 4, true },  // the (5, 6, 6, 3) example's shape
    { false, 2, 3, 1, 1, 5, true },  // L odd: two outputs
    { true, 1, 1, 4, 3, 6, true },   // nk = 1: a channel mix
    { true, 2, 5, 33, 4, 9, true },  // C = 33: 31 spare channel slots
    { false, 1, 7, 40, 5, 16, false },
    { true, 2, 3, 8, 6, 12, false },
};

TYPED_TEST(V1V2Fused, ConvolutionMatchesNumpy) {
    using G = TypeParam;
    for (const conv_case & c : k_conv_cases) {
        SCOPED_TRACE(testing::Message() << "half " << c.half << " stride " << c.stride << " nk " << c.nk << " C "
                                        << c.C << " K " << c.K << " L " << c.L);
        auto ctx = G::init(16 << 20);
        auto * w = G::new_tensor(ctx.get(), c.half, { c.nk, c.C, c.K });
        auto * x = G::new_tensor(ctx.get(), false, { c.L, c.C });
        std::vector<float> wv = draw<G>((size_t) c.nk * c.C * c.K, 21 + c.nk, true);
        std::vector<float> xv = draw<G>((size_t) c.L * c.C, 22 + c.L, c.half);
        if (c.integers) {
            for (float & e : wv) e = std::round(e * 4.0f);
            for (float & e : xv) e = std::round(e * 4.0f);
        }
        fill<G>(w, wv);
        fill<G>(x, xv);
        auto * out = G::conv_1d(ctx.get(), c.stride, w, x);
        const auto got = on_thread_counts([&](int n) { return compute_values<G>(ctx.get(), out, n); });
        const auto want = oracle({ G::id, 2, c.nk, c.C, c.K, c.L, c.stride }, { wv, xv });
        expect_close(got, want, c.integers, 1e-4f);
    }
}

TYPED_TEST(V1V2Fused, ConvolutionExample) {
    using G = TypeParam;
    auto ctx = G::init(1 << 20);
    auto * w = G::new_tensor(ctx.get(), false, { 3, 1, 1 });
    auto * x = G::new_tensor(ctx.get(), false, { 4, 1 });
    fill<G>(w, { 1, 2, 3 });
    fill<G>(x, { 1, 1, 1, 1 });
    EXPECT_EQ(compute_values<G>(ctx.get(), G::conv_1d(ctx.get(), 1, w, x), 2), (std::vector<float>{ 5, 6, 6, 3 }));
    EXPECT_EQ(compute_values<G>(ctx.get(), G::conv_1d(ctx.get(), 2, w, x), 2), (std::vector<float>{ 5, 6 }));
}

// Shapes the kernels refuse, each with its condition.
TYPED_TEST(V1V2Fused, RefusedShapesStopWithTheirCondition) {
    using G = TypeParam;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string prefix = G::kAssert;
    // fewer key rows than query rows
    EXPECT_DEATH(
        {
            auto ctx = G::init(1 << 20);
            auto * q = G::new_tensor(ctx.get(), false, { 4, 3 });
            auto * k = G::new_tensor(ctx.get(), false, { 4, 2 });
            auto * v = G::new_tensor(ctx.get(), false, { 2, 4 });
            compute_values<G>(ctx.get(), G::flash_attn(ctx.get(), q, k, v, true), 1);
        },
        prefix + "P >= 0");
    // value rows shorter than the key count
    EXPECT_DEATH(
        {
            auto ctx = G::init(1 << 20);
            auto * q = G::new_tensor(ctx.get(), false, { 4, 2 });
            auto * k = G::new_tensor(ctx.get(), false, { 4, 5 });
            auto * v = G::new_tensor(ctx.get(), false, { 3, 4 });
            compute_values<G>(ctx.get(), G::flash_attn(ctx.get(), q, k, v, true), 1);
        },
        prefix + "nev0 >= M");
    // an F32 first weight of the feed-forward
    EXPECT_DEATH(
        {
            auto ctx = G::init(1 << 20);
            auto * a = G::new_tensor(ctx.get(), true, { 4, 2 });
            auto * b0 = G::new_tensor(ctx.get(), false, { 4, 3 });
            auto * b1 = G::new_tensor(ctx.get(), false, { 3 });
            auto * c0 = G::new_tensor(ctx.get(), true, { 3, 4 });
            auto * c1 = G::new_tensor(ctx.get(), false, { 4 });
            compute_values<G>(ctx.get(), G::flash_ff(ctx.get(), a, b0, b1, c0, c1), 1);
        },
        prefix + "false");
    // an even kernel width
    EXPECT_DEATH(
        {
            auto ctx = G::init(1 << 20);
            auto * w = G::new_tensor(ctx.get(), false, { 2, 1, 1 });
            auto * x = G::new_tensor(ctx.get(), false, { 4, 1 });
            compute_values<G>(ctx.get(), G::conv_1d(ctx.get(), 1, w, x), 1);
        },
        prefix + "ne00 % 2 == 1");
}

} // namespace
