#pragma once

// The quantized matrix-vector products: a block-quantized x (rows of
// ncols_x values) times 1 to MMVQ_MAX_BATCH_SIZE q8_1 columns of y (each
// nrows_y values, padded to whole blocks), into F32 dst columns nrows_dst
// floats apart. One kernel instance per (column count, block type); the
// launchers of each block type live in a translation unit of their own
// (mmvq-<type>.cu), the per-slice entry in mmvq.cu.

#include "ggml-cuda-context.cuh"
#include "vecdotq.cuh"

#include "ggml.h"

namespace ggml_cuda {

constexpr int MMVQ_MAX_BATCH_SIZE = 8;

// Warps per thread block and rows of x per thread block for ncols_y
// columns; the kernel instances and the launcher both take them from here.
constexpr __host__ __device__ int mmvq_nwarps(int ncols_y) { return ncols_y <= 4 ? 4 : 2; }
constexpr __host__ __device__ int mmvq_rows_per_block(int ncols_y) { return ncols_y == 1 ? 1 : 2; }

// The per-slice product in the form the row-sliced driver calls: rows
// row_low .. row_high - 1 of src0 (at src0_dd_i) times src1_ncols q8_1
// columns of src1_padded_col_size values (at src1_ddq_i), into dst_dd_i;
// src1_ddf_i is not read. Queued on `stream`.
void ggml_cuda_op_mul_mat_vec_q(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                                ggml_tensor * dst, const char * src0_dd_i, const float * src1_ddf_i,
                                const char * src1_ddq_i, float * dst_dd_i, int64_t row_low, int64_t row_high,
                                int64_t src1_ncols, int64_t src1_padded_col_size, cudaStream_t stream);

// Whether the per-slice product has a kernel for src0's type.
bool ggml_cuda_mmvq_supports_type(ggml_type type);

#define GGML_CUDA_MMVQ_LAUNCHER(type)                                                                        \
    void mul_mat_vec_##type##_q8_1_cuda(const void * vx, const void * vy, float * dst, int ncols_x, int nrows_x, \
                                        int nrows_y, int ncols_y, int nrows_dst, cudaStream_t stream)
GGML_CUDA_MMVQ_LAUNCHER(q4_0);
GGML_CUDA_MMVQ_LAUNCHER(q4_1);
GGML_CUDA_MMVQ_LAUNCHER(q5_0);
GGML_CUDA_MMVQ_LAUNCHER(q5_1);
GGML_CUDA_MMVQ_LAUNCHER(q8_0);
GGML_CUDA_MMVQ_LAUNCHER(q2_K);
GGML_CUDA_MMVQ_LAUNCHER(q3_K);
GGML_CUDA_MMVQ_LAUNCHER(q4_K);
GGML_CUDA_MMVQ_LAUNCHER(q5_K);
GGML_CUDA_MMVQ_LAUNCHER(q6_K);
GGML_CUDA_MMVQ_LAUNCHER(iq4_nl);
GGML_CUDA_MMVQ_LAUNCHER(iq4_xs);

// The kernel: each thread block computes rows_per_block rows for all
// ncols_y columns; thread tid starts at x block tid / (qi / vdr) and word
// slot vdr (tid % (qi / vdr)), stepping over the row; the warps' partial
// sums meet in shared memory and warp 0 sums them across its lanes.
template <int ncols_y, int qk, int qi, typename block_q_t, int vdr, vec_dot_q_cuda_t vec_dot_q_cuda>
static __global__ void __launch_bounds__(mmvq_nwarps(ncols_y) * WARP_SIZE, 1)
    mul_mat_vec_q(const void * __restrict__ vx, const void * __restrict__ vy, float * __restrict__ dst,
                  const int ncols_x, const int nrows_x, const int nrows_y, const int nrows_dst) {
    constexpr int nwarps = mmvq_nwarps(ncols_y);
    constexpr int rows_per_cuda_block = mmvq_rows_per_block(ncols_y);

    const int tid = WARP_SIZE * threadIdx.y + threadIdx.x;
    const int row0 = rows_per_cuda_block * blockIdx.x;
    const int blocks_per_row_x = ncols_x / qk;
    const int blocks_per_col_y = nrows_y / QK8_1;
    constexpr int blocks_per_iter = vdr * nwarps * WARP_SIZE / qi;

    float tmp[ncols_y][rows_per_cuda_block] = {};

    const block_q_t * x = (const block_q_t *) vx;
    const block_q8_1 * y = (const block_q8_1 *) vy;

    for (int kbx = tid / (qi / vdr); kbx < blocks_per_row_x; kbx += blocks_per_iter) {
        const int kby = kbx * (qk / QK8_1);
        const int kqs = vdr * (tid % (qi / vdr));
#pragma unroll
        for (int j = 0; j < ncols_y; ++j) {
#pragma unroll
            for (int i = 0; i < rows_per_cuda_block; ++i) {
                if (row0 + i < nrows_x) {
                    tmp[j][i] += vec_dot_q_cuda(&x[kbx + (int64_t) (row0 + i) * blocks_per_row_x],
                                                &y[j * blocks_per_col_y + kby], kqs);
                }
            }
        }
    }

    GGML_CUDA_SHARED float tmp_shared[nwarps - 1 > 0 ? nwarps - 1 : 1][ncols_y][rows_per_cuda_block][WARP_SIZE];
    if (threadIdx.y > 0) {
#pragma unroll
        for (int j = 0; j < ncols_y; ++j) {
#pragma unroll
            for (int i = 0; i < rows_per_cuda_block; ++i) {
                tmp_shared[threadIdx.y - 1][j][i][threadIdx.x] = tmp[j][i];
            }
        }
    }
    __syncthreads();
    if (threadIdx.y > 0) {
        return;
    }

#pragma unroll
    for (int j = 0; j < ncols_y; ++j) {
#pragma unroll
        for (int i = 0; i < rows_per_cuda_block; ++i) {
#pragma unroll
            for (int l = 0; l < nwarps - 1; ++l) {
                tmp[j][i] += tmp_shared[l][j][i][threadIdx.x];
            }
#pragma unroll
            for (int mask = 16; mask > 0; mask >>= 1) {
                tmp[j][i] += __shfl_xor_sync(0xffffffff, tmp[j][i], mask, 32);
            }
        }
#pragma unroll
        for (int i = 0; i < rows_per_cuda_block; ++i) {
            if ((int) threadIdx.x == i && row0 + i < nrows_x) {
                dst[(int64_t) j * nrows_dst + row0 + i] = tmp[j][i];
            }
        }
    }
}

template <int ncols_y, int qk, int qi, typename block_q_t, int vdr, vec_dot_q_cuda_t vec_dot>
static void mul_mat_vec_q_launch(const void * vx, const void * vy, float * dst, const int ncols_x,
                                 const int nrows_x, const int nrows_y, const int nrows_dst, cudaStream_t stream) {
    constexpr int rows = mmvq_rows_per_block(ncols_y);
    const int64_t nblocks = ((int64_t) nrows_x + rows - 1) / rows;
    const dim3 block_nums((unsigned int) nblocks, 1, 1);
    const dim3 block_dims(WARP_SIZE, mmvq_nwarps(ncols_y), 1);
    GGML_CUDA_LAUNCH((mul_mat_vec_q<ncols_y, qk, qi, block_q_t, vdr, vec_dot>), block_nums, block_dims, 0, stream, vx,
                     vy, dst, ncols_x, nrows_x, nrows_y, nrows_dst);
}

// The launcher of one block type: checks the shape and queues the instance
// for ncols_y.
template <int qk, int qi, typename block_q_t, int vdr, vec_dot_q_cuda_t vec_dot>
static void mul_mat_vec_q_cuda(const void * vx, const void * vy, float * dst, const int ncols_x, const int nrows_x,
                               const int nrows_y, const int ncols_y, const int nrows_dst, cudaStream_t stream) {
    GGML_ASSERT(ncols_x % qk == 0);
    GGML_ASSERT(ncols_y <= MMVQ_MAX_BATCH_SIZE);
    typedef void (*launch_t)(const void *, const void *, float *, int, int, int, int, cudaStream_t);
    static const launch_t launchers[MMVQ_MAX_BATCH_SIZE] = {
        mul_mat_vec_q_launch<1, qk, qi, block_q_t, vdr, vec_dot>, mul_mat_vec_q_launch<2, qk, qi, block_q_t, vdr, vec_dot>,
        mul_mat_vec_q_launch<3, qk, qi, block_q_t, vdr, vec_dot>, mul_mat_vec_q_launch<4, qk, qi, block_q_t, vdr, vec_dot>,
        mul_mat_vec_q_launch<5, qk, qi, block_q_t, vdr, vec_dot>, mul_mat_vec_q_launch<6, qk, qi, block_q_t, vdr, vec_dot>,
        mul_mat_vec_q_launch<7, qk, qi, block_q_t, vdr, vec_dot>, mul_mat_vec_q_launch<8, qk, qi, block_q_t, vdr, vec_dot>,
    };
    if (ncols_y < 1) {
        GGML_ASSERT(false);
    }
    launchers[ncols_y - 1](vx, vy, dst, ncols_x, nrows_x, nrows_y, nrows_dst, stream);
}

} // namespace ggml_cuda
