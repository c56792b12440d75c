// ALIBI: the linear position bias of each head added to its rows.

#include "ggml-cuda-ops.cuh"
#include "ggml-cuda-kernels.cuh"

#include <cmath>
#include <cstring>

namespace ggml_cuda {

namespace {

constexpr int CUDA_ALIBI_BLOCK_SIZE = 32;

__global__ void alibi_f32(const float * x, float * dst, const int ncols, const int k_rows, const int n_heads_log2_floor,
                          const float m0, const float m1) {
    const int col = blockDim.x * blockIdx.x + threadIdx.x;
    if (col >= ncols) {
        return;
    }
    const int row = blockDim.y * blockIdx.y + threadIdx.y;
    const int i = row * ncols + col;

    const int k = row / k_rows;
    float m_k;
    if (k < n_heads_log2_floor) {
        m_k = powf(m0, k + 1);
    } else {
        m_k = powf(m1, 2 * (k - n_heads_log2_floor) + 1);
    }
    dst[i] = col * m_k + x[i];
}

} // namespace

void alibi_f32_cuda(const float * x, float * dst, const int ncols, const int nrows, const int k_rows,
                    const int n_head, const float max_bias, cudaStream_t stream) {
    const int n_heads_log2_floor = 1 << (int) floor(log2((double) n_head));
    const float m0 = powf(2.0f, -(max_bias) / n_heads_log2_floor);
    const float m1 = powf(2.0f, -(max_bias / 2.0f) / n_heads_log2_floor);

    const dim3 block_dims(CUDA_ALIBI_BLOCK_SIZE, 1, 1);
    const dim3 block_nums((unsigned) ((ncols + CUDA_ALIBI_BLOCK_SIZE - 1) / CUDA_ALIBI_BLOCK_SIZE), (unsigned) nrows, 1);
    GGML_CUDA_LAUNCH(alibi_f32, block_nums, block_dims, 0, stream, x, dst, ncols, k_rows, n_heads_log2_floor, m0, m1);
}

void ggml_cuda_op_alibi(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);

    const int n_head = dst->op_params[1];
    float max_bias;
    memcpy(&max_bias, (const int32_t *) dst->op_params + 2, sizeof(float));
    GGML_ASSERT(n_head == src0->ne[2]);

    alibi_f32_cuda((const float *) src0->data, (float *) dst->data, (int) src0->ne[0], (int) ggml_nrows(src0),
                   (int) src0->ne[1], n_head, max_bias, ctx.stream());
}

} // namespace ggml_cuda
