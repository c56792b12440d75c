// Both GPU twins of the second generation on a fake device: the MUL_MAT
// nodes they take give the v2 CPU's products (the same graph with the
// offload removed) and numpy's product of the weights' real values, for
// every weight type of each layout (q4_2 and q4_3 in the shuffled one), rows
// of 96 values (an odd multiple of 32, so the vector kernel's last step is
// half a row), weights placed on the GPU, more slices than streams and
// events, strided activations; and the path each product took, from the
// fake's call log.

#include "cuda-fake-control.h"
#include "cuda-v2-fixture.h"
#include "ggml-v2-cuda-shuffled.h"
#include "ggml-v2-cuda.h"
#include "test-v2-matmul-util.h"
#include "test-v2-util.h"

#include "ggml-v2-offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace lantern_test;

namespace {

// Both twins started once, on one fake device, before the tests.
testing::Environment * const one_device = testing::AddGlobalTestEnvironment(new cuda_v2::OneDevice([] {
    ggml_v2_init_cublas();
    ggml_v2_init_cublas_legacy();
}));

int calls(const std::string & function, const std::string & arg_part = "") {
    const auto log = ggml_cuda_fake::call_log();
    return (int) std::count_if(log.begin(), log.end(), [&](const ggml_cuda_fake::call & c) {
        return c.function == function && c.arg.find(arg_part) != std::string::npos && c.status == 0;
    });
}

// How a product is expected to run.
enum class path_t {
    sgemm_f32, // F32 weights through cublasSgemm
    gemm_f16,  // F16 weights and halved activations through cublasGemmEx
    dequant,   // weights dequantized on the copy stream, then cublasSgemm
    dmmv,      // one column, the weights multiplied as they are dequantized
};

struct product_case {
    ggml_v2_type type;
    int unshuffled;
    int N;       // activation columns
    bool placed; // weights moved to the GPU first
    path_t path;
};

const char * path_name(path_t p) {
    switch (p) {
    case path_t::sgemm_f32:
        return "sgemm";
    case path_t::gemm_f16:
        return "gemm_f16";
    case path_t::dequant:
        return "dequant";
    case path_t::dmmv:
        return "dmmv";
    }
    return "?";
}

class V2CudaProducts : public testing::Test {
  protected:
    void SetUp() override { saved_ = GetQuantsUnshuffled(); }
    void TearDown() override {
        SetQuantsUnshuffled(saved_);
        EXPECT_EQ(ggml_cuda_fake::canary_faults(), 0);
    }

    // The product of the case's weights {K, M, B} with activations {K, N, B}
    // on the GPU, checked against the CPU and numpy.
    void check(const product_case & c, int K, int M, int B) {
        SCOPED_TRACE(std::string(ggml_v2_type_name(c.type)) + (c.unshuffled ? " unshuffled" : " shuffled") +
                     " N=" + std::to_string(c.N) + (c.placed ? " placed " : " host ") + path_name(c.path));
        SetQuantsUnshuffled(c.unshuffled);
        const std::vector<float> wv = random_values((size_t) K * M * B, 100 + (uint32_t) c.type);
        const std::vector<float> xv = random_values((size_t) K * c.N * B, 200 + (uint32_t) c.N);

        // the v2 CPU: the same graph with the offload removed
        std::vector<float> cpu;
        std::vector<float> held;
        {
            const ggml_v2::offload_ops * previous = ggml_v2::offload_register(nullptr);
            v2_context ctx(16 << 20);
            ggml_v2_tensor * w = v2_weight(ctx, c.type, K, M, B, wv, held);
            ggml_v2_tensor * y = ggml_v2_mul_mat(ctx, w, v2_f32(ctx, { K, c.N, B }, xv));
            cpu = compute(ctx, y, 4);
            ggml_v2::offload_register(previous);
        }

        v2_context ctx(16 << 20);
        ggml_v2_tensor * w = v2_weight(ctx, c.type, K, M, B, wv, held);
        if (c.placed) {
            ggml_v2_cuda_transform_tensor(w);
            ASSERT_EQ(w->backend, GGML_V2_BACKEND_GPU);
        }
        ggml_cuda_fake::clear_call_log();
        ggml_v2_tensor * x = v2_f32(ctx, { K, c.N, B }, xv);
        ggml_v2_tensor * y = ggml_v2_mul_mat(ctx, w, x);
        ASSERT_TRUE(ggml_v2_cuda_can_mul_mat(w, x, y));
        const std::vector<float> gpu = compute(ctx, y, 2);
        EXPECT_EQ(y->n_tasks, 1);

        switch (c.path) {
        case path_t::sgemm_f32:
            EXPECT_EQ(calls("cublasSgemm"), B);
            EXPECT_EQ(calls("cudaLaunchKernel"), 0);
            break;
        case path_t::gemm_f16:
            EXPECT_EQ(calls("cublasGemmEx"), B);
            EXPECT_EQ(calls("cublasSgemm"), 0);
            break;
        case path_t::dequant:
            EXPECT_EQ(calls("cublasSgemm"), B);
            EXPECT_EQ(calls("cudaLaunchKernel", "dequantize"), B);
            EXPECT_EQ(calls("cudaEventRecord"), B);
            EXPECT_EQ(calls("cudaStreamWaitEvent"), B);
            break;
        case path_t::dmmv:
            EXPECT_EQ(calls("cublasSgemm"), 0);
            EXPECT_EQ(calls("cudaLaunchKernel", "dequantize_mul_mat_vec"), B);
            break;
        }
        // weights on the GPU are read where they are
        const int weight_uploads = c.placed ? 0 : B;
        EXPECT_EQ(calls("cudaMemcpyAsync", "") + calls("cudaMemcpy2DAsync", ""),
                  weight_uploads + 2 * B); // weights, activations, results

        const oracle_t want = numpy_product(held, xv, M, c.N, K, B);
        ASSERT_EQ(want.dst.size(), gpu.size());
        ASSERT_EQ(cpu.size(), gpu.size());
        // the halved activations of the F16 path against numpy's floats
        const float exact = c.path == path_t::gemm_f16 ? 2e-3f : 1e-5f;
        for (size_t i = 0; i < gpu.size(); ++i) {
            ASSERT_NEAR(gpu[i], want.dst[i], exact * want.mag[i] + 1e-5f) << "element " << i;
            // the CPU's own rounding: its quantized dots quantize the activations too
            ASSERT_NEAR(gpu[i], cpu[i], 1e-2f * want.mag[i] + 1e-5f) << "element " << i;
        }
    }

    int saved_ = 0;
};

TEST_F(V2CudaProducts, TheUnshuffledTwinGivesTheCpuProductOfEveryType) {
    const product_case cases[] = {
        { GGML_V2_TYPE_F32, 1, 33, false, path_t::sgemm_f32 },  { GGML_V2_TYPE_F16, 1, 33, false, path_t::gemm_f16 },
        { GGML_V2_TYPE_Q4_0, 1, 33, false, path_t::dequant },   { GGML_V2_TYPE_Q4_1, 1, 33, false, path_t::dequant },
        { GGML_V2_TYPE_Q5_0, 1, 33, false, path_t::dequant },   { GGML_V2_TYPE_Q5_1, 1, 33, false, path_t::dequant },
        { GGML_V2_TYPE_Q8_0, 1, 33, false, path_t::dequant },
        // placed weights: one column runs the vector kernels over rows of 96
        { GGML_V2_TYPE_Q4_0, 1, 1, true, path_t::dmmv },        { GGML_V2_TYPE_Q4_1, 1, 1, true, path_t::dmmv },
        { GGML_V2_TYPE_Q5_0, 1, 1, true, path_t::dmmv },        { GGML_V2_TYPE_Q5_1, 1, 1, true, path_t::dmmv },
        { GGML_V2_TYPE_Q8_0, 1, 1, true, path_t::dmmv },        { GGML_V2_TYPE_F32, 1, 1, true, path_t::sgemm_f32 },
        { GGML_V2_TYPE_F16, 1, 1, true, path_t::gemm_f16 },
        // placed weights with several columns, fewer than 32
        { GGML_V2_TYPE_Q5_1, 1, 5, true, path_t::dequant },     { GGML_V2_TYPE_F16, 1, 5, true, path_t::gemm_f16 },
    };
    for (const product_case & c : cases) {
        check(c, 96, 40, 2);
    }
}

TEST_F(V2CudaProducts, TheLegacyTwinGivesTheCpuProductOfEveryTypeIncludingQ4_2AndQ4_3) {
    const product_case cases[] = {
        { GGML_V2_TYPE_F32, 0, 33, false, path_t::sgemm_f32 }, { GGML_V2_TYPE_F16, 0, 33, false, path_t::gemm_f16 },
        { GGML_V2_TYPE_Q4_0, 0, 33, false, path_t::dequant },  { GGML_V2_TYPE_Q4_1, 0, 33, false, path_t::dequant },
        { GGML_V2_TYPE_Q4_2, 0, 33, false, path_t::dequant },  { GGML_V2_TYPE_Q4_3, 0, 33, false, path_t::dequant },
        { GGML_V2_TYPE_Q5_0, 0, 33, false, path_t::dequant },  { GGML_V2_TYPE_Q5_1, 0, 33, false, path_t::dequant },
        { GGML_V2_TYPE_Q8_0, 0, 33, false, path_t::dequant },
    };
    for (const product_case & c : cases) {
        check(c, 96, 40, 2);
    }
}

// 66 slices: main and copy streams wrap after 8, events after 64.
TEST_F(V2CudaProducts, MoreSlicesThanStreamsAndEvents) {
    check({ GGML_V2_TYPE_Q4_1, 1, 32, false, path_t::dequant }, 32, 32, 66);
    check({ GGML_V2_TYPE_Q4_3, 0, 32, false, path_t::dequant }, 32, 32, 66);
}

// Activations stored transposed (elements apart; F32 and F16 weights) and as
// a view of wider rows (rows apart): the uploads follow the strides, and the
// F16 path's host conversion gathers element by element or row by row.
TEST_F(V2CudaProducts, StridedActivationsAreReadThroughTheirStrides) {
    const int K = 64, M = 32, N = 32, wide = 80;
    for (int unshuffled : { 1, 0 }) {
        SetQuantsUnshuffled(unshuffled);
        for (ggml_v2_type type : { GGML_V2_TYPE_F32, GGML_V2_TYPE_F16, GGML_V2_TYPE_Q8_0 }) {
            for (bool transposed : { true, false }) {
                if (transposed && type == GGML_V2_TYPE_Q8_0) {
                    continue; // the v2 library's quantized products need packed activation rows
                }
                SCOPED_TRACE(std::string(ggml_v2_type_name(type)) + (transposed ? " transposed" : " row view") +
                             (unshuffled ? " unshuffled" : " shuffled"));
                const std::vector<float> wv = random_values((size_t) K * M, 71);
                const std::vector<float> stored = random_values((size_t) wide * N, 72);
                std::vector<float> xv((size_t) K * N); // x[n][k]
                for (int n = 0; n < N; n++) {
                    for (int k = 0; k < K; k++) {
                        xv[(size_t) n * K + k] =
                            transposed ? stored[(size_t) k * N + n] : stored[(size_t) n * wide + k];
                    }
                }
                v2_context ctx(8 << 20);
                std::vector<float> held;
                ggml_v2_tensor * w = v2_weight(ctx, type, K, M, 1, wv, held);
                ggml_v2_tensor * x = nullptr;
                if (transposed) {
                    x = ggml_v2_transpose(ctx, v2_f32(ctx, { N, K }, stored));
                    ASSERT_EQ(x->nb[0], N * sizeof(float));
                } else {
                    x = ggml_v2_view_2d(ctx, v2_f32(ctx, { wide, N }, stored), K, N, wide * sizeof(float), 0);
                    ASSERT_EQ(x->nb[1], wide * sizeof(float));
                }
                ggml_v2_tensor * y = ggml_v2_mul_mat(ctx, w, x);
                ASSERT_TRUE(ggml_v2_cuda_can_mul_mat(w, x, y));
                ggml_cuda_fake::clear_call_log();
                const std::vector<float> got = compute(ctx, y, 2);
                EXPECT_GE(calls("cublasSgemm") + calls("cublasGemmEx"), 1);
                const oracle_t want = numpy_product(held, xv, M, N, K, 1);
                ASSERT_EQ(want.dst.size(), got.size());
                for (size_t i = 0; i < got.size(); i++) {
                    ASSERT_NEAR(got[i], want.dst[i], 2e-3f * want.mag[i] + 1e-5f) << "element " << i;
                }
            }
        }
    }
}

// Products with fewer than 32 columns, rows or values per row and host
// weights, and weights the twin cannot convert, stay on the CPU.
TEST_F(V2CudaProducts, SmallProductsAndTypesWithoutConvertersStayOnTheCpu) {
    struct refusal {
        ggml_v2_type type;
        int unshuffled, K, M, N;
    };
    const refusal cases[] = {
        { GGML_V2_TYPE_Q4_0, 1, 32, 32, 31 }, { GGML_V2_TYPE_Q4_0, 1, 32, 31, 32 }, { GGML_V2_TYPE_F32, 0, 16, 64, 64 },
        { GGML_V2_TYPE_F16, 0, 64, 64, 1 },   { GGML_V2_TYPE_Q8_1, 1, 64, 64, 64 },
        { GGML_V2_TYPE_Q8_1, 0, 64, 64, 64 },
    };
    for (const refusal & r : cases) {
        SCOPED_TRACE(std::string(ggml_v2_type_name(r.type)) + " " + std::to_string(r.K) + "x" + std::to_string(r.M) +
                     "x" + std::to_string(r.N));
        SetQuantsUnshuffled(r.unshuffled);
        v2_context ctx(4 << 20);
        ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, r.type, r.K, r.M);
        ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, r.K, r.N);
        ggml_v2_tensor * y = ggml_v2_mul_mat(ctx, w, x);
        EXPECT_FALSE(ggml_v2_cuda_can_mul_mat(w, x, y));
    }
    // and a refused product is computed by the CPU's tasks
    SetQuantsUnshuffled(1);
    const int K = 64, M = 8, N = 3;
    const std::vector<float> wv = random_values((size_t) K * M, 81), xv = random_values((size_t) K * N, 82);
    v2_context ctx(4 << 20);
    std::vector<float> held;
    ggml_v2_tensor * w = v2_weight(ctx, GGML_V2_TYPE_Q4_0, K, M, 1, wv, held);
    ggml_v2_tensor * y = ggml_v2_mul_mat(ctx, w, v2_f32(ctx, { K, N }, xv));
    ggml_cuda_fake::clear_call_log();
    compute(ctx, y, 4);
    EXPECT_EQ(y->n_tasks, 4);
    EXPECT_TRUE(ggml_cuda_fake::call_log().empty());
}

} // namespace
