// ARGSORT and SUM_ROWS of the third-generation offload. The v3 sort is its
// own: a bitonic sort of each row's indices in place in the I32 result
// row, one thread per column and no shared memory, so a row is a power of
// two of at most 1024 columns (a longer one fails at launch). Equal values
// are never exchanged. The row sums are the CUDA backend's kernel, with
// the rows on the grid's x dimension so that any row count can be summed.

#include "ggml-v3-cuda-common.cuh"

#include "ggml-cuda-kernels.cuh"

namespace ggml_v3_cuda {

namespace {

template <enum ggml_v3_sort_order order>
__global__ void k_argsort_f32_i32(const float * x, int * dst, const int ncols) {
    const int col = threadIdx.x;
    const int64_t row = blockIdx.x;
    const float * x_row = x + row * ncols;
    int * dst_row = dst + row * ncols;

    dst_row[col] = col;
    __syncthreads();

    for (int k = 2; k <= ncols; k *= 2) {
        for (int j = k / 2; j > 0; j /= 2) {
            const int ixj = col ^ j;
            if (ixj > col) {
                // the sub-sequence runs in the requested order when (col & k) is 0
                const bool ascending = ((col & k) == 0) == (order == GGML_V3_SORT_ORDER_ASC);
                const float a = x_row[dst_row[col]];
                const float b = x_row[dst_row[ixj]];
                if (ascending ? a > b : a < b) {
                    const int tmp = dst_row[col];
                    dst_row[col] = dst_row[ixj];
                    dst_row[ixj] = tmp;
                }
            }
            __syncthreads();
        }
    }
}

} // namespace

GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_argsort) {
    (void) src1;
    (void) src1_dd;
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_I32);
    const int ncols = (int) src0->ne[0];
    const int nrows = (int) ggml_v3_nrows(src0);
    GGML_V3_ASSERT((ncols & (ncols - 1)) == 0);
    int * y = (int *) dst_dd;
    switch ((enum ggml_v3_sort_order) dst->op_params[0]) {
    case GGML_V3_SORT_ORDER_ASC:
        GGML_CUDA_LAUNCH(k_argsort_f32_i32<GGML_V3_SORT_ORDER_ASC>, nrows, ncols, 0, main_stream, src0_dd, y, ncols);
        break;
    case GGML_V3_SORT_ORDER_DESC:
        GGML_CUDA_LAUNCH(k_argsort_f32_i32<GGML_V3_SORT_ORDER_DESC>, nrows, ncols, 0, main_stream, src0_dd, y, ncols);
        break;
    default:
        GGML_V3_ASSERT(false);
    }
}

GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_sum_rows) {
    (void) src1;
    (void) src1_dd;
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    ggml_cuda::sum_rows_f32_cuda(src0_dd, dst_dd, (int) src0->ne[0], (int) ggml_v3_nrows(src0), main_stream);
}

} // namespace ggml_v3_cuda
