// The CUDA build on this machine without a device or driver: second-
// generation contexts of either layout are made without the process
// ending, each twin's failed start says so once, and the products the
// twins would take run on the CPU's tasks with the CPU's results (numpy's
// product of the weights' real values).

#include "ggml-v2-cuda.h"
#include "test-v2-matmul-util.h"
#include "test-v2-util.h"

#include "ggml-v2.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using namespace lantern_test;

namespace {

TEST(V2CudaNoDevice, BothLayoutsComputeOnTheCpu) {
    EXPECT_EQ(ggml_v2_cpu_has_cublas(), 1);
    const int K = 64, M = 64, N = 48;
    const std::vector<float> wv = random_values((size_t) K * M, 11), xv = random_values((size_t) K * N, 12);
    for (int unshuffled : { 1, 0 }) {
        SCOPED_TRACE(unshuffled ? "unshuffled" : "shuffled");
        SetQuantsUnshuffled(unshuffled);
        testing::internal::CaptureStderr();
        {
            v2_context first(1 << 20);
            ASSERT_NE(first.ctx, nullptr);
        }
        v2_context ctx(8 << 20);
        ASSERT_NE(ctx.ctx, nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string unit = unshuffled ? "otherarch/ggml_v2-cuda" : "otherarch/ggml_v2-cuda-legacy";
        EXPECT_TRUE(std::regex_match(err, std::regex("CUDA error [0-9]+ at " + unit + ":[0-9]+: [^\n]+\n"))) << err;

        std::vector<float> held;
        ggml_v2_tensor * w = v2_weight(ctx, GGML_V2_TYPE_Q4_0, K, M, 1, wv, held);
        ggml_v2_cuda_transform_tensor(w);
        EXPECT_EQ(w->backend, GGML_V2_BACKEND_CPU);
        ggml_v2_tensor * x = v2_f32(ctx, { K, N }, xv);
        ggml_v2_tensor * y = ggml_v2_mul_mat(ctx, w, x);
        EXPECT_FALSE(ggml_v2_cuda_can_mul_mat(w, x, y));
        const std::vector<float> got = compute(ctx, y, 3);
        EXPECT_EQ(y->n_tasks, 3);
        const oracle_t want = numpy_product(held, xv, M, N, K, 1);
        ASSERT_EQ(want.dst.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_NEAR(got[i], want.dst[i], 1e-2f * want.mag[i] + 1e-5f) << "element " << i;
        }
    }
    EXPECT_EQ(ggml_v2_cuda_host_malloc(1 << 20), nullptr);
}

} // namespace
