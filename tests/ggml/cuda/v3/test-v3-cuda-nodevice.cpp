// The CUDA build on a machine without a device: the third-generation
// offload starts silently, reports no offload, and declines every node, so
// the v3 library computes on the CPU.

#include "ggml-v3-cuda-common.cuh"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(V3CudaNoDevice, SilentStartAndNoOffload) {
    testing::internal::CaptureStderr();
    struct ggml_v3_context * ctx = ggml_v3_init({ size_t(1) << 20, nullptr, false });
    ASSERT_NE(ctx, nullptr);
    ggml_v3_init_cublas();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(ggml_v3_cublas_loaded());
    EXPECT_EQ(ggml_v3_cuda_get_device_count(), 0);
    char name[16] = "x";
    ggml_v3_cuda_get_device_description(0, name, sizeof(name));
    EXPECT_STREQ(name, "");
    // the build has the offload, whether or not a device is there
    EXPECT_EQ(ggml_v3_cpu_has_cublas(), 1);
    EXPECT_EQ(ggml_v3_cpu_has_blas(), 1);
    EXPECT_EQ(ggml_v3_cpu_has_gpublas(), 1);

    // placement and configuration change nothing and stop nothing
    const float shares[2] = { 1, 1 };
    ggml_v3_cuda_set_tensor_split(shares);
    ggml_v3_cuda_set_scratch_size(1 << 20);
    struct ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 64);
    struct ggml_v3_tensor * b = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 64);
    for (int i = 0; i < 64 * 64; ++i) {
        ((float *) a->data)[i] = 1.0f;
        ((float *) b->data)[i] = 2.0f;
    }
    struct ggml_v3_tensor * p = ggml_v3_mul_mat(ctx, a, b);
    EXPECT_FALSE(ggml_v3_cuda_can_mul_mat(a, b, p));
    ggml_v3_compute_params params = { GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr };
    EXPECT_FALSE(ggml_v3_cuda_compute_forward(&params, p));

    // the graph computes on the CPU
    struct ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx);
    ggml_v3_build_forward_expand(gf, p);
    ggml_v3_graph_compute_with_ctx(ctx, gf, 2);
    EXPECT_EQ(((float *) p->data)[0], 128.0f);
    EXPECT_EQ(((float *) p->data)[64 * 64 - 1], 128.0f);
    ggml_v3_free(ctx);
}

} // namespace
