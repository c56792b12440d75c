// ARANGE: start + i * step.

#include "ggml-cuda-ops.cuh"

#include <cmath>
#include <cstring>

namespace ggml_cuda {

namespace {

constexpr int CUDA_ARANGE_BLOCK_SIZE = 256;

__global__ void arange_f32(float * dst, const int ne0, const float start, const float step) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= ne0) {
        return;
    }
    dst[i] = fmaf((float) i, step, start);
}

} // namespace

int64_t ggml_cuda_arange_steps(float start, float stop, float step) {
    return (int64_t) ceilf((stop - start) / step);
}

void ggml_cuda_op_arange(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    GGML_ASSERT(dst->type == GGML_TYPE_F32);

    float start, stop, step;
    memcpy(&start, (const float *) dst->op_params + 0, sizeof(float));
    memcpy(&stop, (const float *) dst->op_params + 1, sizeof(float));
    memcpy(&step, (const float *) dst->op_params + 2, sizeof(float));

    const int64_t steps = ggml_cuda_arange_steps(start, stop, step);
    GGML_ASSERT(ggml_nelements(dst) == steps);

    const int ne0 = (int) dst->ne[0];
    const int num_blocks = (ne0 + CUDA_ARANGE_BLOCK_SIZE - 1) / CUDA_ARANGE_BLOCK_SIZE;
    GGML_CUDA_LAUNCH(arange_f32, num_blocks, CUDA_ARANGE_BLOCK_SIZE, 0, ctx.stream(), (float *) dst->data, ne0, start,
                     step);
}

} // namespace ggml_cuda
