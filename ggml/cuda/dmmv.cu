// The dequantize-mul-mat-vec kernels: an F16 or quantized weight slice
// times one F32 column, each weight value dequantized as it is read, one
// warp per row.

#include "dmmv.cuh"
#include "dmmv-kernel.cuh"
#include "ggml-cuda-check.cuh"
#include "ggml-cuda-matmul.cuh"
#include "vecdotq.cuh"

namespace ggml_cuda {

namespace {

constexpr int GGML_CUDA_DMMV_X = 32;

// Value p (0 .. 255) of a k-quant super-block.
static __device__ __forceinline__ float k_value(const block_q2_K & b, const int p) {
    const int n = p / 128;
    const int j = (p % 128) / 32;
    const int l = p % 32;
    const int q = (b.qs[32 * n + l] >> (2 * j)) & 3;
    const int sc = b.scales[8 * n + 2 * j + l / 16];
    return __half2float(b.d) * (sc & 0xF) * q - __half2float(b.dmin) * (sc >> 4);
}

static __device__ __forceinline__ float k_value(const block_q3_K & b, const int p) {
    const int n = p / 128;
    const int j = (p % 128) / 32;
    const int l = p % 32;
    const int q = ((b.qs[32 * n + l] >> (2 * j)) & 3) - ((b.hmask[l] >> (4 * n + j)) & 1 ? 0 : 4);
    const int s = 8 * n + 2 * j + l / 16;
    const int lo = (b.scales[s % 8] >> (4 * (s / 8))) & 0xF;
    const int hi = (b.scales[8 + s % 4] >> (2 * (s / 4))) & 0x3;
    return __half2float(b.d) * ((lo | (hi << 4)) - 32) * q;
}

static __device__ __forceinline__ float k_value(const block_q4_K & b, const int p) {
    const int j = p / 64;
    const int l = p % 64;
    const int q = l < 32 ? b.qs[32 * j + l] & 0xF : b.qs[32 * j + l - 32] >> 4;
    int sc;
    int m;
    get_scale_min_k4(2 * j + l / 32, b.scales, sc, m);
    return __half2float(b.d) * sc * q - __half2float(b.dmin) * m;
}

static __device__ __forceinline__ float k_value(const block_q5_K & b, const int p) {
    const int j = p / 64;
    const int l = p % 64;
    const int sub = 2 * j + l / 32;
    const int q = (l < 32 ? b.qs[32 * j + l] & 0xF : b.qs[32 * j + l - 32] >> 4) + ((b.qh[l % 32] >> sub) & 1) * 16;
    int sc;
    int m;
    get_scale_min_k4(sub, b.scales, sc, m);
    return __half2float(b.d) * sc * q - __half2float(b.dmin) * m;
}

static __device__ __forceinline__ float k_value(const block_q6_K & b, const int p) {
    const int n = p / 128;
    const int g = (p % 128) / 32;
    const int l = p % 32;
    const uint8_t ql = b.ql[64 * n + l + 32 * (g % 2)];
    const int lo = g < 2 ? ql & 0xF : ql >> 4;
    const int q = (lo | (((b.qh[32 * n + l] >> (2 * g)) & 3) << 4)) - 32;
    return __half2float(b.d) * b.scales[8 * n + l / 16 + 2 * g] * q;
}

// The k-quants: lanes of parity l % 2 take every other super-block of the
// row, the 16 lanes of one parity 16 consecutive values of it each.
template <typename block_t>
static __global__ void dequantize_mul_mat_vec_k(const void * __restrict__ vx, const float * __restrict__ yy,
                                                float * __restrict__ dst, const int ncols, const int nrows) {
    const int64_t row = (int64_t) blockIdx.x * blockDim.y + threadIdx.y;
    if (row >= nrows) {
        return;
    }
    const int num_blocks_per_row = ncols / QK_K;
    const block_t * x = (const block_t *) vx + row * num_blocks_per_row;
    const int lane = threadIdx.x;
    const int p0 = 16 * (lane / 2);

    float tmp = 0.0f;
    for (int i = lane % 2; i < num_blocks_per_row; i += 2) {
        const float * y = yy + (int64_t) i * QK_K + p0;
#pragma unroll
        for (int k = 0; k < 16; ++k) {
            tmp += k_value(x[i], p0 + k) * y[k];
        }
    }

    tmp = dmmv_warp_sum(tmp);
    if (lane == 0) {
        dst[row] = tmp;
    }
}

template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
void dequantize_mul_mat_vec_cuda(const void * vx, const float * y, float * dst, const int ncols, const int nrows,
                                 cudaStream_t stream) {
    GGML_ASSERT(ncols % GGML_CUDA_DMMV_X == 0);
    const dim3 block_nums(nrows, 1, 1);
    const dim3 block_dims(WARP_SIZE, 1, 1);
    GGML_CUDA_LAUNCH((dequantize_mul_mat_vec<qk, qr, dequantize_kernel>), block_nums, block_dims, 0, stream, vx, y,
                     dst, ncols, nrows);
}

template <typename block_t>
void dequantize_mul_mat_vec_k_cuda(const void * vx, const float * y, float * dst, const int ncols, const int nrows,
                                   const int rows_per_block, cudaStream_t stream) {
    GGML_ASSERT(ncols % QK_K == 0);
    const dim3 block_nums((nrows + rows_per_block - 1) / rows_per_block, 1, 1);
    const dim3 block_dims(WARP_SIZE, rows_per_block, 1);
    GGML_CUDA_LAUNCH((dequantize_mul_mat_vec_k<block_t>), block_nums, block_dims, 0, stream, vx, y, dst, ncols,
                     nrows);
}

} // namespace

bool ggml_cuda_dmmv_supports_type(ggml_type type) {
    // F16 and the mmq types
    return type == GGML_TYPE_F16 || ggml_cuda_supports_mmq(type);
}

void ggml_cuda_op_dequantize_mul_mat_vec(ggml_backend_cuda_context & ctx, const ggml_tensor * src0,
                                         const ggml_tensor * src1, ggml_tensor * dst, const char * src0_dd_i,
                                         const float * src1_ddf_i, const char * src1_ddq_i, float * dst_dd_i,
                                         const int64_t row_low, const int64_t row_high, const int64_t src1_ncols,
                                         const int64_t src1_padded_col_size, cudaStream_t stream) {
    (void) ctx;
    (void) dst;
    (void) src1_ddq_i;
    (void) src1_ncols;
    (void) src1_padded_col_size;
    GGML_ASSERT(src1->type == GGML_TYPE_F32);

    ggml_cuda_dmmv_launch(src0->type, src0_dd_i, src1_ddf_i, dst_dd_i, (int) src0->ne[0], (int) (row_high - row_low),
                          stream);
}

void ggml_cuda_dmmv_launch(const ggml_type type, const void * vx, const float * y, float * dst, const int ncols,
                           const int nrows, cudaStream_t stream) {
    switch (type) {
    case GGML_TYPE_F16:
        dequantize_mul_mat_vec_cuda<1, 1, convert_f16>(vx, y, dst, ncols, nrows, stream);
        break;
    case GGML_TYPE_Q4_0:
        dequantize_mul_mat_vec_cuda<QK4_0, 2, dequantize_q4_0>(vx, y, dst, ncols, nrows, stream);
        break;
    case GGML_TYPE_Q4_1:
        dequantize_mul_mat_vec_cuda<QK4_1, 2, dequantize_q4_1>(vx, y, dst, ncols, nrows, stream);
        break;
    case GGML_TYPE_Q5_0:
        dequantize_mul_mat_vec_cuda<QK5_0, 2, dequantize_q5_0>(vx, y, dst, ncols, nrows, stream);
        break;
    case GGML_TYPE_Q5_1:
        dequantize_mul_mat_vec_cuda<QK5_1, 2, dequantize_q5_1>(vx, y, dst, ncols, nrows, stream);
        break;
    case GGML_TYPE_Q8_0:
        dequantize_mul_mat_vec_cuda<QK8_0, 1, dequantize_q8_0>(vx, y, dst, ncols, nrows, stream);
        break;
    case GGML_TYPE_Q2_K:
        dequantize_mul_mat_vec_k_cuda<block_q2_K>(vx, y, dst, ncols, nrows, 2, stream);
        break;
    case GGML_TYPE_Q3_K:
        dequantize_mul_mat_vec_k_cuda<block_q3_K>(vx, y, dst, ncols, nrows, 1, stream);
        break;
    case GGML_TYPE_Q4_K:
        dequantize_mul_mat_vec_k_cuda<block_q4_K>(vx, y, dst, ncols, nrows, 1, stream);
        break;
    case GGML_TYPE_Q5_K:
        dequantize_mul_mat_vec_k_cuda<block_q5_K>(vx, y, dst, ncols, nrows, 1, stream);
        break;
    case GGML_TYPE_Q6_K:
        dequantize_mul_mat_vec_k_cuda<block_q6_K>(vx, y, dst, ncols, nrows, 1, stream);
        break;
    default:
        GGML_ASSERT(false);
    }
}


} // namespace ggml_cuda
