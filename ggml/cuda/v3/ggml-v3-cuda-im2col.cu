// IM2COL of the third-generation offload (its result is always F16), on
// the CUDA backend's kernel: each result row, one output position of one
// image, holds the IC x KH x KW kernel taps with zeros outside the image.
// Every image of a batch is written, each from its own input.

#include "ggml-v3-cuda-common.cuh"
#include "ggml-v3-cuda-params.cuh"

#include "ggml-cuda-kernels.cuh"

namespace ggml_v3_cuda {

GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_im2col) {
    (void) src0_dd;
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F16);
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F16);
    int64_t batch;
    const struct ggml_v3_tensor l1 = ggml_v3_cuda_launch_layout(src1);
    const ggml_cuda::im2col_params p = ggml_cuda::im2col_params_of(src0, &l1, dst, &batch);
    ggml_cuda::im2col_f16_cuda(src1_dd, (half *) dst_dd, p, batch, main_stream);
}

} // namespace ggml_v3_cuda
