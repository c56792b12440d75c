#pragma once

// The quantized block dot products of the matrix-vector kernels (mmvq.cuh).
// vec_dot_<type>_q8_1(x_block, y_blocks, word_index) returns, as a float, the
// dot product of one share of the x block with the q8_1 values at the same
// positions: y_blocks is the first of the qk / 32 q8_1 blocks aligned with
// the x block, word_index one of 0, vdr, 2 vdr, ... below qi; the calls of
// one block together cover each of its positions exactly once. The integer
// sums are 4-way byte dot products; the scales enter once per sub-block.
// The 4- and 5-bit 32-value types and q4_1/q5_1 take the y sums from the
// q8_1 block sum s (half of it per call), the k-quants from integer sums
// of the y words. Block contents are trusted.

#include "q8_1.cuh"

namespace ggml_cuda {

// The 32-bit word slots of quantized data per block (for iq4_xs one per
// 32-value sub-block).
constexpr int QI4_0 = QK4_0 / 8;
constexpr int QI4_1 = QK4_1 / 8;
constexpr int QI5_0 = QK5_0 / 8;
constexpr int QI5_1 = QK5_1 / 8;
constexpr int QI8_0 = QK8_0 / 4;
constexpr int QI4_NL = QK4_NL / 8;
constexpr int QI2_K = QK_K / 16;
constexpr int QI3_K = QK_K / 16;
constexpr int QI4_K = QK_K / 8;
constexpr int QI5_K = QK_K / 8;
constexpr int QI6_K = QK_K / 8;
constexpr int QI4_XS = QK_K / 32;

typedef float (*vec_dot_q_cuda_t)(const void * vbq, const block_q8_1 * bq8_1, const int & kqs);

// The values one call consumes (word slots).
constexpr int VDR_Q4_0_Q8_1_MMVQ = 2;
constexpr int VDR_Q4_1_Q8_1_MMVQ = 2;
constexpr int VDR_Q5_0_Q8_1_MMVQ = 2;
constexpr int VDR_Q5_1_Q8_1_MMVQ = 2;
constexpr int VDR_Q8_0_Q8_1_MMVQ = 2;
constexpr int VDR_Q2_K_Q8_1_MMVQ = 1;
constexpr int VDR_Q3_K_Q8_1_MMVQ = 1;
constexpr int VDR_Q4_K_Q8_1_MMVQ = 2;
constexpr int VDR_Q5_K_Q8_1_MMVQ = 2;
constexpr int VDR_Q6_K_Q8_1_MMVQ = 1;
constexpr int VDR_IQ4_NL_Q8_1_MMVQ = 2;
constexpr int VDR_IQ4_XS_Q8_1_MMVQ = 1;

// Word i32 of data that is only 2-byte aligned, from two 16-bit loads.
static __device__ __forceinline__ int get_int_b2(const void * x, const int & i32) {
    const uint16_t * x16 = (const uint16_t *) x;
    const uint32_t x32 = (uint32_t) x16[2 * i32 + 0] | ((uint32_t) x16[2 * i32 + 1] << 16);
    return (int) x32;
}

static __device__ __forceinline__ int get_int_b4(const void * x, const int & i32) {
    return ((const int *) x)[i32];
}

// The integer sum of the four signed bytes of a word.
static __device__ __forceinline__ int sum_bytes(const int v) { return __dp4a(v, 0x01010101, 0); }

static __device__ __forceinline__ float q8_1_d(const block_q8_1 & b) { return __low2float(b.ds); }
static __device__ __forceinline__ float q8_1_s(const block_q8_1 & b) { return __high2float(b.ds); }

// The four bytes' 4-bit table indices of v (low nibbles when shift is 0,
// high nibbles when 4) looked up in kvalues_iq4nl.
static __device__ __forceinline__ int iq4_values(const int v, const int shift) {
    uint32_t out = 0;
#pragma unroll
    for (int k = 0; k < 4; ++k) {
        const int idx = (v >> (8 * k + shift)) & 0xF;
        out |= (uint32_t) (uint8_t) kvalues_iq4nl[idx] << (8 * k);
    }
    return (int) out;
}

// Bit 4 of each byte from the four bits of q (bit k to byte k).
static __device__ __forceinline__ int spread_bits_to_bit4(const int q) {
    const uint32_t u = (uint32_t) q;
    return (int) (((u << 4) & 0x00000010u) | ((u << 11) & 0x00001000u) | ((u << 18) & 0x00100000u) |
                  ((u << 25) & 0x10000000u));
}

// q4_0, q4_1, q5_0, q5_1, iq4_nl: call w reads quant words w and w + 1;
// low nibbles pair with y words w, w + 1, high nibbles with w + 4, w + 5.

static __device__ __forceinline__ float vec_dot_q4_0_q8_1(const void * vbq, const block_q8_1 * bq8_1,
                                                          const int & kqs) {
    const block_q4_0 * bq = (const block_q4_0 *) vbq;
    int sumi = 0;
#pragma unroll
    for (int i = 0; i < VDR_Q4_0_Q8_1_MMVQ; ++i) {
        const int v = get_int_b2(bq->qs, kqs + i);
        sumi = __dp4a(v & 0x0F0F0F0F, get_int_b4(bq8_1->qs, kqs + i), sumi);
        sumi = __dp4a((v >> 4) & 0x0F0F0F0F, get_int_b4(bq8_1->qs, kqs + i + QI4_0), sumi);
    }
    const float d = __half2float(bq->d);
    // the offset 8 of each value, over the half of the block this call covers
    return d * (sumi * q8_1_d(*bq8_1) - (8 * VDR_Q4_0_Q8_1_MMVQ / QI4_0) * q8_1_s(*bq8_1));
}

static __device__ __forceinline__ float vec_dot_q4_1_q8_1(const void * vbq, const block_q8_1 * bq8_1,
                                                          const int & kqs) {
    const block_q4_1 * bq = (const block_q4_1 *) vbq;
    int sumi = 0;
#pragma unroll
    for (int i = 0; i < VDR_Q4_1_Q8_1_MMVQ; ++i) {
        const int v = get_int_b4(bq->qs, kqs + i);
        sumi = __dp4a(v & 0x0F0F0F0F, get_int_b4(bq8_1->qs, kqs + i), sumi);
        sumi = __dp4a((v >> 4) & 0x0F0F0F0F, get_int_b4(bq8_1->qs, kqs + i + QI4_1), sumi);
    }
    const float d = __half2float(bq->d);
    const float m = __half2float(bq->m);
    return d * q8_1_d(*bq8_1) * sumi + m * q8_1_s(*bq8_1) / (QI4_1 / VDR_Q4_1_Q8_1_MMVQ);
}

static __device__ __forceinline__ float vec_dot_q5_0_q8_1(const void * vbq, const block_q8_1 * bq8_1,
                                                          const int & kqs) {
    const block_q5_0 * bq = (const block_q5_0 *) vbq;
    const int qh = get_int_b2(bq->qh, 0);
    int sumi = 0;
#pragma unroll
    for (int i = 0; i < VDR_Q5_0_Q8_1_MMVQ; ++i) {
        const int v = get_int_b2(bq->qs, kqs + i);
        const int lo = (v & 0x0F0F0F0F) | spread_bits_to_bit4(qh >> (4 * (kqs + i)));
        const int hi = ((v >> 4) & 0x0F0F0F0F) | spread_bits_to_bit4(qh >> (4 * (kqs + i) + 16));
        sumi = __dp4a(lo, get_int_b4(bq8_1->qs, kqs + i), sumi);
        sumi = __dp4a(hi, get_int_b4(bq8_1->qs, kqs + i + QI5_0), sumi);
    }
    const float d = __half2float(bq->d);
    return d * (sumi * q8_1_d(*bq8_1) - (16 * VDR_Q5_0_Q8_1_MMVQ / QI5_0) * q8_1_s(*bq8_1));
}

static __device__ __forceinline__ float vec_dot_q5_1_q8_1(const void * vbq, const block_q8_1 * bq8_1,
                                                          const int & kqs) {
    const block_q5_1 * bq = (const block_q5_1 *) vbq;
    const int qh = get_int_b4(bq->qh, 0);
    int sumi = 0;
#pragma unroll
    for (int i = 0; i < VDR_Q5_1_Q8_1_MMVQ; ++i) {
        const int v = get_int_b4(bq->qs, kqs + i);
        const int lo = (v & 0x0F0F0F0F) | spread_bits_to_bit4(qh >> (4 * (kqs + i)));
        const int hi = ((v >> 4) & 0x0F0F0F0F) | spread_bits_to_bit4(qh >> (4 * (kqs + i) + 16));
        sumi = __dp4a(lo, get_int_b4(bq8_1->qs, kqs + i), sumi);
        sumi = __dp4a(hi, get_int_b4(bq8_1->qs, kqs + i + QI5_1), sumi);
    }
    const float d = __half2float(bq->d);
    const float m = __half2float(bq->m);
    return d * q8_1_d(*bq8_1) * sumi + m * q8_1_s(*bq8_1) / (QI5_1 / VDR_Q5_1_Q8_1_MMVQ);
}

static __device__ __forceinline__ float vec_dot_q8_0_q8_1(const void * vbq, const block_q8_1 * bq8_1,
                                                          const int & kqs) {
    const block_q8_0 * bq = (const block_q8_0 *) vbq;
    int sumi = 0;
#pragma unroll
    for (int i = 0; i < VDR_Q8_0_Q8_1_MMVQ; ++i) {
        sumi = __dp4a(get_int_b2(bq->qs, kqs + i), get_int_b4(bq8_1->qs, kqs + i), sumi);
    }
    return __half2float(bq->d) * q8_1_d(*bq8_1) * sumi;
}

static __device__ __forceinline__ float vec_dot_iq4_nl_q8_1(const void * vbq, const block_q8_1 * bq8_1,
                                                            const int & kqs) {
    const block_iq4_nl * bq = (const block_iq4_nl *) vbq;
    int sumi = 0;
#pragma unroll
    for (int i = 0; i < VDR_IQ4_NL_Q8_1_MMVQ; ++i) {
        const int v = get_int_b2(bq->qs, kqs + i);
        sumi = __dp4a(iq4_values(v, 0), get_int_b4(bq8_1->qs, kqs + i), sumi);
        sumi = __dp4a(iq4_values(v, 4), get_int_b4(bq8_1->qs, kqs + i + QI4_NL), sumi);
    }
    return __half2float(bq->d) * q8_1_d(*bq8_1) * sumi;
}

// q2_K, call w = 0 .. 15 (g = w / 8, c = w % 8): quant word w; its 2-bit
// field i holds positions 128 g + 32 i + 4 c .. + 3, paired with y word c of
// q8_1 block 4 g + i.
static __device__ __forceinline__ float vec_dot_q2_K_q8_1(const void * vbq, const block_q8_1 * bq8_1,
                                                          const int & kqs) {
    const block_q2_K * bq = (const block_q2_K *) vbq;
    const int g = kqs / 8;
    const int c = kqs % 8;
    const int v = get_int_b4(bq->qs, kqs);
    const uint8_t * scales = bq->scales + 8 * g + c / 4;
    float sum_a = 0.0f;
    float sum_b = 0.0f;
#pragma unroll
    for (int i = 0; i < 4; ++i) {
        const block_q8_1 & y = bq8_1[4 * g + i];
        const int u = get_int_b4(y.qs, c);
        const int sc = scales[2 * i];
        const float d8 = q8_1_d(y);
        sum_a += d8 * ((sc & 0xF) * __dp4a((v >> (2 * i)) & 0x03030303, u, 0));
        sum_b += d8 * ((sc >> 4) * sum_bytes(u));
    }
    return __half2float(bq->d) * sum_a - __half2float(bq->dmin) * sum_b;
}

// q3_K, call w as q2_K: a value's 2-bit number is offset by -4 where its bit
// 4 g + i of high-mask word c is clear.
static __device__ __forceinline__ float vec_dot_q3_K_q8_1(const void * vbq, const block_q8_1 * bq8_1,
                                                          const int & kqs) {
    const block_q3_K * bq = (const block_q3_K *) vbq;
    const int g = kqs / 8;
    const int c = kqs % 8;
    const int v = get_int_b2(bq->qs, kqs);
    const uint32_t hm = ~(uint32_t) get_int_b2(bq->hmask, c);
    float sum = 0.0f;
#pragma unroll
    for (int i = 0; i < 4; ++i) {
        const block_q8_1 & y = bq8_1[4 * g + i];
        const int s = 8 * g + c / 4 + 2 * i;
        const int lo = (bq->scales[s % 8] >> (4 * (s / 8))) & 0xF;
        const int hi = (bq->scales[8 + s % 4] >> (2 * (s / 4))) & 0x3;
        const int a = (lo | (hi << 4)) - 32;
        const int vl = (v >> (2 * i)) & 0x03030303;
        const int vh = (int) (((hm >> (4 * g + i)) << 2) & 0x04040404u);
        const int q = __vsubss4(vl, vh);
        sum += q8_1_d(y) * (a * __dp4a(q, get_int_b4(y.qs, c), 0));
    }
    return __half2float(bq->d) * sum;
}

// The 6-bit scale and minimum of sub-block j of a q4_K or q5_K block.
static __device__ __forceinline__ void get_scale_min_k4(const int j, const uint8_t * q, int & sc, int & m) {
    if (j < 4) {
        sc = q[j] & 63;
        m = q[j + 4] & 63;
    } else {
        sc = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
        m = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
    }
}

// q4_K and q5_K, call w = 0, 2, .. 30 (t = w / 2, j = t / 4, c = 4 (t % 4)):
// quant bytes 32 j + c .. + 3 and 32 j + 16 + c .. + 3, low nibbles in
// sub-block 2 j, high nibbles in 2 j + 1; `q` holds the assembled values
// of those two words, low nibbles first.
static __device__ __forceinline__ float vec_dot_k4_q8_1(const int (&q)[4], const half d, const half dmin, const uint8_t * scales,
                                                        const block_q8_1 * bq8_1, const int t) {
    const int j = t / 4;
    float sum_a = 0.0f;
    float sum_b = 0.0f;
#pragma unroll
    for (int i = 0; i < 2; ++i) {
        const block_q8_1 & y = bq8_1[2 * j + i];
        const int u0 = get_int_b4(y.qs, t % 4);
        const int u1 = get_int_b4(y.qs, t % 4 + 4);
        int sc;
        int m;
        get_scale_min_k4(2 * j + i, scales, sc, m);
        const int s = __dp4a(q[2 * i + 1], u1, __dp4a(q[2 * i], u0, 0));
        const int sy = __dp4a(u1, 0x01010101, __dp4a(u0, 0x01010101, 0));
        const float d8 = q8_1_d(y);
        sum_a += d8 * (sc * s);
        sum_b += d8 * (m * sy);
    }
    return __half2float(d) * sum_a - __half2float(dmin) * sum_b;
}

static __device__ __forceinline__ float vec_dot_q4_K_q8_1(const void * vbq, const block_q8_1 * bq8_1,
                                                          const int & kqs) {
    const block_q4_K * bq = (const block_q4_K *) vbq;
    const int t = kqs / 2;
    const int j = t / 4;
    const int c = 4 * (t % 4);
    const int a = get_int_b4(bq->qs, (32 * j + c) / 4);
    const int b = get_int_b4(bq->qs, (32 * j + 16 + c) / 4);
    const int q[4] = { a & 0x0F0F0F0F, b & 0x0F0F0F0F, (a >> 4) & 0x0F0F0F0F, (b >> 4) & 0x0F0F0F0F };
    return vec_dot_k4_q8_1(q, bq->d, bq->dmin, bq->scales, bq8_1, t);
}

static __device__ __forceinline__ float vec_dot_q5_K_q8_1(const void * vbq, const block_q8_1 * bq8_1,
                                                          const int & kqs) {
    const block_q5_K * bq = (const block_q5_K *) vbq;
    const int t = kqs / 2;
    const int j = t / 4;
    const int c = 4 * (t % 4);
    const int a = get_int_b4(bq->qs, (32 * j + c) / 4);
    const int b = get_int_b4(bq->qs, (32 * j + 16 + c) / 4);
    const uint32_t ha = (uint32_t) get_int_b4(bq->qh, t % 4) >> (2 * j);
    const uint32_t hb = (uint32_t) get_int_b4(bq->qh, t % 4 + 4) >> (2 * j);
    const int q[4] = {
        (a & 0x0F0F0F0F) | (int) ((ha << 4) & 0x10101010u),
        (b & 0x0F0F0F0F) | (int) ((hb << 4) & 0x10101010u),
        ((a >> 4) & 0x0F0F0F0F) | (int) ((ha << 3) & 0x10101010u),
        ((b >> 4) & 0x0F0F0F0F) | (int) ((hb << 3) & 0x10101010u),
    };
    return vec_dot_k4_q8_1(q, bq->d, bq->dmin, bq->scales, bq8_1, t);
}

// q6_K, call w = 0 .. 31 (g = w / 16, c = w % 16): low-part word w; its low
// nibbles hold positions 128 g + 4 c .. + 3, its high nibbles those + 64,
// with the upper two bits from qh word 8 g + c % 8.
static __device__ __forceinline__ float vec_dot_q6_K_q8_1(const void * vbq, const block_q8_1 * bq8_1,
                                                          const int & kqs) {
    const block_q6_K * bq = (const block_q6_K *) vbq;
    const int g = kqs / 16;
    const int c = kqs % 16;
    const int v = get_int_b2(bq->ql, kqs);
    const uint32_t h = (uint32_t) get_int_b2(bq->qh, 8 * g + c % 8) >> (2 * (c / 8));
    const int lo = __vsubss4((v & 0x0F0F0F0F) | (int) ((h << 4) & 0x30303030u), 0x20202020);
    const int hi = __vsubss4(((v >> 4) & 0x0F0F0F0F) | (int) (h & 0x30303030u), 0x20202020);
    const block_q8_1 & y0 = bq8_1[4 * g + c / 8];
    const block_q8_1 & y1 = bq8_1[4 * g + c / 8 + 2];
    const int a0 = bq->scales[8 * g + c / 4];
    const int a1 = bq->scales[8 * g + c / 4 + 4];
    const float s0 = q8_1_d(y0) * (a0 * __dp4a(lo, get_int_b4(y0.qs, c % 8), 0));
    const float s1 = q8_1_d(y1) * (a1 * __dp4a(hi, get_int_b4(y1.qs, c % 8), 0));
    return __half2float(bq->d) * (s0 + s1);
}

// iq4_xs, call w = 0 .. 7: sub-block w, whose quant byte 16 w + j holds
// the table indices of positions j (low nibble) and j + 16 (high nibble).
static __device__ __forceinline__ float vec_dot_iq4_xs_q8_1(const void * vbq, const block_q8_1 * bq8_1,
                                                            const int & kqs) {
    const block_iq4_xs * bq = (const block_iq4_xs *) vbq;
    const int w = kqs;
    const block_q8_1 & y = bq8_1[w];
    int sumi = 0;
#pragma unroll
    for (int k = 0; k < 4; ++k) {
        const int v = get_int_b4(bq->qs, 4 * w + k);
        sumi = __dp4a(iq4_values(v, 0), get_int_b4(y.qs, k), sumi);
        sumi = __dp4a(iq4_values(v, 4), get_int_b4(y.qs, k + 4), sumi);
    }
    const int ls = ((bq->scales_l[w / 2] >> (4 * (w % 2))) & 0xF) | (((bq->scales_h >> (2 * w)) & 3) << 4);
    return __half2float(bq->d) * (ls - 32) * q8_1_d(y) * sumi;
}

} // namespace ggml_cuda
