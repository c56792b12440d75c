// ROPE of the third-generation offload, F32 or F16, with the v3 CPU's
// rotation: every row takes the position of its plane; the normal layout
// rotates the adjacent pairs of the first n_dims values at angle
// p * freq_base^(-2 k / n_dims) for pair k (with the xPos scaling of F32
// rows) and copies the rest, and the NeoX layout rotates pairs
// (k, k + n_dims / 2) of the first n_dims values and copies the rest; in
// both freq_scale enters once, through the YaRN interpolation, whose ramp
// is taken at the pair's own dimension. Bit 1 of the mode is ignored, as
// the v3 CPU ignores it. The kernels are the CUDA backend's.

#include "ggml-v3-cuda-common.cuh"
#include "ggml-v3-cuda-params.cuh"

#include "ggml-cuda-kernels.cuh"

#include <cmath>

namespace ggml_v3_cuda {

namespace {

constexpr int ROPE_MODE_NEOX = 2;
constexpr int ROPE_MODE_GLM = 4;

} // namespace

GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_rope) {
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32 || src0->type == GGML_V3_TYPE_F16);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32 || dst->type == GGML_V3_TYPE_F16);
    GGML_V3_ASSERT(src0->type == dst->type);

    const int64_t ne2 = dst->ne[2];
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_I32);
    GGML_V3_ASSERT(src1->ne[0] == ne2);

    const int mode = dst->op_params[2];
    if (mode & ROPE_MODE_GLM) {
        GGML_V3_ASSERT(false);
    }

    // the first n_dims values turn; the v3 CPU scales only F32 rows by xPos
    const int n_dims = dst->op_params[1];
    const float xpos_base = src0->type == GGML_V3_TYPE_F32 ? ggml_v3_cuda_param_f32(dst, 11) : 0.0f;
    const ggml_cuda::rope_params p =
        ggml_cuda::rope_params_of(src0, dst, n_dims, xpos_base, ggml_v3_rope_yarn_corr_dims);

    const int ncols = p.ncols;
    GGML_V3_ASSERT(ncols % 2 == 0);

    const bool neox = (mode & ROPE_MODE_NEOX) != 0;
    const int64_t nrows = ggml_v3_nrows(src0);
    const int32_t * pos = (const int32_t *) src1_dd;
    if (src0->type == GGML_V3_TYPE_F32) {
        ggml_cuda::rope_f32_cuda(neox, src0_dd, dst_dd, pos, nrows, p, main_stream);
    } else {
        ggml_cuda::rope_f16_cuda(neox, (const half *) src0_dd, (half *) dst_dd, pos, nrows, p, main_stream);
    }
}

} // namespace ggml_v3_cuda
