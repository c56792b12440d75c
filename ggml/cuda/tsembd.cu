// TIMESTEP_EMBEDDING: row j holds cos(t_j * f_i) in column i and
// sin(t_j * f_i) in column i + dim / 2, with f_i = max_period^(-i / (dim / 2));
// an odd dim leaves columns dim - 1 and dim, both written as 0, as on the
// CPU.

#include "ggml-cuda-ops.cuh"

#include <cmath>

namespace ggml_cuda {

namespace {

constexpr int CUDA_TIMESTEP_EMBEDDING_BLOCK_SIZE = 256;

__global__ void timestep_embedding_f32(const float * timesteps, float * dst, const int64_t nb1, const int dim,
                                       const float log_max_period) {
    const int64_t j = blockIdx.y;
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    float * embed_data = (float *) ((char *) dst + j * nb1);
    const int half_dim = dim / 2;
    if (dim % 2 != 0 && i == half_dim) {
        embed_data[dim - 1] = 0.0f;
        embed_data[dim] = 0.0f;
    }
    if (i >= half_dim) {
        return;
    }
    const float freq = expf(-((float) i * log_max_period) * (1.0f / (float) half_dim));
    const float arg = timesteps[j] * freq;
    embed_data[i] = cosf(arg);
    embed_data[i + half_dim] = sinf(arg);
}

} // namespace

bool ggml_cuda_timestep_embedding_supported(const ggml_tensor * op) {
    const ggml_tensor * src0 = op->src[0];
    const int dim = op->op_params[0];
    return src0->type == GGML_TYPE_F32 && op->type == GGML_TYPE_F32 && src0->nb[0] == sizeof(float) &&
           ggml_is_contiguous(src0) && op->nb[0] == sizeof(float) && dim > 0 && op->ne[0] >= dim + dim % 2 &&
           op->ne[1] >= src0->ne[0] && src0->ne[0] <= GGML_CUDA_MAX_GRID_YZ;
}

void ggml_cuda_op_timestep_embedding(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    const int dim = dst->op_params[0];
    const int max_period = dst->op_params[1];
    const int half_ceil = (dim + 1) / 2;
    const int num_blocks = (half_ceil + CUDA_TIMESTEP_EMBEDDING_BLOCK_SIZE - 1) / CUDA_TIMESTEP_EMBEDDING_BLOCK_SIZE;
    const dim3 grid(num_blocks, (unsigned) src0->ne[0], 1);
    GGML_CUDA_LAUNCH(timestep_embedding_f32, grid, CUDA_TIMESTEP_EMBEDDING_BLOCK_SIZE, 0, ctx.stream(),
                     (const float *) src0->data, (float *) dst->data, (int64_t) dst->nb[1], dim,
                     logf((float) max_period));
}

} // namespace ggml_cuda
