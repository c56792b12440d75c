// SCALE and CLAMP of the third-generation offload: F32 values times the
// node's factor, on the CUDA backend's kernel, and limited to the node's
// [min, max] as the v3 CPU limits them, on a kernel of its own; each launch
// is checked at once.

#include "ggml-v3-cuda-common.cuh"
#include "ggml-v3-cuda-params.cuh"

#include "ggml-cuda-kernels.cuh"

namespace ggml_v3_cuda {

namespace {

constexpr int CUDA_CLAMP_BLOCK_SIZE = 256;

// The upper bound first, then the lower, as on the v3 CPU: NaN becomes max,
// and with min above max every value becomes min.
__global__ void clamp_f32(const float * x, float * dst, const float min, const float max, const int k) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    const float m = x[i] < max ? x[i] : max;
    dst[i] = m > min ? m : min;
}

} // namespace

void ggml_v3_cuda_op_scale(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                           struct ggml_v3_tensor * dst, const float * src0_dd, const float * src1_dd, float * dst_dd,
                           const cudaStream_t & main_stream) {
    (void) src1;
    (void) src1_dd;
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    ggml_cuda::scale_f32_cuda(src0_dd, dst_dd, ggml_v3_cuda_param_f32(dst, 0), (int) ggml_v3_nelements(src0), main_stream);
    CUDA_CHECK_V3(cudaGetLastError());
}

void ggml_v3_cuda_op_clamp(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                           struct ggml_v3_tensor * dst, const float * src0_dd, const float * src1_dd, float * dst_dd,
                           const cudaStream_t & main_stream) {
    (void) src1;
    (void) src1_dd;
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    const int k = (int) ggml_v3_nelements(src0);
    const int num_blocks = (k + CUDA_CLAMP_BLOCK_SIZE - 1) / CUDA_CLAMP_BLOCK_SIZE;
    GGML_CUDA_LAUNCH(clamp_f32, num_blocks, CUDA_CLAMP_BLOCK_SIZE, 0, main_stream, src0_dd, dst_dd,
                     ggml_v3_cuda_param_f32(dst, 0), ggml_v3_cuda_param_f32(dst, 1), k);
    CUDA_CHECK_V3(cudaGetLastError());
}

} // namespace ggml_v3_cuda
