// The per-slice entry of the quantized matrix-matrix products: picks the
// launcher of src0's block type for the current device's class.

#include "mmq.cuh"
#include "ggml-cuda-check.cuh"
#include "ggml-cuda-current.cuh"

namespace ggml_cuda {

void ggml_cuda_op_mul_mat_q(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                            ggml_tensor * dst, const char * src0_dd_i, const float * src1_ddf_i,
                            const char * src1_ddq_i, float * dst_dd_i, const int64_t row_low, const int64_t row_high,
                            const int64_t src1_ncols, const int64_t src1_padded_col_size, cudaStream_t stream) {
    (void) src1_ddf_i;
    const int64_t ne00 = src0->ne[0];
    const int64_t ne10 = src1->ne[0];
    GGML_ASSERT(ne10 % QK8_1 == 0);
    const int64_t row_diff = row_high - row_low;

    const int id = ggml_cuda_get_device();
    const int cc = ggml_cuda_info().devices[id].cc;
    const int nrows_dst = (int) ggml_cuda_gen::slice_result_stride(current_generation{ ctx }, dst, id, row_diff);

    const int ncols_x = (int) ne00;
    const int nrows_x = (int) row_diff;
    const int ncols_y = (int) src1_ncols;
    const int nrows_y = (int) src1_padded_col_size;

    switch (src0->type) {
#define GGML_CUDA_MMQ_CASE(TYPE, type)                                                                               \
    case GGML_TYPE_##TYPE:                                                                                          \
        ggml_mul_mat_##type##_q8_1_cuda_cc(cc, src0_dd_i, src1_ddq_i, dst_dd_i, ncols_x, nrows_x, ncols_y, nrows_y, \
                                          nrows_dst, stream);                                                      \
        break;
        GGML_CUDA_MMQ_CASE(Q4_0, q4_0)
        GGML_CUDA_MMQ_CASE(Q4_1, q4_1)
        GGML_CUDA_MMQ_CASE(Q5_0, q5_0)
        GGML_CUDA_MMQ_CASE(Q5_1, q5_1)
        GGML_CUDA_MMQ_CASE(Q8_0, q8_0)
        GGML_CUDA_MMQ_CASE(Q2_K, q2_K)
        GGML_CUDA_MMQ_CASE(Q3_K, q3_K)
        GGML_CUDA_MMQ_CASE(Q4_K, q4_K)
        GGML_CUDA_MMQ_CASE(Q5_K, q5_K)
        GGML_CUDA_MMQ_CASE(Q6_K, q6_K)
#undef GGML_CUDA_MMQ_CASE
    default:
        GGML_ASSERT(false);
    }
}

} // namespace ggml_cuda
