// The second generation's matrix product: every weight type in both nibble
// layouts on 1, 3 and 8 threads against numpy on the dequantized weights
// (and bitwise the same for every thread count), also as a matrix-vector
// product, strided activations, the
// hand-off of the whole product to the GPU offload (through a fake), and
// the refusals of weights without routines and of mismatched operands.

#include "test-oracle.h"
#include "test-v2-matmul-util.h"
#include "test-v2-util.h"

#include "ggml-v2-graph.h"
#include "ggml-v2-kernels.h"
#include "ggml-v2-quants.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace lantern_test;

namespace {

// One weight type under one nibble layout. `unshuffled` goes straight into SetQuantsUnshuffled,
// and a failure trace shows 1 as "new" and 0 as "legacy".
struct mm_case_t {
    ggml_v2_type type;
    int          unshuffled;
    float        tolerance; // of the magnitude sum: the activation's conversion
};

// F32 and F16 appear once because v2_weight fills them without the active quantizer. Q4_2 is
// listed under 0 alone: with 1 the kernel stops on it, as the last test checks.
const mm_case_t k_cases[] = {
    { GGML_V2_TYPE_F32, 1, 1e-6f },  { GGML_V2_TYPE_F16, 1, 1e-3f },  { GGML_V2_TYPE_Q4_0, 1, 1e-2f },
    { GGML_V2_TYPE_Q4_1, 1, 1e-2f }, { GGML_V2_TYPE_Q5_0, 1, 1e-2f }, { GGML_V2_TYPE_Q5_1, 1, 1e-2f },
    { GGML_V2_TYPE_Q8_0, 1, 1e-2f }, { GGML_V2_TYPE_Q4_0, 0, 1e-2f }, { GGML_V2_TYPE_Q4_1, 0, 1e-2f },
    { GGML_V2_TYPE_Q4_2, 0, 1e-2f }, { GGML_V2_TYPE_Q4_3, 0, 1e-2f }, { GGML_V2_TYPE_Q5_0, 0, 1e-2f },
    { GGML_V2_TYPE_Q5_1, 0, 1e-2f }, { GGML_V2_TYPE_Q8_0, 0, 1e-2f },
};

// The nibble layout is a global setting that the tests here change, so the fixture saves it before
// each test and puts it back afterwards. TearDown also runs when an ASSERT leaves the test body
// early.
class V2MulMat : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = GetQuantsUnshuffled(); }
    void TearDown() override { SetQuantsUnshuffled(saved_); }
    int saved_ = 0;
};

// 11 rows in 2 planes against 3 columns, and a matrix-vector product of
// 300 rows, whose threads take them in chunks of 48 or more (fewer chunks
// than threads on 8).
TEST_F(V2MulMat, EveryWeightTypeInBothLayoutsMatchesNumpyOnAnyThreadCount) {
    struct shape_t {
        int K, M, N, B;
    };
    for (const shape_t sh : { shape_t{ 96, 11, 3, 2 }, shape_t{ 96, 300, 1, 1 } }) {
        const int K = sh.K, M = sh.M, N = sh.N, B = sh.B;
        SCOPED_TRACE(std::to_string(M) + " rows");
        const std::vector<float> wv = random_values((size_t) K * M * B, 41), xv = random_values((size_t) K * N * B, 42);
        for (const mm_case_t & c : k_cases) {
            SCOPED_TRACE(std::string(ggml_v2_type_name(c.type)) + (c.unshuffled ? " new" : " legacy"));
            // The layout has to be set before v2_weight, which packs the values with whichever
            // quantizer is active. The product must then run under that same layout to read the
            // nibbles correctly.
            SetQuantsUnshuffled(c.unshuffled);
            v2_context ctx(8 << 20);
            std::vector<float> held;
            ggml_v2_tensor * w = v2_weight(ctx, c.type, K, M, B, wv, held);
            ggml_v2_tensor * x = v2_f32(ctx, { K, N, B }, xv);
            ggml_v2_tensor * y = ggml_v2_mul_mat(ctx, w, x);
            ASSERT_EQ(y->ne[0], M);
            ASSERT_EQ(y->ne[1], N);
            // The reference uses `held`, the floats read back from the packed weights, rather than
            // `wv`. The loss from quantizing the weights is therefore on both sides, and the
            // tolerance need only cover the activations' conversion and the arithmetic.
            const oracle_t want = numpy_product(held, xv, M, N, K, B);
            // numpy_product returns empty vectors when the script's output has the wrong length,
            // so this check must come before want.dst and want.mag are indexed.
            ASSERT_EQ(want.dst.size(), (size_t) M * N * B);
            std::vector<float> first;
            for (int threads : { 1, 3, 8 }) {
                SCOPED_TRACE(threads);
                // a row left unwritten shows as NaN
                memset(y->data, 0xff, (size_t) M * N * B * sizeof(float));
                // The same tensor `y` is computed again for each thread count. compute returns a
                // copy, so `got` and `first` outlive the next memset of y->data.
                const std::vector<float> got = compute(ctx, y, threads);
                for (size_t i = 0; i < got.size(); i++) {
                    // The bound grows with the element's magnitude sum: for a Q4_0 element with
                    // mag 20 it is 0.01 * 20 + 1e-6 = 0.200001. The constant leaves some room when
                    // mag is near zero. A NaN fails the comparison.
                    ASSERT_NEAR(got[i], want.dst[i], c.tolerance * want.mag[i] + 1e-6f) << "element " << i;
                }
                if (first.empty()) {
                    first = got;
                } else {
                    // Compared with no tolerance against the single-thread run, so splitting the
                    // rows differently must not change how any element is summed.
                    EXPECT_EQ(got, first);
                }
            }
        }
    }
}

// The activations as a transposed view: the F16 path gathers them through
// their strides in INIT, the F32 path reads them element by element.
TEST_F(V2MulMat, StridedActivationsAreReadThroughTheirStrides) {
    const int K = 64, M = 5, N = 4;
    const std::vector<float> wv = random_values((size_t) K * M, 51), xt = random_values((size_t) K * N, 52);
    std::vector<float> xv((size_t) K * N); // x[n][k] of the transposed storage xt[k][n]
    for (int n = 0; n < N; n++) {
        for (int k = 0; k < K; k++) {
            // With n = 1 and k = 2, xv[66] takes xt[9]. This gives numpy the packed {K, N} order
            // that the kernel sees through the view.
            xv[(size_t) n * K + k] = xt[(size_t) k * N + n];
        }
    }
    // Quantized types are left out because their path insists on packed activations (nb10 ==
    // sizeof(float)), which the last test checks.
    for (ggml_v2_type type : { GGML_V2_TYPE_F32, GGML_V2_TYPE_F16 }) {
        SCOPED_TRACE(ggml_v2_type_name(type));
        v2_context ctx(4 << 20);
        std::vector<float> held;
        ggml_v2_tensor * w = v2_weight(ctx, type, K, M, 1, wv, held);
        ggml_v2_tensor * stored = v2_f32(ctx, { N, K }, xt);
        ggml_v2_tensor * x = ggml_v2_transpose(ctx, stored);
        // Neighbours along K must lie N * 4 = 16 bytes apart. With a packed tensor here the test
        // would pass without exercising the strides.
        ASSERT_EQ(x->nb[0], N * sizeof(float));
        const oracle_t want = numpy_product(held, xv, M, N, K, 1);
        ASSERT_EQ(want.dst.size(), (size_t) M * N);
        const std::vector<float> got = compute(ctx, ggml_v2_mul_mat(ctx, w, x), 3);
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_NEAR(got[i], want.dst[i], 1e-3f * want.mag[i] + 1e-6f) << "element " << i;
        }
    }
}

// A fake GPU offload that takes the products the offload's rule accepts
// and computes them on the CPU from the dequantized weights, counting calls.
struct counting_offload {
    // The offload table holds plain function pointers with no object behind them, so the counts
    // are static and the test resets them for each layout.
    static inline int calls_new = 0, calls_legacy = 0;

    static bool can_mul_mat(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst) {
        // The tested product has K = 64, M = 32 and N = 32, so both sides of dst sit exactly on
        // the lower limit; 31 columns would be refused.
        return src1->ne[0] >= 32 && dst->ne[0] >= 32 && dst->ne[1] >= 32 && src1->type == GGML_V2_TYPE_F32;
    }
    static size_t get_wsize(const ggml_v2_tensor *, const ggml_v2_tensor *, ggml_v2_tensor *) { return 0; }
    // Unpacks one weight row at a time and multiplies it with each activation column, writing row
    // m of column n to n * M + m. It covers a single plane and reads the active layout at call
    // time, so the layout must still be the one the weights were packed with.
    static void product(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst) {
        const int64_t K = src0->ne[0], M = src0->ne[1], N = src1->ne[1];
        std::vector<float> w((size_t) K);
        for (int64_t m = 0; m < M; m++) {
            ggml_v2::active_quantize_fns(src0->type).dequantize_row((const char *) src0->data + m * src0->nb[1],
                                                                    w.data(), (int) K);
            for (int64_t n = 0; n < N; n++) {
                const float * x = (const float *) ((const char *) src1->data + n * src1->nb[1]);
                // Summing in double keeps rounding well inside the tight 1e-5 bound the test
                // applies.
                double sum = 0.0;
                for (int64_t k = 0; k < K; k++) {
                    sum += (double) w[k] * x[k];
                }
                ((float *) dst->data)[n * M + m] = (float) sum;
            }
        }
    }
    static void mul_mat(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst, void * wdata,
                        size_t wsize) {
        EXPECT_EQ(wdata, nullptr); // nothing was converted for it
        EXPECT_EQ(wsize, 0u);
        calls_new++;
        product(src0, src1, dst);
    }
    static void mul_mat_legacy(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst,
                               void * wdata, size_t wsize) {
        EXPECT_EQ(wdata, nullptr);
        EXPECT_EQ(wsize, 0u);
        calls_legacy++;
        product(src0, src1, dst);
    }

    // The entries are positional, and mul_mat and mul_mat_legacy share a signature, so swapping
    // them would still compile; the two counters would reveal it. Static storage keeps the address
    // valid for as long as it is registered.
    static constexpr ggml_v2::offload_ops ops = { nullptr, nullptr,        can_mul_mat, get_wsize,
                                                  mul_mat, mul_mat_legacy, nullptr,     nullptr };
};

TEST_F(V2MulMat, TheOffloadTakesTheWholeProductAsOneTaskWithoutConversion) {
    const int K = 64, M = 32, N = 32;
    const std::vector<float> wv = random_values((size_t) K * M, 61), xv = random_values((size_t) K * N, 62);
    // The table registered before is kept so that the end of the test can register it again.
    const ggml_v2::offload_ops * previous = ggml_v2::offload_register(&counting_offload::ops);
    for (int unshuffled : { 1, 0 }) {
        SCOPED_TRACE(unshuffled);
        SetQuantsUnshuffled(unshuffled);
        counting_offload::calls_new = counting_offload::calls_legacy = 0;
        v2_context ctx(4 << 20);
        std::vector<float> held;
        ggml_v2_tensor * w = v2_weight(ctx, GGML_V2_TYPE_Q4_0, K, M, 1, wv, held);
        ggml_v2_tensor * y = ggml_v2_mul_mat(ctx, w, v2_f32(ctx, { K, N }, xv));
        ggml_v2_cgraph gf = ggml_v2_build_forward(y);
        gf.n_threads = 4;
        ggml_v2_graph_compute(ctx, &gf);
        // Four threads were requested, but the product must be planned as one task, since each
        // callback computes the whole result by itself.
        EXPECT_EQ(y->n_tasks, 1);
        EXPECT_EQ(counting_offload::calls_new, unshuffled ? 1 : 0);
        EXPECT_EQ(counting_offload::calls_legacy, unshuffled ? 0 : 1);
        const oracle_t want = numpy_product(held, xv, M, N, K, 1);
        ASSERT_EQ(want.dst.size(), (size_t) M * N);
        for (int i = 0; i < M * N; i++) {
            // A thousand times tighter than the 1e-2 used for Q4_0 on the CPU kernels, because
            // here the activations stay F32.
            EXPECT_NEAR(((float *) y->data)[i], want.dst[i], 1e-5f * want.mag[i]) << "element " << i;
        }
    }
    ggml_v2::offload_register(previous);
}

TEST_F(V2MulMat, WeightsWithoutRoutinesAndMismatchedOperandsStop) {
    v2_context ctx(1 << 20);
    const std::string prefix = "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: ";
    // The kernel is called directly in its INIT phase, with no graph around it. Zeroed params also
    // mean a null work buffer of size 0 until the last case sets one.
    ggml_v2_compute_params params = {};
    params.type = GGML_V2_TASK_INIT;
    params.nth  = 1;
    ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 2);
    ggml_v2_tensor * q42 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_2, 64, 4);
    ggml_v2_tensor * dst = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 4, 2);
    SetQuantsUnshuffled(1);
    EXPECT_ASSERT_DEATH(ggml_v2::compute_forward_mul_mat(&params, q42, x, dst), prefix + "false");
    ggml_v2_tensor * q81 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q8_1, 64, 4);
    EXPECT_ASSERT_DEATH(ggml_v2::compute_forward_mul_mat(&params, q81, x, dst), prefix + "false");
    SetQuantsUnshuffled(0);
    ggml_v2_tensor * q40 = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_Q4_0, 64, 4, 2);
    // dst3 has two planes like the weights, while x has one, so the mismatch is ne02 = 2 against
    // ne12 = 1.
    ggml_v2_tensor * dst3 = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 4, 2, 2);
    EXPECT_ASSERT_DEATH(ggml_v2::compute_forward_mul_mat(&params, q40, x, dst3), prefix + "ne02 == ne12");
    ggml_v2_tensor * f16 = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F16, 64, 4, 2);
    EXPECT_ASSERT_DEATH(ggml_v2::compute_forward_mul_mat(&params, f16, x, dst3), prefix + "ne02 == ne12");
    // Transposing {2, 64} gives the expected shape {64, 2} but with nb10 = 8 bytes instead of 4,
    // so the shape is right and the stride is what gets refused.
    ggml_v2_tensor * xt = ggml_v2_transpose(ctx, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 2, 64));
    ggml_v2_tensor * q = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 64, 4);
    EXPECT_ASSERT_DEATH(ggml_v2::compute_forward_mul_mat(&params, q, xt, dst), prefix + "nb10 == sizeof\\(float\\)");
    // a work buffer smaller than the half conversion
    ggml_v2_tensor * h = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 64, 4);
    // Converting the 64 * 2 activations to halves takes 128 * 2 = 256 bytes, while 64 bytes hold
    // just 32 of them.
    params.wsize = 64;
    std::vector<uint8_t> small(64);
    params.wdata = small.data();
    EXPECT_ASSERT_DEATH(ggml_v2::compute_forward_mul_mat(&params, h, x, dst),
                        prefix + "id\\*sizeof\\(ggml_v2_fp16_t\\) <= params->wsize");
}

} // namespace
