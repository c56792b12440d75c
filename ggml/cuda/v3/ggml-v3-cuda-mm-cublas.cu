// The cuBLAS slice operation of the v3 offload, the CUDA backend's
// (ggml-cuda-cublas.cuh) over the offload's state.

#include "ggml-v3-cuda-generation.cuh"

#include "ggml-cuda-cublas.cuh"

namespace ggml_v3_cuda {

GGML_V3_CUDA_MUL_MAT_SLICE(ggml_v3_cuda_op_mul_mat_cublas) {
    (void) src1_ddq_i;
    (void) src1_padded_col_size;
    v3_generation gen;
    ggml_cuda_gen::cublas_slice(gen, __func__, src0, src1, dst, src0_dd_i, src1_ddf_i, dst_dd_i, row_low, row_high,
                                src1_ncols, stream);
}

} // namespace ggml_v3_cuda
