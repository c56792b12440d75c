// SCALE: each value times a constant.

#include "ggml-cuda-ops.cuh"
#include "ggml-cuda-kernels.cuh"
#include "ggml-cuda-check.cuh"

#include <cstring>

namespace ggml_cuda {

namespace {

constexpr int CUDA_SCALE_BLOCK_SIZE = 256;

__global__ void scale_f32(const float * x, float * dst, const float scale, const int k) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    dst[i] = scale * x[i];
}

} // namespace

void scale_f32_cuda(const float * x, float * dst, const float scale, const int k, cudaStream_t stream) {
    const int num_blocks = (k + CUDA_SCALE_BLOCK_SIZE - 1) / CUDA_SCALE_BLOCK_SIZE;
    GGML_CUDA_LAUNCH(scale_f32, num_blocks, CUDA_SCALE_BLOCK_SIZE, 0, stream, x, dst, scale, k);
}

void ggml_cuda_op_scale(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);

    float scale;
    memcpy(&scale, dst->op_params, sizeof(float));

    scale_f32_cuda((const float *) src0->data, (float *) dst->data, scale, (int) ggml_nelements(src0), ctx.stream());
    CUDA_CHECK(cudaGetLastError());
}

} // namespace ggml_cuda
