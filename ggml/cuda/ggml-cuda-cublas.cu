// The per-slice matrix product through cuBLAS (the algorithm is
// ggml-cuda-cublas.cuh, shared with the older offload).

#include "ggml-cuda-cublas.cuh"
#include "ggml-cuda-current.cuh"
#include "ggml-cuda-matmul.cuh"

namespace ggml_cuda {

void ggml_cuda_op_mul_mat_cublas(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                                 ggml_tensor * dst, const char * src0_dd_i, const float * src1_ddf_i,
                                 const char * src1_ddq_i, float * dst_dd_i, const int64_t row_low,
                                 const int64_t row_high, const int64_t src1_ncols,
                                 const int64_t src1_padded_col_size, cudaStream_t stream) {
    (void) src1_ddq_i;
    (void) src1_padded_col_size;
    current_generation gen{ ctx };
    ggml_cuda_gen::cublas_slice(gen, __func__, src0, src1, dst, src0_dd_i, src1_ddf_i, dst_dd_i, row_low, row_high,
                                src1_ncols, stream);
}

} // namespace ggml_cuda
