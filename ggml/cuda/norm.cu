// NORM, RMS_NORM and GROUP_NORM: one CUDA block per row (per group of
// channels of one batch for GROUP_NORM), 32 threads for short rows and 1024
// from 1024 values on. A group divides by its own element count, also when
// the channels do not divide evenly into the groups.

#include "ggml-cuda-ops.cuh"
#include "ggml-cuda-kernels.cuh"
#include "ggml-cuda-reduce.cuh"

#include <climits>
#include <cstring>

namespace ggml_cuda {

namespace {


template <int block_size> __global__ void norm_f32(const float * x, float * dst, const int ncols, const float eps) {
    GGML_CUDA_SHARED float2 s_sum[32];
    const int64_t row = blockIdx.x;
    const int tid = threadIdx.x;
    float2 mean_var = make_float2(0.0f, 0.0f);
    for (int col = tid; col < ncols; col += block_size) {
        const float xi = x[row * ncols + col];
        mean_var.x += xi;
        mean_var.y += xi * xi;
    }
    mean_var = block_reduce_sum(mean_var, s_sum, block_size);
    const float mean = mean_var.x / ncols;
    const float var = mean_var.y / ncols - mean * mean;
    const float inv_std = rsqrtf(var + eps);
    for (int col = tid; col < ncols; col += block_size) {
        dst[row * ncols + col] = (x[row * ncols + col] - mean) * inv_std;
    }
}

template <int block_size> __global__ void rms_norm_f32(const float * x, float * dst, const int ncols, const float eps) {
    GGML_CUDA_SHARED float s_sum[32];
    const int64_t row = blockIdx.x;
    const int tid = threadIdx.x;
    float tmp = 0.0f;
    for (int col = tid; col < ncols; col += block_size) {
        const float xi = x[row * ncols + col];
        tmp += xi * xi;
    }
    tmp = block_reduce_sum(tmp, s_sum, block_size);
    const float scale = rsqrtf(tmp / ncols + eps);
    for (int col = tid; col < ncols; col += block_size) {
        dst[row * ncols + col] = scale * x[row * ncols + col];
    }
}

// Block b: group b % n_groups of batch b / n_groups, channels
// [g * group_channels, min((g + 1) * group_channels, ne2)).
template <int block_size>
__global__ void group_norm_f32(const float * x, float * dst, const int64_t plane, const int64_t ne2,
                               const int64_t group_channels, const int n_groups, const float eps) {
    GGML_CUDA_SHARED float s_sum[32];
    const int64_t i3 = blockIdx.x / n_groups;
    const int64_t g = blockIdx.x % n_groups;
    const int64_t c0 = g * group_channels;
    if (c0 >= ne2) {
        return;
    }
    const int64_t c1 = c0 + group_channels < ne2 ? c0 + group_channels : ne2;
    const int64_t start = (i3 * ne2 + c0) * plane;
    const int64_t end = (i3 * ne2 + c1) * plane;
    const float count = (float) (end - start);

    float tmp = 0.0f;
    for (int64_t j = start + threadIdx.x; j < end; j += block_size) {
        tmp += x[j];
    }
    tmp = block_reduce_sum(tmp, s_sum, block_size);
    const float mean = tmp / count;

    float tmp2 = 0.0f;
    for (int64_t j = start + threadIdx.x; j < end; j += block_size) {
        const float xi = x[j] - mean;
        dst[j] = xi;
        tmp2 += xi * xi;
    }
    tmp2 = block_reduce_sum(tmp2, s_sum, block_size);
    const float scale = rsqrtf(tmp2 / count + eps);
    for (int64_t j = start + threadIdx.x; j < end; j += block_size) {
        dst[j] *= scale;
    }
}

float op_eps(const ggml_tensor * dst) {
    float eps;
    memcpy(&eps, dst->op_params, sizeof(float));
    return eps;
}

// The node's operands, checked.
struct row_norm_args {
    const float * x;
    float * y;
    int ncols;
    int nrows;
    float eps;
};

row_norm_args row_norm_operands(const ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    const int ncols = (int) src0->ne[0];
    GGML_ASSERT(ncols % WARP_SIZE == 0);
    return { (const float *) src0->data, (float *) dst->data, ncols, (int) ggml_nrows(src0), op_eps(dst) };
}

} // namespace

bool ggml_cuda_norm_supported(const ggml_tensor * op) {
    const ggml_tensor * src0 = op->src[0];
    return src0->type == GGML_TYPE_F32 && op->type == GGML_TYPE_F32 && ggml_is_contiguous(src0) &&
           ggml_is_contiguous(op) && ggml_are_same_shape(src0, op) && src0->ne[0] % WARP_SIZE == 0 &&
           src0->ne[0] <= INT_MAX && ggml_nrows(src0) <= INT_MAX;
}

bool ggml_cuda_group_norm_supported(const ggml_tensor * op) {
    const ggml_tensor * src0 = op->src[0];
    const int32_t n_groups = op->op_params[0];
    return src0->type == GGML_TYPE_F32 && op->type == GGML_TYPE_F32 && ggml_is_contiguous(src0) &&
           ggml_is_contiguous(op) && ggml_are_same_shape(src0, op) && n_groups > 0 &&
           (int64_t) n_groups * src0->ne[3] <= INT_MAX;
}

void norm_f32_cuda(const float * x, float * dst, const int ncols, const int nrows, const float eps,
                   cudaStream_t stream) {
    if (ncols < 1024) {
        GGML_CUDA_LAUNCH(norm_f32<WARP_SIZE>, nrows, WARP_SIZE, 0, stream, x, dst, ncols, eps);
    } else {
        GGML_CUDA_LAUNCH(norm_f32<1024>, nrows, 1024, 0, stream, x, dst, ncols, eps);
    }
}

void rms_norm_f32_cuda(const float * x, float * dst, const int ncols, const int nrows, const float eps,
                       cudaStream_t stream) {
    if (ncols < 1024) {
        GGML_CUDA_LAUNCH(rms_norm_f32<WARP_SIZE>, nrows, WARP_SIZE, 0, stream, x, dst, ncols, eps);
    } else {
        GGML_CUDA_LAUNCH(rms_norm_f32<1024>, nrows, 1024, 0, stream, x, dst, ncols, eps);
    }
}

void group_norm_f32_cuda(const float * x, float * dst, const int64_t plane, const int64_t ne2, const int64_t ne3,
                         const int n_groups, const float eps, cudaStream_t stream) {
    const int64_t group_channels = (ne2 + n_groups - 1) / n_groups;
    const int64_t group_size = plane * group_channels;
    const int num_blocks = (int) (n_groups * ne3);
    if (group_size < 1024) {
        GGML_CUDA_LAUNCH(group_norm_f32<WARP_SIZE>, num_blocks, WARP_SIZE, 0, stream, x, dst, plane, ne2,
                         group_channels, n_groups, eps);
    } else {
        GGML_CUDA_LAUNCH(group_norm_f32<1024>, num_blocks, 1024, 0, stream, x, dst, plane, ne2, group_channels,
                         n_groups, eps);
    }
}

void ggml_cuda_op_norm(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const row_norm_args a = row_norm_operands(dst);
    norm_f32_cuda(a.x, a.y, a.ncols, a.nrows, a.eps, ctx.stream());
}

void ggml_cuda_op_rms_norm(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const row_norm_args a = row_norm_operands(dst);
    rms_norm_f32_cuda(a.x, a.y, a.ncols, a.nrows, a.eps, ctx.stream());
}

void ggml_cuda_op_group_norm(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    const int n_groups = dst->op_params[0];
    GGML_ASSERT(n_groups > 0);
    group_norm_f32_cuda((const float *) src0->data, (float *) dst->data, src0->ne[0] * src0->ne[1], src0->ne[2],
                        src0->ne[3], n_groups, 1e-6f, ctx.stream());
}

} // namespace ggml_cuda
