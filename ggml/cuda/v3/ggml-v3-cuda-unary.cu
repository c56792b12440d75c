// SQR, LEAKY_RELU and the activations TANH, RELU, GELU, GELU_QUICK and SILU
// of the third-generation offload: k F32 values in, k out, on the CUDA
// backend's kernels (256 threads a block); RELU on a kernel of its own, as
// the v3 CPU computes it.

#include "ggml-v3-cuda-common.cuh"
#include "ggml-v3-cuda-params.cuh"

#include "ggml-cuda-kernels.cuh"

namespace ggml_v3_cuda {

namespace {

constexpr int CUDA_RELU_BLOCK_SIZE = 256;

// Only the values below 0 become 0: NaN and -0 pass, as on the v3 CPU.
__global__ void relu_f32(const float * x, float * dst, const int k) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    dst[i] = x[i] < 0.0f ? 0.0f : x[i];
}

// The operand types every launcher here checks, and the element count.
int unary_count(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * dst) {
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    return (int) ggml_v3_nelements(src0);
}

} // namespace

#define GGML_V3_CUDA_UNARY(op)                                                                              \
    GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_##op) {                                                   \
        (void) src1;                                                                                        \
        (void) src1_dd;                                                                                     \
        ggml_cuda::op##_f32_cuda(src0_dd, dst_dd, unary_count(src0, dst), main_stream);                     \
    }

GGML_V3_CUDA_UNARY(sqr)
GGML_V3_CUDA_UNARY(tanh)
GGML_V3_CUDA_UNARY(gelu)
GGML_V3_CUDA_UNARY(gelu_quick)
GGML_V3_CUDA_UNARY(silu)

GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_relu) {
    (void) src1;
    (void) src1_dd;
    const int k = unary_count(src0, dst);
    const int num_blocks = (k + CUDA_RELU_BLOCK_SIZE - 1) / CUDA_RELU_BLOCK_SIZE;
    GGML_CUDA_LAUNCH(relu_f32, num_blocks, CUDA_RELU_BLOCK_SIZE, 0, main_stream, src0_dd, dst_dd, k);
}

GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_leaky_relu) {
    (void) src1;
    (void) src1_dd;
    const int k = unary_count(src0, dst);
    ggml_cuda::leaky_relu_f32_cuda(src0_dd, dst_dd, k, ggml_v3_cuda_param_f32(dst, 0), main_stream);
}

} // namespace ggml_v3_cuda
