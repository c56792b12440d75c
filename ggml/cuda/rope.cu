// ROPE in the normal and NeoX layouts with the YaRN correction, F32 or F16,
// with the current CPU's angles: theta = p * freq_base^(-2 k / n_dims) for
// pair k, freq_scale applied once through the interpolation, the ramp taken
// at the pair's own dimension. The normal layout rotates the whole row (the
// kernel rotates the pairs below n_rot and copies the rest; this launcher
// sets n_rot to the row length); the NeoX layout rotates the first n_dims
// values (pairs k and k + n_dims / 2) and copies the rest. The position of a
// row is that of its plane, ne[2].

#include "ggml-cuda-ops.cuh"
#include "ggml-cuda-kernels.cuh"

#include <climits>
#include <cstring>

namespace ggml_cuda {

namespace {

constexpr int CUDA_ROPE_BLOCK_SIZE = 256;

__device__ __forceinline__ float rope_yarn_ramp(const float low, const float high, const int i0) {
    const float y = ((float) (i0 / 2) - low) / fmaxf(0.001f, high - low);
    return 1.0f - fminf(1.0f, fmaxf(0.0f, y));
}

__device__ __forceinline__ void rope_yarn(const float theta_extrap, const rope_params & p, const int i0,
                                          float & cos_theta, float & sin_theta) {
    const float theta_interp = p.freq_scale * theta_extrap;
    float theta = theta_interp;
    float mscale = p.attn_factor;
    if (p.ext_factor != 0.0f) {
        const float ramp_mix = rope_yarn_ramp(p.corr_dims.v[0], p.corr_dims.v[1], i0) * p.ext_factor;
        theta = theta_interp * (1 - ramp_mix) + theta_extrap * ramp_mix;
        mscale *= 1.0f + 0.1f * logf(1.0f / p.freq_scale);
    }
    cos_theta = cosf(theta) * mscale;
    sin_theta = sinf(theta) * mscale;
}

__device__ __forceinline__ int32_t row_position(const int32_t * pos, const rope_params & p, const int64_t row) {
    return pos[(row / p.ne1) % p.ne2];
}

template <typename T> __global__ void rope(const T * x, T * dst, const int32_t * pos, const rope_params p) {
    const int col = 2 * (blockDim.y * blockIdx.y + threadIdx.y);
    if (col >= p.ncols) {
        return;
    }
    const int64_t row = blockIdx.x;
    const int64_t i = row * p.ncols + col;
    if (col >= p.n_rot) {
        dst[i + 0] = x[i + 0];
        dst[i + 1] = x[i + 1];
        return;
    }
    const int32_t position = row_position(pos, p, row);
    const float theta_extrap = (float) position * powf(p.theta_scale, (float) (col / 2));
    float cos_theta, sin_theta;
    rope_yarn(theta_extrap, p, col, cos_theta, sin_theta);
    float z = 1.0f;
    if (p.xpos_base != 0.0f) {
        z = powf((col + 0.4f * p.ncols) / (1.4f * p.ncols), position / p.xpos_base);
        z = p.xpos_down ? 1.0f / z : z;
    }
    const float x0 = (float) x[i + 0];
    const float x1 = (float) x[i + 1];
    dst[i + 0] = (T) ((x0 * cos_theta - x1 * sin_theta) * z);
    dst[i + 1] = (T) ((x0 * sin_theta + x1 * cos_theta) * z);
}

template <typename T> __global__ void rope_neox(const T * x, T * dst, const int32_t * pos, const rope_params p) {
    const int col = 2 * (blockDim.y * blockIdx.y + threadIdx.y);
    if (col >= p.ncols) {
        return;
    }
    const int64_t row = blockIdx.x;
    if (col >= p.n_dims) {
        const int64_t i = row * p.ncols + col;
        dst[i + 0] = x[i + 0];
        dst[i + 1] = x[i + 1];
        return;
    }
    const int64_t i = row * p.ncols + col / 2;
    const int half_dims = p.n_dims / 2;
    const float theta_extrap = (float) row_position(pos, p, row) * powf(p.theta_scale, (float) (col / 2));
    float cos_theta, sin_theta;
    rope_yarn(theta_extrap, p, col, cos_theta, sin_theta);
    const float x0 = (float) x[i + 0];
    const float x1 = (float) x[i + half_dims];
    dst[i + 0] = (T) (x0 * cos_theta - x1 * sin_theta);
    dst[i + half_dims] = (T) (x0 * sin_theta + x1 * cos_theta);
}

// op_params words: 1 n_dims, 2 mode, 4 n_orig_ctx, 5 freq_base, 6 freq_scale,
// 7 ext_factor, 8 attn_factor, 9 beta_fast, 10 beta_slow, 11 xpos_base.
float param_f32(const ggml_tensor * t, int i) {
    float v;
    memcpy(&v, (const int32_t *) t->op_params + i, sizeof(float));
    return v;
}

constexpr int ROPE_MODE_NEOX = 2;
constexpr int ROPE_MODE_GLM = 4;

} // namespace

template <typename T>
static void rope_cuda(const bool neox, const void * x, void * dst, const int32_t * pos, const int64_t nrows,
               const rope_params & p, cudaStream_t stream) {
    const dim3 block(1, CUDA_ROPE_BLOCK_SIZE, 1);
    const int num_blocks_y = (p.ncols + 2 * CUDA_ROPE_BLOCK_SIZE - 1) / (2 * CUDA_ROPE_BLOCK_SIZE);
    const dim3 grid((unsigned) nrows, (unsigned) num_blocks_y, 1);
    if (neox) {
        GGML_CUDA_LAUNCH(rope_neox<T>, grid, block, 0, stream, (const T *) x, (T *) dst, pos, p);
    } else {
        GGML_CUDA_LAUNCH(rope<T>, grid, block, 0, stream, (const T *) x, (T *) dst, pos, p);
    }
}

void rope_f32_cuda(const bool neox, const float * x, float * dst, const int32_t * pos, const int64_t nrows,
                   const rope_params & p, cudaStream_t stream) {
    rope_cuda<float>(neox, x, dst, pos, nrows, p, stream);
}

void rope_f16_cuda(const bool neox, const half * x, half * dst, const int32_t * pos, const int64_t nrows,
                   const rope_params & p, cudaStream_t stream) {
    rope_cuda<half>(neox, x, dst, pos, nrows, p, stream);
}

bool ggml_cuda_rope_supported(const ggml_tensor * op) {
    const ggml_tensor * src0 = op->src[0];
    const ggml_tensor * src1 = op->src[1];
    const int n_dims = op->op_params[1];
    const int mode = op->op_params[2];
    return (src0->type == GGML_TYPE_F32 || src0->type == GGML_TYPE_F16) && op->type == src0->type &&
           ggml_is_contiguous(src0) && ggml_is_contiguous(op) && ggml_are_same_shape(src0, op) &&
           (mode & ROPE_MODE_GLM) == 0 && param_f32(op, 11) == 0.0f && n_dims > 0 && n_dims % 2 == 0 &&
           n_dims <= src0->ne[0] && src0->ne[0] % 2 == 0 && src0->ne[0] <= INT_MAX && ggml_nrows(src0) <= INT_MAX &&
           src1 != nullptr && src1->type == GGML_TYPE_I32 && src1->ne[0] >= src0->ne[2];
}

void ggml_cuda_op_rope(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    GGML_ASSERT(src0->type == GGML_TYPE_F32 || src0->type == GGML_TYPE_F16);
    GGML_ASSERT(dst->type == GGML_TYPE_F32 || dst->type == GGML_TYPE_F16);
    GGML_ASSERT(src0->type == dst->type);
    GGML_ASSERT(src1->type == GGML_TYPE_I32);
    GGML_ASSERT(src1->ne[0] >= src0->ne[2]);

    const int mode = dst->op_params[2];
    GGML_ASSERT((mode & ROPE_MODE_GLM) == 0);

    // the whole row turns, without xPos
    const rope_params p = rope_params_of(src0, dst, (int) src0->ne[0], 0.0f, ggml_rope_yarn_corr_dims);
    GGML_ASSERT(p.ncols % 2 == 0);

    const bool neox = (mode & ROPE_MODE_NEOX) != 0;
    const int64_t nrows = ggml_nrows(src0);
    const int32_t * pos = (const int32_t *) src1->data;
    if (src0->type == GGML_TYPE_F32) {
        rope_f32_cuda(neox, (const float *) src0->data, (float *) dst->data, pos, nrows, p, ctx.stream());
    } else {
        rope_f16_cuda(neox, (const half *) src0->data, (half *) dst->data, pos, nrows, p, ctx.stream());
    }
}

} // namespace ggml_cuda
