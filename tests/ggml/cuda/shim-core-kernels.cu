#include "shim-core-kernels.h"

#include <cfloat>

namespace {

__device__ __forceinline__ float warp_reduce_sum(float x) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1) {
        x += __shfl_xor_sync(0xffffffffu, x, offset, 32);
    }
    return x;
}

__device__ __forceinline__ float warp_reduce_max(float x) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1) {
        x = fmaxf(x, __shfl_xor_sync(0xffffffffu, x, offset, 32));
    }
    return x;
}

__global__ void k_warp_reduce(const float * in, float * out, int n) {
    const int i = threadIdx.x;
    const float v = in[i];
    const float sum = warp_reduce_sum(v);
    const float max = warp_reduce_max(v);
    if (i % WARP_SIZE == 0) {
        out[i / WARP_SIZE] = sum;
        out[n / WARP_SIZE + i / WARP_SIZE] = max;
    }
}

__global__ void k_barrier_rounds(float * x, int rounds) {
    GGML_CUDA_SHARED float buf[1024];
    const int n = blockDim.x;
    const int i = threadIdx.x;
    float * row = x + (size_t) blockIdx.x * n;
    float v = row[i];
    for (int r = 0; r < rounds; ++r) {
        buf[i] = v;
        __syncthreads();
        v += buf[(i + 1) % n];
        __syncthreads();
    }
    row[i] = v;
}

__global__ void k_early_exit(int * out, int live, int rounds) {
    GGML_CUDA_SHARED int count[1];
    const int i = threadIdx.x;
    if (i >= live) {
        return;
    }
    if (i == 0) {
        count[0] = 0;
    }
    __syncthreads();
    for (int r = 0; r < rounds; ++r) {
        atomicAdd(&count[0], 1);
        __syncthreads();
    }
    out[i] = count[0] == live * rounds ? i : -1;
}

__global__ void k_reverse(const float * in, float * out) {
    GGML_CUDA_DYNAMIC_SHARED(float, buf);
    const int n = blockDim.x;
    const int i = threadIdx.x;
    buf[i] = in[i];
    __syncthreads();
    out[i] = buf[n - 1 - i];
}

__global__ void k_dp4a(const int * a, const int * b, const int * c, int * out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) {
        return;
    }
    out[i] = __dp4a(a[i], b[i], c[i]);
    out[n + i] = (int) __dp4a((unsigned int) a[i], (unsigned int) b[i], (unsigned int) c[i]);
    out[2 * n + i] = __vsubss4(a[i], b[i]);
}

__global__ void k_soft_max(const float * x, float * dst, int ncols) {
    GGML_CUDA_SHARED float buf[32];
    const int tid = threadIdx.x;
    const int lane = tid % WARP_SIZE;
    const int warp = tid / WARP_SIZE;
    const int nwarps = blockDim.x / WARP_SIZE;
    const float * row = x + (size_t) blockIdx.x * ncols;
    float * out = dst + (size_t) blockIdx.x * ncols;

    float max = -FLT_MAX;
    for (int col = tid; col < ncols; col += blockDim.x) {
        max = fmaxf(max, row[col]);
    }
    max = warp_reduce_max(max);
    if (nwarps > 1) {
        if (lane == 0) {
            buf[warp] = max;
        }
        __syncthreads();
        max = warp_reduce_max(lane < nwarps ? buf[lane] : -FLT_MAX);
        __syncthreads();
    }

    float sum = 0.0f;
    for (int col = tid; col < ncols; col += blockDim.x) {
        const float e = __expf(row[col] - max);
        out[col] = e;
        sum += e;
    }
    sum = warp_reduce_sum(sum);
    if (nwarps > 1) {
        if (lane == 0) {
            buf[warp] = sum;
        }
        __syncthreads();
        sum = warp_reduce_sum(lane < nwarps ? buf[lane] : 0.0f);
    }

    const float inv = 1.0f / sum;
    for (int col = tid; col < ncols; col += blockDim.x) {
        out[col] *= inv;
    }
}

__global__ void k_atomic_sum(const float * x, int n, float * sum, int * count) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    atomicAdd(count, 1);
    if (i < n) {
        atomicAdd(sum, x[i]);
    }
}

__global__ void k_half2_scale(const half2 * x, half2 * out, float scale, int n2) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n2) {
        out[i] = __hmul2(x[i], __float2half2_rn(scale));
    }
}

__global__ void k_multiply(const float * a, const float * b, float * out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        out[i] = a[i] * b[i];
    }
}

GGML_CUDA_CONSTANT int k_table[8] = { 3, 1, 4, 1, 5, 9, 2, 6 };

__global__ void k_constants(int * out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
#if defined(__CUDA_ARCH__)
        out[i] = k_table[i % 8] + __CUDA_ARCH__ * 1000;
#endif
    }
}

__global__ void k_shuffle_exited(float * out) {
    const int lane = threadIdx.x;
    if (lane >= 16) {
        return;
    }
    out[lane] = __shfl_xor_sync(0xffffffffu, (float) lane, 16, 32);
}

__global__ void k_trap(int * out, int who) {
    const int i = threadIdx.x;
    if (i == who) {
        __trap();
    }
    out[i] = 1;
}

} // namespace

void shim_core_warp_reduce(const float * in, float * out, int n, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(k_warp_reduce, 1, n, 0, stream, in, out, n);
}

void shim_core_barrier_rounds(float * x, int threads, int rows, int rounds, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(k_barrier_rounds, rows, threads, 0, stream, x, rounds);
}

void shim_core_early_exit(int * out, int threads, int live, int rounds, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(k_early_exit, 1, threads, 0, stream, out, live, rounds);
}

void shim_core_reverse(const float * in, float * out, int n, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(k_reverse, 1, n, n * sizeof(float), stream, in, out);
}

void shim_core_dp4a(const int * a, const int * b, const int * c, int * out, int n, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(k_dp4a, (n + 63) / 64, 64, 0, stream, a, b, c, out, n);
}

void shim_core_soft_max(const float * x, float * dst, int ncols, int nrows, int threads, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(k_soft_max, nrows, threads, 0, stream, x, dst, ncols);
}

void shim_core_atomic_sum(const float * x, int n, float * sum, int * count, int blocks, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(k_atomic_sum, blocks, 256, 0, stream, x, n, sum, count);
}

void shim_core_half2_scale(const half2 * x, half2 * out, float scale, int n2, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(k_half2_scale, (n2 + 127) / 128, 128, 0, stream, x, out, scale, n2);
}

void shim_core_multiply(const float * a, const float * b, float * out, int n, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(k_multiply, (n + 127) / 128, 128, 0, stream, a, b, out, n);
}

void shim_core_constants(int * out, int n, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(k_constants, (n + 31) / 32, 32, 0, stream, out, n);
}

void shim_core_shuffle_exited(float * out, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(k_shuffle_exited, 1, 32, 0, stream, out);
}

void shim_core_trap(int * out, int threads, int who, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(k_trap, 1, threads, 0, stream, out, who);
}
