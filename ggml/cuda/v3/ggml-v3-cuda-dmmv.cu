// The dequantize-mul-mat-vec products of the v3 offload: a weight slice
// times one F32 column, each weight value dequantized as it is read. The
// kernels are the CUDA backend's (the same geometry: one warp per row, two
// rows per thread block for q2_K); this file checks the v3 operands and
// names the block type.

#include "ggml-v3-cuda-common.cuh"

#include "dmmv.cuh"
#include "ggml-cuda-blocks.cuh"

#define GGML_V3_CUDA_DMMV_X 32

namespace ggml_v3_cuda {

GGML_V3_CUDA_MUL_MAT_SLICE(ggml_v3_cuda_op_dequantize_mul_mat_vec) {
    (void) dst;
    (void) src1_ddq_i;
    (void) src1_ncols;
    (void) src1_padded_col_size;
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);

    const int ncols = (int) src0->ne[0];
    const int nrows = (int) (row_high - row_low);

    ggml_type type;
    switch (src0->type) {
    case GGML_V3_TYPE_F16:
        type = GGML_TYPE_F16;
        break;
    case GGML_V3_TYPE_Q4_0:
        type = GGML_TYPE_Q4_0;
        break;
    case GGML_V3_TYPE_Q4_1:
        type = GGML_TYPE_Q4_1;
        break;
    case GGML_V3_TYPE_Q5_0:
        type = GGML_TYPE_Q5_0;
        break;
    case GGML_V3_TYPE_Q5_1:
        type = GGML_TYPE_Q5_1;
        break;
    case GGML_V3_TYPE_Q8_0:
        type = GGML_TYPE_Q8_0;
        break;
    case GGML_V3_TYPE_Q2_K:
        type = GGML_TYPE_Q2_K;
        break;
    case GGML_V3_TYPE_Q3_K:
        type = GGML_TYPE_Q3_K;
        break;
    case GGML_V3_TYPE_Q4_K:
        type = GGML_TYPE_Q4_K;
        break;
    case GGML_V3_TYPE_Q5_K:
        type = GGML_TYPE_Q5_K;
        break;
    case GGML_V3_TYPE_Q6_K:
        type = GGML_TYPE_Q6_K;
        break;
    default:
        GGML_V3_ASSERT(false);
        return;
    }
    if (ggml_blck_size(type) == QK_K) {
        GGML_V3_ASSERT(ncols % QK_K == 0);
    } else {
        GGML_V3_ASSERT(ncols % GGML_V3_CUDA_DMMV_X == 0);
    }
    ggml_cuda::ggml_cuda_dmmv_launch(type, src0_dd_i, src1_ddf_i, dst_dd_i, ncols, nrows, stream);
}

} // namespace ggml_v3_cuda
