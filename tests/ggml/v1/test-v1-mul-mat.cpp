// The first generation's matrix product: F32, F16, Q4_0 and Q4_1 weights
// by F32 activations on several thread counts against numpy (activations
// converted to half or quantized into the weights' own 4-bit row format,
// whose bytes numpy writes from the quantizer's formula); the transposed
// path's per-task partials summed in FINALIZE equal the direct product;
// the transposed path of the 4-bit weights against numpy; the work buffer
// of the executor's example; the AVX2 dots beside their scalar twins.

#include "test-oracle.h"
#include "test-v1-util.h"

#include "ggml-v1-kernels.h"

#include <gtest/gtest.h>

#include <math.h>

#include <fstream>
#include <string>
#include <vector>

using namespace lantern_test;

namespace {

// Checks the matrix product by filling tensors, computing their graph and comparing the result
// with a separate reference. For the numpy tests the weights' stored bytes go to a Python script
// behind a header of five integers, so both sides start from the same rounded weights. The integer
// test needs no script, because there the direct product is the reference for the transposed one.
// The remaining tests hold the fast dots to their scalar versions and check the size and reuse of
// the work buffer.
const char * k_oracle_path = LANTERN_V1_TESTS_DIR "/v1_matmul_oracle.py";

// A file that cannot be opened gives an empty string, because the iterator of a failed stream
// equals the end iterator at once. Callers therefore check for an empty script before they run
// Python.
std::string oracle_script() {
    std::ifstream f(k_oracle_path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Weights are {K, M}, activations {K, N} and the product {M, N}, innermost dimension first. For
// the 4-bit types K must be a multiple of 32, because row sizes are computed from K / 32 blocks:
// 96 gives 3.
struct mm_case {
    ggml_v1_type type;
    int32_t      K, M, N;
};

class V1MulMat : public testing::TestWithParam<mm_case> {};

TEST_P(V1MulMat, ProductMatchesNumpyOnEveryThreadCount) {
    const mm_case c = GetParam();
    const std::string script = oracle_script();
    LANTERN_ASSERT_ORACLE(!script.empty(), k_oracle_path);

    // Nothing is released before the test ends, so this arena has to hold the weights plus the
    // activations, product and graph data of all three thread counts.
    v1_context ctx(32 << 20);
    ggml_v1_tensor * w = ggml_v1_new_tensor_2d(ctx, c.type, c.K, c.M);
    const std::vector<float> wv = v1_random((size_t) c.K * c.M, 100 + c.type);
    // weights in their stored form: quantized rows, halves or floats
    for (int r = 0; r < c.M; ++r) {
        // Rows are found through the byte stride nb[1], since a 4-bit row has no whole number of
        // bytes per element to multiply K by.
        char * row = (char *) w->data + (size_t) r * w->nb[1];
        const float * x = wv.data() + (size_t) r * c.K;
        switch (c.type) {
            case GGML_V1_TYPE_Q4_0: ggml_v1::quantize_row_q4_0(x, row, c.K); break;
            case GGML_V1_TYPE_Q4_1: ggml_v1::quantize_row_q4_1(x, row, c.K); break;
            case GGML_V1_TYPE_F16:
                for (int i = 0; i < c.K; ++i) ((ggml_v1_fp16_t *) row)[i] = ggml_v1_fp32_to_fp16(x[i]);
                break;
            default: memcpy(row, x, sizeof(float) * c.K); break;
        }
    }
    const std::vector<float> av = v1_random((size_t) c.K * c.N, 200 + c.type);

    std::vector<uint8_t> input;
    // The final 0 marks weights stored one row per output row; the transposed 4-bit test sends 1
    // there. Weights follow in their stored form, then the activations as plain floats.
    const int32_t head[5] = { (int32_t) c.type, c.K, c.M, c.N, 0 };
    input.insert(input.end(), (const uint8_t *) head, (const uint8_t *) (head + 5));
    input.insert(input.end(), (const uint8_t *) w->data, (const uint8_t *) w->data + ggml_v1_nbytes(w));
    input.insert(input.end(), (const uint8_t *) av.data(), (const uint8_t *) (av.data() + av.size()));
    const std::vector<uint8_t> out = run_python(script, input.data(), input.size());
    const size_t n_out = (size_t) c.M * c.N;
    // A lower bound rather than equality, because the script appends the quantized activations
    // after the product for 4-bit types. It also keeps the memcpy below inside out.
    ASSERT_GE(out.size(), n_out * sizeof(float));
    std::vector<float> want(n_out);
    memcpy(want.data(), out.data(), n_out * sizeof(float));

    const bool quantized = c.type == GGML_V1_TYPE_Q4_0 || c.type == GGML_V1_TYPE_Q4_1;
    if (quantized) {
        // the activations' 4-bit rows, byte for byte
        const size_t row_bytes = (size_t) c.K / 32 * ggml_v1_type_size(c.type);
        // With K = 96, M = 11 and N = 5 the output is 55 floats, or 220 bytes, followed by 5 rows
        // of 3 blocks each.
        ASSERT_EQ(out.size(), n_out * sizeof(float) + row_bytes * c.N);
        std::vector<uint8_t> got(row_bytes);
        for (int r = 0; r < c.N; ++r) {
            if (c.type == GGML_V1_TYPE_Q4_0) {
                ggml_v1::quantize_row_q4_0(av.data() + (size_t) r * c.K, got.data(), c.K);
            } else {
                ggml_v1::quantize_row_q4_1(av.data() + (size_t) r * c.K, got.data(), c.K);
            }
            EXPECT_EQ(0, memcmp(got.data(), out.data() + n_out * sizeof(float) + r * row_bytes, row_bytes)) << r;
        }
    }

    // Activations, product and graph are made anew for each count, so a result left by an earlier
    // run cannot pass for this one. In the 4-bit cases neither 11 rows nor 5 columns divide evenly
    // by 3 or 8.
    for (int n_threads : { 1, 3, 8 }) {
        ggml_v1_tensor * a = v1_f32(ctx, { c.K, c.N }, av);
        ggml_v1_tensor * y = ggml_v1_mul_mat(ctx, w, a);
        ggml_v1_cgraph gf = ggml_v1_build_forward(y);
        gf.n_threads = n_threads;
        ggml_v1_graph_compute(ctx, &gf);
        for (size_t i = 0; i < n_out; ++i) {
            const float got = ((const float *) y->data)[i];
            // The tolerance grows with sqrt(K) because rounding errors build up over the K
            // products of one element. For K = 70 and an expected 0 it is about 8.4e-4, and for an
            // expected 9 ten times that.
            EXPECT_NEAR(got, want[i], 1e-4 * (1.0 + fabs(want[i])) * sqrt((double) c.K))
                << "type " << c.type << " threads " << n_threads << " [" << i << "]";
        }
    }
}

// 70 is 2 * 32 + 6, so the float and half rows do not end on a multiple of 32, while the 4-bit
// rows have to.
INSTANTIATE_TEST_SUITE_P(Types, V1MulMat,
                         testing::Values(mm_case{ GGML_V1_TYPE_F32, 70, 9, 4 }, mm_case{ GGML_V1_TYPE_F16, 70, 9, 4 },
                                         mm_case{ GGML_V1_TYPE_Q4_0, 96, 11, 5 },
                                         mm_case{ GGML_V1_TYPE_Q4_1, 96, 11, 5 }));

// Small integers keep every partial exact, in half precision too, so the
// transposed path must give the direct product.
TEST(V1MulMat, TransposedWeightsGiveTheDirectProduct) {
    v1_context ctx(16 << 20);
    const int K = 40, M = 64, N = 3;
    for (ggml_v1_type type : { GGML_V1_TYPE_F32, GGML_V1_TYPE_F16 }) {
        std::vector<float> wv((size_t) K * M), av((size_t) K * N);
        // Weights run from -5 to 5 and activations from -2 to 2, so a sum of 40 products stays
        // within 400, well below 2048, up to which half precision holds every integer. The cast to
        // int comes before the subtraction because i is unsigned: i = 0 must give -5, not a
        // wrapped huge value.
        for (size_t i = 0; i < wv.size(); ++i) wv[i] = (float) ((int) (i * 7 % 11) - 5);
        for (size_t i = 0; i < av.size(); ++i) av[i] = (float) ((int) (i * 3 % 5) - 2);
        // direct: {K, M}; transposed: a contiguous {M, K} seen through transpose
        ggml_v1_tensor * wd = ggml_v1_new_tensor_2d(ctx, type, K, M);
        ggml_v1_tensor * wt = ggml_v1_new_tensor_2d(ctx, type, M, K);
        for (int m = 0; m < M; ++m) {
            for (int k = 0; k < K; ++k) {
                // The same value goes to both layouts. For k = 1 and m = 2 that is index 2 * 40 +
                // 1 = 81 in wd and 1 * 64 + 2 = 66 in wt.
                const float v = wv[(size_t) m * K + k];
                if (type == GGML_V1_TYPE_F32) {
                    ((float *) wd->data)[m * K + k] = v;
                    ((float *) wt->data)[k * M + m] = v;
                } else {
                    ((ggml_v1_fp16_t *) wd->data)[m * K + k] = ggml_v1_fp32_to_fp16(v);
                    ((ggml_v1_fp16_t *) wt->data)[k * M + m] = ggml_v1_fp32_to_fp16(v);
                }
            }
        }
        ggml_v1_tensor * a  = v1_f32(ctx, { K, N }, av);
        ggml_v1_tensor * yd = ggml_v1_mul_mat(ctx, wd, a);
        ggml_v1_tensor * tr = ggml_v1_transpose(ctx, wt);
        // The transpose must be a view with swapped strides: for F32 the steps of 4 and 256 bytes
        // become 256 and 4. A rearranged copy would not exercise the transposed path.
        ASSERT_LT(tr->nb[1], tr->nb[0]);
        for (int n_threads : { 1, 4 }) {
            ggml_v1_tensor * yt = ggml_v1_mul_mat(ctx, tr, a);
            ggml_v1_cgraph gf = ggml_v1_build_forward(yd);
            // Both products join one graph, so a single compute fills yd and yt before they are
            // compared.
            ggml_v1_build_forward_expand(&gf, yt);
            gf.n_threads = n_threads;
            ggml_v1_graph_compute(ctx, &gf);
            // one partial per task, padded by 16 elements
            EXPECT_EQ(gf.work_size >= ggml_v1_nbytes(yt) * n_threads, true);
            for (int i = 0; i < M * N; ++i) {
                // Exact results are whole numbers, so this tolerance amounts to equality.
                EXPECT_NEAR(((float *) yt->data)[i], ((float *) yd->data)[i], 1e-6) << type << " " << i;
            }
        }
    }
}

// 4-bit weights seen through a transpose: each task multiply-adds whole
// 4-bit rows into its partial, FINALIZE sums the partials.
TEST(V1MulMat, TransposedFourBitWeightsMatchNumpy) {
    const std::string script = oracle_script();
    LANTERN_ASSERT_ORACLE(!script.empty(), k_oracle_path);
    const int K = 12, M = 64, N = 3; // K rows of M values, read as a {K, M} matrix transposed
    for (ggml_v1_type type : { GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1 }) {
        v1_context ctx(16 << 20);
        // Quantization runs along the stored rows of M = 64 values, two blocks each, so here M has
        // to be a multiple of 32 and K = 12 does not.
        ggml_v1_tensor * wt = ggml_v1_new_tensor_2d(ctx, type, M, K);
        const std::vector<float> wv = v1_random((size_t) M * K, 500 + type);
        for (int r = 0; r < K; ++r) {
            char * row = (char *) wt->data + (size_t) r * wt->nb[1];
            if (type == GGML_V1_TYPE_Q4_0) {
                ggml_v1::quantize_row_q4_0(wv.data() + (size_t) r * M, row, M);
            } else {
                ggml_v1::quantize_row_q4_1(wv.data() + (size_t) r * M, row, M);
            }
        }
        const std::vector<float> av = v1_random((size_t) K * N, 600 + type);
        std::vector<uint8_t> input;
        // The stored shape is sent, row length M first and then K, with the last field set to 1
        // for the transposed reading.
        const int32_t head[5] = { (int32_t) type, M, K, N, 1 };
        input.insert(input.end(), (const uint8_t *) head, (const uint8_t *) (head + 5));
        input.insert(input.end(), (const uint8_t *) wt->data, (const uint8_t *) wt->data + ggml_v1_nbytes(wt));
        input.insert(input.end(), (const uint8_t *) av.data(), (const uint8_t *) (av.data() + av.size()));
        const std::vector<float> want = run_python_as<float>(script, input.data(), input.size());
        // Equality holds here because only the product is expected back, 64 * 3 = 192 floats.
        ASSERT_EQ(want.size(), (size_t) M * N);

        ggml_v1_tensor * tr = ggml_v1_transpose(ctx, wt);
        ASSERT_LT(tr->nb[1], tr->nb[0]);
        for (int n_threads : { 1, 3, 8 }) {
            ggml_v1_tensor * a = v1_f32(ctx, { K, N }, av);
            ggml_v1_tensor * y = ggml_v1_mul_mat(ctx, tr, a);
            ggml_v1_cgraph gf = ggml_v1_build_forward(y);
            gf.n_threads = n_threads;
            ggml_v1_graph_compute(ctx, &gf);
            for (int i = 0; i < M * N; ++i) {
                EXPECT_NEAR(((float *) y->data)[i], want[i], 1e-4 * (1.0 + fabs(want[i])))
                    << type << " threads " << n_threads << " [" << i << "]";
            }
        }
    }
}

// The AVX2 4-bit dots give their scalar twins' bits.
TEST(V1MulMat, FourBitDotsEqualTheirScalarTwins) {
    for (ggml_v1_type type : { GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1 }) {
        for (int n : { 32, 64, 256, 4096 }) {
            // y is drawn from a lopsided range, mostly negative, so the two operands' blocks
            // differ in scale and offset.
            const std::vector<float> x = v1_random(n, 700 + n), y = v1_random(n, 800 + n, -10.0f, 0.5f);
            std::vector<uint8_t> qx((size_t) n / 32 * ggml_v1_type_size(type)), qy(qx.size());
            float s = 0.0f, r = 0.0f;
            if (type == GGML_V1_TYPE_Q4_0) {
                ggml_v1::quantize_row_q4_0(x.data(), qx.data(), n);
                ggml_v1::quantize_row_q4_0(y.data(), qy.data(), n);
                ggml_v1::vec_dot_q4_0(n, &s, qx.data(), qy.data());
                ggml_v1::vec_dot_q4_0_ref(n, &r, qx.data(), qy.data());
            } else {
                ggml_v1::quantize_row_q4_1(x.data(), qx.data(), n);
                ggml_v1::quantize_row_q4_1(y.data(), qy.data(), n);
                ggml_v1::vec_dot_q4_1(n, &s, qx.data(), qy.data());
                ggml_v1::vec_dot_q4_1_ref(n, &r, qx.data(), qy.data());
            }
            EXPECT_EQ(s, r) << type << " n " << n;
            // Both sums start at 0, so two dots that wrote nothing would still compare equal; this
            // rules that out.
            EXPECT_NE(s, 0.0f);
        }
    }
}

TEST(V1MulMat, ExecutorWorkExample) {
    v1_context ctx(1 << 20);
    ggml_v1_tensor * a = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, 64, 10);
    ggml_v1_tensor * b = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 64, 7);
    // The data is zeroed so that the compute never reads uninitialized memory; the test looks only
    // at the buffer.
    memset(a->data, 0, ggml_v1_nbytes(a));
    memset(b->data, 0, ggml_v1_nbytes(b));
    ggml_v1_cgraph gf = ggml_v1_build_forward(ggml_v1_mul_mat(ctx, a, b));
    gf.n_threads = 4;
    ggml_v1_graph_compute(ctx, &gf);
    ASSERT_NE(gf.work, nullptr);
    // 896 is the 64 * 7 activations at 2 bytes each, as halves. The I8 type makes ne[0] a count of
    // bytes, hence 1088 below.
    EXPECT_EQ(gf.work_size, 896u + 192u);
    EXPECT_EQ(gf.work->type, GGML_V1_TYPE_I8);
    EXPECT_EQ(gf.work->ne[0], 1088);
    ggml_v1_tensor * work = gf.work;
    ggml_v1_graph_compute(ctx, &gf);
    // A second compute of the same graph has to keep the buffer it already has instead of
    // allocating another.
    EXPECT_EQ(gf.work, work);
}

TEST(V1MulMat, VectorDotEqualsItsScalarTwin) {
    // The lengths cover an empty input, one shorter than 32, exact multiples of 32 and remainders
    // of 1, 31 and 2. Equality is exact, so both versions must round alike.
    for (int n : { 0, 7, 32, 33, 64, 95, 130 }) {
        const std::vector<float> x = v1_random(n, 300 + n), y = v1_random(n, 400 + n);
        float s = 0.0f;
        ggml_v1::vec_dot_f32(n, &s, x.data(), y.data());
        EXPECT_EQ(s, ggml_v1::vec_dot_f32_ref(n, x.data(), y.data())) << n;
    }
}

} // namespace
