// DIAG_MASK_INF: the entries above the diagonal, shifted by n_past, pushed
// to the most negative float.

#include "ggml-cuda-ops.cuh"
#include "ggml-cuda-kernels.cuh"

#include <cfloat>

namespace ggml_cuda {

namespace {

constexpr int CUDA_DIAG_MASK_INF_BLOCK_SIZE = 32;

__global__ void diag_mask_inf_f32(const float * x, float * dst, const int ncols, const int rows_per_channel,
                                  const int n_past) {
    const int col = blockDim.y * blockIdx.y + threadIdx.y;
    const int row = blockDim.x * blockIdx.x + threadIdx.x;
    if (col >= ncols) {
        return;
    }
    const int i = row * ncols + col;
    // the mask is 0 or 1, so masked entries become about -FLT_MAX
    dst[i] = fmaf((float) (col > n_past + row % rows_per_channel), -FLT_MAX, x[i]);
}

} // namespace

void diag_mask_inf_f32_cuda(const float * x, float * dst, const int ncols, const int nrows,
                            const int rows_per_channel, const int n_past, cudaStream_t stream) {
    const dim3 block_dims(1, CUDA_DIAG_MASK_INF_BLOCK_SIZE, 1);
    const int block_num_x = (ncols + CUDA_DIAG_MASK_INF_BLOCK_SIZE - 1) / CUDA_DIAG_MASK_INF_BLOCK_SIZE;
    const dim3 block_nums(nrows, block_num_x, 1);
    GGML_CUDA_LAUNCH(diag_mask_inf_f32, block_nums, block_dims, 0, stream, x, dst, ncols, rows_per_channel, n_past);
}

void ggml_cuda_op_diag_mask_inf(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);

    diag_mask_inf_f32_cuda((const float *) src0->data, (float *) dst->data, (int) src0->ne[0], (int) ggml_nrows(src0),
                           (int) src0->ne[1], dst->op_params[0], ctx.stream());
}

} // namespace ggml_cuda
