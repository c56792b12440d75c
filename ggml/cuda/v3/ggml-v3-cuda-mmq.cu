// The quantized matrix-matrix products of the v3 offload. Its tile
// constants (mmq_x, mmq_y, nwarps per type, for cc 6.1 to 6.9 and for 7.0
// and up) are those of the CUDA backend's kernels, so the launchers run
// those kernels, which also store no row past the slice's own (the rows a
// partial last tile repeats would otherwise land in the next column, on
// another device's rows of a split result).

#include "ggml-v3-cuda-common.cuh"
#include "ggml-v3-cuda-generation.cuh"

#include "mmq.cuh"

namespace ggml_v3_cuda {

namespace {

using mmq_launcher_t = void (*)(int cc, const void * vx, const void * vy, float * dst, int ncols_x, int nrows_x,
                                int ncols_y, int nrows_y, int nrows_dst, cudaStream_t stream);

// The tiles of the current device's compute capability class.
void mul_mat_q(mmq_launcher_t launcher, const void * vx, const void * vy, float * dst,
               const int ncols_x, const int nrows_x, const int ncols_y, const int nrows_y, const int nrows_dst,
               cudaStream_t stream) {
    const int cc = g_device_caps_v3[ggml_v3_cuda_get_device()].cc;
    // the integer kernels need the 4-way byte dot products
    if (cc < 610) {
        GGML_V3_ASSERT(false);
    }
    launcher(cc, vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst, stream);
}

#define GGML_V3_CUDA_MMQ_LAUNCHER(type)                                                                               \
    void ggml_v3_mul_mat_##type##_q8_1_cuda(const void * vx, const void * vy, float * dst, const int ncols_x,        \
                                            const int nrows_x, const int ncols_y, const int nrows_y,                 \
                                            const int nrows_dst, cudaStream_t stream) {                              \
        mul_mat_q(ggml_cuda::ggml_mul_mat_##type##_q8_1_cuda_cc, vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y,    \
                  nrows_dst, stream);                                                                                \
    }
GGML_V3_CUDA_MMQ_LAUNCHER(q4_0)
GGML_V3_CUDA_MMQ_LAUNCHER(q4_1)
GGML_V3_CUDA_MMQ_LAUNCHER(q5_0)
GGML_V3_CUDA_MMQ_LAUNCHER(q5_1)
GGML_V3_CUDA_MMQ_LAUNCHER(q8_0)
GGML_V3_CUDA_MMQ_LAUNCHER(q2_K)
GGML_V3_CUDA_MMQ_LAUNCHER(q3_K)
GGML_V3_CUDA_MMQ_LAUNCHER(q4_K)
GGML_V3_CUDA_MMQ_LAUNCHER(q5_K)
GGML_V3_CUDA_MMQ_LAUNCHER(q6_K)
#undef GGML_V3_CUDA_MMQ_LAUNCHER

} // namespace

GGML_V3_CUDA_MUL_MAT_SLICE(ggml_v3_cuda_op_mul_mat_q) {
    (void) src1_ddf_i;
    const int64_t ne00 = src0->ne[0];
    const int64_t ne10 = src1->ne[0];
    GGML_V3_ASSERT(ne10 % QK8_1 == 0);
    const int64_t row_diff = row_high - row_low;

    int id;
    CUDA_CHECK_V3(cudaGetDevice(&id));
    const int64_t nrows_dst = ggml_cuda_gen::slice_result_stride(v3_generation{}, dst, id, row_diff);

    const int ncols_x = (int) ne00;
    const int nrows_x = (int) row_diff;
    const int ncols_y = (int) src1_ncols;
    const int nrows_y = (int) src1_padded_col_size;
    const int nrows_d = (int) nrows_dst;

    switch (src0->type) {
#define GGML_V3_CUDA_MMQ_CASE(TYPE, type)                                                                            \
    case GGML_V3_TYPE_##TYPE:                                                                                       \
        ggml_v3_mul_mat_##type##_q8_1_cuda(src0_dd_i, src1_ddq_i, dst_dd_i, ncols_x, nrows_x, ncols_y, nrows_y,      \
                                           nrows_d, stream);                                                        \
        break;
        GGML_V3_CUDA_MMQ_CASE(Q4_0, q4_0)
        GGML_V3_CUDA_MMQ_CASE(Q4_1, q4_1)
        GGML_V3_CUDA_MMQ_CASE(Q5_0, q5_0)
        GGML_V3_CUDA_MMQ_CASE(Q5_1, q5_1)
        GGML_V3_CUDA_MMQ_CASE(Q8_0, q8_0)
        GGML_V3_CUDA_MMQ_CASE(Q2_K, q2_K)
        GGML_V3_CUDA_MMQ_CASE(Q3_K, q3_K)
        GGML_V3_CUDA_MMQ_CASE(Q4_K, q4_K)
        GGML_V3_CUDA_MMQ_CASE(Q5_K, q5_K)
        GGML_V3_CUDA_MMQ_CASE(Q6_K, q6_K)
#undef GGML_V3_CUDA_MMQ_CASE
    default:
        GGML_V3_ASSERT(false);
    }
}

} // namespace ggml_v3_cuda
