// The attention-score operations of the third-generation offload, on the
// CUDA backend's kernels: SOFT_MAX with a scale and an optional F32 mask
// (mask row r % its row count for row r, as the v3 CPU reads it; a row
// whose every value is masked out comes out as zeros, as on the v3 CPU),
// DIAG_MASK_INF (entries past n_past + the row's index within its channel
// become about -FLT_MAX) and ALIBI (the per-head linear bias).

#include "ggml-v3-cuda-common.cuh"
#include "ggml-v3-cuda-params.cuh"

#include "ggml-cuda-kernels.cuh"

namespace ggml_v3_cuda {

GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_soft_max) {
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(!src1 || src1->type == GGML_V3_TYPE_F32);

    ggml_cuda::soft_max_params p = {};
    p.ncols = (int) src0->ne[0];
    p.nrows_mask = src1 ? src1->ne[1] : 1;
    p.ne01 = src0->ne[1];
    p.n_head = src0->ne[2];
    p.scale = ggml_v3_cuda_param_f32(dst, 0);
    // no ALiBi slopes in this generation's soft-max
    p.max_bias = 0.0f;
    p.n_head_log2 = 1;
    ggml_cuda::soft_max_f32_cuda(src0_dd, src1 ? src1_dd : nullptr, nullptr, dst_dd, p, (int) ggml_v3_nrows(src0),
                                 g_device_caps_v3[g_main_device_v3].smpb, main_stream);
}

GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_diag_mask_inf) {
    (void) src1;
    (void) src1_dd;
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    ggml_cuda::diag_mask_inf_f32_cuda(src0_dd, dst_dd, (int) src0->ne[0], (int) ggml_v3_nrows(src0), (int) src0->ne[1],
                                      dst->op_params[0], main_stream);
}

GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_alibi) {
    (void) src1;
    (void) src1_dd;
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    const int n_head = dst->op_params[1];
    const float max_bias = ggml_v3_cuda_param_f32(dst, 2);
    const int64_t ne02 = src0->ne[2];
    GGML_V3_ASSERT(n_head == ne02);
    ggml_cuda::alibi_f32_cuda(src0_dd, dst_dd, (int) src0->ne[0], (int) ggml_v3_nrows(src0), (int) src0->ne[1], n_head,
                              max_bias, main_stream);
}

} // namespace ggml_v3_cuda
