// AVX2 forms of the second generation's hot row routines: the dot products
// of every weight block with its partner and the fast q8 quantizers. They
// use the int8 core shared with the current library; only the unpacking of
// the weight quants differs per layout (unshuffled: low nibbles then high
// nibbles; shuffled: interleaved). Per block the integer sum is exact and meets its
// scale in one fused multiply-add into eight lanes, summed at the end; the
// scalar twins (_ref) in ggml-v2-quants-ref.cpp compute the same block terms.

#include "ggml-v2-quants.h"

#include "int8-dot-avx2.h"

#include <math.h>

#include <type_traits>

namespace ggml_v2 {

using namespace int8_dot;

namespace {

// Inline widening: an out-of-line call per block halves the q5 rates. The
// hardware widening is exact, as the shared conversion is.
float half(ggml_v2_fp16_t h) { return _cvtsh_ss(h); }

__m256i load_32(const int8_t * p) { return _mm256_loadu_si256((const __m256i *) p); }

// The 16 values of an 8-byte shuffled half block, in value order.
__m128i nibbles_16_interleaved(const uint8_t * qs) {
    const __m128i tmp  = _mm_loadl_epi64((const __m128i *) qs);
    const __m128i mask = _mm_set1_epi8(0x0F);
    return _mm_unpacklo_epi8(_mm_and_si128(tmp, mask), _mm_and_si128(_mm_srli_epi16(tmp, 4), mask));
}

// The quants of a 32-value 4-bit block in value order, by layout.
template <bool shuffled>
__m256i nibbles_32(const uint8_t * qs) {
    if constexpr (shuffled) {
        return bytes_from_nibbles_32_interleaved(qs);
    } else {
        return bytes_from_nibbles_32(qs);
    }
}

// A weight scale times the partner's, in all 8 lanes: the weight's scale is
// broadcast from memory (a half one widened in all lanes at once) and
// multiplied lane-wise by the partner's, broadcast once for the group. That
// is the scalar product in every lane, without a scalar widening, product
// and register broadcast per row.
__m256 scale_product(const float & dx, __m256 dy) {
    return _mm256_mul_ps(_mm256_broadcast_ss(&dx), dy);
}
__m256 scale_product(ggml_v2_fp16_t dx, __m256 dy) {
    return _mm256_mul_ps(_mm256_cvtph_ps(_mm_set1_epi16((short) dx)), dy);
}

// The 32 partner quants of a block reordered as the plain nibble unpacking
// of a shuffled block yields its values: even values, then odd ones (byte
// shuffles within each half, then the halves' quarters regrouped).
__m256i evens_then_odds(const int8_t * qs) {
    const __m256i order = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,
                                           0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m256i split = _mm256_shuffle_epi8(load_32(qs), order);
    return _mm256_permute4x64_epi64(split, 0xD8);
}

// R weight rows, bx bytes apart, against one partner row, R results in
// s, each the one-row dot's (R = 1) bit for bit (the shared row-group loop).
// In the shuffled layout the partner block is reordered once for the group
// instead of every weight block: the block's integer sum is the same, and
// only its split over the eight lanes differs.
template <int R, bool shuffled>
void dot_q4_0(const int n, float * s, const char * vx, size_t bx, const void * vy, const char * next) {
    dot_rows<R, block_q4_0, block_q8_0, false>(
        n, s, vx, bx, vy, next,
        [](const block_q8_0 & y) {
            const __m256i q = shuffled ? evens_then_odds(y.qs) : load_32(y.qs);
            return scaled_unsigned_partner{ unsigned_partner_of<8>(q), _mm256_set1_ps(y.d) };
        },
        [](const block_q4_0 & x, const block_q8_0 &, const scaled_unsigned_partner & sh, __m256 & acc, float &) {
            acc = _mm256_fmadd_ps(scale_product(x.d, sh.d), unsigned_dot(bytes_from_nibbles_32(x.qs), sh.p), acc);
        });
}

// What a group against a signed partner (q8_0, q8_1, q8_1b) shares per
// partner block: its quants and its scale in all lanes.
struct q8_0_shared {
    __m256i y;
    __m256  d;
};

template <int R>
void dot_q8_0(const int n, float * s, const char * vx, size_t bx, const void * vy, const char * next) {
    dot_rows<R, block_q8_0, block_q8_0, false>(
        n, s, vx, bx, vy, next, [](const block_q8_0 & y) { return q8_0_shared{ load_32(y.qs), _mm256_set1_ps(y.d) }; },
        [](const block_q8_0 & x, const block_q8_0 &, const q8_0_shared & sh, __m256 & acc, float &) {
            acc = _mm256_fmadd_ps(scale_product(x.d, sh.d), mul_sum_i8_pairs_float(load_32(x.qs), sh.y), acc);
        });
}

// q5_0: the fifth bit makes the unsigned quant u = nibble | bit << 4.
template <int R, bool shuffled>
void dot_q5_0(const int n, float * s, const char * vx, size_t bx, const void * vy, const char * next) {
    dot_rows<R, block_q5_0, block_q8_0, false>(
        n, s, vx, bx, vy, next,
        [](const block_q8_0 & y) {
            return scaled_unsigned_partner{ unsigned_partner_of<16>(y.qs), _mm256_set1_ps(y.d) };
        },
        [](const block_q5_0 & x, const block_q8_0 &, const scaled_unsigned_partner & sh, __m256 & acc, float &) {
            const __m256i u = _mm256_or_si256(nibbles_32<shuffled>(x.qs),
                                              _mm256_and_si256(bytes_from_bits_32(x.qh), _mm256_set1_epi8(0x10)));
            acc = _mm256_fmadd_ps(scale_product(x.d, sh.d), unsigned_dot(u, sh.p), acc);
        });
}

float partner_sum(const block_q8_1 & y) { return y.s; }
float partner_sum(const block_q8_1b & y) { return y.s0 + y.s1; }

// q4_1 and q5_1 against q8_1 (unshuffled) or q8_1b (shuffled): unsigned
// quants, and the offsets m times the partner's sum.
template <int R, typename block, typename partner, bool shuffled>
void dot_offset(const int n, float * s, const char * vx, size_t bx, const void * vy, const char * next) {
    dot_rows<R, block, partner, true>(
        n, s, vx, bx, vy, next, [](const partner & y) { return q8_0_shared{ load_32(y.qs), _mm256_set1_ps(y.d) }; },
        [](const block & x, const partner & y, const q8_0_shared & sh, __m256 & acc, float & summs) {
            __m256i u = nibbles_32<shuffled>(x.qs);
            float mx;
            if constexpr (std::is_same_v<block, block_q5_1>) {
                u  = _mm256_or_si256(u, _mm256_and_si256(bytes_from_bits_32(x.qh), _mm256_set1_epi8(0x10)));
                mx = half(x.m);
            } else {
                mx = x.m;
            }
            acc   = _mm256_fmadd_ps(scale_product(x.d, sh.d), mul_sum_us8_pairs_float(u, sh.y), acc);
            summs = fmaf(mx, partner_sum(y), summs);
        });
}

// The scale of weight block 2i on lanes 0..3 (values 0..15), of 2i + 1 on
// lanes 4..7 (values 16..31), each times the partner's scale.
__m256 pair_scales(float d0, float d1, float dy) {
    return _mm256_set_m128(_mm_set1_ps(d1 * dy), _mm_set1_ps(d0 * dy));
}

} // namespace

void vec_dot_q4_0_q8_0(const int n, float * s, const void * x, const void * y) {
    dot_q4_0<1, false>(n, s, (const char *) x, 0, y, nullptr);
}
void vec_dot_q4_0_q8_0_v2(const int n, float * s, const void * x, const void * y) {
    dot_q4_0<1, true>(n, s, (const char *) x, 0, y, nullptr);
}
void vec_dot_q5_0_q8_0(const int n, float * s, const void * x, const void * y) {
    dot_q5_0<1, false>(n, s, (const char *) x, 0, y, nullptr);
}
void vec_dot_q5_0_q8_0_v2(const int n, float * s, const void * x, const void * y) {
    dot_q5_0<1, true>(n, s, (const char *) x, 0, y, nullptr);
}
void vec_dot_q4_1_q8_1(const int n, float * s, const void * x, const void * y) {
    dot_offset<1, block_q4_1, block_q8_1, false>(n, s, (const char *) x, 0, y, nullptr);
}
void vec_dot_q4_1_q8_1b_v2(const int n, float * s, const void * x, const void * y) {
    dot_offset<1, block_q4_1, block_q8_1b, true>(n, s, (const char *) x, 0, y, nullptr);
}
void vec_dot_q5_1_q8_1(const int n, float * s, const void * x, const void * y) {
    dot_offset<1, block_q5_1, block_q8_1, false>(n, s, (const char *) x, 0, y, nullptr);
}
void vec_dot_q5_1_q8_1b_v2(const int n, float * s, const void * x, const void * y) {
    dot_offset<1, block_q5_1, block_q8_1b, true>(n, s, (const char *) x, 0, y, nullptr);
}

void vec_dot_q8_0_q8_0(const int n, float * s, const void * x, const void * y) {
    dot_q8_0<1>(n, s, (const char *) x, 0, y, nullptr);
}

dot_rows_t dot_rows_form(ggml_v2_vec_dot_t vec_dot) {
    constexpr int G = DOT_ROW_GROUP;
    const struct {
        ggml_v2_vec_dot_t one;
        dot_rows_t        rows;
    } forms[] = {
        { vec_dot_q4_0_q8_0, dot_q4_0<G, false> },
        { vec_dot_q4_0_q8_0_v2, dot_q4_0<G, true> },
        { vec_dot_q5_0_q8_0, dot_q5_0<G, false> },
        { vec_dot_q5_0_q8_0_v2, dot_q5_0<G, true> },
        { vec_dot_q4_1_q8_1, dot_offset<G, block_q4_1, block_q8_1, false> },
        { vec_dot_q4_1_q8_1b_v2, dot_offset<G, block_q4_1, block_q8_1b, true> },
        { vec_dot_q5_1_q8_1, dot_offset<G, block_q5_1, block_q8_1, false> },
        { vec_dot_q5_1_q8_1b_v2, dot_offset<G, block_q5_1, block_q8_1b, true> },
        { vec_dot_q8_0_q8_0, dot_q8_0<G> },
    };
    for (const auto & f : forms) {
        if (f.one == vec_dot) {
            return f.rows;
        }
    }
    return nullptr;
}

void vec_dot_q4_2_q8_0_v2(const int n, float * s, const void * vx, const void * vy) {
    const block_q4_2 * x = (const block_q4_2 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < n / QK8_0; i++) {
        const block_q4_2 & x0 = x[2 * i];
        const block_q4_2 & x1 = x[2 * i + 1];
        __m256i bx = _mm256_set_m128i(nibbles_16_interleaved(x1.qs), nibbles_16_interleaved(x0.qs));
        bx = _mm256_sub_epi8(bx, _mm256_set1_epi8(8));
        const __m256 q = mul_sum_i8_pairs_float(bx, load_32(y[i].qs));
        acc = _mm256_fmadd_ps(pair_scales(half(x0.d), half(x1.d), y[i].d), q, acc);
    }
    *s = hsum_float_8(acc);
}

void vec_dot_q4_3_q8_1b_v2(const int n, float * s, const void * vx, const void * vy) {
    const block_q4_3 * x = (const block_q4_3 *) vx;
    const block_q8_1b * y = (const block_q8_1b *) vy;
    __m256 acc = _mm256_setzero_ps();
    float summs = 0.0f;
    for (int i = 0; i < n / QK8_1; i++) {
        const block_q4_3 & x0 = x[2 * i];
        const block_q4_3 & x1 = x[2 * i + 1];
        const __m256i bx = _mm256_set_m128i(nibbles_16_interleaved(x1.qs), nibbles_16_interleaved(x0.qs));
        const __m256 q   = mul_sum_us8_pairs_float(bx, load_32(y[i].qs));
        acc   = _mm256_fmadd_ps(pair_scales(half(x0.d), half(x1.d), y[i].d), q, acc);
        summs = fmaf(half(x0.m), y[i].s0, summs);
        summs = fmaf(half(x1.m), y[i].s1, summs);
    }
    *s = hsum_float_8(acc) + summs;
}

namespace {

// One block of the fast q8 rule: returns d and writes the quants x * id rounded half to
// even and saturated to a signed byte, and the sums of quants 0..15 and
// 16..31.
float q8_block(const float * x, int8_t * qs, int * sum0, int * sum1) {
    const __m256 sign_bit = _mm256_set1_ps(-0.0f);
    __m256 v[4];
    __m256 amax8 = _mm256_setzero_ps();
    for (int j = 0; j < 4; j++) {
        v[j]  = _mm256_loadu_ps(x + 8 * j);
        amax8 = _mm256_max_ps(amax8, _mm256_andnot_ps(sign_bit, v[j]));
    }
    __m128 m4 = _mm_max_ps(_mm256_extractf128_ps(amax8, 1), _mm256_castps256_ps128(amax8));
    m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
    const float amax = _mm_cvtss_f32(m4);
    const float d    = amax * 0.007874016f;
    const float id   = d != 0.0f ? 127.0f / amax : 0.0f;
    const __m256 mul = _mm256_set1_ps(id);
    __m256i q[4];
    for (int j = 0; j < 4; j++) {
        const __m256 r = _mm256_round_ps(_mm256_mul_ps(v[j], mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        q[j] = _mm256_cvtps_epi32(r);
    }
    const __m256i lo = _mm256_set1_epi32(-128), hi = _mm256_set1_epi32(127);
    auto clamped = [&](int j) { return _mm256_min_epi32(_mm256_max_epi32(q[j], lo), hi); };
    *sum0 = hsum_i32_8(_mm256_add_epi32(clamped(0), clamped(1)));
    *sum1 = hsum_i32_8(_mm256_add_epi32(clamped(2), clamped(3)));
    __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    packed = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256((__m256i *) qs, packed);
    return d;
}

} // namespace

void quantize_row_q8_0(const float * x, void * vy, int k) {
    GGML_V2_ASSERT(k % QK8_0 == 0);
    block_q8_0 * y = (block_q8_0 *) vy;
    for (int i = 0; i < k / QK8_0; i++) {
        int sum0, sum1;
        y[i].d = q8_block(x + i * QK8_0, y[i].qs, &sum0, &sum1);
    }
}

void quantize_row_q8_1(const float * x, void * vy, int k) {
    GGML_V2_ASSERT(k % QK8_1 == 0);
    block_q8_1 * y = (block_q8_1 *) vy;
    for (int i = 0; i < k / QK8_1; i++) {
        int sum0, sum1;
        y[i].d = q8_block(x + i * QK8_1, y[i].qs, &sum0, &sum1);
        y[i].s = y[i].d * (float) (sum0 + sum1);
    }
}

void quantize_row_q8_1b(const float * x, void * vy, int k) {
    GGML_V2_ASSERT(k % QK8_1 == 0);
    block_q8_1b * y = (block_q8_1b *) vy;
    for (int i = 0; i < k / QK8_1; i++) {
        int sum0, sum1;
        y[i].d = q8_block(x + i * QK8_1, y[i].qs, &sum0, &sum1);
        y[i].s0 = y[i].d * (float) sum0;
        y[i].s1 = y[i].d * (float) sum1;
    }
}

} // namespace ggml_v2
