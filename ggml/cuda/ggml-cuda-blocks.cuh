#pragma once

// The quantized block records as device code reads them (those of
// ggml-quants-blocks.h with halves as IEEE binary16), and the per-pair
// dequantizers of the 32-value types: dequantize_<type>(x, ib, iqs, v)
// gives two values of block ib, each computed as the CPU's row dequantizer
// computes it (the same float operations in the same order).
//   q4_0, q4_1, q5_0, q5_1 (QR 2): values iqs and iqs + 16, iqs in 0..15;
//   q8_0 (QR 1): values iqs and iqs + 1, iqs even in 0..30.

#include "common.cuh"

#include "ggml-quants-blocks.h"

#include <cstdint>

namespace ggml_cuda {

// How many values of a block one quant byte (or pair step) spans: 2 when a
// byte holds values iqs and iqs + 16, 1 when each value has its own byte.
constexpr int QR4_0 = 2;
constexpr int QR4_1 = 2;
constexpr int QR5_0 = 2;
constexpr int QR5_1 = 2;
constexpr int QR8_0 = 1;

// The block records (ggml-quants-blocks.h) with halves the device reads.
using block_q4_0 = ggml_blocks::block_q4_0<half>;
using block_q4_1 = ggml_blocks::block_q4_1<half>;
using block_q5_0 = ggml_blocks::block_q5_0<half>;
using block_q5_1 = ggml_blocks::block_q5_1<half>;
using block_q8_0 = ggml_blocks::block_q8_0<half>;
using block_q2_K = ggml_blocks::block_q2_K<half>;
using block_q3_K = ggml_blocks::block_q3_K<half>;
using block_q4_K = ggml_blocks::block_q4_K<half>;
using block_q5_K = ggml_blocks::block_q5_K<half>;
using block_q6_K = ggml_blocks::block_q6_K<half>;
using block_iq4_nl = ggml_blocks::block_iq4_nl<half>;
using block_iq4_xs = ggml_blocks::block_iq4_xs<half>;
static_assert(ggml_blocks::block_sizes<half>::checked, "block sizes");

// The non-linear codebook of iq4_nl and iq4_xs, ascending.
GGML_CUDA_CONSTANT int8_t kvalues_iq4nl[16] = { -127, -104, -83, -65, -49, -35, -22, -10,
                                               1,    13,   25,  38,  53,  69,  89,  113 };

using dequantize_kernel_t = void (*)(const void * vx, const int64_t ib, const int iqs, float2 & v);

static __device__ __forceinline__ void dequantize_q4_0(const void * vx, const int64_t ib, const int iqs, float2 & v) {
    const block_q4_0 * x = (const block_q4_0 *) vx;
    const float d = __half2float(x[ib].d);
    const int vui = x[ib].qs[iqs];
    v.x = (float) ((vui & 0xF) - 8) * d;
    v.y = (float) ((vui >> 4) - 8) * d;
}

static __device__ __forceinline__ void dequantize_q4_1(const void * vx, const int64_t ib, const int iqs, float2 & v) {
    const block_q4_1 * x = (const block_q4_1 *) vx;
    const float d = __half2float(x[ib].d);
    const float m = __half2float(x[ib].m);
    const int vui = x[ib].qs[iqs];
    v.x = (float) (vui & 0xF) * d + m;
    v.y = (float) (vui >> 4) * d + m;
}

static __device__ __forceinline__ uint32_t load_qh(const uint8_t * qh) {
    return (uint32_t) qh[0] | ((uint32_t) qh[1] << 8) | ((uint32_t) qh[2] << 16) | ((uint32_t) qh[3] << 24);
}

static __device__ __forceinline__ void dequantize_q5_0(const void * vx, const int64_t ib, const int iqs, float2 & v) {
    const block_q5_0 * x = (const block_q5_0 *) vx;
    const float d = __half2float(x[ib].d);
    const uint32_t qh = load_qh(x[ib].qh);
    const int lo = (x[ib].qs[iqs] & 0xF) | (int) (((qh >> iqs) & 1) << 4);
    const int hi = (x[ib].qs[iqs] >> 4) | (int) (((qh >> (iqs + 16)) & 1) << 4);
    v.x = (float) (lo - 16) * d;
    v.y = (float) (hi - 16) * d;
}

static __device__ __forceinline__ void dequantize_q5_1(const void * vx, const int64_t ib, const int iqs, float2 & v) {
    const block_q5_1 * x = (const block_q5_1 *) vx;
    const float d = __half2float(x[ib].d);
    const float m = __half2float(x[ib].m);
    const uint32_t qh = load_qh(x[ib].qh);
    const int lo = (x[ib].qs[iqs] & 0xF) | (int) (((qh >> iqs) & 1) << 4);
    const int hi = (x[ib].qs[iqs] >> 4) | (int) (((qh >> (iqs + 16)) & 1) << 4);
    v.x = (float) lo * d + m;
    v.y = (float) hi * d + m;
}

static __device__ __forceinline__ void dequantize_q8_0(const void * vx, const int64_t ib, const int iqs, float2 & v) {
    const block_q8_0 * x = (const block_q8_0 *) vx;
    const float d = __half2float(x[ib].d);
    v.x = (float) x[ib].qs[iqs + 0] * d;
    v.y = (float) x[ib].qs[iqs + 1] * d;
}

// Value i (and its partner: i + 16 for QR 2, i + 1 for QR 1) of the row of
// blocks at vx into y[i] and the partner's place; i is even, and for QR 2
// within the first half of its block.
template <int qk, int qr, dequantize_kernel_t dequantize_kernel, typename dst_t>
static __device__ __forceinline__ void dequantize_pair(const void * vx, const int64_t i, dst_t * y) {
    const int64_t ib = i / qk;
    const int iqs = (int) (i % qk) / qr;
    const int64_t iybs = i - i % qk;
    const int y_offset = qr == 1 ? 1 : qk / 2;
    float2 v;
    dequantize_kernel(vx, ib, iqs, v);
    y[iybs + iqs + 0] = (dst_t) v.x;
    y[iybs + iqs + y_offset] = (dst_t) v.y;
}

} // namespace ggml_cuda
