// CLAMP: each value limited to [min, max]; NaN passes through. The third
// generation's form applies the upper bound first, as its CPU does: NaN
// becomes max, and with min above max every value becomes min.

#include "ggml-cuda-ops.cuh"
#include "ggml-cuda-kernels.cuh"
#include "ggml-cuda-check.cuh"

#include <cstring>

namespace ggml_cuda {

namespace {

constexpr int CUDA_CLAMP_BLOCK_SIZE = 256;

template <bool upper_first>
__global__ void clamp_f32(const float * x, float * dst, const float min, const float max, const int k) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    if (upper_first) {
        const float m = x[i] < max ? x[i] : max;
        dst[i] = m > min ? m : min;
    } else {
        dst[i] = x[i] < min ? min : (x[i] > max ? max : x[i]);
    }
}

} // namespace

void clamp_f32_cuda(const float * x, float * dst, const float min, const float max, const int k,
                    const bool upper_first, cudaStream_t stream) {
    const int num_blocks = (k + CUDA_CLAMP_BLOCK_SIZE - 1) / CUDA_CLAMP_BLOCK_SIZE;
    if (upper_first) {
        GGML_CUDA_LAUNCH(clamp_f32<true>, num_blocks, CUDA_CLAMP_BLOCK_SIZE, 0, stream, x, dst, min, max, k);
    } else {
        GGML_CUDA_LAUNCH(clamp_f32<false>, num_blocks, CUDA_CLAMP_BLOCK_SIZE, 0, stream, x, dst, min, max, k);
    }
}

void ggml_cuda_op_clamp(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);

    float min, max;
    memcpy(&min, dst->op_params, sizeof(float));
    memcpy(&max, (const float *) dst->op_params + 1, sizeof(float));

    clamp_f32_cuda((const float *) src0->data, (float *) dst->data, min, max, (int) ggml_nelements(src0), false,
                   ctx.stream());
    CUDA_CHECK(cudaGetLastError());
}

} // namespace ggml_cuda
