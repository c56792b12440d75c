#pragma once

// The quantized matrix-matrix products: a block-quantized x (nrows_x rows
// of ncols_x values) times ncols_y q8_1 columns of y (nrows_y values each,
// padded to whole blocks), into F32 dst columns nrows_dst floats apart.
// A thread block computes an mmq_y x mmq_x tile of dst: the warps load a
// run of x blocks of its rows and the q8_1 blocks of its columns into
// shared memory, then each thread accumulates its rows (lane + 32 i) and
// columns (warp + nwarps j) with the block dot products of the
// matrix-vector kernels (4-way byte dot products, the scales applied once
// per group). 256-value blocks are taken in two halves of 128 values, whose
// dot-product calls read only that half's four q8_1 blocks. The tile sizes
// depend on the device's compute capability class (6.1 to 6.9, 7.0 and
// up). One translation unit per block type (mmq-<type>.cu).

#include "ggml-cuda-context.cuh"
#include "vecdotq.cuh"

#include "ggml.h"

namespace ggml_cuda {

// The per-slice product in the driver's form: rows row_low .. row_high - 1
// of src0 times src1_ncols q8_1 columns; src1_ddf_i is not read.
void ggml_cuda_op_mul_mat_q(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                            ggml_tensor * dst, const char * src0_dd_i, const float * src1_ddf_i,
                            const char * src1_ddq_i, float * dst_dd_i, int64_t row_low, int64_t row_high,
                            int64_t src1_ncols, int64_t src1_padded_col_size, cudaStream_t stream);

// The products for a device of compute capability `cc` (at least 610).
#define GGML_CUDA_MMQ_LAUNCHER(type)                                                                               \
    void ggml_mul_mat_##type##_q8_1_cuda_cc(int cc, const void * vx, const void * vy, float * dst, int ncols_x,      \
                                           int nrows_x, int ncols_y, int nrows_y, int nrows_dst, cudaStream_t stream)
GGML_CUDA_MMQ_LAUNCHER(q4_0);
GGML_CUDA_MMQ_LAUNCHER(q4_1);
GGML_CUDA_MMQ_LAUNCHER(q5_0);
GGML_CUDA_MMQ_LAUNCHER(q5_1);
GGML_CUDA_MMQ_LAUNCHER(q8_0);
GGML_CUDA_MMQ_LAUNCHER(q2_K);
GGML_CUDA_MMQ_LAUNCHER(q3_K);
GGML_CUDA_MMQ_LAUNCHER(q4_K);
GGML_CUDA_MMQ_LAUNCHER(q5_K);
GGML_CUDA_MMQ_LAUNCHER(q6_K);

// 32-value blocks are loaded four at a time.
constexpr int MMQ_BLOCKS_32 = 4;

template <int mmq_x, int mmq_y, int nwarps, bool need_check, int qk, int qi, typename block_t, int vdr,
          vec_dot_q_cuda_t vec_dot>
static __global__ void __launch_bounds__(nwarps * WARP_SIZE, 2)
    mul_mat_q(const void * __restrict__ vx, const void * __restrict__ vy, float * __restrict__ dst, const int ncols_x,
              const int nrows_x, const int ncols_y, const int nrows_y, const int nrows_dst) {
    // x blocks per loaded run, q8_1 blocks per column loaded at once, and
    // the passes over one run (two halves of a 256-value block)
    constexpr int bx = qk == QK_K ? 1 : MMQ_BLOCKS_32;
    constexpr int passes = qk == QK_K ? 2 : 1;
    constexpr int by = bx * (qk / QK8_1) / passes;
    constexpr int x_units = bx * (int) sizeof(block_t) / 2; // 16-bit units per tile row
    constexpr int y_ints = (int) sizeof(block_q8_1) / 4;

    GGML_CUDA_SHARED int tile_x[mmq_y * x_units / 2 + 1];
    GGML_CUDA_SHARED int tile_y[mmq_x * by * y_ints];
    uint16_t * tile_x16 = (uint16_t *) tile_x;
    const block_q8_1 * tile_y_blocks = (const block_q8_1 *) tile_y;

    const int blocks_per_row_x = ncols_x / qk;
    const int blocks_per_col_y = nrows_y / QK8_1;
    const int row_x_0 = blockIdx.x * mmq_y;
    const int col_y_0 = blockIdx.y * mmq_x;
    const int tid = threadIdx.y * WARP_SIZE + threadIdx.x;
    constexpr int nthreads = nwarps * WARP_SIZE;

    const uint16_t * x16 = (const uint16_t *) vx;
    const int * y32 = (const int *) vy;

    float sum[mmq_y / WARP_SIZE][mmq_x / nwarps] = {};

    for (int ib0 = 0; ib0 < blocks_per_row_x; ib0 += bx) {
        // the blocks of this run that the row has
        const int nb = blocks_per_row_x - ib0 < bx ? blocks_per_row_x - ib0 : bx;

        // the rows of the tile, each its run of blocks; a partial last tile
        // repeats the last row
        for (int u = tid; u < mmq_y * x_units; u += nthreads) {
            if ((u % x_units) / ((int) sizeof(block_t) / 2) >= nb) {
                continue;
            }
            const int r = u / x_units;
            int row = row_x_0 + r;
            if (need_check) {
                row = row < nrows_x - 1 ? row : nrows_x - 1;
            }
            const int64_t unit0 = ((int64_t) row * blocks_per_row_x + ib0) * ((int) sizeof(block_t) / 2);
            tile_x16[u] = x16[unit0 + u % x_units];
        }

        for (int pass = 0; pass < passes; ++pass) {
            // the q8_1 blocks of this pass for every column of the tile;
            // columns past the last repeat it
            for (int u = tid; u < mmq_x * by * y_ints; u += nthreads) {
                const int c = u / (by * y_ints);
                const int col = col_y_0 + c < ncols_y - 1 ? col_y_0 + c : ncols_y - 1;
                const int64_t block0 = (int64_t) col * blocks_per_col_y + ib0 * (qk / QK8_1) + pass * by;
                tile_y[u] = y32[block0 * y_ints + u % (by * y_ints)];
            }
            __syncthreads();

            const block_t * tx = (const block_t *) tile_x16;
#pragma unroll
            for (int j = 0; j < mmq_x / nwarps; ++j) {
                const int c = threadIdx.y + j * nwarps;
                // the dot products index the block's q8_1 blocks from its
                // first; this pass holds blocks pass * by onwards
                const block_q8_1 * ty = tile_y_blocks + c * by - pass * by;
#pragma unroll
                for (int i = 0; i < mmq_y / WARP_SIZE; ++i) {
                    const int r = threadIdx.x + i * WARP_SIZE;
                    float s = 0.0f;
                    for (int b = 0; b < nb; ++b) {
                        for (int kqs = pass * qi / passes; kqs < (pass + 1) * qi / passes; kqs += vdr) {
                            s += vec_dot(&tx[r * bx + b], ty + b * (qk / QK8_1), kqs);
                        }
                    }
                    sum[i][j] += s;
                }
            }
            __syncthreads();
        }
    }

    // rows past the slice's own are not stored: nrows_dst is only the
    // distance between columns
#pragma unroll
    for (int j = 0; j < mmq_x / nwarps; ++j) {
        const int col = col_y_0 + threadIdx.y + j * nwarps;
        if (col >= ncols_y) {
            return;
        }
#pragma unroll
        for (int i = 0; i < mmq_y / WARP_SIZE; ++i) {
            const int row = row_x_0 + threadIdx.x + i * WARP_SIZE;
            if (row >= nrows_x) {
                continue;
            }
            dst[(int64_t) col * nrows_dst + row] = sum[i][j];
        }
    }
}

template <int mmq_x, int mmq_y, int nwarps, int qk, int qi, typename block_t, int vdr, vec_dot_q_cuda_t vec_dot>
static void mul_mat_q_launch(const void * vx, const void * vy, float * dst, const int ncols_x, const int nrows_x,
                             const int ncols_y, const int nrows_y, const int nrows_dst, cudaStream_t stream) {
    const dim3 block_nums((nrows_x + mmq_y - 1) / mmq_y, (ncols_y + mmq_x - 1) / mmq_x, 1);
    const dim3 block_dims(WARP_SIZE, nwarps, 1);
    if (nrows_x % mmq_y == 0) {
        GGML_CUDA_LAUNCH((mul_mat_q<mmq_x, mmq_y, nwarps, false, qk, qi, block_t, vdr, vec_dot>), block_nums,
                         block_dims, 0, stream, vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst);
    } else {
        GGML_CUDA_LAUNCH((mul_mat_q<mmq_x, mmq_y, nwarps, true, qk, qi, block_t, vdr, vec_dot>), block_nums,
                         block_dims, 0, stream, vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst);
    }
}

// The launcher of one type: tiles (ax, ay, aw) = (mmq_x, mmq_y, nwarps) on
// cc 7.0 and up, (px, py, pw) on 6.1 to 6.9.
template <int px, int py, int pw, int ax, int ay, int aw, int qk, int qi, typename block_t, int vdr,
          vec_dot_q_cuda_t vec_dot>
static void mul_mat_q_cuda(const int cc, const void * vx, const void * vy, float * dst, const int ncols_x,
                           const int nrows_x, const int ncols_y, const int nrows_y, const int nrows_dst,
                           cudaStream_t stream) {
    if (cc >= 700) {
        mul_mat_q_launch<ax, ay, aw, qk, qi, block_t, vdr, vec_dot>(
            vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst, stream);
    } else if (cc >= 610) {
        mul_mat_q_launch<px, py, pw, qk, qi, block_t, vdr, vec_dot>(
            vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst, stream);
    } else {
        GGML_ASSERT(false);
    }
}

} // namespace ggml_cuda
