// The v3 q8_1 activation format (float d and s, 40 bytes) and the dot
// products of q4_1 and q5_1 weight rows with it: AVX2 forms with their scalar
// twins beside them.

#include "ggml-v3-impl.h"
#include "ggml-quants.h"

#include <immintrin.h>
#include <math.h>

namespace ggml_v3 {

using ggml_cur::block_q4_1;
using ggml_cur::block_q5_1;

// Callers run finite_32 first: fmaxf drops a NaN operand, so a NaN would not show in this maximum.
static float max_abs_32(const float * x) {
    float amax = 0.0f;
    for (int j = 0; j < QK8_1_V3; j++) {
        amax = fmaxf(amax, fabsf(x[j]));
    }
    return amax;
}

// A block holding a value that is not finite is stored as the block of zeros,
// as the other activation formats do.
static bool finite_32(const float * x) {
    // One NaN or infinity anywhere in the block is enough to reject all of its values.
    for (int j = 0; j < QK8_1_V3; j++) {
        if (!isfinite(x[j])) {
            return false;
        }
    }
    return true;
}

void quantize_row_q8_1_v3_reference(const float * x, void * vy, int64_t k) {
    block_q8_1_v3 * y = (block_q8_1_v3 *) vy;
    for (int64_t i = 0; i < k / QK8_1_V3; i++, x += QK8_1_V3) {
        if (!finite_32(x)) {
            memset(&y[i], 0, sizeof(y[i]));
            continue;
        }
        const float d  = max_abs_32(x) / 127.0f;
        // An all-zero block has d = 0; the guard avoids dividing by it and gives zero quants.
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        int sum = 0;
        for (int j = 0; j < QK8_1_V3; j++) {
            y[i].qs[j] = (int8_t) roundf(x[j] * id);
            sum += y[i].qs[j];
        }
        y[i].d = d;
        // s holds the block's quant sum times d, so a dot product can add a weight block's minimum
        // as m * s without visiting the values again.
        y[i].s = d * (float) sum;
    }
}

void quantize_row_q8_1_v3_ref(const float * x, void * vy, int64_t k) {
    block_q8_1_v3 * y = (block_q8_1_v3 *) vy;
    for (int64_t i = 0; i < k / QK8_1_V3; i++, x += QK8_1_V3) {
        if (!finite_32(x)) {
            memset(&y[i], 0, sizeof(y[i]));
            continue;
        }
        const float amax = max_abs_32(x);
        const float d    = amax / 127.0f;
        const float id   = amax != 0.0f ? 127.0f / amax : 0.0f;
        int sum = 0;
        for (int j = 0; j < QK8_1_V3; j++) {
            y[i].qs[j] = (int8_t) nearbyintf(x[j] * id); // ties to even
            sum += y[i].qs[j];
        }
        y[i].d = d;
        y[i].s = d * (float) sum;
    }
}

// Vector form of the quantizer: the first loop gathers the maximum and the finite test together,
// the second scales, rounds and sums. The four vectors of eight values are kept in v, so x is read
// once.
void quantize_row_q8_1_v3(const float * x, void * vy, int64_t k) {
    block_q8_1_v3 * y = (block_q8_1_v3 *) vy;
    // Only the sign bits are set in -0.0f, so the andnot below yields absolute values.
    const __m256 sign_bit = _mm256_set1_ps(-0.0f);
    for (int64_t i = 0; i < k / QK8_1_V3; i++, x += QK8_1_V3) {
        __m256 v[4];
        __m256 amax8 = _mm256_setzero_ps();
        __m256 finite = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
        for (int g = 0; g < 4; g++) {
            v[g] = _mm256_loadu_ps(x + 8 * g);
            const __m256 a = _mm256_andnot_ps(sign_bit, v[g]);
            amax8 = _mm256_max_ps(amax8, a);
            // The ordered less-than is false for NaN as well as for infinity, and the AND keeps a
            // failed lane cleared through all four groups.
            finite = _mm256_and_ps(finite, _mm256_cmp_ps(a, _mm256_set1_ps(INFINITY), _CMP_LT_OQ));
        }
        if (_mm256_movemask_ps(finite) != 0xFF) {
            memset(&y[i], 0, sizeof(y[i]));
            continue;
        }
        // Folds the eight maxima to one: 8 to 4, 4 to 2, 2 to 1.
        __m128 m4 = _mm_max_ps(_mm256_extractf128_ps(amax8, 1), _mm256_castps256_ps128(amax8));
        m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
        m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
        const float amax = _mm_cvtss_f32(m4);
        const float d    = amax / 127.0f;
        const __m256 id  = _mm256_set1_ps(amax != 0.0f ? 127.0f / amax : 0.0f);
        __m256i q[4];
        __m256i sum = _mm256_setzero_si256();
        for (int g = 0; g < 4; g++) {
            // The rounding mode is given explicitly, so the conversion below receives whole
            // numbers and has nothing left to round.
            const __m256 r = _mm256_round_ps(_mm256_mul_ps(v[g], id), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            q[g] = _mm256_cvtps_epi32(r);
            sum = _mm256_add_epi32(sum, q[g]);
        }
        // pack 4 x 8 int32 to 32 int8 and undo the lane interleaving of the packs
        const __m256i p01 = _mm256_packs_epi32(q[0], q[1]);
        // The packs saturate, but quants lie in -127..127, so no value is altered.
        const __m256i p23 = _mm256_packs_epi32(q[2], q[3]);
        __m256i p = _mm256_packs_epi16(p01, p23);
        // Within each lane the packs leave four-byte groups in the order q0 low, q1 low, q2 low,
        // q3 low, then the four high halves; indices 0, 4, 1, 5, ... put each low half next to its
        // high half.
        p = _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        _mm256_storeu_si256((__m256i *) y[i].qs, p);
        // The sum is taken from the 32-bit quants; its magnitude is at most 32 * 127 = 4064, which
        // a float holds exactly.
        __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
        s4 = _mm_add_epi32(s4, _mm_unpackhi_epi64(s4, s4));
        s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, _MM_SHUFFLE(2, 3, 0, 1)));
        y[i].d = d;
        y[i].s = d * (float) _mm_cvtsi128_si32(s4);
    }
}

// 16 bytes of nibbles to 32 bytes: values j = 0..15 from the low nibbles,
// then j + 16 from the high ones.
static inline __m256i nibbles_32(const uint8_t * qs) {
    const __m128i t = _mm_loadu_si128((const __m128i *) qs);
    // The shift works on 16-bit units and drags in bits of the neighbouring byte; the mask removes
    // them. A byte 0xA3 at index 2 gives 3 as value 2 and 10 as value 18.
    return _mm256_and_si256(_mm256_set1_epi8(0x0F), _mm256_set_m128i(_mm_srli_epi16(t, 4), t));
}

// Bit j of the little-endian word at qh, as 0x10 in byte j.
static inline __m256i fifth_bits_32(const uint8_t * qh) {
    uint32_t w;
    memcpy(&w, qh, sizeof(w));
    // Copies word byte 0 to result bytes 0-7, byte 1 to 8-15, and so on. The shuffle cannot cross
    // lanes, which is why the whole word is first repeated in both.
    const __m256i shuf = _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0);
    __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi32((int) w), shuf);
    // The constant leaves one bit clear per byte, so the OR gives 0xFF only where the word has
    // that bit. With only bit 9 set, byte 9 becomes 0xFF and byte 8 stays 0xFE.
    bytes = _mm256_or_si256(bytes, _mm256_set1_epi64x(0x7fbfdfeff7fbfdfe));
    return _mm256_and_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi64x(-1)), _mm256_set1_epi8(0x10));
}

// Eight float sums of the products of unsigned levels and signed quants.
static inline __m256 level_dot_8(const __m256i levels, const __m256i quants) {
    // The unsigned operand must come first. Pair sums saturate at 16 bits, but the largest here is
    // 2 * 31 * 127 = 7874.
    const __m256i pairs = _mm256_maddubs_epi16(levels, quants);
    return _mm256_cvtepi32_ps(_mm256_madd_epi16(_mm256_set1_epi16(1), pairs));
}

static inline float sum_8(const __m256 v) {
    __m128 r = _mm_add_ps(_mm256_extractf128_ps(v, 1), _mm256_castps256_ps128(v));
    r = _mm_add_ps(r, _mm_movehl_ps(r, r));
    r = _mm_add_ss(r, _mm_movehdup_ps(r));
    return _mm_cvtss_f32(r);
}

// A weight is d * level + m, so the product splits into a level part, gathered in acc, and m * s,
// gathered in summs. Float additions run per lane, so the last bits can differ from the scalar
// twin's.
void vec_dot_q4_1_q8_1_v3(int n, float * s, const void * vx, const void * vy) {
    const block_q4_1 * x = (const block_q4_1 *) vx;
    const block_q8_1_v3 * y = (const block_q8_1_v3 *) vy;
    __m256 acc = _mm256_setzero_ps();
    float summs = 0.0f;
    for (int i = 0; i < n / QK8_1_V3; i++) {
        summs += GGML_FP16_TO_FP32(x[i].m) * y[i].s;
        const __m256 d = _mm256_set1_ps(GGML_FP16_TO_FP32(x[i].d) * y[i].d);
        const __m256i qy = _mm256_loadu_si256((const __m256i *) y[i].qs);
        acc = _mm256_fmadd_ps(d, level_dot_8(nibbles_32(x[i].qs), qy), acc);
    }
    *s = sum_8(acc) + summs;
}

void vec_dot_q5_1_q8_1_v3(int n, float * s, const void * vx, const void * vy) {
    const block_q5_1 * x = (const block_q5_1 *) vx;
    const block_q8_1_v3 * y = (const block_q8_1_v3 *) vy;
    __m256 acc = _mm256_setzero_ps();
    float summs = 0.0f;
    for (int i = 0; i < n / QK8_1_V3; i++) {
        summs += GGML_FP16_TO_FP32(x[i].m) * y[i].s;
        const __m256 d = _mm256_set1_ps(GGML_FP16_TO_FP32(x[i].d) * y[i].d);
        // The nibble fills bits 0-3 and the fifth bit is 0x10, so the OR forms levels 0..31
        // without a carry.
        const __m256i levels = _mm256_or_si256(nibbles_32(x[i].qs), fifth_bits_32(x[i].qh));
        const __m256i qy = _mm256_loadu_si256((const __m256i *) y[i].qs);
        acc = _mm256_fmadd_ps(d, level_dot_8(levels, qy), acc);
    }
    *s = sum_8(acc) + summs;
}

// The level of value j (0..31) of a q4_1 or q5_1 block.
static inline int level_q4_1(const block_q4_1 & b, int j) {
    return j < 16 ? (b.qs[j] & 15) : (b.qs[j - 16] >> 4);
}

// Value 20 takes the high nibble of byte 4 and bit 20 of qh: nibble 5 with the bit set gives level
// 21.
static inline int level_q5_1(const block_q5_1 & b, int j) {
    uint32_t qh;
    memcpy(&qh, b.qh, sizeof(qh));
    const int nibble = j < 16 ? (b.qs[j] & 15) : (b.qs[j - 16] >> 4);
    return nibble | (int) (((qh >> j) & 1) << 4);
}

// The scalar twins: per block the exact integer sum of level times quant,
// scaled by both scales, and the minimum's share m * s summed apart.
template <typename block_t, int (*level)(const block_t &, int)>
static void dot_levels_q8_1_v3_ref(int n, float * s, const void * vx, const void * vy) {
    const block_t * x = (const block_t *) vx;
    const block_q8_1_v3 * y = (const block_q8_1_v3 *) vy;
    float sumf = 0.0f, summs = 0.0f;
    for (int i = 0; i < n / QK8_1_V3; i++) {
        int sumi = 0;
        for (int j = 0; j < QK8_1_V3; j++) {
            // The sum stays within 32 * 31 * 127 = 125984, so it fits an int and converts to float
            // exactly.
            sumi += level(x[i], j) * y[i].qs[j];
        }
        sumf += (GGML_FP16_TO_FP32(x[i].d) * y[i].d) * (float) sumi;
        summs += GGML_FP16_TO_FP32(x[i].m) * y[i].s;
    }
    *s = sumf + summs;
}

void vec_dot_q4_1_q8_1_v3_ref(int n, float * s, const void * vx, const void * vy) {
    dot_levels_q8_1_v3_ref<block_q4_1, level_q4_1>(n, s, vx, vy);
}

void vec_dot_q5_1_q8_1_v3_ref(int n, float * s, const void * vx, const void * vy) {
    dot_levels_q8_1_v3_ref<block_q5_1, level_q5_1>(n, s, vx, vy);
}

} // namespace ggml_v3
