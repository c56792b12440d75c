// The device code of the unshuffled twin: the second generation's
// unshuffled blocks (q4_0, q4_1 and q8_0 with float scales; q5_0 and q5_1
// as the current library stores them) dequantized into float arrays, and
// dequantized as they are multiplied with one F32 column. Byte j of a 4- or
// 5-bit block holds values j and j + 16, as in the current layout, so the
// per-pair dequantizers, the pair step and the vector kernel are the
// current backend's; only the float-scaled blocks have their own readers.

#include "ggml-v2-cuda-blocks.cuh"
#include "ggml-v2-cuda.cuh"

#include "dmmv-kernel.cuh"
#include "ggml-cuda-blocks.cuh"

namespace ggml_v2_cuda {

namespace {

using ggml_cuda::dequantize_kernel_t;

constexpr int CUDA_DEQUANTIZE_BLOCK_SIZE = 256;

static __device__ __forceinline__ void dequantize_q4_0(const void * vx, const int64_t ib, const int iqs, float2 & v) {
    const block_q4_0 * x = (const block_q4_0 *) vx;
    const float d = x[ib].d;
    const int vui = x[ib].qs[iqs];
    v.x = (float) ((vui & 0xF) - 8) * d;
    v.y = (float) ((vui >> 4) - 8) * d;
}

static __device__ __forceinline__ void dequantize_q4_1(const void * vx, const int64_t ib, const int iqs, float2 & v) {
    const block_q4_1 * x = (const block_q4_1 *) vx;
    const float d = x[ib].d;
    const float m = x[ib].m;
    const int vui = x[ib].qs[iqs];
    v.x = (float) (vui & 0xF) * d + m;
    v.y = (float) (vui >> 4) * d + m;
}

static __device__ __forceinline__ void dequantize_q8_0(const void * vx, const int64_t ib, const int iqs, float2 & v) {
    const block_q8_0 * x = (const block_q8_0 *) vx;
    const float d = x[ib].d;
    v.x = (float) x[ib].qs[iqs + 0] * d;
    v.y = (float) x[ib].qs[iqs + 1] * d;
}

// Thread t of CUDA block b converts the pair that starts at value
// 256 b + 2 t (neighbouring blocks overlap by half and write the same
// values twice).
template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
static __global__ void dequantize_block(const void * __restrict__ vx, float * __restrict__ y, const int k) {
    const int64_t i = (int64_t) blockDim.x * blockIdx.x + 2 * threadIdx.x;
    if (i >= k) {
        return;
    }
    ggml_cuda::dequantize_pair<qk, qr, dequantize_kernel>(vx, i, y);
}

template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
void dequantize_row_cuda(const void * vx, float * y, const int k, cudaStream_t stream) {
    const int num_blocks = (k + CUDA_DEQUANTIZE_BLOCK_SIZE - 1) / CUDA_DEQUANTIZE_BLOCK_SIZE;
    GGML_CUDA_LAUNCH((dequantize_block<qk, qr, dequantize_kernel>), num_blocks, CUDA_DEQUANTIZE_BLOCK_SIZE, 0, stream,
                     vx, y, k);
}

template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
void dequantize_mul_mat_vec_cuda(const void * vx, const float * y, float * dst, const int ncols, const int nrows,
                                 cudaStream_t stream) {
    GGML_V2_CUDA_ASSERT(ncols % CUDA_DMMV_BLOCK_SIZE == 0);
    GGML_CUDA_LAUNCH((ggml_cuda::dequantize_mul_mat_vec<qk, qr, dequantize_kernel>), nrows, CUDA_DMMV_BLOCK_SIZE, 0,
                     stream, vx, y, dst, ncols, nrows);
}

// F16 elements go pairwise (qk 1: the pair's index is the element's).
void dequantize_row_f16_cuda(const void * vx, float * y, const int k, cudaStream_t stream) {
    dequantize_row_cuda<1, 1, ggml_cuda::convert_f16>(vx, y, k, stream);
}
void dequantize_row_q4_0_cuda(const void * vx, float * y, const int k, cudaStream_t stream) {
    dequantize_row_cuda<32, 2, dequantize_q4_0>(vx, y, k, stream);
}
void dequantize_row_q4_1_cuda(const void * vx, float * y, const int k, cudaStream_t stream) {
    dequantize_row_cuda<32, 2, dequantize_q4_1>(vx, y, k, stream);
}
void dequantize_row_q5_0_cuda(const void * vx, float * y, const int k, cudaStream_t stream) {
    dequantize_row_cuda<32, 2, ggml_cuda::dequantize_q5_0>(vx, y, k, stream);
}
void dequantize_row_q5_1_cuda(const void * vx, float * y, const int k, cudaStream_t stream) {
    dequantize_row_cuda<32, 2, ggml_cuda::dequantize_q5_1>(vx, y, k, stream);
}
void dequantize_row_q8_0_cuda(const void * vx, float * y, const int k, cudaStream_t stream) {
    dequantize_row_cuda<32, 1, dequantize_q8_0>(vx, y, k, stream);
}

void convert_mul_mat_vec_f16_cuda(const void * vx, const float * y, float * dst, const int ncols, const int nrows,
                                  cudaStream_t stream) {
    dequantize_mul_mat_vec_cuda<1, 1, ggml_cuda::convert_f16>(vx, y, dst, ncols, nrows, stream);
}
void dequantize_mul_mat_vec_q4_0_cuda(const void * vx, const float * y, float * dst, const int ncols,
                                      const int nrows, cudaStream_t stream) {
    dequantize_mul_mat_vec_cuda<32, 2, dequantize_q4_0>(vx, y, dst, ncols, nrows, stream);
}
void dequantize_mul_mat_vec_q4_1_cuda(const void * vx, const float * y, float * dst, const int ncols,
                                      const int nrows, cudaStream_t stream) {
    dequantize_mul_mat_vec_cuda<32, 2, dequantize_q4_1>(vx, y, dst, ncols, nrows, stream);
}
void dequantize_mul_mat_vec_q5_0_cuda(const void * vx, const float * y, float * dst, const int ncols,
                                      const int nrows, cudaStream_t stream) {
    dequantize_mul_mat_vec_cuda<32, 2, ggml_cuda::dequantize_q5_0>(vx, y, dst, ncols, nrows, stream);
}
void dequantize_mul_mat_vec_q5_1_cuda(const void * vx, const float * y, float * dst, const int ncols,
                                      const int nrows, cudaStream_t stream) {
    dequantize_mul_mat_vec_cuda<32, 2, ggml_cuda::dequantize_q5_1>(vx, y, dst, ncols, nrows, stream);
}
void dequantize_mul_mat_vec_q8_0_cuda(const void * vx, const float * y, float * dst, const int ncols,
                                      const int nrows, cudaStream_t stream) {
    dequantize_mul_mat_vec_cuda<32, 1, dequantize_q8_0>(vx, y, dst, ncols, nrows, stream);
}

} // namespace

to_fp32_cuda_t ggml_v2_get_to_fp32_cuda(ggml_v2_type type) {
    switch (type) {
    case GGML_V2_TYPE_F16:
        return dequantize_row_f16_cuda;
    case GGML_V2_TYPE_Q4_0:
        return dequantize_row_q4_0_cuda;
    case GGML_V2_TYPE_Q4_1:
        return dequantize_row_q4_1_cuda;
    case GGML_V2_TYPE_Q5_0:
        return dequantize_row_q5_0_cuda;
    case GGML_V2_TYPE_Q5_1:
        return dequantize_row_q5_1_cuda;
    case GGML_V2_TYPE_Q8_0:
        return dequantize_row_q8_0_cuda;
    default:
        return nullptr;
    }
}

dequantize_mul_mat_vec_cuda_t ggml_v2_get_dequantize_mul_mat_vec_cuda(ggml_v2_type type) {
    switch (type) {
    case GGML_V2_TYPE_F16:
        return convert_mul_mat_vec_f16_cuda;
    case GGML_V2_TYPE_Q4_0:
        return dequantize_mul_mat_vec_q4_0_cuda;
    case GGML_V2_TYPE_Q4_1:
        return dequantize_mul_mat_vec_q4_1_cuda;
    case GGML_V2_TYPE_Q5_0:
        return dequantize_mul_mat_vec_q5_0_cuda;
    case GGML_V2_TYPE_Q5_1:
        return dequantize_mul_mat_vec_q5_1_cuda;
    case GGML_V2_TYPE_Q8_0:
        return dequantize_mul_mat_vec_q8_0_cuda;
    default:
        return nullptr;
    }
}

} // namespace ggml_v2_cuda
