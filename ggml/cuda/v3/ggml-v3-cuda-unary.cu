// SQR, LEAKY_RELU and the activations TANH, RELU, GELU, GELU_QUICK and SILU
// of the third-generation offload: k F32 values in, k out, on the CUDA
// backend's kernels (256 threads a block); RELU in this generation's form,
// which keeps NaN and -0 as the v3 CPU does.

#include "ggml-v3-cuda-common.cuh"
#include "ggml-v3-cuda-params.cuh"

#include "ggml-cuda-kernels.cuh"

namespace ggml_v3_cuda {

namespace {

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
    ggml_cuda::relu_f32_cuda(src0_dd, dst_dd, unary_count(src0, dst), true, main_stream);
}

GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_leaky_relu) {
    (void) src1;
    (void) src1_dd;
    const int k = unary_count(src0, dst);
    ggml_cuda::leaky_relu_f32_cuda(src0_dd, dst_dd, k, ggml_v3_cuda_param_f32(dst, 0), main_stream);
}

} // namespace ggml_v3_cuda
