// Conversions of a device array of one element type into contiguous F16 or
// F32 values: one kernel per launch, no bound beyond k. Each value equals
// the CPU's row dequantizer (the F16 forms round it to the nearest half);
// the q8_0 to F16 fast path multiplies in half precision, which gives the
// same half since a q8_0 product is exact in float.

#include "ggml-cuda-ops.cuh"
#include "ggml-cuda-blocks.cuh"

namespace ggml_cuda {

namespace {

constexpr int CUDA_DEQUANTIZE_BLOCK_SIZE = 256;
constexpr int CUDA_Q8_0_NE_ALIGN = 2048;

template <typename src_t, typename dst_t>
__global__ void convert_unary(const void * __restrict__ vx, dst_t * __restrict__ y, const int64_t k) {
    const int64_t i = (int64_t) blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    const src_t * x = (const src_t *) vx;
    y[i] = (dst_t) (float) x[i];
}

// Two values per thread of the 32-value types.
template <int qk, int qr, dequantize_kernel_t dequantize_kernel, typename dst_t>
__global__ void dequantize_block(const void * __restrict__ vx, dst_t * __restrict__ y, const int64_t k) {
    const int64_t i = 2 * ((int64_t) blockDim.x * blockIdx.x + threadIdx.x);
    if (i >= k) {
        return;
    }
    dequantize_pair<qk, qr, dequantize_kernel>(vx, i, y);
}

// The value of a 4-bit quant q of a 32-value block.
__device__ __forceinline__ float nibble_value(const block_q4_0 & b, const int q) {
    return (float) (q - 8) * __half2float(b.d);
}
__device__ __forceinline__ float nibble_value(const block_q4_1 & b, const int q) {
    return (float) q * __half2float(b.d) + __half2float(b.m);
}
__device__ __forceinline__ float nibble_value(const block_iq4_nl & b, const int q) {
    return (float) kvalues_iq4nl[q] * __half2float(b.d);
}

// q4_0, q4_1 and iq4_nl: eight 32-value blocks per CUDA block of 32
// threads; thread t writes four low and four high nibbles of block
// 8 b + t % 8, which is bounded by the source's block count nb32.
template <typename block, typename dst_t>
__global__ void dequantize_block_nibbles(const void * __restrict__ vx, dst_t * __restrict__ yy, const int64_t nb32) {
    const int64_t i = blockIdx.x;
    const int tid = threadIdx.x;
    const int il = tid / 8;
    const int ir = tid % 8;
    const int64_t ib = 8 * i + ir;
    if (ib >= nb32) {
        return;
    }
    dst_t * y = yy + 256 * i + 32 * ir + 4 * il;
    const block & x = ((const block *) vx)[ib];
    const uint8_t * q = x.qs + 4 * il;
    for (int l = 0; l < 4; ++l) {
        y[l + 0] = (dst_t) (nibble_value(x, q[l] & 0xF));
        y[l + 16] = (dst_t) (nibble_value(x, q[l] >> 4));
    }
}

// 64 threads per 256-value super-block; thread t writes offsets
// 128 n + 32 j + l for j = 0..3 (n = t / 32, l = t % 32).
template <typename dst_t> __global__ void dequantize_block_q2_K(const void * __restrict__ vx, dst_t * __restrict__ yy) {
    const int64_t i = blockIdx.x;
    const block_q2_K * x = (const block_q2_K *) vx + i;
    const int tid = threadIdx.x;
    const int n = tid / 32;
    const int l = tid % 32;
    const float d = __half2float(x->d);
    const float min = __half2float(x->dmin);
    const uint8_t q = x->qs[32 * n + l];
    dst_t * y = yy + QK_K * i + 128 * n + l;
    for (int j = 0; j < 4; ++j) {
        const uint8_t sc = x->scales[8 * n + 2 * j + l / 16];
        const float dl = d * (float) (sc & 0xF);
        const float ml = min * (float) (sc >> 4);
        y[32 * j] = (dst_t) (dl * (float) ((q >> (2 * j)) & 3) - ml);
    }
}

__device__ __forceinline__ int scale_q3_K(const uint8_t * scales, int j) {
    const int lo = j < 8 ? scales[j] & 0xF : scales[j - 8] >> 4;
    const int hi = (scales[8 + j % 4] >> (2 * (j / 4))) & 3;
    return (lo | (hi << 4)) - 32;
}

// 64 threads; thread t writes four consecutive offsets from
// 128 n + 32 j + 16 h + 4 (t % 4).
template <typename dst_t> __global__ void dequantize_block_q3_K(const void * __restrict__ vx, dst_t * __restrict__ yy) {
    const int64_t i = blockIdx.x;
    const block_q3_K * x = (const block_q3_K *) vx + i;
    const int tid = threadIdx.x;
    const int n = tid / 32;
    const int j = (tid / 8) % 4;
    const int h = (tid / 4) % 2;
    const int l0 = 16 * h + 4 * (tid % 4);
    const float dl = __half2float(x->d) * (float) scale_q3_K(x->scales, 8 * n + 2 * j + h);
    const uint8_t m = (uint8_t) (1 << (4 * n + j));
    dst_t * y = yy + QK_K * i + 128 * n + 32 * j;
    for (int l = l0; l < l0 + 4; ++l) {
        const int q = ((x->qs[32 * n + l] >> (2 * j)) & 3) - ((x->hmask[l] & m) ? 0 : 4);
        y[l] = (dst_t) (dl * (float) q);
    }
}

__device__ __forceinline__ void scale_min_k4(int j, const uint8_t * q, uint8_t & d, uint8_t & m) {
    if (j < 4) {
        d = q[j] & 63;
        m = q[j + 4] & 63;
    } else {
        d = (uint8_t) ((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
        m = (uint8_t) ((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
    }
}

// The scales and minimums of the two 32-value halves of 64-value group il
// of a q4_K or q5_K super-block.
template <typename block>
__device__ __forceinline__ void k4_scales(const block & x, const int il, float & d1, float & m1, float & d2,
                                          float & m2) {
    const float d = __half2float(x.d);
    const float min = __half2float(x.dmin);
    uint8_t sc, m;
    scale_min_k4(2 * il + 0, x.scales, sc, m);
    d1 = d * (float) sc;
    m1 = min * (float) m;
    scale_min_k4(2 * il + 1, x.scales, sc, m);
    d2 = d * (float) sc;
    m2 = min * (float) m;
}

// 32 threads; thread t writes offsets 64 il + 4 ir + l and the same + 32
// for l = 0..3 (il = t / 8, ir = t % 8).
template <typename dst_t> __global__ void dequantize_block_q4_K(const void * __restrict__ vx, dst_t * __restrict__ yy) {
    const int64_t i = blockIdx.x;
    const block_q4_K * x = (const block_q4_K *) vx + i;
    const int tid = threadIdx.x;
    const int il = tid / 8;
    const int ir = tid % 8;
    float d1, m1, d2, m2;
    k4_scales(*x, il, d1, m1, d2, m2);
    const uint8_t * q = x->qs + 32 * il + 4 * ir;
    dst_t * y = yy + QK_K * i + 64 * il + 4 * ir;
    for (int l = 0; l < 4; ++l) {
        y[l + 0] = (dst_t) (d1 * (float) (q[l] & 0xF) - m1);
        y[l + 32] = (dst_t) (d2 * (float) (q[l] >> 4) - m2);
    }
}

// 64 threads; thread t writes offsets 64 il + 2 ir + {0, 1, 32, 33}
// (il = t / 16, ir = t % 16).
template <typename dst_t> __global__ void dequantize_block_q5_K(const void * __restrict__ vx, dst_t * __restrict__ yy) {
    const int64_t i = blockIdx.x;
    const block_q5_K * x = (const block_q5_K *) vx + i;
    const int tid = threadIdx.x;
    const int il = tid / 16;
    const int ir = tid % 16;
    float d1, m1, d2, m2;
    k4_scales(*x, il, d1, m1, d2, m2);
    const uint8_t u1 = (uint8_t) (1 << (2 * il));
    const uint8_t u2 = (uint8_t) (2 << (2 * il));
    dst_t * y = yy + QK_K * i + 64 * il;
    for (int l = 2 * ir; l < 2 * ir + 2; ++l) {
        const uint8_t ql = x->qs[32 * il + l];
        const uint8_t qh = x->qh[l];
        y[l + 0] = (dst_t) (d1 * (float) ((ql & 0xF) + (qh & u1 ? 16 : 0)) - m1);
        y[l + 32] = (dst_t) (d2 * (float) ((ql >> 4) + (qh & u2 ? 16 : 0)) - m2);
    }
}

// 64 threads; thread t writes offsets 128 ip + il + {0, 32, 64, 96}
// (ip = t / 32, il = t % 32).
template <typename dst_t> __global__ void dequantize_block_q6_K(const void * __restrict__ vx, dst_t * __restrict__ yy) {
    const int64_t i = blockIdx.x;
    const block_q6_K * x = (const block_q6_K *) vx + i;
    const int tid = threadIdx.x;
    const int ip = tid / 32;
    const int il = tid % 32;
    const int is = 8 * ip + il / 16;
    const float d = __half2float(x->d);
    const uint8_t * ql = x->ql + 64 * ip + il;
    const uint8_t qh = x->qh[32 * ip + il];
    const int8_t * sc = x->scales + is;
    dst_t * y = yy + QK_K * i + 128 * ip + il;
    const int q1 = ((ql[0] & 0xF) | (((qh >> 0) & 3) << 4)) - 32;
    const int q2 = ((ql[32] & 0xF) | (((qh >> 2) & 3) << 4)) - 32;
    const int q3 = ((ql[0] >> 4) | (((qh >> 4) & 3) << 4)) - 32;
    const int q4 = ((ql[32] >> 4) | (((qh >> 6) & 3) << 4)) - 32;
    y[0] = (dst_t) ((d * (float) sc[0]) * (float) q1);
    y[32] = (dst_t) ((d * (float) sc[2]) * (float) q2);
    y[64] = (dst_t) ((d * (float) sc[4]) * (float) q3);
    y[96] = (dst_t) ((d * (float) sc[6]) * (float) q4);
}

template <typename dst_t>
__global__ void dequantize_block_iq4_xs(const void * __restrict__ vx, dst_t * __restrict__ yy) {
    const int64_t i = blockIdx.x;
    const block_iq4_xs * x = (const block_iq4_xs *) vx + i;
    const int tid = threadIdx.x;
    const int il = tid / 8;
    const int ib = tid % 8;
    dst_t * y = yy + QK_K * i + 32 * ib + 4 * il;
    const uint8_t * q = x->qs + 16 * ib + 4 * il;
    const int ls = ((x->scales_l[ib / 2] >> (4 * (ib % 2))) & 0xF) | (((x->scales_h >> (2 * ib)) & 3) << 4);
    const float dl = __half2float(x->d) * (float) (ls - 32);
    for (int j = 0; j < 4; ++j) {
        y[j + 0] = (dst_t) ((float) kvalues_iq4nl[q[j] & 0xF] * dl);
        y[j + 16] = (dst_t) ((float) kvalues_iq4nl[q[j] >> 4] * dl);
    }
}

// q8_0 to F16, 2048 values per CUDA block of 32 threads: the block's 64
// source blocks are staged as aligned 32-bit words (2176 bytes), then each
// thread converts pairs. With tail_checked (k not a multiple of 2048) only
// the words that start inside the source are loaded and only values below
// k converted.
template <bool tail_checked>
__global__ void dequantize_block_q8_0_f16(const void * __restrict__ vx, half * __restrict__ y, const int64_t k) {
    constexpr int nint = CUDA_Q8_0_NE_ALIGN / sizeof(int) + WARP_SIZE; // 544 words
    GGML_CUDA_SHARED int vals[nint];

    const int64_t i0 = (int64_t) CUDA_Q8_0_NE_ALIGN * blockIdx.x;
    const int * x0 = ((const int *) vx) + (int64_t) blockIdx.x * nint;
    half2 * y2 = (half2 *) (y + i0);

    // bytes of the source from this block's first word on
    const int64_t left = (k * (int64_t) sizeof(block_q8_0)) / QK8_0 - (i0 * (int64_t) sizeof(block_q8_0)) / QK8_0;
    for (int ix0 = 0; ix0 < nint; ix0 += WARP_SIZE) {
        const int ix = ix0 + threadIdx.x;
        const int64_t start = (int64_t) sizeof(int) * ix;
        if (tail_checked && start >= left) {
            break;
        }
        if (tail_checked && start + (int64_t) sizeof(int) > left) {
            // the source's last word is partial: read only its bytes
            const uint8_t * b = (const uint8_t *) (x0 + ix);
            unsigned int w = 0;
            for (int64_t j = 0; j < left - start; ++j) {
                w |= (unsigned int) b[j] << (8 * j);
            }
            vals[ix] = (int) w;
            break;
        }
        vals[ix] = x0[ix];
    }
    __syncthreads();

    for (int iy = 0; iy < CUDA_Q8_0_NE_ALIGN; iy += 2 * WARP_SIZE) {
        if (tail_checked && i0 + iy + 2 * (int64_t) threadIdx.x >= k) {
            break;
        }
        const block_q8_0 * b = ((const block_q8_0 *) vals) + (iy / QK8_0) + threadIdx.x / (QK8_0 / 2);
        const half d = b->d;
        const int8_t * q = b->qs + 2 * (threadIdx.x % (QK8_0 / 2));
        const half2 dhk = __halves2half2(d, d);
        const half2 qv = __floats2half2_rn((float) q[0], (float) q[1]);
        y2[iy / 2 + threadIdx.x] = __hmul2(dhk, qv);
    }
}

int grid_of(const int64_t n, const int64_t per_block) {
    return (int) ((n + per_block - 1) / per_block);
}

template <typename src_t, typename dst_t>
void convert_unary_cuda(const void * vx, dst_t * y, const int64_t k, cudaStream_t stream) {
    GGML_CUDA_LAUNCH((convert_unary<src_t, dst_t>), grid_of(k, CUDA_DEQUANTIZE_BLOCK_SIZE),
                     CUDA_DEQUANTIZE_BLOCK_SIZE, 0, stream, vx, y, k);
}

template <int qk, int qr, dequantize_kernel_t dequantize_kernel, typename dst_t>
void dequantize_block_cuda(const void * vx, dst_t * y, const int64_t k, cudaStream_t stream) {
    GGML_CUDA_LAUNCH((dequantize_block<qk, qr, dequantize_kernel, dst_t>),
                     grid_of(k, 2 * CUDA_DEQUANTIZE_BLOCK_SIZE), CUDA_DEQUANTIZE_BLOCK_SIZE, 0, stream, vx, y, k);
}

template <typename block, typename dst_t>
void dequantize_row_nibbles_cuda(const void * vx, dst_t * y, const int64_t k, cudaStream_t stream) {
    GGML_CUDA_LAUNCH((dequantize_block_nibbles<block, dst_t>), grid_of(k, QK_K), WARP_SIZE, 0, stream, vx, y,
                     k / 32);
}

template <typename dst_t> void dequantize_row_q2_K_cuda(const void * vx, dst_t * y, const int64_t k, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(dequantize_block_q2_K<dst_t>, (int) (k / QK_K), 64, 0, stream, vx, y);
}

template <typename dst_t> void dequantize_row_q3_K_cuda(const void * vx, dst_t * y, const int64_t k, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(dequantize_block_q3_K<dst_t>, (int) (k / QK_K), 64, 0, stream, vx, y);
}

template <typename dst_t> void dequantize_row_q4_K_cuda(const void * vx, dst_t * y, const int64_t k, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(dequantize_block_q4_K<dst_t>, (int) (k / QK_K), 32, 0, stream, vx, y);
}

template <typename dst_t> void dequantize_row_q5_K_cuda(const void * vx, dst_t * y, const int64_t k, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(dequantize_block_q5_K<dst_t>, (int) (k / QK_K), 64, 0, stream, vx, y);
}

template <typename dst_t> void dequantize_row_q6_K_cuda(const void * vx, dst_t * y, const int64_t k, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(dequantize_block_q6_K<dst_t>, (int) (k / QK_K), 64, 0, stream, vx, y);
}

template <typename dst_t>
void dequantize_row_iq4_xs_cuda(const void * vx, dst_t * y, const int64_t k, cudaStream_t stream) {
    GGML_CUDA_LAUNCH(dequantize_block_iq4_xs<dst_t>, (int) (k / QK_K), 32, 0, stream, vx, y);
}

void dequantize_row_q8_0_f16_cuda(const void * vx, half * y, const int64_t k, cudaStream_t stream) {
    const int num_blocks = grid_of(k, CUDA_Q8_0_NE_ALIGN);
    if (k % CUDA_Q8_0_NE_ALIGN == 0) {
        GGML_CUDA_LAUNCH(dequantize_block_q8_0_f16<false>, num_blocks, WARP_SIZE, 0, stream, vx, y, k);
    } else {
        GGML_CUDA_LAUNCH(dequantize_block_q8_0_f16<true>, num_blocks, WARP_SIZE, 0, stream, vx, y, k);
    }
}

} // namespace

to_fp16_launcher ggml_get_to_fp16_cuda(ggml_type type) {
    switch (type) {
    case GGML_TYPE_F32:
        return convert_unary_cuda<float, half>;
    case GGML_TYPE_Q4_0:
        return dequantize_row_nibbles_cuda<block_q4_0, half>;
    case GGML_TYPE_Q4_1:
        return dequantize_row_nibbles_cuda<block_q4_1, half>;
    case GGML_TYPE_Q5_0:
        return dequantize_block_cuda<QK5_0, QR5_0, dequantize_q5_0, half>;
    case GGML_TYPE_Q5_1:
        return dequantize_block_cuda<QK5_1, QR5_1, dequantize_q5_1, half>;
    case GGML_TYPE_Q8_0:
        // every device of the table has half arithmetic (cc 7.5 and up)
        return dequantize_row_q8_0_f16_cuda;
    case GGML_TYPE_Q2_K:
        return dequantize_row_q2_K_cuda<half>;
    case GGML_TYPE_Q3_K:
        return dequantize_row_q3_K_cuda<half>;
    case GGML_TYPE_Q4_K:
        return dequantize_row_q4_K_cuda<half>;
    case GGML_TYPE_Q5_K:
        return dequantize_row_q5_K_cuda<half>;
    case GGML_TYPE_Q6_K:
        return dequantize_row_q6_K_cuda<half>;
    case GGML_TYPE_IQ4_NL:
        return dequantize_row_nibbles_cuda<block_iq4_nl, half>;
    case GGML_TYPE_IQ4_XS:
        return dequantize_row_iq4_xs_cuda<half>;
    default:
        return nullptr;
    }
}

to_fp32_launcher ggml_get_to_fp32_cuda(ggml_type type) {
    switch (type) {
    case GGML_TYPE_F16:
        return convert_unary_cuda<half, float>;
    case GGML_TYPE_Q4_0:
        return dequantize_row_nibbles_cuda<block_q4_0, float>;
    case GGML_TYPE_Q4_1:
        return dequantize_row_nibbles_cuda<block_q4_1, float>;
    case GGML_TYPE_Q5_0:
        return dequantize_block_cuda<QK5_0, QR5_0, dequantize_q5_0, float>;
    case GGML_TYPE_Q5_1:
        return dequantize_block_cuda<QK5_1, QR5_1, dequantize_q5_1, float>;
    case GGML_TYPE_Q8_0:
        return dequantize_block_cuda<QK8_0, QR8_0, dequantize_q8_0, float>;
    case GGML_TYPE_Q2_K:
        return dequantize_row_q2_K_cuda<float>;
    case GGML_TYPE_Q3_K:
        return dequantize_row_q3_K_cuda<float>;
    case GGML_TYPE_Q4_K:
        return dequantize_row_q4_K_cuda<float>;
    case GGML_TYPE_Q5_K:
        return dequantize_row_q5_K_cuda<float>;
    case GGML_TYPE_Q6_K:
        return dequantize_row_q6_K_cuda<float>;
    case GGML_TYPE_IQ4_NL:
        return dequantize_row_nibbles_cuda<block_iq4_nl, float>;
    case GGML_TYPE_IQ4_XS:
        return dequantize_row_iq4_xs_cuda<float>;
    default:
        return nullptr;
    }
}

} // namespace ggml_cuda
