// The first generation's dispatcher and F32 kernels: NORM in double, the
// soft-max maximum in double, GELU through its table, single-task ROPE over
// the first n_dims with exp() in double per angle, and GET_ROWS of the
// 4-bit rows against numpy renderings of those formulas; golden cases of
// the small kernels; unsupported types and bad row indices stopping.

#include "test-oracle.h"
#include "test-v1-util.h"

#include <gtest/gtest.h>

#include <math.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace lantern_test;

namespace {

// Each call builds a new graph from t back through all its sources, so whatever t depends on is
// computed again. An in-place operation among those sources would be applied a second time.
void compute(ggml_v1_context * ctx, ggml_v1_tensor * t, int n_threads = 3) {
    ggml_v1_cgraph gf = ggml_v1_build_forward(t);
    gf.n_threads = n_threads;
    ggml_v1_graph_compute(ctx, &gf);
}

// This copies storage order and takes the data as packed F32; it does not suit other types or
// permuted strides.
std::vector<float> values(const ggml_v1_tensor * t) {
    return std::vector<float>((const float *) t->data, (const float *) t->data + ggml_v1_nelements(t));
}

template <class T> void append(std::vector<uint8_t> & out, const T * p, size_t n) {
    // n counts elements, not bytes: the end pointer is stepped as T before it is cast. Values go
    // out in the machine's own byte order.
    out.insert(out.end(), (const uint8_t *) p, (const uint8_t *) (p + n));
}

// Three 4-bit rows of k values: random scales (and minima) ahead of random
// packed bytes.
std::vector<uint8_t> q4_rows(int k, bool with_min, uint32_t seed) {
    // Within a row all minima come first, then all scales, then all packed values; they are not
    // interleaved block by block. A row of 64 without minima takes 2 * 4 + 2 * 16 = 40 bytes, and
    // one of 96 with minima 3 * 4 + 3 * 4 + 3 * 16 = 72, the strides checked further down. k must
    // be a multiple of 32.
    std::vector<uint8_t> bytes;
    const int nb = k / 32;
    std::mt19937 rng(seed);
    for (int r = 0; r < 3; ++r) {
        const std::vector<float> m = v1_random(nb, seed + 10 * r + 1, -1.0f, 1.0f);
        const std::vector<float> d = v1_random(nb, seed + 10 * r + 2, 0.01f, 0.5f);
        if (with_min) {
            append(bytes, m.data(), m.size());
        }
        append(bytes, d.data(), d.size());
        // Sixteen bytes hold the 32 four-bit values of a block.
        for (int i = 0; i < 16 * nb; ++i) {
            bytes.push_back((uint8_t) rng());
        }
    }
    return bytes;
}

const char * k_oracle_path = LANTERN_V1_TESTS_DIR "/v1_kernels_oracle.py";

TEST(V1Kernels, NormSoftMaxGeluRopeAndFourBitRowsMatchNumpy) {
    std::ifstream f(k_oracle_path);
    LANTERN_ASSERT_ORACLE(f.good(), k_oracle_path);
    const std::string script((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

    // Rows of 38 values are much wider than the 10 that ROPE turns, which leaves a tail to check
    // at the end.
    const int32_t R = 5, C = 38, n_past = 1, n_dims = 10, H = 2, T = 3, K0 = 64, K1 = 96;
    std::vector<float> xv = v1_random(R * C, 21), sv = v1_random(R * C, 22, -8.0f, 8.0f),
                       rv = v1_random(C * H * T, 23);
    // a constant row (zero deviation) and masked soft-max entries
    for (int i = 0; i < C; ++i) {
        xv[2 * C + i] = 1.25f;
    }
    sv[0] = -INFINITY;
    sv[C + 3] = -INFINITY;
    const std::vector<uint8_t> q40 = q4_rows(K0, false, 31), q41 = q4_rows(K1, true, 41);
    // Row 2 is asked for twice and the order is mixed: the output must follow the indices, not the
    // matrix.
    const std::vector<int32_t> idx = { 2, 0, 2, 1 };

    std::vector<uint8_t> input;
    // The script reads one flat byte stream, so the order of the appends below is the contract
    // with it. H and T are not part of the stream.
    const int32_t head[4] = { R, C, n_past, n_dims };
    append(input, head, 4);
    append(input, xv.data(), xv.size());
    append(input, sv.data(), sv.size());
    append(input, rv.data(), rv.size());
    append(input, &K0, 1);
    append(input, q40.data(), q40.size());
    append(input, &K1, 1);
    append(input, q41.data(), q41.size());
    const int32_t n_idx = (int32_t) idx.size();
    append(input, &n_idx, 1);
    append(input, idx.data(), idx.size());
    const std::vector<float> want = run_python_as<float>(script, input.data(), input.size());
    // The numpy results arrive as one run of floats; these lengths cut it up, in the order of outs
    // and names below. The ROPE input appears twice, once for each mode.
    const size_t sizes[7] = { (size_t) R * C, (size_t) R * C, (size_t) R * C, (size_t) C * H * T, (size_t) C * H * T,
                              idx.size() * K0, idx.size() * K1 };
    size_t total = 0;
    for (size_t s : sizes) total += s;
    // This must hold before the loop below indexes want.
    ASSERT_EQ(want.size(), total);

    v1_context ctx(16 << 20);
    ggml_v1_tensor * x  = v1_f32(ctx, { C, R }, xv);
    ggml_v1_tensor * s  = v1_f32(ctx, { C, R }, sv);
    // ROPE works in place, so each mode gets its own copy of the input; with a shared one the
    // second mode would turn values already turned.
    ggml_v1_tensor * r0 = v1_f32(ctx, { C, H, T }, rv);
    ggml_v1_tensor * r1 = v1_f32(ctx, { C, H, T }, rv);
    ggml_v1_tensor * w0 = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_Q4_0, K0, 3);
    ggml_v1_tensor * w1 = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_Q4_1, K1, 3);
    // The sizes have to agree before the copies below: 3 * 40 = 120 and 3 * 72 = 216 bytes.
    ASSERT_EQ(ggml_v1_nbytes(w0), q40.size());
    ASSERT_EQ(ggml_v1_nbytes(w1), q41.size());
    EXPECT_EQ(w0->nb[1], 40u);
    EXPECT_EQ(w1->nb[1], 72u);
    memcpy(w0->data, q40.data(), q40.size());
    memcpy(w1->data, q41.data(), q41.size());
    ggml_v1_tensor * ids = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, n_idx);
    memcpy(ids->data, idx.data(), idx.size() * sizeof(int32_t));

    // x can feed both NORM and GELU because neither overwrites its source.
    ggml_v1_tensor * outs[7] = {
        ggml_v1_norm(ctx, x), ggml_v1_soft_max(ctx, s), ggml_v1_gelu(ctx, x), ggml_v1_rope(ctx, r0, n_past, n_dims, 0),
        ggml_v1_rope(ctx, r1, n_past, n_dims, 1), ggml_v1_get_rows(ctx, w0, ids), ggml_v1_get_rows(ctx, w1, ids),
    };
    const char * names[7] = { "norm", "soft_max", "gelu", "rope mode 0", "rope mode 1", "get_rows q4_0", "get_rows q4_1" };
    size_t at = 0;
    for (int k = 0; k < 7; ++k) {
        compute(ctx, outs[k]);
        const std::vector<float> got = values(outs[k]);
        ASSERT_EQ(got.size(), sizes[k]) << names[k];
        int bad = 0;
        // The report stops after five mismatches, so that one broken kernel does not flood the
        // log.
        for (size_t i = 0; i < got.size() && bad < 5; ++i) {
            const float w = want[at + i];
            // The match is exact, without a tolerance; two NaNs count as equal.
            if (!(got[i] == w || (std::isnan(got[i]) && std::isnan(w)))) {
                ADD_FAILURE() << names[k] << " [" << i << "]: got " << got[i] << ", numpy " << w;
                ++bad;
            }
        }
        at += sizes[k];
    }
    // ROPE's values from n_dims on are not touched
    EXPECT_EQ(((float *) r0->data)[n_dims], rv[n_dims]);
    EXPECT_EQ(((float *) r0->data)[C - 1], rv[C - 1]);
}

TEST(V1Kernels, GoldenCasesOfTheSmallKernels) {
    v1_context ctx(1 << 20);
    ggml_v1_tensor * six = v1_f32(ctx, { 3, 2 }, { 1, 2, 3, 4, 5, 6 });
    ggml_v1_tensor * sum = ggml_v1_sum(ctx, six);
    compute(ctx, sum);
    EXPECT_EQ(ggml_v1_get_f32_1d(sum, 0), 21.0f);

    ggml_v1_tensor * mean = ggml_v1_mean(ctx, v1_f32(ctx, { 4 }, { 1, 2, 3, 4 }));
    compute(ctx, mean);
    EXPECT_EQ(ggml_v1_get_f32_1d(mean, 0), 2.5f);

    ggml_v1_tensor * norm = ggml_v1_norm(ctx, v1_f32(ctx, { 4 }, { 1, 2, 3, 4 }));
    compute(ctx, norm);
    // The mean is 2.5 and the deviation sqrt(1.25) = 1.118, so the first value becomes -1.5 /
    // 1.118 = -1.3416.
    EXPECT_NEAR(ggml_v1_get_f32_1d(norm, 0), -1.3416f, 1e-4);
    EXPECT_NEAR(ggml_v1_get_f32_1d(norm, 3), 1.3416f, 1e-4);

    ggml_v1_tensor * two = v1_f32(ctx, { 2, 2 }, { 0, -INFINITY, -INFINITY, -INFINITY });
    ggml_v1_tensor * sm  = ggml_v1_soft_max(ctx, two);
    compute(ctx, sm);
    // the masked entry is 0 and the other 1; a row of minus infinities gives
    // zeros, not NaN
    EXPECT_EQ(values(sm), (std::vector<float>{ 1, 0, 0, 0 }));

    std::vector<float> ones(5 * 3, 1.0f);
    // With n_past 2, row j keeps columns 0 to 2 + j: the first row loses two entries, the second
    // one and the third none.
    ggml_v1_tensor * m = ggml_v1_diag_mask_inf(ctx, v1_f32(ctx, { 5, 3 }, ones), 2);
    compute(ctx, m);
    const float inf = INFINITY;
    EXPECT_EQ(values(m), (std::vector<float>{ 1, 1, 1, -inf, -inf, 1, 1, 1, 1, -inf, 1, 1, 1, 1, 1 }));

    // Both zeros are in the input because the cases below also fix the sign of a zero result: neg
    // turns -0 into 0 and 0 into -0, and scale keeps the sign.
    ggml_v1_tensor * u = v1_f32(ctx, { 4 }, { -0.0f, 0.0f, -0.5f, 2.0f });
    struct unary_case { const char * name; std::function<ggml_v1_tensor *(ggml_v1_tensor *)> op; std::vector<float> want; };
    const unary_case cases[] = {
        { "sgn", [&](auto a) { return ggml_v1_sgn(ctx, a); }, { 0, 0, -1, 1 } },
        { "step", [&](auto a) { return ggml_v1_step(ctx, a); }, { 0, 0, 0, 1 } },
        { "relu", [&](auto a) { return ggml_v1_relu(ctx, a); }, { -0.0f, 0, 0, 2 } },
        { "sqr", [&](auto a) { return ggml_v1_sqr(ctx, a); }, { 0, 0, 0.25f, 4 } },
        { "neg", [&](auto a) { return ggml_v1_neg(ctx, a); }, { 0, -0.0f, 0.5f, -2 } },
        { "abs", [&](auto a) { return ggml_v1_abs(ctx, a); }, { 0, 0, 0.5f, 2 } },
        { "sub", [&](auto a) { return ggml_v1_sub(ctx, a, a); }, { 0, 0, 0, 0 } },
        { "mul", [&](auto a) { return ggml_v1_mul(ctx, a, a); }, { 0, 0, 0.25f, 4 } },
        { "scale", [&](auto a) { return ggml_v1_scale(ctx, ggml_v1_dup(ctx, a), ggml_v1_new_f32(ctx, 3.0f)); },
          { -0.0f, 0, -1.5f, 6 } },
    };
    for (const unary_case & c : cases) {
        ggml_v1_tensor * r = c.op(u);
        compute(ctx, r);
        const std::vector<float> got = values(r);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i], c.want[i]) << c.name << " " << i;
            // -0 and 0 compare equal, so the sign bit needs a check of its own.
            EXPECT_EQ(std::signbit(got[i]), std::signbit(c.want[i])) << c.name << " " << i;
        }
    }

    // The row 7, 8 is repeated twice along each axis.
    ggml_v1_tensor * rep = ggml_v1_repeat(ctx, v1_f32(ctx, { 2, 1 }, { 7, 8 }), ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 2));
    compute(ctx, rep);
    EXPECT_EQ(values(rep), (std::vector<float>{ 7, 8, 7, 8, 7, 8, 7, 8 }));

    // ADD over 10 rows with 3 tasks equals the row sums whatever the split
    const std::vector<float> a10 = v1_random(10 * 3, 5), b10 = v1_random(10 * 3, 6);
    ggml_v1_tensor * add = ggml_v1_add(ctx, v1_f32(ctx, { 3, 10 }, a10), v1_f32(ctx, { 3, 10 }, b10));
    compute(ctx, add, 3);
    for (size_t i = 0; i < a10.size(); ++i) {
        EXPECT_EQ(values(add)[i], a10[i] + b10[i]) << i;
    }

    // CPY of a transposed 2 x 3 tensor into F16 writes the logical order
    ggml_v1_tensor * t = ggml_v1_transpose(ctx, v1_f32(ctx, { 2, 3 }, { 1, 2, 3, 4, 5, 6 }));
    ggml_v1_tensor * h = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, 6);
    compute(ctx, ggml_v1_cpy(ctx, t, h));
    // The transposed tensor reads column by column through its strides; copying the memory as it
    // lies would give 1 to 6 in order.
    const float want_t[6] = { 1, 3, 5, 2, 4, 6 };
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(ggml_v1_fp16_to_fp32(((ggml_v1_fp16_t *) h->data)[i]), want_t[i]) << i;
    }

    // GET_ROWS from F16 and from a Q4_0 row with scale 0.5 and byte 0x9F
    ggml_v1_tensor * f16 = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, 2, 2);
    // 0x3C00 is 1.0 and 0xC000 is -2.0; they form row 1, the one asked for, behind a row of zeros.
    const ggml_v1_fp16_t pats[4] = { 0x0000, 0x0000, 0x3C00, 0xC000 };
    memcpy(f16->data, pats, sizeof(pats));
    ggml_v1_tensor * one = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, 1);
    ggml_v1_set_i32_1d(one, 0, 1);
    ggml_v1_tensor * gr = ggml_v1_get_rows(ctx, f16, one);
    compute(ctx, gr);
    EXPECT_EQ(values(gr), (std::vector<float>{ 1.0f, -2.0f }));
    ggml_v1_tensor * q = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_Q4_0, 32, 1);
    // A four-bit value counts from 8, so 0x88 fills the row with pairs of zeros. The fill also
    // hits the 4-byte scale in front, which is written next.
    memset(q->data, 0x88, ggml_v1_nbytes(q));
    const float half = 0.5f;
    memcpy(q->data, &half, sizeof(half));
    ((uint8_t *) q->data)[4] = 0x9F;
    ggml_v1_set_i32_1d(one, 0, 0);
    ggml_v1_tensor * gq = ggml_v1_get_rows(ctx, q, one);
    compute(ctx, gq);
    // The low half of a byte comes first: 0x9F gives (15 - 8) * 0.5 = 3.5 and then (9 - 8) * 0.5 =
    // 0.5. The next byte, 0x88, gives 0.
    EXPECT_EQ(ggml_v1_get_f32_1d(gq, 0), 3.5f);
    EXPECT_EQ(ggml_v1_get_f32_1d(gq, 1), 0.5f);
    EXPECT_EQ(ggml_v1_get_f32_1d(gq, 2), 0.0f);
}

// ROPE turns the pair (0, 1) by p radians and (2, 3) by p / 100 with
// n_dims 4; mode 1 leaves the rows below n_past as they were.
TEST(V1Kernels, RopeAnglesAndSkippedRows) {
    v1_context ctx(1 << 20);
    std::vector<float> rv(8 * 1 * 4, 0.0f);
    // Each pair starts as (1, 0), so after a turn it reads directly as the cosine and sine of its
    // angle.
    for (int i2 = 0; i2 < 4; ++i2) {
        for (int i0 = 0; i0 < 8; i0 += 2) {
            rv[i2 * 8 + i0] = 1.0f;
        }
    }
    ggml_v1_tensor * r = v1_f32(ctx, { 8, 1, 4 }, rv);
    // With n_past 3 and mode 1 only the last of the four rows is turned, by p = 3.
    compute(ctx, ggml_v1_rope(ctx, r, 3, 4, 1));
    const float * y = (const float *) r->data;
    for (int i2 = 0; i2 < 3; ++i2) {
        EXPECT_EQ(y[i2 * 8], 1.0f) << i2;
        EXPECT_EQ(y[i2 * 8 + 1], 0.0f) << i2;
    }
    EXPECT_EQ(y[3 * 8 + 0], (float) cos(3.0));
    EXPECT_EQ(y[3 * 8 + 1], (float) sin(3.0));
    // The second pair's factor of 0.01 comes out of exp() and may be off by a rounding step, hence
    // the tolerance; the first pair's factor is exactly 1 and can be compared exactly.
    EXPECT_NEAR(y[3 * 8 + 2], cos(0.03), 1e-7);
    EXPECT_NEAR(y[3 * 8 + 3], sin(0.03), 1e-7);
    // Index 4 is the first past n_dims, so this pair must still be (1, 0).
    EXPECT_EQ(y[3 * 8 + 4], 1.0f);
    EXPECT_EQ(y[3 * 8 + 5], 0.0f);
}

using V1KernelsDeathTest = testing::Test;

TEST_F(V1KernelsDeathTest, UnsupportedTypesAndRowsOutsideTheMatrixStop) {
    v1_context ctx(1 << 20);
    const std::string prefix = "GGML_V1_ASSERT: otherarch/ggml_v1:[0-9]+: ";
    // The constructors accept I32; it is the kernel that refuses it, so each statement has to
    // compute and not just build.
    ggml_v1_tensor * i32 = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_I32, 4, 2);
    EXPECT_ASSERT_DEATH(compute(ctx, ggml_v1_neg(ctx, i32)), prefix + "false");
    EXPECT_ASSERT_DEATH(compute(ctx, ggml_v1_soft_max(ctx, i32)), prefix + "false");

    ggml_v1_tensor * w   = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 4, 3);
    ggml_v1_tensor * ids = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, 2);
    ggml_v1_set_i32_1d(ids, 0, 1);
    // The first index is valid and 3 is the smallest one past the three rows, so the check must
    // look at each index and exclude the row count itself.
    ggml_v1_set_i32_1d(ids, 1, 3);
    EXPECT_ASSERT_DEATH(compute(ctx, ggml_v1_get_rows(ctx, w, ids)), prefix + "r >= 0 && r < src0->ne\\[1\\]");
    // The negative index tests the lower bound, the other half of the same condition.
    ggml_v1_set_i32_1d(ids, 1, -1);
    EXPECT_ASSERT_DEATH(compute(ctx, ggml_v1_get_rows(ctx, w, ids)), prefix + "r >= 0 && r < src0->ne\\[1\\]");
}

} // namespace
