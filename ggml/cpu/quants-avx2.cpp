// AVX2/FMA dot products of the quantized weight formats with their
// activation partners, and the vectorised q8_0/q8_1 activation rows.
//
// Each 32-value group sits in one 256-bit register. Byte products use the
// unsigned-by-signed multiply with pairwise 16-bit sums; where the weight is
// signed its sign moves onto the activation first. No pair sum can saturate:
// weights are at most 63 in magnitude (127 for the iq4 codebook, whose pair
// sums stay within 2 * 127 * 127) and activations within -127..127 (the
// activation quantizers never write -128). Integer sums are exact; each block
// or super-block converts to float once, with a fused multiply-add.

#include "ggml-quants.h"
#include "vec.h"
#include "int8-dot-avx2.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include <type_traits>

namespace GGML_NS {

using int8_dot::bytes_from_bits_32;
using int8_dot::bytes_from_nibbles_32;
using int8_dot::bytes_from_nibbles_32_inserted;
using int8_dot::dot_rows;
using int8_dot::hsum_float_4;
using int8_dot::hsum_float_8;
using int8_dot::hsum_i32_4;
using int8_dot::hsum_i32_8;
using int8_dot::mul_sum_i8_pairs_float;
using int8_dot::mul_sum_us8_pairs_float;
using int8_dot::scaled_unsigned_partner;
using int8_dot::sum_i16_pairs_int;
using int8_dot::unsigned_dot;
using int8_dot::unsigned_partner;
using int8_dot::unsigned_partner_of;

static inline float fp16(ggml_fp16_t h) {
    return GGML_FP16_TO_FP32(h);
}

// A weight block's half scale times the partner's, in all 8 lanes: the
// widened scale is broadcast from the table and multiplied lane-wise by the
// partner's, broadcast once for the group. That is the scalar product in
// every lane, without a scalar product and register broadcast per row.
static inline __m256 scale_product(ggml_fp16_t dx, __m256 dy) {
    return _mm256_mul_ps(_mm256_broadcast_ss(&ggml_table_f32_f16[dx]), dy);
}

void ggml_vec_dot_q4_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy,
                            size_t by, int nrc) {
    GGML_UNUSED(nrc);
    GGML_UNUSED(bs);
    GGML_UNUSED(bx);
    GGML_UNUSED(by);
    const block_q4_0 * x = (const block_q4_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK8_0;

    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const __m256 d = _mm256_set1_ps(fp16(y[i].d) * fp16(x[i].d));
        __m256i qx = bytes_from_nibbles_32(x[i].qs);
        qx = _mm256_sub_epi8(qx, _mm256_set1_epi8(8));
        const __m256i qy = _mm256_loadu_si256((const __m256i *) y[i].qs);
        const __m256 q = mul_sum_i8_pairs_float(qx, qy);
        acc = _mm256_fmadd_ps(q, d, acc);
    }
    *s = hsum_float_8(acc);
}

// The row-group forms below take R weight rows, bx bytes apart, against one
// activation row through the shared row-group loop: every result is the
// one-row dot's (R = 1) bit for bit, and what depends on the activation
// block alone is worked out once for all R rows.

// q4_1 and q5_1: unsigned quants q against y, and the offsets m times the
// activation block's sum.
struct q8_1_shared {
    __m256i qy;
    __m256  d;
    float   s;
};

template <int R, typename Block>
static void dot_rows_offset(int n, float * s, const void * vx, size_t bx, const void * vy, const void * next) {
    dot_rows<R, Block, block_q8_1, true>(
        n, s, (const char *) vx, bx, vy, (const char *) next,
        [](const block_q8_1 & y) {
            return q8_1_shared{ _mm256_loadu_si256((const __m256i *) y.qs), _mm256_set1_ps(fp16(y.d)), fp16(y.s) };
        },
        [](const Block & x, const block_q8_1 &, const q8_1_shared & y, __m256 & acc, float & summs) {
            summs += fp16(x.m) * y.s;
            __m256i qx;
            if constexpr (std::is_same<Block, block_q5_1>::value) {
                qx = _mm256_or_si256(bytes_from_nibbles_32(x.qs),
                                     _mm256_and_si256(bytes_from_bits_32(x.qh), _mm256_set1_epi8(0x10)));
            } else {
                qx = bytes_from_nibbles_32_inserted(x.qs);
            }
            acc = _mm256_fmadd_ps(scale_product(x.d, y.d), mul_sum_us8_pairs_float(qx, y.qy), acc);
        });
}

// q5_0: the unsigned five-bit quants u = nibble | bit << 4 against y, less
// 16 times y.
template <int R>
static void dot_rows_q5_0(int n, float * s, const void * vx, size_t bx, const void * vy, const void * next) {
    dot_rows<R, block_q5_0, block_q8_0, false>(
        n, s, (const char *) vx, bx, vy, (const char *) next,
        [](const block_q8_0 & y) {
            return scaled_unsigned_partner{ unsigned_partner_of<16>(y.qs), _mm256_set1_ps(fp16(y.d)) };
        },
        [](const block_q5_0 & x, const block_q8_0 &, const scaled_unsigned_partner & sh, __m256 & acc, float &) {
            const __m256i u = _mm256_or_si256(bytes_from_nibbles_32(x.qs),
                                              _mm256_and_si256(bytes_from_bits_32(x.qh), _mm256_set1_epi8(0x10)));
            acc = _mm256_fmadd_ps(scale_product(x.d, sh.d), unsigned_dot(u, sh.p), acc);
        });
}

void ggml_vec_dot_q4_1_q8_1(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy,
                            size_t by, int nrc) {
    GGML_UNUSED(nrc);
    GGML_UNUSED(bs);
    GGML_UNUSED(bx);
    GGML_UNUSED(by);
    dot_rows_offset<1, block_q4_1>(n, s, vx, 0, vy, nullptr);
}

void ggml_vec_dot_q5_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy,
                            size_t by, int nrc) {
    GGML_UNUSED(nrc);
    GGML_UNUSED(bs);
    GGML_UNUSED(bx);
    GGML_UNUSED(by);
    dot_rows_q5_0<1>(n, s, vx, 0, vy, nullptr);
}

void ggml_vec_dot_q5_1_q8_1(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy,
                            size_t by, int nrc) {
    GGML_UNUSED(nrc);
    GGML_UNUSED(bs);
    GGML_UNUSED(bx);
    GGML_UNUSED(by);
    dot_rows_offset<1, block_q5_1>(n, s, vx, 0, vy, nullptr);
}

void ggml_vec_dot_q4_1_q8_1_rows(int n, float * s, const void * vx, size_t bx, const void * vy, const void * next) {
    dot_rows_offset<GGML_DOT_ROW_GROUP, block_q4_1>(n, s, vx, bx, vy, next);
}

void ggml_vec_dot_q5_0_q8_0_rows(int n, float * s, const void * vx, size_t bx, const void * vy, const void * next) {
    dot_rows_q5_0<GGML_DOT_ROW_GROUP>(n, s, vx, bx, vy, next);
}

void ggml_vec_dot_q5_1_q8_1_rows(int n, float * s, const void * vx, size_t bx, const void * vy, const void * next) {
    dot_rows_offset<GGML_DOT_ROW_GROUP, block_q5_1>(n, s, vx, bx, vy, next);
}

// Half-precision rows in the row group's size, GGML_VEC_DOT_F16_ROWS at a
// time (the products whose rows the blocked multiply declines: rows of a
// length not a multiple of 8, such as attention over a cache of any length).
// Each fetches the rows that run after it: the group's next ones, then the
// start of `next`.
static void dot_f16_row_group(int n, float * s, const void * vx, size_t bx, const void * vy, const void * next) {
    static_assert(GGML_DOT_ROW_GROUP % GGML_VEC_DOT_F16_ROWS == 0, "the group is whole groups of half rows");
    for (int r = 0; r < GGML_DOT_ROW_GROUP; r += GGML_VEC_DOT_F16_ROWS) {
        const int  after = r + GGML_VEC_DOT_F16_ROWS;
        const void * ahead = after < GGML_DOT_ROW_GROUP ? (const void *) ((const char *) vx + after * bx) : next;
        ggml_vec_dot_f16_f16_rows(n, s + r, (const char *) vx + r * bx, bx, vy, ahead);
    }
}

void ggml_vec_dot_q8_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy,
                            size_t by, int nrc) {
    GGML_UNUSED(nrc);
    GGML_UNUSED(bs);
    GGML_UNUSED(bx);
    GGML_UNUSED(by);
    const block_q8_0 * x = (const block_q8_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK8_0;

    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const __m256 d = _mm256_set1_ps(fp16(x[i].d) * fp16(y[i].d));
        const __m256i qx = _mm256_loadu_si256((const __m256i *) x[i].qs);
        const __m256i qy = _mm256_loadu_si256((const __m256i *) y[i].qs);
        acc = _mm256_fmadd_ps(d, mul_sum_i8_pairs_float(qx, qy), acc);
    }
    *s = hsum_float_8(acc);
}

// Every cache line of one super-block's worth of bytes from `at` (a
// super-block's end seldom falls on a line's end).
template <typename Block>
static inline void k_prefetch_block(const char * at) {
    for (size_t b = 0; b < sizeof(Block); b += 64) {
        _mm_prefetch(at + b, _MM_HINT_T0);
    }
    _mm_prefetch(at + sizeof(Block) - 1, _MM_HINT_T0);
}

// The k-quant dots stream their weight rows while every core streams its
// own: the hardware prefetcher alone keeps too few lines in flight. Super-
// block i asks for the super-block's worth of bytes at `fetch` + i blocks:
// the one-row dot's own row K_PREFETCH_BYTES further on (past the end of a
// row that is the next row's, or nothing: prefetches never fault); in a row
// group (k_dot_rows) the same super-block of the matching row of the group
// that runs next.
static const size_t K_PREFETCH_BYTES = 4096;

// The k-quants with a scale per 16 values (q2_K, q3_K, q6_K): scales 2k and
// 2k + 1 of a half super-block's eight 16-bit scales (in both 128-bit
// lanes), one per 16-value half of a register, from one byte shuffle.
static inline __m256i k_scale_pair16(int k) {
    const char a = (char) (4 * k), b = (char) (4 * k + 2);
    return _mm256_setr_epi8(a, a + 1, a, a + 1, a, a + 1, a, a + 1, a, a + 1, a, a + 1, a, a + 1, a, a + 1,
                            b, b + 1, b, b + 1, b, b + 1, b, b + 1, b, b + 1, b, b + 1, b, b + 1, b, b + 1);
}

static void dot_q2_K(int n, float * s, const void * vx, const void * vy, const char * fetch) {
    const block_q2_K * x = (const block_q2_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;

    const __m256i m3 = _mm256_set1_epi8(3);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        k_prefetch_block<block_q2_K>(fetch + (size_t) i * sizeof(block_q2_K));
        const float d    = y[i].d * fp16(x[i].d);
        const float dmin = -y[i].d * fp16(x[i].dmin);

        const __m128i mins_and_scales = _mm_loadu_si128((const __m128i *) x[i].scales);
        const __m128i mins8 = _mm_and_si128(_mm_srli_epi16(mins_and_scales, 4), _mm_set1_epi8(0x0F));
        const __m256i mins  = _mm256_cvtepu8_epi16(mins8);
        const __m256i prod  = _mm256_madd_epi16(mins, _mm256_loadu_si256((const __m256i *) y[i].bsums));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(dmin), _mm256_cvtepi32_ps(prod), acc);

        const __m256i sc16 = _mm256_cvtepu8_epi16(_mm_and_si128(mins_and_scales, _mm_set1_epi8(0x0F)));
        const uint8_t * q2 = x[i].qs;
        const int8_t  * q8 = y[i].qs;
        __m256i sumi = _mm256_setzero_si256();
        #pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            const __m256i q2bits = _mm256_loadu_si256((const __m256i *) (q2 + 32 * h));
            const __m256i sch = _mm256_permute2x128_si256(sc16, sc16, h ? 0x11 : 0x00);
            #pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) {
                const __m256i q2k = _mm256_and_si256(_mm256_srli_epi16(q2bits, 2 * k), m3);
                const __m256i q8k = _mm256_loadu_si256((const __m256i *) (q8 + 128 * h + 32 * k));
                const __m256i p = _mm256_maddubs_epi16(q2k, q8k);
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(_mm256_shuffle_epi8(sch, k_scale_pair16(k)), p));
            }
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = hsum_float_8(acc);
}

void ggml_vec_dot_q2_K_q8_K(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    dot_q2_K(n, s, vx, vy, (const char *) vx + K_PREFETCH_BYTES);
}

// The sixteen 6-bit scales of a q3_K super-block, minus 32, as 16-bit
// values: the low nibbles are bytes 0..7 (scales 0..7) and their high
// nibbles (scales 8..15); scale j's top two bits are bits 2 (j / 4) of byte
// 8 + j % 4. Shifting 32-bit lanes by at most 6 keeps each byte's two low
// bits within the byte.
static inline __m256i q3_k_scales(const uint8_t * scales) {
    const __m128i m4 = _mm_set1_epi8(0x0F);
    const __m128i b8 = _mm_loadl_epi64((const __m128i *) scales);
    const __m128i lo = _mm_unpacklo_epi64(_mm_and_si128(b8, m4), _mm_and_si128(_mm_srli_epi16(b8, 4), m4));
    uint32_t h32;
    memcpy(&h32, scales + 8, sizeof(h32));
    const __m128i hi = _mm_and_si128(_mm_srlv_epi32(_mm_set1_epi32((int) h32), _mm_set_epi32(6, 4, 2, 0)),
                                     _mm_set1_epi8(3));
    const __m128i sc = _mm_sub_epi8(_mm_or_si128(lo, _mm_slli_epi16(hi, 4)), _mm_set1_epi8(32));
    return _mm256_cvtepi8_epi16(sc);
}

// Bit `from` of every byte moved to bit `to` by one 16-bit shift (the
// caller masks bit `to`): both bits lie in the same byte, so nothing of the
// neighbouring byte reaches it.
static inline __m256i move_bit(__m256i v, int from, int to) {
    return from >= to ? _mm256_srli_epi16(v, from - to) : _mm256_slli_epi16(v, to - from);
}

// Each level is q = l - 4 where its hmask bit is clear: the kernel takes the
// unsigned u = l + 4 * bit (0 .. 7) against the activations and subtracts
// 4 * sum(scale * y) once per super-block from the activation's 16-value
// sums. The integer sum is the same exact one.
static void dot_q3_K(int n, float * s, const void * vx, const void * vy, const char * fetch) {
    const block_q3_K * x = (const block_q3_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;

    const __m256i m3   = _mm256_set1_epi8(3);
    const __m256i four = _mm256_set1_epi8(4);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        k_prefetch_block<block_q3_K>(fetch + (size_t) i * sizeof(block_q3_K));
        const float d = fp16(x[i].d) * y[i].d;

        const __m256i sc16 = q3_k_scales(x[i].scales);
        const __m256i bsum = _mm256_madd_epi16(sc16, _mm256_loadu_si256((const __m256i *) y[i].bsums));
        __m256i sumi = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_slli_epi32(bsum, 2));

        const __m256i hbits = _mm256_loadu_si256((const __m256i *) x[i].hmask);
        const uint8_t * q3 = x[i].qs;
        const int8_t  * q8 = y[i].qs;
        #pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            const __m256i q3bits = _mm256_loadu_si256((const __m256i *) (q3 + 32 * h));
            const __m256i sch = _mm256_permute2x128_si256(sc16, sc16, h ? 0x11 : 0x00);
            #pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) {
                // hmask bit 4h + k as 4 * bit
                const __m256i u = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q3bits, 2 * k), m3),
                                                  _mm256_and_si256(move_bit(hbits, 4 * h + k, 2), four));
                const __m256i q8k = _mm256_loadu_si256((const __m256i *) (q8 + 128 * h + 32 * k));
                const __m256i p = _mm256_maddubs_epi16(u, q8k);
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(_mm256_shuffle_epi8(sch, k_scale_pair16(k)), p));
            }
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = hsum_float_8(acc);
}

void ggml_vec_dot_q3_K_q8_K(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    dot_q3_K(n, s, vx, vy, (const char *) vx + K_PREFETCH_BYTES);
}

// The eight 6-bit scales (bytes 0..7) and minimums (bytes 8..15) of q4_K
// and q5_K, unpacked from their 12 bytes: entries 0..3 are the low six bits
// of bytes 0..3 (scales) and 4..7 (minimums); entries 4..7 take their low
// nibble from bytes 8..11 (scales: low nibbles, minimums: high nibbles) and
// their top two bits from the top of bytes 0..3 and 4..7. The 16-byte load
// stays inside the block: its 12 scale bytes are followed by the levels.
static inline __m128i unpack_scales_k4(const uint8_t * scales) {
    const __m128i b = _mm_loadu_si128((const __m128i *) scales);
    const __m128i low = _mm_shuffle_epi8(b, _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 8, 9, 10, 11));
    const __m128i low6 = _mm_and_si128(_mm_srlv_epi32(low, _mm_setr_epi32(0, 0, 0, 4)),
                                       _mm_setr_epi8(0x3f, 0x3f, 0x3f, 0x3f, 0x0f, 0x0f, 0x0f, 0x0f,
                                                     0x3f, 0x3f, 0x3f, 0x3f, 0x0f, 0x0f, 0x0f, 0x0f));
    const __m128i top = _mm_shuffle_epi8(b, _mm_setr_epi8(-1, -1, -1, -1, 0, 1, 2, 3, -1, -1, -1, -1, 4, 5, 6, 7));
    // bits 6..7 of each byte to bits 4..5 (a 16-bit shift by 2 only brings
    // the neighbour's bits into bits 6..7, which the mask drops)
    const __m128i top2 = _mm_and_si128(_mm_srli_epi16(top, 2), _mm_set1_epi8(0x30));
    return _mm_or_si128(low6, top2);
}

// Both halves of a register broadcast the 16-bit scale of sub-block j.
static inline __m256i scale_shuffle_k4(int j) {
    return _mm256_set1_epi16((short) (((2 * j + 1) << 8) | (2 * j)));
}

static void dot_q4_K(int n, float * s, const void * vx, const void * vy, const char * fetch) {
    const block_q4_K * x = (const block_q4_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;

    const __m256i m4 = _mm256_set1_epi8(0xF);
    __m256 acc   = _mm256_setzero_ps();
    __m128 acc_m = _mm_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        k_prefetch_block<block_q4_K>(fetch + (size_t) i * sizeof(block_q4_K));
        const float d    = y[i].d * fp16(x[i].d);
        const float dmin = -y[i].d * fp16(x[i].dmin);

        const __m256i mins_and_scales = _mm256_cvtepu8_epi16(unpack_scales_k4(x[i].scales));
        const __m256i q8sums = _mm256_loadu_si256((const __m256i *) y[i].bsums);
        const __m128i q8s = _mm_hadd_epi16(_mm256_castsi256_si128(q8sums), _mm256_extracti128_si256(q8sums, 1));
        const __m128i prod = _mm_madd_epi16(_mm256_extracti128_si256(mins_and_scales, 1), q8s);
        acc_m = _mm_fmadd_ps(_mm_set1_ps(dmin), _mm_cvtepi32_ps(prod), acc_m);

        const __m128i sc128  = _mm256_castsi256_si128(mins_and_scales);
        const __m256i scales = _mm256_set_m128i(sc128, sc128);

        const uint8_t * q4 = x[i].qs;
        const int8_t  * q8 = y[i].qs;
        __m256i sumi = _mm256_setzero_si256();
        for (int j = 0; j < QK_K / 64; ++j) {
            const __m256i scale_l = _mm256_shuffle_epi8(scales, scale_shuffle_k4(2 * j + 0));
            const __m256i scale_h = _mm256_shuffle_epi8(scales, scale_shuffle_k4(2 * j + 1));
            const __m256i q4bits = _mm256_loadu_si256((const __m256i *) q4);
            q4 += 32;
            const __m256i q4l = _mm256_and_si256(q4bits, m4);
            const __m256i q4h = _mm256_and_si256(_mm256_srli_epi16(q4bits, 4), m4);
            const __m256i q8l = _mm256_loadu_si256((const __m256i *) q8);
            q8 += 32;
            const __m256i q8h = _mm256_loadu_si256((const __m256i *) q8);
            q8 += 32;
            const __m256i p16l = _mm256_madd_epi16(scale_l, _mm256_maddubs_epi16(q4l, q8l));
            const __m256i p16h = _mm256_madd_epi16(scale_h, _mm256_maddubs_epi16(q4h, q8h));
            sumi = _mm256_add_epi32(sumi, _mm256_add_epi32(p16l, p16h));
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = hsum_float_8(acc) + hsum_float_4(acc_m);
}

void ggml_vec_dot_q4_K_q8_K(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    dot_q4_K(n, s, vx, vy, (const char *) vx + K_PREFETCH_BYTES);
}

// The k-quant column dots pass their activation rows K_COLS_GROUP at a
// time: the rows' integer sums stay in registers while one 32-value group
// at a time goes over them (all eight rows' sums beside the decoded block
// would spill).
constexpr int K_COLS_GROUP = 4;

// y.d of activation rows e .. e + 7 of super-block i.
static inline __m256 k_cols_scales8(const block_q8_K * const * y, int e, int i) {
    return _mm256_setr_ps(y[e + 0][i].d, y[e + 1][i].d, y[e + 2][i].d, y[e + 3][i].d,
                          y[e + 4][i].d, y[e + 5][i].d, y[e + 6][i].d, y[e + 7][i].d);
}

// acc[c] += d[c] * (the integer lane sums of super-block i of activation row
// c): group g of a row adds the 16-bit scales sc[g] times the 16-bit pair
// sums pairs(lv[g], its 32 activations), lane for lane as the one-row dots;
// finish(c, sums) gives the lanes that go to float.
template <typename Pairs, typename Finish>
static inline void k_cols_groups(const __m256i * lv, const __m256i * sc, const block_q8_K * const * y, int i,
                                 const float * d, __m256 * acc, Pairs pairs, Finish finish) {
    constexpr int G = K_COLS_GROUP;
    static_assert(GGML_DOT_COLS % G == 0, "the rows go in groups of G");
    for (int c0 = 0; c0 < GGML_DOT_COLS; c0 += G) {
        __m256i sumi[G];
        #pragma GCC unroll 8
        for (int c = 0; c < G; ++c) {
            const __m256i q8 = _mm256_loadu_si256((const __m256i *) y[c0 + c][i].qs);
            sumi[c] = _mm256_madd_epi16(sc[0], pairs(lv[0], q8));
        }
        #pragma GCC unroll 2
        for (int g = 1; g < QK_K / 32; ++g) {
            const __m256i lvg = lv[g];
            const __m256i scg = sc[g];
            #pragma GCC unroll 8
            for (int c = 0; c < G; ++c) {
                const __m256i q8 = _mm256_loadu_si256((const __m256i *) (y[c0 + c][i].qs + 32 * g));
                sumi[c] = _mm256_add_epi32(sumi[c], _mm256_madd_epi16(scg, pairs(lvg, q8)));
            }
        }
        #pragma GCC unroll 8
        for (int c = 0; c < G; ++c) {
            acc[c0 + c] = _mm256_fmadd_ps(_mm256_set1_ps(d[c0 + c]), _mm256_cvtepi32_ps(finish(c0 + c, sumi[c])),
                                          acc[c0 + c]);
        }
    }
}

// The tile forms go over their weight rows super-block by super-block, one
// stream per row, more than the hardware prefetcher follows: each row's next
// super-block is asked for while its current one is decoded (past the end
// of a row that is the next row's first, or nothing: prefetches never fault).
template <typename Block>
static inline void k_cols_prefetch_next(const Block * x) {
    k_prefetch_block<Block>((const char *) (x + 1));
}

// The activation rows of a column tile, one pointer per row.
static inline void k_cols_rows(const void * vy, size_t by, const block_q8_K * y[GGML_DOT_COLS]) {
    for (int c = 0; c < GGML_DOT_COLS; ++c) {
        y[c] = (const block_q8_K *) ((const char *) vy + c * by);
    }
}

// ggml_vec_dot_q4_K_q8_K for a tile: per pair of rows the same float
// operations in the same order. Per super-block the activation rows' scales
// and the pair sums of their 16-value sums are formed once for all weight
// rows; per weight row its levels and scales are decoded once for all
// activation rows, the rows' scales are multiplied by the block's in one
// vector each, and the minimum lanes of activation rows 2p and 2p + 1 share
// one register (low and high half), so their products and multiply-adds
// take one instruction for both.
void ggml_vec_dot_q4_K_q8_K_cols(int n, float * s, const void * vx, size_t bx, int nrows, const void * vy,
                                 size_t by) {
    constexpr int C = GGML_DOT_COLS;
    constexpr int R = GGML_DOT_ROWS;
    static_assert(C % 8 == 0, "the rows' scales go in registers of eight");
    GGML_ASSERT(0 <= nrows && nrows <= R);
    const block_q8_K * y[C];
    k_cols_rows(vy, by, y);
    const int nb = n / QK_K;

    const __m256i m4 = _mm256_set1_epi8(0xF);
    const __m256  sign = _mm256_set1_ps(-0.0f);
    // rows (0, 2, 4, 6) in the low half, (1, 3, 5, 7) in the high half
    const __m256i pair_order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    __m256 acc[R][C];
    __m256 acc_m[R][C / 2];
    for (int r = 0; r < nrows; ++r) {
        for (int c = 0; c < C; ++c) {
            acc[r][c] = _mm256_setzero_ps();
        }
        for (int p = 0; p < C / 2; ++p) {
            acc_m[r][p] = _mm256_setzero_ps();
        }
    }
    for (int i = 0; i < nb; ++i) {
        // y.d of the activation rows, their negations in pair order, and
        // the pair sums of both rows' 16-value sums: hadd gives the qwords
        // (a low, b low, a high, b high), reordered to (a, b)
        __m256 yd[C / 8];
        __m256 yd_neg[C / 8];
        __m256i q8s[C / 2];
        for (int e = 0; e < C; e += 8) {
            yd[e / 8]     = k_cols_scales8(y, e, i);
            yd_neg[e / 8] = _mm256_permutevar8x32_ps(_mm256_xor_ps(yd[e / 8], sign), pair_order);
        }
        for (int p = 0; p < C / 2; ++p) {
            q8s[p] = _mm256_permute4x64_epi64(
                _mm256_hadd_epi16(_mm256_loadu_si256((const __m256i *) y[2 * p][i].bsums),
                                  _mm256_loadu_si256((const __m256i *) y[2 * p + 1][i].bsums)),
                0xD8);
        }
        for (int r = 0; r < nrows; ++r) {
            const block_q4_K & x = ((const block_q4_K *) ((const char *) vx + r * bx))[i];
            k_cols_prefetch_next(&x);
            const __m256i mins_and_scales = _mm256_cvtepu8_epi16(unpack_scales_k4(x.scales));
            const __m256i mins = _mm256_permute2x128_si256(mins_and_scales, mins_and_scales, 0x11);
            const __m256  xd    = _mm256_set1_ps(fp16(x.d));
            const __m256  xdmin = _mm256_set1_ps(fp16(x.dmin));
            float d[C];
            for (int e = 0; e < C; e += 8) {
                // d = y.d * x.d and dmin = -y.d * x.dmin of rows e .. e + 7
                _mm256_storeu_ps(d + e, _mm256_mul_ps(yd[e / 8], xd));
                const __m256 dmin = _mm256_mul_ps(yd_neg[e / 8], xdmin);
                #pragma GCC unroll 4
                for (int p = 0; p < 4; ++p) {
                    const __m256 dmin_p = _mm256_permutevar_ps(dmin, _mm256_set1_epi32(p));
                    acc_m[r][e / 2 + p] = _mm256_fmadd_ps(
                        dmin_p, _mm256_cvtepi32_ps(_mm256_madd_epi16(mins, q8s[e / 2 + p])), acc_m[r][e / 2 + p]);
                }
            }

            // the eight sub-blocks' levels and 16-bit scales
            const __m256i scales = _mm256_permute2x128_si256(mins_and_scales, mins_and_scales, 0x00);
            __m256i q4v[QK_K / 32];
            __m256i scv[QK_K / 32];
            #pragma GCC unroll 8
            for (int j = 0; j < QK_K / 64; ++j) {
                const __m256i q4bits = _mm256_loadu_si256((const __m256i *) (x.qs + 32 * j));
                q4v[2 * j + 0] = _mm256_and_si256(q4bits, m4);
                q4v[2 * j + 1] = _mm256_and_si256(_mm256_srli_epi16(q4bits, 4), m4);
                scv[2 * j + 0] = _mm256_shuffle_epi8(scales, scale_shuffle_k4(2 * j + 0));
                scv[2 * j + 1] = _mm256_shuffle_epi8(scales, scale_shuffle_k4(2 * j + 1));
            }
            k_cols_groups(
                q4v, scv, y, i, d, acc[r], [](__m256i q4, __m256i q8) { return _mm256_maddubs_epi16(q4, q8); },
                [](int, __m256i sumi) { return sumi; });
        }
    }
    for (int r = 0; r < nrows; ++r) {
        for (int p = 0; p < C / 2; ++p) {
            for (int h = 0; h < 2; ++h) {
                const __m128 m = h ? _mm256_extractf128_ps(acc_m[r][p], 1) : _mm256_castps256_ps128(acc_m[r][p]);
                s[r * C + 2 * p + h] = hsum_float_8(acc[r][2 * p + h]) + hsum_float_4(m);
            }
        }
    }
}

static void dot_q5_K(int n, float * s, const void * vx, const void * vy, const char * fetch) {
    const block_q5_K * x = (const block_q5_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;

    const __m256i m4 = _mm256_set1_epi8(0xF);
    const __m256i sixteen = _mm256_set1_epi8(16);
    __m256 acc   = _mm256_setzero_ps();
    __m128 acc_m = _mm_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        k_prefetch_block<block_q5_K>(fetch + (size_t) i * sizeof(block_q5_K));
        const float d    = y[i].d * fp16(x[i].d);
        const float dmin = -y[i].d * fp16(x[i].dmin);

        const __m256i mins_and_scales = _mm256_cvtepu8_epi16(unpack_scales_k4(x[i].scales));
        const __m256i q8sums = _mm256_loadu_si256((const __m256i *) y[i].bsums);
        const __m128i q8s = _mm_hadd_epi16(_mm256_castsi256_si128(q8sums), _mm256_extracti128_si256(q8sums, 1));
        const __m128i prod = _mm_madd_epi16(_mm256_extracti128_si256(mins_and_scales, 1), q8s);
        acc_m = _mm_fmadd_ps(_mm_set1_ps(dmin), _mm_cvtepi32_ps(prod), acc_m);

        const __m128i sc128  = _mm256_castsi256_si128(mins_and_scales);
        const __m256i scales = _mm256_set_m128i(sc128, sc128);

        const __m256i hbits = _mm256_loadu_si256((const __m256i *) x[i].qh);
        const uint8_t * q5 = x[i].qs;
        const int8_t  * q8 = y[i].qs;
        __m256i sumi = _mm256_setzero_si256();
        #pragma GCC unroll 4
        for (int j = 0; j < QK_K / 64; ++j) {
            const __m256i scale_l = _mm256_shuffle_epi8(scales, scale_shuffle_k4(2 * j + 0));
            const __m256i scale_h = _mm256_shuffle_epi8(scales, scale_shuffle_k4(2 * j + 1));
            const __m256i q5bits = _mm256_loadu_si256((const __m256i *) q5);
            q5 += 32;
            // the level's fifth bit (bit 2j, 2j + 1 of qh) moved to bit 4
            const __m256i hl = _mm256_and_si256(move_bit(hbits, 2 * j, 4), sixteen);
            const __m256i hh = _mm256_and_si256(move_bit(hbits, 2 * j + 1, 4), sixteen);
            const __m256i q5l = _mm256_or_si256(_mm256_and_si256(q5bits, m4), hl);
            const __m256i q5h = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q5bits, 4), m4), hh);
            const __m256i q8l = _mm256_loadu_si256((const __m256i *) q8);
            q8 += 32;
            const __m256i q8h = _mm256_loadu_si256((const __m256i *) q8);
            q8 += 32;
            const __m256i p16l = _mm256_madd_epi16(scale_l, _mm256_maddubs_epi16(q5l, q8l));
            const __m256i p16h = _mm256_madd_epi16(scale_h, _mm256_maddubs_epi16(q5h, q8h));
            sumi = _mm256_add_epi32(sumi, _mm256_add_epi32(p16l, p16h));
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = hsum_float_8(acc) + hsum_float_4(acc_m);
}

void ggml_vec_dot_q5_K_q8_K(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    dot_q5_K(n, s, vx, vy, (const char *) vx + K_PREFETCH_BYTES);
}

// The unsigned six-bit values 0..63 of half h of a q6_K super-block: four
// registers of 32, in element order.
static inline void q6_half_values(const block_q6_K & x, int h, __m256i q6[4]) {
    const __m256i m4    = _mm256_set1_epi8(0xF);
    const __m256i bits1 = _mm256_loadu_si256((const __m256i *) (x.ql + 64 * h));
    const __m256i bits2 = _mm256_loadu_si256((const __m256i *) (x.ql + 64 * h + 32));
    const __m256i bitsH = _mm256_loadu_si256((const __m256i *) (x.qh + 32 * h));
    q6[0] = _mm256_or_si256(_mm256_and_si256(bits1, m4),
                            _mm256_slli_epi16(_mm256_and_si256(bitsH, _mm256_set1_epi8(0x03)), 4));
    q6[1] = _mm256_or_si256(_mm256_and_si256(bits2, m4),
                            _mm256_slli_epi16(_mm256_and_si256(bitsH, _mm256_set1_epi8(0x0C)), 2));
    q6[2] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(bits1, 4), m4),
                            _mm256_and_si256(bitsH, _mm256_set1_epi8(0x30)));
    q6[3] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(bits2, 4), m4),
                            _mm256_srli_epi16(_mm256_and_si256(bitsH, _mm256_set1_epi8((char) 0xC0)), 2));
}

// Each level is q - 32 for the stored six bits q: the kernel takes q
// against the activations and starts the lane sums from -32 times the
// scales times the activation's 16-value sums (scale j covers values 16 j ..
// 16 j + 15, as sum j does). The integer sum is the same exact one; every
// term stays within 32 bits (|scale| <= 128, |sum| <= 16 * 128).
static inline __m256i q6_k_offset_lanes(__m256i sc16, const block_q8_K & y) {
    const __m256i bsum = _mm256_madd_epi16(sc16, _mm256_loadu_si256((const __m256i *) y.bsums));
    return _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_slli_epi32(bsum, 5));
}

static void dot_q6_K(int n, float * s, const void * vx, const void * vy, const char * fetch) {
    const block_q6_K * x = (const block_q6_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;

    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        k_prefetch_block<block_q6_K>(fetch + (size_t) i * sizeof(block_q6_K));
        const float d = fp16(x[i].d) * y[i].d;
        const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) x[i].scales));
        __m256i sumi = q6_k_offset_lanes(sc16, y[i]);
        #pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            __m256i q6[4];
            q6_half_values(x[i], h, q6);
            const __m256i sch = _mm256_permute2x128_si256(sc16, sc16, h ? 0x11 : 0x00);
            #pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) {
                const __m256i q8k = _mm256_loadu_si256((const __m256i *) (y[i].qs + 128 * h + 32 * k));
                const __m256i p = _mm256_maddubs_epi16(q6[k], q8k);
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(_mm256_shuffle_epi8(sch, k_scale_pair16(k)), p));
            }
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = hsum_float_8(acc);
}

void ggml_vec_dot_q6_K_q8_K(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    dot_q6_K(n, s, vx, vy, (const char *) vx + K_PREFETCH_BYTES);
}

// The k-quant row groups: each row the one-row dot bit for bit (the same
// code), fetching the matching row of the group at `next` instead of its own
// row further on. A thread's rows come in chunks of rows claimed one after
// another: the own row's bytes further on would be the next chunk's, another
// thread's, and the start of each chunk would come from memory. Without a
// next group each row fetches its own bytes (already being read).
template <void (*Dot)(int, float *, const void *, const void *, const char *)>
static void k_dot_rows(int n, float * s, const void * vx, size_t bx, const void * vy, const void * next) {
    for (int r = 0; r < GGML_DOT_ROW_GROUP; r++) {
        const char * row = (const char *) vx + (size_t) r * bx;
        Dot(n, s + r, row, vy, next != nullptr ? (const char *) next + (size_t) r * bx : row);
    }
}

ggml_vec_dot_rows_t ggml_vec_dot_rows_form(ggml_vec_dot_t vec_dot) {
    if (vec_dot == ggml_vec_dot_f16_f16) {
        return dot_f16_row_group;
    }
    if (vec_dot == ggml_vec_dot_q4_1_q8_1) {
        return ggml_vec_dot_q4_1_q8_1_rows;
    }
    if (vec_dot == ggml_vec_dot_q5_0_q8_0) {
        return ggml_vec_dot_q5_0_q8_0_rows;
    }
    if (vec_dot == ggml_vec_dot_q5_1_q8_1) {
        return ggml_vec_dot_q5_1_q8_1_rows;
    }
    if (vec_dot == ggml_vec_dot_q2_K_q8_K) {
        return k_dot_rows<dot_q2_K>;
    }
    if (vec_dot == ggml_vec_dot_q3_K_q8_K) {
        return k_dot_rows<dot_q3_K>;
    }
    if (vec_dot == ggml_vec_dot_q4_K_q8_K) {
        return k_dot_rows<dot_q4_K>;
    }
    if (vec_dot == ggml_vec_dot_q5_K_q8_K) {
        return k_dot_rows<dot_q5_K>;
    }
    if (vec_dot == ggml_vec_dot_q6_K_q8_K) {
        return k_dot_rows<dot_q6_K>;
    }
    return NULL;
}

// ggml_vec_dot_q6_K_q8_K for a tile: per pair of rows the same integer
// lane sums and float operations in the same order. Per weight row the
// block's six-bit values and scales are decoded once for all activation
// rows and the rows' scales multiplied by the block's in one vector.
void ggml_vec_dot_q6_K_q8_K_cols(int n, float * s, const void * vx, size_t bx, int nrows, const void * vy,
                                 size_t by) {
    constexpr int C = GGML_DOT_COLS;
    constexpr int R = GGML_DOT_ROWS;
    static_assert(C % 8 == 0, "the rows' scales go in registers of eight");
    GGML_ASSERT(0 <= nrows && nrows <= R);
    const block_q8_K * y[C];
    k_cols_rows(vy, by, y);
    const int nb = n / QK_K;

    // the sixteen scales as 16-bit values; dword g holds group g's pair,
    // spread to (scale 2 g in the low half, 2 g + 1 in the high half):
    // what k_scale_pair16 gives, from one load
    const __m256i spread = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                                            2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3);
    __m256 acc[R][C];
    for (int r = 0; r < nrows; ++r) {
        for (int c = 0; c < C; ++c) {
            acc[r][c] = _mm256_setzero_ps();
        }
    }
    for (int i = 0; i < nb; ++i) {
        __m256 yd[C / 8];
        for (int e = 0; e < C; e += 8) {
            yd[e / 8] = k_cols_scales8(y, e, i);
        }
        for (int r = 0; r < nrows; ++r) {
            const block_q6_K & x = ((const block_q6_K *) ((const char *) vx + r * bx))[i];
            k_cols_prefetch_next(&x);
            const __m256 xd = _mm256_set1_ps(fp16(x.d));
            float d[C]; // x.d * y.d of activation row c
            for (int e = 0; e < C; e += 8) {
                _mm256_storeu_ps(d + e, _mm256_mul_ps(xd, yd[e / 8]));
            }

            // group g: values 32 g .. 32 g + 31, scales 2 g and 2 g + 1
            __m256i q6v[QK_K / 32];
            __m256i scv[QK_K / 32];
            #pragma GCC unroll 2
            for (int h = 0; h < 2; ++h) {
                q6_half_values(x, h, q6v + 4 * h);
            }
            const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) x.scales));
            #pragma GCC unroll 8
            for (int g = 0; g < QK_K / 32; ++g) {
                scv[g] = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(sc16, _mm256_set1_epi32(g)), spread);
            }
            k_cols_groups(
                q6v, scv, y, i, d, acc[r], [](__m256i q6, __m256i q8) { return _mm256_maddubs_epi16(q6, q8); },
                [&y, i, sc16](int c, __m256i sumi) {
                    return _mm256_add_epi32(q6_k_offset_lanes(sc16, y[c][i]), sumi);
                });
        }
    }
    for (int r = 0; r < nrows; ++r) {
        for (int c = 0; c < C; ++c) {
            s[r * C + c] = hsum_float_8(acc[r][c]);
        }
    }
}

// How far ahead the iq4 dot products prefetch their weights, in bytes: when
// every core streams weights at once, the hardware prefetcher alone keeps
// too few lines in flight. Prefetches past the end of a row touch the next
// row (or nothing: they never fault).
static const uintptr_t IQ4_PREFETCH_BYTES = 2048;

static inline void iq4_prefetch(const void * p) {
    _mm_prefetch((const char *) ((uintptr_t) p + IQ4_PREFETCH_BYTES), _MM_HINT_T0);
}

// The codebook in both 128-bit lanes, for byte shuffles by 4-bit index.
static inline __m256i iq4nl_values() {
    const __m128i v = _mm_loadu_si128((const __m128i *) kvalues_iq4nl);
    return _mm256_set_m128i(v, v);
}

// 32 codebook values of one 32-value group: low nibbles, then high nibbles.
static inline __m256i iq4_group(const __m256i values, const uint8_t * qs) {
    return _mm256_shuffle_epi8(values, bytes_from_nibbles_32(qs));
}

// acc + (integer lane sums of one block) * (dx * dy).
static inline __m256 iq4_nl_block_fma(const __m256i values, const block_iq4_nl & x, const block_q8_0 & y,
                                      __m256 acc) {
    const __m256i q  = iq4_group(values, x.qs);
    const __m256i qy = _mm256_loadu_si256((const __m256i *) y.qs);
    return _mm256_fmadd_ps(mul_sum_i8_pairs_float(q, qy), _mm256_set1_ps(fp16(x.d) * fp16(y.d)), acc);
}

// Blocks in pairs: one register holds the low nibbles of both (lanes: block
// 2i, block 2i + 1), another the high nibbles, with the activations loaded
// half by half to match; so lanes 0..3 of the accumulator take the even
// blocks and lanes 4..7 the odd ones. An odd last block goes to all lanes.
void ggml_vec_dot_iq4_nl_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy,
                              size_t by, int nrc) {
    GGML_UNUSED(nrc);
    GGML_UNUSED(bs);
    GGML_UNUSED(bx);
    GGML_UNUSED(by);
    const block_iq4_nl * x = (const block_iq4_nl *) vx;
    const block_q8_0   * y = (const block_q8_0 *) vy;
    const int nb = n / QK4_NL;

    const __m256i values = iq4nl_values();
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 acc = _mm256_setzero_ps();
    int ib = 0;
    for (; ib + 1 < nb; ib += 2) {
        iq4_prefetch(x + ib);
        const __m256i q4 = _mm256_loadu2_m128i((const __m128i *) x[ib + 1].qs, (const __m128i *) x[ib].qs);
        const __m256i ql = _mm256_shuffle_epi8(values, _mm256_and_si256(q4, m4));
        const __m256i qh = _mm256_shuffle_epi8(values, _mm256_and_si256(_mm256_srli_epi16(q4, 4), m4));
        const __m256i yl = _mm256_loadu2_m128i((const __m128i *) y[ib + 1].qs, (const __m128i *) y[ib].qs);
        const __m256i yh =
            _mm256_loadu2_m128i((const __m128i *) (y[ib + 1].qs + 16), (const __m128i *) (y[ib].qs + 16));
        const __m256i pl = _mm256_maddubs_epi16(_mm256_sign_epi8(ql, ql), _mm256_sign_epi8(yl, ql));
        const __m256i ph = _mm256_maddubs_epi16(_mm256_sign_epi8(qh, qh), _mm256_sign_epi8(yh, qh));
        const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(pl, ones), _mm256_madd_epi16(ph, ones));
        const __m256 d = _mm256_set_m128(_mm_set1_ps(fp16(x[ib + 1].d) * fp16(y[ib + 1].d)),
                                         _mm_set1_ps(fp16(x[ib].d) * fp16(y[ib].d)));
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum), d, acc);
    }
    if (ib < nb) {
        acc = iq4_nl_block_fma(values, x[ib], y[ib], acc);
    }
    *s = hsum_float_8(acc);
}

// The eight factors ls - 32 of an iq4_xs super-block as 16-bit lanes: low
// nibbles from scales_l, and the two high bits of group g moved to the top
// of lane g by a multiply with 2^(14 - 2g), then down.
static inline __m128i iq4_xs_factors(const block_iq4_xs & b) {
    uint32_t sl;
    memcpy(&sl, b.scales_l, sizeof(sl));
    const __m128i m4    = _mm_set1_epi8(0x0F);
    const __m128i bytes = _mm_cvtsi32_si128((int) sl);
    const __m128i low   = _mm_cvtepu8_epi16(
        _mm_unpacklo_epi8(_mm_and_si128(bytes, m4), _mm_and_si128(_mm_srli_epi16(bytes, 4), m4)));
    const __m128i shift = _mm_setr_epi16(1 << 14, 1 << 12, 1 << 10, 1 << 8, 1 << 6, 1 << 4, 1 << 2, 1);
    const __m128i high  = _mm_srli_epi16(_mm_mullo_epi16(_mm_set1_epi16((short) b.scales_h), shift), 14);
    return _mm_sub_epi16(_mm_or_si128(low, _mm_slli_epi16(high, 4)), _mm_set1_epi16(32));
}

// Two groups per step: one 32-byte load of their indices gives the low
// nibbles of both (lanes: group g, group g + 1) and the high nibbles of
// both, and the activations are loaded half by half to match. The 16-bit
// pair sums of |value| times signed y are multiplied into 32-bit lanes by
// the factors of the two groups (|sum| <= 2 * 127 * 127 * 32).
void ggml_vec_dot_iq4_xs_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy,
                              size_t by, int nrc) {
    GGML_UNUSED(nrc);
    GGML_UNUSED(bs);
    GGML_UNUSED(bx);
    GGML_UNUSED(by);
    const block_iq4_xs * x = (const block_iq4_xs *) vx;
    const block_q8_K   * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;

    const __m256i values = iq4nl_values();
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = fp16(x[i].d) * y[i].d;
        const __m128i f128 = iq4_xs_factors(x[i]);
        const __m256i factors = _mm256_set_m128i(f128, f128);
        __m256i sumi = _mm256_setzero_si256();
        for (int g = 0; g < QK_K / 32; g += 2) {
            iq4_prefetch(x[i].qs + 16 * g);
            const __m256i q4 = _mm256_loadu_si256((const __m256i *) (x[i].qs + 16 * g));
            const __m256i ql = _mm256_shuffle_epi8(values, _mm256_and_si256(q4, m4));
            const __m256i qh = _mm256_shuffle_epi8(values, _mm256_and_si256(_mm256_srli_epi16(q4, 4), m4));
            const int8_t * q8 = y[i].qs + 32 * g;
            const __m256i yl = _mm256_loadu2_m128i((const __m128i *) (q8 + 32), (const __m128i *) q8);
            const __m256i yh = _mm256_loadu2_m128i((const __m128i *) (q8 + 48), (const __m128i *) (q8 + 16));
            const __m256i pl = _mm256_maddubs_epi16(_mm256_sign_epi8(ql, ql), _mm256_sign_epi8(yl, ql));
            const __m256i ph = _mm256_maddubs_epi16(_mm256_sign_epi8(qh, qh), _mm256_sign_epi8(yh, qh));
            // lane 0: the factor of group g, lane 1: that of group g + 1
            const __m256i pick = _mm256_set_m128i(_mm_set1_epi16((short) ((2 * g + 3) << 8 | (2 * g + 2))),
                                                  _mm_set1_epi16((short) ((2 * g + 1) << 8 | (2 * g))));
            const __m256i sc = _mm256_shuffle_epi8(factors, pick);
            sumi = _mm256_add_epi32(sumi, _mm256_add_epi32(_mm256_madd_epi16(pl, sc), _mm256_madd_epi16(ph, sc)));
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = hsum_float_8(acc);
}

// Vectorised activation rows. Per block: four 8-lane loads, the largest
// magnitude, inverse 127/amax, ties-to-even rounding and saturating packs,
// whose lane interleaving the final permutation undoes.

// False when the block holds a value that is not finite.
static inline bool q8_block_load(const float * x, __m256 v[4], float * amax) {
    const __m256 sign_bit = _mm256_set1_ps(-0.0f);
    const __m256 big = _mm256_set1_ps(FLT_MAX);
    __m256 max_abs = _mm256_setzero_ps();
    __m256 bad = _mm256_setzero_ps();
    for (int k = 0; k < 4; k++) {
        v[k] = _mm256_loadu_ps(x + 8 * k);
        const __m256 a = _mm256_andnot_ps(sign_bit, v[k]);
        max_abs = _mm256_max_ps(max_abs, a);
        bad = _mm256_or_ps(bad, _mm256_cmp_ps(a, big, _CMP_NLE_UQ));
    }
    __m128 max4 = _mm_max_ps(_mm256_extractf128_ps(max_abs, 1), _mm256_castps256_ps128(max_abs));
    max4 = _mm_max_ps(max4, _mm_movehl_ps(max4, max4));
    max4 = _mm_max_ss(max4, _mm_movehdup_ps(max4));
    *amax = _mm_cvtss_f32(max4);
    return _mm256_movemask_ps(bad) == 0;
}

static inline __m256i q8_block_round(const __m256 v[4], float id, __m256i * sum) {
    const __m256 mul = _mm256_set1_ps(id);
    __m256i i[4];
    for (int k = 0; k < 4; k++) {
        const __m256 r = _mm256_round_ps(_mm256_mul_ps(v[k], mul), _MM_ROUND_NEAREST | _MM_FROUND_NO_EXC);
        i[k] = _mm256_cvtps_epi32(r);
    }
    if (sum) {
        *sum = _mm256_add_epi32(_mm256_add_epi32(i[0], i[1]), _mm256_add_epi32(i[2], i[3]));
    }
    const __m256i a = _mm256_packs_epi32(i[0], i[1]);
    const __m256i b = _mm256_packs_epi32(i[2], i[3]);
    const __m256i p = _mm256_packs_epi16(a, b);
    return _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

static inline float q8_inverse(float amax) {
    const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
    // An amax so small that 127/amax overflows stores a zero half scale.
    return isfinite(id) ? id : 0.0f;
}

void quantize_row_q8_0(const float * x, void * vy, int64_t k) {
    block_q8_0 * y = (block_q8_0 *) vy;
    const int64_t nb = k / QK8_0;
    for (int64_t i = 0; i < nb; i++) {
        __m256 v[4];
        float amax;
        if (!q8_block_load(x + i * QK8_0, v, &amax)) {
            memset(&y[i], 0, sizeof(y[i]));
            continue;
        }
        y[i].d = GGML_FP32_TO_FP16(amax / 127.0f);
        const __m256i q = q8_block_round(v, q8_inverse(amax), nullptr);
        _mm256_storeu_si256((__m256i *) y[i].qs, q);
    }
}

void quantize_row_q8_1(const float * x, void * vy, int64_t k) {
    block_q8_1 * y = (block_q8_1 *) vy;
    const int64_t nb = k / QK8_1;
    for (int64_t i = 0; i < nb; i++) {
        __m256 v[4];
        float amax;
        if (!q8_block_load(x + i * QK8_1, v, &amax)) {
            memset(&y[i], 0, sizeof(y[i]));
            continue;
        }
        const float d = amax / 127.0f;
        y[i].d = GGML_FP32_TO_FP16(d);
        __m256i sum;
        const __m256i q = q8_block_round(v, q8_inverse(amax), &sum);
        y[i].s = GGML_FP32_TO_FP16((float) hsum_i32_8(sum) * d);
        _mm256_storeu_si256((__m256i *) y[i].qs, q);
    }
}

// The q8_K row: the same bytes as quantize_row_q8_K_reference, vectorised.
// The value of largest magnitude is the first one whose magnitude equals the
// maximum, exactly the one the scalar scan keeps.
static inline __m128i hsum_four_groups(const __m256i s0, const __m256i s1, const __m256i s2, const __m256i s3) {
    const __m256i a = _mm256_hadd_epi32(_mm256_hadd_epi32(s0, s1), _mm256_hadd_epi32(s2, s3));
    return _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
}

void quantize_row_q8_K(const float * x, void * vy, int64_t k) {
    block_q8_K * y = (block_q8_K *) vy;
    const int64_t nb = k / QK_K;
    const __m256 sign_bit = _mm256_set1_ps(-0.0f);
    const __m256 big = _mm256_set1_ps(FLT_MAX);
    for (int64_t i = 0; i < nb; i++) {
        const float * xb = x + i * QK_K;
        __m256 max_abs = _mm256_setzero_ps();
        __m256 bad = _mm256_setzero_ps();
        for (int j = 0; j < QK_K; j += 8) {
            const __m256 a = _mm256_andnot_ps(sign_bit, _mm256_loadu_ps(xb + j));
            max_abs = _mm256_max_ps(max_abs, a);
            bad = _mm256_or_ps(bad, _mm256_cmp_ps(a, big, _CMP_NLE_UQ));
        }
        __m128 max4 = _mm_max_ps(_mm256_extractf128_ps(max_abs, 1), _mm256_castps256_ps128(max_abs));
        max4 = _mm_max_ps(max4, _mm_movehl_ps(max4, max4));
        max4 = _mm_max_ss(max4, _mm_movehdup_ps(max4));
        const float amax = _mm_cvtss_f32(max4);
        float iscale = 0.0f;
        if (_mm256_movemask_ps(bad) == 0 && amax != 0.0f) {
            const __m256 vamax = _mm256_set1_ps(amax);
            float max = 0.0f;
            for (int j = 0; j < QK_K; j += 8) {
                const __m256 v = _mm256_loadu_ps(xb + j);
                const int m = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_andnot_ps(sign_bit, v), vamax, _CMP_EQ_OQ));
                if (m) {
                    max = xb[j + __builtin_ctz(m)];
                    break;
                }
            }
            iscale = -127.0f / max;
        }
        // No usable scale: zero quants; d is 0, or the reciprocal of an
        // overflowed iscale as the scalar form stores it.
        if (!(iscale != 0.0f && isfinite(iscale))) {
            y[i].d = iscale != 0.0f ? 1.0f / iscale : 0.0f;
            memset(y[i].qs, 0, sizeof(y[i].qs));
            memset(y[i].bsums, 0, sizeof(y[i].bsums));
            continue;
        }
        const __m256  mul   = _mm256_set1_ps(iscale);
        const __m256  magic = _mm256_set1_ps(12582912.0f);
        const __m256i low23 = _mm256_set1_epi32(0x007fffff);
        const __m256i bias  = _mm256_set1_epi32(0x00400000);
        const __m256i top   = _mm256_set1_epi32(127);
        __m256i group[16];
        for (int j = 0; j < QK_K; j += 32) {
            __m256i q[4];
            for (int l = 0; l < 4; l++) {
                const __m256 t = _mm256_add_ps(_mm256_mul_ps(mul, _mm256_loadu_ps(xb + j + 8 * l)), magic);
                q[l] = _mm256_min_epi32(_mm256_sub_epi32(_mm256_and_si256(_mm256_castps_si256(t), low23), bias), top);
            }
            group[j / 16 + 0] = _mm256_add_epi32(q[0], q[1]);
            group[j / 16 + 1] = _mm256_add_epi32(q[2], q[3]);
            const __m256i p = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
            _mm256_storeu_si256((__m256i *) (y[i].qs + j),
                                _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
        }
        const __m128i s0 = hsum_four_groups(group[0], group[1], group[2], group[3]);
        const __m128i s1 = hsum_four_groups(group[4], group[5], group[6], group[7]);
        const __m128i s2 = hsum_four_groups(group[8], group[9], group[10], group[11]);
        const __m128i s3 = hsum_four_groups(group[12], group[13], group[14], group[15]);
        _mm_storeu_si128((__m128i *) y[i].bsums, _mm_packs_epi32(s0, s1));
        _mm_storeu_si128((__m128i *) (y[i].bsums + 8), _mm_packs_epi32(s2, s3));
        y[i].d = 1.0f / iscale;
    }
}

} // namespace GGML_NS
