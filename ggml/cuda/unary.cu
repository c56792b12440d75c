// The activation launchers: one flat kernel per function, 256 threads a
// block.

#include "ggml-cuda-ops.cuh"
#include "ggml-cuda-kernels.cuh"

#include <cstring>

namespace ggml_cuda {

namespace {

constexpr int CUDA_UNARY_BLOCK_SIZE = 256;

__global__ void gelu_f32(const float * x, float * dst, const int k) {
    const float GELU_COEF_A = 0.044715f;
    const float SQRT_2_OVER_PI = 0.79788456080286535587989211986876f;
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    const float xi = x[i];
    dst[i] = 0.5f * xi * (1.0f + tanhf(SQRT_2_OVER_PI * xi * (1.0f + GELU_COEF_A * xi * xi)));
}

__global__ void gelu_quick_f32(const float * x, float * dst, const int k) {
    const float GELU_QUICK_COEF = -1.702f;
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    dst[i] = x[i] * (1.0f / (1.0f + expf(GELU_QUICK_COEF * x[i])));
}

__global__ void silu_f32(const float * x, float * dst, const int k) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    dst[i] = x[i] / (1.0f + expf(-x[i]));
}

__global__ void tanh_f32(const float * x, float * dst, const int k) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    dst[i] = tanhf(x[i]);
}

// The third generation's form (`negative_only`) keeps NaN and -0, as its
// CPU does.
template <bool negative_only> __global__ void relu_f32(const float * x, float * dst, const int k) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    dst[i] = negative_only ? (x[i] < 0.0f ? 0.0f : x[i]) : fmaxf(x[i], 0.0f);
}

__global__ void hardsigmoid_f32(const float * x, float * dst, const int k) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    dst[i] = fminf(1.0f, fmaxf(0.0f, (x[i] + 3.0f) / 6.0f));
}

__global__ void hardswish_f32(const float * x, float * dst, const int k) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    dst[i] = x[i] * fminf(1.0f, fmaxf(0.0f, (x[i] + 3.0f) / 6.0f));
}

__global__ void leaky_relu_f32(const float * x, float * dst, const int k, const float negative_slope) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    dst[i] = fmaxf(x[i], 0.0f) + fminf(x[i], 0.0f) * negative_slope;
}

__global__ void sqr_f32(const float * x, float * dst, const int k) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    dst[i] = x[i] * x[i];
}

// The operands every activation checks: F32 in and out, k elements
// taken flat.
struct unary_args {
    const float * x;
    float * dst;
    int k;
};

unary_args unary_operands(const ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    return { (const float *) src0->data, (float *) dst->data, (int) ggml_nelements(src0) };
}

int unary_blocks(const int k) { return (k + CUDA_UNARY_BLOCK_SIZE - 1) / CUDA_UNARY_BLOCK_SIZE; }

} // namespace

#define GGML_CUDA_UNARY_LAUNCHER(op)                                                                   \
    void op##_f32_cuda(const float * x, float * dst, const int k, cudaStream_t stream) {               \
        GGML_CUDA_LAUNCH(op##_f32, unary_blocks(k), CUDA_UNARY_BLOCK_SIZE, 0, stream, x, dst, k);      \
    }                                                                                                  \
    void ggml_cuda_op_##op(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {                       \
        const unary_args a = unary_operands(dst);                                                      \
        op##_f32_cuda(a.x, a.dst, a.k, ctx.stream());                                                  \
    }

GGML_CUDA_UNARY_LAUNCHER(gelu)
GGML_CUDA_UNARY_LAUNCHER(gelu_quick)
GGML_CUDA_UNARY_LAUNCHER(silu)
GGML_CUDA_UNARY_LAUNCHER(tanh)
GGML_CUDA_UNARY_LAUNCHER(hardsigmoid)
GGML_CUDA_UNARY_LAUNCHER(hardswish)
GGML_CUDA_UNARY_LAUNCHER(sqr)

void relu_f32_cuda(const float * x, float * dst, const int k, const bool negative_only, cudaStream_t stream) {
    if (negative_only) {
        GGML_CUDA_LAUNCH(relu_f32<true>, unary_blocks(k), CUDA_UNARY_BLOCK_SIZE, 0, stream, x, dst, k);
    } else {
        GGML_CUDA_LAUNCH(relu_f32<false>, unary_blocks(k), CUDA_UNARY_BLOCK_SIZE, 0, stream, x, dst, k);
    }
}

void ggml_cuda_op_relu(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const unary_args a = unary_operands(dst);
    relu_f32_cuda(a.x, a.dst, a.k, false, ctx.stream());
}

void leaky_relu_f32_cuda(const float * x, float * dst, const int k, const float negative_slope,
                         cudaStream_t stream) {
    GGML_CUDA_LAUNCH(leaky_relu_f32, unary_blocks(k), CUDA_UNARY_BLOCK_SIZE, 0, stream, x, dst, k, negative_slope);
}

void ggml_cuda_op_leaky_relu(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const unary_args a = unary_operands(dst);
    float negative_slope;
    memcpy(&negative_slope, dst->op_params, sizeof(float));
    leaky_relu_f32_cuda(a.x, a.dst, a.k, negative_slope, ctx.stream());
}

} // namespace ggml_cuda
