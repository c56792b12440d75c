// The per-slice entry of the quantized matrix-vector products: picks the
// launcher of src0's block type.

#include "mmvq.cuh"
#include "ggml-cuda-check.cuh"
#include "ggml-cuda-current.cuh"
#include "ggml-cuda-matmul.cuh"

namespace ggml_cuda {

bool ggml_cuda_mmvq_supports_type(ggml_type type) {
    // the mmq types and the two non-linear 4-bit ones
    return ggml_cuda_supports_mmq(type) || type == GGML_TYPE_IQ4_NL || type == GGML_TYPE_IQ4_XS;
}

void ggml_cuda_op_mul_mat_vec_q(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                                ggml_tensor * dst, const char * src0_dd_i, const float * src1_ddf_i,
                                const char * src1_ddq_i, float * dst_dd_i, const int64_t row_low,
                                const int64_t row_high, const int64_t src1_ncols,
                                const int64_t src1_padded_col_size, cudaStream_t stream) {
    (void) src1_ddf_i;
    const int64_t ne00 = src0->ne[0];
    const int64_t ne10 = src1->ne[0];
    GGML_ASSERT(ne10 % QK8_1 == 0);

    const int64_t row_diff = row_high - row_low;

    int id;
    CUDA_CHECK(cudaGetDevice(&id));

    const int64_t nrows_dst = ggml_cuda_gen::slice_result_stride(current_generation{ ctx }, dst, id, row_diff);

    const int ncols_x = (int) ne00;
    const int nrows_x = (int) row_diff;
    const int nrows_y = (int) src1_padded_col_size;
    const int ncols_y = (int) src1_ncols;
    const int nrows_d = (int) nrows_dst;

    switch (src0->type) {
#define GGML_CUDA_MMVQ_CASE(TYPE, type)                                                                            \
    case GGML_TYPE_##TYPE:                                                                                       \
        mul_mat_vec_##type##_q8_1_cuda(src0_dd_i, src1_ddq_i, dst_dd_i, ncols_x, nrows_x, nrows_y, ncols_y, nrows_d, \
                                       stream);                                                                  \
        break;
        GGML_CUDA_MMVQ_CASE(Q4_0, q4_0)
        GGML_CUDA_MMVQ_CASE(Q4_1, q4_1)
        GGML_CUDA_MMVQ_CASE(Q5_0, q5_0)
        GGML_CUDA_MMVQ_CASE(Q5_1, q5_1)
        GGML_CUDA_MMVQ_CASE(Q8_0, q8_0)
        GGML_CUDA_MMVQ_CASE(Q2_K, q2_K)
        GGML_CUDA_MMVQ_CASE(Q3_K, q3_K)
        GGML_CUDA_MMVQ_CASE(Q4_K, q4_K)
        GGML_CUDA_MMVQ_CASE(Q5_K, q5_K)
        GGML_CUDA_MMVQ_CASE(Q6_K, q6_K)
        GGML_CUDA_MMVQ_CASE(IQ4_NL, iq4_nl)
        GGML_CUDA_MMVQ_CASE(IQ4_XS, iq4_xs)
#undef GGML_CUDA_MMVQ_CASE
    default:
        GGML_ASSERT(false);
    }
}

} // namespace ggml_cuda
