// NORM, RMS_NORM and GROUP_NORM of the third-generation offload, on the CUDA
// backend's kernels: one CUDA block per row (a warp below 1024 columns,
// else 1024 threads), and per group of channels of one batch for the group
// norm, which divides by the group's own element count as the v3 CPU does
// (also for a last group that the channel count cuts short, and for
// several batches).

#include "ggml-v3-cuda-common.cuh"
#include "ggml-v3-cuda-params.cuh"

#include "ggml-cuda-kernels.cuh"

namespace ggml_v3_cuda {

namespace {

struct row_shape {
    int ncols;
    int nrows;
    float eps;
};

row_shape row_norm_shape(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * dst) {
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    const int ncols = (int) src0->ne[0];
    GGML_V3_ASSERT(ncols % WARP_SIZE == 0);
    return { ncols, (int) ggml_v3_nrows(src0), ggml_v3_cuda_param_f32(dst, 0) };
}

} // namespace

GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_norm) {
    (void) src1;
    (void) src1_dd;
    const row_shape s = row_norm_shape(src0, dst);
    ggml_cuda::norm_f32_cuda(src0_dd, dst_dd, s.ncols, s.nrows, s.eps, main_stream);
}

GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_rms_norm) {
    (void) src1;
    (void) src1_dd;
    const row_shape s = row_norm_shape(src0, dst);
    ggml_cuda::rms_norm_f32_cuda(src0_dd, dst_dd, s.ncols, s.nrows, s.eps, main_stream);
}

GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_group_norm) {
    (void) src1;
    (void) src1_dd;
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    const int num_groups = dst->op_params[0];
    GGML_V3_ASSERT(num_groups > 0);
    ggml_cuda::group_norm_f32_cuda(src0_dd, dst_dd, src0->ne[0] * src0->ne[1], src0->ne[2], src0->ne[3], num_groups,
                                   1e-6f, main_stream);
}

} // namespace ggml_v3_cuda
