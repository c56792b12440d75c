#pragma once

// The dequantize-mul-mat-vec kernel of the 32-value block types and F16,
// shared by every backend whose blocks have a per-pair dequantizer: one
// warp per row, each lane stepping over the row 64 values at a time and
// stopping at the row's end, so a row of any multiple of 32 values is read
// within its bounds.

#include "ggml-cuda-blocks.cuh"

namespace ggml_cuda {

// F16 elements ib + iqs and the one after them (qk 1, qr 1: ib is the
// element's index, iqs 0).
static __device__ __forceinline__ void convert_f16(const void * vx, const int64_t ib, const int iqs, float2 & v) {
    const half * x = (const half *) vx;
    v.x = __half2float(x[ib + iqs + 0]);
    v.y = __half2float(x[ib + iqs + 1]);
}

static __device__ __forceinline__ float dmmv_warp_sum(float x) {
#pragma unroll
    for (int mask = 16; mask > 0; mask >>= 1) {
        x += __shfl_xor_sync(0xffffffff, x, mask, 32);
    }
    return x;
}

// dst[row] = row `row` of the blocks at vx (ncols values per row) times the
// ncols floats at y; launched with rows on blockIdx.x (times blockDim.y)
// and 32 lanes. Lane l takes values col and col + 1 (qr 1) or their block's
// partners qk / 2 apart (qr 2), col = i + 2 l.
template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
static __global__ void dequantize_mul_mat_vec(const void * __restrict__ vx, const float * __restrict__ y,
                                              float * __restrict__ dst, const int ncols, const int nrows) {
    const int64_t row = (int64_t) blockIdx.x * blockDim.y + threadIdx.y;
    if (row >= nrows) {
        return;
    }
    const int tid = threadIdx.x;
    constexpr int y_offset = qr == 1 ? 1 : qk / 2;

    float tmp = 0.0f;
    for (int i = 0; i < ncols; i += 2 * WARP_SIZE) {
        const int col = i + 2 * tid;
        if (col >= ncols) {
            break;
        }
        const int64_t ib = (row * ncols + col) / qk;
        const int iqs = (col % qk) / qr;
        const int iybs = col - col % qk;
        float2 v;
        dequantize_kernel(vx, ib, iqs, v);
        tmp += v.x * y[iybs + iqs + 0];
        tmp += v.y * y[iybs + iqs + y_offset];
    }

    tmp = dmmv_warp_sum(tmp);
    if (tid == 0) {
        dst[row] = tmp;
    }
}

} // namespace ggml_cuda
