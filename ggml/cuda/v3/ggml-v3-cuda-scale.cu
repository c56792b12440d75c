// SCALE and CLAMP of the third-generation offload: F32 values times the
// node's factor, and limited to its [min, max] as the v3 CPU limits them
// (the upper bound first: NaN becomes max), on the CUDA backend's kernels;
// each launch is checked at once.

#include "ggml-v3-cuda-common.cuh"
#include "ggml-v3-cuda-params.cuh"

#include "ggml-cuda-kernels.cuh"

namespace ggml_v3_cuda {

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
    ggml_cuda::clamp_f32_cuda(src0_dd, dst_dd, ggml_v3_cuda_param_f32(dst, 0), ggml_v3_cuda_param_f32(dst, 1),
                              (int) ggml_v3_nelements(src0), true, main_stream);
    CUDA_CHECK_V3(cudaGetLastError());
}

} // namespace ggml_v3_cuda
