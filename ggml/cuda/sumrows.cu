// SUM_ROWS: one warp per row, each lane summing every 32nd value, then a
// butterfly over the lanes.

#include "ggml-cuda-ops.cuh"
#include "ggml-cuda-kernels.cuh"
#include "ggml-cuda-reduce.cuh"

#include <climits>

namespace ggml_cuda {

namespace {

__global__ void k_sum_rows_f32(const float * x, float * dst, const int ncols) {
    const int64_t row = blockIdx.x;
    const int col = threadIdx.x;
    float sum = 0.0f;
    for (int i = col; i < ncols; i += blockDim.x) {
        sum += x[row * ncols + i];
    }
    sum = warp_reduce_sum(sum);
    if (col == 0) {
        dst[row] = sum;
    }
}

} // namespace

void sum_rows_f32_cuda(const float * x, float * dst, const int ncols, const int nrows, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(k_sum_rows_f32, nrows, WARP_SIZE, 0, stream, x, dst, ncols);
}

bool ggml_cuda_sum_rows_supported(const ggml_tensor * op) {
    const ggml_tensor * src0 = op->src[0];
    return src0->type == GGML_TYPE_F32 && op->type == GGML_TYPE_F32 && ggml_is_contiguous(src0) &&
           ggml_is_contiguous(op) && ggml_nelements(op) == ggml_nrows(src0) && src0->ne[0] <= INT_MAX &&
           ggml_nrows(src0) <= INT_MAX;
}

void ggml_cuda_op_sum_rows(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(src0));
    sum_rows_f32_cuda((const float *) src0->data, (float *) dst->data, (int) src0->ne[0], (int) ggml_nrows(src0),
                      ctx.stream());
}

} // namespace ggml_cuda
