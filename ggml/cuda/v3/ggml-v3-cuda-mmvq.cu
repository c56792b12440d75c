// The quantized matrix-vector products of the v3 offload: one warp per row
// of the weight slice, the column quantized to q8_1 by the driver. The
// block dot products are the CUDA backend's; the kernel is this offload's
// own (one column, no shared memory), so it stays in this file.

#include "ggml-v3-cuda-common.cuh"

#include "vecdotq.cuh"

namespace ggml_v3_cuda {

namespace {

using ggml_cuda::block_q8_1;
using ggml_cuda::vec_dot_q_cuda_t;

// Lane l starts at block l / (qi / vdr) of the row, word slot
// vdr (l % (qi / vdr)), and steps vdr 32 / qi blocks at a time.
template <int qk, int qi, typename block_q_t, int vdr, vec_dot_q_cuda_t vec_dot_q_cuda>
static __global__ void mul_mat_vec_q(const void * __restrict__ vx, const void * __restrict__ vy,
                                     float * __restrict__ dst, const int ncols, const int nrows) {
    const int row = blockIdx.x * blockDim.y + threadIdx.y;
    if (row >= nrows) {
        return;
    }
    const int blocks_per_row = ncols / qk;
    constexpr int blocks_per_warp = vdr * WARP_SIZE / qi;

    const block_q_t * x = (const block_q_t *) vx;
    const block_q8_1 * y = (const block_q8_1 *) vy;

    float tmp = 0.0f;
    for (int i = threadIdx.x / (qi / vdr); i < blocks_per_row; i += blocks_per_warp) {
        const int64_t ibx = (int64_t) row * blocks_per_row + i;
        const int iby = i * (qk / QK8_1);
        const int iqs = vdr * (threadIdx.x % (qi / vdr));
        tmp += vec_dot_q_cuda(&x[ibx], &y[iby], iqs);
    }

#pragma unroll
    for (int mask = 16; mask > 0; mask >>= 1) {
        tmp += __shfl_xor_sync(0xffffffff, tmp, mask, 32);
    }
    if (threadIdx.x == 0) {
        dst[row] = tmp;
    }
}

template <int qk, int qi, typename block_q_t, int vdr, vec_dot_q_cuda_t vec_dot>
void mul_mat_vec_q_cuda(const void * vx, const void * vy, float * dst, const int ncols, const int nrows,
                        cudaStream_t stream) {
    const dim3 block_nums((unsigned int) nrows, 1, 1);
    const dim3 block_dims(WARP_SIZE, 1, 1);
    GGML_CUDA_LAUNCH((mul_mat_vec_q<qk, qi, block_q_t, vdr, vec_dot>), block_nums, block_dims, 0, stream, vx, vy, dst,
                     ncols, nrows);
}

} // namespace

GGML_V3_CUDA_MUL_MAT_SLICE(ggml_v3_cuda_op_mul_mat_vec_q) {
    (void) dst;
    (void) src1_ddf_i;
    (void) src1_ncols;
    (void) src1_padded_col_size;
    GGML_V3_ASSERT(ggml_v3_nrows(src1) == 1);

    const int ncols = (int) src0->ne[0];
    const int nrows = (int) (row_high - row_low);

    using namespace ggml_cuda;
    switch (src0->type) {
    case GGML_V3_TYPE_Q4_0:
        GGML_V3_ASSERT(ncols % QK4_0 == 0);
        mul_mat_vec_q_cuda<QK4_0, QI4_0, block_q4_0, VDR_Q4_0_Q8_1_MMVQ, vec_dot_q4_0_q8_1>(
            src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
        break;
    case GGML_V3_TYPE_Q4_1:
        GGML_V3_ASSERT(ncols % QK4_1 == 0);
        mul_mat_vec_q_cuda<QK4_1, QI4_1, block_q4_1, VDR_Q4_1_Q8_1_MMVQ, vec_dot_q4_1_q8_1>(
            src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
        break;
    case GGML_V3_TYPE_Q5_0:
        GGML_V3_ASSERT(ncols % QK5_0 == 0);
        mul_mat_vec_q_cuda<QK5_0, QI5_0, block_q5_0, VDR_Q5_0_Q8_1_MMVQ, vec_dot_q5_0_q8_1>(
            src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
        break;
    case GGML_V3_TYPE_Q5_1:
        GGML_V3_ASSERT(ncols % QK5_1 == 0);
        mul_mat_vec_q_cuda<QK5_1, QI5_1, block_q5_1, VDR_Q5_1_Q8_1_MMVQ, vec_dot_q5_1_q8_1>(
            src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
        break;
    case GGML_V3_TYPE_Q8_0:
        GGML_V3_ASSERT(ncols % QK8_0 == 0);
        mul_mat_vec_q_cuda<QK8_0, QI8_0, block_q8_0, VDR_Q8_0_Q8_1_MMVQ, vec_dot_q8_0_q8_1>(
            src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
        break;
    case GGML_V3_TYPE_Q2_K:
        GGML_V3_ASSERT(ncols % QK_K == 0);
        mul_mat_vec_q_cuda<QK_K, QI2_K, block_q2_K, VDR_Q2_K_Q8_1_MMVQ, vec_dot_q2_K_q8_1>(
            src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
        break;
    case GGML_V3_TYPE_Q3_K:
        GGML_V3_ASSERT(ncols % QK_K == 0);
        mul_mat_vec_q_cuda<QK_K, QI3_K, block_q3_K, VDR_Q3_K_Q8_1_MMVQ, vec_dot_q3_K_q8_1>(
            src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
        break;
    case GGML_V3_TYPE_Q4_K:
        GGML_V3_ASSERT(ncols % QK_K == 0);
        mul_mat_vec_q_cuda<QK_K, QI4_K, block_q4_K, VDR_Q4_K_Q8_1_MMVQ, vec_dot_q4_K_q8_1>(
            src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
        break;
    case GGML_V3_TYPE_Q5_K:
        GGML_V3_ASSERT(ncols % QK_K == 0);
        mul_mat_vec_q_cuda<QK_K, QI5_K, block_q5_K, VDR_Q5_K_Q8_1_MMVQ, vec_dot_q5_K_q8_1>(
            src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
        break;
    case GGML_V3_TYPE_Q6_K:
        GGML_V3_ASSERT(ncols % QK_K == 0);
        mul_mat_vec_q_cuda<QK_K, QI6_K, block_q6_K, VDR_Q6_K_Q8_1_MMVQ, vec_dot_q6_K_q8_1>(
            src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows, stream);
        break;
    default:
        // the lattice types (iq2) have no grids in this library
        GGML_V3_ASSERT(false);
    }
}

} // namespace ggml_v3_cuda
